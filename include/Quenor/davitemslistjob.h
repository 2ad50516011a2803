#pragma once

#include <Quenor/davitem.h>
#include <Quenor/davjobbase.h>
#include <Quenor/davurl.h>
#include <Quenor/quenor_export.h>

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

namespace Quenor {

class EtagCache;
class DavItemsListJobPrivate;

/*
 * Lists the items of a collection (URL, MIME type and etag, no content) and
 * compares them against the caller's etag cache: changedItems() are new or
 * changed, deletedItems() are cached keys that the server no longer lists.
 *
 * A CalDAV collection is listed with one REPORT per component type, sent in
 * parallel; the result comes after the last answer.
 */
class QUENOR_EXPORT DavItemsListJob : public DavJobBase
{
    Q_OBJECT
public:
    // `cache` is only read; a null cache counts as an empty one.
    DavItemsListJob(const DavUrl &url, const std::shared_ptr<EtagCache> &cache, QObject *parent = nullptr);
    ~DavItemsListJob() override;

    // Only item types in `types` are listed (exact match); empty lists all.
    void setContentMimeTypes(const QStringList &types);
    // Bounds of a time range, passed to the dialect as they are (for CalDAV
    // in the UTC form of RFC 4791, 9.9, e.g. "20260101T000000Z"); an empty
    // bound is left out.
    void setTimeRange(const QString &start, const QString &end);

    // Sends the first request once control returns to the event loop, if it was not sent yet;
    // the outcome arrives with result().
    void start() override;

    // Every listed item, in the order found.
    QList<DavItem> items() const;
    // The listed items whose etag the cache does not hold, and those the cache marks as out of date
    // (EtagCache::markAsChanged()) whatever their etag.
    QList<DavItem> changedItems() const;
    // Cache keys that no answer listed, in ascending order.
    QStringList deletedItems() const;

private:
    Q_DECLARE_PRIVATE(DavItemsListJob)
};

} // namespace Quenor
