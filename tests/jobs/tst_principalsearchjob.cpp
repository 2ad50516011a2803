// Principal search over the scripted server: the PROPFIND, the REPORT bodies, results and errors.
#include "collectionjobtesthelpers.h"
#include "scriptedserver.h"

#include <Quenor/davprincipalsearchjob.h>

#include <Orvel/orvelio.h>

#include <QPointer>
#include <QTcpServer>

#include <memory>

using namespace Qt::StringLiterals;
using namespace QuenorTest;
using namespace CollectionJobTests;
using Quenor::DavPrincipalSearchJob;
using Quenor::DavUrl;

// Runs DavPrincipalSearchJob against a ScriptedServer and checks both ends: the requests the
// server recorded and the results, error and response code the job holds afterwards. Answers are
// queued before the job starts. The first one serves the PROPFIND for
// DAV:principal-collection-set, and each collection href in it leads to one REPORT with its own
// answer. The XML helpers build those answers, and flatten() turns results into strings that can
// be compared as a list. The metatype declaration lets whole canned answers travel as a column of
// a data table.
Q_DECLARE_METATYPE(QuenorTest::CannedResponse)

namespace {
const QString caldavNs = u"urn:ietf:params:xml:ns:caldav"_s;

// The hrefs go in as raw XML, so the caller passes complete d:href elements. An empty argument
// still gives a valid multistatus, with an empty set in it, which is the "empty set" row further
// down.
QByteArray collectionSet(const QByteArray &hrefs)
{
    return multistatus(
        response("/", "<d:principal-collection-set>" + hrefs + "</d:principal-collection-set>"));
}

// Name and addresses are inserted unescaped, and the d: and c: prefixes are not declared here, so
// the result has to be wrapped in multistatus() before it is parsed. Empty addresses leave an
// empty address set element in place.
QByteArray principal(const QByteArray &href, const QByteArray &name, const QByteArray &addresses)
{
    return response(href,
        "<d:displayname>" + name + "</d:displayname><c:calendar-user-address-set>" + addresses
            + "</c:calendar-user-address-set>");
}

const QByteArray aliceAddresses
    = "<d:href>mailto:alice@example.org</d:href><d:href>/principals/alice/</d:href>";

// Writes each result as "namespace|name=value", for example "DAV:|displayname=Alice", and keeps
// the order, so one QCOMPARE covers all three fields as well as the sequence of results.
QStringList flatten(const QList<DavPrincipalSearchJob::PrincipalProperty> &results)
{
    QStringList out;
    for (const auto &result : results) {
        out << result.namespaceUri + u'|' + result.name + u'=' + result.value;
    }
    return out;
}

// Starts from a multistatus answer and replaces its status, so an error such as 500 can still
// carry a readable body. twoCollections() depends on that to tell whether the body of a failed
// search was used. The delay fixes the order in which parallel answers arrive.
CannedResponse withStatus(int status, const QByteArray &body = QByteArray(), int delayMs = 0)
{
    CannedResponse response = CannedResponse::multistatus(body);
    response.status = status;
    response.delayMs = delayMs;
    return response;
}
} // namespace

