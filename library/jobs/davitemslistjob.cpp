#include <Quenor/davitemslistjob.h>

#include "framework/davjobbase_p.h"

namespace Quenor {

class DavItemsListJobPrivate : public DavJobBasePrivate
{
public:
    DavUrl url;
    std::shared_ptr<EtagCache> cache;
};

DavItemsListJob::DavItemsListJob(const DavUrl &url, const std::shared_ptr<EtagCache> &cache, QObject *parent)
    : DavJobBase(new DavItemsListJobPrivate, parent)
{
    Q_D(DavItemsListJob);
    d->url = url;
    d->cache = cache;
}

DavItemsListJob::~DavItemsListJob() = default;

void DavItemsListJob::setContentMimeTypes(const QStringList &) { }

void DavItemsListJob::setTimeRange(const QString &, const QString &) { }

void DavItemsListJob::start()
{
    d_func()->emitResult();
}

QList<DavItem> DavItemsListJob::items() const
{
    return {};
}

QList<DavItem> DavItemsListJob::changedItems() const
{
    return {};
}

QStringList DavItemsListJob::deletedItems() const
{
    return {};
}

} // namespace Quenor
