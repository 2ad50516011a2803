// Service discovery: the well-known URI with its redirects and fallbacks over
// the scripted server, and the DNS SRV/TXT look-up against a small DNS server.
#include "collectionjobtesthelpers.h"
#include "dnstestserver.h"
#include "scriptedserver.h"

#include "framework/dnsresolver_p.h"

#include <Quenor/davservicediscoveryjob.h>
#include <Quenor/davservicelocatorjob.h>

#include <QJsonArray>
#include <QRandomGenerator>
#include <QUdpSocket>

#include <memory>

using namespace Qt::StringLiterals;
using namespace QuenorTest;
using namespace CollectionJobTests;
using Quenor::DavServiceDiscoveryJob;
using Quenor::DavServiceLocatorJob;
using Quenor::DavUrl;

// Tests two jobs that find a service. DavServiceDiscoveryJob starts from a URL, may go through the
// well-known URI and a redirect, and ends with a context URL and a principal URL;
// DavServiceLocatorJob starts from a domain name and turns SRV and TXT records into service URLs.
// The first talks to ScriptedServer objects set up in each test, the second to one DNS server
// started before all tests. Two helper functions that order the records and read the path are also
// tested directly.
Q_DECLARE_METATYPE(QuenorTest::CannedResponse)

namespace {

// The second argument is the resource the response speaks of, which should be the path that was
// asked. The principal is the href inside the property.
CannedResponse principalAnswer(const QByteArray &href, const QByteArray &at = "/")
{
    return CannedResponse::multistatus(multistatus(
        response(at, "<d:current-user-principal><d:href>" + href + "</d:href></d:current-user-principal>")));
}

// The location may be a path or a full URL. Tests use the path to stay within the origin and the
// full URL of a second server to leave it.
CannedResponse redirect(int status, const QByteArray &location)
{
    CannedResponse answer;
    answer.status = status;
    answer.headers = { { "Location", location } };
    return answer;
}

CannedResponse plainStatus(int status)
{
    CannedResponse answer;
    answer.status = status;
    answer.headers = { { "Content-Type", "text/plain" } };
    answer.body = "no";
    return answer;
}

// The fields stand in the order of an SRV record: priority, weight, port, target. A target of "."
// says that the service is not offered.
QJsonArray srv(int priority, int weight, int port, const QString &target)
{
    return QJsonArray { priority, weight, port, target };
}

// A list of records, built by appending: a braced list of one array would
// copy that array instead of holding it (compilers differ there).
QJsonArray records(const QList<QJsonArray> &list)
{
    QJsonArray array;
    for (const QJsonArray &record : list) {
        array.append(record);
    }
    return array;
}

// The requests without the 401 challenges the scripted server sends first.
QList<RecordedRequest> authenticated(const ScriptedServer &server)
{
    QList<RecordedRequest> requests;
    // The order is kept, so at(0) is the first request that carried credentials, whatever was sent
    // without them before.
    for (const RecordedRequest &request : server.requests()) {
        if (request.hasHeader("Authorization")) {
            requests.append(request);
        }
    }
    return requests;
}

} // namespace

