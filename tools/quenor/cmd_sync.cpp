// quenor sync URL DIR: keep a local folder of the collections below URL in
// step with the server. The engine is the library's (AccountSyncJob over a
// VdirStore); this file turns options into its settings and its results
// into lines and --json.

#include "commands.h"
#include "exitcodes.h"
#include "formatting.h"
#include "jobrunner.h"
#include "output.h"
#include "requestlog.h"
#include "session.h"
#include "syncreport.h"
#include "texts.h"

#include <Quenor/accountsyncjob.h>
#include <Quenor/vdirstore.h>

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>

#include <algorithm>
#include <memory>

using namespace Qt::StringLiterals;
using namespace Quenor;

namespace {

QString conflictCount(int count)
{
    return count == 1 ? u"1 conflict"_s : u"%1 conflicts"_s.arg(count);
}

struct RunOutcome
{
    bool ok = true; // the sync's own bookkeeping succeeded
    QString error; // when not ok
    bool twoWay = true;
    QList<CollectionReport> reports;
    QStringList problems; // beyond single collections
};

QStringList problemLines(const QList<AccountSyncProblem> &problems)
{
    QStringList lines;
    for (const AccountSyncProblem &problem : problems) {
        const QString title = Formatting::protocolTitle(problem.protocol);
        if (problem.code == AccountSyncProblem::DiscoveryFailed)
            lines.append(
                u"%1 discovery failed, so no %1 collection was removed: %2"_s.arg(title, problem.errorText));
        else
            lines.append(u"the server lists none of the %1 collections synced before (%2); none was removed "
                         "(run with --force-delete to remove them here too)"_s.arg(
                             title, Texts::collections(problem.count)));
    }
    return lines;
}

void printJson(const RunOutcome &run, const QStringList &problems, bool dryRun, const CollectionReport &total)
{
    QJsonArray list;
    for (const auto &report : run.reports) {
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
    QJsonObject document { { u"collections"_s, list }, { u"new"_s, total.added },
        { u"changed"_s, total.changed }, { u"deleted"_s, total.deleted }, { u"skipped"_s, total.skipped },
        { u"failed"_s, total.failed }, { u"problems"_s, QJsonArray::fromStringList(problems) },
        { u"requests"_s, RequestLog::totals().requests },
        { u"bytesReceived"_s, double(RequestLog::totals().bytes) }, { u"serverNew"_s, total.serverNew },
        { u"serverChanged"_s, total.serverChanged }, { u"serverDeleted"_s, total.serverDeleted },
        { u"conflicts"_s, total.conflicts }, { u"mode"_s, run.twoWay ? u"two-way"_s : u"read-only"_s },
        { u"dryRun"_s, dryRun } };
    if (!run.ok)
        document[u"error"_s] = run.error;
    Output::json(document);
}

void printLines(const RunOutcome &run, const CollectionReport &total)
{
    // Sorted by folder and aligned, so a long list reads as a table.
    QList<CollectionReport> sorted = run.reports;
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
        // One arg() for all: a folder name (made from the server's href) is
        // never taken for a format.
        QString line = u"%1  %2 new, %3 changed, %4 deleted"_s.arg(report.folder.leftJustified(width),
            QString::number(report.added), QString::number(report.changed), QString::number(report.deleted));
        if (run.twoWay)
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
        Texts::collections(run.reports.size()), QString::number(total.added), QString::number(total.changed),
        QString::number(total.deleted), QString::number(total.skipped), QString::number(total.failed));
    if (run.twoWay)
        closing += serverSide(total) + u"; "_s + conflictCount(total.conflicts);
    Output::line(closing);
}

// Runs the library's sync and gathers what it did.
RunOutcome sync(const QUrl &url, const QList<Protocol> &protocols, const QString &dir, bool dryRun,
    bool rebuild, const std::function<void(AccountSyncJob *)> &configure)
{
    RunOutcome run;
    VdirStore store(dir);
    bool busy = false;
    QString error;
    if (!store.open(dryRun ? VdirStore::ReadOnly : VdirStore::ReadWrite, rebuild, &busy, &error)) {
        run.ok = false;
        if (busy)
            run.error = u"another quenor sync is already using %1"_s.arg(QDir(dir).absolutePath());
        else if (error.contains(u".quenor-sync"_s))
            run.error = error
                + u"; nothing was changed. Run again with --rebuild-state to rebuild it from the files "
                  "and the server"_s;
        else
            run.error = error;
        return run;
    }
    const QString mirrored = store.stateStore()->source();
    auto *job = new AccountSyncJob(url, protocols, &store, store.stateStore());
    job->setAutoDelete(false);
    std::unique_ptr<AccountSyncJob> owner(job);
    configure(job);
    QElapsedTimer shown;
    int count = 0;
    QObject::connect(job, &AccountSyncJob::discovered, [&count](int collections) {
        count = collections;
        Output::endProgress();
    });
    // Redrawn at most ten times a second: a line per item costs more than the item.
    QObject::connect(
        job, &AccountSyncJob::progress, [&shown](int index, int collections, int done, int total) {
            if (shown.isValid() && !shown.hasExpired(100))
                return;
            shown.start();
            Output::progress(u"collection %1 of %2: %3 of %4 items"_s.arg(index + 1)
                                 .arg(collections)
                                 .arg(done)
                                 .arg(total));
        });
    Output::progress(u"discovering collections..."_s);
    JobRunner::run(job);
    Output::endProgress();
    run.twoWay = job->twoWay();
    for (const CollectionSyncResult &result : job->collectionResults()) {
        CollectionReport report = reportOf(result, dryRun);
        const RequestLog::Totals sent = RequestLog::totalsBelow(result.key);
        report.requests = sent.requests;
        report.bytesReceived = sent.bytes;
        run.reports.append(report);
    }
    run.problems = problemLines(job->problems());
    if (job->error() != 0) {
        run.ok = false;
        if (job->error() == AccountSyncJob::ErrSyncNothingFound) {
            run.error
                = u"no calendar or address book found for user %1 at %2; nothing was changed. Check the user "
                  "name and password, or give the principal URL or a collection's URL "
                  "(quenor discover shows what the server names)"_s.arg(
                      url.userName(), url.toDisplayString(QUrl::RemoveUserInfo));
        } else if (job->error() == AccountSyncJob::ErrSyncSourceMismatch) {
            const QString source
                = url.adjusted(QUrl::RemoveUserInfo | QUrl::StripTrailingSlash | QUrl::NormalizePathSegments)
                      .toDisplayString();
            run.error = u"%1 mirrors %2, not %3; use another folder"_s.arg(
                QDir(dir).absolutePath(), mirrored, source);
        } else {
            run.error = job->errorText();
        }
    }
    Q_UNUSED(count);
    return run;
}

int runSync(Session &session, const Arguments &args)
{
    const auto protocols = session.protocols(args);
    if (!protocols)
        return ExitUsage;
    const auto url = session.url(args.positional().at(0));
    if (!url)
        return ExitUsage;
    if (args.isSet(u"--read-only"_s) && args.isSet(u"--two-way"_s)) {
        Output::usageError(u"--read-only and --two-way exclude each other"_s);
        return ExitUsage;
    }
    const QString conflict = args.value(u"--conflict"_s, u"server"_s);
    if (conflict != u"server"_s && conflict != u"local"_s) {
        Output::usageError(u"--conflict takes server or local, not %1"_s.arg(conflict));
        return ExitUsage;
    }
    const bool dryRun = args.isSet(u"--dry-run"_s);
    RequestLog::startCounting();
    const RunOutcome run = sync(*url, *protocols, args.positional().at(1), dryRun,
        args.isSet(u"--rebuild-state"_s), [&](AccountSyncJob *job) {
            job->setForceDelete(args.isSet(u"--force-delete"_s));
            job->setRediscover(args.isSet(u"--rediscover"_s));
            job->setDryRun(dryRun);
            if (args.isSet(u"--read-only"_s))
                job->setDirection(SyncDirection::ReadOnly);
            else if (args.isSet(u"--two-way"_s))
                job->setDirection(SyncDirection::TwoWay);
            job->setConflictPolicy(
                conflict == u"local"_s ? ConflictPolicy::LocalWins : ConflictPolicy::ServerWins);
        });

    CollectionReport total;
    bool complete = run.ok && run.problems.isEmpty();
    // Every line said on stderr is in --json's "problems" too, and a
    // collection left as it was counts as failed: exit status, text and
    // JSON tell the same.
    QStringList problems;
    for (const auto &report : run.reports) {
        total.added += report.added;
        total.changed += report.changed;
        total.deleted += report.deleted;
        total.skipped += report.skipped;
        total.failed += report.failed + (report.error.isEmpty() ? 0 : 1);
        total.serverNew += report.serverNew;
        total.serverChanged += report.serverChanged;
        total.serverDeleted += report.serverDeleted;
        total.conflicts += report.conflicts;
        QStringList lines = report.problems;
        if (!report.error.isEmpty())
            lines.prepend(report.error);
        for (const QString &line : std::as_const(lines)) {
            problems.append(u"%1 (%2): %3"_s.arg(report.folder, report.url, line));
            Output::error(problems.constLast());
        }
        for (const QString &notice : report.notices)
            Output::notice(notice);
        complete = complete && report.complete();
    }
    for (const QString &problem : run.problems)
        Output::error(problem);
    if (!run.ok)
        Output::error(run.error);
    if (session.json())
        printJson(run, problems + run.problems, dryRun, total);
    else if (run.ok || !run.reports.isEmpty())
        printLines(run, total); // no "0 collections" when nothing was found to sync
    if (!complete)
        return ExitFailure;
    return total.conflicts > 0 && !dryRun ? ExitConflict : ExitOk;
}

} // namespace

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
