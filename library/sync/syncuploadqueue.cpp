// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#include "syncuploadqueue_p.h"

#include "syncuploads_p.h"

#include <Quenor/davitemsfetchjob.h>

#include <QSet>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace Quenor {

// Runs server-bound actions side by side without letting those on the same item overlap. run fills
// the waiting list and startMore takes from it what nextStartable permits; launch gives the action
// its own SyncUploads child and, if it needs a request, a ticket of the gate. When an action ends,
// it frees its keys and ticket and calls startMore again. Once nothing runs and nothing more may
// start, fetchEtags works through m_context.withoutEtag and end reports back.
SyncUploadQueue::SyncUploadQueue(
    SyncContext &context, std::shared_ptr<RequestGate> gate, std::function<void(OrvelJob *)> track)
    : m_context(context), m_gate(std::move(gate)), m_track(std::move(track))
{ }

void SyncUploadQueue::run(
    const QList<SyncAction> &actions, std::function<void()> ended, std::function<void()> done)
{
    m_waiting = actions;
    m_ended = std::move(ended);
    m_done = std::move(done);
    // From the event loop, as every later step.
    QTimer::singleShot(0, this, [this] {
        startMore();
    });
}

// The prefixes keep an href, a local id and a UID of the same text apart. A rename carries both
// its ids, so it also holds up actions that name the old one.
QStringList SyncUploadQueue::keysOf(const SyncAction &action)
{
    QStringList keys;
    if (!action.href.isEmpty())
        keys.append(u"h:"_s + action.href);
    for (const QString &id : { action.localId, action.previousLocalId }) {
        if (!id.isEmpty())
            keys.append(u"l:"_s + id);
    }
    if (!action.uid.isEmpty())
        keys.append(u"u:"_s + action.uid);
    return keys;
}

bool SyncUploadQueue::needsRequest(const SyncAction &action)
{
    switch (action.kind) {
    case SyncAction::Upload:
    case SyncAction::CreateThere:
    case SyncAction::DeleteThere:
    case SyncAction::Conflict:
        return true;
    // With a previous local id this is a rename that only the state learns; without one the
    // server's version has to be fetched.
    case SyncAction::Adopt:
        return action.previousLocalId.isEmpty();
    case SyncAction::LeaveAlone:
    case SyncAction::Forget:
    case SyncAction::Download:
    case SyncAction::DeleteHere:
        break;
    }
    return false;
}

qsizetype SyncUploadQueue::nextStartable() const
{
    // An action waits for every earlier one it shares an item with, and a
    // creation of an unknown UID for every earlier deletion: the server
    // may refuse a UID that it still holds.
    QSet<QString> blocked;
    // Example: h:a is busy and the list holds a deletion of a, a creation without UID and an
    // upload of b. The deletion is blocked and makes the count 1, which blocks the creation, so
    // index 2 is returned.
    int deletionsAhead = m_deletionsRunning;
    for (qsizetype i = 0; i < m_waiting.size(); ++i) {
        const SyncAction &action = m_waiting.at(i);
        const QStringList keys = keysOf(action);
        bool free = action.kind != SyncAction::CreateThere || !action.uid.isEmpty() || deletionsAhead == 0;
        for (const QString &key : keys)
            free = free && !m_busy.contains(key) && !blocked.contains(key);
        if (free)
            return i;
        // A blocked action reserves its keys too, or a later one on the same item would overtake
        // it.
        for (const QString &key : keys)
            blocked.insert(key);
        if (action.kind == SyncAction::DeleteThere)
            ++deletionsAhead;
    }
    return -1;
}

void SyncUploadQueue::startMore()
{
    while (mayStart()) {
        const qsizetype index = nextStartable();
        if (index < 0)
            break;
        if (!needsRequest(m_waiting.at(index))) {
            launch(index, nullptr);
            continue;
        }
        // One place is asked for at a time; the answer calls startMore, which asks for the next.
        if (!m_asking) {
            m_asking = true;
            m_gate->acquire(this, [this](std::unique_ptr<RequestGate::Ticket> ticket) {
                m_asking = false;
                // What may start now, which need not be what could then.
                const qsizetype now = mayStart() ? nextStartable() : -1;
                if (now >= 0)
                    launch(now, std::shared_ptr<RequestGate::Ticket>(std::move(ticket)));
                else
                    ticket.reset();
                startMore();
            });
        }
        break;
    }
    // Waits for running actions even after a stop, since they still report back to this object.
    if (m_running == 0 && !m_asking && (m_waiting.isEmpty() || !mayStart()))
        fetchEtags();
}

void SyncUploadQueue::launch(qsizetype index, std::shared_ptr<RequestGate::Ticket> ticket)
{
    const SyncAction action = m_waiting.takeAt(index);
    const QStringList keys = keysOf(action);
    // Counted, not just marked: an action lists the same key twice when both its local ids are
    // equal.
    for (const QString &key : keys)
        ++m_busy[key];
    const bool deletion = action.kind == SyncAction::DeleteThere;
    if (deletion)
        ++m_deletionsRunning;
    ++m_running;
    auto *runner = new SyncUploads(m_context, m_track);
    runner->setParent(this);
    runner->run(action, [this, runner, keys, deletion, ticket = std::move(ticket)]() mutable {
        // The place and the keys are given back before startMore looks for the next action, else
        // it would still find them taken.
        ticket.reset();
        for (const QString &key : keys) {
            if (--m_busy[key] == 0)
                m_busy.remove(key);
        }
        if (deletion)
            --m_deletionsRunning;
        --m_running;
        runner->deleteLater();
        if (m_ended)
            m_ended();
        startMore();
    });
}

// Comes back here after a batch until the list is empty: 450 items go as 200, 200 and 50.
void SyncUploadQueue::fetchEtags()
{
    if (m_finished)
        return;
    if (m_context.withoutEtag.isEmpty() || !mayStart()) {
        end();
        return;
    }
    if (m_asking)
        return;
    m_asking = true;
    m_gate->acquire(this, [this](std::unique_ptr<RequestGate::Ticket> ticket) {
        m_asking = false;
        if (!mayStart()) {
            end();
            return;
        }
        const QList<SyncItemState> batch = m_context.withoutEtag.mid(0, etagBatch);
        // Taken off before the request, so an item whose etag does not come is not asked for again
        // and the rounds end.
        m_context.withoutEtag.remove(0, batch.size());
        QStringList urls;
        for (const SyncItemState &item : batch)
            urls.append(item.href);
        auto *job = new DavItemsFetchJob(m_context.collection.url(), urls);
        m_track(job);
        std::shared_ptr<RequestGate::Ticket> held(std::move(ticket));
        connect(job, &OrvelJob::result, this, [this, job, batch, held]() mutable {
            held.reset();
            // What the answer leaves out keeps no etag, as after a GET that
            // failed: the next listing settles it.
            for (const SyncItemState &item : batch) {
                const QString etag = job->error() == 0 ? job->item(item.href).etag() : QString();
                if (etag.isEmpty())
                    continue;
                SyncItemState known = item;
                known.etag = etag.toUtf8();
                if (!m_context.confirm(known))
                    break;
            }
            fetchEtags();
        });
        job->start();
    });
}

void SyncUploadQueue::end()
{
    m_finished = true;
    QTimer::singleShot(0, this, [this] {
        if (auto done = std::exchange(m_done, {}))
            done();
    });
}

} // namespace Quenor
