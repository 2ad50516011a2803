// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "resourceusage.h"

#include <QFile>

#include <chrono>
#include <sys/resource.h>

namespace QuenorBench {

Usage now()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    Usage result;
    result.wallNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    result.cpuUs = qint64(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000 + usage.ru_utime.tv_usec
        + usage.ru_stime.tv_usec;
    return result;
}

namespace {

qint64 statusField(const QByteArray &name)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return 0;
    }
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(name)) {
            return line.mid(name.size()).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return 0;
}

} // namespace

qint64 peakRssKiB()
{
    // VmHWM, not ru_maxrss: Linux carries the parent's resident set at fork
    // over into a child's ru_maxrss, and the driver holds every answer.
    const qint64 hwm = statusField("VmHWM:");
    if (hwm > 0) {
        return hwm;
    }
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

qint64 currentRssKiB()
{
    return statusField("VmRSS:");
}

qint64 currentRssFileKiB()
{
    return statusField("RssFile:");
}

qint64 currentRssAnonKiB()
{
    return statusField("RssAnon:");
}

bool resetPeakRss()
{
    // Linux 4.0 and later: "5" sets VmHWM back to the current VmRSS.
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
}

} // namespace QuenorBench
