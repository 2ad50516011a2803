// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include "dialects/davxmlfragment_p.h"

#include <Quenor/enums.h>

#include <QDomElement>
#include <QDomNode>
#include <QString>

namespace Quenor {

// The first child element of `parent` with this namespace and local name; with
// an empty tagName, the first child element whatever its name. Null if none.
QUENOR_TESTS_EXPORT QDomElement firstChildNS(
    const QDomNode &parent, const QString &namespaceURI, const QString &tagName);
// The same for names given as Latin-1 constants, without converting them.
QUENOR_TESTS_EXPORT QDomElement firstChildNS(
    const QDomNode &parent, QLatin1StringView namespaceURI, QLatin1StringView tagName);
// Whether any element below `element` (not itself) has this namespace and
// local name, at any depth.
QUENOR_TESTS_EXPORT bool hasDescendantNS(
    const QDomElement &element, QLatin1StringView namespaceURI, QLatin1StringView tagName);
// The same search among the siblings after `element`.
QUENOR_TESTS_EXPORT QDomElement nextSiblingNS(
    const QDomElement &element, const QString &namespaceURI, const QString &tagName);

// RFC 3744, 5.4: the privileges of a DAV:current-user-privilege-set.
QUENOR_TESTS_EXPORT Privileges privilegesFromSet(const QDomElement &privilegeSet);
QUENOR_TESTS_EXPORT Privileges privilegesFromElement(const QDomElement &element);
// The same for the elements as the answer reader keeps them.
QUENOR_TESTS_EXPORT Privileges privilegesFromSet(const DavXmlElement &privilegeSet);
QUENOR_TESTS_EXPORT Privileges privilegesFromElement(const DavXmlElement &element);

} // namespace Quenor
