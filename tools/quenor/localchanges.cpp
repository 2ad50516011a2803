// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "localchanges.h"

#include <Quenor/vdirstore.h>

#include <QHash>

#include <algorithm>

using namespace Qt::StringLiterals;
using namespace Quenor;

// Compares each folder's files with the items recorded in the state store. On failure `changes`
// keeps what earlier collections added, unsorted.
bool localChanges(VdirStore &store, QList<LocalChange> *changes, QString *error)
{
    SyncStateStore *state = store.stateStore();
    for (const QString &key : state->collectionKeys()) {
        SyncCollectionState collection;
        state->collection(key, &collection);
        QList<LocalEntry> entries;
        if (!store.entries(key, &entries, error))
            return false;
        QHash<QString, SyncItemState> known;
        for (const SyncItemState &item : state->items(key))
            known.insert(item.localId, item);
        const QString folder = collection.location + u'/';
        for (const LocalEntry &entry : std::as_const(entries)) {
            const auto item = known.constFind(entry.id);
            // A pending item counts as not yet synced: its file is reported as new, whatever its
            // revision.
            if (item == known.cend() || item->pending)
                changes->append({ folder + entry.id, u"new"_s });
            else if (item->revision != entry.revision)
                changes->append({ folder + entry.id, u"changed"_s });
            // Taking out each file that was found leaves in `known` just the items without a file,
            // which the next loop reports as deleted. A pending item without a file is no change.
            known.remove(entry.id);
        }
        for (const SyncItemState &item : std::as_const(known)) {
            if (!item.pending)
                changes->append({ folder + item.localId, u"deleted"_s });
        }
    }
    // Sorting also removes the random order in which a QHash is walked.
    std::sort(changes->begin(), changes->end(), [](const LocalChange &a, const LocalChange &b) {
        return a.path < b.path;
    });
    return true;
}
