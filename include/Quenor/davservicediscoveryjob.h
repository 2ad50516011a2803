// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <Quenor/davjobbase.h>
#include <Quenor/davurl.h>
#include <Quenor/quenor_export.h>

namespace Quenor {

class DavServiceDiscoveryJobPrivate;

/*
 * Finds where a server keeps the CalDAV or CardDAV service and the current
 * user's principal there (RFC 6764, 6; RFC 5397), starting from a server's
 * address such as https://dav.example.net/.
 *
 * For a URL that names the server's root (no path, or "/"), the job asks
 * /.well-known/caldav or /.well-known/carddav for DAV:current-user-principal
 * and follows the server's redirects: within the origin with the
 * credentials, to another origin without them. A well-known URI the server
 * does not have (404, 405, 501, any answer other than 401, or an answer that
 * neither redirects nor names a principal) sends the job to the URL as
 * given instead. A URL with a path is asked directly. GroupDAV has neither a
 * well-known URI nor principals: its context is the URL as given.
 *
 * DavCollectionsFetchJob on principalUrl(), or on contextUrl() where the
 * server named no principal, lists the collections.
 */
class QUENOR_EXPORT DavServiceDiscoveryJob : public DavJobBase
{
    Q_OBJECT
public:
    // Discovers the service of `url`'s protocol starting from `url`, which carries user name and
    // password where the server needs them. The job deletes itself after emitting result();
    // `parent` may own it until then.
    explicit DavServiceDiscoveryJob(const DavUrl &url, QObject *parent = nullptr);

    // Sends the first request once control returns to the event loop, if it was not sent yet;
    // the outcome arrives with result().
    void start() override;

    // Where the service lives: the URL the answering request ended at, after redirects, with the
    // credentials where they may go (the origin of the URL given). Also set after ErrServiceElsewhere,
    // then without credentials.
    DavUrl contextUrl() const;

    // The current user's principal as the server named it, with the credentials where they may
    // go; an empty URL when the server named none.
    DavUrl principalUrl() const;

    // Whether the context came from the well-known URI (and not from the URL as given).
    bool usedWellKnown() const;

private:
    Q_DECLARE_PRIVATE(DavServiceDiscoveryJob)
};

} // namespace Quenor
