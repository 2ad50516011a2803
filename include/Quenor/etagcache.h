// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <Quenor/quenor_export.h>

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

namespace Quenor {

class EtagCachePrivate;

/*
 * The etags under which the application last stored its items, and the items
 * it marked as out of date. The application owns and writes the cache; item
 * listing only reads it to tell changed and deleted items apart. Keys are the
 * items' DavUrl::toDisplayString() forms; keys and etags are kept verbatim.
 */
class QUENOR_EXPORT EtagCache : public QObject
{
    Q_OBJECT
public:
    // An empty cache.
    explicit EtagCache(QObject *parent = nullptr);
    ~EtagCache() override;

    // Stores the etag and clears the out-of-date mark.
    void setEtag(const QString &url, const QString &etag);
    // Stores the etag and leaves the out-of-date mark alone.
    void setEtagInternal(const QString &url, const QString &etag);

    // Whether the cache holds an etag for `url`.
    bool contains(const QString &url) const;
    // True unless the stored etag equals `etag` exactly.
    bool etagChanged(const QString &url, const QString &etag) const;

    // Marks `url` as out of date, so the next listing reports it as changed whatever its etag.
    void markAsChanged(const QString &url);
    // Whether markAsChanged() was called for `url` since its etag was last set.
    bool isOutOfDate(const QString &url) const;

    // Drops both the etag and the mark.
    void removeEtag(const QString &url);

    // Every key with an etag, in ascending order.
    QStringList urls() const;
    // Every key marked as out of date, in no particular order.
    QStringList changedRemoteIds() const;

private:
    std::unique_ptr<EtagCachePrivate> const d_ptr;
    Q_DECLARE_PRIVATE(EtagCache)
    friend class EtagCachePrivate;
};

} // namespace Quenor
