// quenor discover URL|user@domain: the principal, home sets, calendars and
// address books reachable from a URL, a server's address or a mail address.

#include "commands.h"
#include "exitcodes.h"
#include "formatting.h"
#include "jobrunner.h"
#include "output.h"
#include "session.h"

#include <Orvel/orvelio.h>
#include <Quenor/davcollectionsfetchjob.h>
#include <Quenor/davservicediscoveryjob.h>
#include <Quenor/davservicelocatorjob.h>

#include <QEventLoop>
#include <QHostAddress>
#include <QJsonArray>

#include <memory>

using namespace Qt::StringLiterals;

namespace {

// Failures where the next SRV target may still answer (RFC 2782: try them in order).
bool isUnreachable(const Quenor::Error &error)
{
    // A response code other than 0 means that a server did answer. Its refusal is then the result,
    // and another target must not hide it.
    if (error.errorNumber() != Quenor::ErrRequest || error.responseCode() != 0)
        return false;
    switch (error.jobErrorCode()) {
    case OrvelIO::UnknownHost:
    case OrvelIO::CannotConnect:
    case OrvelIO::ConnectionBroken:
    case OrvelIO::TimedOut:
    case OrvelIO::NetworkUnreachable:
        return true;
    default:
        return false;
    }
}

// How the tool was told where to look.
struct Start
{
    // Decides where a Discovery enters its chain of steps: Address begins with DNS, Server with
    // service discovery, Url with the collections.
    enum Kind { Url, Server, Address } kind = Url;
    QUrl url; // Url, Server: with credentials
    QString domain; // Address
};

/*
 * The discovery of one protocol: the DNS look-up (for user@domain), the
 * service discovery (for a server's address), then the collections. Each
 * step starts the next from its result; the protocols run side by side.
 */
class Discovery : public QObject
{
public:
    Discovery(Session &session, Quenor::Protocol protocol, const Start &start, const QHostAddress &dnsServer,
        quint16 dnsPort)
        : session(session), protocol(protocol), start(start), dnsServer(dnsServer), dnsPort(dnsPort)
    { }

    // The finished callback must be set before this call. The source set here or in locate()
    // records how the context was reached and can still be corrected in discoverService().
    void run()
    {
        switch (start.kind) {
        case Start::Address:
            locate();
            break;
        case Start::Server:
            source = u"well-known"_s;
            discoverService(start.url);
            break;
        case Start::Url:
            source = u"url"_s;
            fetchCollections(start.url);
            break;
        }
    }

    Session &session;
    const Quenor::Protocol protocol;
    const Start start;
    const QHostAddress dnsServer;
    const quint16 dnsPort;

    bool done = false;
    bool notOffered = false; // the domain announces no such service
    QString source; // url, well-known, dns
    QString record; // the SRV name
    bool encrypted = true;
    // The servers named by DNS, in the order received, with candidate as the index of the one
    // being tried. Both stay unused when the start is a URL, so there is no other server to turn
    // to then.
    QList<QUrl> candidates;
    qsizetype candidate = 0;
    QUrl context;
    QUrl principal;
    QList<QUrl> homeSets;
    QList<Quenor::DavCollection> collections;
    QString error;
    std::function<void()> finished;

private:
    // Ends the discovery, whether it worked or not. An empty failure stands for success, and
    // runDiscover() tells the two apart by that. The results are stored before the callback runs,
    // so whoever it wakes finds them complete.
    void finish(const QString &failure = QString())
    {
        error = failure;
        done = true;
        if (finished)
            finished();
    }

    void locate()
    {
        source = u"dns"_s;
        auto *job = new Quenor::DavServiceLocatorJob(start.domain, protocol);
        if (!dnsServer.isNull())
            job->setDnsServer(dnsServer, dnsPort);
        connect(job, &OrvelJob::result, this, [this, job] {
            if (job->error()) {
                finish(job->errorText());
                return;
            }
            record = job->recordName();
            encrypted = job->isEncrypted();
            if (job->serviceUrls().isEmpty()) {
                notOffered = true;
                finish(u"%1 announces no %2 service in DNS"_s.arg(
                    start.domain, Formatting::protocolTitle(protocol)));
                return;
            }
            for (const QUrl &url : job->serviceUrls()) {
                const auto withCredentials = session.url(url.toString());
                if (!withCredentials) {
                    finish(u"the password could not be read"_s);
                    return;
                }
                candidates.append(*withCredentials);
            }
            if (!encrypted) {
                Output::notice(
                    u"quenor: warning: %1 names only unencrypted servers; the connection to %2 is not "
                    "encrypted"_s.arg(record, Session::display(candidates.first())));
            }
            discoverService(candidates.first());
        });
        job->start();
    }

