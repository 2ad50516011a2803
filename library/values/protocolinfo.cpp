#include <Quenor/protocolinfo.h>

#include "values/davlogging_p.h"

using namespace Qt::StringLiterals;

// The name switches; the queries that ask the dialect objects live with the
// protocol registry in the framework layer.
namespace Quenor::ProtocolInfo {

QString protocolName(Protocol protocol)
{
    switch (protocol) {
    case CalDav:
        return u"CalDav"_s;
    case CardDav:
        return u"CardDav"_s;
    case GroupDav:
        return u"GroupDav"_s;
    }
    return QString();
}

Protocol protocolByName(const QString &name)
{
    // Letter case aside, so "CardDAV" (as the RFCs spell it) is CardDav too
    // and not silently CalDav.
    for (const Protocol protocol : { CalDav, CardDav, GroupDav }) {
        if (name.compare(protocolName(protocol), Qt::CaseInsensitive) == 0) {
            return protocol;
        }
    }
    qCCritical(QUENOR_LOG).noquote().nospace() << "Unexpected protocol name : " << name;
    return CalDav;
}

QString contactsMimeType(Protocol protocol)
{
    switch (protocol) {
    case CardDav:
        return u"text/vcard"_s;
    case GroupDav:
        return u"text/x-vcard"_s;
    case CalDav:
        break;
    }
    return QString();
}

} // namespace Quenor::ProtocolInfo
