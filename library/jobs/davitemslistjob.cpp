// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include <Quenor/davitemslistjob.h>
#include <Quenor/etagcache.h>

#include "dialects/davprotocolbase_p.h"
#include "dialects/multistatusreader_p.h"
#include "framework/davjobbase_p.h"
#include "framework/davprotocolregistry_p.h"
#include "framework/davrequestfactory_p.h"
#include "jobs/davurlresolution_p.h"
#include "jobs/displaykeyset_p.h"
#include "jobs/etagcache_p.h"

#include <Orvel/orvelio.h>

#include <QDomDocument>
#include <QHash>
#include <QSet>
#include <QVariant>

using namespace Qt::StringLiterals;

namespace Quenor {

class DavItemsListJobPrivate : public DavJobBasePrivate
{
public:
    void listingFinished(OrvelJob *job, MultistatusReader &reader);
    void readResponse(const DavResponseRead &response, const HrefResolver &hrefs, QList<DavItem> &found);
    void recomputeDeletedItems();

    DavUrl url;
    std::shared_ptr<EtagCache> cache;
    QStringList mimeTypeFilter;
    QString rangeStart;
    QString rangeEnd;
    QList<DavItem> items;
    // Cache keys of `items`, across all answers: the first answer to list a
    // URL wins.
    DisplayKeySet listedKeys { [this](qsizetype position) {
        return items.at(position).url().toDisplayString();
    } };
    // The listed keys the cache holds, as the cache's own strings (shared,
    // not copied), for finding the cached items not listed.
    QSet<QString> listedCachedKeys;
    QList<DavItem> changedItems;
    QStringList deletedItems;
    // What each answer in flight listed so far; taken once it is complete.
    QHash<const OrvelJob *, QList<DavItem>> pending;
    int outstandingRequests = 0;

