// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// quenor sync URL DIR: keep a local folder of the collections below URL in
// step with the server. The run itself is in syncrun.cpp (the library's
// AccountSyncJob over a VdirStore), --all in cmd_syncall.cpp; this file
// prints one folder's results as lines or --json.

#include "collectionchoice.h"
#include "commands.h"
#include "exitcodes.h"
#include "output.h"
#include "requestlog.h"
#include "session.h"
#include "syncrun.h"
#include "texts.h"

#include <QEventLoop>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

// Turns the command line into one sync of one folder and prints how it went. runSync checks the
// options, hands --watch and --all to their own functions, and otherwise asks syncTarget for URL,
// folder and collections and drives a SyncRun on a local event loop until its callback comes. The
// outcome then goes through reportMessages and ends either as a JSON document or in printLines,
// which writes the planned steps, an aligned line per collection and a closing total. The watch
// code calls syncTarget too, so a change to how an account fills in URL and DIR shows there as
// well.
void printLines(const RunOutcome &run)
{
    // Sorted by folder and aligned, so a long list reads as a table.
    QList<CollectionReport> sorted = run.reports;
    // Works on a copy: the outcome is const and keeps its own order.
    std::sort(sorted.begin(), sorted.end(), [](const CollectionReport &a, const CollectionReport &b) {
        return a.folder.localeAwareCompare(b.folder) < 0;
    });
    // All plans come before the first count line, so that the table below is not broken up.
    for (const auto &report : std::as_const(sorted)) {
        for (const QString &planned : report.plan)
            Output::line(planned);
    }
    // The longest folder name sets the column: with "work" and "private" the width is 7, and
    // "work" is padded with three spaces.
    qsizetype width = 0;
    for (const auto &report : std::as_const(sorted))
        width = std::max(width, report.folder.size());
    // The server's side of the counts, added only for a two-way run.
    const auto serverSide = [](const CollectionReport &report) {
        return u"; on the server %1 new, %2 changed, %3 deleted"_s.arg(QString::number(report.serverNew),
            QString::number(report.serverChanged), QString::number(report.serverDeleted));
    };
    for (const auto &report : std::as_const(sorted)) {
        // One arg() for all: a folder name (made from the server's href) is
        // never taken for a format.
        QString line = u"%1  %2 new, %3 changed, %4 deleted"_s.arg(report.folder.leftJustified(width),
            QString::number(report.added), QString::number(report.changed), QString::number(report.deleted));
        if (run.twoWay)
            line += serverSide(report);
        if (report.conflicts > 0)
            line += report.conflicts == 1 ? u", 1 conflict"_s
                                          : u", %1 conflicts"_s.arg(QString::number(report.conflicts));
        if (report.skipped > 0)
            line += u", %1 skipped"_s.arg(QString::number(report.skipped));
        if (report.failed > 0)
            line += u", %1 failed"_s.arg(QString::number(report.failed));
        // The line only marks the collection as failed; the error text itself is not repeated
        // here.
        if (!report.error.isEmpty())
            line += u" (failed: left as it was)"_s;
        Output::line(line);
    }
    const QString closing
        = Texts::collections(run.reports.size()) + u": "_s + countsLine(run.total(), run.twoWay);
    Output::line(closing);
}

