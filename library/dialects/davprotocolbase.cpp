#include "dialects/davprotocolbase_p.h"

namespace Quenor {

DavProtocolBase::~DavProtocolBase() = default;

QString DavProtocolBase::principalHomeSet() const
{
    return QString();
}

QString DavProtocolBase::principalHomeSetNS() const
{
    return QString();
}

} // namespace Quenor
