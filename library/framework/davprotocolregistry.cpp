#include "framework/davprotocolregistry_p.h"

#include "dialects/caldavprotocol_p.h"
#include "dialects/carddavprotocol_p.h"
#include "dialects/groupdavprotocol_p.h"
#include "values/davlogging_p.h"

#include <array>
#include <memory>

namespace Quenor {

namespace {

/*
 * Owns one dialect object per protocol, each made on its first lookup. Slots
 * are filled without a lock: lookups come from the thread running the jobs.
 */
class DavProtocolRegistry
{
public:
    DavProtocolRegistry() = default;
    DavProtocolRegistry(const DavProtocolRegistry &) = delete;
    DavProtocolRegistry &operator=(const DavProtocolRegistry &) = delete;

    ~DavProtocolRegistry()
    {
        // GroupDAV, CardDAV, CalDAV.
        for (auto slot = mProtocols.rbegin(); slot != mProtocols.rend(); ++slot) {
            slot->reset();
        }
    }

    const DavProtocolBase *protocol(Protocol protocol)
    {
        // The value is checked before any slot is touched.
        const int value = static_cast<int>(protocol);
        if (value < 0 || value >= static_cast<int>(mProtocols.size())) {
            qCCritical(QUENOR_LOG).nospace() << "Unknown protocol: " << value;
            return nullptr;
        }
        std::unique_ptr<DavProtocolBase> &slot = mProtocols[static_cast<std::size_t>(value)];
        if (!slot) {
            slot = create(protocol);
        }
        return slot.get();
    }

private:
    static std::unique_ptr<DavProtocolBase> create(Protocol protocol)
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

    std::array<std::unique_ptr<DavProtocolBase>, 3> mProtocols;
};

DavProtocolRegistry &registry()
{
    // Made on first use, thread-safely; destroyed at process exit.
    static DavProtocolRegistry instance;
    return instance;
}

} // namespace

const DavProtocolBase *protocolFor(Protocol protocol)
{
    return registry().protocol(protocol);
}

} // namespace Quenor
