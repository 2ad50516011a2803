#include <Quenor/davitemcreatejob.h>

#include "framework/davjobbase_p.h"

namespace Quenor {

class DavItemCreateJobPrivate : public DavJobBasePrivate
{
public:
    DavItem item;
};

DavItemCreateJob::DavItemCreateJob(const DavItem &item, QObject *parent)
    : DavJobBase(new DavItemCreateJobPrivate, parent)
{
    d_func()->item = item;
}

DavItemCreateJob::~DavItemCreateJob() = default;

void DavItemCreateJob::start()
{
    d_func()->emitResult();
}

QUrl DavItemCreateJob::itemUrl() const
{
    return d_func()->item.url().url();
}

DavItem DavItemCreateJob::item() const
{
    return d_func()->item;
}

} // namespace Quenor
