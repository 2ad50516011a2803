// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#pragma once

#include "synccontext_p.h"

#include <Quenor/davitem.h>

#include <QList>
#include <QObject>

#include <functional>

class OrvelJob;

namespace Quenor {

/*
 * Carries out the actions of a plan that change the local side: fetches
 * what is new or changed there (multigets in batches that halve when
 * refused; what an answer left out again in a smaller batch, then alone;
 * single GETs where the protocol has no multiget), checks each body, writes
 * it with compare-and-swap on the revision the plan saw, removes what went
 * there, and commits the store once per batch. The state learns an item
 * only once the store committed it. An entry that changed or went here
 * while the run worked is left for the next run, never overwritten or
 * brought back.
 */
class SyncDownloads : public QObject
{
public:
    SyncDownloads(SyncContext &context, std::function<void(OrvelJob *)> track);

    // Carries out `actions` (Download and DeleteHere only); `done` is called
    // from the event loop once all ended.
    void run(const QList<SyncAction> &actions, std::function<void()> done);

    static constexpr int batchSize = 200;

private:
    void removeAll();
    void nextBatch();
    void fetchSingle();
    void store(const SyncAction &action, const DavItem &fetched);
    void commit();
    void end();

    struct Written
    {
        SyncAction action;
        QString id;
        QByteArray revision;
        QByteArray etag;
        QString uid;
    };

    SyncContext &m_context;
    std::function<void(OrvelJob *)> m_track;
    std::function<void()> m_done;
    QList<SyncAction> m_downloads;
    QList<SyncAction> m_removals;
    QList<SyncAction> m_missing; // left out of an answer: asked for again
    QList<SyncAction> m_single; // left for one GET each
    QList<Written> m_written; // since the last commit
    qsizetype m_next = 0;
    int m_size = batchSize; // of the next multiget
};

} // namespace Quenor
