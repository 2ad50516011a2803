// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#include "syncrun.h"

#include "arguments.h"
#include "exitcodes.h"
#include "formatting.h"
#include "jobrunner.h"
#include "output.h"
#include "requestlog.h"
#include "session.h"
#include "texts.h"

#include <Quenor/accountsyncjob.h>
#include <Quenor/vdirstore.h>

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>

using namespace Qt::StringLiterals;
using namespace Quenor;

namespace {

// Runs one sync of an account into a folder and words its result. syncOptions() checks the command
// line; SyncRun::start() opens the store, sets up an AccountSyncJob and hands it to the JobRunner,
// and Private::finish() gathers the job's results into a RunOutcome before calling the caller's
// callback. From that outcome come the exit code, the messages, the JSON document and the line of
// counts. They share total() and complete(), so that they agree on what counts as a failure.
QString conflictCount(int count)
{
    return count == 1 ? u"1 conflict"_s : u"%1 conflicts"_s.arg(count);
}

// Words the problems that concern a protocol or the account rather than one collection. Codes
// other than the two tested are taken to mean that a protocol's collections all vanished from the
// listing.
QStringList problemLines(const QList<AccountSyncProblem> &problems)
{
    QStringList lines;
    for (const AccountSyncProblem &problem : problems) {
        const QString title = Formatting::protocolTitle(problem.protocol);
        if (problem.code == AccountSyncProblem::DiscoveryFailed)
            lines.append(
                u"%1 discovery failed, so no %1 collection was removed: %2"_s.arg(title, problem.errorText));
        else if (problem.code == AccountSyncProblem::OutsideHomeSet)
            lines.append(problem.errorText);
        else
            lines.append(u"the server lists none of the %1 collections synced before (%2); none was removed "
                         "(run with --force-delete to remove them here too)"_s.arg(
                             title, Texts::collections(problem.count)));
    }
    return lines;
}

} // namespace

// Returns nullopt as soon as an option is unusable, so a caller gets either a complete set or
// none.
std::optional<SyncOptions> syncOptions(const Session &session, const Arguments &args)
{
    SyncOptions options;
    const auto protocols = session.protocols(args);
    if (!protocols)
        return std::nullopt;
    options.protocols = *protocols;
    if (args.isSet(u"--read-only"_s) && args.isSet(u"--two-way"_s)) {
        Output::usageError(u"--read-only and --two-way exclude each other"_s);
        return std::nullopt;
    }
    // Without the option the server wins. Any word but these two is refused, so a typing mistake
    // cannot silently choose which side's edits win.
    const QString conflict = args.value(u"--conflict"_s, u"server"_s);
    if (conflict != u"server"_s && conflict != u"local"_s) {
        Output::usageError(u"--conflict takes server or local, not %1"_s.arg(conflict));
        return std::nullopt;
    }
    options.policy = conflict == u"local"_s ? ConflictPolicy::LocalWins : ConflictPolicy::ServerWins;
    // With neither option the direction stays unset, and start() then leaves the job's own choice
    // alone.
    if (args.isSet(u"--read-only"_s))
        options.direction = SyncDirection::ReadOnly;
    else if (args.isSet(u"--two-way"_s))
        options.direction = SyncDirection::TwoWay;
    options.dryRun = args.isSet(u"--dry-run"_s);
    options.rebuildState = args.isSet(u"--rebuild-state"_s);
    options.forceDelete = args.isSet(u"--force-delete"_s);
    options.rediscover = args.isSet(u"--rediscover"_s);
    if (args.isSet(u"--connections"_s)) {
        // `ok` catches text that is no number, the range the rest: "abc", 0 and 65 are refused, 1
        // and 64 pass.
        bool ok = false;
        options.connections = args.value(u"--connections"_s).toInt(&ok);
        if (!ok || options.connections < 1 || options.connections > 64) {
            Output::usageError(u"--connections needs a number from 1 to 64"_s);
            return std::nullopt;
        }
    }
    // The option may be given several times; value(0) yields an empty string rather than failing
    // on an occurrence without a value.
    for (const QStringList &occurrence : args.occurrences(u"--collection"_s))
        options.collections.append(occurrence.value(0));
    return options;
}

