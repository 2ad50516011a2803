// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#pragma once

#include <Quenor/collectionsyncjob.h>
#include <Quenor/localstore.h>
#include <Quenor/syncstatestore.h>

namespace Quenor::SyncRemoval {

// Removes from `store` the items of the collection `key`, which the server
// no longer lists, with `items` what the state knew of them. An entry
// changed or added here since the last sync is first kept as a conflict
// copy (and named in `result`), never just dropped; one that cannot be read
// or kept stays where it is.
void removeItems(
    LocalStore *store, const QString &key, const QList<SyncItemState> &items, CollectionSyncResult *result);

} // namespace Quenor::SyncRemoval
