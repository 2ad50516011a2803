// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#include "collectionsyncjob_p.h"

#include "synclimits_p.h"

#include <Orvel/orveli18n.h>

#include <QHash>
#include <QTimer>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace Quenor {

// Carries one collection through a sync between a local store and a DAV server. begin() loads the
// remembered state and the local entries, listRemote() fills in the server's side, planned() turns
// both into a plan, and runActions() and then runDownloads() carry it out. The steps share context
// and input, so their order matters: the local entries must be there before the listing, which
// asks localUnchanged(). Failures and normal ends meet in finish(), which writes the state and
// commits only after a real run that stayed Synced. A dry run stops after the plan and just
// counts.
void CollectionSyncJobPrivate::fail(CollectionSyncResult::Code code, const QString &text)
{
    context.result.code = code;
    context.result.errorText = text;
    finish();
}

void CollectionSyncJobPrivate::begin()
{
    Q_Q(CollectionSyncJob);
    Q_EMIT q->progress(0, 0);
    gate = RequestGate::forOrigin(context.collection.url().url(), maxConnections);
    knownBefore = context.state->collection(context.key, &stored);
    input.last = context.state->items(context.key);
    // Taken before leaveOutsiders() shortens input.last, so finish() compares against what the
    // state really held at the start.
    hadItems = !input.last.isEmpty();
    for (const SyncItemState &item : std::as_const(input.last))
        context.last.insert(item.href, item);
    input.direction = context.direction;
    input.policy = context.policy;
    input.forceDelete = context.forceDelete;
    input.knownBefore = knownBefore;
    context.result.location = stored.location;
    // Whichever of the two returned false has already ended the job through fail(), so nothing
    // more may be done here.
    if (!prepareStore() || !listLocal())
        return;
    // Writing ahead of the plan, which listRemoteNow() does for a collection not known before,
    // depends on this: without a store that can discard such writes, a listing that breaks off
    // could not be undone.
    context.holdWrites = !context.dryRun && context.store->canDiscardWrites(context.key);
    listRemote();
}

// Makes the store's collection match the server's name and colour, and fills stored for finish()
// to save. A dry run, or a known collection whose name and colour are unchanged, leaves the store
// alone.
bool CollectionSyncJobPrivate::prepareStore()
{
    const DavCollection &collection = context.collection;
    if (context.dryRun
        || (knownBefore && stored.displayName == collection.displayName()
            && stored.color == SyncContext::colorText(collection.color())))
        return true;
    // The user information is cut from the URL, so no user name or password reaches the store or
    // the state by this way.
    LocalCollection wanted { context.key,
        DavUrl(collection.url().url().adjusted(QUrl::RemoveUserInfo), collection.url().protocol()),
        stored.location, collection.displayName(), SyncContext::colorText(collection.color()) };
    LocalCollection added;
    QString error;
    if (!context.store->addCollection(wanted, &added, &error)) {
        fail(CollectionSyncResult::StoreFailed, error);
        return false;
    }
    stored.key = context.key;
    stored.url = wanted.url;
    stored.location = added.location;
    stored.displayName = collection.displayName();
    stored.color = SyncContext::colorText(collection.color());
    context.result.location = added.location;
    return true;
}

bool CollectionSyncJobPrivate::listLocal()
{
    QString error;
    if (!context.store->entries(context.key, &input.local, &error)) {
        fail(CollectionSyncResult::LocalListingFailed, error);
        return false;
    }
    // Outsiders go first: learnUids() would otherwise take an outsider missing here for a moved
    // item and read new entries for nothing.
    leaveOutsiders();
    learnUids();
    return true;
}

