// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#pragma once

#include <Quenor/collectionsyncjob.h>
#include <Quenor/davcollection.h>
#include <Quenor/davitem.h>
#include <Quenor/davurl.h>
#include <Quenor/localstore.h>
#include <Quenor/syncplan.h>
#include <Quenor/syncstatestore.h>

#include "itemcontent_p.h"

#include <QColor>
#include <QHash>
#include <QString>
#include <QUrl>

#include <functional>

class OrvelJob;

namespace Quenor {

/*
 * What every step of a collection's sync shares: the collection, the two
 * stores, what the state knows of each item, and the one place that turns
 * an action's end into the result's counts and the job's signals.
 */
class SyncContext
{
public:
    SyncContext(const DavCollection &collection, LocalStore *store, SyncStateStore *state);

    DavCollection collection;
    QString key; // the collection's key
    LocalStore *store;
    SyncStateStore *state;
    ItemContent::Kind kind;
    SyncDirection direction = SyncDirection::TwoWay;
    ConflictPolicy policy = ConflictPolicy::ServerWins;
    bool forceDelete = false;
    bool dryRun = false;

    CollectionSyncResult result;
    // Set when the state could not journal a confirmed change: nothing more
    // may be sent.
    bool broken = false;
    // Whether the server confirmed any change of this run.
    bool sentAny = false;
    // What the state held of each item when the run began, by href.
    QHash<QString, SyncItemState> last;
    // Items whose data came with the listing, by href.
    QHash<QString, DavItem> prefetched;
    // Sent items whose answers gave no etag: asked for all at once after
    // the uploads (see etagsLater()).
    QList<SyncItemState> withoutEtag;
    // Called for every action that ended (the job emits its signals there).
    std::function<void(const SyncItemOutcome &)> onOutcome;

    // The URL of an item, with the user information of the collection's.
    DavUrl urlOf(const QString &href) const;
    // The href of an item URL as the state keys it.
    static QString hrefOf(const DavUrl &url);
    // Gives `job` (if it is one of the library's DAV jobs) the bounds on
    // answers that `from` has.
    static void applyBounds(const DavJobBase *from, OrvelJob *job);
    // A colour as calendar clients write it: "#RRGGBB", or "#RRGGBBAA" when
    // not opaque; empty when invalid.
    static QString colorText(const QColor &color);
    // A URL for a new item of the local entry `localId`: its name where that
    // is a safe URL segment, else (or with `unique`) a random one.
    QString newHref(const QString &localId, const QByteArray &data, bool unique) const;

    // Records `item` as both sides agree on it, journaled at once; false
    // (and `broken` set) when the state could not journal it.
    bool confirm(const SyncItemState &item);
    // confirm() for an item the server just stored; one whose answer gave
    // no etag is also noted in withoutEtag when etagsLater().
    bool confirmSent(const SyncItemState &item);
    // Whether an upload's missing etag is left to one multiget of them all
    // (CalDAV, CardDAV) rather than a GET each.
    bool etagsLater() const;
    // Forgets the item `href`, journaled at once; false as for confirm().
    bool forget(const QString &href);

    // Ends `action` with `code`; counts it and reports it.
    void finish(const SyncAction &action, SyncItemOutcome::Code code, const QString &errorText = QString(),
        int responseCode = 0, const QString &conflictCopy = QString());
    // Ends `action` with the failure of a request job.
    void failRequest(const SyncAction &action, const class DavJobBase *job);
};

} // namespace Quenor
