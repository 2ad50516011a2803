// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#pragma once

#include <Quenor/localstore.h>
#include <Quenor/quenor_export.h>
#include <Quenor/syncstatestore.h>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace Quenor {

// Which way a sync carries changes.
enum class SyncDirection {
    TwoWay = 0, // local edits, new items and deletions go to the server too
    ReadOnly = 1, // the local side is a copy of the server's: local changes are never sent
};

// Who wins when an item changed on both sides. The losing version is kept
// as a conflict copy either way, never dropped.
enum class ConflictPolicy {
    ServerWins = 0, // the server's version is kept in place
    LocalWins = 1, // the local version is sent over the server's
};

/*
 * An item as the server lists it: a plain struct.
 */
struct SyncRemoteEntry
{
    // The item's URL as DavUrl::toDisplayString() gives it.
    QString href;
    // Its etag exactly as sent; empty when the server gave none.
    QByteArray etag;
};

/*
 * The three inputs of a collection's plan and the rules to apply: a plain
 * struct.
 */
struct SyncPlanInput
{
    // What the state holds of the collection's items (SyncStateStore::items()).
    QList<SyncItemState> last;
    // Every entry the local store holds in the collection. Entries the state
    // does not know need their `uid` filled for renames to be recognised.
    QList<LocalEntry> local;
    // The server's listing: every item, or with `remoteIsDelta` only those
    // new or changed since the stored sync token.
    QList<SyncRemoteEntry> remote;
    // `remote` holds only changes; `remoteRemoved` names the items gone, and
    // every other item is as the state has it.
    bool remoteIsDelta = false;
    QStringList remoteRemoved; // with remoteIsDelta: the items gone there

    SyncDirection direction = SyncDirection::TwoWay; // which way changes go
    ConflictPolicy policy = ConflictPolicy::ServerWins; // who wins a conflict
    // Carry out deletions even where one side suddenly holds none of the
    // items synced before.
    bool forceDelete = false;
    // The collection was synced before. A first sync only downloads: local
    // entries are matched with what arrives, never sent.
    bool knownBefore = true;
};

/*
 * One step of a plan: a plain struct. The fields an action kind does not
 * use are empty.
 */
struct SyncAction
{
    // What an action does.
    enum Kind {
        // Fetch the server's item `href` and write it to the local entry
        // `localId` (a new entry when empty) if it is still at `revision`.
        Download = 0,
        // Send the local entry `localId` over the server's item `href` with
        // If-Match: `etag`.
        Upload = 1,
        // Send the local entry `localId` as a new item with If-None-Match: *
        // (to `href` when the state chose it before, else to a URL the job
        // chooses and journals before sending).
        CreateThere = 2,
        // Remove the local entry `localId` if it is still at `revision`.
        DeleteHere = 3,
        // Delete the server's item `href` with If-Match: `etag`.
        DeleteThere = 4,
        // Changed on both sides: `resolution` says which version stays in
        // place; the other is kept as a conflict copy.
        Conflict = 5,
        // Tie the local entry `localId` and the server's item `href` together
        // without sending content: an entry renamed here, or an item a run
        // sent whose answer was lost. Where the contents were not shown to
        // be the same the job fetches the server's and compares.
        Adopt = 6,
        // Nothing is sent or written: the local entry holds a change that a
        // read-only sync does not send and a server change would overwrite.
        LeaveAlone = 7,
        // Gone on both sides: only the state forgets it.
        Forget = 8,
    };
    // Why a Conflict or LeaveAlone came about.
    enum Reason {
        NoReason = 0,
        ChangedBoth = 1, // changed here and on the server
        DeletedHereChangedThere = 2, // deleted here, changed on the server
        ChangedHereDeletedThere = 3, // changed here, deleted on the server
        // an upload a run made is not on the server as sent (a listing lacks
        // it or shows other content): sent again, or kept as a conflict
        NotKeptThere = 4,
    };

    Kind kind = Download; // what it does
    Reason reason = NoReason; // why, for a Conflict, a LeaveAlone or a CreateThere of an item gone there
    // The item's URL (DavUrl::toDisplayString()); empty for a CreateThere
    // whose URL is yet to be chosen.
    QString href;
    // The local entry; for a rename, its new id.
    QString localId;
    // The local entry's id before a rename; empty when it kept its id.
    QString previousLocalId;
    // The etag the request is conditional on (If-Match).
    QByteArray etag;
    // The local revision the change expects (compare-and-swap).
    QByteArray revision;
    // The item's UID where known.
    QString uid;
    // For a Conflict: which version stays in place.
    ConflictPolicy resolution = ConflictPolicy::ServerWins;
    // A CreateThere of an item a run sent before without learning whether
    // the server took it; the job reports that it was sent again.
    bool resend = false;
};

/*
 * A collection's plan: a plain struct. With a question the engine carries
 * out nothing of the collection and asks the user instead.
 */
struct SyncPlan
{
    // What a side suddenly holding none of the items synced before asks.
    enum Question {
        NoQuestion = 0,
        ServerEmptied = 1, // the server lists none: deleting them here needs forceDelete
        LocalEmptied = 2, // the local store holds none: deleting them there needs forceDelete
    };
    QList<SyncAction> actions; // in the order they are carried out
    Question question = NoQuestion; // what to ask instead of carrying anything out
    // How many items the state tracked (intents not counted), for the question's text.
    int tracked = 0;

    // How many actions are of `kind`.
    int count(SyncAction::Kind kind) const
    {
        int n = 0;
        for (const SyncAction &action : actions)
            n += action.kind == kind ? 1 : 0;
        return n;
    }
};

// The plan for one collection: a pure function of its inputs, without I/O.
// The real run carries out exactly this plan, and a dry run shows it.
QUENOR_EXPORT SyncPlan planSync(const SyncPlanInput &input);

} // namespace Quenor