// Records an href outside the collection once, however often it turns up: the remembered state and
// the listing may both name it, and it must count as one skipped item. Being skipped, it also
// keeps finish() from saving the markers.
void CollectionSyncJobPrivate::outside(const QString &href)
{
    if (outsiders.contains(href))
        return;
    outsiders.insert(href);
    SyncItemOutcome outcome;
    outcome.action.href = href;
    outcome.code = SyncItemOutcome::OutsideCollection;
    outcome.errorText = orvelI18nd(
        "libquenor6", "not an item of this collection: its URL is not directly below the collection's")
                            .toString();
    context.result.outcomes.append(outcome);
    ++context.result.skipped;
}

void CollectionSyncJobPrivate::leaveOutsiders()
{
    // What a state of an older version took in from outside the collection
    // is left as it is on both sides: deleting it here would delete another
    // collection's item there.
    QSet<QString> ids;
    // Walks backwards because removeAt() shifts the items behind it: with 5 items, removing index
    // 3 leaves indexes 2 to 0 still to be visited as they were. The reference item is not used
    // after the removal.
    for (qsizetype i = input.last.size() - 1; i >= 0; --i) {
        const SyncItemState &item = input.last.at(i);
        // (The user information urlOf() would add plays no part here.)
        if (members.contains(QUrl(item.href)))
            continue;
        outside(item.href);
        ids.insert(item.localId);
        input.last.removeAt(i);
    }
    if (ids.isEmpty())
        return;
    // The local entries must go along with their states; left in, they would reach the plan as
    // entries no state knows.
    input.local.removeIf([&ids](const LocalEntry &entry) {
        return ids.contains(entry.id);
    });
}

void CollectionSyncJobPrivate::confirmShown()
{
    // An upload is kept once a listing shows it with the etag its answer
    // gave.
    if (context.dryRun)
        return;
    QHash<QString, QByteArray> listed;
    for (const SyncRemoteEntry &entry : std::as_const(input.remote))
        listed.insert(entry.href, entry.etag);
    for (const SyncItemState &item : std::as_const(input.last)) {
        if (!item.unconfirmed || item.pending || item.etag.isEmpty())
            continue;
        // With a remembered etag of "a1", a listing showing "a1" confirms the upload; one showing
        // "b2", or not naming the item, leaves it unconfirmed, and localUnchanged() then asks for
        // a listing next time too.
        const auto found = listed.constFind(item.href);
        if (found == listed.cend() || *found != item.etag)
            continue;
        SyncItemState shown = item;
        shown.unconfirmed = false;
        QString ignored;
        context.state->setItem(context.key, shown, SyncStateStore::AtSave, &ignored);
    }
}

void CollectionSyncJobPrivate::learnUids()
{
    // Only a tracked item gone here can have moved to a new entry: then the
    // new entries are read for their UIDs.
    if (context.direction != SyncDirection::TwoWay || !knownBefore)
        return;
    // With a and b tracked and b and c present, a is gone, so c is read for its UID. Pending items
    // do not count as gone.
    QSet<QString> present;
    for (const LocalEntry &entry : std::as_const(input.local))
        present.insert(entry.id);
    QSet<QString> tracked;
    bool anyGone = false;
    for (const SyncItemState &item : std::as_const(input.last)) {
        tracked.insert(item.localId);
        anyGone = anyGone || (!item.pending && !present.contains(item.localId));
    }
    if (!anyGone)
        return;
    for (LocalEntry &entry : input.local) {
        if (tracked.contains(entry.id) || !entry.uid.isEmpty())
            continue;
        QByteArray data;
        QByteArray revision;
        QString error;
        // The revision is replaced along with the UID so that both describe the content just read.
        // An entry that cannot be read stays as it was listed.
        if (context.store->read(context.key, entry.id, &data, &revision, &error) == LocalStore::Done) {
            entry.uid = ItemContent::uidOf(data);
            entry.revision = revision;
        }
    }
}

