// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <Quenor/quenor_export.h>

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

namespace Quenor {

// One FREEBUSY period as read; `type` 0 BUSY, 1 BUSY-TENTATIVE,
// 2 BUSY-UNAVAILABLE (the numbers of DavFreeBusyJob::BusyType).
struct BusyTime
{
    QDateTime start; // UTC
    QDateTime end; // UTC
    int type = 0;
};

// What an answer to a free-busy query held.
struct FreeBusyRead
{
    enum Outcome {
        Read, // a complete VFREEBUSY: `periods` is all the busy time there is
        NoFreeBusy, // no VFREEBUSY at all (a listing, an error page, nothing)
        Unreadable, // a VFREEBUSY that is cut off or has a period that cannot be read
    };
    Outcome outcome = NoFreeBusy;
    QList<BusyTime> periods; // in the order read, FREE periods left out
    QString problem; // for Unreadable: what could not be read
};

/*
 * Reads the VFREEBUSY components of an iCalendar answer (RFC 5545, 3.6.4
 * and 3.8.2.6), leniently where servers differ: any line ending, folded
 * lines, several FREEBUSY lines each with several comma-separated periods,
 * periods as start/end or start/duration, FBTYPE in any case, unknown types
 * counting as BUSY (RFC 5545, 3.2.9). Times are UTC ("Z"); a time without
 * zone is taken as UTC too, a TZID the system knows is honoured. Anything
 * it cannot read for certain makes the whole answer Unreadable.
 */
QUENOR_TESTS_EXPORT FreeBusyRead readFreeBusy(const QByteArray &data);

// Sorted by start, then type; periods of one type that overlap or touch
// joined; everything cut to [from, to) where those are valid.
QUENOR_TESTS_EXPORT QList<BusyTime> mergeBusyTimes(
    QList<BusyTime> periods, const QDateTime &from, const QDateTime &to);

} // namespace Quenor
