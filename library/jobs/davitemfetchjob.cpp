/*
 * Downloads one item and fills in its data, content type and etag. start() sends the request and
 * connects its result to fetchFinished(), which records a failure or updates the stored item, then
 * ends the job. Until then, and after a failure, item() returns what the constructor was given.
 */
#include <Quenor/davitemfetchjob.h>

#include "framework/davjobbase_p.h"
#include "jobs/davhttpheaders_p.h"

#include <Orvel/orvelio.h>

using namespace Qt::StringLiterals;

namespace Quenor {

class DavItemFetchJobPrivate : public DavJobBasePrivate
{
public:
    void fetchFinished(OrvelJob *job);

    DavItem item;
};

void DavItemFetchJobPrivate::fetchFinished(OrvelJob *job)
{
    const auto *request = qobject_cast<OrvelIO::StoredTransferJob *>(job);
    const int responseCode = responseCodeOf(request);
    // Set before the error check because the delete and modify jobs read this code even when the
    // fetch failed, for instance to recognise a 404.
    setLatestResponseCode(responseCode);

    if (!request || request->error() != 0) {
        recordTransferFailure(ErrRequest, responseCode, request);
    } else {
        item.setData(request->data());
        item.setContentType(request->queryMetaData(u"content-type"_s));
        // An answer without this header replaces the earlier etag with an empty one, so new data
        // is not paired with an old etag.
        item.setEtag(lastHeaderValue(request->queryMetaData(u"HTTP-Headers"_s), u"etag:"));
    }
    emitResult();
}

DavItemFetchJob::DavItemFetchJob(const DavItem &item, QObject *parent)
    : DavJobBase(new DavItemFetchJobPrivate, parent)
{
    d_func()->item = item;
}

DavItemFetchJob::~DavItemFetchJob() = default;

void DavItemFetchJob::start()
{
    Q_D(DavItemFetchJob);
    auto *request
        = d->track(OrvelIO::storedGet(d->item.url().url(), OrvelIO::Reload, OrvelIO::HideProgressInfo));
    // The size limit of the answer is the item's, where that is smaller.
    if (d->maximumItemSize > 0
        && (OrvelIO::defaultMaximumAnswerSize() <= 0
            || d->maximumItemSize < OrvelIO::defaultMaximumAnswerSize())) {
        request->setMaximumAnswerSize(d->maximumItemSize);
    }
    request->addMetaData(u"PropagateHttpHeader"_s, u"true"_s);
    request->addMetaData(u"cookies"_s, u"none"_s);
    request->addMetaData(u"no-auth-prompt"_s, u"true"_s);
    connect(request, &OrvelJob::result, this, [d](OrvelJob *job) {
        d->fetchFinished(job);
    });
}

DavItem DavItemFetchJob::item() const
{
    Q_D(const DavItemFetchJob);
    return d->item;
}

} // namespace Quenor
