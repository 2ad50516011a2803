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

} // namespace OrvelIO