// Tells listRemote() whether the listing may be left out when the server's markers match too.
// Every tracked item must still have its entry; in a TwoWay run its revision must match as well,
// where one is remembered.
bool CollectionSyncJobPrivate::localUnchanged() const
{
    QHash<QString, QByteArray> revisions;
    for (const LocalEntry &entry : input.local)
        revisions.insert(entry.id, entry.revision);
    qsizetype tracked = 0;
    for (const SyncItemState &item : input.last) {
        // An upload not yet shown back needs a listing.
        if (item.pending || item.unconfirmed)
            return false;
        const auto found = revisions.constFind(item.localId);
        if (found == revisions.cend())
            return false;
        ++tracked;
        if (context.direction == SyncDirection::TwoWay && !item.revision.isEmpty() && *found != item.revision)
            return false;
    }
    // Equal counts rule out new local entries: with 2 items tracked and 3 entries here, one is
    // untracked and has to be planned. Other directions do not look for new ones.
    return context.direction != SyncDirection::TwoWay || tracked == input.local.size();
}

// Every successful listing, and the shortcut without one, arrives here. The plan is announced
// before its question is looked at, so listeners see it even when the run stops there.
void CollectionSyncJobPrivate::planned()
{
    Q_Q(CollectionSyncJob);
    plan = planSync(input);
    context.result.plan = plan;
    confirmShown();
    if (foreign > 0) {
        // Items on another server were only counted by admit(), so these outcomes carry no href.
        SyncItemOutcome outcome;
        outcome.code = SyncItemOutcome::OnAnotherServer;
        for (int i = 0; i < foreign; ++i)
            context.result.outcomes.append(outcome);
        context.result.skipped += foreign;
    }
    context.result.tracked = plan.tracked;
    // The place held for the listing is given back before acting, as each upload takes its own;
    // kept, it could leave the uploads waiting for this very job.
    ticket.reset();
    Q_EMIT q->planned(plan);
    if (plan.question == SyncPlan::ServerEmptied) {
        fail(CollectionSyncResult::ServerEmptied,
            orvelI18ndp("libquenor6", "the server lists none of the %1 item synced before",
                "the server lists none of the %1 items synced before", plan.tracked)
                .toString());
        return;
    }
    if (plan.question == SyncPlan::LocalEmptied) {
        fail(CollectionSyncResult::LocalEmptied,
            orvelI18ndp("libquenor6", "the %1 item synced before is gone here",
                "every one of the %1 items synced before is gone here", plan.tracked)
                .toString());
        return;
    }
    // Checked after both questions, so a dry run reports an emptied side just as a real one does.
    if (context.dryRun) {
        checkUploads();
        finish();
        return;
    }
    runActions();
}

// Fills the counters from the plan without sending or writing anything. In the switch, continue
// finishes an action, while break takes Upload and CreateThere on to the content checks below.
void CollectionSyncJobPrivate::checkUploads()
{
    // What a dry run says would go up is what would go: the same checks.
    CollectionSyncResult &result = context.result;
    for (const SyncAction &action : std::as_const(plan.actions)) {
        switch (action.kind) {
        case SyncAction::Download:
            ++(action.localId.isEmpty() ? result.added : result.changed);
            continue;
        case SyncAction::DeleteHere:
            ++result.deleted;
            continue;
        case SyncAction::DeleteThere:
            ++result.serverDeleted;
            continue;
        case SyncAction::Conflict:
            // Counted as the real run counts it: the side that loses takes
            // the winner's version.
            ++result.conflicts;
            if (action.reason == SyncAction::ChangedBoth)
                ++(action.resolution == ConflictPolicy::ServerWins ? result.changed : result.serverChanged);
            else if (action.resolution == ConflictPolicy::ServerWins)
                ++result.changed;
            continue;
        case SyncAction::LeaveAlone:
            ++result.skipped;
            continue;
        case SyncAction::Upload:
        case SyncAction::CreateThere:
            break;
        case SyncAction::Forget:
            if (context.direction == SyncDirection::TwoWay && !action.localId.isEmpty())
                ++result.serverDeleted;
            continue;
        case SyncAction::Adopt:
            continue;
        }
        QByteArray data;
        QByteArray revision;
        QString error;
        const LocalStore::Outcome read
            = context.store->read(context.key, action.localId, &data, &revision, &error);
        const auto last = context.last.constFind(action.href);
        // The first reason that applies wins. If the server refused revision "r5", a file still at
        // "r5" is not sent, while "r6" goes on to uploadProblem(). An empty refused means no
        // refusal and must not match an empty revision.
        const QString why = read != LocalStore::Done
            ? orvelI18nd("libquenor6", "it cannot be read").toString()
            : last != context.last.cend() && !last->refused.isEmpty() && last->refused == revision
            ? orvelI18nd(
                "libquenor6", "the server refused this version before; it is sent again once it changes")
                  .toString()
            : ItemContent::uploadProblem(data, context.kind, context.collection.contentTypes());
        if (!why.isEmpty()) {
            SyncItemOutcome outcome;
            outcome.action = action;
            outcome.code = SyncItemOutcome::NotSent;
            outcome.errorText = why;
            result.outcomes.append(outcome);
            ++result.failed;
            continue;
        }
        ++(action.kind == SyncAction::Upload ? result.serverChanged : result.serverNew);
    }
}