int runSync(Session &session, const Arguments &args)
{
    std::optional<SyncOptions> options = syncOptions(session, args);
    if (!options)
        return ExitUsage;
    // Tested before the branches below, so that --all --interval 60 is refused too instead of the
    // interval being dropped silently.
    if (args.isSet(u"--interval"_s) && !args.isSet(u"--watch"_s)) {
        Output::usageError(u"--interval goes with --watch"_s);
        return ExitUsage;
    }
    // Has to come before the --all test: watchSync deals with --watch --all itself, and in the
    // other order that command would sync once and end.
    if (args.isSet(u"--watch"_s))
        return watchSync(session, args, *options);
    if (args.isSet(u"--all"_s))
        return syncAllAccounts(session, args, *options);
    const std::optional<SyncTarget> target = syncTarget(session, args, *options);
    if (!target)
        return ExitUsage;
    // Set after the branches above, so only the sync of a single folder gets it from here.
    options->progress = true;
    // Counting starts before the run does, or its first requests would be missing from the totals
    // in the JSON document.
    RequestLog::startCounting();
    SyncRun sync(target->url, target->dir, *options, target->collections);
    QEventLoop loop;
    bool ended = false;
    // The callback refers to locals of this function, which stay alive because runSync waits for
    // it before going on.
    sync.start([&] {
        ended = true;
        loop.quit();
    });
    // The run may end inside start(). quit() does nothing to a loop that is not running yet, so
    // entering exec() after that would wait forever.
    if (!ended)
        loop.exec();
    // A reference into sync, which therefore has to outlive the printing.
    const RunOutcome &run = sync.outcome();
    reportMessages(run);
    if (session.json()) {
        QJsonObject document = jsonOf(run, options->dryRun);
        document[u"requests"_s] = RequestLog::totals().requests;
        // A double holds whole numbers exactly up to 2^53, which is ample for a byte count.
        document[u"bytesReceived"_s] = double(RequestLog::totals().bytes);
        // A run that failed but has reports still prints them, so the collections it did get to
        // are shown.
        Output::json(document);
    } else if (run.ok || !run.reports.isEmpty()) {
        printLines(run); // no "0 collections" when nothing was found to sync
    }
    return run.exitCode(options->dryRun);
}

} // namespace

// Settles URL, folder and collections from the arguments and, where these are short, from the
// session's account. Both a single sync and the watch call it, the watch again on each reload; no
// value means that the caller has to give up on this command line.
std::optional<SyncTarget> syncTarget(Session &session, const Arguments &args, const SyncOptions &options)
{
    // With --account, a missing URL (and DIR) is the account's.
    QStringList positional = args.positional();
    if (session.account() && positional.size() < 2) {
        // Takes from the account just what is missing, from the front. With no positional argument
        // mid(0, 2) gives url and dir; with one it gives only url, so the argument typed is taken
        // as DIR.
        const QStringList filled
            = QStringList { session.account()->url, session.account()->dir }.mid(0, 2 - positional.size());
        // An empty string equals QString(), so an account that lacks a needed value fills in
        // nothing and the count test below reports the usage.
        if (!filled.contains(QString()))
            positional = filled + positional;
    }
    if (positional.size() != 2) {
        Output::usageError(u"usage: quenor sync URL DIR [OPTIONS], or quenor sync --all [OPTIONS]"_s);
        return std::nullopt;
    }
    const auto url = session.url(positional.at(0));
    if (!url)
        return std::nullopt;
    // --collection wins over the account's list.
    QStringList wanted = options.collections;
    if (wanted.isEmpty() && session.account())
        wanted = collectionList(session.account()->collections);
    return SyncTarget { *url, positional.at(1), wanted };
}

// The usage text and the option table name the same options and have to be changed together.
Command syncCommand()
{
    return { u"sync"_s,
        u"(URL DIR | --all) [--protocol caldav|carddav|groupdav]... [--read-only|--two-way] "
        "[--conflict server|local] [--collection NAME|URL]... [--dry-run] [--force-delete] [--rebuild-state] "
        "[--rediscover] [--connections N] [--watch [--interval SECONDS]]"_s,
        u"Sync the collections below URL with DIR both ways (with --all: every account of the config file); "
        "later runs send and fetch only what changed; with --watch, keep at it: local changes go within "
        "seconds, "
        "the server is asked every interval. Exit 3 when an item changed on both sides."_s,
        { { u"--protocol"_s, 1, u"PROTOCOL"_s }, { u"--read-only"_s, 0, {} }, { u"--two-way"_s, 0, {} },
            { u"--conflict"_s, 1, u"WHO"_s }, { u"--dry-run"_s, 0, {} }, { u"--force-delete"_s, 0, {} },
            { u"--rebuild-state"_s, 0, {} }, { u"--rediscover"_s, 0, {} }, { u"--connections"_s, 1, u"N"_s },
            { u"--collection"_s, 1, u"NAME|URL"_s }, { u"--all"_s, 0, {} }, { u"--watch"_s, 0, {} },
            { u"--interval"_s, 1, u"SECONDS"_s } },
        0, 2, &runSync };
}
