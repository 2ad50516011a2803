// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <Quenor/davitem.h>
#include <Quenor/davjobbase.h>
#include <Quenor/quenor_export.h>

#include <QUrl>

namespace Quenor {

class DavItemCreateJobPrivate;

/*
 * Stores a new item with a PUT that must not overwrite anything
 * ("If-None-Match: *", RFC 7232, 3.2), follows up to five redirects, and
 * fetches the item once to learn the etag the server gave it. A 207
 * Multi-Status answer is a refusal (e.g. a UID already used in the
 * collection): ErrItemCreate, with the status it reports as
 * latestResponseCode() (412 as 409: no etag failed, so hasConflict() stays
 * false), else 207.
 */
class QUENOR_EXPORT DavItemCreateJob : public DavJobBase
{
    Q_OBJECT
public:
    // The item's URL is the target; its content type and data are sent.
    explicit DavItemCreateJob(const DavItem &item, QObject *parent = nullptr);
    ~DavItemCreateJob() override;

    // Sends the first request once control returns to the event loop, if it was not sent yet;
    // the outcome arrives with result().
    void start() override;

    // Off by default. When on, a strong etag in the ETag header of the PUT's
    // successful answer becomes the item's etag, and the fetch after the PUT
    // is left out: one request in all. An answer without a strong one
    // (none, or weak: "W/...") is followed by the fetch as before. Set before
    // start().
    void setEtagFromAnswer(bool take);
    // On by default: a successful PUT whose answer gives no etag to take is
    // followed by a GET for it. Off: no request follows, and item() then
    // has no etag; the caller learns it otherwise (one multiget for many
    // items, say). Set before start().
    void setEtagFetch(bool fetch);

    // The item's current URL (after redirects and the server's Location).
    QUrl itemUrl() const;
    // After success: the server's URL and etag.
    DavItem item() const;

private:
    Q_DECLARE_PRIVATE(DavItemCreateJob)
};

} // namespace Quenor
