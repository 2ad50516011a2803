// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <Quenor/davjobbase.h>
#include <Quenor/davurl.h>
#include <Quenor/enums.h>
#include <Quenor/quenor_export.h>

#include <QStringList>

namespace Quenor {

class DavPrincipalHomeSetsFetchJobPrivate;

/*
 * Finds the home sets of a principal (CalDAV calendar-home-set, CardDAV
 * addressbook-home-set): asks the URL itself and, when the server names the
 * current user's principal instead, that principal.
 */
class QUENOR_EXPORT DavPrincipalHomeSetsFetchJob : public DavJobBase
{
    Q_OBJECT
public:
    // Looks up the home sets of the principal at `url` (or of the current user's principal the
    // server names there). The job deletes itself after emitting result(); `parent` may own it until then.
    explicit DavPrincipalHomeSetsFetchJob(const DavUrl &url, QObject *parent = nullptr);

    // Sends the first request once control returns to the event loop, if it was not sent yet;
    // the outcome arrives with result().
    void start() override;

    // The home-set hrefs as the server wrote them, in the order found,
    // without duplicates. Empty when none was found or the job failed.
    QStringList homeSets() const;

    // Also asks for the home set of `protocol` (CardDAV beside CalDAV, or
    // the other way round), in the same requests: one lookup for both, and
    // the principal is followed while either is missing. Set before
    // start().
    void setAlsoProtocol(Protocol protocol);

    // The home-set hrefs of `protocol`: those of homeSets() for the URL's
    // own protocol, those asked with setAlsoProtocol() for the other, and
    // none for any other protocol.
    QStringList homeSets(Protocol protocol) const;

private:
    Q_DECLARE_PRIVATE(DavPrincipalHomeSetsFetchJob)
};

} // namespace Quenor
