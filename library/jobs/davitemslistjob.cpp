#include <Quenor/davitemslistjob.h>
#include <Quenor/etagcache.h>

#include "dialects/davprotocolbase_p.h"
#include "dialects/xmlhelpers_p.h"
#include "framework/davjobbase_p.h"
#include "framework/davprotocolregistry_p.h"
#include "framework/davrequestfactory_p.h"
#include "jobs/davpropstat_p.h"
#include "jobs/davurlresolution_p.h"
#include "jobs/etagcache_p.h"

#include <Orvel/orvelio.h>

#include <QDomDocument>
#include <QDomNodeList>
#include <QSet>
#include <QVariant>

using namespace Qt::StringLiterals;

namespace Quenor {

class DavItemsListJobPrivate : public DavJobBasePrivate
{
public:
    void listingFinished(OrvelJob *job);
    void readResponse(const QDomElement &response, const QUrl &baseUrl, const QString &mimeType);
    void recomputeDeletedItems();

    DavUrl url;
    std::shared_ptr<EtagCache> cache;
    QStringList mimeTypeFilter;
    QString rangeStart;
    QString rangeEnd;
    QList<DavItem> items;
    // Cache keys taken so far, across all answers: the first answer to list
    // a URL wins.
    QSet<QString> seenUrls;
    QList<DavItem> changedItems;
    QStringList deletedItems;
    int outstandingRequests = 0;
};

void DavItemsListJobPrivate::readResponse(
    const QDomElement &response, const QUrl &baseUrl, const QString &mimeType)
{
    const QString davNS = u"DAV:"_s;
    const QDomElement propstat = lastSuccessfulPropstat(response);
    if (propstat.isNull()) {
        return;
    }
    const QDomElement prop = firstChildNS(propstat, davNS, u"prop"_s);
    const QDomElement resourceType = firstChildNS(prop, davNS, u"resourcetype"_s);
    // The listed collection itself, or one below it.
    if (!resourceType.isNull() && !firstChildNS(resourceType, davNS, u"collection"_s).isNull()) {
        return;
    }

    const QString href = firstChildNS(response, davNS, u"href"_s).text();
    const QUrl location = resolveDavReference(baseUrl, href).adjusted(QUrl::RemoveUserInfo);
    const QString key = location.toDisplayString();
    if (seenUrls.contains(key)) {
        return;
    }
    seenUrls.insert(key);

    const QString etag = firstChildNS(prop, davNS, u"getetag"_s).text();
    const DavItem item(
        DavUrl(withCredentialsOf(location, url.url()), url.protocol()), mimeType, QByteArray(), etag);
    items.append(item);
    // Without a cache every item is new.
    if (!cache || cache->etagChanged(key, etag)) {
        changedItems.append(item);
    }
}

void DavItemsListJobPrivate::recomputeDeletedItems()
{
    deletedItems.clear();
    if (!cache) {
        return;
    }
    const QMap<QString, QString> etags = EtagCachePrivate::etagMap(*cache);
    for (auto it = etags.keyBegin(); it != etags.keyEnd(); ++it) {
        if (!seenUrls.contains(*it)) {
            deletedItems.append(*it);
        }
    }
}

void DavItemsListJobPrivate::listingFinished(OrvelJob *job)
{
    const auto *request = qobject_cast<OrvelIO::DavJob *>(job);
    const int responseCode = responseCodeOf(request);
    if (isFailedRequest(request, responseCode)) {
        // The other answers still count; the last failure is the one kept.
        recordTransferFailure(ErrRequest, responseCode, request);
    } else {
        const QString mimeType = request->property("itemsMimeType").toString();
        QDomDocument document;
        // An answer that cannot be read lists nothing, and says so: taken for
        // an empty listing it would make every cached item look deleted.
        if (!readMultistatus(request, request->responseData(), document)) {
            recordUnreadableAnswer(responseCode);
        } else {
            const QString davNS = u"DAV:"_s;
            const QUrl baseUrl = request->url().adjusted(QUrl::RemoveUserInfo);
            const QDomElement root = document.documentElement();
            for (QDomElement response = firstChildNS(root, davNS, u"response"_s); !response.isNull();
                 response = nextSiblingNS(response, davNS, u"response"_s)) {
                readResponse(response, baseUrl, mimeType);
            }
        }
    }

    recomputeDeletedItems();
    if (--outstandingRequests == 0) {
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
            request = createReportRequest(d->url.url(), body, u"1"_s);
            request->setProperty("davType", u"report"_s);
        } else {
            request = createPropFindRequest(d->url.url(), body, u"1"_s);
            request->setProperty("davType", u"propFind"_s);
        }
        request->addMetaData(u"PropagateHttpHeader"_s, u"true"_s);
        request->setProperty("itemsMimeType", mimeType);
        connect(request, &OrvelJob::result, this, [d](OrvelJob *job) {
            d->listingFinished(job);
        });
    }

    if (d->outstandingRequests == 0) {
        d->setError(ErrItemListMimeTypes);
        d->setErrorTextFromDavError();
        d->emitResult();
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