// Sums the counters only: names, messages, requests and received bytes stay at their defaults. Two
// collections, one with 2 failed items and one with an error and none failed, give failed = 2 + 1
// = 3.
CollectionReport RunOutcome::total() const
{
    CollectionReport total;
    for (const auto &report : reports) {
        total.added += report.added;
        total.changed += report.changed;
        total.deleted += report.deleted;
        total.skipped += report.skipped;
        // A collection left as it was counts as failed: exit status, text
        // and JSON tell the same.
        total.failed += report.failed + (report.error.isEmpty() ? 0 : 1);
        total.serverNew += report.serverNew;
        total.serverChanged += report.serverChanged;
        total.serverDeleted += report.serverDeleted;
        total.conflicts += report.conflicts;
    }
    return total;
}

// With no reports at all this rests on `ok` and the problems alone, as all_of is true for an empty
// range.
bool RunOutcome::complete() const
{
    return ok && problems.isEmpty() && std::all_of(reports.cbegin(), reports.cend(), [](const auto &report) {
        return report.complete();
    });
}

// A failure outranks conflicts: a run with both returns ExitFailure. In a dry run conflicts are
// only foreseen, so they do not change the exit code.
int RunOutcome::exitCode(bool dryRun) const
{
    if (!complete())
        return ExitFailure;
    return total().conflicts > 0 && !dryRun ? ExitConflict : ExitOk;
}

// State of a run, kept on the heap so its address stays the same: the job and the lambdas hold
// pointers into it, and `store` may refer to its own member.
class SyncRun::Private
{
public:
    Private(const QUrl &url, const QString &dir, const SyncOptions &options, const QStringList &collections,
        VdirStore *kept)
        : url(url), dir(dir), options(options), choice(collections, url), own(dir), kept(kept)
    { }

    void finish();
    bool openStore();

    QUrl url;
    QString dir;
    SyncOptions options;
    CollectionChoice choice;
    VdirStore own;
    VdirStore *kept; // the caller's, kept open between runs; else `own`
    // Initialised in order of declaration, so `own` and `kept` must stay above it. Use this one
    // wherever it does not matter who owns the store.
    VdirStore &store = kept ? *kept : own;
    qsizetype requestsBefore = 0; // the request log's count at the start
    bool running = false;
    QString mirrored; // the source the state had at the start
    std::unique_ptr<AccountSyncJob> job;
    std::function<void()> done;
    QElapsedTimer shown;
    RunOutcome run;
};

SyncRun::SyncRun(
    const QUrl &url, const QString &dir, const SyncOptions &options, const QStringList &collections)
    : d(std::make_unique<Private>(url, dir, options, collections, nullptr))
{ }

// For a caller that syncs repeatedly with one open store. The store is not owned and must outlive
// this object.
SyncRun::SyncRun(
    const QUrl &url, VdirStore *store, const SyncOptions &options, const QStringList &collections)
    : d(std::make_unique<Private>(url, store->path(), options, collections, store))
{ }

bool SyncRun::running() const
{
    return d->running;
}

// Does nothing when no run is under way. The flag is cleared before the job is killed, so
// running() is already false for anything that happens meanwhile.
void SyncRun::abort()
{
    if (!d->running)
        return;
    d->running = false;
    if (d->job)
        d->job->kill();
    if (d->options.progress)
        Output::endProgress();
}

// Opens or reopens the store and on failure fills in the outcome, so that start() need only report
// it.
bool SyncRun::Private::openStore()
{
    bool busy = false;
    QString error;
    // A kept store is just reopened: the dry-run and rebuild options take effect only when opening
    // our own. A dry run opens that one read-only.
    const bool opened = kept ? kept->reopen(&error)
                             : own.open(options.dryRun ? VdirStore::ReadOnly : VdirStore::ReadWrite,
                                 options.rebuildState, &busy, &error);
    if (opened)
        return true;
    run.ok = false;
    // Only another sync holding the folder is a passing obstacle. `busy` is filled by own.open()
    // alone, so a failed reopen of a kept store counts as hopeless.
    run.hopeless = !busy;
    if (busy)
        run.error = u"another quenor sync is already using %1"_s.arg(QDir(dir).absolutePath());
    else if (error.contains(u".quenor-sync"_s))
        run.error = error
            + u"; nothing was changed. Run again with --rebuild-state to rebuild it from the files "
              "and the server"_s;
    else
        run.error = error;
    return false;
}

SyncRun::~SyncRun() = default;

const RunOutcome &SyncRun::outcome() const
{
    return d->run;
}

