// Credentials from the URL (Basic up front, Digest after a challenge) and
// redirects (followed with method and body, limits, credentials per origin).
#include "orveltestutil.h"
#include "scriptedserver.h"

using namespace Qt::StringLiterals;
using namespace QuenorTest;

namespace {

const QString user = u"alice"_s;
const QString password = u"p@ss:wörd s3cret"_s;

CannedResponse digestChallenge()
{
    CannedResponse response;
    response.status = 401;
    response.headers = { { "WWW-Authenticate",
        "Digest realm=\"test\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", qop=\"auth\", "
        "algorithm=MD5, opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"" } };
    response.body = "unauthorized";
    return response;
}

CannedResponse redirect(int status, const QByteArray &location)
{
    CannedResponse response;
    response.status = status;
    if (!location.isNull()) {
        response.headers = { { "Location", location } };
    }
    return response;
}

QByteArray expectedBasic()
{
    const QByteArray pair = user.toUtf8() + ':' + password.toUtf8();
    return "Basic " + pair.toBase64();
}

void verifyNoPassword(const TransferOutcome &outcome)
{
    QVERIFY(!outcome.errorText.contains(u"s3cret"_s));
    QVERIFY(!OrvelIO::buildErrorString(outcome.error, outcome.errorText).contains(u"s3cret"_s));
    for (const QString &value : outcome.metaData) {
        QVERIFY(!value.contains(u"s3cret"_s));
    }
}

} // namespace

class TestOrvelAuthRedirect : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_server.listen());
        QVERIFY(m_other.listen());
    }

    void init()
    {
        m_server.reset();
        m_other.reset();
    }

    void basicGoesOutFirst()
    {
        m_server.enqueue(CannedResponse::multistatus("<x/>"));
        const TransferOutcome outcome = waitForOutcome(
            OrvelIO::davPropFind(m_server.url(u"/dav/"_s, user, password), u"<x/>"_s, u"0"_s));
        QCOMPARE(outcome.error, 0);
        QCOMPARE(m_server.requestCount(), 1);
        const RecordedRequest request = m_server.requests().constFirst();
        QCOMPARE(request.header("Authorization"), expectedBasic());
        // No user information on the wire.
        QCOMPARE(request.target, "/dav/");
        QVERIFY(!request.header("Host").contains('@'));
        QCOMPARE(outcome.url.password(), password); // url() as given
        verifyNoPassword(outcome);
    }

    void noCredentialsNoHeader()
    {
        m_server.enqueue(CannedResponse::multistatus("<x/>"));
        QCOMPARE(waitForOutcome(OrvelIO::davPropFind(m_server.url(u"/anon/"_s), u"<x/>"_s, u"0"_s)).error, 0);
        QVERIFY(!m_server.requests().constFirst().hasHeader("Authorization"));
    }

    void digestChallengeAnsweredOnce()
    {
        m_server.enqueue(digestChallenge());
        m_server.enqueue(CannedResponse::multistatus("<ok/>"));
        const TransferOutcome outcome = waitForOutcome(
            OrvelIO::davReport(m_server.url(u"/digest/"_s, user, password), u"<r/>"_s, u"1"_s));
        QCOMPARE(outcome.error, 0);
        QCOMPARE(outcome.meta(u"responsecode"_s), u"207"_s);
        QCOMPARE(outcome.data, "<ok/>");
        QCOMPARE(m_server.requestCount(), 2);
        const RecordedRequest second = m_server.requests().at(1);
        const QByteArray authorization = second.header("Authorization");
        QVERIFY2(authorization.startsWith("Digest "), authorization.constData());
        QVERIFY(authorization.contains("username=\"alice\""));
        QVERIFY(!authorization.contains("s3cret"));
        // The body goes again with the retry.
        QCOMPARE(second.body, "<r/>");
        QCOMPARE(second.header("Depth"), "1");
    }

    void wrongPasswordEndsWith401_data()
    {
        QTest::addColumn<bool>("dav");
        QTest::addColumn<bool>("digest");
        QTest::newRow("PROPFIND, Digest") << true << true;
        QTest::newRow("GET, Digest") << false << true;
        QTest::newRow("PROPFIND, Basic") << true << false;
        QTest::newRow("GET, Basic") << false << false;
    }

    void wrongPasswordEndsWith401()
    {
        QFETCH(bool, dav);
        QFETCH(bool, digest);
        CannedResponse refusal = digestChallenge();
        if (!digest) {
            refusal.headers = { { "WWW-Authenticate", "Basic realm=\"test\"" } };
        }
        for (int i = 0; i < 6; ++i) {
            m_server.enqueue(refusal);
        }
        const QUrl url = m_server.url(u"/wrong/"_s, user, password);
        OrvelIO::SimpleJob *job = dav
            ? static_cast<OrvelIO::SimpleJob *>(OrvelIO::davPropFind(url, u"<x/>"_s, u"0"_s))
            : OrvelIO::storedGet(url);
        const TransferOutcome outcome = waitForOutcome(job);
        QCOMPARE(outcome.results, 1);
        QCOMPARE(outcome.meta(u"responsecode"_s), u"401"_s);
        QCOMPARE(outcome.error, dav ? 0 : int(OrvelIO::AccessDenied));
        // The first request and at most one answered challenge; no loop.
        QVERIFY2(m_server.requestCount() <= 2, qPrintable(QString::number(m_server.requestCount())));
        QTest::qWait(100);
        QVERIFY(m_server.requestCount() <= 2);
        verifyNoPassword(outcome);
    }

    void anonymousChallengeIsNotAnswered()
    {
        m_server.enqueue(digestChallenge());
        m_server.enqueue(digestChallenge());
        const TransferOutcome outcome = waitForOutcome(OrvelIO::storedGet(m_server.url(u"/closed"_s)));
        QCOMPARE(outcome.error, int(OrvelIO::AccessDenied));
        QCOMPARE(m_server.requestCount(), 1);
    }

    void credentialsStayWithTheirAccount()
    {
        // After alice has authenticated by Digest, a request without
        // credentials and one of another user must not borrow hers.
        m_server.enqueue(digestChallenge());
        m_server.enqueue(200, "alice's");
        QCOMPARE(waitForOutcome(OrvelIO::storedGet(m_server.url(u"/shared"_s, user, password))).error, 0);
        QCOMPARE(m_server.requestCount(), 2);

        m_server.enqueue(200, "anonymous");
        QCOMPARE(waitForOutcome(OrvelIO::storedGet(m_server.url(u"/shared"_s))).error, 0);
        QCOMPARE(m_server.requestCount(), 3);
        QVERIFY(!m_server.requests().at(2).hasHeader("Authorization"));

        m_server.enqueue(200, "bob's");
        QCOMPARE(
            waitForOutcome(OrvelIO::storedGet(m_server.url(u"/shared"_s, u"bob"_s, u"b0b-s3cret"_s))).error,
            0);
        QCOMPARE(m_server.requestCount(), 4);
        QCOMPARE(m_server.requests().at(3).header("Authorization"),
            "Basic " + QByteArray("bob:b0b-s3cret").toBase64());
    }

    void redirectFollowed_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("expectedMethod");
        QTest::addColumn<bool>("keepsBody");
        for (int status : { 301, 302, 307, 308 }) {
            QTest::addRow("PROPFIND %d", status)
                << status << QByteArray("PROPFIND") << QByteArray("PROPFIND") << true;
            QTest::addRow("PUT %d", status) << status << QByteArray("PUT") << QByteArray("PUT") << true;
        }
        QTest::newRow("PROPFIND 303") << 303 << QByteArray("PROPFIND") << QByteArray("GET") << false;
        QTest::newRow("PUT 303") << 303 << QByteArray("PUT") << QByteArray("GET") << false;
        QTest::newRow("DELETE 301") << 301 << QByteArray("DELETE") << QByteArray("DELETE") << false;
    }

    void redirectFollowed()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, expectedMethod);
        QFETCH(bool, keepsBody);
        const QUrl url = m_server.url(u"/old/place/"_s, user, password);
        m_server.enqueue(redirect(status, "../new/")); // relative: resolved against the request URL
        m_server.enqueue(CannedResponse::multistatus("<moved/>"));
        OrvelIO::SimpleJob *job = nullptr;
        if (method == "PROPFIND") {
            job = OrvelIO::davPropFind(url, u"<body/>"_s, u"1"_s);
        } else if (method == "PUT") {
            job = OrvelIO::storedPut("<body/>", url, -1);
        } else {
            job = OrvelIO::del(url);
        }
        job->addMetaData(u"customHTTPHeader"_s, u"X-Keep: yes"_s);
        const TransferOutcome outcome = waitForOutcome(job);
        QCOMPARE(outcome.error, 0);
        QCOMPARE(outcome.meta(u"responsecode"_s), u"207"_s);
        QCOMPARE(outcome.url, url);
        QCOMPARE(m_server.requestCount(), 2);
        const RecordedRequest second = m_server.requests().at(1);
        QCOMPARE(second.method, expectedMethod);
        QCOMPARE(second.path(), "/old/new/");
        QCOMPARE(second.body, keepsBody ? QByteArray("<body/>") : QByteArray());
        QCOMPARE(second.header("X-Keep"), "yes");
        QCOMPARE(second.header("Authorization"), expectedBasic()); // same origin
        if (method == "PROPFIND" && keepsBody) {
            QCOMPARE(second.header("Depth"), "1");
        }
        if (method != "DELETE") {
            QCOMPARE(outcome.data, "<moved/>");
        }
    }

    void redirectRefused_data()
    {
        QTest::addColumn<QList<QByteArray>>("locations"); // null entry: no Location header
        QTest::addColumn<int>("expectedRequests");

        QList<QByteArray> chain;
        for (int i = 1; i <= 11; ++i) {
            chain.append("/hop" + QByteArray::number(i));
        }
        QTest::newRow("more than ten") << chain << 11;
        QTest::newRow("loop") << QList<QByteArray> { "/b", "/a", "/b" } << 2;
        QTest::newRow("no Location") << QList<QByteArray> { QByteArray() } << 1;
        QTest::newRow("not http") << QList<QByteArray> { "ftp://127.0.0.1/x" } << 1;
    }

    void redirectRefused()
    {
        QFETCH(QList<QByteArray>, locations);
        QFETCH(int, expectedRequests);
        for (const QByteArray &location : std::as_const(locations)) {
            m_server.enqueue(redirect(302, location));
        }
        m_server.enqueue(200, "too far");
        OrvelIO::SimpleJob *job = OrvelIO::storedGet(m_server.url(u"/a"_s, user, password));
        const TransferOutcome outcome = waitForOutcome(job);
        QCOMPARE(outcome.results, 1);
        QCOMPARE(outcome.error, int(OrvelIO::RedirectRefused));
        QCOMPARE(outcome.meta(u"responsecode"_s), u"302"_s);
        QCOMPARE(m_server.requestCount(), expectedRequests);
        verifyNoPassword(outcome);
    }

    void tenRedirectsAreFine()
    {
        for (int i = 1; i <= 10; ++i) {
            m_server.enqueue(redirect(301, "/ten" + QByteArray::number(i)));
        }
        m_server.enqueue(200, "arrived");
        const TransferOutcome outcome = waitForOutcome(OrvelIO::storedGet(m_server.url(u"/ten0"_s)));
        QCOMPARE(outcome.error, 0);
        QCOMPARE(outcome.data, "arrived");
        QCOMPARE(m_server.requestCount(), 11);
    }

    void redirectionDisabled_data()
    {
        QTest::addColumn<bool>("dav");
        QTest::newRow("GET") << false;
        QTest::newRow("PROPFIND") << true;
    }

    void redirectionDisabled()
    {
        QFETCH(bool, dav);
        m_server.enqueue(redirect(301, "/elsewhere/"));
        const QUrl url = m_server.url(u"/here/"_s);
        OrvelIO::SimpleJob *job = dav
            ? static_cast<OrvelIO::SimpleJob *>(OrvelIO::davPropFind(url, u"<x/>"_s, u"0"_s))
            : OrvelIO::storedGet(url);
        job->setRedirectionHandlingEnabled(false);
        QVERIFY(!job->isRedirectionHandlingEnabled());
        job->addMetaData(u"PropagateHttpHeader"_s, u"true"_s);
        const TransferOutcome outcome = waitForOutcome(job);
        QCOMPARE(outcome.error, 0);
        QCOMPARE(outcome.meta(u"responsecode"_s), u"301"_s);
        QVERIFY(outcome.meta(u"HTTP-Headers"_s).split(u'\n').contains(u"Location: /elsewhere/"_s));
        QTest::qWait(50);
        QCOMPARE(m_server.requestCount(), 1);
    }

    void credentialsNotSentElsewhere()
    {
        const QByteArray target = m_other.url(u"/foreign/"_s).toEncoded();
        m_server.enqueue(redirect(307, target));
        CannedResponse challenge;
        challenge.status = 401;
        challenge.headers = { { "WWW-Authenticate", "Basic realm=\"foreign\"" } };
        m_other.enqueue(challenge);
        m_other.enqueue(CannedResponse::multistatus("<should-not-get-here/>"));
        OrvelIO::DavJob *job
            = OrvelIO::davPropFind(m_server.url(u"/home/"_s, user, password), u"<x/>"_s, u"0"_s);
        job->addMetaData(u"customHTTPHeader"_s, u"Authorization: Bearer t0ken\r\nX-Keep: yes"_s);
        const TransferOutcome outcome = waitForOutcome(job);
        QCOMPARE(outcome.error, 0);
        QCOMPARE(outcome.meta(u"responsecode"_s), u"401"_s);
        QCOMPARE(m_server.requestCount(), 1);
        QCOMPARE(
            m_server.requests().constFirst().header("Authorization"), "Bearer t0ken"); // caller's own wins
        QCOMPARE(m_other.requestCount(), 1); // the challenge there is not answered
        const RecordedRequest foreign = m_other.requests().constFirst();
        QVERIFY(!foreign.hasHeader("Authorization"));
        QCOMPARE(foreign.header("X-Keep"), "yes");
        QCOMPARE(foreign.body, "<x/>");
        verifyNoPassword(outcome);
    }

private:
    ScriptedServer m_server;
    ScriptedServer m_other; // another origin: same host, other port
};

QTEST_GUILESS_MAIN(TestOrvelAuthRedirect)
#include "tst_orvelauthredirect.moc"
