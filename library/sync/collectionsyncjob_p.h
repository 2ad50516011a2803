// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#pragma once

#include <Quenor/collectionsyncjob.h>

#include "framework/davjobbase_p.h"
#include "requestgate_p.h"
#include "synccontainment_p.h"
#include "synccontext_p.h"
#include "syncdownloads_p.h"
#include "syncuploadqueue_p.h"

#include <QSet>

#include <functional>
#include <memory>

namespace Quenor {

struct KeptBudget;

// The parts of a collection's sync: begin, plan and act in
// collectionsyncjob.cpp, the server's listing in collectionsynclisting.cpp.
class CollectionSyncJobPrivate : public DavJobBasePrivate
{
public:
    CollectionSyncJobPrivate(const DavCollection &collection, LocalStore *store, SyncStateStore *state)
        : context(collection, store, state)
    { }

    void begin();
    bool prepareStore();
    bool listLocal();
    void leaveOutsiders();
    void outside(const QString &href);
    void confirmShown();
    bool localUnchanged() const;
    void learnUids();
    void listRemote();
    void listRemoteNow(bool unchangedHere);
    void listFully(bool propfind = false);
    bool sameOrigin(const QUrl &url) const;
    // Takes a listing's items into the plan's input.
    void take(const QList<DavItem> &items, bool withData);
    // Whether the plan's input takes the listed `item` (an href of another
    // server or collection is counted or named instead); its href.
    bool admit(const DavItem &item, QString *href);
    // An item of a first listing as it arrives, written ahead; what stays
    // of it here is charged to `budget`, the listing job's.
    void received(const DavItem &item, KeptBudget &budget);
    void makeDownloads();
    void planned();
    void checkUploads();
    void runActions();
    void runDownloads();
    void actionEnded();
    void finish();
    void fail(CollectionSyncResult::Code code, const QString &text);

    SyncContext context;
    const QUrl collectionUrl { context.collection.url().url() }; // built once
    SyncContainment::Members members { collectionUrl };
    bool knownBefore = false;
    bool hadItems = false; // the state knew items of it at the start
    SyncCollectionState stored;
    SyncPlanInput input;
    SyncPlan plan;
    QString newToken;
    int foreign = 0; // items listed on another server
    QSet<QString> outsiders; // hrefs not below the collection, named once
    QSet<QString> streamed; // hrefs written ahead
    std::unique_ptr<SyncUploadQueue> uploads;
    std::unique_ptr<SyncDownloads> downloads;
    QList<SyncAction> downloadsLeft;
    int maxConnections = 6;
    // Shared with the other jobs talking to the same server; a place in it
    // is held while listing, for each upload, and while downloading.
    std::shared_ptr<RequestGate> gate;
    std::unique_ptr<RequestGate::Ticket> ticket;
    int done = 0;
    bool finished = false;

    // A job this one starts: tracked, and bound as this one is.
    template<typename Job> Job *sub(Job *job)
    {
        SyncContext::applyBounds(q_ptr, job);
        return track(job);
    }

    Q_DECLARE_PUBLIC(CollectionSyncJob)
};

} // namespace Quenor
