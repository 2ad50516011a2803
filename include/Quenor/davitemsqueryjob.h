// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <Quenor/davitem.h>
#include <Quenor/davjobbase.h>
#include <Quenor/davurl.h>
#include <Quenor/quenor_export.h>

#include <QList>
#include <QString>

namespace Quenor {

class DavItemsQueryJobPrivate;

/*
 * Lists every item of a CalDAV calendar or CardDAV address book with its
 * etag and, unless switched off, its data, with one calendar-query (all
 * component types) or addressbook-query REPORT (RFC 4791, 7.8; RFC 6352,
 * 8.6). Items look exactly as DavItemsFetchJob gives them, so a caller may
 * use either. GroupDAV has no such query: the job fails with
 * ErrItemsQueryNotSupported. On any error the accessors return nothing.
 */
class QUENOR_EXPORT DavItemsQueryJob : public DavJobBase
{
    Q_OBJECT
public:
    // A query of the collection at `collectionUrl` (with the credentials as
    // user information); nothing is sent before start().
    explicit DavItemsQueryJob(const DavUrl &collectionUrl, QObject *parent = nullptr);
    ~DavItemsQueryJob() override;

    // Whether item data is asked for; on by default. Off, the job is a plain
    // etag listing.
    void setFetchData(bool fetch);
    // CalDAV only: items overlapping the range, bounds in the UTC form of
    // RFC 4791, 9.9 ("20260101T000000Z"), passed as given; an empty bound
    // is left out. A range applies to a component, so the job then sends one
    // query per component type (events, todos, journals) in parallel.
    void setTimeRange(const QString &start, const QString &end);
    // Whether items() keeps what was read; on by default. Off, each item is
    // only handed to itemReceived() and dropped, so memory stays bounded by
    // one response at any size of the collection.
    void setKeepItems(bool keep);

    void start() override;

    // The listed items in the order found: URL, etag exactly as sent, no
    // content type, the data (empty where the server sent none).
    QList<DavItem> items() const;

Q_SIGNALS:
    // Emitted for each item as soon as its response was read, before
    // result(), in the form items() gives. Only the result says whether the
    // answer was complete: a receiver keeps nothing of a failed job.
    void itemReceived(const Quenor::DavItem &item);

private:
    Q_DECLARE_PRIVATE(DavItemsQueryJob)
};

} // namespace Quenor
