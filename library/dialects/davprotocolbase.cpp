// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "dialects/davprotocolbase_p.h"

#include "dialects/davnamespaces_p.h"
#include "dialects/xmlbodywriter_p.h"

using namespace Qt::StringLiterals;

namespace Quenor {

// Holds what the DAV dialects share: defaults for optional features, and the bodies for
// incremental listing and for creating a collection. A dialect overrides what it supports and
// inherits empty names, a null builder or false for the rest. The creation body is a fixed
// skeleton that calls back into the dialect for its root element, resource type and own
// properties, while the listing body gets the dialect's data property through parameters.
DavProtocolBase::~DavProtocolBase() = default;

QString DavProtocolBase::principalHomeSet() const
{
    return QString();
}

QString DavProtocolBase::principalHomeSetNS() const
{
    return QString();
}

BuilderPtr DavProtocolBase::collectionCreateBuilder() const
{
    return nullptr;
}

bool DavProtocolBase::createsWithMkcalendar() const
{
    return false;
}

bool DavProtocolBase::isCollection(const DavXmlElement &prop) const
{
    // The document is needed to create the DOM nodes. The call then goes to the QDomElement
    // overload, which each dialect must implement, so it cannot come back here.
    QDomDocument document;
    return isCollection(prop.toDom(document));
}

DavCollection::ContentTypes DavProtocolBase::readContentTypes(const DavXmlElement &propstat) const
{
    QDomDocument document;
    return readContentTypes(propstat.toDom(document));
}

BuilderPtr DavMultigetProtocol::syncCollectionBuilder(const QString &token, bool withData) const
{
    auto builder = std::make_shared<DavSyncCollectionQueryBuilder>();
    builder->setParameter(u"token"_s, token);
    // Without data both keys stay unset, and buildDocument() then asks for etags only. With
    // CardDAV the pair names address-data in the CardDAV namespace.
    if (withData) {
        builder->setParameter(u"dataNamespace"_s, dataNamespace());
        builder->setParameter(u"dataName"_s, dataElementName());
    }
    return builder;
}

// <!ELEMENT sync-collection (sync-token, sync-level, limit?, prop)>
//   an empty sync-token asks for every member                       RFC 6578, 6.1
QDomDocument DavSyncCollectionQueryBuilder::buildDocument() const
{
    QDomDocument document;
    const QDomElement root = appendRootNS(document, DavNs::uri, DavNs::syncCollection);
    QDomElement token = appendElementNS(document, root, DavNs::uri, DavNs::syncToken);
    const QString tokenText = parameter(u"token"_s).toString();
    // The element itself is written either way; only its text depends on the token.
    if (!tokenText.isEmpty()) {
        token.appendChild(document.createTextNode(tokenText));
    }
    // Level 1: the members themselves, not what lies in collections below.
    QDomElement level = appendElementNS(document, root, DavNs::uri, DavNs::syncLevel);
    level.appendChild(document.createTextNode(u"1"_s));
    const QDomElement prop = appendElementNS(document, root, DavNs::uri, DavNs::prop);
    appendElementNS(document, prop, DavNs::uri, DavNs::getetag);
    const QString dataName = parameter(u"dataName"_s).toString();
    // The name alone decides; a namespace without a name adds nothing.
    if (!dataName.isEmpty()) {
        appendElementNS(document, prop, parameter(u"dataNamespace"_s).toString(), dataName);
    }
    return document;
}

QString DavSyncCollectionQueryBuilder::itemMimeType() const
{
    return QString();
}

// <!ELEMENT mkcol (set+)> or <!ELEMENT mkcalendar (set?)> or <!ELEMENT propertyupdate (set)>
//   <!ELEMENT set (prop)>          RFC 5689, 5.1; RFC 4791, 9.1; RFC 4918, 14.19 and 14.26
QDomDocument DavCollectionCreateQueryBuilder::buildDocument() const
{
    const QString form = parameter(u"form"_s).toString();
    // Any other value, including an unset one, counts as "create".
    const bool forPatch = form == "proppatch"_L1 || form == "proppatch-properties"_L1;
    QDomDocument document;
    const PropertyName root = createRoot();
    const QDomElement update = forPatch ? appendRootNS(document, DavNs::uri, DavNs::propertyupdate)
                                        : appendRootNS(document, root.namespaceURI, root.localName);
    const QDomElement set = appendElementNS(document, update, DavNs::uri, DavNs::set);
    QDomElement prop = appendElementNS(document, set, DavNs::uri, DavNs::prop);
    // "create" and "proppatch" both pass through here, with forPatch telling them apart;
    // "proppatch-properties" leaves the existing type alone.
    if (form != "proppatch-properties"_L1) {
        appendResourceType(document, prop, forPatch);
    }
    appendTextPropertyNS(
        document, prop, DavNs::uri, DavNs::displayname, parameter(u"displayName"_s).toString());
    appendDialectProperties(document, prop);
    appendTextPropertyNS(
        document, prop, ICalNs::uri, ICalNs::calendarColor, parameter(u"color"_s).toString());
    // Has to come after all the append calls, since any of them may have added a child. A CardDAV
    // "create" body never ends here, as its resource type is always written. A PROPPATCH is
    // returned even with an empty prop.
    if (!prop.hasChildNodes() && !forPatch) {
        // Nothing to set: a bare MKCALENDAR (RFC 4791, 5.3.1 allows no body).
        return QDomDocument();
    }
    return document;
}

QString DavCollectionCreateQueryBuilder::itemMimeType() const
{
    return QString();
}

} // namespace Quenor