class TestServiceDiscoveryJob : public QObject
{
    Q_OBJECT

private:
    // Started once in initTestCase() and shared by locate() and lookupFailure(), which just need
    // its port. It has to outlive each job that asks it.
    std::unique_ptr<DnsTestServer> m_dns;

private Q_SLOTS:
    // Each domain covers one case. two.test has encrypted and plain records and lists priority 20
    // before 10, so the sorting shows. plain.test has just a plain record, none.test refuses the
    // service with ".", and broken.test makes the server fail. A name that is not listed, such as
    // nothing.test, has no records.
    void initTestCase()
    {
        // A zone for every look-up below; the ports are only written into URLs.
        const QJsonObject zone {
            { u"_caldavs._tcp.two.test"_s,
                QJsonObject { { u"SRV"_s,
                                  records({ srv(20, 0, 8445, u"backup.two.test"_s),
                                      srv(10, 0, 8443, u"dav.two.test"_s) }) },
                    { u"TXT"_s, records({ QJsonArray { u"txtvers=1"_s, u"path=/dav/cal/"_s } }) } } },
            { u"_caldav._tcp.two.test"_s,
                QJsonObject { { u"SRV"_s, records({ srv(0, 0, 80, u"plain.two.test"_s) }) } } },
            { u"_carddavs._tcp.two.test"_s,
                QJsonObject { { u"SRV"_s, records({ srv(0, 0, 443, u"cards.two.test"_s) }) } } },
            { u"_caldav._tcp.plain.test"_s,
                QJsonObject { { u"SRV"_s, records({ srv(0, 0, 5232, u"127.0.0.1"_s) }) } } },
            { u"_caldavs._tcp.none.test"_s, QJsonObject { { u"SRV"_s, records({ srv(0, 0, 0, u"."_s) }) } } },
            { u"_caldav._tcp.none.test"_s, QJsonObject { { u"SRV"_s, records({ srv(0, 0, 0, u"."_s) }) } } },
            { u"_caldavs._tcp.broken.test"_s, QJsonObject { { u"SERVFAIL"_s, true } } },
        };
        m_dns = std::make_unique<DnsTestServer>();
        QString whyNot;
        QVERIFY2(m_dns->start(zone, &whyNot), qPrintable(whyNot));
    }

    // RFC 6764, 5: the well-known URI answers with a redirect to the context
    // path, which names the principal; the credentials follow within the origin.
    void wellKnownRedirectWithinOrigin_data()
    {
        // The status codes cover both the older redirects (301, 302) and those that keep the
        // method by definition (307, 308). The expected path follows from the protocol.
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("protocol");
        QTest::addColumn<QByteArray>("wellKnown");
        QTest::newRow("301 caldav") << 301 << int(Quenor::CalDav) << QByteArray("/.well-known/caldav");
        QTest::newRow("302 carddav") << 302 << int(Quenor::CardDav) << QByteArray("/.well-known/carddav");
        QTest::newRow("307 caldav") << 307 << int(Quenor::CalDav) << QByteArray("/.well-known/caldav");
        QTest::newRow("308 carddav") << 308 << int(Quenor::CardDav) << QByteArray("/.well-known/carddav");
    }

