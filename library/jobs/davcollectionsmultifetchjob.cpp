/*
 * Lists the collections of several DAV URLs by running one DavCollectionsFetchJob for each as a
 * subjob. The constructor creates them, start() launches them together, and slotResult() gathers
 * each outcome and emits the one result when the last subjob has been removed. Discovered
 * collections are announced through collectionDiscovered while the listings still run.
 */
#include <Quenor/davcollectionsfetchjob.h>
#include <Quenor/davcollectionsmultifetchjob.h>

namespace Quenor {

class DavCollectionsMultiFetchJobPrivate
{
public:
    QList<DavCollection> collections;
};

DavCollectionsMultiFetchJob::DavCollectionsMultiFetchJob(const QList<DavUrl> &urls, QObject *parent)
    : OrvelCompositeJob(parent), d(new DavCollectionsMultiFetchJobPrivate)
{
    for (const DavUrl &url : urls) {
        auto *job = new DavCollectionsFetchJob(url, this);
        connect(job, &DavCollectionsFetchJob::collectionDiscovered, this,
            &DavCollectionsMultiFetchJob::collectionDiscovered);
        addSubjob(job);
    }
}

DavCollectionsMultiFetchJob::~DavCollectionsMultiFetchJob() = default;

void DavCollectionsMultiFetchJob::start()
{
    if (!hasSubjobs()) {
        // Nothing to wait for, but the result still comes after start()
        // has returned, as for every job.
        QMetaObject::invokeMethod(
            this,
            [this] {
                emitResult();
            },
            Qt::QueuedConnection);
        return;
    }
    // slotResult() takes finished jobs out of the composite's own list, so the loop walks a copy.
    const QList<OrvelJob *> jobs = subjobs();
    for (OrvelJob *job : jobs) {
        job->start();
    }
}

QList<DavCollection> DavCollectionsMultiFetchJob::collections() const
{
    return d->collections;
}

void DavCollectionsMultiFetchJob::slotResult(OrvelJob *job)
{
    // The first error is the one reported; the other subjobs carry on, and those that succeed
    // still add their collections.
    if (job->error() && !error()) {
        setError(job->error());
        setErrorText(job->errorText());
    }
    if (!job->error()) {
        if (auto *fetchJob = qobject_cast<DavCollectionsFetchJob *>(job)) {
            d->collections << fetchJob->collections();
        }
    }
    removeSubjob(job);
    if (!hasSubjobs()) {
        emitResult();
    }
}

} // namespace Quenor
