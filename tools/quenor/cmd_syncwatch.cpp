// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
//
// quenor sync --watch: one long-running process that keeps a folder (with
// --all every account's) in step, until SIGTERM or SIGINT; SIGHUP reads the
// config file again. The watching itself is in syncwatch.cpp.

#include "collectionchoice.h"
#include "commands.h"
#include "config.h"
#include "exitcodes.h"
#include "output.h"
#include "requestlog.h"
#include "session.h"
#include "signalpipe.h"
#include "syncwatch.h"

#include <QDir>
#include <QEventLoop>

#include <algorithm>
#include <memory>
#include <vector>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// Keeps one folder, or each account's folder, in step from a single process. watchSync checks the
// options and sets up a Watcher, which turns the command line or the accounts into WatchTargets,
// starts a FolderWatch for each in add() and waits in exec(). Signals come in through a
// SignalPipe: a reload builds new sessions and hands new targets to the running watches, a
// terminate asks all of them to stop. Each watch that stops leads to watchStopped(), and the loop
// ends when none is left. Entries of m_watched are marked as stopped but stay in the list.
constexpr int defaultInterval = 300;
// The limit itself is allowed: 5 passes, 4 is a usage error.
constexpr int shortestInterval = 5;
// SIGTERM: a sync in progress gets this long to end, so the process is gone
// within the 5 s service managers and users wait.
constexpr std::chrono::milliseconds stopGrace = 3500ms;

struct Watched
{
    QString name; // the account's, with --all
    std::unique_ptr<FolderWatch> watch;
    // Set from the watch's ended(). A reload passes over such an entry, so a folder that comes
    // back gets a new watch.
    bool stopped = false;
};

// Either startOne() or startAll() has to succeed before exec(): the loop is ended by a stopping
// watch, and reloadOne() takes the first entry without looking whether there is one.
class Watcher
{
public:
    Watcher(const Arguments &args, const SyncOptions &options, std::chrono::seconds interval)
        : m_args(args), m_options(options), m_interval(interval)
    { }

    // Starts the watch of one folder (or of every account); false when none
    // started. `usage`: because of the command line.
    bool startOne(Session &session, bool *usage);
    bool startAll();
    int exec();

private:
    void add(const QString &dir, const WatchTarget &target);
    void reload();
    void reloadOne();
    void reloadAll();
    std::optional<WatchTarget> accountTarget(const Account &account);
    void scrubAll();
    void terminate();
    void watchStopped();

    Arguments m_args;
    SyncOptions m_options;
    std::chrono::seconds m_interval;
    std::vector<std::unique_ptr<Session>> m_sessions; // every one made, for the scrubber
    std::vector<Watched> m_watched;
    // Chooses which kind of reload is done; set by startAll() only.
    bool m_all = false;
    // Blocks later reloads and makes the exit code ExitOk.
    bool m_terminated = false;
    // Also the context object of the connections. Declared last, it is destroyed first and takes
    // them along, so no watch calls back into a Watcher that is being taken down.
    QEventLoop m_loop;
};

// usage tells the caller why nothing started: true when the arguments gave no target, false when
// the folder's watch did not start.
bool Watcher::startOne(Session &session, bool *usage)
{
    const std::optional<SyncTarget> target = syncTarget(session, m_args, m_options);
    *usage = !target;
    if (!target)
        return false;
    add(target->dir, { QString(), target->url, target->collections });
    return !m_watched.empty();
}

// Makes a session of its own for the account, as if --account had been given, and builds the
// target from it. Start and reload both use it, so a changed config file is read by the same rules
// as the first time.
std::optional<WatchTarget> Watcher::accountTarget(const Account &account)
{
    Arguments own = m_args;
    own.set(u"--account"_s, { account.name });
    auto session = std::make_unique<Session>();
    if (!session->configure(own))
        return std::nullopt;
    const std::optional<QUrl> url = session->url(account.url);
    // Moved only after url() was asked, as the local pointer is null from here on. It is kept even
    // when the URL was refused.
    m_sessions.push_back(std::move(session));
    if (!url)
        return std::nullopt;
    QStringList wanted = m_options.collections;
    if (wanted.isEmpty())
        wanted = collectionList(account.collections);
    return WatchTarget { account.name, *url, wanted };
}

