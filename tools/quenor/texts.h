// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <QString>

// Counts in the tool's summaries, with the plural form the user's language
// needs ("1 collection", "2 collections"), from the library's catalog.
namespace Texts {

QString collections(qint64 count);
QString items(qint64 count);

} // namespace Texts
