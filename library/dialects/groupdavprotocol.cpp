// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "dialects/groupdavprotocol_p.h"

#include "dialects/davnamespaces_p.h"
#include "dialects/xmlbodywriter_p.h"
#include "dialects/xmlhelpers_p.h"

#include <memory>

using namespace Quenor;

// Describes a GroupDAV server to the rest of the library: fixed answers on what it supports,
// builders for the PROPFIND bodies, and readers that recognise collections by their GroupDAV
// resource types. The readers exist once for QDomElement and once for DavXmlElement; both must
// know the same types, or a folder would be classed differently depending on how the answer was
// parsed. The methods use no state of their own object, so they can be called in any order.
bool GroupdavProtocol::supportsPrincipalDiscovery() const
{
    return false;
}

bool GroupdavProtocol::useReport() const
{
    return false;
}

bool GroupdavProtocol::useMultiget() const
{
    return false;
}

BuilderPtr GroupdavProtocol::collectionQueryBuilder() const
{
    return std::make_shared<GroupdavCollectionQueryBuilder>();
}

bool GroupdavProtocol::isCollection(const QDomElement &prop) const
{
    // Anywhere below prop, unlike readContentTypes(), which looks only at resourcetype.
    for (const QLatin1String type :
        { GroupDavNs::veventCollection, GroupDavNs::vtodoCollection, GroupDavNs::vcardCollection }) {
        if (hasDescendantNS(prop, GroupDavNs::uri, type)) {
            return true;
        }
    }
    return false;
}

// Stops at the first marker found. `prop` itself is not tested, and a null element gives false,
// both through hasDescendant().
bool GroupdavProtocol::isCollection(const DavXmlElement &prop) const
{
    for (const QLatin1String type :
        { GroupDavNs::veventCollection, GroupDavNs::vtodoCollection, GroupDavNs::vcardCollection }) {
        if (prop.hasDescendant(GroupDavNs::uri, type)) {
            return true;
        }
    }
    return false;
}

// A single query is enough, because its body asks for properties only and names no kind of
// content.
QList<BuilderPtr> GroupdavProtocol::itemListQueryBuilders() const
{
    return { std::make_shared<GroupdavItemQueryBuilder>() };
}

// Takes the propstat and steps down to prop and resourcetype itself, so passing the prop element
// here would find no types.
DavCollection::ContentTypes GroupdavProtocol::readContentTypes(const QDomElement &propstat) const
{
    const QDomElement prop = firstChildNS(propstat, DavNs::uri, DavNs::prop);
    const QDomElement resourcetype = firstChildNS(prop, DavNs::uri, DavNs::resourcetype);

    // One pass over the resource types: discovery asks this of every collection.
    DavCollection::ContentTypes types;
    for (QDomNode node = resourcetype.firstChild(); !node.isNull(); node = node.nextSibling()) {
        if (!node.isElement()) {
            continue;
        }
        const QDomElement type = node.toElement();
        if (type.namespaceURI() != GroupDavNs::uri) {
            continue;
        }
        const QString name = type.tagName();
        if (name == GroupDavNs::veventCollection) {
            types |= DavCollection::Events;
        } else if (name == GroupDavNs::vtodoCollection) {
            types |= DavCollection::Todos;
        } else if (name == GroupDavNs::vcardCollection) {
            types |= DavCollection::Contacts;
        }
    }
    return types;
}

DavCollection::ContentTypes GroupdavProtocol::readContentTypes(const DavXmlElement &propstat) const
{
    // A missing prop or resourcetype gives a null element, on which the next call is again null;
    // the loop below then does not run and the result is empty.
    const DavXmlElement resourcetype = propstat.firstChildElement(DavNs::uri, DavNs::prop)
                                           .firstChildElement(DavNs::uri, DavNs::resourcetype);
    DavCollection::ContentTypes types;
    // Called without names, both steps stop at any element and pass over text such as indentation.
    // The namespace is therefore checked in the loop, which skips the plain DAV: collection type.
    for (DavXmlElement type = resourcetype.firstChildElement(); !type.isNull();
         type = type.nextSiblingElement()) {
        if (type.namespaceUri() != GroupDavNs::uri) {
            continue;
        }
        const QString name = type.localName();
        if (name == GroupDavNs::veventCollection) {
            types |= DavCollection::Events;
        } else if (name == GroupDavNs::vtodoCollection) {
            types |= DavCollection::Todos;
        } else if (name == GroupDavNs::vcardCollection) {
            types |= DavCollection::Contacts;
        }
    }
    return types;
}

// <!ELEMENT propfind (prop)>
//   <!ELEMENT prop (displayname, resourcetype)>                          RFC 4918, 14.20
QDomDocument GroupdavCollectionQueryBuilder::buildDocument() const
{
    return propfindDocument({ { DavNs::uri, DavNs::displayname }, { DavNs::uri, DavNs::resourcetype } });
}

QString GroupdavCollectionQueryBuilder::itemMimeType() const
{
    // The request covers collections of any kind, so there is no single MIME type to give.
    return QString();
}

// <!ELEMENT propfind (prop)>
//   <!ELEMENT prop (displayname, resourcetype, getetag)>                 RFC 4918, 14.20
QDomDocument GroupdavItemQueryBuilder::buildDocument() const
{
    // resourcetype lets a subfolder be told from an item, and getetag changes when an item does;
    // the collection query has no need of the latter.
    return propfindDocument({ { DavNs::uri, DavNs::displayname }, { DavNs::uri, DavNs::resourcetype },
        { DavNs::uri, DavNs::getetag } });
}

QString GroupdavItemQueryBuilder::itemMimeType() const
{
    return QString();
}
