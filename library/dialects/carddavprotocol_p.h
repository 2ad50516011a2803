// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include "dialects/davprotocolbase_p.h"

// The CardDAV dialect (RFC 6352): address books, listed by PROPFIND.
class QUENOR_TESTS_EXPORT CarddavProtocol : public Quenor::DavMultigetProtocol
{
public:
    bool supportsPrincipalDiscovery() const override;
    // False for the item listing, which is a PROPFIND here; multiget is still supported.
    bool useReport() const override;
    bool useMultiget() const override;
    QString principalHomeSet() const override;
    QString principalHomeSetNS() const override;
    Quenor::BuilderPtr collectionQueryBuilder() const override;
    // The two overloads differ only in the XML representation they read and have to agree.
    bool isCollection(const QDomElement &prop) const override;
    bool isCollection(const Quenor::DavXmlElement &prop) const override;
    QList<Quenor::BuilderPtr> itemListQueryBuilders() const override;
    // Always Contacts: an address book holds nothing else.
    Quenor::DavCollection::ContentTypes readContentTypes(const QDomElement &propstat) const override;
    Quenor::DavCollection::ContentTypes readContentTypes(
        const Quenor::DavXmlElement &propstat) const override;
    Quenor::BuilderPtr multigetQueryBuilder(const QStringList &urls) const override;
    QString dataNamespace() const override;
    QString dataElementName() const override;
    // One addressbook-query; a time range means nothing for contacts.
    QList<Quenor::BuilderPtr> itemsQueryBuilders(
        const QString &start, const QString &end, bool withData) const override;
    Quenor::BuilderPtr collectionCreateBuilder() const override;
};

// Finds address books: asks for their name, type and change markers.
class QUENOR_TESTS_EXPORT CarddavCollectionQueryBuilder : public Quenor::XMLQueryBuilder
{
public:
    QDomDocument buildDocument() const override;
    QString itemMimeType() const override;
};

// Lists the contacts of one address book with their ETags but without the contact data, which the
// multiget query fetches.
class QUENOR_TESTS_EXPORT CarddavListItemsQueryBuilder : public Quenor::XMLQueryBuilder
{
public:
    QDomDocument buildDocument() const override;
    QString itemMimeType() const override;
};

// Parameter "urls": the items to fetch.
class QUENOR_TESTS_EXPORT CarddavMultigetQueryBuilder : public Quenor::XMLQueryBuilder
{
public:
    QDomDocument buildDocument() const override;
    QString itemMimeType() const override;
};

// Parameter "withData".
class QUENOR_TESTS_EXPORT CarddavItemsQueryBuilder : public Quenor::XMLQueryBuilder
{
public:
    QDomDocument buildDocument() const override;
    QString itemMimeType() const override;
};

// Extended MKCOL, or the PROPPATCH after a plain MKCOL; see the base.
class QUENOR_TESTS_EXPORT CarddavCollectionCreateQueryBuilder : public Quenor::DavCollectionCreateQueryBuilder
{
protected:
    Quenor::PropertyName createRoot() const override;
    // Ignores forPatch: the resource type is written for both request forms.
    void appendResourceType(QDomDocument &document, QDomElement &prop, bool forPatch) const override;
    void appendDialectProperties(QDomDocument &document, QDomElement &prop) const override;
};
