// quenor sync URL DIR: keep a local mirror of the collections below URL.

#include "commands.h"
#include "exitcodes.h"
#include "output.h"
#include "session.h"
#include "syncer.h"

#include <QJsonArray>

using namespace Qt::StringLiterals;

static int runSync(Session &session, const Arguments &args)
{
    const auto protocols = session.protocols(args);
    if (!protocols)
        return ExitUsage;
    const auto url = session.url(args.positional().at(0));
    if (!url)
        return ExitUsage;

    Syncer syncer(*url, *protocols, args.positional().at(1));
    const bool ok = syncer.run();
    const QList<Syncer::CollectionReport> reports = syncer.reports();

    int added = 0;
    int changed = 0;
    int deleted = 0;
    int failed = 0;
    for (const auto &report : reports) {
        added += report.added;
        changed += report.changed;
        deleted += report.deleted;
        if (!report.error.isEmpty()) {
            ++failed;
            Output::error(u"%1: %2"_s.arg(report.url, report.error));
        }
    }
    if (!ok)
        Output::error(syncer.errorText());

    if (session.json()) {
        QJsonArray list;
        for (const auto &report : reports) {
            QJsonObject o { { u"url"_s, report.url }, { u"folder"_s, report.folder },
                { u"displayName"_s, report.displayName }, { u"new"_s, report.added },
                { u"changed"_s, report.changed }, { u"deleted"_s, report.deleted } };
            if (!report.error.isEmpty())
                o[u"error"_s] = report.error;
            list.append(o);
        }
        QJsonObject document { { u"collections"_s, list }, { u"new"_s, added }, { u"changed"_s, changed },
            { u"deleted"_s, deleted } };
        if (!ok)
            document[u"error"_s] = syncer.errorText();
        Output::json(document);
    } else {
        for (const auto &report : reports) {
            Output::line(u"%1  %2 new, %3 changed, %4 deleted%5"_s.arg(report.folder)
                             .arg(report.added)
                             .arg(report.changed)
                             .arg(report.deleted)
                             .arg(report.error.isEmpty() ? QString() : u" (failed)"_s));
        }
        Output::line(u"%1 collections: %2 new, %3 changed, %4 deleted"_s.arg(reports.size())
                         .arg(added)
                         .arg(changed)
                         .arg(deleted));
    }
    return ok && failed == 0 ? ExitOk : ExitFailure;
}

Command syncCommand()
{
    return { u"sync"_s, u"URL DIR [--protocol caldav|carddav|groupdav]..."_s,
        u"Mirror the collections below URL into DIR; later runs fetch only what changed."_s,
        { { u"--protocol"_s, 1, u"PROTOCOL"_s } }, 2, 2, &runSync };
}
