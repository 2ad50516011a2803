// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#include "syncdownloads_p.h"

#include "synclimits_p.h"

#include <Quenor/davitemfetchjob.h>
#include <Quenor/davitemsfetchjob.h>
#include <Quenor/protocolinfo.h>

#include <Orvel/orveli18n.h>

#include <QHash>
#include <QTimer>

namespace Quenor {

namespace {

// The last path segment of an href, percent-decoded and without any slash: "/cal/a%20b.ics" gives
// "a b.ics", "/cal/a%2Fb.ics" gives "b.ics" and "/cal/work/" gives "work".
QString lastSegment(const QString &href)
{
    // Nearly every href ends in a name that parsing would not change.
    const qsizetype slash = href.lastIndexOf(u'/');
    // Without a slash lastIndexOf() gives -1, so the tail is the whole href; with a slash at the
    // end the tail is empty and the href is parsed below.
    const QStringView tail = QStringView(href).sliced(slash + 1);
    if (slash > 0 && !tail.isEmpty() && !tail.contains(u'%') && !tail.contains(u'?') && !tail.contains(u'#'))
        return tail.toString();
    QString path = QUrl(href).path();
    while (path.endsWith(u'/'))
        path.chop(1);
    return path.mid(path.lastIndexOf(u'/') + 1);
}

} // namespace

SyncDownloads::SyncDownloads(SyncContext &context, std::function<void(OrvelJob *)> track)
    : m_context(context), m_track(std::move(track))
{ }

// Works from cheap to costly: removals, then what was written ahead, then bodies that came with
// the listing, and only then requests. Each step takes its items out of m_downloads, so a later
// one does not fetch them again.
void SyncDownloads::run(const QList<SyncAction> &actions, std::function<void()> done)
{
    m_done = std::move(done);
    for (const SyncAction &action : actions) {
        if (action.kind == SyncAction::Download)
            m_downloads.append(action);
        else if (action.kind == SyncAction::DeleteHere)
            m_removals.append(action);
    }
    removeAll();
    takeAhead();
    // What came with the listing needs no request.
    if (!m_context.prefetched.isEmpty()) {
        QList<SyncAction> toFetch;
        for (const SyncAction &action : std::as_const(m_downloads)) {
            const auto found = m_context.prefetched.constFind(action.href);
            // An item listed without a body counts as not prefetched; its download stays in the
            // list and is requested.
            if (found == m_context.prefetched.cend() || found->data().isEmpty()) {
                toFetch.append(action);
                continue;
            }
            store(action, *found);
            if (m_written.size() >= batchSize)
                commitBatch();
        }
        m_downloads = std::move(toFetch);
        m_context.prefetched.clear();
    }
    if (!ProtocolInfo::useMultiget(m_context.collection.url().protocol())) {
        m_single = std::exchange(m_downloads, {});
        fetchSingle();
        return;
    }
    // Starts smaller where this origin refused before: with 50 kept for it, the first batch asks
    // for 50 and not 200.
    m_size = SyncLimits::multigetSize(m_context.collection.url().url(), batchSize);
    nextBatch();
}

void SyncDownloads::removeAll()
{
    for (const SyncAction &action : std::as_const(m_removals)) {
        QString error;
        const LocalStore::Outcome removed
            = m_context.store->remove(m_context.key, action.localId, action.revision, &error);
        // An entry that is already gone is what the action wanted, so it counts as removed and
        // commit() drops it from the state too.
        if (removed == LocalStore::Done || removed == LocalStore::Missing) {
            m_written.append({ action, QString(), QByteArray(), QByteArray(), QString() });
        } else if (removed == LocalStore::RevisionMismatch) {
            // Edited here meanwhile: the next run sends it up again.
            m_context.finish(action, SyncItemOutcome::ChangedMeanwhile,
                orvelI18nd("libquenor6", "gone on the server but changed here; kept").toString());
        } else {
            m_context.finish(action,
                removed == LocalStore::NotOurs ? SyncItemOutcome::LeftAlone : SyncItemOutcome::NotWritten,
                error);
        }
    }
    // When nothing was removed, m_written is empty and the store is not committed here, so writes
    // made ahead stay held for takeAhead().
    commit();
}

// Sends one multiget and returns; the result handler calls it again, so one batch is under way at
// a time and m_next and m_size need no guarding.
void SyncDownloads::nextBatch()
{
    // fetchSingle() tests the same flag: it commits what is already written and ends without
    // another request.
    if (m_context.broken) {
        fetchSingle();
        return;
    }
    if (m_next >= m_downloads.size()) {
        // What an answer left out is asked for again in smaller batches,
        // then alone.
        m_downloads = std::exchange(m_missing, {});
        m_next = 0;
        // Halving each round makes the retries end even if a server keeps leaving out the same
        // item: 200, 100, 50, 25, 12, 6, 3, then 1, which means single GETs.
        m_size /= 2;
    }
    if (m_downloads.isEmpty() || m_size <= 1) {
        m_single.append(m_downloads.mid(m_next));
        m_downloads.clear();
        m_next = 0;
        fetchSingle();
        return;
    }
    const QList<SyncAction> batch = m_downloads.mid(m_next, m_size);
    // Moved on before the answer is there; a refused batch steps back by the same amount.
    m_next += batch.size();
    QStringList urls;
    for (const SyncAction &action : batch)
        urls.append(action.href);
    const QUrl collection = m_context.collection.url().url();
    auto *job = new DavItemsFetchJob(m_context.collection.url(), urls);
    m_track(job);
    connect(job, &OrvelJob::result, this, [this, job, batch, collection] {
        if (job->error() != 0 && batch.size() > 1 && SyncLimits::mayBeTooBig(job)) {
            // Refused, perhaps as too big: the same items in halves, and
            // that size from now on.
            m_next -= batch.size();
            // Half of what was really asked, not of m_size: a last batch of 60 refused at size 200
            // goes on with 30.
            m_size = int(batch.size() / 2);
            SyncLimits::keepMultigetSize(collection, m_size);
            nextBatch();
            return;
        }
        QHash<QString, DavItem> fetched;
        if (job->error() == 0) {
            for (const DavItem &item : job->items()) {
                // A response without a body counts as left out, so the item is asked for again
                // rather than written empty.
                if (!item.data().isEmpty())
                    fetched.insert(SyncContext::hrefOf(item.url()), item);
            }
        }
        // After a failed multiget that was not split, each item gets its own GET and so its own
        // outcome and error text. Only an answer that succeeded can leave items out.
        for (const SyncAction &action : batch) {
            const auto found = fetched.constFind(action.href);
            if (found != fetched.cend())
                store(action, *found);
            else if (job->error() == 0)
                m_missing.append(action); // left out of the answer
            else
                m_single.append(action);
        }
        if (job->error() == 0 && fetched.size() < batch.size() && !fetched.isEmpty()) {
            // A server that answers only so many: no bigger batches.
            m_size = qMin(m_size, int(fetched.size()));
            SyncLimits::keepMultigetSize(collection, m_size);
        }
        commitBatch();
        nextBatch();
    });
    job->start();
}

// Fetches the first item of m_single and calls itself from the result handler until the list is
// empty. The batch path ends here as well, so this is where the last commit() and end() happen.
void SyncDownloads::fetchSingle()
{
    if (m_context.broken || m_single.isEmpty()) {
        commit();
        end();
        return;
    }
    const SyncAction action = m_single.takeFirst();
    auto *job
        = new DavItemFetchJob(DavItem(m_context.urlOf(action.href), QString(), QByteArray(), QString()));
    m_track(job);
    connect(job, &OrvelJob::result, this, [this, job, action] {
        if (job->error() != 0) {
            m_context.finish(action, SyncItemOutcome::NotFetched, job->errorText().simplified(),
                job->latestResponseCode());
        } else {
            store(action, job->item());
        }
        // Many single fetches are committed in batches too.
        if (m_written.size() >= batchSize)
            commitBatch();
        // Goes on after a failure too: one item that cannot be fetched does not stop the rest.
        fetchSingle();
    });
    job->start();
}

void SyncDownloads::store(const SyncAction &action, const DavItem &fetched)
{
    write(action, fetched, nullptr);
}

// Checks and writes one body. Without `ahead` the outcome goes to m_written or finish(); with it,
// nothing is reported and the outcome is kept in `ahead` until takeAhead(). Success means written,
// not yet committed.
bool SyncDownloads::write(const SyncAction &action, const DavItem &fetched, Ahead *ahead)
{
    // Ends the action now, or (written ahead) once the plan is there.
    const auto failed = [&](SyncItemOutcome::Code code, const QString &text) {
        if (ahead) {
            ahead->code = code;
            ahead->errorText = text;
        } else {
            m_context.finish(action, code, text);
        }
        return false;
    };
    const QString why = ItemContent::downloadProblem(fetched.data(), m_context.kind);
    if (!why.isEmpty()) {
        // Junk (a login page, an error page) never replaces the item here.
        return failed(SyncItemOutcome::NotWritten, why);
    }
    // Empty for an item new here. The store gets its address, and the id it leaves there is what
    // commit() records.
    QString id = action.localId;
    QByteArray revision;
    QString error;
    const LocalStore::Outcome written = m_context.store->write(
        m_context.key, &id, lastSegment(action.href), fetched.data(), action.revision, &revision, &error);
    switch (written) {
    case LocalStore::Done: {
        // The etag that came with the body fits it best; the plan's is the fallback. With both
        // empty, the planner takes the item as changed when it is next listed.
        const QByteArray etag = fetched.etag().isEmpty() ? action.etag : fetched.etag().toUtf8();
        const Written done { action, id, revision, etag, ItemContent::uidOf(fetched.data()) };
        if (ahead) {
            ahead->written = true;
            ahead->done = done;
        } else {
            m_written.append(done);
        }
        return true;
    }
    case LocalStore::RevisionMismatch:
    case LocalStore::Missing:
        // Changed or deleted here while the run worked: the next run sees it
        // as a local change, never undone here.
        return failed(SyncItemOutcome::ChangedMeanwhile,
            orvelI18nd("libquenor6", "changed here while the sync ran; left for the next run").toString());
    case LocalStore::NotOurs:
        return failed(SyncItemOutcome::LeftAlone, error);
    case LocalStore::Failed:
        return failed(SyncItemOutcome::NotWritten, error);
    }
    return false;
}

void SyncDownloads::writeAhead(const QString &href, const DavItem &item)
{
    // The download the plan has for an item new here.
    Ahead ahead;
    // localId and revision stay empty, as in the plan's download of an untracked item; takeAhead()
    // compares them, so a value here would make the match fail.
    ahead.action.kind = SyncAction::Download;
    ahead.action.href = href;
    ahead.action.etag = item.etag().toUtf8();
    ahead.action.resolution = m_context.policy;
    write(ahead.action, item, &ahead);
    // Kept even when the write failed, so that the failure is reported once the plan is there.
    m_ahead.insert(href, ahead);
}

void SyncDownloads::forgetAhead()
{
    m_ahead.clear();
}

void SyncDownloads::takeAhead()
{
    if (m_ahead.isEmpty())
        return;
    // Only what the plan does exactly so: anything else it was not to do,
    // and all of it goes (the plan's downloads then fetch it again).
    const auto same = [](const SyncAction &a, const SyncAction &b) {
        return a.kind == b.kind && a.href == b.href && a.localId == b.localId && a.etag == b.etag
            && a.revision == b.revision;
    };
    qsizetype matched = 0;
    for (const SyncAction &action : std::as_const(m_downloads)) {
        const auto found = m_ahead.constFind(action.href);
        if (found != m_ahead.cend() && same(found->action, action))
            ++matched;
    }
    // All or nothing, since discardWrites() drops the collection's held writes together: if 50
    // were written ahead and the plan matches 49, all 50 are discarded and m_downloads stays
    // whole.
    if (matched != m_ahead.size()) {
        m_context.store->discardWrites(m_context.key);
        m_ahead.clear();
        return;
    }
    QList<SyncAction> toFetch;
    for (const SyncAction &action : std::as_const(m_downloads)) {
        const auto found = m_ahead.constFind(action.href);
        if (found == m_ahead.cend()) {
            toFetch.append(action);
            continue;
        }
        if (found->written) {
            Written done = found->done;
            // The outcome is reported for the plan's own action, which may differ in fields that
            // same() does not compare.
            done.action = action;
            m_written.append(done);
        } else {
            m_context.finish(action, found->code, found->errorText);
        }
    }
    m_ahead.clear();
    m_downloads = std::move(toFetch);
}

// Commits the store first and tells the state after, so the state does not name an item whose
// write was lost. Each action in m_written gets its outcome here.
void SyncDownloads::commit()
{
    if (m_written.isEmpty())
        return;
    QStringList notCommitted;
    QString error;
    const bool ok = m_context.store->commit(&notCommitted, &error);
    for (const Written &written : std::exchange(m_written, {})) {
        // removeAll() leaves Written::id empty, so a removal is looked up by the id in its action.
        const QString id
            = written.action.kind == SyncAction::DeleteHere ? written.action.localId : written.id;
        // A failed commit can still have kept some entries; only those it names are failures, the
        // others are recorded as usual.
        if (!ok && notCommitted.contains(id)) {
            m_context.finish(written.action, SyncItemOutcome::NotWritten, error);
            continue;
        }
        // Written here, and kept in the state at its save: nothing was sent.
        QString stateError;
        const bool recorded = written.action.kind == SyncAction::DeleteHere
            ? m_context.state->removeItem(
                m_context.key, written.action.href, SyncStateStore::AtSave, &stateError)
            : m_context.state->setItem(m_context.key,
                { written.action.href, written.id, written.etag, written.revision, written.uid, false },
                SyncStateStore::AtSave, &stateError);
        m_context.finish(
            written.action, recorded ? SyncItemOutcome::Done : SyncItemOutcome::NotWritten, stateError);
    }
}

// Where the writes are held, m_written just grows past batchSize until the commit() in
// fetchSingle().
void SyncDownloads::commitBatch()
{
    if (!m_context.holdWrites)
        commit();
}

void SyncDownloads::end()
{
    // The callback is moved out before it is called, so it runs at most once and m_done is free
    // for another run().
    QTimer::singleShot(0, this, [this] {
        if (auto done = std::exchange(m_done, {}))
            done();
    });
}

} // namespace Quenor
