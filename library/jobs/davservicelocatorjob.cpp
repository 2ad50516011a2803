/*
 * Turns a domain name into the URLs of its CalDAV or CardDAV service by way of DNS service and
 * text records. start() checks the input and runs the blocking lookup on a worker thread, which
 * writes to a shared Lookup and never touches the job. Once the thread has finished, finish() runs
 * for the job, orders the records and builds a URL from each. A domain that offers no such service
 * is not an error: the job then ends with an empty list.
 */
#include <Quenor/davservicelocatorjob.h>

#include "framework/davjobbase_p.h"
#include "framework/dnsresolver_p.h"
#include "values/davlogging_p.h"

#include <QRandomGenerator>
#include <QThread>

#include <algorithm>
#include <memory>

using namespace Qt::StringLiterals;

namespace Quenor {

namespace {

// What the worker thread found; read by the job's thread only after the
// worker has finished.
struct Lookup
{
    DnsAnswer services;
    DnsAnswer texts;
    // The record name asked for, also used to name the culprit in a failure; empty when neither
    // service was found.
    QString name;
    bool encrypted = false;
};

// RFC 6764, 3: the TLS service first; the plain one only where the domain
// announces no TLS service at all.
Lookup lookUp(const QString &service, const QString &domain, const DnsServer &server)
{
    Lookup lookup;
    for (const bool encrypted : { true, false }) {
        // For caldav the names start with "_caldavs._tcp" in the first pass and "_caldav._tcp" in
        // the second.
        lookup.name = u"_%1%2._tcp.%3"_s.arg(service, encrypted ? u"s"_s : QString(), domain);
        lookup.encrypted = encrypted;
        lookup.services = lookupServices(lookup.name, server);
        // A failed lookup is not the same as no record. Going on would settle for plain HTTP
        // although a TLS service may well exist.
        if (lookup.services.status == DnsAnswer::Failed) {
            return lookup;
        }
        // RFC 2782: a lone target "." says the service is decidedly not offered.
        const bool offered = std::any_of(lookup.services.services.cbegin(), lookup.services.services.cend(),
            [](const ServiceRecord &record) {
                return !record.target.isEmpty() && record.target != "."_L1;
            });
        if (offered) {
            // A failure here is left in the Lookup for finish() to report.
            lookup.texts = lookupTexts(lookup.name, server);
            return lookup;
        }
    }
    // Drops records that only said "not offered". finish() relies on a default DnsAnswer not
    // counting as Failed, so this case ends without an error.
    lookup.services = DnsAnswer();
    lookup.name.clear();
    return lookup;
}

} // namespace

class DavServiceLocatorJobPrivate : public DavJobBasePrivate
{
public:
    void finish(const Lookup &lookup);
    // Records the lookup failure; fail() also ends the job.
    void recordFailure(const QString &name, const QString &reason);
    void fail(const QString &name, const QString &reason);

    QString domain;
    Protocol protocol = CalDav;
    DnsServer server;
    // In the order in which they should be tried.
    QList<QUrl> urls;
    QString recordName;
    bool encrypted = false;
    bool started = false;

