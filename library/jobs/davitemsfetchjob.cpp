// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include <Quenor/davitemsfetchjob.h>

#include "dialects/davprotocolbase_p.h"
#include "dialects/multistatusreader_p.h"
#include "framework/davjobbase_p.h"
#include "framework/davprotocolregistry_p.h"
#include "framework/davrequestfactory_p.h"
#include "jobs/davurlresolution_p.h"

#include <Orvel/orvelio.h>

#include <QMap>

#include <memory>
#include <utility>

using namespace Qt::StringLiterals;

namespace Quenor {

class DavItemsFetchJobPrivate : public DavJobBasePrivate
{
public:
    void multigetFinished(OrvelJob *job, MultistatusReader &reader);
    void readResponse(const DavResponseRead &response, const HrefResolver &hrefs);

    DavUrl collectionUrl;
    QStringList urls;
    // Keyed by display URL, so lookups need no user information.
    QMap<QString, DavItem> items;
    // What the answer listed so far; taken only once it is complete.
    QList<std::pair<QString, DavItem>> pending;
    QStringList tooLarge; // of the answer read so far
    QStringList tooLargeItems; // once the answer is complete

    Q_DECLARE_PUBLIC(DavItemsFetchJob)
};

static const DavMultigetProtocol *multigetDialect(Protocol protocol)
{
    return dynamic_cast<const DavMultigetProtocol *>(protocolFor(protocol));
}

void DavItemsFetchJobPrivate::readResponse(const DavResponseRead &response, const HrefResolver &hrefs)
{
    // Only the first propstat counts here.
    if (response.propstats.isEmpty() || !response.propstats.constFirst().isSuccess()) {
        return;
    }
    const DavPropstatRead &propstat = response.propstats.constFirst();
    if (propstat.dataTooLarge) {
        tooLarge.append(hrefs.resolveDavUrl(response.href, collectionUrl.protocol()).toDisplayString());
        return;
    }
    // All of the element's character data: a parser may hand it over in
    // several text and CDATA pieces.
    if (propstat.data.isEmpty()) {
        return;
    }
    const DavUrl itemUrl = hrefs.resolveDavUrl(response.href, collectionUrl.protocol());
    // The key is kept with the item: without the room QUrl's rendering leaves.
    QString key = itemUrl.toDisplayString();
    key.squeeze();
    pending.append({ std::move(key), DavItem(itemUrl, QString(), propstat.dataBytes(), propstat.etag) });
}

void DavItemsFetchJobPrivate::multigetFinished(OrvelJob *job, MultistatusReader &reader)
{
    const auto *request = qobject_cast<OrvelIO::DavJob *>(job);
    const int responseCode = responseCodeOf(request);
    if (recordAnswerTooLong(request, reader, responseCode)) {
        emitResult();
        return;
    }
    if (isFailedRequest(request, responseCode)) {
        recordTransferFailure(ErrRequest, responseCode, request);
        emitResult();
        return;
    }
    if (!finishMultistatus(request, reader)) {
        recordUnreadableAnswer(responseCode, reader);
    } else {
        // A later response for the same URL replaces the earlier one.
        for (auto &[key, item] : pending) {
            items.insert(key, std::move(item));
        }
        tooLargeItems = tooLarge;
    }
    pending.clear();
    emitResult();
}

DavItemsFetchJob::DavItemsFetchJob(const DavUrl &collectionUrl, const QStringList &urls, QObject *parent)
    : DavJobBase(new DavItemsFetchJobPrivate, parent)
{
    Q_D(DavItemsFetchJob);
    d->collectionUrl = collectionUrl;
    d->urls = urls;
}

DavItemsFetchJob::~DavItemsFetchJob() = default;

void DavItemsFetchJob::start()
{
    Q_D(DavItemsFetchJob);
    const DavMultigetProtocol *dialect = multigetDialect(d->collectionUrl.protocol());
    if (!dialect) {
        d->setError(ErrNoMultiget);
        d->setErrorTextFromDavError();
        d->emitResultLater();
        return;
    }

    QString body;
    {
        const BuilderPtr builder = dialect->multigetQueryBuilder(d->urls);
        body = builder->buildDocument().toString(1);
    }
    auto *request = d->track(createReportRequest(d->collectionUrl.url(), body, u"0"_s));
    request->addMetaData(u"PropagateHttpHeader"_s, u"true"_s);
    const HrefResolver hrefs(request->url(), d->collectionUrl.url(), HrefResolver::WithCredentialsOf);
    auto reader = std::make_shared<MultistatusReader>([d, hrefs](const DavResponseRead &response) {
        d->readResponse(response, hrefs);
    });
    reader->setDataProperty(dialect->dataNamespace(), dialect->dataElementName());
    streamAnswer(request, this, reader);
    connect(request, &OrvelJob::result, this, [d, reader](OrvelJob *job) {
        d->multigetFinished(job, *reader);
    });
    // Now rather than from the event loop, where it would wait behind the
    // data of answers already arriving.
    request->start();
}

QStringList DavItemsFetchJob::tooLargeItems() const
{
    Q_D(const DavItemsFetchJob);
    return d->tooLargeItems;
}

QList<DavItem> DavItemsFetchJob::items() const
{
    Q_D(const DavItemsFetchJob);
    return d->items.values();
}

DavItem DavItemsFetchJob::item(const QString &url) const
{
    Q_D(const DavItemsFetchJob);
    return d->items.value(url);
}

} // namespace Quenor
