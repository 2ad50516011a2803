// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include <Quenor/davcollectiondeletejob.h>

#include "jobs/davcollectiondeletejob_p.h"

#include <Orvel/orveli18n.h>
#include <Orvel/orvelio.h>

using namespace Qt::StringLiterals;

namespace Quenor {

void DavCollectionDeleteJobPrivate::deleteFinished(OrvelJob *job)
{
    auto *request = qobject_cast<OrvelIO::DeleteJob *>(job);
    const int code = job->error();
    if (code != OrvelIO::NoError && code != OrvelIO::NoContent) {
        recordTransferFailure(ErrCollectionDelete, responseCodeOf(request), request);
    } else if (responseCodeOf(request) == 207) {
        // RFC 4918, 9.6.1: a member could not be deleted, so neither was the
        // collection itself. The multistatus names the members; the status
        // alone is enough to tell the caller that nothing is gone.
        setLatestResponseCode(207);
        setError(ErrCollectionDelete);
        setInternalErrorText(
            orvelI18nd("libquenor6", "The server could not delete every member of the collection.")
                .toString());
        setJobErrorCode(0);
        setErrorTextFromDavError();
    }
    emitResult();
}

DavCollectionDeleteJob::DavCollectionDeleteJob(const DavUrl &url, QObject *parent)
    : DavJobBase(new DavCollectionDeleteJobPrivate, parent)
{
    Q_D(DavCollectionDeleteJob);
    d->url = url;
}

DavCollectionDeleteJob::~DavCollectionDeleteJob() = default;

void DavCollectionDeleteJob::start()
{
    Q_D(DavCollectionDeleteJob);
    // One DELETE per job, however often start() is called.
    if (d->started) {
        return;
    }
    d->started = true;
    OrvelIO::DeleteJob *request = d->track(OrvelIO::del(d->url.url(), OrvelIO::HideProgressInfo));
    d->request = request;
    request->addMetaData(u"PropagateHttpHeader"_s, u"true"_s);
    request->addMetaData(u"cookies"_s, u"none"_s);
    request->addMetaData(u"no-auth-prompt"_s, u"true"_s);
    // The job is the context: an answer after the job is gone is dropped.
    connect(request, &OrvelJob::result, this, [d](OrvelJob *job) {
        d->deleteFinished(job);
    });
}

} // namespace Quenor
