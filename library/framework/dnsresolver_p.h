// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <Quenor/quenor_export.h>

#include <QByteArrayList>
#include <QHostAddress>
#include <QList>
#include <QString>

class QRandomGenerator;

namespace Quenor {

// The resolver to ask: a null address means the system's (resolv.conf).
struct DnsServer
{
    QHostAddress address;
    quint16 port = 53;
};

// One SRV record (RFC 2782), the target without its final dot.
struct ServiceRecord
{
    quint16 priority = 0;
    quint16 weight = 0;
    quint16 port = 0;
    QString target;
};

struct DnsAnswer
{
    enum Status {
        Found, // the name has records of the type (possibly none that can be read)
        NoRecords, // NXDOMAIN, or the name has no records of the type
        Failed, // no answer, a refusal, an unreadable answer
    };
    Status status = NoRecords;
    QList<ServiceRecord> services; // SRV
    QList<QByteArrayList> texts; // TXT: the character-strings of each record
    QString failure; // why it failed, for the error text (untranslated, as the resolver says)
};

// SRV and TXT look-ups through the C library's resolver, with `server` set
// in the resolver's own state, so nothing process-wide changes. They block
// for up to a few seconds when the server does not answer: call them off
// the event-loop thread. Names are asked as given (no search list).
QUENOR_TESTS_EXPORT DnsAnswer lookupServices(const QString &name, const DnsServer &server);
QUENOR_TESTS_EXPORT DnsAnswer lookupTexts(const QString &name, const DnsServer &server);

// RFC 2782: by priority, lowest first; within a priority a weighted random
// order (weight 0 records first in the running sum, so they are rarely
// chosen early). Records with target "." are dropped.
QUENOR_TESTS_EXPORT QList<ServiceRecord> orderServiceRecords(
    QList<ServiceRecord> records, QRandomGenerator &random);

// RFC 6764, 4: the value of the first "path=" key of the records; empty
// when there is none.
QUENOR_TESTS_EXPORT QString contextPathOf(const QList<QByteArrayList> &texts);

} // namespace Quenor