// Starts a run and returns; `done` is called when outcome() is ready. If the store cannot be
// opened it is called before start() returns, with running() still false. This object must stay
// alive while the job runs, as the callbacks use it.
void SyncRun::start(const std::function<void()> &done)
{
    d->done = done;
    // Outcome and request mark are reset first, so a repeated start() carries nothing over from
    // the run before.
    d->run = RunOutcome();
    d->requestsBefore = RequestLog::mark();
    if (!d->openStore()) {
        done();
        return;
    }
    d->running = true;
    // Remembered now for finish(), which names it when the folder turns out to mirror another URL.
    d->mirrored = d->store.stateStore()->source();
    d->job = std::make_unique<AccountSyncJob>(d->url, d->options.protocols, &d->store, d->store.stateStore());
    AccountSyncJob *job = d->job.get();
    job->setForceDelete(d->options.forceDelete);
    job->setRediscover(d->options.rediscover);
    job->setMaxConnections(d->options.connections);
    job->setDryRun(d->options.dryRun);
    if (d->options.direction)
        job->setDirection(*d->options.direction);
    job->setConflictPolicy(d->options.policy);
    // With no collections chosen no filter is set and the job takes all it finds. The folders are
    // handed over first, so that they are known when accepts() is asked.
    if (!d->choice.isEmpty()) {
        QHash<QString, QString> folders;
        for (const LocalCollection &collection : d->store.collections())
            folders.insert(collection.key, collection.location);
        d->choice.setFolders(folders);
        CollectionChoice *choice = &d->choice;
        job->setCollectionFilter([choice](const DavCollection &collection) {
            return choice->accepts(collection);
        });
    }
    if (d->options.progress) {
        // Closes the "discovering" line before the counts of the collections begin.
        QObject::connect(job, &AccountSyncJob::discovered, [] {
            Output::endProgress();
        });
        // Redrawn at most ten times a second: a line per item costs more than the item.
        QElapsedTimer *shown = &d->shown;
        QObject::connect(
            job, &AccountSyncJob::progress, [shown](int index, int collections, int done, int total) {
                // A timer never started is invalid, so the first signal is drawn at once; later
                // ones are dropped until 100 ms have passed. The last count may thus go undrawn.
                if (shown->isValid() && !shown->hasExpired(100))
                    return;
                shown->start();
                // The index counts from 0: index 0 of 3 collections shows "collection 1 of 3".
                Output::progress(u"collection %1 of %2: %3 of %4 items"_s.arg(index + 1)
                                     .arg(collections)
                                     .arg(done)
                                     .arg(total));
            });
        Output::progress(u"discovering collections..."_s);
    }
    JobRunner::start(job, [this] {
        d->finish();
    });
}

// Turns the finished job into the outcome. Reports are gathered even when the job failed, so that
// what was done in some collections is still told. The callback comes last, when running() is
// false and the outcome complete.
void SyncRun::Private::finish()
{
    running = false;
    if (options.progress)
        Output::endProgress();
    run.twoWay = job->twoWay();
    for (const CollectionSyncResult &result : job->collectionResults()) {
        CollectionReport report = reportOf(result, options.dryRun);
        // Only requests since the mark taken in start() count, which keeps those of earlier runs
        // in the same process out.
        const RequestLog::Totals sent = RequestLog::totalsBelow(result.key, requestsBefore);
        report.requests = sent.requests;
        report.bytesReceived = sent.bytes;
        run.reports.append(report);
    }
    run.problems = problemLines(job->problems());
    // After a failed job a chosen collection may simply not have been reached, so it is called
    // missing only when the job succeeded.
    if (job->error() == 0) {
        for (const QString &missing : choice.unmatched())
            run.problems.append(u"no collection "_s + missing + u" was found"_s);
    }
    if (job->error() != 0) {
        run.ok = false;
        if (job->error() == AccountSyncJob::ErrSyncNothingFound) {
            run.error
                = u"no calendar or address book found for user %1 at %2; nothing was changed. Check the user "
                  "name and password, or give the principal URL or a collection's URL "
                  "(quenor discover shows what the server names)"_s.arg(
                      url.userName(), url.toDisplayString(QUrl::RemoveUserInfo));
        } else if (job->error() == AccountSyncJob::ErrSyncSourceMismatch) {
            // The same URL and folder would mismatch again, so repeating the run cannot help.
            run.hopeless = true;
            // Stripped of user information, trailing slash and "." or ".." segments, so the
            // message compares plain URLs and shows no password.
            const QString source
                = url.adjusted(QUrl::RemoveUserInfo | QUrl::StripTrailingSlash | QUrl::NormalizePathSegments)
                      .toDisplayString();
            run.error = u"%1 mirrors %2, not %3; use another folder"_s.arg(
                QDir(dir).absolutePath(), mirrored, source);
        } else {
            run.error = job->errorText();
        }
        // Adds to the error text set above the first non-empty reason of a failed discovery, or
        // that error text itself when no problem gives one.
        if (job->error() == AccountSyncJob::ErrSyncDiscovery) {
            run.unreachable = true;
            for (const AccountSyncProblem &problem : job->problems()) {
                if (problem.code == AccountSyncProblem::DiscoveryFailed && run.unreachableReason.isEmpty())
                    run.unreachableReason = problem.errorText;
            }
            if (run.unreachableReason.isEmpty())
                run.unreachableReason = run.error;
        }
    }
    done();
}