    Q_DECLARE_PUBLIC(DavItemsListJob)
};

void DavItemsListJobPrivate::readResponse(
    const DavResponseRead &response, const HrefResolver &hrefs, QList<DavItem> &found)
{
    const DavPropstatRead *propstat = response.lastSuccessfulPropstat();
    // The listed collection itself, or one below it.
    if (!propstat || propstat->isCollection) {
        return;
    }
    found.append(
        DavItem(hrefs.resolveDavUrl(response.href, url.protocol()), QString(), QByteArray(), propstat->etag));
}

void DavItemsListJobPrivate::recomputeDeletedItems()
{
    deletedItems.clear();
    if (!cache) {
        return;
    }
    const QHash<QString, QString> etags = EtagCachePrivate::etagMap(*cache);
    for (auto it = etags.keyBegin(); it != etags.keyEnd(); ++it) {
        // A key the cache took while the listing ran is found the long way.
        if (!listedCachedKeys.contains(*it) && !listedKeys.contains(*it)) {
            deletedItems.append(*it);
        }
    }
    deletedItems.sort();
}

void DavItemsListJobPrivate::listingFinished(OrvelJob *job, MultistatusReader &reader)
{
    const auto *request = qobject_cast<OrvelIO::DavJob *>(job);
    QList<DavItem> found = pending.take(job);
    const int responseCode = responseCodeOf(request);
    if (recordAnswerTooLong(request, reader, responseCode)) {
        // Nothing else to do: the job has failed.
    } else if (isFailedRequest(request, responseCode)) {
        // The other answers still count; the last failure is the one kept.
        recordTransferFailure(ErrRequest, responseCode, request);
    } else if (!finishMultistatus(request, reader)) {
        // An answer that cannot be read lists nothing, and says so: taken for
        // an empty listing it would make every cached item look deleted.
        recordUnreadableAnswer(responseCode, reader);
    } else {
        const QString mimeType = request->property("itemsMimeType").toString();
        // Shared with the cache while this loop runs, which does not change it.
        const QHash<QString, QString> etags
            = cache ? EtagCachePrivate::etagMap(*cache) : QHash<QString, QString>();
        const QSet<QString> outOfDate = cache ? EtagCachePrivate::changedSet(*cache) : QSet<QString>();
        items.reserve(items.size() + found.size());
        for (DavItem &item : found) {
            const QString key = item.url().toDisplayString();
            if (!listedKeys.insert(key, items.size())) {
                continue;
            }
            item.setContentType(mimeType);
            items.append(std::move(item));
            const DavItem &listed = items.constLast();
            // Without a cache every item is new.
            if (!cache) {
                changedItems.append(listed);
                continue;
            }
            const auto cached = etags.constFind(key);
            if (cached != etags.cend()) {
                listedCachedKeys.insert(cached.key());
            }
            // A mark of the application's counts whatever the etag says.
            if (cached == etags.cend() || *cached != listed.etag() || outOfDate.contains(key)) {
                changedItems.append(listed);
            }
        }
    }

    if (--outstandingRequests == 0) {
        recomputeDeletedItems();
        emitResult();
    }
}

DavItemsListJob::DavItemsListJob(const DavUrl &url, const std::shared_ptr<EtagCache> &cache, QObject *parent)
    : DavJobBase(new DavItemsListJobPrivate, parent)
{
    Q_D(DavItemsListJob);
    d->url = url;
    d->cache = cache;
}

DavItemsListJob::~DavItemsListJob() = default;

void DavItemsListJob::setContentMimeTypes(const QStringList &types)
{
    Q_D(DavItemsListJob);
    d->mimeTypeFilter = types;
}

void DavItemsListJob::setTimeRange(const QString &start, const QString &end)
{
    Q_D(DavItemsListJob);
    d->rangeStart = start;
    d->rangeEnd = end;
}

void DavItemsListJob::start()
{
    Q_D(DavItemsListJob);
    // An unknown protocol has no dialect and hence nothing to list with.
    const DavProtocolBase *dialect = protocolFor(d->url.protocol());
    const QList<BuilderPtr> builders = dialect ? dialect->itemListQueryBuilders() : QList<BuilderPtr>();

    for (const BuilderPtr &builder : builders) {
        if (!d->rangeStart.isEmpty()) {
            builder->setParameter(u"start"_s, d->rangeStart);
        }
        if (!d->rangeEnd.isEmpty()) {
            builder->setParameter(u"end"_s, d->rangeEnd);
        }
        const QDomDocument document = builder->buildDocument();
        const QString mimeType = builder->itemMimeType();
        if (!d->mimeTypeFilter.isEmpty() && !d->mimeTypeFilter.contains(mimeType)) {
            continue;
        }

        ++d->outstandingRequests;
        const QString body = document.toString(1);
        OrvelIO::DavJob *request = nullptr;
        if (dialect->useReport()) {
            request = d->track(createReportRequest(d->url.url(), body, u"1"_s));
            request->setProperty("davType", u"report"_s);
        } else {
            request = d->track(createPropFindRequest(d->url.url(), body, u"1"_s));
            request->setProperty("davType", u"propFind"_s);
        }
        request->addMetaData(u"PropagateHttpHeader"_s, u"true"_s);
        request->setProperty("itemsMimeType", mimeType);
        const HrefResolver hrefs(
            request->url().adjusted(QUrl::RemoveUserInfo), d->url.url(), HrefResolver::WithCredentialsOf);
        auto reader
            = std::make_shared<MultistatusReader>([d, request, hrefs](const DavResponseRead &response) {
                  d->readResponse(response, hrefs, d->pending[request]);
              });
        streamAnswer(request, this, reader);
        connect(request, &OrvelJob::result, this, [d, reader](OrvelJob *job) {
            d->listingFinished(job, *reader);
        });
    }

    if (d->outstandingRequests == 0) {
        d->setError(ErrItemListMimeTypes);
        d->setErrorTextFromDavError();
        d->emitResultLater();
    }
}

QList<DavItem> DavItemsListJob::items() const
{
    Q_D(const DavItemsListJob);
    return d->items;
}

QList<DavItem> DavItemsListJob::changedItems() const
{
    Q_D(const DavItemsListJob);
    return d->changedItems;
}

QStringList DavItemsListJob::deletedItems() const
{
    Q_D(const DavItemsListJob);
    return d->deletedItems;
}

} // namespace Quenor
