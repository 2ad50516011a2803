// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "dialects/carddavprotocol_p.h"

#include "dialects/davnamespaces_p.h"
#include "dialects/xmlbodywriter_p.h"
#include "dialects/xmlhelpers_p.h"

#include <QUrl>

#include <memory>

using namespace Qt::StringLiterals;
using namespace Quenor;

// Supplies the CardDAV side of the library: fixed answers and names for address books, and the XML
// request bodies for finding, listing, fetching and creating them. The protocol methods hold no
// state; those that hand out a body make a new builder on each call and store the arguments in it
// as named parameters. Nothing is written until buildDocument() runs and reads those parameters
// back, so the key strings on both sides have to match.
bool CarddavProtocol::supportsPrincipalDiscovery() const
{
    return true;
}

bool CarddavProtocol::useReport() const
{
    // Goes together with itemListQueryBuilders(), whose one body is a propfind document and not a
    // REPORT.
    return false;
}

bool CarddavProtocol::useMultiget() const
{
    return true;
}

QString CarddavProtocol::principalHomeSet() const
{
    return CardDavNs::addressbookHomeSet;
}

QString CarddavProtocol::principalHomeSetNS() const
{
    return CardDavNs::uri;
}

BuilderPtr CarddavProtocol::collectionQueryBuilder() const
{
    return std::make_shared<CarddavCollectionQueryBuilder>();
}

bool CarddavProtocol::isCollection(const QDomElement &prop) const
{
    // RFC 6352, 5.2: an address book's resourcetype holds CardDAV addressbook.
    return hasDescendantNS(prop, CardDavNs::uri, CardDavNs::addressbook);
}

// Overrides the base version, which would first build a QDomElement from the parsed element. Both
// overloads have to look for the same namespace and name, or the answer would depend on which form
// the caller holds.
bool CarddavProtocol::isCollection(const DavXmlElement &prop) const
{
    return prop.hasDescendant(CardDavNs::uri, CardDavNs::addressbook);
}

QList<BuilderPtr> CarddavProtocol::itemListQueryBuilders() const
{
    return { std::make_shared<CarddavListItemsQueryBuilder>() };
}

DavCollection::ContentTypes CarddavProtocol::readContentTypes(const QDomElement &propstat) const
{
    Q_UNUSED(propstat)
    return DavCollection::Contacts;
}

// Overridden for the same reason as isCollection(): the base version would build a DOM tree just
// to reach the constant above.
DavCollection::ContentTypes CarddavProtocol::readContentTypes(const DavXmlElement &propstat) const
{
    Q_UNUSED(propstat)
    return DavCollection::Contacts;
}

BuilderPtr CarddavProtocol::multigetQueryBuilder(const QStringList &urls) const
{
    auto builder = std::make_shared<CarddavMultigetQueryBuilder>();
    // An empty list is accepted here, but the builder then yields a document without a root
    // element.
    builder->setParameter(u"urls"_s, urls);
    return builder;
}

QString CarddavProtocol::dataNamespace() const
{
    return CardDavNs::uri;
}

QString CarddavProtocol::dataElementName() const
{
    // Also used by syncCollectionBuilder() in the base, which pairs it with dataNamespace() to
    // request the vCard data along with the changes.
    return CardDavNs::addressData;
}

QList<BuilderPtr> CarddavProtocol::itemsQueryBuilders(
    const QString &start, const QString &end, bool withData) const
{
    Q_UNUSED(start)
    Q_UNUSED(end)
    auto builder = std::make_shared<CarddavItemsQueryBuilder>();
    builder->setParameter(u"withData"_s, withData);
    return { builder };
}

// <!ELEMENT propfind (prop)>
//   <!ELEMENT prop (displayname, resourcetype, CS:getctag, sync-token)>  RFC 4918, 14.20; RFC 6578, 4
QDomDocument CarddavCollectionQueryBuilder::buildDocument() const
{
    QList<PropertyName> properties { { DavNs::uri, DavNs::displayname },
        { DavNs::uri, DavNs::resourcetype } };
    // The list has to be complete before propfindDocument() turns it into XML, so the markers are
    // added first.
    appendChangeMarkers(*this, properties);
    return propfindDocument(properties);
}

QString CarddavCollectionQueryBuilder::itemMimeType() const
{
    return QString();
}

// <!ELEMENT propfind (prop)>
//   <!ELEMENT prop (displayname, resourcetype, getetag)>                 RFC 4918, 14.20
QDomDocument CarddavListItemsQueryBuilder::buildDocument() const
{
    // The resourcetype lets a reader tell a collection in the answer from an item, and getetag
    // gives the version of each item.
    return propfindDocument({ { DavNs::uri, DavNs::displayname }, { DavNs::uri, DavNs::resourcetype },
        { DavNs::uri, DavNs::getetag } });
}

