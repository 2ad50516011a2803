// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "dialects/xmlhelpers_p.h"

#include "dialects/davnamespaces_p.h"

#include <QList>

namespace Quenor {

namespace {

// With namespace processing on, tagName() is the local name.
bool matches(const QDomElement &element, const QString &namespaceURI, const QString &tagName)
{
    // The namespace is ignored as well in this case, so passing two empty strings steps through
    // the child elements whatever they are called; the privilege walks below rely on that.
    if (tagName.isEmpty()) {
        return true;
    }
    return element.tagName() == tagName && element.namespaceURI() == namespaceURI;
}

// Shared by firstChildNS() and nextSiblingNS(). `node` itself is the first candidate, so callers
// pass the node after the one they already have. A null `node` ends the loop at once and gives a
// null element.
QDomElement findFrom(QDomNode node, const QString &namespaceURI, const QString &tagName)
{
    for (; !node.isNull(); node = node.nextSibling()) {
        // Text, comments and other non-element nodes between the tags are stepped over.
        if (!node.isElement()) {
            continue;
        }
        const QDomElement element = node.toElement();
        if (matches(element, namespaceURI, tagName)) {
            return element;
        }
    }
    return QDomElement();
}

// The comparison is exact and case-sensitive.
Privileges privilegeForName(const QString &name)
{
    // RFC 3744, 3.1 to 3.12
    static constexpr struct
    {
        QLatin1String name;
        Privilege flag;
    } table[] = {
        { QLatin1String("read"), Read },
        { QLatin1String("write"), Write },
        { QLatin1String("write-properties"), WriteProperties },
        { QLatin1String("write-content"), WriteContent },
        { QLatin1String("unlock"), Unlock },
        { QLatin1String("read-acl"), ReadAcl },
        { QLatin1String("read-current-user-privilege-set"), ReadCurrentUserPrivilegeSet },
        { QLatin1String("write-acl"), WriteAcl },
        { QLatin1String("bind"), Bind },
        { QLatin1String("unbind"), Unbind },
        { QLatin1String("all"), All },
    };
    for (const auto &entry : table) {
        if (name == entry.name) {
            return entry.flag;
        }
    }
    // An unknown name gives no flags, so the callers can OR the result in without testing it.
    return {};
}

} // namespace

QDomElement firstChildNS(const QDomNode &parent, const QString &namespaceURI, const QString &tagName)
{
    return findFrom(parent.firstChild(), namespaceURI, tagName);
}

QDomElement firstChildNS(const QDomNode &parent, QLatin1StringView namespaceURI, QLatin1StringView tagName)
{
    for (QDomNode node = parent.firstChild(); !node.isNull(); node = node.nextSibling()) {
        if (!node.isElement()) {
            continue;
        }
        const QDomElement element = node.toElement();
        // Same rule as matches(), written out for Latin-1 views; the two must change together, or
        // the overloads would find different elements.
        if (tagName.isEmpty() || (element.tagName() == tagName && element.namespaceURI() == namespaceURI)) {
            return element;
        }
    }
    return QDomElement();
}

// An empty tagName is no wildcard here, unlike in firstChildNS(): it is compared like any other
// name.
bool hasDescendantNS(const QDomElement &element, QLatin1StringView namespaceURI, QLatin1StringView tagName)
{
    // In document order, climbing back through the parents: no stack to
    // allocate, and no recursion however deep the server nests.
    QDomNode node = element.firstChild();
    while (!node.isNull()) {
        if (node.isElement()) {
            const QDomElement child = node.toElement();
            if (child.tagName() == tagName && child.namespaceURI() == namespaceURI) {
                return true;
            }
        }
        // Children come before siblings. A node with children is left through its first child, and
        // its own siblings are reached later by the climb below.
        if (node.hasChildNodes()) {
            node = node.firstChild();
            continue;
        }
        // Climbs to the nearest ancestor that has a next sibling. With a holding b and d, and b
        // holding c, a search from a visits b and c, climbs from c to b, goes on to d, then climbs
        // to a and ends.
        while (node.nextSibling().isNull()) {
            node = node.parentNode();
            // Tested before the parent's siblings are looked at; otherwise the walk would leave
            // `element` and report matches elsewhere in the document.
            if (node.isNull() || node == element) {
                return false;
            }
        }
        node = node.nextSibling();
    }
    return false;
}

QDomElement nextSiblingNS(const QDomElement &element, const QString &namespaceURI, const QString &tagName)
{
    return findFrom(element.nextSibling(), namespaceURI, tagName);
}

// Expects the set element itself, not its parent. The flags of its DAV:privilege children are ORed
// together, so order and duplicates make no difference.
Privileges privilegesFromSet(const QDomElement &privilegeSet)
{
    Privileges privileges;
    for (QDomElement privilege = firstChildNS(privilegeSet, DavNs::uri, DavNs::privilege);
         !privilege.isNull(); privilege = nextSiblingNS(privilege, DavNs::uri, DavNs::privilege)) {
        for (QDomElement child = firstChildNS(privilege, QString(), QString()); !child.isNull();
             child = nextSiblingNS(child, QString(), QString())) {
            privileges |= privilegesFromElement(child);
        }
    }
    return privileges;
}

// For example, an "all" holding "read" and "write" yields Read and Write but not All, while an
// empty "all" yields All.
Privileges privilegesFromElement(const QDomElement &element)
{
    // An aggregate privilege (RFC 3744, 3.12) counts only through the leaves it
    // holds. Walked with an explicit stack: the nesting comes from the server.
    Privileges privileges;
    QList<QDomElement> pending;
    if (!element.isNull()) {
        pending.append(element);
    }
    while (!pending.isEmpty()) {
        // Taking from the end visits the last child first, which is harmless because the flags are
        // only ORed.
        const QDomElement current = pending.takeLast();
        // Text and comments count as child nodes too: an element holding nothing else pushes
        // nothing and adds no flag.
        if (current.hasChildNodes()) {
            for (QDomElement child = firstChildNS(current, QString(), QString()); !child.isNull();
                 child = nextSiblingNS(child, QString(), QString())) {
                pending.append(child);
            }
            continue;
        }
        // The namespace is not looked at: some servers put privileges in their own.
        const QString name = current.localName().isEmpty() ? current.tagName() : current.localName();
        privileges |= privilegeForName(name);
    }
    return privileges;
}

// Must stay in step with the QDomElement overload, so that a set gives the same privileges
// whichever way the answer was read.
Privileges privilegesFromSet(const DavXmlElement &privilegeSet)
{
    Privileges privileges;
    for (DavXmlElement privilege = privilegeSet.firstChildElement(DavNs::uri, DavNs::privilege);
         !privilege.isNull(); privilege = privilege.nextSiblingElement(DavNs::uri, DavNs::privilege)) {
        for (DavXmlElement child = privilege.firstChildElement(); !child.isNull();
             child = child.nextSiblingElement()) {
            privileges |= privilegesFromElement(child);
        }
    }
    return privileges;
}

Privileges privilegesFromElement(const DavXmlElement &element)
{
    // As for QDomElements above.
    Privileges privileges;
    QList<DavXmlElement> pending;
    // A null element leaves the list empty, and the result is no privileges.
    if (!element.isNull()) {
        pending.append(element);
    }
    while (!pending.isEmpty()) {
        const DavXmlElement current = pending.takeLast();
        if (current.hasChildNodes()) {
            for (DavXmlElement child = current.firstChildElement(); !child.isNull();
                 child = child.nextSiblingElement()) {
                pending.append(child);
            }
            // The name of an element with children is never looked up.
            continue;
        }
        privileges |= privilegeForName(current.localName());
    }
    return privileges;
}

} // namespace Quenor
