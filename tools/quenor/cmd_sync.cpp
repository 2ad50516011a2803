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
    RequestLog::startCounting();
    Syncer syncer(*url, *protocols, args.positional().at(1), options);
    const bool ok = syncer.run();
    const QList<CollectionReport> reports = syncer.reports();

    int added = 0;
    int changed = 0;
    int deleted = 0;
    int skipped = 0;
    int failed = 0;
    bool complete = ok && syncer.problems().isEmpty();
    for (const auto &report : reports) {
        added += report.added;
        changed += report.changed;
        deleted += report.deleted;
        skipped += report.skipped;
        failed += report.failed;
        if (!report.error.isEmpty())
            Output::error(u"%1 (%2): %3"_s.arg(report.folder, report.url, report.error));
        for (const QString &problem : report.problems)
            Output::error(u"%1 (%2): %3"_s.arg(report.folder, report.url, problem));
        complete = complete && report.complete();
    }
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
                { u"requests"_s, report.requests }, { u"bytesReceived"_s, double(report.bytesReceived) } };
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
            { u"bytesReceived"_s, double(RequestLog::totals().bytes) } };
        if (!ok)
            document[u"error"_s] = syncer.errorText();
        Output::json(document);
    } else {
        // Sorted by folder and aligned, so a long list reads as a table.
        QList<CollectionReport> sorted = reports;
        std::sort(sorted.begin(), sorted.end(), [](const CollectionReport &a, const CollectionReport &b) {
            return a.folder.localeAwareCompare(b.folder) < 0;
        });
        qsizetype width = 0;
        for (const auto &report : std::as_const(sorted))
            width = std::max(width, report.folder.size());
        for (const auto &report : std::as_const(sorted)) {
            QString line = u"%1  %2 new, %3 changed, %4 deleted"_s.arg(report.folder.leftJustified(width))
                               .arg(report.added)
                               .arg(report.changed)
                               .arg(report.deleted);
            if (report.skipped > 0)
                line += u", %1 skipped"_s.arg(report.skipped);
            if (report.failed > 0)
                line += u", %1 failed"_s.arg(report.failed);
            if (!report.error.isEmpty())
                line += u" (failed: left as it was)"_s;
            Output::line(line);
        }
        Output::line(u"%1: %2 new, %3 changed, %4 deleted, %5 skipped, %6 failed"_s
                         .arg(Texts::collections(reports.size()))
                         .arg(added)
                         .arg(changed)
                         .arg(deleted)
                         .arg(skipped)
                         .arg(failed));
    }
    return complete ? ExitOk : ExitFailure;
}

Command syncCommand()
{
    return { u"sync"_s,
        u"URL DIR [--protocol caldav|carddav|groupdav]... [--force-delete] [--rebuild-state] [--rediscover]"_s,
        u"Mirror the collections below URL into DIR; later runs fetch only what changed."_s,
        { { u"--protocol"_s, 1, u"PROTOCOL"_s }, { u"--force-delete"_s, 0, {} },
            { u"--rebuild-state"_s, 0, {} }, { u"--rediscover"_s, 0, {} } },
        2, 2, &runSync };
}
