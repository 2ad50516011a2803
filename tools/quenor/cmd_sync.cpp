// quenor sync URL DIR: keep a local mirror of the collections below URL.

#include "commands.h"
#include "exitcodes.h"
#include "output.h"
#include "requestlog.h"
#include "session.h"
#include "sync/syncer.h"
#include "texts.h"

#include <QJsonArray>

#include <algorithm>

using namespace Qt::StringLiterals;

static QString conflictCount(int count)
{
    return count == 1 ? u"1 conflict"_s : u"%1 conflicts"_s.arg(count);
}

static int runSync(Session &session, const Arguments &args)
{
    const auto protocols = session.protocols(args);
    if (!protocols)
        return ExitUsage;
    const auto url = session.url(args.positional().at(0));
    if (!url)
        return ExitUsage;

    Syncer::Options options;
    options.forceDelete = args.isSet(u"--force-delete"_s);
    options.rebuildState = args.isSet(u"--rebuild-state"_s);
    options.rediscover = args.isSet(u"--rediscover"_s);
    options.dryRun = args.isSet(u"--dry-run"_s);
    if (args.isSet(u"--read-only"_s) && args.isSet(u"--two-way"_s)) {
        Output::usageError(u"--read-only and --two-way exclude each other"_s);
        return ExitUsage;
    }
    if (args.isSet(u"--read-only"_s))
        options.direction = Syncer::Options::Direction::ReadOnly;
    else if (args.isSet(u"--two-way"_s))
        options.direction = Syncer::Options::Direction::TwoWay;
    const QString conflict = args.value(u"--conflict"_s, u"server"_s);
    if (conflict != u"server"_s && conflict != u"local"_s) {
        Output::usageError(u"--conflict takes server or local, not %1"_s.arg(conflict));
        return ExitUsage;
    }
    options.policy
        = conflict == u"local"_s ? CollectionUpload::Policy::Local : CollectionUpload::Policy::Server;
    RequestLog::startCounting();
    Syncer syncer(*url, *protocols, args.positional().at(1), options);
    const bool ok = syncer.run();
    const QList<CollectionReport> reports = syncer.reports();

    CollectionReport total;
    bool complete = ok && syncer.problems().isEmpty();
    for (const auto &report : reports) {
        total.added += report.added;
        total.changed += report.changed;
        total.deleted += report.deleted;
        total.skipped += report.skipped;
        total.failed += report.failed;
        total.serverNew += report.serverNew;
        total.serverChanged += report.serverChanged;
        total.serverDeleted += report.serverDeleted;
        total.conflicts += report.conflicts;
        if (!report.error.isEmpty())
            Output::error(u"%1 (%2): %3"_s.arg(report.folder, report.url, report.error));
        for (const QString &problem : report.problems)
            Output::error(u"%1 (%2): %3"_s.arg(report.folder, report.url, problem));
        for (const QString &notice : report.notices)
            Output::notice(notice);
        complete = complete && report.complete();
    }
    const bool twoWay = syncer.twoWay();
    const bool dryRun = options.dryRun;
    const int added = total.added;
    const int changed = total.changed;
    const int deleted = total.deleted;
    const int skipped = total.skipped;
    const int failed = total.failed;
    for (const QString &problem : syncer.problems())
        Output::error(problem);
    if (!ok)
        Output::error(syncer.errorText());

    if (session.json()) {
        QJsonArray list;
        for (const auto &report : reports) {
            QJsonObject o { { u"url"_s, report.url }, { u"folder"_s, report.folder },
                { u"displayName"_s, report.displayName }, { u"new"_s, report.added },
                { u"changed"_s, report.changed }, { u"deleted"_s, report.deleted },
                { u"skipped"_s, report.skipped }, { u"failed"_s, report.failed },
                { u"problems"_s, QJsonArray::fromStringList(report.problems) },
                { u"requests"_s, report.requests }, { u"bytesReceived"_s, double(report.bytesReceived) },
                { u"serverNew"_s, report.serverNew }, { u"serverChanged"_s, report.serverChanged },
                { u"serverDeleted"_s, report.serverDeleted }, { u"conflicts"_s, report.conflicts },
                { u"conflictCopies"_s, QJsonArray::fromStringList(report.conflictCopies) },
                { u"notices"_s, QJsonArray::fromStringList(report.notices) } };
            if (dryRun)
                o[u"plan"_s] = QJsonArray::fromStringList(report.plan);
            QStringList why = report.problems;
            if (!report.error.isEmpty())
                why.prepend(report.error);
            if (!why.isEmpty())
                o[u"error"_s] = why.join(u"; "_s);
            list.append(o);
        }
        QJsonObject document { { u"collections"_s, list }, { u"new"_s, added }, { u"changed"_s, changed },
            { u"deleted"_s, deleted }, { u"skipped"_s, skipped }, { u"failed"_s, failed },
            { u"problems"_s, QJsonArray::fromStringList(syncer.problems()) },
            { u"requests"_s, RequestLog::totals().requests },
            { u"bytesReceived"_s, double(RequestLog::totals().bytes) }, { u"serverNew"_s, total.serverNew },
            { u"serverChanged"_s, total.serverChanged }, { u"serverDeleted"_s, total.serverDeleted },
            { u"conflicts"_s, total.conflicts }, { u"mode"_s, twoWay ? u"two-way"_s : u"read-only"_s },
            { u"dryRun"_s, dryRun } };
        if (!ok)
            document[u"error"_s] = syncer.errorText();
        Output::json(document);
    } else {
        // Sorted by folder and aligned, so a long list reads as a table.
        QList<CollectionReport> sorted = reports;
        std::sort(sorted.begin(), sorted.end(), [](const CollectionReport &a, const CollectionReport &b) {
            return a.folder.localeAwareCompare(b.folder) < 0;
        });
        for (const auto &report : std::as_const(sorted)) {
            for (const QString &planned : report.plan)
                Output::line(planned);
        }
        qsizetype width = 0;
        for (const auto &report : std::as_const(sorted))
            width = std::max(width, report.folder.size());
        const auto serverSide = [](const CollectionReport &report) {
            return u"; on the server %1 new, %2 changed, %3 deleted"_s.arg(QString::number(report.serverNew),
                QString::number(report.serverChanged), QString::number(report.serverDeleted));
        };
        for (const auto &report : std::as_const(sorted)) {
            // One arg() call: a folder name such as "%2%3" is text, not a marker.
            QString line = u"%1  %2 new, %3 changed, %4 deleted"_s.arg(report.folder.leftJustified(width),
                QString::number(report.added), QString::number(report.changed),
                QString::number(report.deleted));
            if (twoWay)
                line += serverSide(report);
            if (report.conflicts > 0)
                line += u", "_s + conflictCount(report.conflicts);
            if (report.skipped > 0)
                line += u", %1 skipped"_s.arg(report.skipped);
            if (report.failed > 0)
                line += u", %1 failed"_s.arg(report.failed);
            if (!report.error.isEmpty())
                line += u" (failed: left as it was)"_s;
            Output::line(line);
        }
        QString closing = u"%1: %2 new, %3 changed, %4 deleted, %5 skipped, %6 failed"_s.arg(
            Texts::collections(reports.size()), QString::number(added), QString::number(changed),
            QString::number(deleted), QString::number(skipped), QString::number(failed));
        if (twoWay)
            closing += serverSide(total) + u"; "_s + conflictCount(total.conflicts);
        Output::line(closing);
    }
    if (!complete)
        return ExitFailure;
    return total.conflicts > 0 && !dryRun ? ExitConflict : ExitOk;
}

Command syncCommand()
{
    return { u"sync"_s,
        u"URL DIR [--protocol caldav|carddav|groupdav]... [--read-only|--two-way] [--conflict server|local] "
        "[--dry-run] [--force-delete] [--rebuild-state] [--rediscover]"_s,
        u"Sync the collections below URL with DIR both ways; later runs send and fetch only what changed. "
        "Exit 3 when an item changed on both sides."_s,
        { { u"--protocol"_s, 1, u"PROTOCOL"_s }, { u"--read-only"_s, 0, {} }, { u"--two-way"_s, 0, {} },
            { u"--conflict"_s, 1, u"WHO"_s }, { u"--dry-run"_s, 0, {} }, { u"--force-delete"_s, 0, {} },
            { u"--rebuild-state"_s, 0, {} }, { u"--rediscover"_s, 0, {} } },
        2, 2, &runSync };
}
