#pragma once

#include <Quenor/etagcache.h>

#include <QMap>
#include <QSet>
#include <QString>

namespace Quenor {

class QUENOR_TESTS_EXPORT EtagCachePrivate
{
public:
    // A copy of the whole key-to-etag map, for item listing to find the items
    // that disappeared. Not part of the public interface.
    static QMap<QString, QString> etagMap(const EtagCache &cache);

    QMap<QString, QString> etags;
    QSet<QString> changed;
};

} // namespace Quenor
