// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include <Quenor/davitemfetchjob.h>
#include <Quenor/davitemmodifyjob.h>

#include "framework/davjobbase_p.h"
#include "jobs/davhttpheaders_p.h"
#include "jobs/davputanswer_p.h"
#include "jobs/davurlresolution_p.h"

#include <Orvel/orvelio.h>

using namespace Qt::StringLiterals;

namespace Quenor {

class DavItemModifyJobPrivate : public DavJobBasePrivate
{
public:
    void putFinished(OrvelJob *job);
    void etagFetchFinished(OrvelJob *job);
    void conflictFetchFinished(OrvelJob *job);
    void startFetch(void (DavItemModifyJobPrivate::*handler)(OrvelJob *));

    DavItem item;
    DavItem freshItem;
    // -1 as in item deletion: a conflict fetch without any answer gives 0.
    int freshResponseCode = -1;
    bool etagFromAnswer = false;
    bool etagFetch = true;
};

void DavItemModifyJobPrivate::startFetch(void (DavItemModifyJobPrivate::*handler)(OrvelJob *))
{
    auto *fetchJob = track(new DavItemFetchJob(item));
    passBoundsTo(fetchJob);
    QObject::connect(fetchJob, &OrvelJob::result, q_ptr, [this, handler](OrvelJob *job) {
        (this->*handler)(job);
    });
    fetchJob->start();
}

void DavItemModifyJobPrivate::putFinished(OrvelJob *job)
{
    const auto *request = qobject_cast<OrvelIO::StoredTransferJob *>(job);
    if (!request || request->error() != 0) {
        recordTransferFailure(ErrItemModify, responseCodeOf(request), request);
        if (q_ptr->hasConflict()) {
            // RFC 7232, 4.2: the item changed on the server; offer its copy.
            startFetch(&DavItemModifyJobPrivate::conflictFetchFinished);
        } else {
            emitResult();
        }
        return;
    }
    // Reported as no etag conflict: the server's copy is not fetched.
    if (responseCodeOf(request) == 207) {
        recordMultistatusPutFailure(*this, ErrItemModify, request);
        emitResult();
        return;
    }

    const QUrl requestUrl = request->url();
    const QString location = lastHeaderValue(request->queryMetaData(u"HTTP-Headers"_s), u"location:");
    QUrl target = location.isEmpty() ? requestUrl : resolveDavReference(requestUrl, location);
    // A Location that leaves TLS is not adopted: the item stays where it was
    // written rather than being read back, and later written, in clear.
    if (isTlsDowngrade(requestUrl, target)) {
        target = requestUrl;
    }
    const DavUrl current = item.url();
    item.setUrl(DavUrl(withCredentialsOf(target, current.url()), current.protocol()));
    if (etagFromAnswer && takeAnswerEtag(request, item)) {
        emitResult();
        return;
    }
    if (!etagFetch) {
        // The etag sent in If-Match is the one replaced.
        item.setEtag(QString());
        emitResult();
        return;
    }
    startFetch(&DavItemModifyJobPrivate::etagFetchFinished);
}

// A failed fetch leaves the job successful, as the PUT itself went through. The old etag is
// dropped even then, because it names the version just replaced.
void DavItemModifyJobPrivate::etagFetchFinished(OrvelJob *job)
{
    const auto *fetchJob = qobject_cast<DavItemFetchJob *>(job);
    // Without the new etag the caller must fetch before the next conditional write.
    item.setEtag(fetchJob->error() != 0 ? QString() : fetchJob->item().etag());
    emitResult();
}

// The PUT's recorded error stays, whatever the fetch brings. A 404 here does not become a success
// as it does in the delete job, because the new data was not written.
void DavItemModifyJobPrivate::conflictFetchFinished(OrvelJob *job)
{
    const auto *fetchJob = qobject_cast<DavItemFetchJob *>(job);
    freshResponseCode = fetchJob->latestResponseCode();
    if (fetchJob->error() == 0) {
        freshItem = fetchJob->item();
    }
    emitResult();
}

DavItemModifyJob::DavItemModifyJob(const DavItem &item, QObject *parent)
    : DavJobBase(new DavItemModifyJobPrivate, parent)
{
    d_func()->item = item;
}

DavItemModifyJob::~DavItemModifyJob() = default;

void DavItemModifyJob::start()
{
    Q_D(DavItemModifyJob);
    for (const auto &[name, value] :
        { std::pair(u"Content-Type"_s, d->item.contentType()), std::pair(u"If-Match"_s, d->item.etag()) }) {
        if (!DavJobBasePrivate::isSafeHeaderValue(value)) {
            d->refuseHeader(ErrItemModify, name);
            return;
        }
    }
    // RFC 7232, 3.1: replace only the version the caller knows. Without an
    // etag there is no condition to send: RFC 9110, 13.1.1 has no empty
    // If-Match.
    QString headers = "Content-Type: "_L1 + d->item.contentType();
    if (!d->item.etag().isEmpty()) {
        headers += "\r\nIf-Match: "_L1 + d->item.etag();
    }
    auto *request = d->track(OrvelIO::storedPut(d->item.data(), itemUrl(), -1, OrvelIO::HideProgressInfo));
    request->addMetaData(u"PropagateHttpHeader"_s, u"true"_s);
    request->addMetaData(u"customHTTPHeader"_s, headers);
    request->addMetaData(u"cookies"_s, u"none"_s);
    request->addMetaData(u"no-auth-prompt"_s, u"true"_s);
    connect(request, &OrvelJob::result, this, [d](OrvelJob *job) {
        d->putFinished(job);
    });
}

void DavItemModifyJob::setEtagFromAnswer(bool take)
{
    Q_D(DavItemModifyJob);
    d->etagFromAnswer = take;
}

void DavItemModifyJob::setEtagFetch(bool fetch)
{
    Q_D(DavItemModifyJob);
    d->etagFetch = fetch;
}

// The PUT's target until the answer arrives; after a success, the URL chosen in putFinished().
QUrl DavItemModifyJob::itemUrl() const
{
    Q_D(const DavItemModifyJob);
    return d->item.url().url();
}

DavItem DavItemModifyJob::item() const
{
    Q_D(const DavItemModifyJob);
    return d->item;
}

// Holds a default-constructed item unless a conflict fetch succeeded.
DavItem DavItemModifyJob::freshItem() const
{
    Q_D(const DavItemModifyJob);
    return d->freshItem;
}

int DavItemModifyJob::freshResponseCode() const
{
    Q_D(const DavItemModifyJob);
    return d->freshResponseCode;
}

} // namespace Quenor
