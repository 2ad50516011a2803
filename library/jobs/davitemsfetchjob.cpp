#include <Quenor/davitemsfetchjob.h>

#include "framework/davjobbase_p.h"

namespace Quenor {

class DavItemsFetchJobPrivate : public DavJobBasePrivate
{
public:
    DavUrl collectionUrl;
    QStringList urls;
};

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
    d_func()->emitResult();
}

QList<DavItem> DavItemsFetchJob::items() const
{
    return {};
}

DavItem DavItemsFetchJob::item(const QString &) const
{
    return DavItem();
}

} // namespace Quenor