// Splits the plan in two: Download and DeleteHere wait in downloadsLeft, and everything else,
// including Conflict, Adopt and Forget, goes through the upload queue.
void CollectionSyncJobPrivate::runActions()
{
    // What goes to the server first, several requests at a time; then what
    // comes down, in batches.
    QList<SyncAction> toServer;
    for (const SyncAction &action : std::as_const(plan.actions)) {
        if (action.kind == SyncAction::Download || action.kind == SyncAction::DeleteHere)
            downloadsLeft.append(action);
        else
            toServer.append(action);
    }
    if (toServer.isEmpty()) {
        runDownloads();
        return;
    }
    uploads = std::make_unique<SyncUploadQueue>(context, gate, [this](OrvelJob *job) {
        sub(job);
    });
    // Lets the queue see that the job has ended, for instance by being killed, while requests were
    // still waiting.
    uploads->setStopped([this] {
        return q_ptr->isFinished();
    });
    uploads->run(
        toServer,
        [this] {
            actionEnded();
        },
        [this] {
            runDownloads();
        });
}

void CollectionSyncJobPrivate::runDownloads()
{
    if (context.broken) {
        finish();
        return;
    }
    // Keeps the object a first listing may have made already, which knows the items written ahead.
    makeDownloads();
    const bool anyRequest
        = std::any_of(downloadsLeft.cbegin(), downloadsLeft.cend(), [](const SyncAction &a) {
              return a.kind == SyncAction::Download;
          });
    // Captured by copy below, since the gate may grant a place only after this function has
    // returned.
    const auto go = [this] {
        downloads->run(std::exchange(downloadsLeft, {}), [this] {
            ticket.reset();
            finish();
        });
    };
    // Deletions here need no request, so a batch without downloads does not wait for a place at
    // the server.
    if (!anyRequest) {
        go();
        return;
    }
    gate->acquire(q_ptr, [this, go](std::unique_ptr<RequestGate::Ticket> granted) {
        if (q_ptr->isFinished())
            return;
        ticket = std::move(granted);
        go();
    });
}

void CollectionSyncJobPrivate::actionEnded()
{
    Q_Q(CollectionSyncJob);
    Q_EMIT q->progress(++done, int(plan.actions.size()));
}

