// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// quenor delete ITEM-URL [--if-match ETAG] and quenor rmcol COLLECTION-URL.

#include "commands.h"
#include "conflict.h"
#include "exitcodes.h"
#include "jobrunner.h"
#include "output.h"
#include "session.h"

#include <Quenor/davcollectiondeletejob.h>
#include <Quenor/davitemdeletejob.h>
#include <Quenor/davitemfetchjob.h>

using namespace Qt::StringLiterals;

// The result word is written for JSON, where it stays as it is; in plain text "already-gone"
// becomes "already gone", followed by the URL.
static void printDone(Session &session, const QString &what, const QUrl &url)
{
    if (session.json())
        Output::json({ { u"result"_s, what }, { u"url"_s, Session::display(url) } });
    else
        Output::line(QString(what).replace(u'-', u' ') + u' ' + Session::display(url));
}

// Needs one positional argument, since at(0) does not check for it. Without --if-match a fetch
// comes first, to get the etag that the delete depends on.
static int runDelete(Session &session, const Arguments &args)
{
    const auto url = session.url(args.positional().at(0));
    if (!url)
        return ExitUsage;
    Quenor::DavItem item(Quenor::DavUrl(*url, Quenor::CalDav), QString(), QByteArray(), QString());
    if (args.isSet(u"--if-match"_s)) {
        item.setEtag(args.value(u"--if-match"_s));
    } else {
        // The delete is always conditional; without a given etag, use the
        // server's current one.
        auto fetch = makeJob<Quenor::DavItemFetchJob>(item);
        if (!JobRunner::run(fetch.get())) {
            // An item that is already missing counts as success, because the wanted state is
            // reached. This applies only to the fetch, so not when --if-match is given.
            if (fetch->latestResponseCode() == 404 || fetch->latestResponseCode() == 410) {
                printDone(session, u"already-gone"_s, *url);
                return ExitOk;
            }
            return JobRunner::fail(fetch.get());
        }
        item.setEtag(fetch->item().etag());
    }

    auto job = makeJob<Quenor::DavItemDeleteJob>(item);
    if (JobRunner::run(job.get())) {
        printDone(session, u"deleted"_s, *url);
        return ExitOk;
    }
    // A conflict also makes run() return false, so it must be told apart before the general
    // failure is reported.
    if (job->hasConflict())
        return reportConflict(session, job->errorText(), job->freshItem());
    return JobRunner::fail(job.get());
}

static int runRmcol(Session &session, const Arguments &args)
{
    const auto url = session.url(args.positional().at(0));
    if (!url)
        return ExitUsage;
    // Unlike for an item, no etag is set and nothing is fetched first, so the request is sent
    // without comparing any earlier state.
    auto job = makeJob<Quenor::DavCollectionDeleteJob>(Quenor::DavUrl(*url, Quenor::CalDav));
    if (!JobRunner::run(job.get()))
        return JobRunner::fail(job.get());
    printDone(session, u"deleted"_s, *url);
    return ExitOk;
}

Command deleteCommand()
{
    return { u"delete"_s, u"ITEM-URL [--if-match ETAG]"_s,
        u"Delete an item if the server still has ETAG (default: its current etag). Exit 3 on a conflict."_s,
        { { u"--if-match"_s, 1, u"ETAG"_s } }, 1, 1, &runDelete };
}

Command rmcolCommand()
{
    return { u"rmcol"_s, u"COLLECTION-URL"_s, u"Delete a whole collection with everything in it."_s, {}, 1, 1,
        &runRmcol };
}
