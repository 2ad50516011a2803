// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#pragma once

#include "requestgate_p.h"
#include "synccontext_p.h"

#include <QHash>
#include <QList>
#include <QObject>

#include <functional>
#include <memory>

class OrvelJob;

namespace Quenor {

/*
 * Carries out the actions of a plan that go to the server, those of
 * different items side by side, as many at a time as the origin's gate
 * lets through. The order of the plan holds where it matters: the actions
 * of one item (by href, local id or UID) one after the other, and a
 * deletion there before the creation of an item with the same UID (of any
 * creation whose UID is not known). Once all ended, the etags the answers
 * did not give are fetched with one multiget (per batch) instead of a GET
 * each.
 */
class SyncUploadQueue : public QObject
{
public:
    SyncUploadQueue(
        SyncContext &context, std::shared_ptr<RequestGate> gate, std::function<void(OrvelJob *)> track);

    // Carries out `actions` (none a Download or DeleteHere, in plan order);
    // `ended` is called after each, `done` from the event loop once all
    // ended. After a journal failure (context.broken) nothing more starts.
    void run(const QList<SyncAction> &actions, std::function<void()> ended, std::function<void()> done);
    // Asked before anything new starts: true once the job was killed.
    void setStopped(std::function<bool()> stopped) { m_stopped = std::move(stopped); }

    // Hrefs of one multiget for the missing etags.
    static constexpr int etagBatch = 200;

private:
    void startMore();
    // The first waiting action that may start now, or -1.
    qsizetype nextStartable() const;
    void launch(qsizetype index, std::shared_ptr<RequestGate::Ticket> ticket);
    static QStringList keysOf(const SyncAction &action);
    static bool needsRequest(const SyncAction &action);
    void fetchEtags();
    void end();
    bool mayStart() const { return !m_context.broken && !(m_stopped && m_stopped()); }

    SyncContext &m_context;
    std::shared_ptr<RequestGate> m_gate;
    std::function<void(OrvelJob *)> m_track;
    std::function<void()> m_ended;
    std::function<void()> m_done;
    std::function<bool()> m_stopped;
    QList<SyncAction> m_waiting;
    QHash<QString, int> m_busy; // keys of the actions running, with their count
    int m_deletionsRunning = 0;
    int m_running = 0;
    bool m_asking = false; // a place is asked of the gate
    bool m_finished = false;
};

} // namespace Quenor
