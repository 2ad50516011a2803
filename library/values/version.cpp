/*
 * Hands out the QUENOR_VERSION_STRING macro as a QString, built without allocating.
 */
#include <Quenor/version.h>

namespace Quenor {

QString versionString()
{
    return QStringLiteral(QUENOR_VERSION_STRING);
}

} // namespace Quenor
