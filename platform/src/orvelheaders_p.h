// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <chrono>
#include <optional>

namespace OrvelIO {

using HeaderLines = QList<QPair<QByteArray, QByteArray>>;

// Splits "Name: value" lines joined by "\r\n" (a bare "\n" is taken as a
// line end too; empty lines are skipped). False, with the offending line's
// name (or the start of the line) in `offending`, when a line has no valid
// field name or its value carries a CR, NUL or another control: such a
// request would not say what its caller meant, so it is not sent at all.
bool parseHeaderLines(const QString &lines, HeaderLines &out, QByteArray &offending);

// RFC 9110, 10.2.3: the wait a Retry-After value asks for, delta-seconds or
// an HTTP date (a date gone by: no wait); none when it is neither.
std::optional<std::chrono::milliseconds> retryAfter(const QByteArray &value);

// RFC 9110, 5.5: a field value without CR, LF, NUL or other controls.
bool isFieldValue(const QByteArray &value);

} // namespace OrvelIO
