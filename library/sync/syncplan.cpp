// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#include <Quenor/syncplan.h>

#include <QHash>
#include <QSet>

#include <algorithm>

namespace Quenor {

namespace {

// NotShown: an upload no listing has shown yet is not there (or a delta
// does not name it although it came after the token).
enum class Side { Unchanged, Changed, Gone, NotShown };

// The order actions are carried out in: what goes to the server first (so
// that a listing afterwards sees this run's own changes), what needs no
// request, then what comes down.
int rank(SyncAction::Kind kind)
{
    switch (kind) {
    case SyncAction::Upload:
        return 0;
    case SyncAction::DeleteThere:
        return 1;
    case SyncAction::CreateThere:
        return 2;
    case SyncAction::Conflict:
        return 3;
    case SyncAction::Adopt:
        return 4;
    case SyncAction::LeaveAlone:
        return 5;
    case SyncAction::Forget:
        return 6;
    case SyncAction::Download:
        return 7;
    case SyncAction::DeleteHere:
        return 8;
    }
    return 9;
}

class Planner
{
public:
    explicit Planner(const SyncPlanInput &input) : in(input)
    {
        for (const LocalEntry &entry : in.local)
            local.insert(entry.id, &entry);
        for (const SyncRemoteEntry &entry : in.remote)
            remote.insert(entry.href, &entry);
        removed = QSet<QString>(in.remoteRemoved.cbegin(), in.remoteRemoved.cend());
        for (const SyncItemState &item : in.last) {
            trackedIds.insert(item.localId);
            trackedHrefs.insert(item.href);
        }
    }

    SyncPlan run();

private:
    Side remoteSide(const SyncItemState &item, QByteArray *etag) const;
    void matchRenames();
    void planTracked(const SyncItemState &item);
    void planReadOnly(const SyncItemState &item, Side there, const QByteArray &etag);
    void planIntent(const SyncItemState &item);
    void add(SyncAction::Kind kind, const SyncItemState &item, const QString &localId, const QByteArray &etag,
        const QByteArray &revision);