// The single end of the job; the flag makes later calls do nothing, so the result is emitted once.
void CollectionSyncJobPrivate::finish()
{
    if (finished)
        return;
    finished = true;
    ticket.reset();
    CollectionSyncResult &result = context.result;
    // After a failure, a stop at a question or a broken run, neither the markers nor the commit
    // are written.
    if (!context.dryRun && result.code == CollectionSyncResult::Synced && !context.broken) {
        SyncCollectionState state = stored;
        state.key = context.key;
        if (state.url.url().isEmpty())
            state.url = DavUrl(context.collection.url().url().adjusted(QUrl::RemoveUserInfo),
                context.collection.url().protocol());
        state.displayName = context.collection.displayName();
        state.color = SyncContext::colorText(context.collection.color());
        // Only a run that left nothing out may say that both sides matched
        // at these markers; else the next one lists again.
        // Nor may a listing that emptied a collection known with items: a
        // server that lost its listing once must be asked again, or the
        // mirror would stay empty until its markers change. An empty
        // collection listed empty again is as trusted as any other.
        const bool emptied = hadItems && context.state->items(context.key).isEmpty();
        // Say 3 items were known and none are left: emptied is true, both markers are saved empty,
        // and listRemote() finds nothing to compare next time and lists again.
        const bool complete = result.failed == 0 && result.skipped == 0 && !emptied;
        state.ctag = complete ? context.collection.CTag() : QString();
        state.syncToken = complete ? newToken : QString();
        context.state->setCollection(state);
        // The commit point of the collection (a new one appears here).
        QStringList notCommitted;
        QString error;
        if (!context.store->commit(&notCommitted, &error)) {
            result.code = CollectionSyncResult::StoreFailed;
            result.errorText = error;
            // The state was saved as if the commit would succeed. Without its markers the next run
            // cannot take the shortcut and lists the server again.
            state.ctag.clear();
            state.syncToken.clear();
            context.state->setCollection(state);
        }
    }
    // An emptied side is a question for the caller, not a job error: it is told only by the code
    // in syncResult().
    if (result.code != CollectionSyncResult::Synced && result.code != CollectionSyncResult::ServerEmptied
        && result.code != CollectionSyncResult::LocalEmptied) {
        setError(ErrItemList);
        setErrorText(result.errorText);
    }
    emitResult();
}

CollectionSyncJob::CollectionSyncJob(
    const DavCollection &collection, LocalStore *store, SyncStateStore *state, QObject *parent)
    : DavJobBase(new CollectionSyncJobPrivate(collection, store, state), parent)
{
    Q_D(CollectionSyncJob);
    // Passes on outcomes reported through the context while acting. Those appended directly to the
    // result, by outside(), planned() and checkUploads(), are found only in syncResult().
    d->context.onOutcome = [this](const SyncItemOutcome &outcome) {
        Q_EMIT actionFinished(outcome);
        if (outcome.code == SyncItemOutcome::ConflictKept)
            Q_EMIT conflictKept(outcome);
    };
}

CollectionSyncJob::~CollectionSyncJob() = default;

void CollectionSyncJob::setDirection(SyncDirection direction)
{
    d_func()->context.direction = direction;
}

// begin() copies the policy into the plan's input, so it has to be set before then; the same holds
// for setForceDelete().
void CollectionSyncJob::setConflictPolicy(ConflictPolicy policy)
{
    d_func()->context.policy = policy;
}

void CollectionSyncJob::setForceDelete(bool force)
{
    d_func()->context.forceDelete = force;
}

void CollectionSyncJob::setDryRun(bool dryRun)
{
    d_func()->context.dryRun = dryRun;
}

void CollectionSyncJob::setMaxConnections(int connections)
{
    // Zero or a negative number becomes 1, so that at least one request can go out. The value is
    // read once, when begin() takes the gate.
    d_func()->maxConnections = std::max(connections, 1);
}

void CollectionSyncJob::start()
{
    // begin() can fail at once, on a store error for example, and emit the result; waiting for the
    // event loop gives the caller time to connect after start(). With this as context, the call is
    // dropped if the job is deleted first.
    QTimer::singleShot(0, this, [this] {
        d_func()->begin();
    });
}

CollectionSyncResult CollectionSyncJob::syncResult() const
{
    return d_func()->context.result;
}

} // namespace Quenor
