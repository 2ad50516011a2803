#pragma once

#include <Quenor/enums.h>

#include <array>
#include <memory>
#include <mutex>

namespace Quenor {

class DavProtocolBase;

/*
 * Owns one dialect object per protocol, each made on its first lookup and
 * kept until the registry goes. Lookups may come from several threads at
 * once. The library uses one registry for the whole process (protocolFor());
 * tests make their own to watch first lookups.
 */
class QUENOR_TESTS_EXPORT DavProtocolRegistry
{
public:
    DavProtocolRegistry();
    ~DavProtocolRegistry();
    DavProtocolRegistry(const DavProtocolRegistry &) = delete;
    DavProtocolRegistry &operator=(const DavProtocolRegistry &) = delete;

    // The dialect object of `protocol`; null (with a critical log line) for
    // values outside Protocol.
    const DavProtocolBase *protocol(Protocol protocol);

private:
    std::array<std::unique_ptr<DavProtocolBase>, 3> mProtocols;
    std::array<std::once_flag, 3> mCreated;
};

// The dialect object of `protocol`, created on first lookup and kept until
// process exit; null (with a critical log line) for values outside Protocol.
QUENOR_TESTS_EXPORT const DavProtocolBase *protocolFor(Protocol protocol);

} // namespace Quenor
