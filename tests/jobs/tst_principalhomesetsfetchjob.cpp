// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// Home-set discovery over the scripted server: bodies sent, principals followed, failures.
#include "collectionjobtesthelpers.h"
#include "scriptedserver.h"

#include <Quenor/davprincipalhomesetsfetchjob.h>

#include <QRegularExpression>

#include <memory>

using namespace Qt::StringLiterals;
using namespace QuenorTest;
using namespace CollectionJobTests;
using Quenor::DavPrincipalHomeSetsFetchJob;
using Quenor::DavUrl;

namespace {
// Names /cal/a/ twice on purpose: each test that expects /cal/a/, /cal/b/ from it also checks that
// the repeat is dropped and the order is kept.
const QByteArray calHomeSet = "<c:calendar-home-set><d:href>/cal/a/</d:href><d:href>/cal/b/</d:href>"
                              "<d:href>/cal/a/</d:href></c:calendar-home-set>";
}

// Each test scripts the answers of its own server, runs the job and then compares both sides: what
// the job reports and what the server recorded. Where a unique_ptr holds the job, it has to
// outlive its result, since its home sets and error are read afterwards.
class TestPrincipalHomeSetsFetchJob : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each row is settled by the first answer. The namespace and name columns say which home-set
    // property the request has to ask for, which depends on the protocol.
    void homeSetsFromFirstAnswer_data()
    {
        QTest::addColumn<int>("protocol");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("homeSetNs");
        QTest::addColumn<QString>("homeSetName");
        QTest::addColumn<QStringList>("expected");

        QTest::newRow("caldav, duplicates dropped")
            << int(Quenor::CalDav) << multistatus(response("/", calHomeSet))
            << u"urn:ietf:params:xml:ns:caldav"_s << u"calendar-home-set"_s
            << QStringList { u"/cal/a/"_s, u"/cal/b/"_s };
        // The href is neither resolved nor cut down to its path, and the other host is not
        // contacted: the test counts one request.
        QTest::newRow("carddav, complete URL kept verbatim")
            << int(Quenor::CardDav)
            << multistatus(response("/",
                   "<card:addressbook-home-set><d:href>http://other.example/ab/</d:href>"
                   "</card:addressbook-home-set>"))
            << u"urn:ietf:params:xml:ns:carddav"_s << u"addressbook-home-set"_s
            << QStringList { u"http://other.example/ab/"_s };
        // The last 200 propstat counts; a 404 propstat for the missing principal properties is ignored.
        QTest::newRow("200 and 404 propstats")
            << int(Quenor::CalDav)
            << multistatus(
                   "<d:response><d:href>/</d:href>"
                   "<d:propstat><d:prop><c:calendar-home-set><d:href>/x/</d:href></c:calendar-home-set>"
                   "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
                   "<d:propstat><d:prop><d:current-user-principal/></d:prop>"
                   "<d:status>HTTP/1.1 404 Not Found</d:status></d:propstat></d:response>")
            << u"urn:ietf:params:xml:ns:caldav"_s << u"calendar-home-set"_s << QStringList { u"/x/"_s };
        // Present but empty: the job ends, although a principal is named.
        QTest::newRow("empty home set wins over principal")
            << int(Quenor::CalDav)
            << multistatus(response("/",
                   "<c:calendar-home-set/><d:current-user-principal><d:href>/p/</d:href>"
                   "</d:current-user-principal>"))
            << u"urn:ietf:params:xml:ns:caldav"_s << u"calendar-home-set"_s << QStringList();
        // The hrefs are there, but under a 404 status they do not count. With no principal named
        // either, the job ends without home sets and without an error.
        QTest::newRow("only a 404 propstat")
            << int(Quenor::CalDav) << multistatus(response("/", calHomeSet, "HTTP/1.1 404 Not Found"))
            << u"urn:ietf:params:xml:ns:caldav"_s << u"calendar-home-set"_s << QStringList();
    }

    void homeSetsFromFirstAnswer()
    {
        QFETCH(int, protocol);
        QFETCH(QByteArray, answer);
        QFETCH(QString, homeSetNs);
        QFETCH(QString, homeSetName);
        QFETCH(QStringList, expected);

        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(CannedResponse::multistatus(answer));

        std::unique_ptr<DavPrincipalHomeSetsFetchJob> job(new DavPrincipalHomeSetsFetchJob(
            DavUrl(server.url(u"/dav/"_s, u"alice"_s, u"secret"_s), Quenor::Protocol(protocol))));
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));

        QCOMPARE(job->error(), 0);
        QCOMPARE(job->homeSets(), expected);
        // One request in every row: either the home-set property was answered, even if empty, or
        // no principal was named to go on to.
        QCOMPARE(server.requestCount(), 1);
        const RecordedRequest request = server.requests().at(0);
        QCOMPARE(request.method, "PROPFIND");
        QCOMPARE(request.path(), "/dav/");
        // Depth 0 asks about the URL itself and not about its children.
        QCOMPARE(request.header("Depth"), "0");
        // Here the first recorded request already carries the credentials.
        // unauthenticatedAnswerIsAChallenge() switches the server's challenge off and sees a first
        // request without them.
        QCOMPARE(request.header("Authorization"), "Basic " + QByteArray("alice:secret").toBase64());

        const QDomElement root = parseBody(request.body).documentElement();
        QCOMPARE(root.namespaceURI() + u'|' + root.localName(), u"DAV:|propfind"_s);
        QCOMPARE(childNames(root), QStringList { u"DAV:|prop"_s });
        // The lists are compared in order: the home set of the job's own protocol comes first,
        // then the two properties that can name a principal. The other protocol's home set must
        // not be asked for unless setAlsoProtocol() was called.
        QCOMPARE(childNames(root.firstChildElement()),
            (QStringList {
                homeSetNs + u'|' + homeSetName, u"DAV:|current-user-principal"_s, u"DAV:|principal-URL"_s }));
        QTRY_COMPARE(spy.count(), 1);
    }

    // An answer that cannot be read is a failure, not an answer without home
    // sets: discovery would otherwise look in the wrong place and call that
    // complete.
    void unreadableAnswer_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentType");
        // The content type is a proper one here, so the missing body alone has to cause the
        // failure.
        QTest::newRow("empty body") << QByteArray() << QByteArray("application/xml");
        QTest::newRow("not XML") << QByteArray("<html><body>oops") << QByteArray("text/xml");
        // Starts as a proper multistatus and breaks off inside the href; the part that was read
        // must not be used.
        QTest::newRow("cut off") << QByteArray("<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/")
                                 << QByteArray("application/xml");
        // This is well-formed XML, so parsing succeeds; it has to be refused because its root
        // element is no multistatus.
        QTest::newRow("XHTML page") << QByteArray("<html xmlns=\"http://www.w3.org/1999/xhtml\"/>")
                                    << QByteArray("application/xml");
        // The body is good and names two home sets. Only the label is wrong, and that is enough to
        // refuse it.
        QTest::newRow("labelled HTML") << multistatus(response("/", calHomeSet)) << QByteArray("text/html");
    }

    void unreadableAnswer()
    {
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentType);
        ScriptedServer server;
        QVERIFY(server.listen());
        CannedResponse canned = CannedResponse::multistatus(body);
        // Replaces the whole header list, so the row's content type is the only one sent.
        canned.headers = { { "Content-Type", contentType } };
        server.enqueue(canned);
        std::unique_ptr<DavPrincipalHomeSetsFetchJob> job(
            new DavPrincipalHomeSetsFetchJob(DavUrl(server.url(u"/dav/"_s), Quenor::CalDav)));
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));
        QCOMPARE(job->error(), int(Quenor::ErrAnswerUnreadable));
        // The HTTP exchange itself went well, so the 207 stays available beside the error.
        QCOMPARE(job->latestResponseCode(), 207);
        QVERIFY(job->homeSets().isEmpty());
        // An unreadable answer is not asked for a second time.
        QCOMPARE(server.requestCount(), 1);
    }
    // The first answer holds no home set, only a principal, so the job has to ask there. The rows
    // differ in how the principal is named and which path follows from it.
    void followsPrincipal_data()
    {
        QTest::addColumn<QByteArray>("principalProps");
        QTest::addColumn<QString>("expectedPath");

        QTest::newRow("current-user-principal") << QByteArray(
            "<d:current-user-principal><d:href>/principals/u1/</d:href></d:current-user-principal>")
                                                << u"/principals/u1/"_s;
        // The principal-URL stands first in the answer, yet the other property wins: the choice
        // goes by property and not by position.
        QTest::newRow("both, current-user-principal first") << QByteArray(
            "<d:principal-URL><d:href>/principals/url/</d:href></d:principal-URL>"
            "<d:current-user-principal><d:href>/principals/cup/</d:href></d:current-user-principal>")
                                                            << u"/principals/cup/"_s;
        QTest::newRow("principal-URL only")
            << QByteArray("<d:principal-URL><d:href>/principals/url/</d:href></d:principal-URL>")
            << u"/principals/url/"_s;
        // Without a leading slash the href is taken relative to /dav/, the URL asked, which gives
        // /dav/principals/rel/. Resolved against the root of the host it would be
        // /principals/rel/.
        QTest::newRow("relative href resolved against the URL asked") << QByteArray(
            "<d:current-user-principal><d:href>principals/rel/</d:href></d:current-user-principal>")
                                                                      << u"/dav/principals/rel/"_s;
    }

    void followsPrincipal()
    {
        QFETCH(QByteArray, principalProps);
        QFETCH(QString, expectedPath);

        ScriptedServer server;
        QVERIFY(server.listen());
        // The answers are queued in the order the requests come: first the one that names the
        // principal, then the principal's own with the home sets.
        server.enqueue(CannedResponse::multistatus(multistatus(response("/dav/", principalProps))));
        server.enqueue(CannedResponse::multistatus(multistatus(response(expectedPath.toUtf8(), calHomeSet))));

        // The password contains ':' and '@', which are separators inside a URL. If they were lost
        // or left percent-encoded on the way to the principal's URL, the header compared below
        // would differ.
        std::unique_ptr<DavPrincipalHomeSetsFetchJob> job(new DavPrincipalHomeSetsFetchJob(
            DavUrl(server.url(u"/dav/"_s, u"alice"_s, u"s3cr:t@"_s), Quenor::CalDav)));
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));

        QCOMPARE(job->error(), 0);
        QCOMPARE(job->homeSets(), (QStringList { u"/cal/a/"_s, u"/cal/b/"_s }));
        QCOMPARE(server.requestCount(), 2);
        const RecordedRequest second = server.requests().at(1);
        QCOMPARE(second.method, "PROPFIND");
        QCOMPARE(QString::fromUtf8(second.path()), expectedPath);
        QCOMPARE(second.header("Depth"), "0");
        // The credentials travel on, password characters intact.
        QCOMPARE(second.header("Authorization"), "Basic " + QByteArray("alice:s3cr:t@").toBase64());
        const QDomElement prop = parseBody(second.body).documentElement().firstChildElement();
        // The principal is asked for the home set only, not for a further principal. One that is
        // named all the same is still followed, as principalLoopEnds() shows.
        QCOMPARE(childNames(prop), QStringList { u"urn:ietf:params:xml:ns:caldav|calendar-home-set"_s });
    }

    // Both protocols' home sets with one lookup: one request where the URL
    // names both, the principal asked once for what is still missing, and
    // not again where it names itself.
    void bothProtocols_data()
    {
        QTest::addColumn<QByteArray>("first");
        QTest::addColumn<QByteArray>("second"); // the principal's answer, if asked
        // The properties the second request may ask for, in order: those the first answer left
        // open.
        QTest::addColumn<QStringList>("secondAsks");
        QTest::addColumn<QStringList>("calendars");
        QTest::addColumn<QStringList>("books");
        const QByteArray bookHomeSet
            = "<card:addressbook-home-set><d:href>/ab/</d:href></card:addressbook-home-set>";
        const QByteArray principal
            = "<d:current-user-principal><d:href>/p/</d:href></d:current-user-principal>";
        // Written as namespace, bar and local name, the form childNames() returns.
        const QString calName = u"urn:ietf:params:xml:ns:caldav|calendar-home-set"_s;
        const QString bookName = u"urn:ietf:params:xml:ns:carddav|addressbook-home-set"_s;
        const QStringList cal { u"/cal/a/"_s, u"/cal/b/"_s };
        const QStringList ab { u"/ab/"_s };
        // A principal is named as well, but nothing is missing any more, so it is not asked.
        QTest::newRow("both at the URL")
            << calHomeSet + bookHomeSet + principal << QByteArray() << QStringList() << cal << ab;
        QTest::newRow("both at the principal")
            << principal << calHomeSet + bookHomeSet << QStringList { calName, bookName } << cal << ab;
        QTest::newRow("one at the URL, one at the principal")
            << calHomeSet + principal << bookHomeSet << QStringList { bookName } << cal << ab;
        // The empty address book element counts as an answer: the principal is asked for the
        // calendar home set only, and the address book list stays empty.
        QTest::newRow("an empty one settles it") << "<card:addressbook-home-set/>" + principal << calHomeSet
                                                 << QStringList { calName } << cal << QStringList();
        // The principal is /dav/, the URL just asked. Asking it again could bring nothing new, so
        // the job ends after one request with two empty lists and no error.
        QTest::newRow("a principal that names itself")
            << QByteArray("<d:current-user-principal><d:href>/dav/</d:href></d:current-user-principal>")
            << QByteArray() << QStringList() << QStringList() << QStringList();
    }

    void bothProtocols()
    {
        QFETCH(QByteArray, first);
        QFETCH(QByteArray, second);
        QFETCH(QStringList, secondAsks);
        QFETCH(QStringList, calendars);
        QFETCH(QStringList, books);
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(CannedResponse::multistatus(multistatus(response("/dav/", first))));
        // Queued even where no second request is expected. A job that sent one anyway would get an
        // answer, and the request count would show it.
        server.enqueue(CannedResponse::multistatus(multistatus(response("/p/", second))));

        std::unique_ptr<DavPrincipalHomeSetsFetchJob> job(new DavPrincipalHomeSetsFetchJob(
            DavUrl(server.url(u"/dav/"_s, u"alice"_s, u"secret"_s), Quenor::CalDav)));
        // Has to come before the start, because it widens the very first request. The protocol of
        // the URL stays CalDAV.
        job->setAlsoProtocol(Quenor::CardDav);
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));

        QCOMPARE(job->error(), 0);
        // Without an argument homeSets() gives those of the URL's own protocol, so this and the
        // next line have to agree.
        QCOMPARE(job->homeSets(), calendars);
        QCOMPARE(job->homeSets(Quenor::CalDav), calendars);
        QCOMPARE(job->homeSets(Quenor::CardDav), books);
        // A protocol that was not asked for gives an empty list.
        QVERIFY(job->homeSets(Quenor::GroupDav).isEmpty());
        // An empty second answer in the row stands for "the principal is not asked".
        QCOMPARE(server.requestCount(), second.isEmpty() ? 1 : 2);
        const QDomElement prop
            = parseBody(server.requests().at(0).body).documentElement().firstChildElement();
        // The added protocol's home set comes right after the URL's own and before the two
        // principal properties.
        QCOMPARE(childNames(prop),
            (QStringList { u"urn:ietf:params:xml:ns:caldav|calendar-home-set"_s,
                u"urn:ietf:params:xml:ns:carddav|addressbook-home-set"_s, u"DAV:|current-user-principal"_s,
                u"DAV:|principal-URL"_s }));
        if (!second.isEmpty()) {
            const RecordedRequest asked = server.requests().at(1);
            QCOMPARE(asked.path(), "/p/");
            QCOMPARE(childNames(parseBody(asked.body).documentElement().firstChildElement()), secondAsks);
        }
    }

    // A complete principal URL gets the job URL's user name and password.
    void followsCompletePrincipalUrl()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        // This URL is built without user name and password, so the credentials seen in the second
        // request can only come from the job's URL. Host and port are the same for both.
        const QByteArray principal = server.url(u"/other/p/"_s).toEncoded();
        server.enqueue(CannedResponse::multistatus(multistatus(response("/",
            "<d:current-user-principal><d:href>" + principal + "</d:href></d:current-user-principal>"))));
        server.enqueue(CannedResponse::multistatus(multistatus(response("/other/p/", calHomeSet))));

        std::unique_ptr<DavPrincipalHomeSetsFetchJob> job(new DavPrincipalHomeSetsFetchJob(
            DavUrl(server.url(u"/"_s, u"alice"_s, u"secret"_s), Quenor::CalDav)));
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));

        QCOMPARE(job->error(), 0);
        QCOMPARE(server.requestCount(), 2);
        QCOMPARE(server.requests().at(1).path(), "/other/p/");
        QCOMPARE(server.requests().at(1).header("Authorization"),
            "Basic " + QByteArray("alice:secret").toBase64());
    }

    // A server that takes a request without credentials as anonymous and
    // says so (DAV:unauthenticated) instead of answering 401: with
    // credentials given, the request goes again, once, with Basic; later
    // requests to the origin carry them at once. Without credentials, or
    // where they went along already, nothing is sent again.
    void unauthenticatedAnswerIsAChallenge_data()
    {
        QTest::addColumn<bool>("withCredentials");
        QTest::addColumn<bool>("stillAnonymous"); // the second answer names nobody too
        QTest::addColumn<int>("requests");
        QTest::addColumn<QStringList>("expected");
        // The first request goes without credentials, the second with them, and the second answer
        // holds the home sets.
        QTest::newRow("credentials: resent")
            << true << false << 2 << QStringList { u"/cal/a/"_s, u"/cal/b/"_s };
        // If the server names nobody even with credentials, the job takes that as the final
        // answer; resending on every such answer would never end.
        QTest::newRow("credentials, still anonymous: resent once") << true << true << 2 << QStringList();
        // With nothing to send along, the anonymous answer is final: no home sets, but no error
        // either.
        QTest::newRow("no credentials: not resent") << false << false << 1 << QStringList();
    }

    void unauthenticatedAnswerIsAChallenge()
    {
        QFETCH(bool, withCredentials);
        QFETCH(bool, stillAnonymous);
        QFETCH(int, requests);
        QFETCH(QStringList, expected);

        // An ordinary 207 whose principal holds the unauthenticated element where an href would
        // stand, so the status code alone does not tell that credentials are wanted.
        const QByteArray anonymous = multistatus(
            response("/dav/", "<d:current-user-principal><d:unauthenticated/></d:current-user-principal>"));
        ScriptedServer server;
        QVERIFY(server.listen());
        // With this off, a request without credentials is recorded and gets the queued 207, which
        // is the kind of server this test is about.
        server.setChallengeAnonymous(false);
        server.enqueue(CannedResponse::multistatus(anonymous));
        server.enqueue(CannedResponse::multistatus(
            stillAnonymous ? anonymous : multistatus(response("/dav/", calHomeSet))));
        // One answer more than the job should need: if it sent the request again too often, that
        // request would be answered and counted.
        server.enqueue(CannedResponse::multistatus(anonymous));

        const QUrl url
            = withCredentials ? server.url(u"/dav/"_s, u"alice"_s, u"secret"_s) : server.url(u"/dav/"_s);
        std::unique_ptr<DavPrincipalHomeSetsFetchJob> job(
            new DavPrincipalHomeSetsFetchJob(DavUrl(url, Quenor::CalDav)));
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));

        QCOMPARE(job->error(), 0);
        QCOMPARE(job->homeSets(), expected);
        QCOMPARE(server.requestCount(), requests);
        const QByteArray basic = "Basic " + QByteArray("alice:secret").toBase64();
        // Nothing was known about this origin yet, so the first request goes without credentials
        // even where the URL has them.
        QVERIFY(!server.requests().at(0).hasHeader("Authorization"));
        if (requests > 1) {
            QCOMPARE(server.requests().at(1).header("Authorization"), basic);
            // The repeated request has to ask for the same as the first one.
            QCOMPARE(server.requests().at(1).body, server.requests().at(0).body);
        }
        // The rest is about credentials being remembered, which needs some to have been sent.
        if (!withCredentials) {
            return;
        }
        // Remembered for the origin: the next job sends them with its first request.
        server.enqueue(CannedResponse::multistatus(multistatus(response("/dav/", calHomeSet))));
        std::unique_ptr<DavPrincipalHomeSetsFetchJob> next(
            new DavPrincipalHomeSetsFetchJob(DavUrl(url, Quenor::CalDav)));
        QSignalSpy nextSpy(next.get(), &OrvelJob::result);
        QVERIFY(runJob(next.get(), nextSpy));
        // The anonymous answer left in the queue comes before the one added just now, so it is
        // what this job gets. Its request already carried the credentials, so it is not repeated
        // and the count grows by one only. The home sets are not compared here for that reason.
        QCOMPARE(server.requestCount(), requests + 1);
        // Requests are numbered from 0, so this index is the one right after those of the first
        // job.
        QCOMPARE(server.requests().at(requests).header("Authorization"), basic);
        // Another origin (another port) is not taken for one that wants them.
        ScriptedServer other;
        // A second server has a port of its own and so is another origin, though the host, user
        // name and password are the same.
        QVERIFY(other.listen());
        other.setChallengeAnonymous(false);
        other.enqueue(CannedResponse::multistatus(multistatus(response("/dav/", calHomeSet))));
        std::unique_ptr<DavPrincipalHomeSetsFetchJob> elsewhere(new DavPrincipalHomeSetsFetchJob(
            DavUrl(other.url(u"/dav/"_s, u"alice"_s, u"secret"_s), Quenor::CalDav)));
        QSignalSpy elsewhereSpy(elsewhere.get(), &OrvelJob::result);
        QVERIFY(runJob(elsewhere.get(), elsewhereSpy));
        // This server answers with home sets at once, so there is no reason to send the request
        // again with credentials.
        QCOMPARE(other.requestCount(), 1);
        QVERIFY(!other.requests().at(0).hasHeader("Authorization"));
    }

    // Two lookups at once (CalDAV and CardDAV side by side): the second
    // anonymous answer comes after the first one made the origin want
    // credentials; its request went without them and is sent again too.
    void unauthenticatedAnswersSideBySide()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        server.setChallengeAnonymous(false);
        const QByteArray anonymous = multistatus(
            response("/dav/", "<d:current-user-principal><d:unauthenticated/></d:current-user-principal>"));
        // The four requests of the two jobs may arrive in varying order, so the answers are chosen
        // by whether a request carries credentials and not by their place in the queue.
        const auto withoutCredentials = [](const RecordedRequest &request) {
            return !request.hasHeader("Authorization");
        };
        const auto withCredentials = [](const RecordedRequest &request) {
            return request.hasHeader("Authorization");
        };
        // One pair for each job: the anonymous answer to its first request and the home sets for
        // its repeated one.
        for (int i = 0; i < 2; ++i) {
            server.enqueueFor(withoutCredentials, CannedResponse::multistatus(anonymous));
            server.enqueueFor(
                withCredentials, CannedResponse::multistatus(multistatus(response("/dav/", calHomeSet))));
        }
        const QUrl url = server.url(u"/dav/"_s, u"alice"_s, u"secret"_s);
        std::unique_ptr<DavPrincipalHomeSetsFetchJob> first(
            new DavPrincipalHomeSetsFetchJob(DavUrl(url, Quenor::CalDav)));
        std::unique_ptr<DavPrincipalHomeSetsFetchJob> second(
            new DavPrincipalHomeSetsFetchJob(DavUrl(url, Quenor::CalDav)));
        QSignalSpy firstSpy(first.get(), &OrvelJob::result);
        QSignalSpy secondSpy(second.get(), &OrvelJob::result);
        // This test starts the jobs itself. Left alone they would delete themselves after their
        // results, while the pointers above still own them and their home sets are read below.
        first->setAutoDelete(false);
        second->setAutoDelete(false);
        // No event loop runs between the two starts, so the second job cannot have learnt anything
        // from an answer to the first.
        first->start();
        second->start();
        // Each job gives one result, so a sum of 2 means both have ended, in whichever order.
        QTRY_COMPARE_WITH_TIMEOUT(firstSpy.count() + secondSpy.count(), 2, 10000);
        QCOMPARE(first->homeSets(), (QStringList { u"/cal/a/"_s, u"/cal/b/"_s }));
        QCOMPARE(second->homeSets(), (QStringList { u"/cal/a/"_s, u"/cal/b/"_s }));
        // Two anonymous requests and two repeated ones. A job that took its late anonymous answer
        // as final would have left the count at 3 and its home sets empty.
        QCOMPARE(server.requestCount(), 4);
    }

    void failures_data()
    {
        // Counted from 0: 0 is the request to the job's URL, 1 the one to the principal.
        QTest::addColumn<int>("failingRequest");
        QTest::addColumn<int>("status");

        // The job's URL has credentials in all rows, so a 401 is the end and not a reason to ask
        // again.
        QTest::newRow("401 on the first request") << 0 << 401;
        QTest::newRow("401 on the principal") << 1 << 401;
        QTest::newRow("404 on the first request") << 0 << 404;
        QTest::newRow("500 on the principal") << 1 << 500;
    }

    void failures()
    {
        QFETCH(int, failingRequest);
        QFETCH(int, status);

        ScriptedServer server;
        QVERIFY(server.listen());
        // To make the second request fail, the first one needs a good answer that leads to the
        // principal.
        if (failingRequest == 1) {
            server.enqueue(CannedResponse::multistatus(multistatus(
                response("/", "<d:current-user-principal><d:href>/p/</d:href></d:current-user-principal>"))));
        }
        server.enqueue(status, "<html>no</html>");

        std::unique_ptr<DavPrincipalHomeSetsFetchJob> job(new DavPrincipalHomeSetsFetchJob(
            DavUrl(server.url(u"/"_s, u"alice"_s, u"secret"_s), Quenor::CalDav)));
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));

        // All rows give the same error code, whichever request failed; the HTTP status is what
        // tells them apart.
        QCOMPARE(job->error(), int(Quenor::ErrRequest));
        QCOMPARE(job->latestResponseCode(), status);
        QCOMPARE(job->davError().responseCode(), status);
        QVERIFY(job->homeSets().isEmpty());
        QVERIFY(!job->errorText().isEmpty());
        // The URL asked contains the password, so a message that quoted it unchanged would show
        // it.
        QVERIFY(!job->errorText().contains(u"secret"_s));
        // The job stops at the failure: one request if the first one fails, two if the principal's
        // does.
        QCOMPARE(server.requestCount(), failingRequest + 1);
    }

    // A server that names a principal on every answer is followed a bounded number of times.
    void principalLoopEnds()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        // Twenty answers are more than the job may use, so it is the job that stops and not the
        // queue that runs dry. Each answer names a new path, /p0/, /p1/ and so on, so noticing a
        // principal that names itself does not end the chase.
        for (int i = 0; i < 20; ++i) {
            server.enqueue(CannedResponse::multistatus(multistatus(response("/",
                "<d:current-user-principal><d:href>/p" + QByteArray::number(i)
                    + "/</d:href>"
                      "</d:current-user-principal>"))));
        }

        std::unique_ptr<DavPrincipalHomeSetsFetchJob> job(new DavPrincipalHomeSetsFetchJob(
            DavUrl(server.url(u"/"_s, u"alice"_s, u"secret"_s), Quenor::CalDav)));
        QSignalSpy spy(job.get(), &OrvelJob::result);
        // Registered before the run; the test fails if the warning does not come.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"^Gave up looking for home sets"_s));
        QVERIFY(runJob(job.get(), spy));

        // Giving up is not an error: the job reports that it found no home sets, and the warning
        // is the only sign of the endless chain.
        QCOMPARE(job->error(), 0);
        QVERIFY(job->homeSets().isEmpty());
        // The first request and eight principals.
        QCOMPARE(server.requestCount(), 9);
        // Request 0 goes to the job's URL and request 1 to /p0/, so request 8 goes to /p7/.
        QCOMPARE(server.requests().at(8).path(), "/p7/");
        QCOMPARE(spy.count(), 1);
    }

    // GroupDAV has no home-set property: nothing is sent, the result still comes once.
    void groupDavSendsNothing_data()
    {
        QTest::addColumn<int>("protocol");
        QTest::newRow("groupdav") << int(Quenor::GroupDav);
        // A number outside the known protocols ends the same way as GroupDAV here, without an
        // error.
        QTest::newRow("unknown protocol number") << 7;
    }

    void groupDavSendsNothing()
    {
        QFETCH(int, protocol);
        ScriptedServer server;
        QVERIFY(server.listen());

        // A plain pointer, because the job is left to delete itself as it does in normal use; a
        // unique_ptr would delete it a second time.
        auto *job = new DavPrincipalHomeSetsFetchJob(DavUrl(server.url(u"/"_s), Quenor::Protocol(protocol)));
        QSignalSpy spy(job, &OrvelJob::result);
        QPointer<DavPrincipalHomeSetsFetchJob> guard(job);
        int errorSeen = -1;
        // Starts with an entry, and the error with -1, so the empty list and the 0 compared below
        // prove that the slot ran.
        QStringList homeSetsSeen { u"unset"_s };
        // Error and home sets are read inside the slot because the job may be gone soon after its
        // result.
        connect(job, &OrvelJob::result, this, [&](OrvelJob *) {
            errorSeen = job->error();
            homeSetsSeen = job->homeSets();
        });
        job->start();
        QTRY_COMPARE(spy.count(), 1);
        QCOMPARE(errorSeen, 0);
        QVERIFY(homeSetsSeen.isEmpty());
        // The job disposes of itself after its result.
        QTRY_VERIFY(guard.isNull());
        // Compared again after the job is gone, so a second result on the way out would be
        // noticed. The spy keeps its records when the job is deleted.
        QCOMPARE(spy.count(), 1);
        QCOMPARE(server.requestCount(), 0);
    }
};

// Network and timed waits need an event loop but no GUI, which is what this main function sets up.
QTEST_GUILESS_MAIN(TestPrincipalHomeSetsFetchJob)
#include "tst_principalhomesetsfetchjob.moc"
