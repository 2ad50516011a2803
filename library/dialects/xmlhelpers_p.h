#pragma once

#include <Quenor/enums.h>

#include <QDomElement>
#include <QDomNode>
#include <QString>

namespace Quenor {

// The first child element of `parent` with this namespace and local name; with
// an empty tagName, the first child element whatever its name. Null if none.
QUENOR_TESTS_EXPORT QDomElement firstChildNS(
    const QDomNode &parent, const QString &namespaceURI, const QString &tagName);
// The same search among the siblings after `element`.
QUENOR_TESTS_EXPORT QDomElement nextSiblingNS(
    const QDomElement &element, const QString &namespaceURI, const QString &tagName);

// RFC 3744, 5.4: the privileges of a DAV:current-user-privilege-set.
QUENOR_TESTS_EXPORT Privileges privilegesFromSet(const QDomElement &privilegeSet);
QUENOR_TESTS_EXPORT Privileges privilegesFromElement(const QDomElement &element);

} // namespace Quenor
