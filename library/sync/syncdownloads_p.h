// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#pragma once

#include "synccontext_p.h"

#include <Quenor/davitem.h>

#include <QHash>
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

    // Writes an item of a first listing while the listing still arrives
    // (only where the store holds the writes, SyncContext::holdWrites): what
    // the plan would do with it, done ahead and reported only once the plan
    // is there. run() takes it for the plan's download of `href`; whatever
    // the plan does not download that way is discarded.
    void writeAhead(const QString &href, const DavItem &item);
    // Forgets what was written ahead (the store discarded it).
    void forgetAhead();

    static constexpr int batchSize = 200;

private:
    void removeAll();
    void nextBatch();
    void fetchSingle();
    void store(const SyncAction &action, const DavItem &fetched);
    // Written ahead: how the plan's download fares that it stands for.
    struct Ahead;
    bool write(const SyncAction &action, const DavItem &fetched, Ahead *ahead);
    void takeAhead();
    void commit();
    // A commit between batches; none where the store holds the writes.
    void commitBatch();
    void end();

    struct Written
    {
        SyncAction action;
        QString id;
        QByteArray revision;
        QByteArray etag;
        QString uid;
    };

    struct Ahead
    {
        SyncAction action;
        bool written = false;
        Written done; // when written
        SyncItemOutcome::Code code = SyncItemOutcome::Done; // else
        QString errorText;
    };

    SyncContext &m_context;
    QHash<QString, Ahead> m_ahead; // by href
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
