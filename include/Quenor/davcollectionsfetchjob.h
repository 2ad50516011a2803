// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <Quenor/davcollection.h>
#include <Quenor/davjobbase.h>
#include <Quenor/davurl.h>
#include <Quenor/enums.h>
#include <Quenor/quenor_export.h>

#include <QList>
#include <QString>
#include <QStringList>

namespace Quenor {

class DavCollectionsFetchJobPrivate;

/*
 * Lists the collections reachable from one configured URL: below the
 * principal's home sets where the dialect knows principals, otherwise (and as
 * a fallback) below the URL itself.
 */
class QUENOR_EXPORT DavCollectionsFetchJob : public DavJobBase
{
    Q_OBJECT
public:
    // The properties that tell a caller whether a collection changed since
    // it last looked: DavCollection::CTag() and DavCollection::syncToken().
    enum ChangeMarker {
        NoChangeMarkers = 0x0,
        CTagMarker = 0x1,
        SyncTokenMarker = 0x2,
        AllChangeMarkers = CTagMarker | SyncTokenMarker,
    };
    Q_DECLARE_FLAGS(ChangeMarkers, ChangeMarker)

    // Discovers the collections reachable from `url`. Relative hrefs in the answers are resolved
    // against the request URL, and the credentials of `url` are never sent to another origin. The job deletes
    // itself after emitting result(); `parent` may own it until then.
    explicit DavCollectionsFetchJob(const DavUrl &url, QObject *parent = nullptr);

    // Sends the first request once control returns to the event loop, if it was not sent yet;
    // the outcome arrives with result().
    void start() override;

    // Lists below these home sets (as homeSets() of an earlier discovery
    // gave them) instead of looking the principal's up first: one request
    // each. A home set that cannot be listed fails the job, so that the
    // caller discovers afresh. Set before start().
    void setHomeSets(const QStringList &homeSets);
    // Also takes the collections of `protocol` from the same answers, with
    // that protocol in their URLs: one request for home sets that two
    // protocols share (Radicale keeps calendars and address books side by
    // side). With setHomeSets() naming the home sets of both, each of them
    // is read for both protocols. Without it the principal lookup asks for
    // the home sets of both protocols in one request, and each home set is
    // listed once and read for the protocols whose home set it is (a
    // protocol without home sets below the configured URL); homeSets(Protocol)
    // tells them apart. Works for CardDAV beside CalDAV, whose request asks
    // for every property CardDAV reads. Set before start().
    void setAlsoProtocol(Protocol protocol);
    // Which change markers the listing asks of each collection; the others
    // stay empty in collections(). By default only the CTag, which keeps
    // the request body the plain discovery body: a caller that lists
    // changes with DavSyncCollectionJob asks for SyncTokenMarker too. Some
    // servers (Radicale) read every item of a collection to answer each
    // marker, so a caller that needs one only saves much of the listing's
    // time. Set before start().
    void setChangeMarkers(ChangeMarkers markers);

    // The home sets listed below, as absolute URLs without user
    // information; empty where the job listed below the configured URL.
    QStringList homeSets() const;

    // The home sets listed below for `protocol`: those of homeSets() for
    // the configured URL's protocol, those of the protocol of
    // setAlsoProtocol() for that one, none for any other.
    QStringList homeSets(Protocol protocol) const;

    // The collections found, in the order found, each URL once.
    QList<DavCollection> collections() const;

    // The configured URL.
    DavUrl davUrl() const;

Q_SIGNALS:
    // Emitted for each collection as soon as it is listed, before result().
    // Both URLs are shown without user information.
    void collectionDiscovered(
        Quenor::Protocol protocol, const QString &collectionUrl, const QString &configuredUrl);

private:
    Q_DECLARE_PRIVATE(DavCollectionsFetchJob)
};

} // namespace Quenor

Q_DECLARE_OPERATORS_FOR_FLAGS(Quenor::DavCollectionsFetchJob::ChangeMarkers)
