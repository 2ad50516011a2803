// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <Quenor/davitem.h>
#include <Quenor/davjobbase.h>
#include <Quenor/quenor_export.h>

#include <QUrl>

namespace Quenor {

class DavItemModifyJobPrivate;

/*
 * Replaces an item with a PUT conditional on its etag ("If-Match",
 * RFC 7232, 3.1). On success the item is fetched once for its new etag; on
 * a conflict (412) the server's copy is fetched and offered as freshItem().
 * A 207 Multi-Status answer is a refusal (e.g. a UID already used by another
 * item): ErrItemModify, with the status it reports as latestResponseCode() (412
 * as 409: no etag failed, so hasConflict() stays false and nothing is fetched),
 * else 207.
 */
class QUENOR_EXPORT DavItemModifyJob : public DavJobBase
{
    Q_OBJECT
public:
    // Stores item.data() at item.url() if the server still has item.etag(); an empty etag sends no
    // If-Match, so the PUT is then unconditional. Redirects are followed, with credentials only to
    // the same origin. The job deletes itself after emitting result();
    // `parent` may own it until then.
    explicit DavItemModifyJob(const DavItem &item, QObject *parent = nullptr);
    ~DavItemModifyJob() override;

    // Sends the first request once control returns to the event loop, if it was not sent yet;
    // the outcome arrives with result().
    void start() override;

    // Off by default. When on, a strong etag in the ETag header of the PUT's
    // successful answer becomes the item's new etag, and the fetch after the
    // PUT is left out: one request in all. An answer without a strong one
    // (none, or weak: "W/...") is followed by the fetch as before. Set before
    // start().
    void setEtagFromAnswer(bool take);
    // On by default: a successful PUT whose answer gives no etag to take is
    // followed by a GET for it. Off: no request follows, and item() then
    // has no etag; the caller learns it otherwise (one multiget for many
    // items, say). Set before start().
    void setEtagFetch(bool fetch);

    // The item's current URL, after redirects.
    QUrl itemUrl() const;
    // After success its etag is the server's new one (empty if that fetch failed).
    DavItem item() const;
    // The server's copy after a conflict; an empty item otherwise.
    DavItem freshItem() const;
    // HTTP status of the conflict fetch (0 if it got no answer); -1 when none ran, as in
    // DavItemDeleteJob.
    int freshResponseCode() const;

private:
    Q_DECLARE_PRIVATE(DavItemModifyJob)
};

} // namespace Quenor