    const SyncPlanInput &in;
    QHash<QString, const LocalEntry *> local;
    QHash<QString, const SyncRemoteEntry *> remote;
    QSet<QString> removed;
    QSet<QString> trackedIds;
    QSet<QString> trackedHrefs;
    // Tracked local ids gone here -> the new entry that is the same item
    // under another id.
    QHash<QString, const LocalEntry *> renamedTo;
    QSet<QString> renameTargets;
    SyncPlan plan;
};

Side Planner::remoteSide(const SyncItemState &item, QByteArray *etag) const
{
    *etag = item.etag;
    const auto found = remote.constFind(item.href);
    if (found == remote.cend()) {
        if (item.unconfirmed)
            return Side::NotShown;
        if (in.remoteIsDelta && !removed.contains(item.href))
            return Side::Unchanged;
        return Side::Gone;
    }
    *etag = (*found)->etag;
    // An item listed without an etag cannot be shown unchanged.
    return (*found)->etag.isEmpty() || (*found)->etag != item.etag ? Side::Changed : Side::Unchanged;
}

void Planner::matchRenames()
{
    // New entries, in id order, so that the outcome does not depend on the
    // order the store listed them in.
    QList<const LocalEntry *> fresh;
    for (const LocalEntry &entry : in.local) {
        if (!trackedIds.contains(entry.id))
            fresh.append(&entry);
    }
    std::sort(fresh.begin(), fresh.end(), [](const LocalEntry *a, const LocalEntry *b) {
        return a->id < b->id;
    });
    // First the same content under another id (a plain move, which needs
    // no UID), then the same UID with other content (moved and edited).
    for (const bool byContent : { true, false }) {
        for (const SyncItemState &item : in.last) {
            if (item.pending || local.contains(item.localId) || renamedTo.contains(item.localId))
                continue;
            for (const LocalEntry *entry : std::as_const(fresh)) {
                if (renameTargets.contains(entry->id))
                    continue;
                const bool same = byContent ? !item.revision.isEmpty() && entry->revision == item.revision
                                            : !item.uid.isEmpty() && entry->uid == item.uid;
                if (same) {
                    renamedTo.insert(item.localId, entry);
                    renameTargets.insert(entry->id);
                    break;
                }
            }
        }
    }
}

void Planner::add(SyncAction::Kind kind, const SyncItemState &item, const QString &localId,
    const QByteArray &etag, const QByteArray &revision)
{
    SyncAction action;
    action.kind = kind;
    action.href = item.href;
    action.localId = localId;
    if (localId != item.localId)
        action.previousLocalId = item.localId;
    action.etag = etag;
    action.revision = revision;
    action.uid = item.uid;
    action.resolution = in.policy;
    plan.actions.append(action);
}

void Planner::planIntent(const SyncItemState &item)
{
    const LocalEntry *here = local.value(item.localId);
    const bool listed = remote.contains(item.href);
    if (in.direction == SyncDirection::ReadOnly || !here) {
        // The item this run meant to send is gone here: what the server may
        // have of it comes down as a new item, so nothing is lost.
        if (listed) {
            SyncItemState gone = item;
            gone.localId.clear();
            add(SyncAction::Download, gone, QString(), remote.value(item.href)->etag, QByteArray());
        } else {
            add(SyncAction::Forget, item, item.localId, QByteArray(), QByteArray());
        }
        return;
    }
    if (listed) {
        add(SyncAction::Adopt, item, item.localId, remote.value(item.href)->etag, here->revision);
    } else {
        add(SyncAction::CreateThere, item, item.localId, QByteArray(), here->revision);
        plan.actions.last().resend = true;
    }
    if (plan.actions.last().uid.isEmpty())
        plan.actions.last().uid = here->uid;
}

void Planner::planReadOnly(const SyncItemState &item, Side there, const QByteArray &etag)
{
    // Nothing is sent from a copy: what is not there is gone.
    if (there == Side::NotShown)
        there = Side::Gone;
    const LocalEntry *here = local.value(item.localId);
    if (!here) {
        // A read-only copy gets back what was deleted in it.
        if (there == Side::Gone)
            add(SyncAction::Forget, item, item.localId, etag, QByteArray());
        else
            add(SyncAction::Download, item, item.localId, etag, QByteArray());
        return;
    }
    const bool edited = !item.revision.isEmpty() && here->revision != item.revision;
    if (there == Side::Unchanged)
        return;
    if (edited) {
        add(SyncAction::LeaveAlone, item, item.localId, etag, here->revision);
        plan.actions.last().reason
            = there == Side::Changed ? SyncAction::ChangedBoth : SyncAction::ChangedHereDeletedThere;
        return;
    }
    add(there == Side::Changed ? SyncAction::Download : SyncAction::DeleteHere, item, item.localId, etag,
        here->revision);
}

void Planner::planTracked(const SyncItemState &item)
{
    QByteArray etag;
    const Side there = remoteSide(item, &etag);
    if (in.direction == SyncDirection::ReadOnly) {
        planReadOnly(item, there, etag);
        return;
    }
    const LocalEntry *here = local.value(item.localId);
    if (!here)
        here = renamedTo.value(item.localId);
    if (!here) {
        // Deleted here.
        if (there == Side::Gone || there == Side::NotShown) {
            add(SyncAction::Forget, item, item.localId, etag, QByteArray());
        } else if (there == Side::Unchanged) {
            add(SyncAction::DeleteThere, item, item.localId, item.etag, QByteArray());
        } else {
            add(SyncAction::Conflict, item, item.localId, etag, QByteArray());
            plan.actions.last().reason = SyncAction::DeletedHereChangedThere;
        }
        return;
    }
    // States of older versions without a revision take what is there as
    // what was synced.
    const bool edited = !item.revision.isEmpty() && here->revision != item.revision;
    const bool moved = here->id != item.localId;
    if (there == Side::NotShown) {
        // The server did not keep what was sent: it goes again, to the same
        // place, and the file stays.
        add(SyncAction::CreateThere, item, here->id, QByteArray(), here->revision);
        plan.actions.last().reason = SyncAction::NotKeptThere;
    } else if (item.unconfirmed && there == Side::Changed) {
        // Shown with other content than was sent: the sent version is kept
        // beside the server's, never just replaced.
        add(SyncAction::Conflict, item, here->id, etag, here->revision);
        plan.actions.last().reason = SyncAction::NotKeptThere;
    } else if (!edited) {
        if (there == Side::Unchanged) {
            if (moved)
                add(SyncAction::Adopt, item, here->id, etag, here->revision);
        } else {
            add(there == Side::Changed ? SyncAction::Download : SyncAction::DeleteHere, item, here->id, etag,
                here->revision);
        }
    } else if (there == Side::Unchanged) {
        add(SyncAction::Upload, item, here->id, item.etag, here->revision);
    } else if (there == Side::Changed) {
        add(SyncAction::Conflict, item, here->id, etag, here->revision);
        plan.actions.last().reason = SyncAction::ChangedBoth;
    } else {
        // Changed here, deleted there: the edit is not lost, it goes up again.
        add(SyncAction::CreateThere, item, here->id, QByteArray(), here->revision);
        plan.actions.last().reason = SyncAction::ChangedHereDeletedThere;
    }
    if (plan.actions.size() > 0 && plan.actions.last().localId == here->id
        && plan.actions.last().uid.isEmpty())
        plan.actions.last().uid = here->uid;
}

SyncPlan Planner::run()
{
    const bool twoWay = in.direction == SyncDirection::TwoWay;
    int goneThere = 0;
    int goneHere = 0;
    // Uploads no listing has shown yet do not count: a server that dropped
    // them has not emptied anything.
    int shown = 0;
    for (const SyncItemState &item : in.last) {
        if (item.pending)
            continue;
        ++plan.tracked;
        if (item.unconfirmed)
            continue;
        ++shown;
        QByteArray etag;
        if (remoteSide(item, &etag) == Side::Gone)
            ++goneThere;
    }
    if (twoWay) {
        matchRenames();
        for (const SyncItemState &item : in.last) {
            if (!item.pending && !local.contains(item.localId) && !renamedTo.contains(item.localId))
                ++goneHere;
        }
    }
    // A side that suddenly holds none of what was synced is more likely a
    // fault (a server's, a wrong account, a restore gone wrong) than a user
    // who deleted everything: ask before acting on it.
    if (!in.forceDelete && plan.tracked > 0) {
        if (twoWay && in.knownBefore && goneHere == plan.tracked) {
            plan.question = SyncPlan::LocalEmptied;
            return plan;
        }
        if (shown > 0 && goneThere == shown) {
            plan.question = SyncPlan::ServerEmptied;
            return plan;
        }
    }

    for (const SyncItemState &item : in.last) {
        if (item.pending)
            planIntent(item);
        else
            planTracked(item);
    }
    if (twoWay && in.knownBefore) {
        for (const LocalEntry &entry : in.local) {
            if (trackedIds.contains(entry.id) || renameTargets.contains(entry.id))
                continue;
            SyncAction action;
            action.kind = SyncAction::CreateThere;
            action.localId = entry.id;
            action.revision = entry.revision;
            action.uid = entry.uid;
            action.resolution = in.policy;
            plan.actions.append(action);
        }
    }
    QSet<QString> listedNew;
    for (const SyncRemoteEntry &entry : in.remote) {
        // An href a listing repeats is one item.
        if (trackedHrefs.contains(entry.href) || listedNew.contains(entry.href))
            continue;
        listedNew.insert(entry.href);
        SyncAction action;
        action.kind = SyncAction::Download;
        action.href = entry.href;
        action.etag = entry.etag;
        action.resolution = in.policy;
        plan.actions.append(action);
    }
    std::stable_sort(plan.actions.begin(), plan.actions.end(), [](const SyncAction &a, const SyncAction &b) {
        if (rank(a.kind) != rank(b.kind))
            return rank(a.kind) < rank(b.kind);
        if (a.href != b.href)
            return a.href < b.href;
        return a.localId < b.localId;
    });
    return plan;
}

} // namespace

SyncPlan planSync(const SyncPlanInput &input)
{
    return Planner(input).run();
}

} // namespace Quenor
