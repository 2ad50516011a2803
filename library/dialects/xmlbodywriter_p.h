#pragma once

#include <QDomDocument>
#include <QDomElement>
#include <QString>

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

} // namespace Quenor
