// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "jobs/davhttpheaders_p.h"

#include <QList>

namespace Quenor {

// Walks all the lines and overwrites the result on each match, so the last one wins; a later match
// without a space therefore clears an earlier value.
QString lastHeaderValue(const QString &httpHeaders, QStringView prefix)
{
    QString value;
    for (const QStringView line : QStringView(httpHeaders).split(u'\n')) {
        if (!line.startsWith(prefix, Qt::CaseInsensitive)) {
            continue;
        }
        const qsizetype space = line.indexOf(u' ');
        value = space < 0 ? QString() : line.mid(space + 1).toString();
    }
    return value;
}

} // namespace Quenor
