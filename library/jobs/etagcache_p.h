#pragma once

#include <Quenor/etagcache.h>

#include <QHash>
#include <QSet>
#include <QString>

namespace Quenor {

class QUENOR_TESTS_EXPORT EtagCachePrivate
{
public:
    // A copy of the whole key-to-etag map (implicitly shared, so cheap), for
    // item listing to find the items that disappeared. Not part of the
    // public interface.
    static QHash<QString, QString> etagMap(const EtagCache &cache);
    // A copy of the keys marked out of date (implicitly shared as well).
    static QSet<QString> changedSet(const EtagCache &cache);

    // Hashes: listing looks up every listed item.
    QHash<QString, QString> etags;
    QSet<QString> changed;
};

} // namespace Quenor
