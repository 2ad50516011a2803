// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#pragma once

#include "synccontext_p.h"

class OrvelJob;

namespace Quenor {

class DavJobBase;

/*
 * Versions the server refused. A PUT answered with a 4xx that is no
 * conflict (invalid data, a component the calendar does not take, too big)
 * would be refused again: the state keeps the refused revision, and that
 * version is not sent again until the content changes. Each run still
 * names it and counts it as failed.
 */
namespace SyncRefusals {

// True (and `action` finished as not sent) when the server refused this
// revision of the item at `href` before.
bool refusedBefore(
    SyncContext &context, const SyncAction &action, const QString &href, const QByteArray &revision);

// Keeps the refusal of `revision` when `job`'s answer was one; `item` is
// what the state is to hold of the item otherwise (its last agreed version,
// or the intent of a new one).
void record(SyncContext &context, SyncItemState item, const QByteArray &revision, const DavJobBase *job);

} // namespace SyncRefusals

} // namespace Quenor