// Goes on past accounts that cannot be watched and succeeds if at least one watch runs. A file
// that cannot be loaded, or a certificate next to other accounts, stops it before any session is
// made.
bool Watcher::startAll()
{
    m_all = true;
    QList<Account> accounts;
    QString error;
    if (!Config::load(&accounts, &error)) {
        Output::usageError(error);
        return false;
    }
    // As sync --all: one client certificate for the whole process.
    const bool withCertificate = std::any_of(accounts.cbegin(), accounts.cend(), [](const Account &a) {
        return !a.certificate.isEmpty() && !a.dir.isEmpty();
    });
    if (withCertificate && accounts.size() > 1) {
        Output::usageError(u"an account with a client certificate (cert) is synced on its own: "
                           "quenor sync --watch -a NAME"_s);
        return false;
    }
    for (const Account &account : std::as_const(accounts)) {
        if (account.url.isEmpty() || account.dir.isEmpty())
            continue;
        if (const std::optional<WatchTarget> target = accountTarget(account))
            add(account.dir, *target);
    }
    // After the loop, because the list of sessions is copied into the scrubber and later ones
    // would be missing from it.
    scrubAll();
    if (m_watched.empty())
        Output::error(u"no account of %1 could be watched"_s.arg(Config::path()));
    return !m_watched.empty();
}

// Takes a watch into m_watched only once it has started; one that fails is reported and destroyed
// on return, so the list never holds a watch that did not start.
void Watcher::add(const QString &dir, const WatchTarget &target)
{
    auto watch = std::make_unique<FolderWatch>(dir, target, m_options, m_interval);
    bool busy = false;
    QString error;
    if (!watch->start(&busy, &error)) {
        Output::error((target.name.isEmpty() ? QString() : target.name + u": "_s) + error);
        return;
    }
    QObject::connect(watch.get(), &FolderWatch::stopped, &m_loop, [this] {
        watchStopped();
    });
    m_watched.push_back({ target.name, std::move(watch) });
}

void Watcher::scrubAll()
{
    // Every session put its own scrubber in place; every one's secrets go.
    QList<const Session *> sessions;
    for (const auto &session : m_sessions)
        sessions.append(session.get());
    Output::setScrubber([sessions](const QString &text) {
        QString scrubbed = text;
        for (const Session *each : sessions)
            scrubbed = each->scrub(scrubbed);
        return scrubbed;
    });
    FolderWatch::listenForRetryWaits();
}

// Nothing is reloaded once stopping has begun: reloadAll() could add a watch that terminate() did
// not stop, and the loop would then wait for it.
void Watcher::reload()
{
    if (m_terminated)
        return;
    if (m_all)
        reloadAll();
    else
        reloadOne();
    scrubAll();
}

// Reads the original arguments again with a fresh session. Without a valid target the running
// watch keeps its old one.
void Watcher::reloadOne()
{
    auto session = std::make_unique<Session>();
    std::optional<SyncTarget> target;
    if (session->configure(m_args))
        target = syncTarget(*session, m_args, m_options);
    m_sessions.push_back(std::move(session));
    if (!target) {
        Output::error(u"the config file was not taken up; the watch goes on as before"_s);
        return;
    }
    // Without --all there is exactly one watch.
    FolderWatch *watch = m_watched.front().watch.get();
    // Both sides are compared as absolute paths. A running watch cannot move to another folder, so
    // a changed dir is only reported, while URL and collections are still taken over.
    if (QDir(target->dir).absolutePath() != watch->dir())
        Output::error(u"the folder is now %1: restart the watch to sync it; this one goes on with %2"_s.arg(
            QDir(target->dir).absolutePath(), watch->dir()));
    watch->setTarget({ QString(), target->url, target->collections });
    Output::info(u"read the config file again"_s);
}