    void discoverService(const QUrl &url)
    {
        auto *job = new Quenor::DavServiceDiscoveryJob(Quenor::DavUrl(url, protocol));
        connect(job, &OrvelJob::result, this, [this, job] {
            if (job->error()) {
                // With three candidates, a failure to connect at index 0 or 1 moves on to the next
                // and one at index 2 is final. For a Server start the list is empty, so 0 + 1 < 0
                // is false and the error is reported at once.
                if (isUnreachable(job->davError()) && candidate + 1 < candidates.size()) {
                    Output::info(u"%1: %2; trying the next server"_s.arg(
                        Session::display(candidates.at(candidate)), job->errorText().trimmed()));
                    discoverService(candidates.at(++candidate));
                    return;
                }
                // The context is kept on failure too, so the JSON output can still show which URL
                // was tried.
                context = job->contextUrl().url();
                finish(job->errorText());
                return;
            }
            // Only a start at a server's address claims "well-known" in advance. If the job did
            // without it, the source becomes "url"; "dns" stays untouched.
            if (source == "well-known"_L1 && !job->usedWellKnown())
                source = u"url"_s;
            context = job->contextUrl().url();
            principal = job->principalUrl().url();
            // Servers that name no principal are still searched, from the context URL.
            fetchCollections(principal.isEmpty() ? context : principal);
        });
        job->start();
    }

