#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

namespace OrvelIO {

using HeaderLines = QList<QPair<QByteArray, QByteArray>>;

// Splits "Name: value" lines joined by "\r\n" (a bare "\n" is taken as a
// line end too). Lines without a valid field name, or whose value carries
// control characters, are dropped: they would corrupt the request.
HeaderLines parseHeaderLines(const QString &lines);

// RFC 9110, 5.5: a field value without CR, LF, NUL or other controls.
bool isFieldValue(const QByteArray &value);

} // namespace OrvelIO
