#pragma once

#include <Quenor/enums.h>

namespace Quenor {

class DavProtocolBase;

// The dialect object of `protocol`, created on first lookup and kept until
// process exit; null (with a critical log line) for values outside Protocol.
QUENOR_TESTS_EXPORT const DavProtocolBase *protocolFor(Protocol protocol);

} // namespace Quenor
