// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <Quenor/quenor_export.h>

#include <QString>
#include <QStringView>

namespace Quenor {

// The value of the last header line of `httpHeaders` (the transfer layer's
// "HTTP-Headers" metadata, lines joined by "\n") that starts with `prefix`,
// compared case-insensitively, e.g. "etag:". The value is everything after
// the line's first space; a matching line without a space gives an empty
// value. Empty when no line matches.
QUENOR_TESTS_EXPORT QString lastHeaderValue(const QString &httpHeaders, QStringView prefix);

} // namespace Quenor