static QStringList problemsOf(const RunOutcome &run)
{
    // Every line said on stderr, so that --json's "problems" lists them too.
    QStringList lines;
    // Uses the same wording as reportMessages(), with a collection's error ahead of its problems;
    // keep the two in step. run.error is not among these lines, as jsonOf() gives it a key of its
    // own.
    for (const auto &report : run.reports) {
        QStringList said = report.problems;
        if (!report.error.isEmpty())
            said.prepend(report.error);
        for (const QString &line : std::as_const(said))
            lines.append(u"%1 (%2): %3"_s.arg(report.folder, report.url, line));
    }
    return lines + run.problems;
}

// Failures go out as errors, notices separately. The prefix is joined on after arg() has run, so a
// percent sign in it is left as it is.
void reportMessages(const RunOutcome &run, const QString &prefix)
{
    for (const auto &report : run.reports) {
        if (!report.error.isEmpty())
            Output::error(prefix + u"%1 (%2): %3"_s.arg(report.folder, report.url, report.error));
        for (const QString &problem : report.problems)
            Output::error(prefix + u"%1 (%2): %3"_s.arg(report.folder, report.url, problem));
        for (const QString &notice : report.notices)
            Output::notice(prefix + notice);
    }
    for (const QString &problem : run.problems)
        Output::error(prefix + problem);
    if (!run.ok)
        Output::error(prefix + run.error);
}

// The collections' "failed" values need not add up to the document's: one left as it was with no
// failed items shows 0, but total() counts it as 1.
QJsonObject jsonOf(const RunOutcome &run, bool dryRun)
{
    const CollectionReport total = run.total();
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
        // "plan" and "error" are present only when they apply, so a reader must allow for their
        // absence.
        if (dryRun)
            o[u"plan"_s] = QJsonArray::fromStringList(report.plan);
        // Joins the collection's error and problems into one string, so "error" is also set when
        // only single items failed.
        QStringList why = report.problems;
        if (!report.error.isEmpty())
            why.prepend(report.error);
        if (!why.isEmpty())
            o[u"error"_s] = why.join(u"; "_s);
        list.append(o);
    }
    QJsonObject document { { u"collections"_s, list }, { u"new"_s, total.added },
        { u"changed"_s, total.changed }, { u"deleted"_s, total.deleted }, { u"skipped"_s, total.skipped },
        { u"failed"_s, total.failed }, { u"problems"_s, QJsonArray::fromStringList(problemsOf(run)) },
        { u"serverNew"_s, total.serverNew }, { u"serverChanged"_s, total.serverChanged },
        { u"serverDeleted"_s, total.serverDeleted }, { u"conflicts"_s, total.conflicts },
        { u"mode"_s, run.twoWay ? u"two-way"_s : u"read-only"_s }, { u"dryRun"_s, dryRun } };
    if (!run.ok)
        document[u"error"_s] = run.error;
    return document;
}

// Expects the sums from total(), where a collection left as it was is among the failed. The
// server's counts and the conflicts are added only for a two-way run.
QString countsLine(const CollectionReport &total, bool twoWay)
{
    QString line = u"%1 new, %2 changed, %3 deleted, %4 skipped, %5 failed"_s.arg(
        QString::number(total.added), QString::number(total.changed), QString::number(total.deleted),
        QString::number(total.skipped), QString::number(total.failed));
    if (twoWay)
        line += u"; on the server %1 new, %2 changed, %3 deleted; "_s.arg(QString::number(total.serverNew),
                    QString::number(total.serverChanged), QString::number(total.serverDeleted))
            + conflictCount(total.conflicts);
    return line;
}
