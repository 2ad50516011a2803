// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include <Quenor/davitemsqueryjob.h>

#include "dialects/davprotocolbase_p.h"
#include "dialects/multistatusreader_p.h"
#include "framework/davjobbase_p.h"
#include "framework/davprotocolregistry_p.h"
#include "framework/davrequestfactory_p.h"
#include "jobs/davitemchanges_p.h"
#include "jobs/davurlresolution_p.h"
#include "values/davlogging_p.h"

#include <Orvel/orvelio.h>

#include <memory>

using namespace Qt::StringLiterals;

namespace Quenor {

class DavItemsQueryJobPrivate : public DavJobBasePrivate
{
public:
    void sendRequest(const BuilderPtr &builder);
    // `self` is baseUrl without its trailing slash: the collection's own URL
    // as the responses are compared with it.
    void readResponse(
        const DavResponseRead &response, const QUrl &baseUrl, const QUrl &self, const HrefResolver &hrefs);
    void requestFinished(OrvelIO::DavJob *request, MultistatusReader &reader);

    DavUrl url;
    bool fetchData = true;
    bool keepItems = true;
    QString rangeStart;
    QString rangeEnd;
    const DavMultigetProtocol *dialect = nullptr;
    DavItemChanges found;
    int outstandingRequests = 0;
    bool failed = false;

    Q_DECLARE_PUBLIC(DavItemsQueryJob)
};

void DavItemsQueryJobPrivate::sendRequest(const BuilderPtr &builder)
{
    Q_Q(DavItemsQueryJob);
    ++outstandingRequests;
    OrvelIO::DavJob *request
        = track(createReportRequest(url.url(), builder->buildDocument().toString(1), u"1"_s));
    request->addMetaData(u"PropagateHttpHeader"_s, u"true"_s);

    const QUrl baseUrl = url.url().adjusted(QUrl::RemoveUserInfo);
    const HrefResolver hrefs(baseUrl, url.url(), HrefResolver::WithCredentialsOf);
    auto reader = std::make_shared<MultistatusReader>(
        [this, baseUrl, self = baseUrl.adjusted(QUrl::StripTrailingSlash), hrefs](
            const DavResponseRead &response) {
            readResponse(response, baseUrl, self, hrefs);
        });
    if (fetchData) {
        reader->setDataProperty(dialect->dataNamespace(), dialect->dataElementName());
    }
    streamAnswer(request, q, reader);
    if (!keepItems) {
        // Nothing of the answer stays here: the caller takes each item.
        reader->setKeptBudget(nullptr);
    }
    QObject::connect(request, &OrvelJob::result, q, [this, reader](OrvelJob *job) {
        requestFinished(qobject_cast<OrvelIO::DavJob *>(job), *reader);
    });
    // Now rather than from the event loop, where it would wait behind the
    // data of answers already arriving.
    request->start();
}

void DavItemsQueryJobPrivate::readResponse(
    const DavResponseRead &response, const QUrl &baseUrl, const QUrl &self, const HrefResolver &hrefs)
{
    if (failed) {
        return;
    }
    const DavPropstatRead *propstat = response.lastSuccessfulPropstat();
    const QString href = response.href.trimmed();
    // The collection itself, or one below it, is no item.
    if (!propstat || propstat->isCollection || href.isEmpty()) {
        return;
    }
    QUrl location = resolveDavReference(baseUrl, href);
    // An absolute path, as servers write hrefs, keeps baseUrl's (absent)
    // user information: only a full URL can bring some.
    if (!href.startsWith(u'/')) {
        location = location.adjusted(QUrl::RemoveUserInfo);
    }
    // Some servers (Xandikos) list the collection itself in a Depth 1 query.
    if (location.adjusted(QUrl::StripTrailingSlash) == self) {
        return;
    }
    Q_Q(DavItemsQueryJob);
    // The same URL as withCredentialsOf(location, url.url()), kept as the
    // answer's origin and the href's path rather than a QUrl of its own.
    const DavUrl itemUrl = hrefs.resolveDavUrl(href, url.protocol());
    const DavItem item(itemUrl, QString(), propstat->dataBytes(), propstat->etag);
    Q_EMIT q->itemReceived(item);
    if (keepItems) {
        // Kept with the item: without the room QUrl's rendering leaves.
        QString key = location.toDisplayString();
        key.squeeze();
        found.addItem(key, item);
    }
}

void DavItemsQueryJobPrivate::requestFinished(OrvelIO::DavJob *request, MultistatusReader &reader)
{
    const int responseCode = responseCodeOf(request);
    if (!failed) {
        if (recordAnswerTooLong(request, reader, responseCode)) {
            failed = true;
        } else if (isFailedRequest(request, responseCode)) {
            failed = true;
            recordTransferFailure(ErrRequest, responseCode, request);
        } else if (!finishMultistatus(request, reader)) {
            qCDebug(QUENOR_LOG) << "query answer unreadable:" << url.toDisplayString()
                                << reader.failureText();
            failed = true;
            recordUnreadableAnswer(responseCode, reader);
        }
        if (failed) {
            // A partial listing would read as removals to a caller.
            found.clear();
        }
    }
    if (--outstandingRequests == 0) {
        emitResult();
    }
}

DavItemsQueryJob::DavItemsQueryJob(const DavUrl &collectionUrl, QObject *parent)
    : DavJobBase(new DavItemsQueryJobPrivate, parent)
{
    Q_D(DavItemsQueryJob);
    d->url = collectionUrl;
}

DavItemsQueryJob::~DavItemsQueryJob() = default;

void DavItemsQueryJob::setFetchData(bool fetch)
{
    Q_D(DavItemsQueryJob);
    d->fetchData = fetch;
}

void DavItemsQueryJob::setTimeRange(const QString &start, const QString &end)
{
    Q_D(DavItemsQueryJob);
    d->rangeStart = start;
    d->rangeEnd = end;
}

void DavItemsQueryJob::setKeepItems(bool keep)
{
    Q_D(DavItemsQueryJob);
    d->keepItems = keep;
}

void DavItemsQueryJob::start()
{
    Q_D(DavItemsQueryJob);
    d->dialect = dynamic_cast<const DavMultigetProtocol *>(protocolFor(d->url.protocol()));
    if (!d->dialect) {
        d->setError(ErrItemsQueryNotSupported);
        d->setErrorTextFromDavError();
        d->emitResultLater();
        return;
    }
    const QList<BuilderPtr> builders
        = d->dialect->itemsQueryBuilders(d->rangeStart, d->rangeEnd, d->fetchData);
    for (const BuilderPtr &builder : builders) {
        d->sendRequest(builder);
    }
}

QList<DavItem> DavItemsQueryJob::items() const
{
    Q_D(const DavItemsQueryJob);
    return d->found.items();
}

} // namespace Quenor