QString CarddavListItemsQueryBuilder::itemMimeType() const
{
    // The only builder here that names a type; the others return an empty string.
    return u"text/directory"_s;
}

// <!ELEMENT addressbook-multiget (DAV:prop (DAV:getetag, address-data (DAV:allprop)), DAV:href+)>
//   each href is the item's URL without user information             RFC 6352, 8.7
QDomDocument CarddavMultigetQueryBuilder::buildDocument() const
{
    const QStringList urls = parameter(u"urls"_s).toStringList();
    QDomDocument document;
    // The multiget element needs at least one href, so no URLs gives a null document instead of an
    // invalid body.
    if (urls.isEmpty()) {
        return document;
    }
    const QDomElement multiget = appendRootNS(document, CardDavNs::uri, CardDavNs::addressbookMultiget);
    const QDomElement prop = appendElementNS(document, multiget, DavNs::uri, DavNs::prop);
    appendElementNS(document, prop, DavNs::uri, DavNs::getetag);
    const QDomElement addressData = appendElementNS(document, prop, CardDavNs::uri, CardDavNs::addressData);
    appendElementNS(document, addressData, DavNs::uri, DavNs::allprop);
    for (const QString &entry : urls) {
        // Listed item URLs carry the user's name and password; they must not
        // end up in the request body.
        QDomElement href = appendElementNS(document, multiget, DavNs::uri, DavNs::href);
        // FullyEncoded keeps the href a valid URL: a name such as "a b.vcf" goes out as
        // "a%20b.vcf". As a text node, an ampersand in the URL is escaped when the document is
        // serialized.
        href.appendChild(document.createTextNode(
            QUrl::fromUserInput(entry).toString(QUrl::RemoveUserInfo | QUrl::FullyEncoded)));
    }
    return document;
}

QString CarddavMultigetQueryBuilder::itemMimeType() const
{
    return QString();
}

// <!ELEMENT addressbook-query (DAV:prop (DAV:getetag, address-data?), filter)>
//   an empty filter matches every address object                    RFC 6352, 8.6 and 10.5
QDomDocument CarddavItemsQueryBuilder::buildDocument() const
{
    QDomDocument document;
    const QDomElement query = appendRootNS(document, CardDavNs::uri, CardDavNs::addressbookQuery);
    const QDomElement prop = appendElementNS(document, query, DavNs::uri, DavNs::prop);
    appendElementNS(document, prop, DavNs::uri, DavNs::getetag);
    // An unset parameter reads as false, so such a query asks for etags alone.
    if (parameter(u"withData"_s).toBool()) {
        appendElementNS(document, prop, CardDavNs::uri, CardDavNs::addressData);
    }
    // Written even though it has no content, because the query's grammar requires a filter
    // element.
    appendElementNS(document, query, CardDavNs::uri, CardDavNs::filter);
    return document;
}

QString CarddavItemsQueryBuilder::itemMimeType() const
{
    return QString();
}

BuilderPtr CarddavProtocol::collectionCreateBuilder() const
{
    // Not null, unlike the base default, so address books can be created. As
    // createsWithMkcalendar() is not overridden, the request is an extended MKCOL.
    return std::make_shared<CarddavCollectionCreateQueryBuilder>();
}

PropertyName CarddavCollectionCreateQueryBuilder::createRoot() const
{
    // Used for the "create" form only; the base gives both PROPPATCH forms a propertyupdate root.
    return { DavNs::uri, DavNs::mkcol };
}

// <resourcetype><collection/><CR:addressbook/></resourcetype>: in the
// extended MKCOL and in the PROPPATCH alike (RFC 6352, 6.3.1).
void CarddavCollectionCreateQueryBuilder::appendResourceType(
    QDomDocument &document, QDomElement &prop, bool) const
{
    // The flag is ignored because both forms need the same type. Both children are required:
    // without collection the resource would not be declared a collection, without addressbook it
    // would be a plain one. The base skips this call for "proppatch-properties".
    const QDomElement type = appendElementNS(document, prop, DavNs::uri, DavNs::resourcetype);
    appendElementNS(document, type, DavNs::uri, DavNs::collection);
    appendElementNS(document, type, CardDavNs::uri, CardDavNs::addressbook);
}

// <!ELEMENT addressbook-description (#PCDATA)>                          RFC 6352, 6.2.1
void CarddavCollectionCreateQueryBuilder::appendDialectProperties(
    QDomDocument &document, QDomElement &prop) const
{
    // The display name and colour are added by the base around this call, so only the description
    // is left to do here.
    appendTextPropertyNS(document, prop, CardDavNs::uri, CardDavNs::addressbookDescription,
        parameter(u"description"_s).toString());
}
