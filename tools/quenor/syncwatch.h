// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include "syncrun.h"

#include <QElapsedTimer>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <memory>

class FolderEvents;
namespace Quenor {
class VdirStore;
}

// Where a watched folder syncs to; may change while it is watched (SIGHUP).
struct WatchTarget
{
    QString name; // the account's, before each line with --all; empty for one folder
    QUrl url; // with the credentials
    QStringList collections; // those to mirror; empty: all
};

/*
 * quenor sync --watch for one folder: holds the folder's lock for its whole
 * life, syncs at once, then every interval and about a second after the
 * last local change to a file, backing off while syncs fail. Prints one
 * line (or JSON line) per sync that changed something, and one line when
 * the server goes out of reach and when it is back.
 */
class FolderWatch : public QObject
{
    Q_OBJECT
public:
    FolderWatch(const QString &dir, const WatchTarget &target, const SyncOptions &options,
        std::chrono::seconds interval, QObject *parent = nullptr);
    ~FolderWatch() override;

    // Locks the folder and starts watching it; the first sync follows from
    // the event loop. False with the reason (`busy`: another sync holds it).
    bool start(bool *busy, QString *error);
    // Used from the next sync on.
    void setTarget(const WatchTarget &target);
    // Begins no sync any more; one in progress may end within `grace`, else
    // it is stopped there. stopped() follows, always from the event loop.
    void stop(std::chrono::milliseconds grace);
    // The watch ended on its own because trying again cannot help.
    bool hopeless() const { return m_hopeless; }
    // stopped() was emitted; the folder's lock is let go of right after.
    bool ended() const { return m_ended; }
    QString dir() const { return m_dir; }

    // After a failed sync: the wait before the next one, doubling from the
    // interval to at most 30 minutes, and at least what a server asked for
    // with Retry-After.
    static std::chrono::milliseconds backoff(
        std::chrono::seconds interval, int failures, std::chrono::milliseconds retryAfter);

    // Learns of the waits busy servers ask for (again after a session
    // replaced the notifier).
    static void listenForRetryWaits();

Q_SIGNALS:
    void stopped();

private:
    void touched(const QString &path);
    void wake();
    void reschedule();
    qint64 quietAt() const;
    bool hasLocalChanges();
    void requestSync();
    void beginSync();
    void syncEnded();
    void report(const RunOutcome &run);
    void end();
    QString prefix() const;

    QString m_dir;
    WatchTarget m_target;
    SyncOptions m_options;
    std::chrono::seconds m_interval;
    std::unique_ptr<Quenor::VdirStore> m_store;
    std::unique_ptr<FolderEvents> m_events;
    std::unique_ptr<SyncRun> m_run;
    QElapsedTimer m_clock;
    QTimer m_wake;
    qint64 m_firstEvent = -1; // of the changes not yet synced; -1: none
    qint64 m_lastEvent = -1;
    qint64 m_dueAt = 0; // the next sync with the server (poll or retry)
    int m_failures = 0;
    bool m_offline = false;
    bool m_waiting = false; // for a free place among the syncs side by side
    bool m_stopping = false;
    bool m_hopeless = false;
    bool m_ended = false;
    int m_runs = 0;
    QString m_lastMessages; // of the last sync, said once while they stay the same
};