    void wellKnownRedirectWithinOrigin()
    {
        QFETCH(int, status);
        QFETCH(int, protocol);
        QFETCH(QByteArray, wellKnown);
        ScriptedServer server;
        QVERIFY(server.listen());
        // The location is a bare path, so the target has the same origin as the request.
        server.enqueueFor(ScriptedServer::matching("PROPFIND", wellKnown), redirect(status, "/dav/"));
        server.enqueueFor(
            ScriptedServer::matching("PROPFIND", "/dav/"), principalAnswer("/dav/principals/alice/"));

        std::unique_ptr<DavServiceDiscoveryJob> job(new DavServiceDiscoveryJob(
            DavUrl(server.url(u"/"_s, u"alice"_s, u"secret"_s), Quenor::Protocol(protocol))));
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));
        QCOMPARE(job->error(), 0);
        QCOMPARE(spy.count(), 1);
        QVERIFY(job->usedWellKnown());
        QCOMPARE(job->contextUrl().url().path(), u"/dav/"_s);
        QCOMPARE(job->principalUrl().url().path(), u"/dav/principals/alice/"_s);
        // The principal came as a path without user info. The job has to put the credentials back,
        // so that the caller can use the URL as it is.
        QCOMPARE(job->principalUrl().url().password(), u"secret"_s);
        QCOMPARE(int(job->principalUrl().protocol()), protocol);

        const QList<RecordedRequest> sent = authenticated(server);
        QCOMPARE(sent.size(), 2);
        QCOMPARE(sent.at(0).path(), wellKnown);
        QCOMPARE(sent.at(0).method, "PROPFIND");
        QCOMPARE(sent.at(0).header("Depth"), "0");
        QVERIFY(sent.at(0).body.contains("current-user-principal"));
        QCOMPARE(sent.at(1).path(), "/dav/");
        QCOMPARE(sent.at(1).method, "PROPFIND");
        // An equal method and body show that the PROPFIND was repeated in full, also after a 301
        // or 302, where HTTP clients may switch to GET.
        QCOMPARE(sent.at(1).body, sent.at(0).body);
    }

    // Across origins the request follows without the credentials; the other
    // server's 401 (or an answer naming nobody) is reported as such, never as
    // a wrong password, and the target stays readable for the caller.
    void wellKnownRedirectToOtherOrigin_data()
    {
        QTest::addColumn<bool>("challenges");
        QTest::newRow("401 there") << true;
        QTest::newRow("nobody logged in there") << false;
    }

    void wellKnownRedirectToOtherOrigin()
    {
        QFETCH(bool, challenges);
        ScriptedServer server;
        ScriptedServer other;
        QVERIFY(server.listen());
        QVERIFY(other.listen());
        // With true the second server answers 401 by itself and needs no queued answer. With false
        // it accepts the anonymous request, so an answer that names nobody has to be queued.
        other.setChallengeAnonymous(challenges);
        if (!challenges) {
            other.enqueue(CannedResponse::multistatus(multistatus(response(
                "/dav/", "<d:current-user-principal><d:unauthenticated/></d:current-user-principal>"))));
        }
        // The second server listens on a port of its own, and a different port is a different
        // origin.
        const QByteArray target = other.url(u"/dav/"_s).toEncoded();
        server.enqueueFor(ScriptedServer::matching("PROPFIND", "/.well-known/caldav"), redirect(301, target));

        std::unique_ptr<DavServiceDiscoveryJob> job(
            new DavServiceDiscoveryJob(DavUrl(server.url(u"/"_s, u"alice"_s, u"secret"_s), Quenor::CalDav)));
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));
        QCOMPARE(job->error(), int(Quenor::ErrServiceElsewhere));
        QVERIFY2(
            job->errorText().contains(other.url(u"/dav/"_s).toDisplayString()), qPrintable(job->errorText()));
        // The text goes to the user and quotes a URL, so the password must not slip into it.
        QVERIFY(!job->errorText().contains(u"secret"_s));
        QCOMPARE(job->contextUrl().url().adjusted(QUrl::RemoveUserInfo), other.url(u"/dav/"_s));
        QVERIFY(job->contextUrl().url().userInfo().isEmpty());
        QVERIFY(job->principalUrl().url().isEmpty());
        // A request may be counted as challenged or as recorded, depending on the row, so the sum
        // is what shows that the redirect was followed.
        QVERIFY(other.requestCount() + other.challengedRequests() >= 1);
        for (const RecordedRequest &request : other.requests()) {
            QVERIFY(!request.hasHeader("Authorization"));
        }
        // Nothing more was asked at the origin: the URL as given is no
        // substitute for a service the server says lives elsewhere.
        QCOMPARE(authenticated(server).size(), 1);
    }

    // DAV:unauthenticated from a server that does not challenge, with
    // credentials given: asked again, once, with Basic, and the principal
    // then named is the service's.
    void unauthenticatedAnswerIsAChallenge_data()
    {
        // A URL with a path is asked directly, while "/" goes through the well-known URI first.
        // Both have to end with the same principal.
        QTest::addColumn<QString>("path");
        QTest::newRow("the URL as given") << u"/dav/"_s;
        QTest::newRow("after the well-known redirect") << u"/"_s;
    }

    void unauthenticatedAnswerIsAChallenge()
    {
        QFETCH(QString, path);
        ScriptedServer server;
        QVERIFY(server.listen());
        server.setChallengeAnonymous(false);
        const QByteArray context = server.url(u"/dav/"_s).toEncoded();
        // Queued twice, so that a second round that starts again at the well-known URI finds the
        // redirect too. The row with a path leaves both unused.
        for (int i = 0; i < 2; ++i) {
            server.enqueueFor(
                ScriptedServer::matching("PROPFIND", "/.well-known/caldav"), redirect(301, context));
        }
        // Both answers have the same matcher and are given out in the order they were queued:
        // first nobody is logged in, then the principal is named.
        server.enqueueFor(ScriptedServer::matching("PROPFIND", "/dav/"),
            CannedResponse::multistatus(multistatus(response(
                "/dav/", "<d:current-user-principal><d:unauthenticated/></d:current-user-principal>"))));
        server.enqueueFor(
            ScriptedServer::matching("PROPFIND", "/dav/"), principalAnswer("/principals/alice/"));

        std::unique_ptr<DavServiceDiscoveryJob> job(
            new DavServiceDiscoveryJob(DavUrl(server.url(path, u"alice"_s, u"secret"_s), Quenor::CalDav)));
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));
        QCOMPARE(job->error(), 0);
        QCOMPARE(job->principalUrl().url().path(), u"/principals/alice/"_s);
        QCOMPARE(job->principalUrl().url().userName(), u"alice"_s);
        // Requests to the well-known URI differ between the two rows, so the count is taken at the
        // context path alone.
        QList<RecordedRequest> atContext;
        for (const RecordedRequest &request : server.requests()) {
            if (request.path() == "/dav/") {
                atContext.append(request);
            }
        }
        // Exactly two: the anonymous request and one repeat with Basic. A third would mean that
        // the job asks again without end or without need.
        QCOMPARE(atContext.size(), 2);
        QVERIFY(!atContext.at(0).hasHeader("Authorization"));
        QCOMPARE(atContext.at(1).header("Authorization"), "Basic " + QByteArray("alice:secret").toBase64());
    }

    // A server without the well-known URI: the URL as given is asked.
    void wellKnownMissingFallsBack_data()
    {
        QTest::addColumn<CannedResponse>("wellKnownAnswer");
        QTest::newRow("404") << plainStatus(404);
        QTest::newRow("405") << plainStatus(405);
        QTest::newRow("501") << plainStatus(501);
        QTest::newRow("403") << plainStatus(403);
        // A proper multistatus is not enough: without a principal the well-known URI counts as
        // missing, just like a 404.
        QTest::newRow("no principal, no redirect")
            << CannedResponse::multistatus(multistatus(response("/.well-known/caldav", "<d:displayname/>")));
        // The page keeps the default status of a canned answer, so this is a success in HTTP terms
        // that still says nothing about a DAV service.
        QTest::newRow("HTML page") << [] {
            CannedResponse page;
            page.headers = { { "Content-Type", "text/html" } };
            page.body = "<html><body>Welcome</body></html>";
            return page;
        }();
        // The target's scheme is not one to follow. The job drops the redirect and goes on with
        // the given URL instead of failing.
        QTest::newRow("redirect refused") << redirect(302, "ftp://127.0.0.1/");
    }

    void wellKnownMissingFallsBack()
    {
        QFETCH(CannedResponse, wellKnownAnswer);
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueueFor(ScriptedServer::matching("PROPFIND", "/.well-known/caldav"), wellKnownAnswer);
        // The job's URL has the path "/", so this is the answer to the second attempt.
        server.enqueueFor(ScriptedServer::matching("PROPFIND", "/"), principalAnswer("/principals/alice/"));

        std::unique_ptr<DavServiceDiscoveryJob> job(
            new DavServiceDiscoveryJob(DavUrl(server.url(u"/"_s, u"alice"_s, u"secret"_s), Quenor::CalDav)));
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));
        QCOMPARE(job->error(), 0);
        QVERIFY(!job->usedWellKnown());
        QCOMPARE(job->contextUrl().url().path(), u"/"_s);
        QCOMPARE(job->contextUrl().url().userName(), u"alice"_s);
        QCOMPARE(job->principalUrl().url().path(), u"/principals/alice/"_s);
        // One request at the well-known URI and one at the given URL, both with credentials. The
        // fallback is not tried more than once.
        const QList<RecordedRequest> sent = authenticated(server);
        QCOMPARE(sent.size(), 2);
        QCOMPARE(sent.at(1).path(), "/");
    }

    // What the URL as given answers decides: a failure is the job's, a
    // multistatus without principal leaves the context alone for the
    // collection listing.
    void givenUrlOutcome_data()
    {
        // The response code is compared in the failing rows alone, so the 207 of the last row is
        // not checked.
        QTest::addColumn<CannedResponse>("answer");
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("responseCode");
        QTest::newRow("404") << plainStatus(404) << int(Quenor::ErrRequest) << 404;
        QTest::newRow("500") << plainStatus(500) << int(Quenor::ErrRequest) << 500;
        QTest::newRow("not a multistatus") <<
            [] {
                CannedResponse page;
                page.headers = { { "Content-Type", "text/html" } };
                page.body = "<html/>";
                return page;
            }() << int(Quenor::ErrAnswerUnreadable)
                                           << 200;
        QTest::newRow("no principal")
            << CannedResponse::multistatus(multistatus(response("/", "<d:displayname/>"))) << 0 << 207;
    }

    void givenUrlOutcome()
    {
        QFETCH(CannedResponse, answer);
        QFETCH(int, error);
        QFETCH(int, responseCode);
        ScriptedServer server;
        QVERIFY(server.listen());
        // The 404 sends the job on to the given URL. From there on no fallback is left, so the
        // same 404 that was harmless here becomes an error in the first row.
        server.enqueueFor(ScriptedServer::matching("PROPFIND", "/.well-known/caldav"), plainStatus(404));
        server.enqueueFor(ScriptedServer::matching("PROPFIND", "/"), answer);

        std::unique_ptr<DavServiceDiscoveryJob> job(
            new DavServiceDiscoveryJob(DavUrl(server.url(u"/"_s, u"alice"_s, u"secret"_s), Quenor::CalDav)));
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));
        QCOMPARE(job->error(), error);
        if (error) {
            QCOMPARE(job->latestResponseCode(), responseCode);
            QVERIFY(job->principalUrl().url().isEmpty());
        } else {
            QCOMPARE(job->contextUrl().url().path(), u"/"_s);
            // Success without a principal is a valid end. Callers have to check for an empty
            // principal URL even when the error is 0.
            QVERIFY(job->principalUrl().url().isEmpty());
        }
    }

    // A refused password at the well-known URI is the answer; the URL as
    // given would refuse it as well.
    void wrongPasswordAtWellKnown()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        const QUrl url = server.url(u"/"_s, u"alice"_s, u"wrong"_s);
        // Turns off the server's own challenge, so the queued 401 answers are what the job sees.
        // They need the WWW-Authenticate header to be proper challenges.
        server.setChallengeAnonymous(false);
        CannedResponse refused = plainStatus(401);
        refused.headers.append(qMakePair(QByteArray("WWW-Authenticate"), QByteArray("Basic realm=\"x\"")));
        server.enqueue(refused);
        // A second copy, so that a repeat with credentials is refused as well.
        server.enqueue(refused);
        std::unique_ptr<DavServiceDiscoveryJob> job(new DavServiceDiscoveryJob(DavUrl(url, Quenor::CalDav)));
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));
        QCOMPARE(job->error(), int(Quenor::ErrRequest));
        QCOMPARE(job->latestResponseCode(), 401);
        // No request may reach "/". Unlike 403 or 404, a 401 does not lead to the fallback, as the
        // same password would be sent again.
        for (const RecordedRequest &request : server.requests()) {
            QCOMPARE(request.path(), "/.well-known/caldav");
        }
    }

    // A URL with a path is the context the caller chose; GroupDAV has neither
    // well-known URI nor principals.
    void noWellKnownStep()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        // No matcher is needed, since a single request is expected. If the well-known URI were
        // asked first, it would take this answer and the path check below would fail.
        server.enqueue(principalAnswer("/p/alice/", "/dav/"));
        std::unique_ptr<DavServiceDiscoveryJob> job(new DavServiceDiscoveryJob(
            DavUrl(server.url(u"/dav/"_s, u"alice"_s, u"secret"_s), Quenor::CardDav)));
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));
        QCOMPARE(job->error(), 0);
        const QList<RecordedRequest> sent = authenticated(server);
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.at(0).path(), "/dav/");
        QCOMPARE(job->principalUrl().url().path(), u"/p/alice/"_s);

        // No answer is queued here. The job has to succeed without sending anything and give back
        // the URL it got as the context.
        ScriptedServer groupDav;
        QVERIFY(groupDav.listen());
        std::unique_ptr<DavServiceDiscoveryJob> folders(
            new DavServiceDiscoveryJob(DavUrl(groupDav.url(u"/"_s), Quenor::GroupDav)));
        QSignalSpy folderSpy(folders.get(), &OrvelJob::result);
        QVERIFY(runJob(folders.get(), folderSpy));
        QCOMPARE(folders->error(), 0);
        QCOMPARE(folders->contextUrl().url(), groupDav.url(u"/"_s));
        QCOMPARE(groupDav.requestCount(), 0);
    }

    // RFC 2782: priority first; within one, the weights decide how often a
    // record comes first; "." is no server.
    void serviceRecordOrder()
    {
        // The fields are priority, weight, port and target. Priority 10 has two real records and a
        // ".", 20 has one, and 30 has two of weight 0. The list is not sorted, so the order has to
        // come from the function.
        const QList<Quenor::ServiceRecord> records {
            { 20, 50, 1, u"c"_s },
            { 10, 90, 1, u"a"_s },
            { 10, 10, 1, u"b"_s },
            { 10, 0, 1, u"."_s },
            { 30, 0, 1, u"d"_s },
            { 30, 0, 1, u"e"_s },
        };
        // A fixed seed makes the counts the same in each run. The generator is used on through all
        // rounds, so each round draws new numbers.
        QRandomGenerator random(42);
        int aFirst = 0;
        // With weights 90 and 10, a is expected first in about 1800 of 2000 rounds. The bounds
        // work out to 1700 and 1900, wide enough for chance but far from an even split, which
        // would give about 1000.
        constexpr int rounds = 2000;
        for (int round = 0; round < rounds; ++round) {
            const QList<Quenor::ServiceRecord> ordered = Quenor::orderServiceRecords(records, random);
            QStringList targets;
            for (const Quenor::ServiceRecord &record : ordered) {
                targets << record.target;
            }
            // Six records go in and five come out, because the one with the target "." is dropped.
            QCOMPARE(targets.size(), 5);
            // The two records of priority 10 take places 0 and 1, so c with priority 20 has to be
            // at 2 in each round, however the weights fall.
            QVERIFY(targets.indexOf(u"c"_s) == 2);
            QVERIFY(QSet<QString>({ targets.at(0), targets.at(1) }) == QSet<QString>({ u"a"_s, u"b"_s }));
            // Both weights are 0, so either order is accepted; they just have to come last.
            QVERIFY(QSet<QString>({ targets.at(3), targets.at(4) }) == QSet<QString>({ u"d"_s, u"e"_s }));
            aFirst += targets.at(0) == "a"_L1;
        }
        // 90 against 10: a comes first about nine times in ten.
        QVERIFY2(
            aFirst > rounds * 85 / 100 && aFirst < rounds * 95 / 100, qPrintable(QString::number(aFirst)));
    }

    void contextPath_data()
    {
        // The outer list holds the TXT records and each inner list the strings of one record. The
        // path may stand in any string of any record, its key may be in capitals, and a missing or
        // empty value gives an empty path.
        QTest::addColumn<QList<QByteArrayList>>("texts");
        QTest::addColumn<QString>("path");
        QTest::newRow("none") << QList<QByteArrayList>() << QString();
        QTest::newRow("second string")
            << QList<QByteArrayList> { { "txtvers=1", "path=/dav/" } } << u"/dav/"_s;
        QTest::newRow("key case") << QList<QByteArrayList> { { "PATH=/x/" } } << u"/x/"_s;
        QTest::newRow("second record") << QList<QByteArrayList> { { "a=b" }, { "path=/y/" } } << u"/y/"_s;
        QTest::newRow("empty value") << QList<QByteArrayList> { { "path=" } } << QString();
    }

    void contextPath()
    {
        QFETCH(QList<QByteArrayList>, texts);
        QFETCH(QString, path);
        QCOMPARE(Quenor::contextPathOf(texts), path);
    }

    void locate_data()
    {
        QTest::addColumn<QString>("domain");
        QTest::addColumn<int>("protocol");
        QTest::addColumn<QStringList>("urls");
        QTest::addColumn<bool>("encrypted");
        QTest::addColumn<QString>("record");
        // The record with priority 10 gives the first URL and the one with 20 the second, the
        // reverse of the zone's order. The TXT path is added to both, and the plain record of the
        // same domain stays out because an encrypted one exists.
        QTest::newRow("two priorities, TXT path, plain record ignored")
            << u"two.test"_s << int(Quenor::CalDav)
            << QStringList { u"https://dav.two.test:8443/dav/cal/"_s,
                   u"https://backup.two.test:8445/dav/cal/"_s }
            << true << u"_caldavs._tcp.two.test"_s;
        // Port 443 is the default for https and does not show in the URL. Without a TXT record the
        // path is "/", from which DavServiceDiscoveryJob starts with the well-known URI.
        QTest::newRow("carddav without TXT: the well-known URI")
            << u"two.test"_s << int(Quenor::CardDav) << QStringList { u"https://cards.two.test/"_s } << true
            << u"_carddavs._tcp.two.test"_s;
        QTest::newRow("only plain") << u"plain.test"_s << int(Quenor::CalDav)
                                    << QStringList { u"http://127.0.0.1:5232/"_s } << false
                                    << u"_caldav._tcp.plain.test"_s;
        // A domain that declines the service and one without any records look the same to the
        // caller: no URLs, no record name and no error.
        QTest::newRow("decidedly not offered")
            << u"none.test"_s << int(Quenor::CalDav) << QStringList() << false << QString();
        QTest::newRow("no records") << u"nothing.test"_s << int(Quenor::CardDav) << QStringList() << false
                                    << QString();
    }

    void locate()
    {
        QFETCH(QString, domain);
        QFETCH(int, protocol);
        QFETCH(QStringList, urls);
        QFETCH(bool, encrypted);
        QFETCH(QString, record);
        std::unique_ptr<DavServiceLocatorJob> job(
            new DavServiceLocatorJob(domain, Quenor::Protocol(protocol)));
        // Without this the job would not ask the test's own server, and the .test names would find
        // no records.
        job->setDnsServer(QHostAddress::LocalHost, m_dns->port());
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));
        QCOMPARE(job->error(), 0);
        QStringList found;
        // The URLs are compared as an ordered list, because callers are meant to try them from
        // first to last.
        for (const QUrl &url : job->serviceUrls()) {
            found << url.toString();
        }
        QCOMPARE(found, urls);
        QCOMPARE(job->isEncrypted(), encrypted);
        QCOMPARE(job->recordName(), record);
    }

    // A DNS server that fails, or none at all, is an error naming the
    // record, not a domain without service.
    void lookupFailure()
    {
        std::unique_ptr<DavServiceLocatorJob> job(new DavServiceLocatorJob(u"broken.test"_s, Quenor::CalDav));
        job->setDnsServer(QHostAddress::LocalHost, m_dns->port());
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));
        QCOMPARE(job->error(), int(Quenor::ErrServiceLookup));
        // The text names the record that was asked, so that the user or an administrator can look
        // for it.
        QVERIFY2(job->errorText().contains(u"_caldavs._tcp.broken.test"_s), qPrintable(job->errorText()));
        QVERIFY(job->serviceUrls().isEmpty());

        // A port nobody listens on: the refusal comes back at once.
        QUdpSocket closed;
        // Port 0 lets the system pick a free port. Its number has to be read before close(), since
        // a closed socket no longer has one.
        QVERIFY(closed.bind(QHostAddress::LocalHost, 0));
        const quint16 port = closed.localPort();
        closed.close();
        std::unique_ptr<DavServiceLocatorJob> nobody(new DavServiceLocatorJob(u"two.test"_s, Quenor::CalDav));
        nobody->setDnsServer(QHostAddress::LocalHost, port);
        QSignalSpy nobodySpy(nobody.get(), &OrvelJob::result);
        // The wait is longer than elsewhere, to leave room for a resolver that tries again before
        // it gives up. The domain itself has records, so the error can come from the server alone.
        QVERIFY(runJob(nobody.get(), nobodySpy, 20000));
        QCOMPARE(nobody->error(), int(Quenor::ErrServiceLookup));

        // A slash cannot be part of a host name. Such input ends with the same error number as a
        // failed look-up, not with an empty list of services.
        std::unique_ptr<DavServiceLocatorJob> notADomain(new DavServiceLocatorJob(u"a/b"_s, Quenor::CalDav));
        QSignalSpy notADomainSpy(notADomain.get(), &OrvelJob::result);
        QVERIFY(runJob(notADomain.get(), notADomainSpy));
        QCOMPARE(notADomain->error(), int(Quenor::ErrServiceLookup));
    }
};

QTEST_GUILESS_MAIN(TestServiceDiscoveryJob)
#include "tst_servicediscoveryjob.moc"
