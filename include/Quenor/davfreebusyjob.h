// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <Quenor/davjobbase.h>
#include <Quenor/davurl.h>
#include <Quenor/quenor_export.h>

#include <QDateTime>
#include <QList>

namespace Quenor {

class DavFreeBusyJobPrivate;

/*
 * Asks a calendar when its owner is busy between two times, with a CalDAV
 * free-busy-query REPORT (RFC 4791, 7.10), or a scheduling outbox about a
 * calendar user (setAttendee()), and reads the VFREEBUSY of the answer
 * (RFC 5545, 3.6.4). The busy periods come merged (overlapping and
 * touching periods of one type become one), cut to the asked range and
 * sorted by start.
 *
 * A server without the report, or one that answers with anything but a
 * VFREEBUSY (a listing, say), is ErrFreeBusyNotSupported; a VFREEBUSY that
 * cannot be read completely is ErrFreeBusyUnreadable. Neither gives an empty
 * list, which always means "free the whole time".
 */
class QUENOR_EXPORT DavFreeBusyJob : public DavJobBase
{
    Q_OBJECT
public:
    // The FBTYPE of a busy period (RFC 5545, 3.2.9). Types a server invents count as Busy, as the
    // RFC asks; free periods are not listed.
    enum BusyType {
        Busy = 0, // busy
        BusyTentative = 1, // busy, tentatively
        BusyUnavailable = 2, // not available (outside working hours, say)
    };
    Q_ENUM(BusyType)

    // One busy period: from start (included) to end (excluded), both in UTC.
    struct Period
    {
        QDateTime start; // where the period begins, UTC
        QDateTime end; // where it ends, UTC; after start
        BusyType type = Busy; // what kind of busy it is
    };

    // The busy time of the calendar at `url` from `start` to `end` (sent in UTC). The job deletes
    // itself after emitting result(); `parent` may own it until then.
    DavFreeBusyJob(
        const DavUrl &url, const QDateTime &start, const QDateTime &end, QObject *parent = nullptr);
    ~DavFreeBusyJob() override;

    // Asks the scheduling outbox of the account's principal about the calendar user `address`
    // ("mailto:bob@example.org") instead of the calendar at the URL, which may then be any URL of
    // the account (RFC 6638, 5.1; RFC 5546, 3.3.2). A principal without an outbox, or an outbox
    // that answers with anything but a schedule-response, is ErrFreeBusyNotSupported; a refusal
    // for the attendee (an unknown address, say) is ErrFreeBusy with the server's request status.
    void setAttendee(const QString &address);

    // The busy periods, sorted by start (then by type); valid after a result without error.
    QList<Period> busyPeriods() const;

    // Sends the first request once control returns to the event loop, if it was not sent yet;
    // the outcome arrives with result().
    void start() override;

private:
    Q_DECLARE_PRIVATE(DavFreeBusyJob)
};

} // namespace Quenor
