// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "syncwatch.h"

#include "folderevents.h"
#include "localchanges.h"
#include "output.h"
#include "requestlog.h"
#include "texts.h"

#include <Orvel/orvelio.h>
#include <Quenor/vdirstore.h>

#include <QDateTime>
#include <QDir>
#include <QJsonObject>
#include <QPointer>

#include <algorithm>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using Quenor::VdirStore;

namespace {

// A file is sent once it stayed this long without an event: an editor's
// burst (write a temporary file, rename it over the old one) is one upload.
constexpr qint64 quietMs = 1000;
// How long a sync that is due waits for files still being written.
constexpr qint64 longestPostponeMs = 10000;
constexpr std::chrono::milliseconds longestBackoff = 30min;
// Syncs side by side with --all, as sync --all does.
constexpr int maxRunning = 4;

int running = 0;
QList<QPointer<FolderWatch>> waiting;

// The longest wait a busy server asked for during the syncs, by origin.
QHash<QString, std::chrono::milliseconds> &retryWaits()
{
    static QHash<QString, std::chrono::milliseconds> waits;
    return waits;
}

QString originOf(const QUrl &url)
{
    return url.adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment)
        .toDisplayString();
}

} // namespace

void FolderWatch::listenForRetryWaits()
{
    // The session's message, and what the wait was.
    OrvelIO::setRetryNotifier([](const QUrl &url, std::chrono::milliseconds wait) {
        Output::info(u"%1 is busy, trying again in %2 s"_s.arg(
            url.toDisplayString(QUrl::RemoveUserInfo), QString::number(double(wait.count()) / 1000.0)));
        std::chrono::milliseconds &longest = retryWaits()[originOf(url)];
        longest = std::max(longest, wait);
    });
}

namespace {

bool changedSomething(const CollectionReport &total)
{
    return total.added + total.changed + total.deleted + total.serverNew + total.serverChanged
        + total.serverDeleted + total.conflicts
        > 0;
}

} // namespace

FolderWatch::FolderWatch(const QString &dir, const WatchTarget &target, const SyncOptions &options,
    std::chrono::seconds interval, QObject *parent)
    : QObject(parent)
    , m_dir(QDir(dir).absolutePath())
    , m_target(target)
    , m_options(options)
    , m_interval(interval)
{
    m_clock.start();
    m_wake.setSingleShot(true);
    m_wake.setTimerType(Qt::PreciseTimer);
    connect(&m_wake, &QTimer::timeout, this, &FolderWatch::wake);
}

FolderWatch::~FolderWatch()
{
    waiting.removeAll(QPointer<FolderWatch>(this));
    if (m_run && m_run->running()) {
        m_run->abort();
        --running;
    }
}

std::chrono::milliseconds FolderWatch::backoff(
    std::chrono::seconds interval, int failures, std::chrono::milliseconds retryAfter)
{
    std::chrono::milliseconds wait = interval;
    for (int i = 1; i < failures && wait < longestBackoff; ++i)
        wait *= 2;
    return std::max(std::min(wait, longestBackoff), retryAfter);
}

bool FolderWatch::start(bool *busy, QString *error)
{
    listenForRetryWaits();
    m_store = std::make_unique<VdirStore>(m_dir);
    if (!m_store->open(VdirStore::ReadWrite, m_options.rebuildState, busy, error)) {
        if (*busy)
            *error = u"another quenor sync is already using %1"_s.arg(m_dir);
        return false;
    }
    // Rebuilt once, at the first sync; later ones go on from there.
    m_options.rebuildState = false;
    m_events = std::make_unique<FolderEvents>(m_dir);
    if (!m_events->start(error))
        return false;
    connect(m_events.get(), &FolderEvents::changed, this, &FolderWatch::touched);
    m_dueAt = 0;
    reschedule();
    return true;
}

void FolderWatch::setTarget(const WatchTarget &target)
{
    m_target = target;
}

QString FolderWatch::prefix() const
{
    return m_target.name.isEmpty() ? QString() : m_target.name + u": "_s;
}

void FolderWatch::touched(const QString &path)
{
    Q_UNUSED(path); // the sync looks at the whole folder
    m_lastEvent = m_clock.elapsed();
    if (m_firstEvent < 0)
        m_firstEvent = m_lastEvent;
    if (!m_run || !m_run->running())
        reschedule();
}

qint64 FolderWatch::quietAt() const
{
    // A second without events: an editor's burst (a temporary file renamed
    // over the item, again and again) is over, and it is one upload. Files
    // written on and on wait no longer than longestPostponeMs.
    return std::min(m_lastEvent + quietMs, m_firstEvent + longestPostponeMs);
}

void FolderWatch::reschedule()
{
    if (m_stopping || m_waiting || (m_run && m_run->running()))
        return;
    // A sync that is due waits for files still being written (a while);
    // local changes start one once they are quiet, unless syncs fail: then
    // they wait for the next try.
    qint64 next = m_dueAt;
    if (m_firstEvent >= 0) {
        next = std::max(next, std::min(quietAt(), m_dueAt + longestPostponeMs));
        if (m_failures == 0)
            next = std::min(next, quietAt());
    }
    m_wake.start(int(std::clamp<qint64>(next - m_clock.elapsed(), 0, std::numeric_limits<int>::max())));
}