class TestPrincipalSearchJob : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void requestsAndResults_data()
    {
        // filterType travels as int and is cast back to FilterType in the test. filterProperty is
        // written the way childNames() reports elements, as "namespace|localname".
        QTest::addColumn<int>("filterType");
        QTest::addColumn<QString>("filterProperty");

        QTest::newRow("display name") << int(DavPrincipalSearchJob::DisplayName) << u"DAV:|displayname"_s;
        QTest::newRow("calendar user address")
            << int(DavPrincipalSearchJob::CalendarUserAddress) << caldavNs + u"|calendar-user-address-set"_s;
    }

    // Follows one successful search from end to end: PROPFIND on the given URL, REPORT on the
    // collection it names, then the results of two principals. Each request body is parsed as XML,
    // so prefixes and white space between elements do not matter to the comparisons.
    void requestsAndResults()
    {
        QFETCH(int, filterType);
        QFETCH(QString, filterProperty);

        ScriptedServer server;
        QVERIFY(server.listen());
        // These answers carry no matcher, so their order has to be the order of the requests: the
        // collection set first, the search result second.
        server.enqueue(CannedResponse::multistatus(collectionSet("<d:href>/principals/</d:href>")));
        server.enqueue(
            CannedResponse::multistatus(multistatus(principal("/principals/alice/", "Alice", aliceAddresses)
                + principal("/principals/alfred/", "Alfred", "<d:href>mailto:alfred@example.org</d:href>"))));

        // The ampersand in the search text checks escaping: the body has to parse, and the match
        // element has to give back "Al & co".
        std::unique_ptr<DavPrincipalSearchJob> job(
            new DavPrincipalSearchJob(DavUrl(server.url(u"/dav/"_s, u"alice"_s, u"secret"_s), Quenor::CalDav),
                DavPrincipalSearchJob::FilterType(filterType), u"Al & co"_s));
        // An empty namespace stands for DAV:, as the request and the results below both show. The
        // order of the two calls is also the order expected in DAV:prop and within each
        // principal's results.
        job->fetchProperty(u"displayname"_s, QString());
        job->fetchProperty(u"calendar-user-address-set"_s, caldavNs);
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));

        QCOMPARE(job->error(), 0);
        QCOMPARE(server.requestCount(), 2);

        const RecordedRequest propfind = server.requests().at(0);
        QCOMPARE(propfind.method, "PROPFIND");
        QCOMPARE(propfind.path(), "/dav/");
        QCOMPARE(propfind.header("Depth"), "1");
        const QDomElement propfindRoot = parseBody(propfind.body).documentElement();
        QCOMPARE(propfindRoot.namespaceURI() + u'|' + propfindRoot.localName(), u"DAV:|propfind"_s);
        QCOMPARE(
            childNames(propfindRoot.firstChildElement()), QStringList { u"DAV:|principal-collection-set"_s });

        // The href "/principals/" is resolved against the server's root, not appended to the
        // "/dav/" of the job's URL.
        const RecordedRequest report = server.requests().at(1);
        QCOMPARE(report.method, "REPORT");
        QCOMPARE(report.path(), "/principals/");
        // RFC 3744, 9.4: the report is defined for Depth 0 only.
        QCOMPARE(report.header("Depth"), "0");
        // The href in the answer had no user info, so the credentials must come from the URL the
        // job was given.
        QCOMPARE(report.header("Authorization"), "Basic " + QByteArray("alice:secret").toBase64());
        const QDomElement search = parseBody(report.body).documentElement();
        QCOMPARE(search.namespaceURI() + u'|' + search.localName(), u"DAV:|principal-property-search"_s);
        // The lists are compared whole and in order, so an extra or swapped element fails here.
        // That also lets the lines below reach DAV:property-search as the first child and DAV:prop
        // as the last.
        QCOMPARE(childNames(search), (QStringList { u"DAV:|property-search"_s, u"DAV:|prop"_s }));
        const QDomElement propertySearch = search.firstChildElement();
        QCOMPARE(childNames(propertySearch), (QStringList { u"DAV:|prop"_s, u"DAV:|match"_s }));
        QCOMPARE(childNames(propertySearch.firstChildElement()), QStringList { filterProperty });
        QCOMPARE(propertySearch.lastChildElement().text(), u"Al & co"_s);
        QCOMPARE(childNames(search.lastChildElement()),
            (QStringList { u"DAV:|displayname"_s, caldavNs + u"|calendar-user-address-set"_s }));

        // Both principals; the address set is one value, its hrefs' texts run together.
        QCOMPARE(flatten(job->results()),
            (QStringList { u"DAV:|displayname=Alice"_s,
                caldavNs + u"|calendar-user-address-set=mailto:alice@example.org/principals/alice/"_s,
                u"DAV:|displayname=Alfred"_s,
                caldavNs + u"|calendar-user-address-set=mailto:alfred@example.org"_s }));
        // Passes at once if the signal has already been counted, and otherwise runs the event loop
        // until it has.
        QTRY_COMPARE(spy.count(), 1);
    }

    // Asking for DAV:href yields one result per href element, at any depth.
    void hrefPerElement()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(CannedResponse::multistatus(collectionSet("<d:href>/principals/</d:href>")));
        server.enqueue(CannedResponse::multistatus(
            multistatus(principal("/principals/alice/", "Alice", aliceAddresses))));

        std::unique_ptr<DavPrincipalSearchJob> job(new DavPrincipalSearchJob(
            DavUrl(server.url(u"/"_s), Quenor::CalDav), DavPrincipalSearchJob::DisplayName, u"Alice"_s));
        // The answer has a third href, the one naming the response itself, with the same text as
        // Alice's second address. Two expected results mean that just the hrefs inside the
        // properties count.
        job->fetchProperty(u"href"_s, u"DAV:"_s);
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));
        QCOMPARE(flatten(job->results()),
            (QStringList { u"DAV:|href=mailto:alice@example.org"_s, u"DAV:|href=/principals/alice/"_s }));
    }

    // Without any fetchProperty() call the search is still sent and its answer still accepted, but
    // nothing is collected from it. The empty search text is sent too, as an empty DAV:match.
    void withoutFetchProperty()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(CannedResponse::multistatus(collectionSet("<d:href>/principals/</d:href>")));
        server.enqueue(CannedResponse::multistatus(
            multistatus(principal("/principals/alice/", "Alice", aliceAddresses))));

        std::unique_ptr<DavPrincipalSearchJob> job(new DavPrincipalSearchJob(
            DavUrl(server.url(u"/"_s), Quenor::CalDav), DavPrincipalSearchJob::DisplayName, QString()));
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));
        QCOMPARE(job->error(), 0);
        QVERIFY(job->results().isEmpty());
        const QDomElement search = parseBody(server.requests().at(1).body).documentElement();
        // DAV:prop must be present though empty. Were it left out, the last child would be
        // DAV:property-search, which has children, and the check would fail.
        QVERIFY(search.lastChildElement().firstChildElement().isNull());
        QCOMPARE(search.firstChildElement().lastChildElement().text(), QString());
    }

    // The principal collection lookup ends the job without any search.
    void noPrincipalCollection_data()
    {
        // An answer that was understood but names no collection is a success without results and
        // with response code 0. A failed one keeps the HTTP status it came with, and that is 207
        // for a body that could not be read.
        QTest::addColumn<CannedResponse>("answer");
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("responseCode");

        QTest::newRow("empty set") << CannedResponse::multistatus(collectionSet(QByteArray())) << 0 << 0;
        QTest::newRow("no response") << CannedResponse::multistatus(multistatus(QByteArray())) << 0 << 0;
        QTest::newRow("404 propstat") << CannedResponse::multistatus(multistatus(
            response("/", "<d:principal-collection-set><d:href>/p/</d:href></d:principal-collection-set>",
                "HTTP/1.1 404 Not Found")))
                                      << 0 << 0;
        // Unreadable is no "no principals": it fails, as every job refuses one.
        QTest::newRow("not XML") << CannedResponse::multistatus("garbage") << int(Quenor::ErrAnswerUnreadable)
                                 << 207;
        // Cutting 20 bytes off the end removes the closing tag of the root element, so the href
        // can still be seen but the document is not well-formed. It must not be followed.
        QTest::newRow("cut off") << CannedResponse::multistatus(
            collectionSet("<d:href>/p/</d:href>").chopped(20))
                                 << int(Quenor::ErrAnswerUnreadable) << 207;
        QTest::newRow("401") << withStatus(401) << int(Quenor::ErrRequest) << 401;
        QTest::newRow("500") << withStatus(500) << int(Quenor::ErrRequest) << 500;
    }

    // A single answer is queued, and the request count of 1 shows that no REPORT followed, neither
    // after an empty set nor after an error.
    void noPrincipalCollection()
    {
        QFETCH(CannedResponse, answer);
        QFETCH(int, error);
        QFETCH(int, responseCode);

        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(answer);
        std::unique_ptr<DavPrincipalSearchJob> job(
            new DavPrincipalSearchJob(DavUrl(server.url(u"/"_s, u"alice"_s, u"secret"_s), Quenor::CalDav),
                DavPrincipalSearchJob::DisplayName, u"x"_s));
        job->fetchProperty(u"displayname"_s);
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));
        QCOMPARE(job->error(), error);
        QCOMPARE(job->latestResponseCode(), responseCode);
        // The text is empty exactly when the error number is 0, so a failing job always has
        // something to show the user.
        QCOMPARE(job->errorText().isEmpty(), error == 0);
        QVERIFY(job->results().isEmpty());
        QCOMPARE(server.requestCount(), 1);
        QTRY_COMPARE(spy.count(), 1);
    }

    // Two principal collections: one REPORT each; one success is enough, in either order.
    void twoCollections_data()
    {
        // A and B are the collections /pa/ and /pb/, not first and second: the delays of 0 and 400
        // ms decide which answer arrives first. The names are expected in order of arrival.
        QTest::addColumn<int>("statusA");
        QTest::addColumn<int>("delayA");
        QTest::addColumn<int>("statusB");
        QTest::addColumn<int>("delayB");
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("responseCode");
        QTest::addColumn<QStringList>("names");

        // A's 500 arrives first, and its principal is not read. B's success then clears the error,
        // yet the response code stays at 500. In the next row the same 500 comes after the
        // success, so its body counts, and the names are B, then A.
        QTest::newRow("500 first, then success")
            << 500 << 0 << 207 << 400 << 0 << 500 << QStringList { u"B"_s };
        // Once a search has succeeded, later answers are read whatever their status.
        QTest::newRow("success first, then 500")
            << 500 << 400 << 207 << 0 << 0 << 0 << QStringList { u"B"_s, u"A"_s };
        QTest::newRow("both succeed") << 207 << 0 << 207 << 400 << 0 << 0 << QStringList { u"A"_s, u"B"_s };
        QTest::newRow("404 then 503: the last one's error")
            << 404 << 0 << 503 << 400 << int(Quenor::ErrServerUnrecoverable) << 503 << QStringList();
        // A's 404 is held back by 400 ms, so B's 503 comes first and the job ends with A's error.
        // Together with the row before, this shows that arrival decides, not the order of the
        // hrefs.
        QTest::newRow("503 then 404: the last one's error")
            << 404 << 400 << 503 << 0 << int(Quenor::ErrRequest) << 404 << QStringList();
        // Status 0 here: a 207 whose body is no multistatus.
        QTest::newRow("unreadable, then success")
            << 0 << 0 << 207 << 400 << 0 << 207 << QStringList { u"B"_s };
        QTest::newRow("unreadable alone fails")
            << 0 << 0 << 404 << 400 << int(Quenor::ErrRequest) << 404 << QStringList();
        QTest::newRow("404, then unreadable: the last one's error")
            << 0 << 400 << 404 << 0 << int(Quenor::ErrAnswerUnreadable) << 207 << QStringList();
        // With the success already in, the unreadable answer changes neither the error nor the
        // response code, which both stay 0.
        QTest::newRow("success, then unreadable adds nothing")
            << 0 << 400 << 207 << 0 << 0 << 0 << QStringList { u"B"_s };
    }

    void twoCollections()
    {
        QFETCH(int, statusA);
        QFETCH(int, delayA);
        QFETCH(int, statusB);
        QFETCH(int, delayB);
        QFETCH(int, error);
        QFETCH(int, responseCode);
        QFETCH(QStringList, names);

        ScriptedServer server;
        QVERIFY(server.listen());
        // The answers are bound to method and path because the order in which the two REPORTs
        // reach the server is not fixed. One href is a path and the other a full URL, so both
        // forms are resolved.
        server.enqueueFor(ScriptedServer::matching("PROPFIND", "/"),
            CannedResponse::multistatus(collectionSet(
                "<d:href>/pa/</d:href><d:href>" + server.url(u"/pb/"_s).toEncoded() + "</d:href>")));
        // The body stops inside an open response element, so the parser meets the end of the
        // document too early.
        server.enqueueFor(ScriptedServer::matching("REPORT", "/pa/"),
            statusA == 0 ? withStatus(207, "<d:multistatus xmlns:d=\"DAV:\"><d:response>", delayA)
                         : withStatus(statusA, multistatus(principal("/pa/1/", "A", QByteArray())), delayA));
        server.enqueueFor(ScriptedServer::matching("REPORT", "/pb/"),
            withStatus(statusB, multistatus(principal("/pb/1/", "B", QByteArray())), delayB));

        std::unique_ptr<DavPrincipalSearchJob> job(
            new DavPrincipalSearchJob(DavUrl(server.url(u"/"_s, u"alice"_s, u"secret"_s), Quenor::CalDav),
                DavPrincipalSearchJob::DisplayName, u"x"_s));
        job->fetchProperty(u"displayname"_s);
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));

        QCOMPARE(server.requestCount(), 3);
        // Skips the PROPFIND. The credentials are expected on both REPORTs, also on the one whose
        // collection came as a full URL without user info.
        for (const RecordedRequest &request : server.requests().mid(1)) {
            QCOMPARE(request.method, "REPORT");
            QCOMPARE(request.header("Authorization"), "Basic " + QByteArray("alice:secret").toBase64());
        }
        QCOMPARE(job->error(), error);
        QCOMPARE(job->latestResponseCode(), responseCode);
        QStringList found;
        for (const auto &result : job->results()) {
            found << result.value;
        }
        QCOMPARE(found, names);
        // The error text has to be gone as well when a later success makes up for an earlier
        // failure, even where the response code still shows that failure.
        if (error) {
            QVERIFY(!job->errorText().isEmpty());
        } else {
            QCOMPARE(job->errorText(), QString());
        }
        QTRY_COMPARE(spy.count(), 1);
    }

    // A REPORT that fails in transfer gives ErrRequest with the transfer layer's code and text, without
    // the password.
    void searchTransferError()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        // A port nothing listens on: connection refused.
        QTcpServer closed;
        // Listening without naming a port lets the system pick a free one. The number is noted
        // before close(), after which connections to it are refused.
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        QUrl refused = server.url(u"/nowhere/"_s);
        refused.setPort(closed.serverPort());
        closed.close();
        server.enqueue(
            CannedResponse::multistatus(collectionSet("<d:href>" + refused.toEncoded() + "</d:href>")));

        std::unique_ptr<DavPrincipalSearchJob> job(
            new DavPrincipalSearchJob(DavUrl(server.url(u"/"_s, u"alice"_s, u"pa55w0rd"_s), Quenor::CalDav),
                DavPrincipalSearchJob::DisplayName, u"x"_s));
        job->fetchProperty(u"displayname"_s);
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));

        // One of the library's numbers, with the transfer's sentence in its text.
        QCOMPARE(job->error(), int(Quenor::ErrRequest));
        QVERIFY(!job->errorText().isEmpty());
        QCOMPARE(job->errorText(), job->davError().errorText());
        QVERIFY2(!job->errorText().contains(u"pa55w0rd"_s), qPrintable(job->errorText()));
        // No HTTP answer came from the search, so the code is 0, although the PROPFIND before it
        // was answered. The connection error itself is kept in davError(), while error() carries
        // the library's own number.
        QCOMPARE(job->latestResponseCode(), 0);
        QCOMPARE(job->davError().jobErrorCode(), int(OrvelIO::CannotConnect));
        QVERIFY(job->canRetryLater());
        QVERIFY(job->results().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestPrincipalSearchJob)
#include "tst_principalsearchjob.moc"
