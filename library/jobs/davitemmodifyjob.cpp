#include <Quenor/davitemmodifyjob.h>

#include "framework/davjobbase_p.h"

namespace Quenor {

class DavItemModifyJobPrivate : public DavJobBasePrivate
{
public:
    DavItem item;
};

DavItemModifyJob::DavItemModifyJob(const DavItem &item, QObject *parent)
    : DavJobBase(new DavItemModifyJobPrivate, parent)
{
    d_func()->item = item;
}

DavItemModifyJob::~DavItemModifyJob() = default;

void DavItemModifyJob::start()
{
    d_func()->emitResult();
}

QUrl DavItemModifyJob::itemUrl() const
{
    return d_func()->item.url().url();
}

DavItem DavItemModifyJob::item() const
{
    return d_func()->item;
}

DavItem DavItemModifyJob::freshItem() const
{
    return DavItem();
}

int DavItemModifyJob::freshResponseCode() const
{
    return 0;
}

} // namespace Quenor
