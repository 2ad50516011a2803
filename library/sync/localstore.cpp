// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#include <Quenor/localstore.h>
#include <Quenor/syncstatestore.h>

namespace Quenor {

LocalStore::LocalStore() = default;
LocalStore::~LocalStore() = default;

SyncStateStore::SyncStateStore() = default;
SyncStateStore::~SyncStateStore() = default;

} // namespace Quenor
