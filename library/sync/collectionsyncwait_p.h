// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#pragma once

#include <functional>

namespace Quenor {

class CollectionSyncJob;

/*
 * Most servers work out a whole answer before they send any of it, one
 * answer at a time (Radicale under Python's one interpreter lock takes
 * longer for two side by side than for both in turn). So the account's
 * sync asks for the next collection's listing once the previous answer
 * starts arriving, and the answer is written meanwhile.
 */
namespace CollectionSyncWait {

// Whether `job` waits for the server: from its start until the first item
// of its listing arrived, or until its end where the listing brings none
// as it arrives.
bool awaitingAnswer(CollectionSyncJob *job);
// Calls `arriving` from the event loop once `job` no longer waits so.
void setAnswering(CollectionSyncJob *job, std::function<void()> arriving);

} // namespace CollectionSyncWait

} // namespace Quenor
