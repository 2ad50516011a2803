#pragma once

#include "dialects/davnamespaces_p.h"

#include <QDomDocument>
#include <QDomElement>
#include <QLatin1String>
#include <QList>
#include <QString>

#include <initializer_list>

namespace Quenor {

// The root element of a new, empty body document.
inline QDomElement appendRootNS(QDomDocument &document, const QString &namespaceURI, const QString &localName)
{
    // Created before appending: a default document is null until its first node exists.
    QDomElement element = document.createElementNS(namespaceURI, localName);
    document.appendChild(element);
    return element;
}

// Request bodies carry no prefixes: every element is made with its bare local
// name and declares its namespace itself.
inline QDomElement appendElementNS(
    QDomDocument &document, QDomNode parent, const QString &namespaceURI, const QString &localName)
{
    QDomElement element = document.createElementNS(namespaceURI, localName);
    parent.appendChild(element);
    return element;
}

// An attribute without namespace.
inline void setAttributeValue(
    QDomDocument &document, QDomElement &element, const QString &name, const QString &value)
{
    QDomAttr attribute = document.createAttribute(name);
    attribute.setValue(value);
    element.setAttributeNode(attribute);
}

// A property holding `text`; nothing for a null text (not asked for).
inline void appendTextPropertyNS(QDomDocument &document, QDomNode parent, const QString &namespaceURI,
    const QString &localName, const QString &text)
{
    if (text.isNull()) {
        return;
    }
    QDomElement element = appendElementNS(document, parent, namespaceURI, localName);
    element.appendChild(document.createTextNode(text));
}

// One property of a PROPFIND body.
struct PropertyName
{
    QLatin1String namespaceURI;
    QLatin1String localName;
};

// A PROPFIND body asking for `properties`, in this order (RFC 4918, 9.1).
template<typename Properties> inline QDomDocument propfindDocument(const Properties &properties)
{
    QDomDocument document;
    const QDomElement propfind = appendRootNS(document, DavNs::uri, DavNs::propfind);
    const QDomElement prop = appendElementNS(document, propfind, DavNs::uri, DavNs::prop);
    for (const PropertyName &property : properties) {
        appendElementNS(document, prop, property.namespaceURI, property.localName);
    }
    return document;
}

inline QDomDocument propfindDocument(std::initializer_list<PropertyName> properties)
{
    return propfindDocument<std::initializer_list<PropertyName>>(properties);
}

// The properties that tell whether a collection changed: the CTag unless the
// builder's parameter "withoutCTag" is set, the sync token only when
// "withSyncToken" is (it is no part of the plain discovery body).
template<typename Builder>
inline void appendChangeMarkers(const Builder &builder, QList<PropertyName> &properties)
{
    if (!builder.parameter(QStringLiteral("withoutCTag")).toBool()) {
        properties.append({ CalendarServerNs::uri, CalendarServerNs::getctag });
    }
    if (builder.parameter(QStringLiteral("withSyncToken")).toBool()) {
        properties.append({ DavNs::uri, DavNs::syncToken });
    }
}

} // namespace Quenor
