// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#pragma once

#include "collectionchoice.h"
#include "syncreport.h"

#include <Quenor/enums.h>

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class Arguments;
class Session;
namespace Quenor {
class VdirStore;
}

// The settings of quenor sync that apply to every account of a run.
struct SyncOptions
{
    QList<Quenor::Protocol> protocols;
    bool dryRun = false;
    bool rebuildState = false;
    bool forceDelete = false;
    bool rediscover = false;
    int connections = 6; // --connections: requests in flight to a server
    std::optional<Quenor::SyncDirection> direction; // --read-only, --two-way
    Quenor::ConflictPolicy policy = Quenor::ConflictPolicy::ServerWins;
    QStringList collections; // --collection; empty: the account's, else all
    bool progress = false; // a progress line on a terminal
};

// The options of the command line; nothing after a usage error.
std::optional<SyncOptions> syncOptions(const Session &session, const Arguments &args);

// What one sync of one folder did.
struct RunOutcome
{
    bool ok = true; // the sync's own bookkeeping succeeded
    QString error; // when not ok
    bool twoWay = true;
    QList<CollectionReport> reports;
    QStringList problems; // beyond single collections
    // No discovery reached the server (down, unreachable, refusing): nothing was changed.
    bool unreachable = false;
    QString unreachableReason; // the first discovery's error
    // Trying again cannot help: the folder mirrors another URL, or its state cannot be read.
    bool hopeless = false;

    // Every collection's counts added up.
    CollectionReport total() const;
    // Nothing failed or was left out.
    bool complete() const;
    // The exit status of the run: 0, 2 (something failed) or 3 (conflicts).
    int exitCode(bool dryRun) const;
};

/*
 * One sync of one folder with the library's engine (an AccountSyncJob over
 * a VdirStore), started on the event loop; several run side by side.
 */
class SyncRun
{
public:
    SyncRun(const QUrl &url, const QString &dir, const SyncOptions &options, const QStringList &collections);
    // The same on a store the caller opened and keeps open (and locked)
    // between runs; start() reopen()s it.
    SyncRun(const QUrl &url, Quenor::VdirStore *store, const SyncOptions &options,
        const QStringList &collections);
    ~SyncRun();

    // Opens the folder and starts; `done` is called once the outcome is in
    // (possibly before start() returns).
    void start(const std::function<void()> &done);
    const RunOutcome &outcome() const;
    // Whether start() was called and `done` not yet.
    bool running() const;
    // Stops the run at once: its requests are aborted and `done` is not
    // called. What the server confirmed is in the journals, for the next
    // open of the folder.
    void abort();

private:
    class Private;
    std::unique_ptr<Private> const d;
};

// Errors, problems and notices of a run on stderr, each after `prefix`.
void reportMessages(const RunOutcome &run, const QString &prefix = QString());
// A run as --json shows it.
QJsonObject jsonOf(const RunOutcome &run, bool dryRun);
// "N new, N changed, ..." with the server side and conflicts for a two-way run.
QString countsLine(const CollectionReport &total, bool twoWay);
