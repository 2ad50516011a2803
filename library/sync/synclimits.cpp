// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#include "synclimits_p.h"

#include <Quenor/davjobbase.h>

#include <Orvel/orvelio.h>

#include <QHash>
#include <QMutex>

namespace Quenor {

namespace {

// Scheme, host and port only, so that all collections of one server share an entry, whichever user
// or path the URL has.
QString originOf(const QUrl &url)
{
    return url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
        .toString();
}

// Guards sizes(); both functions below hold it for their whole lookup or update.
QMutex sizesLock;
QHash<QString, int> &sizes()
{
    static QHash<QString, int> kept;
    return kept;
}

} // namespace

bool SyncLimits::mayBeTooBig(const DavJobBase *job)
{
    if (job->latestResponseCode() >= 400)
        return true;
    const int transfer = job->davError().jobErrorCode();
    return transfer == OrvelIO::TimedOut || transfer == OrvelIO::TimeLimitExceeded;
}

int SyncLimits::multigetSize(const QUrl &url, int preferred)
{
    const QMutexLocker locker(&sizesLock);
    // A kept size can only lower the preferred one: 50 kept gives 50 of 200, while 300 kept still
    // gives 200.
    return qMin(preferred, sizes().value(originOf(url), preferred));
}

void SyncLimits::keepMultigetSize(const QUrl &url, int size)
{
    const QMutexLocker locker(&sizesLock);
    const QString origin = originOf(url);
    const auto found = sizes().constFind(origin);
    // An equal or larger size leaves the entry as it is.
    if (found == sizes().cend() || *found > size)
        sizes().insert(origin, size);
}

} // namespace Quenor
