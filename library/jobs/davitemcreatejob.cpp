// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include <Quenor/davitemcreatejob.h>
#include <Quenor/davitemfetchjob.h>

#include "framework/davjobbase_p.h"
#include "jobs/davhttpheaders_p.h"
#include "jobs/davputanswer_p.h"
#include "jobs/davurlresolution_p.h"

#include <Orvel/orvelio.h>

using namespace Qt::StringLiterals;

namespace Quenor {

namespace {
// Redirects followed before the job gives up.
constexpr int MaxRedirects = 5;
} // namespace

class DavItemCreateJobPrivate : public DavJobBasePrivate
{
public:
    void putFinished(OrvelJob *job);
    void etagFetchFinished(OrvelJob *job);
    void moveItemTo(const QUrl &target);

    DavItem item;
    int redirectCount = 0;
    bool etagFromAnswer = false;
    bool etagFetch = true;
};

void DavItemCreateJobPrivate::moveItemTo(const QUrl &target)
{
    // The user name and password go along only within the same origin (or
    // its https form), never to a host the caller did not name.
    const DavUrl current = item.url();
    item.setUrl(DavUrl(withCredentialsOf(target, current.url()), current.protocol()));
}

void DavItemCreateJobPrivate::putFinished(OrvelJob *job)
{
    const auto *request = qobject_cast<OrvelIO::StoredTransferJob *>(job);
    const int responseCode = responseCodeOf(request);
    if (!request || request->error() != 0) {
        recordTransferFailure(ErrItemCreate, responseCode, request);
        emitResult();
        return;
    }
    if (responseCode == 207) {
        recordMultistatusPutFailure(*this, ErrItemCreate, request);
        emitResult();
        return;
    }

    const QUrl requestUrl = request->url();
    const QString location = lastHeaderValue(request->queryMetaData(u"HTTP-Headers"_s), u"location:");
    QUrl target = location.isEmpty() ? requestUrl : resolveDavReference(requestUrl, location);

    if (responseCode == 301 || responseCode == 302 || responseCode == 307 || responseCode == 308) {
        if (redirectCount >= MaxRedirects) {
            setLatestResponseCode(responseCode);
            setError(responseCode + 100);
            emitResult();
            return;
        }
        if (isTlsDowngrade(requestUrl, target)) {
            // The item, and perhaps the credentials, would travel in clear.
            setLatestResponseCode(responseCode);
            setError(ErrItemCreate);
            setInternalErrorText(requestUrl.toDisplayString(QUrl::RemoveUserInfo));
            setJobErrorCode(OrvelIO::RedirectRefused);
            setErrorTextFromDavError();
            emitResult();
            return;
        }
        moveItemTo(target);
        ++redirectCount;
        q_ptr->start();
        return;
    }

    // The item exists now; a Location that leaves TLS is not adopted, so the
    // etag is not read, nor the item later written, in clear.
    if (isTlsDowngrade(requestUrl, target)) {
        target = requestUrl;
    }
    moveItemTo(target);
    if (etagFromAnswer && takeAnswerEtag(request, item)) {
        emitResult();
        return;
    }
    if (!etagFetch) {
        item.setEtag(QString());
        emitResult();
        return;
    }
    auto *fetchJob = track(new DavItemFetchJob(item));
    passBoundsTo(fetchJob);
    QObject::connect(fetchJob, &OrvelJob::result, q_ptr, [this](OrvelJob *fetched) {
        etagFetchFinished(fetched);
    });
    fetchJob->start();
}

void DavItemCreateJobPrivate::etagFetchFinished(OrvelJob *job)
{
    const auto *fetchJob = qobject_cast<DavItemFetchJob *>(job);
    if (fetchJob->error() == 0) {
        item.setEtag(fetchJob->item().etag());
    }
    emitResult();
}

DavItemCreateJob::DavItemCreateJob(const DavItem &item, QObject *parent)
    : DavJobBase(new DavItemCreateJobPrivate, parent)
{
    d_func()->item = item;
}

DavItemCreateJob::~DavItemCreateJob() = default;

void DavItemCreateJob::start()
{
    Q_D(DavItemCreateJob);
    if (!DavJobBasePrivate::isSafeHeaderValue(d->item.contentType())) {
        d->refuseHeader(ErrItemCreate, u"Content-Type"_s);
        return;
    }
    // RFC 7232, 3.2: create, never overwrite an item that exists already.
    const QString headers = "Content-Type: "_L1 + d->item.contentType() + "\r\nIf-None-Match: *"_L1;
    auto *request = d->track(OrvelIO::storedPut(d->item.data(), itemUrl(), -1, OrvelIO::HideProgressInfo));
    request->addMetaData(u"PropagateHttpHeader"_s, u"true"_s);
    request->addMetaData(u"customHTTPHeader"_s, headers);
    request->addMetaData(u"cookies"_s, u"none"_s);
    request->addMetaData(u"no-auth-prompt"_s, u"true"_s);
    // Redirects are followed here, so the body is sent again and the
    // credentials only go where they belong.
    request->setRedirectionHandlingEnabled(false);
    connect(request, &OrvelJob::result, this, [d](OrvelJob *job) {
        d->putFinished(job);
    });
}

void DavItemCreateJob::setEtagFromAnswer(bool take)
{
    Q_D(DavItemCreateJob);
    d->etagFromAnswer = take;
}

void DavItemCreateJob::setEtagFetch(bool fetch)
{
    Q_D(DavItemCreateJob);
    d->etagFetch = fetch;
}

QUrl DavItemCreateJob::itemUrl() const
{
    Q_D(const DavItemCreateJob);
    return d->item.url().url();
}

DavItem DavItemCreateJob::item() const
{
    Q_D(const DavItemCreateJob);
    return d->item;
}

} // namespace Quenor
