// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace QuenorBench {

struct ParsedItem
{
    QString href;
    QString etag;
    QByteArray data;
};

// The least any client must do with a multistatus answer: one streaming pass
// that pulls out each response's href, etag and (if present) item data.
QList<ParsedItem> streamParse(const QByteArray &body);

// A DOM parse with namespace processing and nothing else, to show what the
// document tree alone costs.
int domParse(const QByteArray &body);

} // namespace QuenorBench
