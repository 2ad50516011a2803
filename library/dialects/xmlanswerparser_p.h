// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <Quenor/quenor_export.h>

#include <QByteArray>
#include <QDomDocument>

namespace Quenor {

// The deepest element nesting a server's answer may have. A multistatus needs
// fewer than a dozen levels.
inline constexpr int maxXmlAnswerDepth = 256;

/*
 * Parses a server's XML answer into `document`, with namespace processing,
 * as QDomDocument::setContent(data, true) does, except that it refuses, as
 * not well-formed, what no DAV answer needs and what only serves to exhaust
 * the client (RFC 4918, 20.6):
 * - a document type declaration: entities declared there expand a few
 *   kilobytes into gigabytes of text;
 * - elements nested deeper than maxXmlAnswerDepth: building the DOM takes
 *   time quadratic in the depth.
 * Returns false, leaving the document empty, on any refusal or parse error
 * (QDom itself would keep the part read before the error).
 */
QUENOR_TESTS_EXPORT bool parseXmlAnswer(const QByteArray &data, QDomDocument &document);

} // namespace Quenor
