// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#pragma once

#include <Quenor/davcollection.h>
#include <Quenor/davjobbase.h>
#include <Quenor/enums.h>
#include <Quenor/quenor_export.h>
#include <Quenor/syncplan.h>

#include <QList>
#include <QString>
#include <QStringList>

namespace Quenor {

class LocalStore;
class SyncStateStore;
class CollectionSyncJobPrivate;

/*
 * What became of one action of a plan: a plain struct.
 */
struct SyncItemOutcome
{
    // Numbered in bands: 0 done, 1-9 done with something to know, 10-19 left
    // for a later run, 20-29 failed.
    enum Code {
        Done = 0, // carried out
        ConflictKept = 1, // a conflict: one version in place, the other in `conflictCopy`
        Resent = 2, // sent again: a run sent it before without learning whether the server took it
        UploadedAgain = 3, // changed here and deleted on the server: sent as a new item
        RestoredFromServer = 4, // deleted here, changed on the server: the server's version is back
        // What a run sent is not on the server, or not as sent: sent again
        // (the local file stays), or kept as a conflict (a ConflictKept)
        NotKept = 5,
        // A new item's answer named a URL outside the collection: the item
        // keeps the URL it was sent to
        LocationIgnored = 6,
        ChangedMeanwhile = 10, // the local entry changed or went while the run worked: left for the next run (no failure)
        LeftAlone = 11, // changed here in a read-only sync, or not an item of the store: not touched
        OnAnotherServer = 12, // listed at a URL of another server: not fetched, which would hand it the credentials
        // listed at a URL that is not directly below the collection's (`action.href`): not
        // mirrored, and never changed or deleted through it
        OutsideCollection = 13,
        NotSent = 20, // the local entry is no item the collection takes, or cannot be read
        RequestFailed = 21, // the server refused or did not answer (responseCode, errorText)
        NotWritten = 22, // the local store could not write it
        NotFetched = 23, // the server's item could not be fetched or is no item
        JournalFailed = 24, // the state could not record it: the run stopped sending
    };

    // The action of the plan.
    SyncAction action;
    // What became of it.
    Code code = Done;
    // The HTTP status of a failed request, 0 otherwise.
    int responseCode = 0;
    // Where the losing version of a conflict was kept (LocalStore::keepConflictCopy()).
    QString conflictCopy;
    // The detail of a failure, translated; empty when it went well.
    QString errorText;

    // Whether it was carried out (codes 0 to 9).
    bool succeeded() const { return code < ChangedMeanwhile; }
};

/*
 * What a sync did to one collection: a plain struct.
 */
struct CollectionSyncResult
{
    // Why the collection as a whole was left as it was.
    enum Code {
        Synced = 0, // it was synced (single items may still have failed)
        ListingFailed = 1, // the server's listing failed: nothing changed
        LocalListingFailed = 2, // the local store could not be listed: nothing changed
        ServerEmptied = 3, // the server lists none of the items synced before (SyncPlan::ServerEmptied)
        LocalEmptied = 4, // none is left here (SyncPlan::LocalEmptied)
        StoreFailed = 5, // the local store could not take the collection
        StateFailed = 6, // the state could not be journaled: the run stopped
    };

    QString key; // the collection's key
    QString location; // where the local store keeps it
    QString displayName; // the collection's display name
    Protocol protocol = CalDav; // the collection's protocol
    Code code = Synced; // whether it was synced
    QString errorText; // the reason when code is not Synced, translated
    int tracked = 0; // items synced before (for ServerEmptied and LocalEmptied)
    // The collection is gone on the server and was removed here (its items
    // counted in `deleted`, those changed here in `skipped`).
    bool removed = false;

    int added = 0; // items added here
    int changed = 0; // items changed here
    int deleted = 0; // items deleted here
    int serverNew = 0; // items created on the server
    int serverChanged = 0; // items changed on the server
    int serverDeleted = 0; // items deleted on the server
    int conflicts = 0; // items changed on both sides, one version kept as a conflict copy
    int skipped = 0; // left alone on purpose, or left for the next run
    int failed = 0; // could not be fetched, checked, written or sent

    // The plan carried out (or, for a dry run, shown).
    SyncPlan plan;
    // Every action that did not simply succeed: failures, conflicts, notices.
    QList<SyncItemOutcome> outcomes;

    // Whether everything was synced.
    bool complete() const { return code == Synced && skipped == 0 && failed == 0; }
};

/*
 * Syncs one collection with a local store: lists the server's items (a
 * sync-collection report from the stored token where the server has one,
 * else a listing of etags), lists the store's entries, plans with
 * planSync() and carries out exactly that plan, recording each confirmed
 * change in the state store at once.
 *
 * Nothing more is asked of the server when the collection's sync token (or
 * CTag) as `collection` brought it is the one stored after the last
 * complete run and the store reports no local change.
 *
 * A new item's URL is chosen once and journaled before its PUT, which goes
 * out with If-None-Match: *; a run that lost the answer sends to the same
 * URL again. A 412 there is settled by comparing the server's item: the
 * same content adopts it, the same UID with other content is a conflict,
 * another UID takes a fresh URL.
 *
 * The job runs on the caller's event loop, at most one request at a time,
 * and emits result() once; the outcome is syncResult(). Both stores must
 * outlive it. The caller saves the state store once the job ended.
 */
class QUENOR_EXPORT CollectionSyncJob : public DavJobBase
{
    Q_OBJECT
public:
    // Syncs `collection` (as a discovery gave it, with user information in
    // its URL) with `store`, keeping what it knew in `state`.
    CollectionSyncJob(
        const DavCollection &collection, LocalStore *store, SyncStateStore *state, QObject *parent = nullptr);
    ~CollectionSyncJob() override;

    // Two-way by default. Set before start().
    void setDirection(SyncDirection direction);
    // ServerWins by default. Set before start().
    void setConflictPolicy(ConflictPolicy policy);
    // Carry out deletions even where one side suddenly holds none of the
    // items synced before. Off by default. Set before start().
    void setForceDelete(bool force);
    // Only plans: lists both sides, checks what would be sent, changes
    // nothing on either side and records nothing. Set before start().
    void setDryRun(bool dryRun);
    // At most `connections` requests in flight to the collection's server
    // (at least 1; 6 by default): the uploads of different items go side
    // by side. Jobs of one thread talking to the same server at the same
    // time share one limit, the one of the job that began first. A server
    // answering 503 or 429 gets half as many, and more again, one by one,
    // while it answers well. Set before start().
    void setMaxConnections(int connections);

    // Starts once control returns to the event loop; the outcome arrives
    // with result().
    void start() override;

    // What the run did; complete inside the result slot.
    CollectionSyncResult syncResult() const;

Q_SIGNALS:
    // The plan, once both sides were listed and before anything is carried out.
    void planned(const Quenor::SyncPlan &plan);
    // Each action of the plan as it ended.
    void actionFinished(const Quenor::SyncItemOutcome &outcome);
    // A conflict whose losing version was kept (also reported by actionFinished()).
    void conflictKept(const Quenor::SyncItemOutcome &outcome);
    // `done` of `total` actions carried out; (0, 0) while listing.
    void progress(int done, int total);

private:
    Q_DECLARE_PRIVATE(CollectionSyncJob)
    friend class AccountSyncJob;
};

} // namespace Quenor
