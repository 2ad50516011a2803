// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <Quenor/davjobbase.h>
#include <Quenor/enums.h>
#include <Quenor/quenor_export.h>

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QUrl>

namespace Quenor {

class DavServiceLocatorJobPrivate;

/*
 * Finds the servers of a domain's CalDAV or CardDAV service in DNS
 * (RFC 6764, 3 and 4): the SRV records _caldavs._tcp (or _carddavs._tcp)
 * and, only where the domain has none, the unencrypted _caldav._tcp (or
 * _carddav._tcp), in the order RFC 2782 sets (priority, then a weighted
 * random choice), with the context path of the TXT record's "path=" key.
 *
 * The look-ups run on a thread of their own, so the caller's event loop goes
 * on meanwhile; the result arrives on the caller's thread. A domain without
 * records is no failure: serviceUrls() is then empty. ErrServiceLookup means
 * the DNS server gave no usable answer.
 */
class QUENOR_EXPORT DavServiceLocatorJob : public DavJobBase
{
    Q_OBJECT
public:
    // Looks up the service of `protocol` (CalDav or CardDav) for `domain` (the part of a mail address
    // after "@"; an internationalised name is asked in its ASCII form). The job deletes itself after
    // emitting result(); `parent` may own it until then.
    DavServiceLocatorJob(const QString &domain, Protocol protocol, QObject *parent = nullptr);

    // Asks the DNS server at `address` and `port` (an IPv4 address) instead of the system's
    // resolver. Call before start().
    void setDnsServer(const QHostAddress &address, quint16 port = 53);

    // Starts the look-ups; the outcome arrives with result().
    void start() override;

    // The service's URLs in the order to try them, without user information: https for the
    // encrypted records, http for the plain ones, with the TXT record's context path, or "/" where
    // there is none (DavServiceDiscoveryJob then asks the well-known URI). Empty when the domain
    // announces no such service or the job failed.
    QList<QUrl> serviceUrls() const;

    // Whether serviceUrls() come from the encrypted records; false when only the plain ones exist,
    // and the connection is then not encrypted.
    bool isEncrypted() const;

    // The SRV name that gave serviceUrls(), for example "_caldavs._tcp.example.com"; empty when
    // there were none.
    QString recordName() const;

private:
    Q_DECLARE_PRIVATE(DavServiceLocatorJob)
};

} // namespace Quenor