    void fetchCollections(const QUrl &url)
    {
        auto *job = new Quenor::DavCollectionsFetchJob(Quenor::DavUrl(url, protocol));
        JobRunner::applyBounds(job);
        connect(job, &OrvelJob::result, this, [this, job] {
            for (const QString &homeSet : job->homeSets())
                homeSets.append(QUrl(homeSet));
            collections = job->collections();
            finish(job->error() ? job->errorText() : QString());
        });
        job->start();
    }
};

// With credentials given, finding nothing is no answer: the server may have
// shown an anonymous view, or the user name is not the one it knows. What
// each protocol got to, and what to try.
QString nothingFound(
    const std::vector<std::unique_ptr<Discovery>> &discoveries, const QString &user, const QUrl &asked)
{
    QStringList found;
    bool principal = false;
    for (const auto &discovery : discoveries) {
        QStringList steps;
        if (discovery->principal.isEmpty()) {
            steps.append(u"no principal"_s);
        } else {
            principal = true;
            steps.append(u"principal "_s + Session::display(discovery->principal));
        }
        if (discovery->homeSets.isEmpty()) {
            steps.append(u"no home set"_s);
        } else {
            QStringList shown;
            for (const QUrl &homeSet : discovery->homeSets)
                shown.append(Session::display(homeSet));
            steps.append(u"home set "_s + shown.join(u", "_s));
        }
        steps.append(u"no collection"_s);
        found.append(Formatting::protocolTitle(discovery->protocol) + u": "_s + steps.join(u", "_s));
    }
    const QString where = asked.isEmpty() ? QString() : u" at "_s + Session::display(asked);
    QString text
        = u"no calendar or address book found for user %1%2 (%3). "_s.arg(user, where, found.join(u"; "_s));
    text += principal
        ? u"Check that the user name is right, or give a collection's URL."_s
        : u"The server named no principal for this user name: check the user name and password, "
          "or give the principal URL or a collection's URL."_s;
    return text;
}

// An empty URL becomes a JSON null, so the key is present in the output in either case.
QJsonValue shownUrl(const QUrl &url)
{
    return url.isEmpty() ? QJsonValue() : QJsonValue(Session::display(url));
}

// Chooses the kind of start from the form of the text. No value means that there is nothing to
// start from, and the command ends with ExitUsage.
std::optional<Start> startOf(Session &session, const QString &text)
{
    Start start;
    // user@domain: a mail address rather than a URL (which has "://").
    const qsizetype at = text.lastIndexOf(u'@');
    // An "@" at the very start has no user before it and does not count. The last "@" is the one
    // that splits, so the user part may itself contain one.
    if (at > 0 && !text.contains("://"_L1) && !text.startsWith(u'/')) {
        start.kind = Start::Address;
        start.domain = text.mid(at + 1).trimmed();
        // toAce() returns an empty string for a name that cannot be a valid host name, so such
        // input is refused before a DNS query is made.
        if (start.domain.isEmpty() || start.domain.contains(u'/') || QUrl::toAce(start.domain).isEmpty()) {
            Output::usageError(u"not a mail address: %1"_s.arg(text));
            return std::nullopt;
        }
        // This has to happen before locate() asks the session for URLs with credentials, as the
        // user is known only from the address typed in.
        session.setDefaultUser(text.left(at));
        return start;
    }
    const auto url = session.url(text);
    if (!url)
        return std::nullopt;
    start.url = *url;
    const QString path = url->path();
    // A bare host, with or without the final "/", is a server's address. A path such as "/dav/" or
    // a query makes it a URL that is used as given.
    start.kind = (path.isEmpty() || path == "/"_L1) && !url->hasQuery() ? Start::Server : Start::Url;
    return start;
}

// Accepts an IPv4 address with an optional port, 53 by default. On failure the outputs may already
// be changed, so the caller must not use them.
bool parseDnsServer(const QString &text, QHostAddress *address, quint16 *port)
{
    QString host = text;
    *port = 53;
    const qsizetype colon = text.lastIndexOf(u':');
    if (colon > 0) {
        bool ok = false;
        const uint value = text.mid(colon + 1).toUInt(&ok);
        // The range is checked before the cast: 65536 would otherwise turn into port 0.
        if (!ok || value == 0 || value > 65535)
            return false;
        *port = quint16(value);
        host = text.left(colon);
    }
    return address->setAddress(host) && address->protocol() == QAbstractSocket::IPv4Protocol;
}

int runDiscover(Session &session, const Arguments &args)
{
    const auto protocols = session.protocols(args);
    if (!protocols)
        return ExitUsage;
    QHostAddress dnsServer;
    quint16 dnsPort = 53;
    if (args.isSet(u"--dns-server"_s)
        && !parseDnsServer(args.value(u"--dns-server"_s), &dnsServer, &dnsPort)) {
        Output::usageError(u"--dns-server needs an IPv4 address, optionally with :PORT"_s);
        return ExitUsage;
    }
    const auto start = startOf(session, args.positional().at(0));
    if (!start)
        return ExitUsage;

    std::vector<std::unique_ptr<Discovery>> discoveries;
    QEventLoop loop;
    for (const Quenor::Protocol protocol : *protocols) {
        // GroupDAV has neither service records nor principals: its folders
        // are below the URL itself.
        if (protocol == Quenor::GroupDav && start->kind == Start::Address)
            continue;
        Start own = *start;
        if (protocol == Quenor::GroupDav)
            own.kind = Start::Url;
        discoveries.push_back(std::make_unique<Discovery>(session, protocol, own, dnsServer, dnsPort));
        discoveries.back()->finished = [&loop] {
            loop.quit();
        };
    }
    if (discoveries.empty()) {
        Output::usageError(u"USER@DOMAIN finds CalDAV and CardDAV services only"_s);
        return ExitUsage;
    }
    for (const auto &discovery : discoveries)
        discovery->run();
    auto allDone = [&discoveries] {
        return std::all_of(discoveries.cbegin(), discoveries.cend(), [](const auto &d) {
            return d->done;
        });
    };
    while (!allDone())
        loop.exec();

    // A domain that announces one of the services is no failure for lack of
    // the other; one that announces none is.
    const bool anyOffered = std::any_of(discoveries.cbegin(), discoveries.cend(), [](const auto &d) {
        return !d->notOffered;
    });
    QStringList failures;
    QStringList notes;
    QList<Quenor::DavCollection> collections;
    for (const auto &discovery : discoveries) {
        // What a failed discovery found before it failed is not the whole
        // list: only complete ones are shown.
        if (discovery->error.isEmpty()) {
            collections += discovery->collections;
            continue;
        }
        const QString text = u"%1 discovery failed: %2"_s.arg(
            Formatting::protocolTitle(discovery->protocol), discovery->error.trimmed());
        if (discovery->notOffered && anyOffered)
            notes.append(discovery->error);
        else
            failures.append(text);
    }
    // By name, as people look for them; the URL settles equal names.
    std::stable_sort(collections.begin(), collections.end(),
        [](const Quenor::DavCollection &a, const Quenor::DavCollection &b) {
            const int byName = a.displayName().localeAwareCompare(b.displayName());
            return byName != 0 ? byName < 0 : a.url().url().toString() < b.url().url().toString();
        });

    // A discovery that asked with credentials and found nothing failed.
    QString user;
    for (const auto &discovery : discoveries) {
        const QUrl used = discovery->candidates.isEmpty() ? discovery->start.url
                                                          : discovery->candidates.value(discovery->candidate);
        if (user.isEmpty())
            user = used.userName();
    }
    if (failures.isEmpty() && collections.isEmpty() && !user.isEmpty()) {
        failures.append(nothingFound(discoveries, user,
            start->kind == Start::Address ? QUrl() : start->url.adjusted(QUrl::RemoveUserInfo)));
    }

    for (const QString &note : std::as_const(notes))
        Output::info(note);
    if (session.json()) {
        QJsonArray services;
        for (const auto &discovery : discoveries) {
            QJsonArray homeSets;
            for (const QUrl &homeSet : discovery->homeSets)
                homeSets.append(Session::display(homeSet));
            QJsonObject service { { u"protocol"_s, protocolArgumentName(discovery->protocol) },
                { u"source"_s, discovery->source }, { u"context"_s, shownUrl(discovery->context) },
                { u"principal"_s, shownUrl(discovery->principal) }, { u"homeSets"_s, homeSets } };
            if (!discovery->record.isEmpty()) {
                service[u"record"_s] = discovery->record;
                service[u"encrypted"_s] = discovery->encrypted;
            }
            if (!discovery->error.isEmpty())
                service[u"error"_s] = discovery->error.trimmed();
            services.append(service);
        }
        QJsonArray list;
        for (const Quenor::DavCollection &collection : std::as_const(collections))
            list.append(Formatting::collectionJson(collection));
        QJsonObject document { { u"services"_s, services }, { u"collections"_s, list } };
        if (!failures.isEmpty())
            document[u"error"_s] = failures.join(u'\n');
        Output::json(document);
    } else {
        bool wrote = false;
        for (const auto &discovery : discoveries) {
            const QString name = protocolArgumentName(discovery->protocol);
            if (!discovery->principal.isEmpty()) {
                Output::line(u"Principal (%1): %2"_s.arg(name, Session::display(discovery->principal)));
                wrote = true;
            }
            for (const QUrl &homeSet : discovery->homeSets) {
                Output::line(u"Home set (%1): %2"_s.arg(name, Session::display(homeSet)));
                wrote = true;
            }
        }
        Table table({ u"PROTOCOL"_s, u"NAME"_s, u"CONTENT"_s, u"COLOR"_s, u"CTAG"_s, u"URL"_s });
        for (const Quenor::DavCollection &collection : std::as_const(collections)) {
            table.addRow({ protocolArgumentName(collection.url().protocol()), collection.displayName(),
                Formatting::contentTypeNames(collection.contentTypes()).join(u','),
                Formatting::colorText(collection.color()), collection.CTag(),
                Session::display(collection.url().url()) });
        }
        if (table.isEmpty() && failures.isEmpty()) {
            Output::info(u"No collections found."_s);
        } else if (!table.isEmpty()) {
            if (wrote)
                Output::line(QString());
            table.print();
        }
    }
    for (const QString &failure : std::as_const(failures))
        Output::error(failure);
    return failures.isEmpty() ? ExitOk : ExitFailure;
}

} // namespace

// Arguments::parse() refuses options that are not in the list it is given, so an option read by
// runDiscover() must also be listed here, with the right number of values.
Command discoverCommand()
{
    // "URL" first: an account fills it in (main.cpp reads the synopsis).
    return { u"discover"_s, u"URL [--protocol caldav|carddav|groupdav]... [--dns-server ADDR[:PORT]]"_s,
        u"List the principal, home sets, calendars and address books reachable from URL: a collection or "
        "principal URL, a server's address (well-known URIs) or USER@DOMAIN (DNS SRV records); CalDAV and "
        "CardDAV by default."_s,
        { { u"--protocol"_s, 1, u"PROTOCOL"_s }, { u"--dns-server"_s, 1, u"ADDR[:PORT]"_s } }, 1, 1,
        &runDiscover };
}
