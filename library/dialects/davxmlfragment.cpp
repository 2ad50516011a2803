// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "dialects/davxmlfragment_p.h"

namespace Quenor {

// Stores an XML tree as one flat list of nodes linked by index, and reads it through light handles
// that pair a fragment pointer with an index. Both adding functions fill a node and pass it to
// append(), which sets the links; the reading methods follow those links or scan the range that
// subtreeEnd() bounds. That scan needs nodes added in document order: a parent before its
// children, and a subtree finished before its next sibling. Handles do not own the fragment, so it
// must outlive them and not be cleared while they are in use.
DavXmlElement DavXmlFragment::root() const
{
    return nodes.isEmpty() ? DavXmlElement() : DavXmlElement(this, 0);
}

// A `parent` other than -1 must be the index of a node already in the list. Only the root belongs
// under -1: nodes without a parent are not linked to each other, and root() looks at index 0
// alone.
qsizetype DavXmlFragment::append(qsizetype parent, Node &&node)
{
    const qsizetype index = nodes.size();
    if (index == 0) {
        // Room for a propstat of a few properties without growing.
        nodes.reserve(16);
    }
    node.parent = parent;
    nodes.append(std::move(node));
    if (parent >= 0) {
        // Taken only after the append, which may move the nodes and would leave an earlier
        // reference dangling.
        Node &owner = nodes[parent];
        // lastChild spares a walk along the siblings. With node 1 as the only child of node 0,
        // adding node 2 under 0 sets nextSibling of 1 to 2 and lastChild of 0 to 2, while
        // firstChild stays 1.
        if (owner.lastChild >= 0) {
            nodes[owner.lastChild].nextSibling = index;
        } else {
            owner.firstChild = index;
        }
        owner.lastChild = index;
    }
    return index;
}

qsizetype DavXmlFragment::addElement(qsizetype parent, const QString &namespaceUri, const QString &localName,
    const QString &qualifiedName, QList<Attribute> attributes)
{
    Node node;
    node.namespaceUri = namespaceUri;
    node.localName = localName;
    node.qualifiedName = qualifiedName;
    node.attributes = std::move(attributes);
    return append(parent, std::move(node));
}

qsizetype DavXmlFragment::addText(qsizetype parent, const QString &text)
{
    Node node;
    node.text = text;
    node.isText = true;
    return append(parent, std::move(node));
}

QString DavXmlElement::namespaceUri() const
{
    return isNull() ? QString() : fragment->node(index).namespaceUri;
}

QString DavXmlElement::localName() const
{
    return isNull() ? QString() : fragment->node(index).localName;
}

QString DavXmlElement::attribute(const QString &name) const
{
    if (isNull()) {
        return QString();
    }
    // QDom keeps an element's attributes by local name, the one set last
    // replacing an earlier one of the same local name in another namespace.
    const QList<DavXmlFragment::Attribute> &attributes = fragment->node(index).attributes;
    for (auto it = attributes.crbegin(); it != attributes.crend(); ++it) {
        const QStringView qualified = it->qualifiedName;
        const qsizetype colon = qualified.indexOf(u':');
        // Asking for "href" finds both "href" and "D:href"; asking for "D:href" finds only that
        // spelling.
        if (qualified == name || (colon >= 0 && qualified.mid(colon + 1) == name)) {
            return it->value;
        }
    }
    return QString();
}

bool DavXmlElement::hasChildNodes() const
{
    return !isNull() && fragment->node(index).firstChild >= 0;
}

// The search starts at `node` itself, so callers pass the first candidate, not the one before it.
// An index of -1, the end of a sibling chain, gives a null element. With an empty local name the
// namespace is ignored too.
DavXmlElement DavXmlElement::elementFrom(
    qsizetype node, QLatin1StringView namespaceUri, QLatin1StringView localName) const
{
    for (; node >= 0; node = fragment->node(node).nextSibling) {
        const DavXmlFragment::Node &candidate = fragment->node(node);
        if (candidate.isText) {
            continue;
        }
        if (localName.isEmpty()
            || (candidate.localName == localName && candidate.namespaceUri == namespaceUri)) {
            return DavXmlElement(fragment, node);
        }
    }
    return DavXmlElement();
}

DavXmlElement DavXmlElement::firstChildElement(
    QLatin1StringView namespaceUri, QLatin1StringView localName) const
{
    return isNull() ? DavXmlElement()
                    : elementFrom(fragment->node(index).firstChild, namespaceUri, localName);
}

DavXmlElement DavXmlElement::nextSiblingElement(
    QLatin1StringView namespaceUri, QLatin1StringView localName) const
{
    return isNull() ? DavXmlElement()
                    : elementFrom(fragment->node(index).nextSibling, namespaceUri, localName);
}

// Gives the index one past the last descendant. With node 0 as root, 1 and 3 its children and 2
// below 1, the end for 1 is 3, its next sibling; for 3 neither it nor 0 has one, so the end is the
// list size, 4. Callers check isNull() first, as the fragment is dereferenced here.
qsizetype DavXmlElement::subtreeEnd() const
{
    // The nodes below an element follow it in the list, up to the next
    // sibling of it or of its nearest ancestor that has one: the fragment
    // was read in document order, and nothing is ever inserted.
    for (qsizetype node = index; node >= 0; node = fragment->node(node).parent) {
        const qsizetype next = fragment->node(node).nextSibling;
        if (next >= 0) {
            return next;
        }
    }
    return fragment->size();
}

bool DavXmlElement::hasDescendant(QLatin1StringView namespaceUri, QLatin1StringView localName) const
{
    if (isNull()) {
        return false;
    }
    const qsizetype end = subtreeEnd();
    for (qsizetype node = index + 1; node < end; ++node) {
        const DavXmlFragment::Node &candidate = fragment->node(node);
        if (!candidate.isText && candidate.localName == localName && candidate.namespaceUri == namespaceUri) {
            return true;
        }
    }
    return false;
}

QString DavXmlElement::text() const
{
    if (isNull()) {
        return QString();
    }
    const qsizetype end = subtreeEnd();
    QString text;
    bool first = true;
    for (qsizetype node = index + 1; node < end; ++node) {
        const DavXmlFragment::Node &candidate = fragment->node(node);
        if (!candidate.isText) {
            continue;
        }
        if (first) {
            // One piece, as a property's text mostly is: shared, not copied.
            text = candidate.text;
            first = false;
        } else {
            // Appending detaches the shared string first, so the text held in the fragment's node
            // stays as it was.
            text += candidate.text;
        }
    }
    return text;
}

QDomElement DavXmlElement::toDom(QDomDocument &document) const
{
    if (isNull()) {
        return QDomElement();
    }
    // Walked without recursion, however deep the server nested it.
    const auto create = [this, &document](qsizetype node) -> QDomNode {
        const DavXmlFragment::Node &source = fragment->node(node);
        if (source.isText) {
            return document.createTextNode(source.text);
        }
        QDomElement element = document.createElementNS(source.namespaceUri, source.qualifiedName);
        for (const DavXmlFragment::Attribute &attribute : source.attributes) {
            element.setAttributeNS(attribute.namespaceUri, attribute.qualifiedName, attribute.value);
        }
        return element;
    };
    const QDomElement top = create(index).toElement();
    // Nodes already created whose children are still to be added. A QDomNode is a handle to shared
    // data, so appending to the copy kept here fills the same tree that `top` refers to.
    QList<std::pair<qsizetype, QDomNode>> pending { { index, top } };
    while (!pending.isEmpty()) {
        // Taking from the end changes only the order in which subtrees are filled; the inner loop
        // still appends the children of one node from first to last.
        auto [node, built] = pending.takeLast();
        for (qsizetype child = fragment->node(node).firstChild; child >= 0;
             child = fragment->node(child).nextSibling) {
            QDomNode childNode = create(child);
            built.appendChild(childNode);
            pending.append({ child, childNode });
        }
    }
    return top;
}

} // namespace Quenor
