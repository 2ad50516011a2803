// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include "dialects/xmlbodywriter_p.h"
#include "dialects/davxmlfragment_p.h"
#include "dialects/xmlquerybuilder_p.h"

#include <Quenor/davcollection.h>

#include <QDomElement>
#include <QList>
#include <QString>
#include <QStringList>

namespace Quenor {

/*
 * A DAV dialect's vocabulary: facts, names and request bodies. Dialect
 * objects are stateless and shared by all jobs (see the protocol registry).
 */
class QUENOR_TESTS_EXPORT DavProtocolBase
{
public:
    virtual ~DavProtocolBase();

    virtual bool supportsPrincipalDiscovery() const = 0;
    virtual bool useReport() const = 0;
    virtual bool useMultiget() const = 0;
    virtual QString principalHomeSet() const;
    virtual QString principalHomeSetNS() const;
    virtual BuilderPtr collectionQueryBuilder() const = 0;
    // `prop` is the DAV:prop element of a response's successful propstat.
    virtual bool isCollection(const QDomElement &prop) const = 0;
    // The same for the element as the answer reader keeps it; the default
    // builds a QDomElement and asks the method above.
    virtual bool isCollection(const DavXmlElement &prop) const;
    virtual QList<BuilderPtr> itemListQueryBuilders() const = 0;
    // `propstat` is the successful DAV:propstat element itself, not its prop.
    virtual DavCollection::ContentTypes readContentTypes(const QDomElement &propstat) const = 0;
    virtual DavCollection::ContentTypes readContentTypes(const DavXmlElement &propstat) const;
    // A fresh builder for the bodies that create a collection of this
    // dialect (see DavCollectionCreateQueryBuilder); null where the dialect
    // has no way to create one.
    virtual BuilderPtr collectionCreateBuilder() const;
    // Whether collections are created with MKCALENDAR (RFC 4791, 5.3.1)
    // rather than extended MKCOL (RFC 5689).
    virtual bool createsWithMkcalendar() const;
};

// A dialect that can fetch many items with one REPORT.
class QUENOR_TESTS_EXPORT DavMultigetProtocol : public DavProtocolBase
{
public:
    virtual BuilderPtr multigetQueryBuilder(const QStringList &urls) const = 0;
    // Namespace and local name of the property carrying item data.
    virtual QString dataNamespace() const = 0;
    virtual QString dataElementName() const = 0;
    // Queries that list every item with its etag, and its data when
    // `withData` (RFC 4791, 7.8; RFC 6352, 8.6); empty bounds leave the
    // time range out. All items in as few requests as the dialect allows.
    virtual QList<BuilderPtr> itemsQueryBuilders(
        const QString &start, const QString &end, bool withData) const = 0;
    // RFC 6578, 3.2: the changes since `token` (empty: every item), with
    // item data when `withData`.
    BuilderPtr syncCollectionBuilder(const QString &token, bool withData) const;
};

// Parameters "token", and "dataNamespace" with "dataName" for the data
// property to ask for (none when empty).
class QUENOR_TESTS_EXPORT DavSyncCollectionQueryBuilder : public XMLQueryBuilder
{
public:
    QDomDocument buildDocument() const override;
    QString itemMimeType() const override;
};

/*
 * The bodies that create a collection and set its first properties.
 * Parameters: "form" = "create" for the dialect's creating request
 * (MKCALENDAR or extended MKCOL), "proppatch" for the PROPPATCH that
 * follows a plain MKCOL (with the resource type), "proppatch-properties" for
 * one that sets only the properties given; "displayName", "description", "color" (null: not
 * set) and "components" (QStringList, calendars only; empty: the server's
 * default). A "create" body with nothing to set is an empty document.
 */
class QUENOR_TESTS_EXPORT DavCollectionCreateQueryBuilder : public XMLQueryBuilder
{
public:
    QDomDocument buildDocument() const override;
    QString itemMimeType() const override;

protected:
    // The root element of the dialect's creating request.
    virtual PropertyName createRoot() const = 0;
    // The resource type, where the body needs it (`forPatch`: the PROPPATCH
    // that turns a plain collection into one of this dialect).
    virtual void appendResourceType(QDomDocument &document, QDomElement &prop, bool forPatch) const = 0;
    // The properties only this dialect has (description, component set).
    virtual void appendDialectProperties(QDomDocument &document, QDomElement &prop) const = 0;
};

} // namespace Quenor
