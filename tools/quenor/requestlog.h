// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <QtGlobal>

// -v and -vv: the transfer layer's record of every request, on stderr.
namespace RequestLog {

// One line per request, "METHOD URL STATUS BYTES TIME", BYTES as read after
// undoing a Content-Encoding (which the line then names, with the bytes on
// the wire); with `details` also the headers (secrets masked by the
// transfer layer) and up to 2 KiB of each body, decoded.
void install(bool details);

// What the transfer layer reported so far, once startCounting() was called.
struct Totals
{
    int requests = 0;
    qint64 bytes = 0; // answer bodies
};
// Counts every request from now on (and keeps the -v lines, if any).
void startCounting();
Totals totals();
// Where the record of requests stands now, for totalsBelow().
qsizetype mark();
// The requests to `url` and below it (compared as display strings), from
// the mark `since` on.
Totals totalsBelow(const QString &url, qsizetype since = 0);
// Drops the record of single requests, for a process that runs for long
// (the totals stay); marks taken before are then void.
void forgetRequests();

} // namespace RequestLog
