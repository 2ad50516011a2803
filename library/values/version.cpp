// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include <Quenor/version.h>

namespace Quenor {

QString versionString()
{
    return QStringLiteral(QUENOR_VERSION_STRING);
}

} // namespace Quenor
