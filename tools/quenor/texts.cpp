// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "texts.h"

#include <Orvel/orveli18n.h>

namespace Texts {

QString collections(qint64 count)
{
    return orvelI18ndp("libquenor6", "%1 collection", "%1 collections", count).toString();
}

QString items(qint64 count)
{
    return orvelI18ndp("libquenor6", "%1 item", "%1 items", count).toString();
}

} // namespace Texts
