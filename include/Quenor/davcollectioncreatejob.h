// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <Quenor/davjobbase.h>
#include <Quenor/davurl.h>
#include <Quenor/quenor_export.h>

#include <QColor>
#include <QString>
#include <QStringList>

namespace Quenor {

class DavCollectionCreateJobPrivate;

/*
 * Creates a calendar (CalDAV: MKCALENDAR, RFC 4791, 5.3.1) or an address
 * book (CardDAV: extended MKCOL, RFC 5689) with its first properties in one
 * request. A server that does not take the body form gets a plain MKCOL
 * followed by a PROPPATCH that sets the resource type and the properties.
 *
 * Something already at the URL is ErrCollectionExists, and nothing is sent
 * to it after that. A collection that was made but did not get all of its
 * properties is ErrCollectionCreateProperties: it exists on the server then.
 * Any other failure is ErrCollectionCreate, with latestResponseCode() the
 * HTTP status.
 */
class QUENOR_EXPORT DavCollectionCreateJob : public DavJobBase
{
    Q_OBJECT
public:
    // Creates a collection of `url`'s protocol (CalDav or CardDav) at `url`. The job deletes itself
    // after emitting result(); `parent` may own it until then.
    explicit DavCollectionCreateJob(const DavUrl &url, QObject *parent = nullptr);
    ~DavCollectionCreateJob() override;

    // The display name (DAV:displayname); not set unless called.
    void setDisplayName(const QString &name);
    // The description (calendar-description or addressbook-description); not set unless called.
    void setDescription(const QString &description);
    // The colour, sent as hexadecimal red, green, blue and, when not opaque, alpha after them, with a
    // leading "#" (Apple's calendar-color, which some servers keep for address books too); not set
    // unless called with a valid colour.
    void setColor(const QColor &color);
    // For calendars, the component types it takes ("VEVENT", "VTODO", "VJOURNAL"...; RFC 4791,
    // 5.2.3); empty, the default, leaves the choice to the server.
    void setSupportedComponents(const QStringList &components);

    // Whether the collection was made with a plain MKCOL and a PROPPATCH, because the server did
    // not take the MKCALENDAR or extended MKCOL; valid after result().
    bool usedPlainMkcol() const;

    // Sends the first request once control returns to the event loop, if it was not sent yet;
    // the outcome arrives with result().
    void start() override;

private:
    Q_DECLARE_PRIVATE(DavCollectionCreateJob)
};

} // namespace Quenor
