#pragma once

#include <Quenor/davitem.h>
#include <Quenor/davjobbase.h>
#include <Quenor/davurl.h>
#include <Quenor/quenor_export.h>

#include <QList>
#include <QString>
#include <QStringList>

namespace Quenor {

class DavSyncCollectionJobPrivate;

/*
 * Lists what changed in a CalDAV or CardDAV collection since a sync token,
 * with the sync-collection REPORT (RFC 6578). An empty token lists every
 * item. A server that truncates its answer (507 with
 * DAV:number-of-matches-within-limits, RFC 6578, 3.6) is asked again with
 * the token it gave until the set is complete, for at most maximumRounds()
 * rounds (then ErrSyncTooManyRounds); the result comes after the last
 * round.
 *
 * Errors a caller answers with a full listing (DavItemsListJob or
 * DavItemsQueryJob): ErrSyncTokenInvalid, the token is unknown or expired
 * (start again with an empty token); ErrSyncNotSupported, the collection
 * has no such report. On any error the accessors return nothing.
 */
class QUENOR_EXPORT DavSyncCollectionJob : public DavJobBase
{
    Q_OBJECT
public:
    // Changes of the collection at `collectionUrl` since `syncToken` (empty:
    // everything); nothing is sent before start().
    DavSyncCollectionJob(const DavUrl &collectionUrl, const QString &syncToken, QObject *parent = nullptr);
    ~DavSyncCollectionJob() override;

    // Also asks for the data of changed items (calendar-data, address-data),
    // saving the multiget; items whose data the server leaves out of the
    // report are fetched with one multiget afterwards. Off by default.
    void setFetchData(bool fetch);
    // The number of REPORTs the job sends for one listing before it gives
    // up on a server that keeps answering 507 (default 100; zero or less:
    // no bound).
    void setMaximumRounds(int rounds);
    // The bound on the REPORTs of one listing.
    int maximumRounds() const;

    void start() override;

    // New or changed items, in the order the server listed them: URL, etag
    // exactly as sent, no content type; with setFetchData() their data
    // (empty only where not even the multiget brought any).
    QList<DavItem> changedItems() const;
    // Removed items, as display URLs (the keys of an EtagCache).
    QStringList removedItems() const;
    // The token to pass next time.
    QString syncToken() const;
    // Requests sent: 1, more for a truncated answer or a multiget.
    int requestCount() const;

private:
    Q_DECLARE_PRIVATE(DavSyncCollectionJob)
};

} // namespace Quenor
