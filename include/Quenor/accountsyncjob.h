// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#pragma once

#include <Quenor/collectionsyncjob.h>
#include <Quenor/davjobbase.h>
#include <Quenor/enums.h>
#include <Quenor/quenor_export.h>
#include <Quenor/syncplan.h>

#include <QList>
#include <QString>
#include <QUrl>

#include <functional>

namespace Quenor {

class DavCollection;
class LocalStore;
class SyncStateStore;
class AccountSyncJobPrivate;

/*
 * A problem of an account's sync beyond single collections: a plain struct.
 */
struct AccountSyncProblem
{
    // What went wrong.
    enum Code {
        DiscoveryFailed = 1, // the protocol's discovery failed: none of its collections was removed
        CollectionsEmptied = 2, // the server lists none of the protocol's collections synced before
        // a collection listed outside the home sets (or the URL given): not
        // synced, and a copy synced before stays as it is
        OutsideHomeSet = 3,
    };
    Code code = DiscoveryFailed; // what went wrong
    Protocol protocol = CalDav; // the protocol it concerns
    int count = 0; // CollectionsEmptied: how many were synced before
    QString errorText; // translated
};

/*
 * Syncs every collection below a URL with a local store: discovers the
 * collections (below the home sets the state kept, one request each, and
 * afresh where that fails or the user changed), adds new ones to the store,
 * syncs them with a CollectionSyncJob each (two side by side, and only one
 * at a time waiting for the server to begin an answer), and removes the
 * collections a complete discovery no longer names. When `url` is itself
 * one of the collections found, only that collection is synced (the
 * collections below it). A run that would remove
 * every collection of a protocol asks instead (AccountSyncProblem::
 * CollectionsEmptied) unless deletions are forced. The state is saved after
 * each collection.
 *
 * The state store must be loaded before start(). The job runs on the
 * caller's event loop and emits result() once; the outcome is in
 * collectionResults() and problems(). It fails (error() not 0) only when
 * it could not do its own bookkeeping (the state could not be saved) or
 * no discovery succeeded.
 */
class QUENOR_EXPORT AccountSyncJob : public DavJobBase
{
    Q_OBJECT
public:
    // What error() holds when the job failed.
    enum Failure {
        ErrSyncSourceMismatch = 600, // the state mirrors another URL: nothing was changed
        ErrSyncDiscovery = 601, // no discovery succeeded: nothing was changed
        ErrSyncStateSave = 602, // the state could not be saved
        // With a user name, and nothing synced before: no collection at all,
        // more likely a view the server showed without the credentials or a
        // wrong user name than an empty account. Nothing was changed.
        ErrSyncNothingFound = 603,
    };
    Q_ENUM(Failure)

    // Syncs the collections of `protocols` below `url` (with the user's
    // credentials as user information) with `store`, keeping what it knew
    // in `state`. Both stores must outlive the job.
    AccountSyncJob(const QUrl &url, const QList<Protocol> &protocols, LocalStore *store,
        SyncStateStore *state, QObject *parent = nullptr);
    ~AccountSyncJob() override;

    // The direction the state recorded by default (SyncStateStore::readOnly());
    // this one when set, and then recorded. Set before start().
    void setDirection(SyncDirection direction);
    // ServerWins by default. Set before start().
    void setConflictPolicy(ConflictPolicy policy);
    // Carry out deletions (of items and of collections) even where a side
    // suddenly holds none of what was synced before. Set before start().
    void setForceDelete(bool force);
    // Looks the home sets up afresh instead of listing below the kept ones.
    // Set before start().
    void setRediscover(bool rediscover);
    // Plans only: nothing changes on either side, nothing is recorded. Set
    // before start().
    void setDryRun(bool dryRun);
    // Chooses the collections to sync among those found: only those
    // `accept` returns true for are synced. The others stay in the store and
    // the state as they are, neither synced nor removed, and count as still
    // on the server. Every collection by default. Set before start().
    void setCollectionFilter(const std::function<bool(const Quenor::DavCollection &)> &accept);
    // At most `connections` requests in flight to the server (at least 1; 6
    // by default): collections are synced side by side, as many as that,
    // and the uploads within each too, all within the one limit (see
    // CollectionSyncJob::setMaxConnections()). Set before start().
    void setMaxConnections(int connections);

    // Starts once control returns to the event loop; the outcome arrives
    // with result().
    void start() override;

    // Whether local changes were sent (the direction recorded or set).
    bool twoWay() const;
    // Every collection synced or removed, in the order they ended.
    QList<CollectionSyncResult> collectionResults() const;
    // Problems beyond single collections.
    QList<AccountSyncProblem> problems() const;

Q_SIGNALS:
    // The discovery ended: `count` collections are to be synced.
    void discovered(int count);
    // A collection's plan, before it is carried out.
    void planned(const QString &collectionKey, const Quenor::SyncPlan &plan);
    // Each action of a collection's plan as it ended.
    void actionFinished(const QString &collectionKey, const Quenor::SyncItemOutcome &outcome);
    // A conflict whose losing version was kept.
    void conflictKept(const QString &collectionKey, const Quenor::SyncItemOutcome &outcome);
    // The collection numbered `index` (from 0) of `count` has `done` of
    // `total` actions carried out.
    void progress(int index, int count, int done, int total);
    // A collection ended.
    void collectionFinished(const Quenor::CollectionSyncResult &result);

private:
    Q_DECLARE_PRIVATE(AccountSyncJob)
};

} // namespace Quenor
