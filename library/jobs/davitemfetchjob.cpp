#include <Quenor/davitemfetchjob.h>

#include "framework/davjobbase_p.h"

namespace Quenor {

class DavItemFetchJobPrivate : public DavJobBasePrivate
{
public:
    DavItem item;
};

DavItemFetchJob::DavItemFetchJob(const DavItem &item, QObject *parent)
    : DavJobBase(new DavItemFetchJobPrivate, parent)
{
    d_func()->item = item;
}

DavItemFetchJob::~DavItemFetchJob() = default;

void DavItemFetchJob::start()
{
    d_func()->emitResult();
}

DavItem DavItemFetchJob::item() const
{
    return d_func()->item;
}

} // namespace Quenor
