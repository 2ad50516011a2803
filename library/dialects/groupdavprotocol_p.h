// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include "dialects/davprotocolbase_p.h"

// The GroupDAV dialect: plain WebDAV folders marked with GroupDAV resource
// types; no principals, no REPORT, no multiget.
class QUENOR_TESTS_EXPORT GroupdavProtocol : public Quenor::DavProtocolBase
{
public:
    bool supportsPrincipalDiscovery() const override;
    bool useReport() const override;
    bool useMultiget() const override;
    Quenor::BuilderPtr collectionQueryBuilder() const override;
    // Expects the prop element, whereas readContentTypes() expects the propstat around it.
    bool isCollection(const QDomElement &prop) const override;
    // Has to give the same answer as the QDomElement overload for the same XML; a new resource
    // type must be added to both.
    bool isCollection(const Quenor::DavXmlElement &prop) const override;
    QList<Quenor::BuilderPtr> itemListQueryBuilders() const override;
    Quenor::DavCollection::ContentTypes readContentTypes(const QDomElement &propstat) const override;
    Quenor::DavCollection::ContentTypes readContentTypes(
        const Quenor::DavXmlElement &propstat) const override;
};

// Asks for the name and resource type of each folder, the latter being what isCollection() and
// readContentTypes() judge by.
class QUENOR_TESTS_EXPORT GroupdavCollectionQueryBuilder : public Quenor::XMLQueryBuilder
{
public:
    QDomDocument buildDocument() const override;
    QString itemMimeType() const override;
};

// Differs from the collection query only in also asking for the etag.
class QUENOR_TESTS_EXPORT GroupdavItemQueryBuilder : public Quenor::XMLQueryBuilder
{
public:
    QDomDocument buildDocument() const override;
    QString itemMimeType() const override;
};
