// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QStringList>

// Multistatus answers of the size and shape real servers send, generated
// deterministically so the driver and every child produce the same bytes.
namespace QuenorBench {

// Path of the calendar the generated items live in.
QString collectionPath();
// The item paths, in answer order.
QStringList itemPaths(int count);
// A calendar-query answer listing `count` items with href and etag.
QByteArray listingBody(int count);
// A calendar-multiget answer with href, etag and a ~600-byte event each.
QByteArray multigetBody(int count);
// A sync-collection answer: the multiget's responses and a sync token.
QByteArray syncBody(int count);
// A GroupDAV PROPFIND answer listing `count` calendar folders.
QByteArray collectionsBody(int count);
// The answer of operation `op` (list, fetch, sync, query, discover).
QByteArray answerBody(const QString &op, int count);
// An empty multistatus, for the todo and journal listings.
QByteArray emptyMultistatus();
// A calendar-multiget request naming every item (for the transfer-only case).
QByteArray multigetRequest(int count);

} // namespace QuenorBench
