#pragma once

#include <Quenor/davitem.h>
#include <Quenor/davjobbase.h>
#include <Quenor/davurl.h>
#include <Quenor/quenor_export.h>

#include <QList>
#include <QString>
#include <QStringList>

namespace Quenor {

class DavItemsFetchJobPrivate;

/*
 * Fetches many items of one CalDAV or CardDAV collection with a single
 * multiget REPORT (RFC 4791, 7.9; RFC 6352, 8.7). GroupDAV has no multiget:
 * the job fails with ErrNoMultiget there.
 */
class QUENOR_EXPORT DavItemsFetchJob : public DavJobBase
{
    Q_OBJECT
public:
    // Fetches the items `urls` (absolute, in their display form) of the collection at
    // `collectionUrl`. Relative hrefs in the answer are resolved against the request URL, and an
    // item on another origin never receives the collection's credentials. The job deletes itself after
    // emitting result(); `parent` may own it until then.
    DavItemsFetchJob(const DavUrl &collectionUrl, const QStringList &urls, QObject *parent = nullptr);
    ~DavItemsFetchJob() override;

    // Sends the first request once control returns to the event loop, if it was not sent yet;
    // the outcome arrives with result().
    void start() override;

    // The fetched items, in ascending order of their display URLs.
    QList<DavItem> items() const;
    // The item fetched for `url` (display form, without user information);
    // an empty item when the server sent none.
    DavItem item(const QString &url) const;
    // Display URLs of the items the server sent with more data than
    // maximumItemSize(): they are not among items().
    QStringList tooLargeItems() const;

private:
    Q_DECLARE_PRIVATE(DavItemsFetchJob)
};

} // namespace Quenor