void FolderWatch::wake()
{
    const qint64 now = m_clock.elapsed();
    const bool pending = m_firstEvent >= 0;
    const bool quiet = !pending || now >= quietAt();
    if (now >= m_dueAt && (quiet || now >= m_dueAt + longestPostponeMs)) {
        requestSync();
        return;
    }
    if (pending && quiet && m_failures == 0) {
        m_firstEvent = m_lastEvent = -1;
        // Events of the sync's own writes, or a file saved unchanged, cost no request.
        if (hasLocalChanges()) {
            requestSync();
            return;
        }
    }
    reschedule();
}

bool FolderWatch::hasLocalChanges()
{
    QString error;
    if (!m_store->reopen(&error))
        return true; // the sync says why
    if (m_store->stateStore()->readOnly())
        return false;
    QList<LocalChange> changes;
    return !localChanges(*m_store, &changes, &error) || !changes.isEmpty();
}

void FolderWatch::requestSync()
{
    if (running >= maxRunning) {
        m_waiting = true;
        waiting.append(QPointer<FolderWatch>(this));
        return;
    }
    beginSync();
}

void FolderWatch::beginSync()
{
    m_waiting = false;
    ++running;
    // This sync takes every change so far; events from now on are the next one's.
    m_firstEvent = m_lastEvent = -1;
    SyncOptions options = m_options;
    // A first sync on a terminal shows how far it got.
    options.progress = m_target.name.isEmpty() && m_runs == 0 && m_store->stateStore()->source().isEmpty();
    ++m_runs;
    retryWaits().remove(originOf(m_target.url));
    m_run = std::make_unique<SyncRun>(m_target.url, m_store.get(), options, m_target.collections);
    m_run->start([this] {
        syncEnded();
    });
}

void FolderWatch::syncEnded()
{
    --running;
    // The record of single requests is only needed while a sync runs.
    if (running == 0)
        RequestLog::forgetRequests();
    const RunOutcome &run = m_run->outcome();
    report(run);
    const bool failed = !run.ok || std::any_of(run.reports.cbegin(), run.reports.cend(), [](const auto &r) {
        return !r.error.isEmpty();
    });
    m_failures = failed ? m_failures + 1 : 0;
    const std::chrono::milliseconds wait = failed
        ? backoff(m_interval, m_failures, retryWaits().value(originOf(m_target.url)))
        : std::chrono::milliseconds(m_interval);
    m_dueAt = m_clock.elapsed() + wait.count();
    if (run.hopeless) {
        m_hopeless = true;
        m_stopping = true;
    }
    // The next in line gets the place.
    while (!waiting.isEmpty() && running < maxRunning) {
        const QPointer<FolderWatch> next = waiting.takeFirst();
        if (next && !next->m_stopping)
            next->beginSync();
    }
    if (m_stopping)
        end();
    else
        reschedule();
}

void FolderWatch::report(const RunOutcome &run)
{
    if (run.unreachable) {
        if (!m_offline) {
            m_offline = true;
            Output::notice(prefix() + u"offline since "_s
                + QDateTime::currentDateTime().toString(u"yyyy-MM-dd HH:mm:ss"_s) + u": "_s
                + run.unreachableReason);
        }
        m_lastMessages.clear();
        return;
    }
    if (m_offline && !run.hopeless) {
        m_offline = false;
        Output::notice(prefix() + u"back online"_s);
    }
    // The same problems sync after sync are said once.
    const QJsonObject json = jsonOf(run, false);
    QStringList said = json.value(u"problems"_s).toVariant().toStringList();
    if (!run.ok)
        said.append(run.error);
    const QString messages = said.join(u'\n');
    const bool news = messages != m_lastMessages && !messages.isEmpty();
    if (messages != m_lastMessages)
        reportMessages(run, prefix());
    m_lastMessages = messages;
    const CollectionReport total = run.total();
    if (!run.ok || !(changedSomething(total) || news))
        return;
    if (Output::jsonMode()) {
        QJsonObject line = json;
        line[u"dir"_s] = m_dir;
        if (!m_target.name.isEmpty())
            line[u"account"_s] = m_target.name;
        line[u"finished"_s] = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
        Output::jsonLine(line);
        return;
    }
    Output::line(prefix() + Texts::collections(run.reports.size()) + u": "_s + countsLine(total, run.twoWay));
}

void FolderWatch::stop(std::chrono::milliseconds grace)
{
    if (m_stopping)
        return;
    m_stopping = true;
    m_wake.stop();
    if (m_waiting) {
        m_waiting = false;
        waiting.removeAll(QPointer<FolderWatch>(this));
    }
    if (!m_run || !m_run->running()) {
        QTimer::singleShot(0, this, &FolderWatch::end);
        return;
    }
    QTimer::singleShot(grace, this, [this] {
        if (!m_run || !m_run->running())
            return;
        m_run->abort();
        --running;
        Output::info(
            prefix() + u"stopped in the middle of a sync; the next one goes on from what was saved"_s);
        end();
    });
}

void FolderWatch::end()
{
    if (m_ended)
        return;
    m_ended = true;
    m_wake.stop();
    // The folder is free for others from now on; the run goes first, it
    // uses the store (and may be what called here).
    QTimer::singleShot(0, this, [this] {
        m_run.reset();
        m_events.reset();
        m_store.reset();
    });
    Q_EMIT stopped();
}
