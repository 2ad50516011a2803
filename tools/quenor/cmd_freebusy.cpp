// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// quenor freebusy URL --start ISO --end ISO [--attendee ADDRESS]: the busy time of a calendar, or
// of a calendar user asked through the scheduling outbox.

#include "commands.h"
#include "exitcodes.h"
#include "jobrunner.h"
#include "output.h"
#include "session.h"

#include <Quenor/davfreebusyjob.h>

#include <QDateTime>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTimeZone>

using namespace Qt::StringLiterals;

namespace {

// 20250101T090000Z, or ISO 8601 (2025-01-01T10:00:00+01:00; without an
// offset the local time; a bare date is its midnight).
std::optional<QDateTime> parseTime(const QString &text)
{
    // The compact form gets its own branch because Qt::ISODate expects dashes and colons. The
    // capture leaves out the Z, as the format string below has no place for it.
    static const QRegularExpression compact(u"^(\\d{8}T\\d{6})Z$"_s);
    QDateTime time;
    const QRegularExpressionMatch match = compact.match(text);
    if (match.hasMatch()) {
        time = QDateTime::fromString(match.captured(1), u"yyyyMMdd'T'HHmmss"_s);
        // The parsed value carries no zone from the text, so the clock digits are declared to be
        // UTC here: 20250101T090000Z stays 09:00 UTC and is not shifted from local time.
        time.setTimeZone(QTimeZone::utc());
    } else {
        time = QDateTime::fromString(text, Qt::ISODate);
        // A bare date that ISO parsing rejects becomes local midnight. If the text is no date
        // either, the QDateTime built from it is invalid and the check below turns it into
        // nullopt.
        if (!time.isValid())
            time = QDateTime(QDate::fromString(text, u"yyyy-MM-dd"_s), QTime(0, 0));
    }
    if (!time.isValid())
        return std::nullopt;
    // Both bounds leave here in UTC whichever form was typed: 2025-01-01T10:00:00+01:00 comes back
    // as 09:00 UTC.
    return time.toUTC();
}

// Busy breaks out to the shared return, so a value that matches no case also reads as BUSY, the
// cautious answer for a time that may be taken.
QString typeName(Quenor::DavFreeBusyJob::BusyType type)
{
    switch (type) {
    case Quenor::DavFreeBusyJob::BusyTentative:
        return u"BUSY-TENTATIVE"_s;
    case Quenor::DavFreeBusyJob::BusyUnavailable:
        return u"BUSY-UNAVAILABLE"_s;
    case Quenor::DavFreeBusyJob::Busy:
        break;
    }
    return u"BUSY"_s;
}

// Converting first makes the text end in Z. Qt writes a local time without any offset, which would
// leave the output ambiguous.
QString isoText(const QDateTime &time)
{
    return time.toUTC().toString(Qt::ISODate);
}

} // namespace

// Checks the whole command line before building the job, so a bad option ends in ExitUsage without
// this job being run.
static int runFreebusy(Session &session, const Arguments &args)
{
    // bounds and options are parallel arrays: index 0 is the start and index 1 the end. The loop
    // below relies on that pairing.
    QDateTime bounds[2];
    const QString options[2] = { u"--start"_s, u"--end"_s };
    for (int i = 0; i < 2; ++i) {
        if (!args.isSet(options[i])) {
            Output::usageError(u"freebusy needs --start and --end"_s);
            return ExitUsage;
        }
        const auto time = parseTime(args.value(options[i]));
        if (!time) {
            Output::usageError(
                u"%1 needs an ISO 8601 time such as 2025-01-01T09:00:00Z or 20250101T090000Z"_s.arg(
                    options[i]));
            return ExitUsage;
        }
        bounds[i] = *time;
    }
    // The comparison is between instants, not texts. A start of 2025-01-01T10:00:00+01:00 and an
    // end of 20250101T090000Z are the same moment, so that empty range is refused.
    if (bounds[1] <= bounds[0]) {
        Output::usageError(u"--end must come after --start"_s);
        return ExitUsage;
    }

    const auto url = session.url(args.positional().at(0));
    if (!url)
        return ExitUsage;
    QString attendee;
    if (args.isSet(u"--attendee"_s)) {
        attendee = args.value(u"--attendee"_s).trimmed();
        // RFC 6638: calendar user addresses are URIs, mailto: for people.
        if (!attendee.contains(u':'))
            attendee.prepend(u"mailto:"_s);
        // An empty --attendee has become a bare "mailto:" by now, so the trailing colon test
        // catches it. From here on an empty attendee can only mean that the option was not given.
        if (attendee.contains(u' ') || attendee.endsWith(u':')) {
            Output::usageError(u"--attendee needs an address such as mailto:bob@example.org"_s);
            return ExitUsage;
        }
    }
    auto job = makeJob<Quenor::DavFreeBusyJob>(Quenor::DavUrl(*url, Quenor::CalDav), bounds[0], bounds[1]);
    // Called in both cases; an empty string stands for a query without an attendee.
    job->setAttendee(attendee);
    if (!JobRunner::run(job.get()))
        return JobRunner::fail(job.get());

    const QList<Quenor::DavFreeBusyJob::Period> periods = job->busyPeriods();
    if (session.json()) {
        QJsonArray busy;
        for (const auto &period : periods)
            busy.append(QJsonObject { { u"start"_s, isoText(period.start) },
                { u"end"_s, isoText(period.end) }, { u"type"_s, typeName(period.type) } });
        // The range is echoed as parsed, in UTC, so a caller can see how a local or offset time
        // was understood.
        QJsonObject document { { u"url"_s, Session::display(*url) }, { u"start"_s, isoText(bounds[0]) },
            { u"end"_s, isoText(bounds[1]) }, { u"busy"_s, busy } };
        if (!attendee.isEmpty())
            document.insert(u"attendee"_s, attendee);
        Output::json(document);
        return ExitOk;
    }
    // No busy period is a successful answer, not an error. Text output says so in words, where
    // JSON output has an empty busy array.
    if (periods.isEmpty()) {
        Output::line(u"free from %1 to %2"_s.arg(isoText(bounds[0]), isoText(bounds[1])));
        return ExitOk;
    }
    Table table({ u"START"_s, u"END"_s, u"TYPE"_s });
    for (const auto &period : periods)
        table.addRow({ isoText(period.start), isoText(period.end), typeName(period.type) });
    table.print();
    return ExitOk;
}

// The number beside each option is how many values it takes, and the closing 1, 1 bounds the
// positional arguments, which is why runFreebusy can read at(0) unchecked. Nothing here marks
// --start and --end as required; runFreebusy enforces that itself.
Command freebusyCommand()
{
    return { u"freebusy"_s, u"URL --start ISO --end ISO [--attendee ADDRESS]"_s,
        u"The busy periods of a calendar (or, with --attendee, of a calendar user) between two times, merged "
        "and sorted, with their type."_s,
        { { u"--start"_s, 1, u"ISO"_s }, { u"--end"_s, 1, u"ISO"_s }, { u"--attendee"_s, 1, u"ADDRESS"_s } },
        1, 1, &runFreebusy };
}
