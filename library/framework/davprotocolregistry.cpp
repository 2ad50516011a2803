#include "framework/davprotocolregistry_p.h"

#include "dialects/caldavprotocol_p.h"
#include "dialects/carddavprotocol_p.h"
#include "dialects/groupdavprotocol_p.h"
#include "values/davlogging_p.h"

namespace Quenor {

namespace {

std::unique_ptr<DavProtocolBase> createDialect(Protocol protocol)
{
    switch (protocol) {
    case CalDav:
        return std::make_unique<CaldavProtocol>();
    case CardDav:
        return std::make_unique<CarddavProtocol>();
    case GroupDav:
        return std::make_unique<GroupdavProtocol>();
    }
    return nullptr;
}

DavProtocolRegistry &registry()
{
    // Made on first use, thread-safely; destroyed at process exit.
    static DavProtocolRegistry instance;
    return instance;
}

} // namespace

DavProtocolRegistry::DavProtocolRegistry() = default;

DavProtocolRegistry::~DavProtocolRegistry()
{
    // GroupDAV, CardDAV, CalDAV.
    for (auto slot = mProtocols.rbegin(); slot != mProtocols.rend(); ++slot) {
        slot->reset();
    }
}

const DavProtocolBase *DavProtocolRegistry::protocol(Protocol protocol)
{
    // The value is checked before any slot is touched.
    const int value = static_cast<int>(protocol);
    if (value < 0 || value >= static_cast<int>(mProtocols.size())) {
        qCCritical(QUENOR_LOG).nospace() << "Unknown protocol: " << value;
        return nullptr;
    }
    const auto index = static_cast<std::size_t>(value);
    // Each thread has its own transfer layer and may run jobs: two first
    // lookups at once make one object, and both see it complete.
    std::call_once(mCreated[index], [this, index, protocol] {
        mProtocols[index] = createDialect(protocol);
    });
    return mProtocols[index].get();
}

const DavProtocolBase *protocolFor(Protocol protocol)
{
    return registry().protocol(protocol);
}

} // namespace Quenor
