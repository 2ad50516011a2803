#include <Quenor/davitemdeletejob.h>
#include <Quenor/davitemfetchjob.h>

#include "framework/davjobbase_p.h"

#include <Orvel/orvelio.h>

using namespace Qt::StringLiterals;

namespace Quenor {

class DavItemDeleteJobPrivate : public DavJobBasePrivate
{
public:
    void deleteFinished(OrvelJob *job);
    void conflictFetchFinished(OrvelJob *job);

    DavItem item;
    DavItem freshItem;
    // Stays -1 until a conflict fetch has finished.
    int freshResponseCode = -1;
};

void DavItemDeleteJobPrivate::deleteFinished(OrvelJob *job)
{
    const auto *request = qobject_cast<OrvelIO::DeleteJob *>(job);
    const int error = request ? request->error() : OrvelIO::InternalError;
    if (error != 0 && error != OrvelIO::NoContent) {
        const int responseCode = responseCodeOf(request);
        // RFC 9110, 9.3.5: an item that is already gone needs no deleting.
        if (responseCode == 404 || responseCode == 410) {
            emitResult();
            return;
        }
        recordTransferFailure(ErrItemDelete, responseCode, request);
        if (q_ptr->hasConflict()) {
            // Someone changed the item: fetch the server's copy for the caller.
            auto *fetchJob = track(new DavItemFetchJob(item));
            passBoundsTo(fetchJob);
            QObject::connect(fetchJob, &OrvelJob::result, q_ptr, [this](OrvelJob *fetched) {
                conflictFetchFinished(fetched);
            });
            fetchJob->start();
            return;
        }
    }
    emitResult();
}

void DavItemDeleteJobPrivate::conflictFetchFinished(OrvelJob *job)
{
    const auto *fetchJob = qobject_cast<DavItemFetchJob *>(job);
    freshResponseCode = fetchJob->latestResponseCode();
    // Gone by now (a server answering the conditional DELETE of a missing
    // item with 412): what was asked for is done.
    if (freshResponseCode == 404 || freshResponseCode == 410) {
        // Wipes the failure recorded in deleteFinished(): after a 412 to the DELETE and a 404 to
        // the fetch, the job ends with error 0 and response code 0, while freshResponseCode()
        // still gives 404.
        setError(0);
        setErrorText(QString());
        setLatestResponseCode(0);
        setJobErrorCode(0);
        setInternalErrorText(QString());
        emitResult();
        return;
    }
    if (fetchJob->error() == 0) {
        freshItem = fetchJob->item();
    }
    emitResult();
}

DavItemDeleteJob::DavItemDeleteJob(const DavItem &item, QObject *parent)
    : DavJobBase(new DavItemDeleteJobPrivate, parent)
{
    d_func()->item = item;
}

DavItemDeleteJob::~DavItemDeleteJob() = default;

void DavItemDeleteJob::start()
{
    Q_D(DavItemDeleteJob);
    if (!DavJobBasePrivate::isSafeHeaderValue(d->item.etag())) {
        d->refuseHeader(ErrItemDelete, u"If-Match"_s);
        return;
    }
    auto *request = d->track(OrvelIO::del(d->item.url().url(), OrvelIO::HideProgressInfo));
    request->addMetaData(u"PropagateHttpHeader"_s, u"true"_s);
    // RFC 7232, 3.1: delete only the version the caller knows. Without an
    // etag there is no condition to send (RFC 9110, 13.1.1 has no empty
    // If-Match).
    if (!d->item.etag().isEmpty()) {
        request->addMetaData(u"customHTTPHeader"_s, "If-Match: "_L1 + d->item.etag());
    }
    request->addMetaData(u"cookies"_s, u"none"_s);
    request->addMetaData(u"no-auth-prompt"_s, u"true"_s);
    connect(request, &OrvelJob::result, this, [d](OrvelJob *job) {
        d->deleteFinished(job);
    });
}

DavItem DavItemDeleteJob::freshItem() const
{
    Q_D(const DavItemDeleteJob);
    return d->freshItem;
}

int DavItemDeleteJob::freshResponseCode() const
{
    Q_D(const DavItemDeleteJob);
    return d->freshResponseCode;
}

} // namespace Quenor