// Compares the file with the running watches by folder, not by account name: a renamed account
// with the same dir keeps its watch. Known folders get a new target, new ones a new watch, and
// those no longer listed are stopped.
void Watcher::reloadAll()
{
    QList<Account> accounts;
    QString error;
    if (!Config::load(&accounts, &error)) {
        Output::error(error + u"; the watch goes on as before"_s);
        return;
    }
    // The folders whose watches may go on; the last loop stops the rest.
    QStringList kept;
    for (const Account &account : std::as_const(accounts)) {
        // Not put into kept, so an account whose url or dir was emptied is treated like one
        // removed from the file.
        if (account.url.isEmpty() || account.dir.isEmpty())
            continue;
        const QString dir = QDir(account.dir).absolutePath();
        // Looked up again for each account, since add() can make m_watched reallocate and leave an
        // older iterator invalid.
        const auto known = std::find_if(m_watched.begin(), m_watched.end(), [&dir](const Watched &w) {
            return !w.stopped && w.watch->dir() == dir;
        });
        const std::optional<WatchTarget> target = accountTarget(account);
        if (!target) {
            // The account is still in the file but cannot be used now, which is no reason to end a
            // watch that works.
            if (known != m_watched.end())
                kept.append(dir); // as before
            continue;
        }
        kept.append(dir);
        if (known != m_watched.end())
            known->watch->setTarget(*target);
        else
            add(account.dir, *target);
    }
    // Accounts gone from the file: their watches end.
    for (Watched &watched : m_watched) {
        if (!watched.stopped && !kept.contains(watched.watch->dir()))
            watched.watch->stop(stopGrace);
    }
    Output::info(u"read the config file again"_s);
}

// Only asks the watches to stop; the loop goes on until watchStopped() has seen all of them end.
void Watcher::terminate()
{
    m_terminated = true;
    for (Watched &watched : m_watched)
        watched.watch->stop(stopGrace);
}

// Asks every watch anew instead of keeping track of which one sent the signal, so several ending
// close together are handled correctly.
void Watcher::watchStopped()
{
    for (Watched &watched : m_watched)
        watched.stopped = watched.watch->ended();
    const bool allStopped = std::all_of(m_watched.cbegin(), m_watched.cend(), [](const Watched &w) {
        return w.stopped;
    });
    if (allStopped)
        m_loop.quit();
}

// Waits until every watch has stopped, by a signal or by itself. The pipe is local, so signals are
// taken only while this runs.
int Watcher::exec()
{
    SignalPipe signals;
    if (!signals.isValid()) {
        Output::error(u"cannot take SIGTERM and SIGHUP: no pipe"_s);
        return ExitFailure;
    }
    QObject::connect(&signals, &SignalPipe::terminateRequested, &m_loop, [this] {
        terminate();
    });
    QObject::connect(&signals, &SignalPipe::reloadRequested, &m_loop, [this] {
        reload();
    });
    RequestLog::startCounting();
    m_loop.exec();
    const bool gaveUp = std::any_of(m_watched.cbegin(), m_watched.cend(), [](const Watched &w) {
        return w.watch->hopeless();
    });
    // After SIGTERM or SIGINT the result is ExitOk even if a watch had given up. Without a signal,
    // one hopeless watch is enough for ExitFailure; watches that ended because their accounts were
    // removed give ExitOk.
    return m_terminated || !gaveUp ? ExitOk : ExitFailure;
}

} // namespace

// Refuses unusable options before a Watcher exists, so a usage error starts no watch.
int watchSync(Session &session, const Arguments &args, const SyncOptions &options)
{
    int interval = defaultInterval;
    if (args.isSet(u"--interval"_s)) {
        bool ok = false;
        interval = args.value(u"--interval"_s).toInt(&ok);
        // "60s" fails on ok, because toInt() wants the whole text to be a number; "4" converts but
        // is too short.
        if (!ok || interval < shortestInterval) {
            Output::usageError(u"--interval needs a whole number of seconds, at least %1 (got %2)"_s.arg(
                QString::number(shortestInterval), args.value(u"--interval"_s)));
            return ExitUsage;
        }
    }
    if (options.dryRun) {
        Output::usageError(u"--watch and --dry-run exclude each other"_s);
        return ExitUsage;
    }
    Watcher watcher(args, options, std::chrono::seconds(interval));
    if (args.isSet(u"--all"_s)) {
        if (!args.positional().isEmpty() || session.account()) {
            Output::usageError(
                u"--all watches every account of the config file: give no URL, DIR or --account"_s);
            return ExitUsage;
        }
        if (!watcher.startAll())
            return ExitFailure;
    } else {
        bool usage = false;
        if (!watcher.startOne(session, &usage))
            return usage ? ExitUsage : ExitFailure;
    }
    return watcher.exec();
}
