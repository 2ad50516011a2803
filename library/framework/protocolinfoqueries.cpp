// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include <Quenor/protocolinfo.h>

#include "dialects/davprotocolbase_p.h"
#include "framework/davprotocolregistry_p.h"

namespace Quenor {

namespace {

// Values outside the enumeration have no dialect; asking the registry would
// log a critical line for what is only a question.
const DavProtocolBase *knownProtocol(Protocol protocol)
{
    const int value = static_cast<int>(protocol);
    if (value < CalDav || value > GroupDav) {
        return nullptr;
    }
    return protocolFor(protocol);
}

} // namespace

bool ProtocolInfo::useMultiget(Protocol protocol)
{
    const DavProtocolBase *dialect = knownProtocol(protocol);
    return dialect && dialect->useMultiget();
}

QString ProtocolInfo::principalHomeSet(Protocol protocol)
{
    const DavProtocolBase *dialect = knownProtocol(protocol);
    return dialect ? dialect->principalHomeSet() : QString();
}

QString ProtocolInfo::principalHomeSetNS(Protocol protocol)
{
    const DavProtocolBase *dialect = knownProtocol(protocol);
    return dialect ? dialect->principalHomeSetNS() : QString();
}

} // namespace Quenor
