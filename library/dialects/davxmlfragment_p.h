// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <Quenor/quenor_export.h>

#include <QDomDocument>
#include <QDomElement>
#include <QLatin1StringView>
#include <QList>
#include <QString>

namespace Quenor {

class DavXmlElement;

/*
 * A small element tree read from an answer, such as one propstat, kept as a
 * flat list of nodes. It holds what a QDomDocument of the same elements
 * would (namespaces, names, attributes, text and CDATA as text nodes) at a
 * fraction of the cost: discovery reads one per collection, and QDom checks
 * and splits every name and allocates several strings per node.
 */
class QUENOR_TESTS_EXPORT DavXmlFragment
{
public:
    struct Attribute
    {
        QString namespaceUri;
        QString qualifiedName;
        QString value;
    };
    struct Node
    {
        QString namespaceUri;
        QString localName;
        QString qualifiedName;
        QString text; // a text node's characters
        QList<Attribute> attributes;
        qsizetype parent = -1;
        qsizetype firstChild = -1;
        qsizetype lastChild = -1;
        qsizetype nextSibling = -1;
        bool isText = false;
    };

    bool isEmpty() const { return nodes.isEmpty(); }
    void clear() { nodes.clear(); }
    // The first element added, or a null element.
    DavXmlElement root() const;

    // Adds an element or a text node as the last child of `parent` (-1 for
    // the root) and returns its index.
    qsizetype addElement(qsizetype parent, const QString &namespaceUri, const QString &localName,
        const QString &qualifiedName, QList<Attribute> attributes = {});
    qsizetype addText(qsizetype parent, const QString &text);
    const Node &node(qsizetype index) const { return nodes.at(index); }
    qsizetype size() const { return nodes.size(); }

private:
    qsizetype append(qsizetype parent, Node &&node);

    QList<Node> nodes;
};

// An element of a DavXmlFragment, read as a QDomElement would be.
class QUENOR_TESTS_EXPORT DavXmlElement
{
public:
    DavXmlElement() = default;
    DavXmlElement(const DavXmlFragment *fragment, qsizetype index) : fragment(fragment), index(index) { }

    bool isNull() const { return !fragment || index < 0; }
    QString namespaceUri() const;
    QString localName() const;
    // The value of the attribute with this name, as QDomElement::attribute()
    // finds it; empty without one.
    QString attribute(const QString &name) const;
    // Whether it has child nodes of any kind.
    bool hasChildNodes() const;

    // The first child element with this namespace and local name (any
    // element when `localName` is empty), and the next sibling so named,
    // as firstChildNS() and nextSiblingNS() find them.
    DavXmlElement firstChildElement(
        QLatin1StringView namespaceUri = {}, QLatin1StringView localName = {}) const;
    DavXmlElement nextSiblingElement(
        QLatin1StringView namespaceUri = {}, QLatin1StringView localName = {}) const;
    // Whether an element below this one (not itself) has this namespace and
    // local name, at any depth (hasDescendantNS()).
    bool hasDescendant(QLatin1StringView namespaceUri, QLatin1StringView localName) const;
    // All character data below, in document order (QDomElement::text()).
    QString text() const;

    // The same element as a QDomElement of `document`, not yet inserted.
    QDomElement toDom(QDomDocument &document) const;

private:
    qsizetype subtreeEnd() const;
    DavXmlElement elementFrom(
        qsizetype node, QLatin1StringView namespaceUri, QLatin1StringView localName) const;

    const DavXmlFragment *fragment = nullptr;
    qsizetype index = -1;
};

} // namespace Quenor
