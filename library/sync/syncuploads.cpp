// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#include "syncuploads_p.h"

#include "syncrefusals_p.h"

#include <Quenor/davitemcreatejob.h>
#include <Quenor/davitemdeletejob.h>
#include <Quenor/davitemfetchjob.h>
#include <Quenor/davitemmodifyjob.h>

#include <Orvel/orveli18n.h>

#include "synccontainment_p.h"

#include <QTimer>

namespace Quenor {

namespace {

// Carries out one planned action per object, one request following another until the outcome is
// settled. run picks the entry point; uploads and creations read the local item first, and a
// conflict reported by the server leads on through placeTaken or conflict to conflictWith, which
// compares both versions and applies the action's resolution. State changes go through the shared
// m_context before success is reported there with finish, and end then calls done.
QString changedMeanwhile()
{
    return orvelI18nd("libquenor6", "changed here while the sync ran; left for the next run").toString();
}

// Both answers mean that nothing is left at the URL, so callers treat a deletion as done and send
// an edit as a new item.
bool isGone(int responseCode)
{
    return responseCode == 404 || responseCode == 410;
}

} // namespace

SyncUploads::SyncUploads(SyncContext &context, std::function<void(OrvelJob *)> track)
    : m_context(context), m_track(std::move(track))
{ }

// m_track gets the job before start(), so it does not run untracked. With this as the connection's
// context, then is not called once the object is destroyed.
template<typename Job, typename Then> void SyncUploads::start(Job *job, Then then)
{
    m_track(job);
    connect(job, &OrvelJob::result, this, [job, then = std::move(then)](OrvelJob *) {
        then(job);
    });
    job->start();
}

// One action at a time per object: m_done holds a single callback, which a second call would
// replace while the first action still runs.
void SyncUploads::run(const SyncAction &action, std::function<void()> done)
{
    m_done = std::move(done);
    switch (action.kind) {
    case SyncAction::Upload:
        upload(action);
        return;
    case SyncAction::CreateThere:
        create(action, false);
        return;
    case SyncAction::DeleteThere:
        removeThere(action);
        return;
    case SyncAction::Conflict:
        // The empty item makes conflict() fetch the server's version first, as the plan brings
        // none.
        conflict(action, DavItem());
        return;
    case SyncAction::Adopt:
        adopt(action);
        return;
    case SyncAction::LeaveAlone:
        leaveAlone(action);
        return;
    case SyncAction::Forget:
        if (m_context.forget(action.href))
            m_context.finish(action, SyncItemOutcome::Done);
        else
            m_context.finish(action, SyncItemOutcome::JournalFailed, m_context.result.errorText);
        end();
        return;
    case SyncAction::Download:
    case SyncAction::DeleteHere:
        break;
    }
    // These last two kinds are not carried out here: done is still called, but no outcome is
    // recorded.
    end();
}

void SyncUploads::end()
{
    // Always from the event loop, never inside run().
    QTimer::singleShot(0, this, [this] {
        // m_done is emptied before the call, so a second end() finds nothing to call.
        if (auto done = std::exchange(m_done, {}))
            done();
    });
}

// Reads the item and checks that it may be sent. On false the action has already been finished
// with its outcome, so the caller only calls end(). data and revision belong together: the
// revision stored after the upload is that of the data sent, so an edit made during the request
// still differs from it.
bool SyncUploads::readForUpload(const SyncAction &action, QByteArray *data, QByteArray *revision)
{
    QString error;
    const LocalStore::Outcome read
        = m_context.store->read(m_context.key, action.localId, data, revision, &error);
    if (read == LocalStore::Missing) {
        // Gone while the run worked: the next run sees it deleted here.
        m_context.finish(action, SyncItemOutcome::ChangedMeanwhile, changedMeanwhile());
        return false;
    }
    if (read != LocalStore::Done) {
        m_context.finish(action,
            read == LocalStore::NotOurs ? SyncItemOutcome::LeftAlone : SyncItemOutcome::NotSent,
            error.isEmpty() ? orvelI18nd("libquenor6", "it cannot be read").toString() : error);
        return false;
    }
    const QString why
        = ItemContent::uploadProblem(*data, m_context.kind, m_context.collection.contentTypes());
    if (!why.isEmpty()) {
        m_context.finish(action, SyncItemOutcome::NotSent, why);
        return false;
    }
    return true;
}

void SyncUploads::upload(const SyncAction &action)
{
    QByteArray data;
    QByteArray revision;
    // The order counts: refusedBefore needs the revision that readForUpload fills in, and is
    // skipped when the read failed. Whichever stops the upload has already finished the action.
    if (!readForUpload(action, &data, &revision)
        || SyncRefusals::refusedBefore(m_context, action, action.href, revision)) {
        end();
        return;
    }
    DavItem item(m_context.urlOf(action.href), ItemContent::contentType(data, m_context.kind), data,
        QString::fromUtf8(action.etag));
    auto *job = new DavItemModifyJob(item);
    job->setEtagFromAnswer(true);
    job->setEtagFetch(!m_context.etagsLater());
    start(job, [this, action, data, revision](DavItemModifyJob *job) {
        if (job->error() == 0) {
            m_context.sentAny = true;
            // Taken as kept only once a listing shows it.
            const SyncItemState confirmed { action.href, action.localId, job->item().etag().toUtf8(),
                revision, ItemContent::uidOf(data), false, true };
            if (m_context.confirmSent(confirmed))
                m_context.finish(action, SyncItemOutcome::Done);
            else
                m_context.finish(action, SyncItemOutcome::JournalFailed, m_context.result.errorText);
            end();
        } else if (job->hasConflict()) {
            conflict(action, job->freshItem());
        } else if (isGone(job->latestResponseCode())) {
            // Deleted there meanwhile: the edit goes up as a new item.
            SyncAction again = action;
            again.kind = SyncAction::CreateThere;
            again.reason = SyncAction::ChangedHereDeletedThere;
            // The href is kept, so the item goes back to its old URL, and true allows no other
            // place if that one is taken.
            create(again, true);
        } else {
            // The last agreed entry is passed on, so the refused edit is not taken for an agreed
            // version. Without such an entry the default one has an empty href and record() keeps
            // nothing.
            SyncRefusals::record(m_context, m_context.last.value(action.href), revision, job);
            m_context.failRequest(action, job);
            end();
        }
    });
}

// Sends the item as a new one, at action.href if set, else at a newly chosen place. lastPlace
// bounds the search: a first try with false may move once to a fresh href, which is tried with
// true; if another item holds that one as well, placeTaken gives up with RequestFailed and 412.
void SyncUploads::create(const SyncAction &action, bool lastPlace)
{
    QByteArray data;
    QByteArray revision;
    if (!readForUpload(action, &data, &revision)) {
        end();
        return;
    }
    // The URL is chosen once and journaled before the request goes out: a
    // run that loses the answer sends to the same place again.
    QString href = action.href;
    const QString uid = ItemContent::uidOf(data);
    if (SyncRefusals::refusedBefore(m_context, action, href, revision)) {
        end();
        return;
    }
    if (href.isEmpty()) {
        href = m_context.newHref(action.localId, data, false);
        // An empty etag and the flag set make this an intent, not an agreed version. If it cannot
        // be written nothing is sent, or an item could exist there that the next run knows nothing
        // of.
        if (!m_context.confirm({ href, action.localId, QByteArray(), revision, uid, true })) {
            m_context.finish(action, SyncItemOutcome::JournalFailed, m_context.result.errorText);
            end();
            return;
        }
    }
    DavItem item(m_context.urlOf(href), ItemContent::contentType(data, m_context.kind), data, QString());
    auto *job = new DavItemCreateJob(item);
    job->setEtagFromAnswer(true);
    job->setEtagFetch(!m_context.etagsLater());
    start(job, [this, action, href, data, revision, uid, lastPlace](DavItemCreateJob *job) {
        SyncAction done = action;
        done.href = href;
        if (job->error() == 0) {
            m_context.sentAny = true;
            // The server may have put it elsewhere (Location), but only
            // within the collection: elsewhere it would be another
            // collection's item.
            const QString placed
                = SyncContext::hrefOf(DavUrl(job->itemUrl(), m_context.collection.url().protocol()));
            // Sent to a.ics and placed at b.ics inside the collection, the item moves to b.ics in
            // the state. Placed outside, it stays at a.ics and the outcome is LocationIgnored. An
            // empty placed counts as not moved.
            const bool elsewhere = placed != href && !placed.isEmpty();
            const bool inside
                = elsewhere && SyncContainment::isMember(job->itemUrl(), m_context.collection.url().url());
            if (inside) {
                // The journaled intent goes first, or the state would hold the same local item
                // under two hrefs.
                m_context.forget(href);
                done.href = placed;
            }
            if (!m_context.confirmSent(
                    { done.href, action.localId, job->item().etag().toUtf8(), revision, uid, false, true })) {
                m_context.finish(done, SyncItemOutcome::JournalFailed, m_context.result.errorText);
            } else if (elsewhere && !inside) {
                m_context.finish(done, SyncItemOutcome::LocationIgnored,
                    orvelI18nd("libquenor6", "the server named a place outside the collection for it: %1")
                        .subs(placed)
                        .toString());
            } else {
                // The first match decides: a resend whose reason is NotKeptThere is reported as
                // Resent, not NotKept.
                const SyncItemOutcome::Code code = action.resend           ? SyncItemOutcome::Resent
                    : action.reason == SyncAction::ChangedHereDeletedThere ? SyncItemOutcome::UploadedAgain
                    : action.reason == SyncAction::NotKeptThere            ? SyncItemOutcome::NotKept
                                                                           : SyncItemOutcome::Done;
                m_context.finish(done, code);
            }
            end();
        } else if (job->hasConflict()) {
            placeTaken(done, href, data, revision, lastPlace);
        } else {
            SyncRefusals::record(
                m_context, { href, action.localId, QByteArray(), revision, uid, true }, revision, job);
            m_context.failRequest(done, job);
            end();
        }
    });
}

// Finds out what occupies href and settles it by content, then by UID: equal content is the same
// item, an equal UID is a conflict, and anything else is another item. Content comes first so that
// a copy left by a lost answer is not treated as a conflict. adopt() enters here too, without
// having sent anything itself.
void SyncUploads::placeTaken(const SyncAction &action, const QString &href, const QByteArray &data,
    const QByteArray &revision, bool lastPlace)
{
    auto *job = new DavItemFetchJob(DavItem(m_context.urlOf(href), QString(), QByteArray(), QString()));
    start(job, [this, action, href, data, revision, lastPlace](DavItemFetchJob *job) {
        const DavItem server = job->item();
        const QString uid = ItemContent::uidOf(data);
        // The retry runs with lastPlace true, so a server that keeps answering taken and then gone
        // cannot cause a loop; the second time it ends as a failed request.
        if (job->error() != 0 && isGone(job->latestResponseCode()) && !lastPlace) {
            // Gone again by now: the place is free.
            SyncAction again = action;
            again.href = href;
            create(again, true);
            return;
        }
        if (job->error() != 0) {
            m_context.failRequest(action, job);
            end();
            return;
        }
        if (ItemContent::sameContent(server.data(), data)) {
            // What a run whose answer was lost put there: the same item.
            if (m_context.confirm({ href, action.localId, server.etag().toUtf8(), revision, uid, false }))
                m_context.finish(action, SyncItemOutcome::Done);
            else
                m_context.finish(action, SyncItemOutcome::JournalFailed, m_context.result.errorText);
            end();
            return;
        }
        if (!uid.isEmpty() && ItemContent::uidOf(server.data()) == uid) {
            // The same item, changed there since: a conflict like any other.
            SyncAction both = action;
            both.kind = SyncAction::Conflict;
            both.reason = action.reason == SyncAction::NotKeptThere ? SyncAction::NotKeptThere
                                                                    : SyncAction::ChangedBoth;
            both.etag = server.etag().toUtf8();
            both.revision = revision;
            conflictWith(both, server);
            return;
        }
        if (lastPlace) {
            m_context.finish(action, SyncItemOutcome::RequestFailed,
                orvelI18nd("libquenor6", "the server refused every place offered for it").toString(), 412);
            end();
            return;
        }
        // Another item holds that place: this one goes to a fresh one.
        m_context.forget(href);
        SyncAction fresh = action;
        // The new place is journaled before create() sends. create() then finds an href set and
        // neither chooses nor journals another.
        fresh.href = m_context.newHref(action.localId, data, true);
        if (!m_context.confirm({ fresh.href, action.localId, QByteArray(), revision, uid, true })) {
            m_context.finish(action, SyncItemOutcome::JournalFailed, m_context.result.errorText);
            end();
            return;
        }
        create(fresh, true);
    });
}

// action.etag names the version the deletion was planned for. When the job reports a conflict, the
// deletion is settled like any other conflict instead of being forced on a change made there.
void SyncUploads::removeThere(const SyncAction &action)
{
    auto *job = new DavItemDeleteJob(
        DavItem(m_context.urlOf(action.href), QString(), QByteArray(), QString::fromUtf8(action.etag)));
    start(job, [this, action](DavItemDeleteJob *job) {
        if (job->error() == 0) {
            m_context.sentAny = true;
            if (m_context.forget(action.href))
                m_context.finish(action, SyncItemOutcome::Done);
            else
                m_context.finish(action, SyncItemOutcome::JournalFailed, m_context.result.errorText);
            end();
        } else if (job->hasConflict()) {
            SyncAction both = action;
            both.kind = SyncAction::Conflict;
            both.reason = SyncAction::DeletedHereChangedThere;
            conflict(both, job->freshItem());
        } else {
            m_context.failRequest(action, job);
            end();
        }
    });
}

// Two cases share this kind: a previous local id marks a rename, settled in the state alone;
// otherwise the local item is read and compared with what the server holds at action.href.
void SyncUploads::adopt(const SyncAction &action)
{
    if (!action.previousLocalId.isEmpty()) {
        // Renamed here, unchanged on both sides: only the state learns the new id.
        const SyncItemState moved { action.href, action.localId, action.etag, action.revision, action.uid,
            false };
        if (m_context.confirm(moved))
            m_context.finish(action, SyncItemOutcome::Done);
        else
            m_context.finish(action, SyncItemOutcome::JournalFailed, m_context.result.errorText);
        end();
        return;
    }
    // An item a run sent without learning the answer: the server's decides.
    QByteArray data;
    QByteArray revision;
    if (!readForUpload(action, &data, &revision)) {
        end();
        return;
    }
    // false leaves one more try: if the place proves free or holds another item, this one is
    // created again.
    placeTaken(action, action.href, data, revision, false);
}

// conflictWith needs the server's data to compare and keep, and its etag for the state or the next
// request, so a version lacking either is fetched first.
void SyncUploads::conflict(const SyncAction &action, const DavItem &server)
{
    if (!server.data().isEmpty() && !server.etag().isEmpty()) {
        conflictWith(action, server);
        return;
    }
    auto *job
        = new DavItemFetchJob(DavItem(m_context.urlOf(action.href), QString(), QByteArray(), QString()));
    start(job, [this, action](DavItemFetchJob *job) {
        if (job->error() != 0 && isGone(job->latestResponseCode())) {
            // Gone there by now: a deletion here is done, an edit goes up again.
            if (action.reason == SyncAction::DeletedHereChangedThere) {
                m_context.forget(action.href);
                m_context.finish(action, SyncItemOutcome::Done);
                end();
            } else {
                SyncAction again = action;
                again.kind = SyncAction::CreateThere;
                again.reason = SyncAction::ChangedHereDeletedThere;
                create(again, true);
            }
            return;
        }
        if (job->error() != 0) {
            m_context.failRequest(action, job);
            end();
            return;
        }
        conflictWith(action, job->item());
    });
}

// Puts the server's data in place of the local item, given the revision that one is expected to
// have; an empty one goes with an item deleted here. On success revision holds what the store now
// has, for the state entry. On false the outcome is already set and the caller only ends.
bool SyncUploads::placeServerVersion(
    const SyncAction &action, const DavItem &server, const QByteArray &expected, QByteArray *revision)
{
    const QString why = ItemContent::downloadProblem(server.data(), m_context.kind);
    if (!why.isEmpty()) {
        m_context.finish(action, SyncItemOutcome::NotFetched, why);
        return false;
    }
    QString id = action.localId;
    QString error;
    const LocalStore::Outcome written
        = m_context.store->write(m_context.key, &id, QString(), server.data(), expected, revision, &error);
    QStringList notCommitted;
    // Both have to succeed. If the write is Done but commit fails, none of the outcomes tested
    // below applies, so it ends as NotWritten with the error of commit.
    if (written == LocalStore::Done && m_context.store->commit(&notCommitted, &error))
        return true;
    if (written == LocalStore::RevisionMismatch || written == LocalStore::Missing)
        m_context.finish(action, SyncItemOutcome::ChangedMeanwhile, changedMeanwhile());
    else if (written == LocalStore::NotOurs)
        m_context.finish(action, SyncItemOutcome::LeftAlone, error);
    else
        m_context.finish(action, SyncItemOutcome::NotWritten, error);
    return false;
}

// Settles a conflict with both versions in hand. The version that loses is kept as a conflict copy
// before it is overwritten or deleted, and if no copy can be made the action stops there with
// NotWritten. An item deleted here has no local data, so reading and copying it are skipped.
void SyncUploads::conflictWith(const SyncAction &action, const DavItem &server)
{
    const QByteArray serverEtag = server.etag().toUtf8();
    QByteArray data;
    QByteArray revision;
    const bool deletedHere = action.reason == SyncAction::DeletedHereChangedThere;
    if (!deletedHere) {
        QString error;
        const LocalStore::Outcome read
            = m_context.store->read(m_context.key, action.localId, &data, &revision, &error);
        if (read != LocalStore::Done) {
            m_context.finish(action, SyncItemOutcome::ChangedMeanwhile, changedMeanwhile());
            end();
            return;
        }
        if (ItemContent::sameContent(data, server.data())) {
            // Both sides made the same change: nothing to settle.
            if (m_context.confirm(
                    { action.href, action.localId, serverEtag, revision, ItemContent::uidOf(data), false }))
                m_context.finish(action, SyncItemOutcome::Done);
            else
                m_context.finish(action, SyncItemOutcome::JournalFailed, m_context.result.errorText);
            end();
            return;
        }
    }
    QString error;
    if (action.resolution == ConflictPolicy::ServerWins) {
        // The local version is kept aside first, then the server's takes its place.
        QString copy;
        if (!deletedHere) {
            copy = m_context.store->keepConflictCopy(m_context.key, action.localId, data, &error);
            if (copy.isEmpty()) {
                m_context.finish(action, SyncItemOutcome::NotWritten, error);
                end();
                return;
            }
        }
        QByteArray placed;
        // If the local item was edited after the read above, a revision mismatch ends this as
        // ChangedMeanwhile, and the copy already made stays.
        if (placeServerVersion(action, server, deletedHere ? QByteArray() : revision, &placed)) {
            // placed is the revision after the write. The one read before would make the item look
            // edited here at the next run.
            const SyncItemState kept { action.href, action.localId, serverEtag, placed,
                ItemContent::uidOf(server.data()), false };
            if (!m_context.confirm(kept))
                m_context.finish(action, SyncItemOutcome::JournalFailed, m_context.result.errorText);
            else
                m_context.finish(action,
                    deletedHere ? SyncItemOutcome::RestoredFromServer : SyncItemOutcome::ConflictKept,
                    QString(), 0, copy);
        }
        end();
        return;
    }
    // The local version wins: the server's is kept aside, then replaced.
    const QString copy
        = m_context.store->keepConflictCopy(m_context.key, action.localId, server.data(), &error);
    if (copy.isEmpty()) {
        m_context.finish(action, SyncItemOutcome::NotWritten, error);
        end();
        return;
    }
    // Carries the etag of the version just copied, not the older action.etag, so the request
    // refers to what was kept aside.
    const DavItem target(
        m_context.urlOf(action.href), ItemContent::contentType(data, m_context.kind), data, server.etag());
    if (deletedHere) {
        start(new DavItemDeleteJob(target), [this, action, copy](DavItemDeleteJob *job) {
            if (job->error() != 0) {
                m_context.failRequest(action, job);
            } else if (m_context.forget(action.href)) {
                m_context.sentAny = true;
                m_context.finish(action, SyncItemOutcome::ConflictKept, QString(), 0, copy);
            }
            end();
        });
        return;
    }
    auto *job = new DavItemModifyJob(target);
    job->setEtagFromAnswer(true);
    job->setEtagFetch(!m_context.etagsLater());
    start(job, [this, action, copy, data, revision](DavItemModifyJob *job) {
        // There is no second round: a further conflict ends as a failed request, and the copy made
        // above stays.
        if (job->error() != 0) {
            m_context.failRequest(action, job);
        } else {
            m_context.sentAny = true;
            const SyncItemState sent { action.href, action.localId, job->item().etag().toUtf8(), revision,
                ItemContent::uidOf(data), false, true };
            if (m_context.confirmSent(sent))
                m_context.finish(action, SyncItemOutcome::ConflictKept, QString(), 0, copy);
            else
                m_context.finish(action, SyncItemOutcome::JournalFailed, m_context.result.errorText);
        }
        end();
    });
}

// Sends nothing and writes neither the store nor the state itself, so the difference is still
// there for the next run to judge.
void SyncUploads::leaveAlone(const SyncAction &action)
{
    m_context.finish(action, SyncItemOutcome::LeftAlone,
        action.reason == SyncAction::ChangedHereDeletedThere
            ? orvelI18nd("libquenor6", "gone on the server but changed here; kept").toString()
            : orvelI18nd("libquenor6", "changed here since the last sync; left alone").toString());
    end();
}

} // namespace Quenor
