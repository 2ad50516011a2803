// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
// A collection's sync: the server's listing, and the items of a first one
// written while it arrives.
#include "collectionsyncjob_p.h"

#include <Quenor/davitemslistjob.h>
#include <Quenor/davitemsqueryjob.h>
#include <Quenor/davsynccollectionjob.h>
#include <Quenor/protocolinfo.h>

#include "dialects/multistatusreader_p.h"
#include "synclimits_p.h"

using namespace Qt::StringLiterals;

namespace Quenor {

bool CollectionSyncJobPrivate::sameOrigin(const QUrl &url) const
{
    const QUrl &collection = collectionUrl;
    const auto defaultPort = [](const QUrl &u) {
        return u.scheme() == u"https"_s ? 443 : 80;
    };
    return url.scheme() == collection.scheme()
        && url.host().compare(collection.host(), Qt::CaseInsensitive) == 0
        && url.port(defaultPort(url)) == collection.port(defaultPort(collection));
}

bool CollectionSyncJobPrivate::admit(const DavItem &item, QString *href)
{
    const QUrl url = item.url().url();
    // An href may name any server; fetching it there would hand it the
    // credentials.
    if (!sameOrigin(url)) {
        ++foreign;
        return false;
    }
    // As SyncContext::hrefOf() has it, from the URL built once.
    *href = url.toDisplayString(QUrl::RemoveUserInfo);
    // Another collection's item (or the collection itself, or a parent)
    // is never mirrored here nor deleted through this one.
    if (!members.contains(url)) {
        outside(*href);
        return false;
    }
    input.remote.append({ *href, item.etag().toUtf8() });
    return true;
}

void CollectionSyncJobPrivate::take(const QList<DavItem> &items, bool withData)
{
    for (const DavItem &item : items) {
        QString href;
        if (admit(item, &href) && withData && !item.data().isEmpty())
            context.prefetched.insert(href, item);
    }
}

namespace {

// About what a first listing's item written ahead leaves in memory until the
// plan, beside its file: its href and etag in the plan's input, the record
// of what was written, and the store's path, name and hash entries for the
// file and in its batch (measured near 2.4 KiB for an href of 43 characters
// in a folder path of 60). Rather more than less, as paths may be longer:
// it is charged against the listing's bound on what is kept.
qint64 keptAhead(const QString &href)
{
    return 3072 + 16 * href.size();
}

} // namespace

void CollectionSyncJobPrivate::received(const DavItem &item, KeptBudget &budget)
{
    // A first listing of a collection new to the store: whatever the plan
    // makes of the listing, an item it names first with its data is a
    // download of a new item, so it is written now; the plan then takes it
    // or the store drops it, and nothing is in sight before the commit
    // after the plan was carried out.
    QString href;
    const bool admitted = admit(item, &href);
    // The listing fails, as over its size limit, once that passes the bound
    // of what its answer may leave here (an answer without end).
    budget.spent += keptAhead(href.isEmpty() ? item.url().url().path() : href);
    if (!admitted || item.data().isEmpty() || streamed.contains(href))
        return;
    streamed.insert(href);
    downloads->writeAhead(href, item);
}

void CollectionSyncJobPrivate::makeDownloads()
{
    if (!downloads) {
        downloads = std::make_unique<SyncDownloads>(context, [this](OrvelJob *job) {
            sub(job);
        });
    }
}

void CollectionSyncJobPrivate::listRemote()
{
    const DavCollection &collection = context.collection;
    // The markers come from the discovery, read before anything of this
    // run: a change after it is seen next time.
    const bool markersUnchanged = !stored.syncToken.isEmpty()
        ? collection.syncToken() == stored.syncToken
        : !stored.ctag.isEmpty() && collection.CTag() == stored.ctag;
    const bool unchangedHere = localUnchanged();
    // The markers of a collection a listing emptied were not kept (finish()),
    // so such a one is listed again.
    if (knownBefore && markersUnchanged && unchangedHere) {
        input.remoteIsDelta = true;
        newToken = stored.syncToken.isEmpty() ? collection.syncToken() : stored.syncToken;
        if (context.collection.CTag().isEmpty())
            context.collection.setCTag(stored.ctag);
        planned();
        return;
    }
    gate->acquire(q_ptr, [this, unchangedHere](std::unique_ptr<RequestGate::Ticket> granted) {
        // Nothing new goes out for a job killed meanwhile.
        if (q_ptr->isFinished())
            return;
        ticket = std::move(granted);
        listRemoteNow(unchangedHere);
    });
}

void CollectionSyncJobPrivate::listRemoteNow(bool unchangedHere)
{
    const DavCollection &collection = context.collection;
    const bool reports = ProtocolInfo::useMultiget(collection.url().protocol());
    if (reports && input.last.isEmpty() && !context.dryRun) {
        // A first sync: one query that brings the data too.
        auto *job = sub(new DavItemsQueryJob(collection.url()));
        const bool ahead = context.holdWrites && !knownBefore;
        if (ahead) {
            makeDownloads();
            job->setKeepItems(false);
            QObject::connect(job, &DavItemsQueryJob::itemReceived, q_ptr,
                [this, budget = DavJobBasePrivate::keptBudgetOf(job)](const DavItem &item) {
                    received(item, *budget);
                });
        }
        // What the listing's items told before it failed is taken back.
        const qsizetype outcomesBefore = context.result.outcomes.size();
        const int skippedBefore = context.result.skipped;
        QObject::connect(job, &OrvelJob::result, q_ptr,
            [this, job, ahead, outcomesBefore, skippedBefore, outsidersBefore = outsiders] {
                if (ahead && job->error() != 0) {
                    // Nothing of an answer not read to its end stays.
                    context.store->discardWrites(context.key);
                    downloads->forgetAhead();
                    streamed.clear();
                    input.remote.clear();
                    foreign = 0;
                    outsiders = outsidersBefore;
                    context.result.outcomes.resize(outcomesBefore);
                    context.result.skipped = skippedBefore;
                }
                if (job->error() != 0) {
                    // A server that answers the query with an error status may
                    // just not know it, or find it too big (a timeout says the
                    // same); one that broke off or sent junk is no better at
                    // listings.
                    if (SyncLimits::mayBeTooBig(job))
                        listFully();
                    else
                        fail(CollectionSyncResult::ListingFailed, job->errorText().simplified());
                    return;
                }
                if (!ahead)
                    take(job->items(), true);
                newToken = context.collection.syncToken();
                planned();
            });
        job->start();
        return;
    }
    if (!reports || (stored.syncToken.isEmpty() && collection.syncToken().isEmpty())) {
        listFully();
        return;
    }
    const QString token = knownBefore ? stored.syncToken : QString();
    auto *job = sub(new DavSyncCollectionJob(collection.url(), token));
    // Without local changes to send first, the changes come with their data.
    const bool withData = !token.isEmpty() && unchangedHere && !context.dryRun;
    job->setFetchData(withData);
    QObject::connect(job, &OrvelJob::result, q_ptr, [this, job, token, withData] {
        if (job->error() != 0) {
            // An expired token or a server without the report: a full
            // listing. Some servers (Xandikos) answer a token they do not
            // know with a 500.
            if (job->error() == ErrSyncTokenInvalid || job->error() == ErrSyncNotSupported
                || SyncLimits::mayBeTooBig(job))
                listFully();
            else
                fail(CollectionSyncResult::ListingFailed, job->errorText().simplified());
            return;
        }
        input.remoteIsDelta = !token.isEmpty();
        take(job->changedItems(), withData);
        input.remoteRemoved = job->removedItems();
        newToken = job->syncToken();
        planned();
    });
    job->start();
}

void CollectionSyncJobPrivate::listFully(bool propfind)
{
    input.remote.clear();
    input.remoteRemoved.clear();
    input.remoteIsDelta = false;
    context.prefetched.clear();
    foreign = 0;
    const DavUrl url = context.collection.url();
    // CalDAV lists with calendar queries of etags; CardDAV and GroupDAV
    // with a PROPFIND already.
    const bool reports = url.protocol() == Protocol::CalDav;
    // A PROPFIND of depth 1 lists what a query of etags lists, and no
    // server limits it the way it limits queries.
    auto *job = sub(
        new DavItemsListJob(propfind && reports ? DavUrl(url.url(), Protocol::GroupDav) : url, nullptr));
    QObject::connect(job, &OrvelJob::result, q_ptr, [this, job, propfind, reports] {
        if (job->error() != 0 && reports && !propfind && SyncLimits::mayBeTooBig(job)) {
            listFully(true);
            return;
        }
        if (job->error() != 0) {
            fail(CollectionSyncResult::ListingFailed, job->errorText().simplified());
            return;
        }
        take(job->items(), false);
        newToken = context.collection.syncToken();
        planned();
    });
    job->start();
}

} // namespace Quenor
