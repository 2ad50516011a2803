#pragma once

#include <Quenor/enums.h>
#include <Quenor/quenor_export.h>

#include <QString>

namespace Quenor {

// Questions about a dialect.
namespace ProtocolInfo {

// "CalDav", "CardDav", "GroupDav"; a null string for other values.
QUENOR_EXPORT QString protocolName(Protocol protocol);

// The inverse of protocolName(), ignoring letter case ("CardDAV" and "carddav" give CardDav). An
// unknown name logs a critical line and gives CalDav.
QUENOR_EXPORT Protocol protocolByName(const QString &name);

// The MIME type of the contacts a dialect serves: "text/vcard" for CardDAV,
// "text/x-vcard" for GroupDAV, a null string otherwise.
QUENOR_EXPORT QString contactsMimeType(Protocol protocol);

// Whether many items can be fetched in one multiget request.
QUENOR_EXPORT bool useMultiget(Protocol protocol);

// Local name of the principal property that names the user's home collections; a null
// string for GroupDAV and unknown values.
QUENOR_EXPORT QString principalHomeSet(Protocol protocol);
// Namespace of that property; a null string for GroupDAV and unknown values.
QUENOR_EXPORT QString principalHomeSetNS(Protocol protocol);

} // namespace ProtocolInfo
} // namespace Quenor
