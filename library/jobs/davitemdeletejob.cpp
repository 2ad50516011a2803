#include <Quenor/davitemdeletejob.h>

#include "framework/davjobbase_p.h"

namespace Quenor {

class DavItemDeleteJobPrivate : public DavJobBasePrivate
{
public:
    DavItem item;
};

DavItemDeleteJob::DavItemDeleteJob(const DavItem &item, QObject *parent)
    : DavJobBase(new DavItemDeleteJobPrivate, parent)
{
    d_func()->item = item;
}

DavItemDeleteJob::~DavItemDeleteJob() = default;

void DavItemDeleteJob::start()
{
    d_func()->emitResult();
}

DavItem DavItemDeleteJob::freshItem() const
{
    return DavItem();
}

int DavItemDeleteJob::freshResponseCode() const
{
    return -1;
}

} // namespace Quenor
