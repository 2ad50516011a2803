// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QUrl>

namespace Quenor {

class DavJobBase;

/*
 * What a sync learns of a server's limits. Hosted servers refuse a query
 * or multiget with many results (403 or 507 with
 * DAV:number-of-matches-within-limits), answer it with a 5xx after a long
 * wait, or time out; the sync then asks for less. The multiget size that
 * worked is kept for the server's origin while the process runs, so the
 * next collection and the next batch start there instead of being refused
 * again.
 */
namespace SyncLimits {

// Whether a request that failed might work when it asks for less: any
// error status (what servers answer to a big request varies) or a timeout.
// A connection that could not be made, or an answer that was cut or
// unreadable, is not: asking for less would not help.
bool mayBeTooBig(const DavJobBase *job);

// The multiget size to start with for the collection at `url`: `preferred`
// unless a smaller one worked for its origin before.
int multigetSize(const QUrl &url, int preferred);
// Keeps `size` for the origin of `url` (only ever smaller).
void keepMultigetSize(const QUrl &url, int size);

} // namespace SyncLimits

} // namespace Quenor
