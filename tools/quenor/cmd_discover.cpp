// quenor discover URL: the calendars and address books reachable from a URL.

#include "commands.h"
#include "exitcodes.h"
#include "formatting.h"
#include "jobrunner.h"
#include "output.h"
#include "session.h"

#include <Quenor/davcollectionsmultifetchjob.h>

#include <QJsonArray>

using namespace Qt::StringLiterals;

static int runDiscover(Session &session, const Arguments &args)
{
    const auto protocols = session.protocols(args);
    if (!protocols)
        return ExitUsage;
    const auto url = session.url(args.positional().at(0));
    if (!url)
        return ExitUsage;

    QList<Quenor::DavUrl> urls;
    for (const Quenor::Protocol protocol : *protocols)
        urls.append(Quenor::DavUrl(*url, protocol));
    auto job = makeJob<Quenor::DavCollectionsMultiFetchJob>(urls);
    const bool ok = JobRunner::run(job.get());
    // By name, as people look for them; the URL settles equal names.
    QList<Quenor::DavCollection> collections = job->collections();
    std::stable_sort(collections.begin(), collections.end(),
        [](const Quenor::DavCollection &a, const Quenor::DavCollection &b) {
            const int byName = a.displayName().localeAwareCompare(b.displayName());
            return byName != 0 ? byName < 0 : a.url().url().toString() < b.url().url().toString();
        });

    if (session.json()) {
        QJsonArray list;
        for (const Quenor::DavCollection &collection : collections)
            list.append(Formatting::collectionJson(collection));
        QJsonObject document { { u"collections"_s, list } };
        if (!ok)
            document[u"error"_s] = job->errorText();
        Output::json(document);
    } else {
        Table table({ u"PROTOCOL"_s, u"NAME"_s, u"CONTENT"_s, u"COLOR"_s, u"CTAG"_s, u"URL"_s });
        for (const Quenor::DavCollection &collection : collections) {
            table.addRow({ protocolArgumentName(collection.url().protocol()), collection.displayName(),
                Formatting::contentTypeNames(collection.contentTypes()).join(u','),
                Formatting::colorText(collection.color()), collection.CTag(),
                Session::display(collection.url().url()) });
        }
        if (table.isEmpty() && ok)
            Output::info(u"No collections found."_s);
        else if (!table.isEmpty())
            table.print();
    }
    if (ok)
        return ExitOk;
    Output::error(job->errorText().trimmed().isEmpty() ? u"discovery failed (error %1)"_s.arg(job->error())
                                                       : job->errorText());
    return ExitFailure;
}

Command discoverCommand()
{
    return { u"discover"_s, u"URL [--protocol caldav|carddav|groupdav]..."_s,
        u"List the calendars and address books reachable from URL (CalDAV and CardDAV by default)."_s,
        { { u"--protocol"_s, 1, u"PROTOCOL"_s } }, 1, 1, &runDiscover };
}
