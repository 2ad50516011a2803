// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#include "syncremoval_p.h"

#include <QHash>

namespace Quenor::SyncRemoval {

namespace {

// Clears a collection's local entries while holding back what the server may not have. removeItems
// indexes the known state by local id, lists the store and deletes the entries whose revision
// still matches that state; the others are read, copied aside and then deleted. leftAlone records
// what stays, and deletions, conflicts and skips collect in the caller's result.
void leftAlone(const QString &href, const QString &id, const QString &error, CollectionSyncResult *result)
{
    ++result->skipped;
    SyncItemOutcome outcome;
    outcome.action.kind = SyncAction::DeleteHere;
    outcome.action.href = href;
    outcome.action.localId = id;
    outcome.code = SyncItemOutcome::LeftAlone;
    outcome.errorText = error;
    result->outcomes.append(outcome);
}

} // namespace

void removeItems(
    LocalStore *store, const QString &key, const QList<SyncItemState> &items, CollectionSyncResult *result)
{
    // Points into items, which stays unchanged during the call. Pending entries are left out, so
    // their local files take the copying path below.
    QHash<QString, const SyncItemState *> synced;
    for (const SyncItemState &item : items) {
        if (!item.pending)
            synced.insert(item.localId, &item);
    }
    QList<LocalEntry> entries;
    QString error;
    if (!store->entries(key, &entries, &error)) {
        // Nothing can be told apart: nothing goes.
        leftAlone(QString(), QString(), error, result);
        return;
    }
    for (const LocalEntry &entry : std::as_const(entries)) {
        const SyncItemState *item = synced.value(entry.id);
        const QString href = item ? item->href : QString();
        // With a known revision of r1, a listed r1 is deleted at once, while r2 or an empty
        // revision is copied first.
        if (item && !entry.revision.isEmpty() && entry.revision == item->revision) {
            error.clear();
            const LocalStore::Outcome removed = store->remove(key, entry.id, item->revision, &error);
            // Missing means the entry is already gone, so it counts neither as deleted nor as
            // skipped.
            if (removed == LocalStore::Done)
                ++result->deleted;
            else if (removed != LocalStore::Missing)
                leftAlone(href, entry.id, error, result);
            continue;
        }
        // Edited or added here: its only copy may be this one.
        QByteArray data;
        QByteArray revision;
        error.clear();
        if (store->read(key, entry.id, &data, &revision, &error) != LocalStore::Done) {
            leftAlone(href, entry.id, error, result);
            continue;
        }
        const QString copy = store->keepConflictCopy(key, entry.id, data, &error);
        if (copy.isEmpty()) {
            leftAlone(href, entry.id, error, result);
            continue;
        }
        error.clear();
        // Names the revision just read, the one the copy was made from, not the listed one.
        const LocalStore::Outcome removed = store->remove(key, entry.id, revision, &error);
        SyncItemOutcome outcome;
        outcome.action.kind = SyncAction::Conflict;
        outcome.action.reason = SyncAction::ChangedHereDeletedThere;
        outcome.action.href = href;
        outcome.action.localId = entry.id;
        outcome.code = SyncItemOutcome::ConflictKept;
        outcome.conflictCopy = copy;
        // A failed removal adds a second outcome below: conflicts and skipped then both grow by
        // one.
        ++result->conflicts;
        result->outcomes.append(outcome);
        // Changed again since it was read: the copy is older than the file,
        // which stays too.
        if (removed != LocalStore::Done && removed != LocalStore::Missing)
            leftAlone(href, entry.id, error, result);
    }
}

} // namespace Quenor::SyncRemoval
