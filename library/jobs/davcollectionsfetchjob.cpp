#include <Quenor/davcollectionsfetchjob.h>

#include "framework/davjobbase_p.h"

namespace Quenor {

class DavCollectionsFetchJobPrivate : public DavJobBasePrivate
{
public:
    DavUrl url;
    QList<DavCollection> collections;
    int outstandingRequests = 0;
};

DavCollectionsFetchJob::DavCollectionsFetchJob(const DavUrl &url, QObject *parent)
    : DavJobBase(new DavCollectionsFetchJobPrivate, parent)
{
    // The signal carries a Protocol; queued connections need it registered.
    qRegisterMetaType<Quenor::Protocol>("Quenor::Protocol");
    Q_D(DavCollectionsFetchJob);
    d->url = url;
}

void DavCollectionsFetchJob::start()
{
    Q_D(DavCollectionsFetchJob);
    d->emitResult();
}

QList<DavCollection> DavCollectionsFetchJob::collections() const
{
    Q_D(const DavCollectionsFetchJob);
    return d->collections;
}

DavUrl DavCollectionsFetchJob::davUrl() const
{
    Q_D(const DavCollectionsFetchJob);
    return d->url;
}

} // namespace Quenor
