// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "framework/dnsresolver_p.h"

#include <QRandomGenerator>
#include <QUrl>

#include <algorithm>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

using namespace Qt::StringLiterals;

namespace Quenor {

namespace {

// The resolver's reason, as it says it; h_errno values (RFC 1035 rcodes
// folded by the resolver).
QString reasonOf(int herror)
{
    // HOST_NOT_FOUND and NO_DATA do not reach this switch: query() reports them as NoRecords, not
    // as failures.
    switch (herror) {
    case TRY_AGAIN:
        return u"no answer from the DNS server"_s;
    case NO_RECOVERY:
        return u"the DNS server refused or failed"_s;
    case NETDB_INTERNAL:
        return u"the resolver could not send the question"_s;
    default:
        return u"resolver error %1"_s.arg(herror);
    }
}

// Asks one question and collects the matching records of the answer section: SRV records go to
// services, and the strings of each other record go to texts. The caller has to check the status
// first, since a failure while parsing can leave records read before it in the lists.
DnsAnswer query(const QString &name, int type, const DnsServer &server)
{
    DnsAnswer answer;
    // The resolver takes ASCII names, so an international name is converted first; toAce() returns
    // nothing for a name it cannot convert.
    const QByteArray ascii = QUrl::toAce(name);
    if (ascii.isEmpty()) {
        answer.status = DnsAnswer::Failed;
        answer.failure = u"not a domain name"_s;
        return answer;
    }

    struct __res_state state;
    std::memset(&state, 0, sizeof state);
    if (res_ninit(&state) != 0) {
        answer.status = DnsAnswer::Failed;
        answer.failure = u"the resolver could not be set up"_s;
        res_nclose(&state);
        return answer;
    }
    // A few seconds at most for a server that does not answer.
    state.retrans = 2;
    // Both limits are set after res_ninit(), which fills the state from the system's configuration
    // and would overwrite them.
    state.retry = 2;
    // A null address leaves the servers found by res_ninit() in place. Otherwise the count of 1
    // makes the given server the sole one asked.
    if (!server.address.isNull()) {
        // The resolver's state holds IPv4 servers in nsaddr_list.
        state.nscount = 1;
        sockaddr_in &address = state.nsaddr_list[0];
        std::memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_port = htons(server.port);
        address.sin_addr.s_addr = htonl(server.address.toIPv4Address());
    }

    // A DNS message is at most 65535 bytes long, as its length has 16 bits over TCP.
    std::vector<unsigned char> buffer(65535);
    const int length
        = res_nquery(&state, ascii.constData(), ns_c_in, type, buffer.data(), int(buffer.size()));
    // Taken from the state before it is closed, for the choice between no records and a failure
    // below.
    const int herror = state.res_h_errno;
    res_nclose(&state);
    if (length < 0) {
        // Here the question was answered, and the answer is that there is nothing of this type.
        if (herror == HOST_NOT_FOUND || herror == NO_DATA) {
            answer.status = DnsAnswer::NoRecords;
        } else {
            answer.status = DnsAnswer::Failed;
            answer.failure = reasonOf(herror);
        }
        return answer;
    }

    ns_msg message;
    // The resolver may report the full length of an answer that did not fit; the smaller value
    // keeps the parser inside the buffer.
    if (ns_initparse(buffer.data(), std::min(length, int(buffer.size())), &message) != 0) {
        answer.status = DnsAnswer::Failed;
        answer.failure = u"unreadable answer"_s;
        return answer;
    }
    const int count = ns_msg_count(message, ns_s_an);
    for (int i = 0; i < count; ++i) {
        ns_rr record;
        if (ns_parserr(&message, ns_s_an, i, &record) != 0) {
            answer.status = DnsAnswer::Failed;
            answer.failure = u"unreadable answer"_s;
            return answer;
        }
        // A CNAME on the way, or a record of another type, is no answer.
        if (ns_rr_type(record) != type || ns_rr_class(record) != ns_c_in) {
            continue;
        }
        const unsigned char *data = ns_rr_rdata(record);
        const int size = ns_rr_rdlen(record);
        if (type == ns_t_srv) {
            // Three 16-bit fields take 6 bytes and the shortest name, the root, takes 1.
            if (size < 7) {
                continue;
            }
            ServiceRecord service;
            // The fields are in network order: the bytes 00 0A 00 05 01 BB give priority 10,
            // weight 5 and port 443.
            service.priority = ns_get16(data);
            service.weight = ns_get16(data + 2);
            service.port = ns_get16(data + 4);
            char target[NS_MAXDNAME];
            // A name may point back to an earlier part of the message, so the call needs the
            // bounds of the whole message, not just this record.
            if (ns_name_uncompress(ns_msg_base(message), ns_msg_end(message), data + 6, target, sizeof target)
                < 0) {
                continue;
            }
            // ns_name_uncompress writes the root as "." and others without
            // the final dot.
            service.target = QUrl::fromAce(QByteArray(target));
            // If the conversion yields nothing, the raw text stands in, so that a root target can
            // still be recognised and dropped by orderServiceRecords().
            if (service.target.isEmpty()) {
                service.target = QString::fromLatin1(target);
            }
            answer.services.append(service);
        } else {
            QByteArrayList strings;
            // Each string is a length byte followed by that many bytes. For the 7 bytes 06
            // "path=/" the string is "path=/" and the position goes from 0 to 7, which ends the
            // loop.
            for (int at = 0; at < size;) {
                const int stringLength = data[at];
                // A length that runs past the record ends the reading; the strings before it are
                // kept.
                if (at + 1 + stringLength > size) {
                    break;
                }
                strings.append(QByteArray(reinterpret_cast<const char *>(data + at + 1), stringLength));
                at += 1 + stringLength;
            }
            answer.texts.append(strings);
        }
        // Reached by a record of the asked type, so an answer made up of CNAME records alone stays
        // at NoRecords.
        answer.status = DnsAnswer::Found;
    }
    return answer;
}

} // namespace

DnsAnswer lookupServices(const QString &name, const DnsServer &server)
{
    return query(name, ns_t_srv, server);
}

DnsAnswer lookupTexts(const QString &name, const DnsServer &server)
{
    return query(name, ns_t_txt, server);
}

QList<ServiceRecord> orderServiceRecords(QList<ServiceRecord> records, QRandomGenerator &random)
{
    records.removeIf([](const ServiceRecord &record) {
        return record.target.isEmpty() || record.target == "."_L1;
    });
    // The loop below relies on equal priorities standing next to each other.
    std::stable_sort(records.begin(), records.end(), [](const ServiceRecord &a, const ServiceRecord &b) {
        return a.priority < b.priority;
    });
    QList<ServiceRecord> ordered;
    ordered.reserve(records.size());
    for (qsizetype start = 0; start < records.size();) {
        qsizetype end = start;
        while (end < records.size() && records.at(end).priority == records.at(start).priority) {
            ++end;
        }
        // RFC 2782, "Usage rules": weight 0 records first, then pick by a
        // random number in [0, sum of weights] against the running sums.
        QList<ServiceRecord> group(records.begin() + start, records.begin() + end);
        std::stable_partition(group.begin(), group.end(), [](const ServiceRecord &record) {
            return record.weight == 0;
        });
        while (!group.isEmpty()) {
            quint32 total = 0;
            for (const ServiceRecord &record : std::as_const(group)) {
                total += record.weight;
            }
            // The upper bound of bounded() is exclusive, hence the 1. With weights 0, 10 and 30
            // the pick is 0 to 40: 0 takes the first record, 1 to 10 the second and 11 to 40 the
            // third.
            const quint32 pick = random.bounded(total + 1);
            quint32 running = 0;
            qsizetype chosen = group.size() - 1;
            for (qsizetype i = 0; i < group.size(); ++i) {
                running += group.at(i).weight;
                if (running >= pick) {
                    chosen = i;
                    break;
                }
            }
            // The chosen record leaves the group, and the next turn sums the weights that remain.
            // Taking one out keeps the order of the others, so weight 0 records stay in front.
            ordered.append(group.takeAt(chosen));
        }
        start = end;
    }
    return ordered;
}

QString contextPathOf(const QList<QByteArrayList> &texts)
{
    // A bare "path=" has no value and does not end the search. The size test also has to come
    // first because first(5) needs at least five bytes.
    for (const QByteArrayList &strings : texts) {
        for (const QByteArray &string : strings) {
            // RFC 6763, 6.4: keys are case-insensitive.
            if (string.size() > 5 && string.first(5).toLower() == "path=") {
                return QString::fromUtf8(string.mid(5));
            }
        }
    }
    return QString();
}

} // namespace Quenor