    Q_DECLARE_PUBLIC(DavServiceLocatorJob)
};

// Does not end the job. start() follows it with emitResultLater(), so that a caller who connects
// after start() still hears the result; fail() is for the time after the lookup.
void DavServiceLocatorJobPrivate::recordFailure(const QString &name, const QString &reason)
{
    setLatestResponseCode(0);
    setError(ErrServiceLookup);
    setInternalErrorText(name.isEmpty() ? reason : name + u": "_s + reason);
    setJobErrorCode(0);
    setErrorTextFromDavError();
}

void DavServiceLocatorJobPrivate::fail(const QString &name, const QString &reason)
{
    recordFailure(name, reason);
    emitResult();
}

void DavServiceLocatorJobPrivate::finish(const Lookup &lookup)
{
    if (lookup.services.status == DnsAnswer::Failed) {
        fail(lookup.name, lookup.services.failure);
        return;
    }
    if (lookup.texts.status == DnsAnswer::Failed) {
        // Without the path, the service would be looked for in the wrong place.
        fail(lookup.name, lookup.texts.failure);
        return;
    }
    // The context path from the text records. Without one the path becomes "/", and "dav" becomes
    // "/dav", as a URL with a host needs the leading slash.
    QString path = contextPathOf(lookup.texts.texts);
    if (!path.startsWith(u'/')) {
        path.prepend(u'/');
    }
    // RFC 2782 chooses by weight and chance among records of equal priority, hence the random
    // generator: the order may differ from one run to the next.
    const QList<ServiceRecord> ordered
        = orderServiceRecords(lookup.services.services, *QRandomGenerator::global());
    for (const ServiceRecord &record : ordered) {
        QUrl url;
        url.setScheme(lookup.encrypted ? u"https"_s : u"http"_s);
        url.setHost(record.target);
        // Only the scheme's own default port is left out: 443 vanishes from an https URL but stays
        // in an http one.
        if (record.port != (lookup.encrypted ? 443 : 80)) {
            url.setPort(record.port);
        }
        url.setPath(path);
        // A record whose target makes no usable host is skipped without failing the others.
        if (url.isValid() && !url.host().isEmpty()) {
            urls.append(url);
        }
    }
    // Left unset when no URL came out, so isEncrypted() and recordName() mean something only if
    // serviceUrls() is not empty.
    if (!urls.isEmpty()) {
        recordName = lookup.name;
        encrypted = lookup.encrypted;
    }
    qCDebug(QUENOR_LOG) << "service records of" << domain << ":" << urls;
    emitResult();
}

DavServiceLocatorJob::DavServiceLocatorJob(const QString &domain, Protocol protocol, QObject *parent)
    : DavJobBase(new DavServiceLocatorJobPrivate, parent)
{
    Q_D(DavServiceLocatorJob);
    d->domain = domain.trimmed();
    d->protocol = protocol;
}

// Has to be called before start(), which hands the worker its own copy. The address is checked
// there and not here.
void DavServiceLocatorJob::setDnsServer(const QHostAddress &address, quint16 port)
{
    Q_D(DavServiceLocatorJob);
    d->server.address = address;
    d->server.port = port;
}

void DavServiceLocatorJob::start()
{
    Q_D(DavServiceLocatorJob);
    // A second run would start another worker and append its URLs to those of the first.
    if (d->started) {
        return;
    }
    d->started = true;
    const QString service = d->protocol == CalDav ? u"caldav"_s
        : d->protocol == CardDav                  ? u"carddav"_s
                                                  : QString();
    if (service.isEmpty()) {
        // GroupDAV has no service records.
        d->emitResultLater();
        return;
    }
    // toAce() gives an empty string for a name it cannot encode. The other two tests turn away a
    // URL or a mail address: the caller has to cut it down to the domain first.
    if (QUrl::toAce(d->domain).isEmpty() || d->domain.contains(u'/') || d->domain.contains(u'@')) {
        d->recordFailure(d->domain, u"not a domain name"_s);
        d->emitResultLater();
        return;
    }
    if (!d->server.address.isNull() && d->server.address.protocol() != QAbstractSocket::IPv4Protocol) {
        d->recordFailure(QString(), u"only IPv4 addresses can name the DNS server"_s);
        d->emitResultLater();
        return;
    }

    // res_nquery blocks; the thread ends by itself once the resolver gives
    // up, whether or not the job is still there to hear of it.
    auto lookup = std::make_shared<Lookup>();
    // Copies for the worker, which may outlive the job and so must not read through `d`.
    const QString domain = d->domain;
    const DnsServer server = d->server;
    QThread *worker = QThread::create([lookup, service, domain, server] {
        *lookup = lookUp(service, domain, server);
    });
    // With the job as context, the handler runs in the job's thread, and the connection goes away
    // with the job. `d` is therefore valid whenever it is called.
    connect(worker, &QThread::finished, this, [d, lookup] {
        d->finish(*lookup);
    });
    // The thread has no parent, so it deletes itself. Both connections are made before it starts,
    // or a quick lookup could finish unheard.
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
}

// Empty before the result, after a failure and for a domain without the service; the job's error
// tells a failure from the last case.
QList<QUrl> DavServiceLocatorJob::serviceUrls() const
{
    Q_D(const DavServiceLocatorJob);
    return d->urls;
}

bool DavServiceLocatorJob::isEncrypted() const
{
    Q_D(const DavServiceLocatorJob);
    return d->encrypted;
}

QString DavServiceLocatorJob::recordName() const
{
    Q_D(const DavServiceLocatorJob);
    return d->recordName;
}

} // namespace Quenor
