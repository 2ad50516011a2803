/*
 * Keeps the last etag stored for each URL and, apart from it, a set of URLs marked out of date.
 * The two are independent: marking leaves the etag alone, and a URL can be marked without having
 * one.
 */
#include <Quenor/etagcache.h>

#include "jobs/etagcache_p.h"

namespace Quenor {

QHash<QString, QString> EtagCachePrivate::etagMap(const EtagCache &cache)
{
    return cache.d_func()->etags;
}

QSet<QString> EtagCachePrivate::changedSet(const EtagCache &cache)
{
    return cache.d_func()->changed;
}

EtagCache::EtagCache(QObject *parent) : QObject(parent), d_ptr(std::make_unique<EtagCachePrivate>()) { }

EtagCache::~EtagCache() = default;

void EtagCache::setEtag(const QString &url, const QString &etag)
{
    Q_D(EtagCache);
    d->etags.insert(url, etag);
    // Without this, isOutOfDate() would stay true after the new etag is stored.
    d->changed.remove(url);
}

void EtagCache::setEtagInternal(const QString &url, const QString &etag)
{
    Q_D(EtagCache);
    // Unlike setEtag(), this leaves an earlier mark standing.
    d->etags.insert(url, etag);
}

bool EtagCache::contains(const QString &url) const
{
    Q_D(const EtagCache);
    return d->etags.contains(url);
}

bool EtagCache::etagChanged(const QString &url, const QString &etag) const
{
    Q_D(const EtagCache);
    const auto it = d->etags.constFind(url);
    // An unknown URL counts as changed; with "a" stored, "a" gives false and "b" true.
    return it == d->etags.cend() || *it != etag;
}

void EtagCache::markAsChanged(const QString &url)
{
    Q_D(EtagCache);
    d->changed.insert(url);
}

bool EtagCache::isOutOfDate(const QString &url) const
{
    Q_D(const EtagCache);
    return d->changed.contains(url);
}

void EtagCache::removeEtag(const QString &url)
{
    Q_D(EtagCache);
    d->changed.remove(url);
    d->etags.remove(url);
}

QStringList EtagCache::urls() const
{
    Q_D(const EtagCache);
    QStringList keys = d->etags.keys();
    // Hash order is arbitrary, so sorting makes the result repeatable.
    keys.sort();
    return keys;
}

QStringList EtagCache::changedRemoteIds() const
{
    Q_D(const EtagCache);
    QStringList ids;
    ids.reserve(d->changed.size());
    // Unsorted, unlike urls(), and may include URLs without an etag.
    for (const QString &id : d->changed) {
        ids.append(id);
    }
    return ids;
}

} // namespace Quenor
