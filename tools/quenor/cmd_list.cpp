// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// quenor list COLLECTION-URL: the items of a collection with their etags.

#include "commands.h"
#include "exitcodes.h"
#include "formatting.h"
#include "jobrunner.h"
#include "output.h"
#include "session.h"

#include <Quenor/davitemslistjob.h>
#include <Quenor/etagcache.h>

#include <QDateTime>
#include <QJsonArray>
#include <QRegularExpression>

using namespace Qt::StringLiterals;

// RFC 4791, 9.9: time-range wants UTC date-times such as 20240101T000000Z.
// ISO 8601 input is converted.
static std::optional<QString> utcTime(const QString &text)
{
    // Text already in the target form is returned as it is, without a round trip through
    // QDateTime.
    static const QRegularExpression compact(u"^\\d{8}T\\d{6}Z$"_s);
    if (compact.match(text).hasMatch())
        return text;
    // Text without an offset is read as local time, and the fallback reads a bare date as local
    // midnight, so the UTC result can fall on another day.
    QDateTime time = QDateTime::fromString(text, Qt::ISODate);
    if (!time.isValid())
        time = QDateTime::fromString(text, u"yyyy-MM-dd"_s);
    if (!time.isValid())
        return std::nullopt;
    // The quotes make T and Z literal letters. The Z is true only because of toUTC() before it:
    // 2024-01-01T01:00:00+01:00 gives 20240101T000000Z.
    return time.toUTC().toString(u"yyyyMMdd'T'HHmmss'Z'"_s);
}

// The --type values are read before the protocol because they decide its default. The other
// options are settled before the job is made, so a usage error costs no listing.
static int runList(Session &session, const Arguments &args)
{
    // The keys are lower case to match the lowered option value. An unknown type is refused
    // instead of being dropped, since dropping it would widen the listing.
    static const QMap<QString, QString> typeMimes = {
        { u"event"_s, u"application/x-vnd.stelvo.calendar.event"_s },
        { u"todo"_s, u"application/x-vnd.stelvo.calendar.todo"_s },
        { u"journal"_s, u"application/x-vnd.stelvo.calendar.journal"_s },
        { u"contact"_s, u"text/directory"_s },
    };
    QStringList mimeTypes;
    // Starts true only if --type was given, and one type other than contact makes it false for
    // good. Contact alone gives CardDAV as the default; contact with event, or no --type at all,
    // gives CalDAV.
    bool contactsOnly = args.isSet(u"--type"_s);
    for (const QStringList &occurrence : args.occurrences(u"--type"_s)) {
        const QString type = occurrence.value(0).toLower();
        if (!typeMimes.contains(type)) {
            Output::usageError(u"unknown --type %1 (event, todo, journal or contact)"_s.arg(type));
            return ExitUsage;
        }
        contactsOnly = contactsOnly && type == "contact"_L1;
        mimeTypes.append(typeMimes.value(type));
    }
    const auto protocol = session.protocol(args, contactsOnly ? Quenor::CardDav : Quenor::CalDav);
    if (!protocol)
        return ExitUsage;

    QString start;
    QString end;
    if (args.isSet(u"--start"_s) || args.isSet(u"--end"_s)) {
        // Each option is paired with the address of its variable, so one body serves both. A bound
        // that was not given stays empty, which leaves that side of the range open.
        for (const auto &[option, target] :
            { std::pair { u"--start"_s, &start }, std::pair { u"--end"_s, &end } }) {
            if (!args.isSet(option))
                continue;
            const auto time = utcTime(args.value(option));
            if (!time) {
                Output::usageError(u"%1 needs a UTC time such as 20240101T000000Z"_s.arg(option));
                return ExitUsage;
            }
            *target = *time;
        }
    }

    const auto url = session.url(args.positional().at(0));
    if (!url)
        return ExitUsage;

    // The job takes an etag cache. This one is made for this run and no etags are put into it
    // here.
    auto job = makeJob<Quenor::DavItemsListJob>(
        Quenor::DavUrl(*url, *protocol), std::make_shared<Quenor::EtagCache>());
    job->setContentMimeTypes(mimeTypes);
    // No time range is set when neither bound was given. With just one bound, the other is passed
    // as an empty string.
    if (!start.isEmpty() || !end.isEmpty())
        job->setTimeRange(start, end);
    if (!JobRunner::run(job.get()))
        return JobRunner::fail(job.get());

    QList<Quenor::DavItem> items = job->items();
    // Sorting by URL makes the output independent of the order in which the job returns the items,
    // so two listings can be compared. Items with equal URLs keep their relative order.
    std::stable_sort(items.begin(), items.end(), [](const Quenor::DavItem &a, const Quenor::DavItem &b) {
        return a.url().url().toString() < b.url().url().toString();
    });
    if (session.json()) {
        QJsonArray list;
        for (const Quenor::DavItem &item : items) {
            // The shared item object gets the kind added, the same value the table shows in its
            // first column.
            QJsonObject o = Formatting::itemJson(item, false);
            o[u"kind"_s] = Formatting::itemKind(item.contentType());
            list.append(o);
        }
        Output::json({ { u"items"_s, list } });
    } else {
        Table table({ u"KIND"_s, u"ETAG"_s, u"URL"_s });
        for (const Quenor::DavItem &item : items)
            table.addRow({ Formatting::itemKind(item.contentType()), item.etag(),
                Session::display(item.url().url()) });
        // An empty collection is still ExitOk. The notice goes through info, not the table, and
        // JSON output has an empty items array instead.
        if (table.isEmpty())
            Output::info(u"No items."_s);
        else
            table.print();
    }
    return ExitOk;
}

// --type may be repeated, and runList gathers each occurrence into one filter. The single
// positional argument is the collection URL.
Command listCommand()
{
    return { u"list"_s,
        u"COLLECTION-URL [--protocol P] [--start UTC --end UTC] [--type event|todo|journal|contact]..."_s,
        u"List the items of a collection with their etags (--protocol defaults to caldav, carddav with --type contact)."_s,
        { { u"--protocol"_s, 1, u"PROTOCOL"_s }, { u"--start"_s, 1, u"UTC"_s }, { u"--end"_s, 1, u"UTC"_s },
            { u"--type"_s, 1, u"TYPE"_s } },
        1, 1, &runList };
}
