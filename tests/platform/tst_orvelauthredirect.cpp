// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// Credentials from the URL (over http only after a challenge, then what the
// origin asked for; Digest with qop=auth, nc and stale nonces), bearer tokens
// (after a Bearer challenge, one fresh token after a refusal, per origin) and
// redirects (followed with method and body, limits, credentials per origin).
#include "orveltestutil.h"
#include "scriptedserver.h"

#include <Orvel/orveltrace.h>

#include <QCryptographicHash>
#include <QRegularExpression>

using namespace Qt::StringLiterals;
using namespace QuenorTest;

namespace {

// Runs Orvel jobs against two local scripted HTTP servers and checks both what went over the wire
// and what the caller got back. A test queues canned responses in the order its requests should
// arrive, hands the job to waitForOutcome() and then compares the recorded requests by index and
// count. The helpers before the class build challenges and redirects, recompute the expected
// Authorization values and search outcomes for leaked passwords. Both servers are shared by all
// tests and are reset before each one, so request indices start at zero again. Surplus responses
// are often queued on purpose, so that a client which sends one request too many is caught by the
// count.
const QString user = u"alice"_s;
// The '@', ':', space and non-ASCII letter put the URL escaping and the UTF-8 encoding of
// credentials to the test. The part "s3cret" is the marker that verifyNoPassword() looks for, so a
// password checked by that helper has to contain it.
const QString password = u"p@ss:wörd s3cret"_s;

// Offers Digest alone, with a fixed nonce. Its opaque value differs from the one verifyDigest()
// expects, so tests that recompute the response hash need digestChallengeWith() instead.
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

// A null location leaves the header out altogether, while an empty but non-null one would still
// send a Location line. The "no Location" row of redirectRefused() depends on this difference.
CannedResponse redirect(int status, const QByteArray &location)
{
    CannedResponse response;
    response.status = status;
    if (!location.isNull()) {
        response.headers = { { "Location", location } };
    }
    return response;
}

// Lists Basic before Digest and offers auth-int beside auth, so the client has to choose both the
// scheme and the qop. The caller picks the nonce, which lets a test see which challenge a later
// request answers.
CannedResponse digestChallengeWith(const QByteArray &nonce, bool stale = false)
{
    CannedResponse response;
    response.status = 401;
    response.headers = { { "WWW-Authenticate",
        "Basic realm=\"test\", Digest realm=\"test\", nonce=\"" + nonce
            + "\", qop=\"auth,auth-int\", algorithm=MD5" + (stale ? ", stale=true" : "")
            + ", opaque=\"op4que\"" } };
    return response;
}

// The parameters of a Digest Authorization value.
QHash<QByteArray, QByteArray> digestParameters(const QByteArray &authorization)
{
    QHash<QByteArray, QByteArray> parameters;
    // A value is either quoted (group 2) or bare (group 3), and the group that did not match is
    // captured as an empty string. From nc=00000001, uri="/x" this gives 00000001 through group 3
    // and /x through group 2, so joining the two groups yields the value in both cases.
    static const QRegularExpression pair(u"(\\w+)=(?:\"([^\"]*)\"|([^,\\s]+))"_s);
    // Skips the seven characters of "Digest ", so the caller must have checked that prefix first.
    auto it = pair.globalMatch(QString::fromUtf8(authorization.mid(7)));
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        parameters.insert(m.captured(1).toUtf8(), (m.captured(2) + m.captured(3)).toUtf8());
    }
    return parameters;
}

// RFC 7616, 3.4.1, computed here independently of the client.
void verifyDigest(
    const RecordedRequest &request, const QString &pass, const QByteArray &nonce, const QByteArray &nc)
{
    // A failed check leaves this helper and marks the running test as failed, but the calling test
    // goes on with its next line. The user name is the file's constant, so the helper fits
    // requests made for that user.
    const QByteArray authorization = request.header("Authorization");
    QVERIFY2(authorization.startsWith("Digest "), authorization.constData());
    const auto p = digestParameters(authorization);
    QCOMPARE(p.value("username"), user.toUtf8());
    QCOMPARE(p.value("realm"), "test");
    QCOMPARE(p.value("nonce"), nonce);
    // Compared with the target as it arrived, still percent-encoded: for /cal/a%20b.ics the
    // parameter must hold %20 and not a space, because the same text goes into the hash below.
    QCOMPARE(p.value("uri"), request.target);
    QCOMPARE(p.value("qop"), "auth");
    QCOMPARE(p.value("nc"), nc);
    QCOMPARE(p.value("opaque"), "op4que");
    // The client chooses the cnonce itself, so the test can ask no more than that there is one.
    // Its value is then used in computing the expected response.
    QVERIFY(!p.value("cnonce").isEmpty());
    auto md5 = [](const QByteArray &data) {
        return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
    };
    // Hashes user:realm:password as UTF-8, with the realm "test" that both Digest challenges name.
    const QByteArray ha1 = md5(user.toUtf8() + ":test:" + pass.toUtf8());
    // The method is part of this hash, so an answer computed for a GET would not pass for a REPORT
    // to the same target.
    const QByteArray ha2 = md5(request.method + ':' + request.target);
    // With qop=auth the hashed text is ha1:nonce:nc:cnonce:auth:ha2. The second request under
    // nonce n1 therefore has 00000002 in the middle, and a client that announced one count but
    // hashed another would fail here.
    QCOMPARE(
        p.value("response"), md5(ha1 + ':' + nonce + ':' + nc + ':' + p.value("cnonce") + ":auth:" + ha2));
    QVERIFY(!authorization.contains(pass.toUtf8()));
}

// Joins name and password as UTF-8 before the base64 step, so the letter ö counts as two bytes; a
// client that encoded it as Latin-1 would give a different value.
QByteArray expectedBasic()
{
    const QByteArray pair = user.toUtf8() + ':' + password.toUtf8();
    return "Basic " + pair.toBase64();
}

// The body matters as much as the header: bearerRefreshedOnce() expects the words "token expired"
// to turn up in the error sentence shown to the user.
CannedResponse bearerChallenge(const QByteArray &parameters = "realm=\"dav\"")
{
    CannedResponse response;
    response.status = 401;
    response.headers = { { "WWW-Authenticate", "Bearer " + parameters }, { "Content-Type", "text/plain" } };
    response.body = "token expired";
    return response;
}

// Looks through the raw error text, the sentence built from it and each metadata value. The
// outcome's url is left out on purpose, since a job's url() keeps the password it was given.
void verifyNoPassword(const TransferOutcome &outcome)
{
    QVERIFY(!outcome.errorText.contains(u"s3cret"_s));
    QVERIFY(!OrvelIO::buildErrorString(outcome.error, outcome.errorText).contains(u"s3cret"_s));
    for (const QString &value : outcome.metaData) {
        QVERIFY(!value.contains(u"s3cret"_s));
    }
}

} // namespace

// Qt Test runs the private slots as tests, and a slot whose name ends in _data supplies the rows
// for the test of the same name. initTestCase() runs once, init() before each test and again
// before each row.
class TestOrvelAuthRedirect : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The servers start listening once, so their ports, and with them the two origins, stay the
    // same for the whole run. What the client learns about an origin in one job can therefore
    // matter to a later one.
    void initTestCase()
    {
        QVERIFY(m_server.listen());
        QVERIFY(m_other.listen());
    }

    void init()
    {
        // Tokens are registered with OrvelIO per origin and not with a job, so one left over from
        // an earlier test would be sent to the same server here.
        OrvelIO::clearBearerTokens();
        m_server.reset();
        m_other.reset();
        // With this off, a request without credentials takes the next queued response, and a test
        // scripts its own 401. With it on, the server challenges such requests by itself and
        // counts them in challengedRequests() instead of requestCount().
        m_server.setChallengeAnonymous(false);
        m_other.setChallengeAnonymous(false);
    }

    // Over plain http the password waits for a challenge; the scheme asked
    // for is remembered, so the next request sends it at once.
    void httpBasicOnlyAfterChallenge()
    {
        const QString pass = u"b4sic-s3cret"_s;
        CannedResponse challenge;
        challenge.status = 401;
        challenge.headers = { { "WWW-Authenticate", "Basic realm=\"test\"" } };
        // The first, bare request takes the 401 and the repeated one takes the 207. A client that
        // sent the password at once would use up the 401 with it and fail the header check on
        // request 0.
        m_server.enqueue(challenge);
        m_server.enqueue(CannedResponse::multistatus("<x/>"));
        const TransferOutcome outcome
            = waitForOutcome(OrvelIO::davPropFind(m_server.url(u"/dav/"_s, user, pass), u"<x/>"_s, u"0"_s));
        QCOMPARE(outcome.error, 0);
        QCOMPARE(outcome.meta(u"responsecode"_s), u"207"_s);
        QCOMPARE(m_server.requestCount(), 2);
        const RecordedRequest first = m_server.requests().at(0);
        QVERIFY(!first.hasHeader("Authorization"));
        const RecordedRequest second = m_server.requests().at(1);
        QCOMPARE(second.header("Authorization"), "Basic " + (user + u':' + pass).toUtf8().toBase64());
        QCOMPARE(second.body, "<x/>");
        // No user information on the wire.
        QCOMPARE(second.target, "/dav/");
        QVERIFY(!second.header("Host").contains('@'));
        QCOMPARE(outcome.url.password(), pass); // url() as given
        verifyNoPassword(outcome);

        // Just one response is queued and the count goes from 2 to 3, so there is no room for
        // another round of challenge and answer: the header has to be on the first try.
        m_server.enqueue(200, "at once");
        QCOMPARE(waitForOutcome(OrvelIO::storedGet(m_server.url(u"/dav/x"_s, user, pass))).error, 0);
        QCOMPARE(m_server.requestCount(), 3);
        QCOMPARE(m_server.requests().at(2).header("Authorization"), second.header("Authorization"));
    }

    // A Digest server on a kept-alive connection: answered on the same
    // connection, remembered (nc counts up), stale nonces taken up; the
    // password never goes out in Basic form although Basic is offered too.
    void digestKeptAlive()
    {
        const QString pass = u"d1gest-s3cret"_s;
        // The escaped space makes sure that the digest is computed over the encoded path.
        const QUrl url = m_server.url(u"/cal/a%20b.ics"_s, user, pass);
        m_server.enqueue(digestChallengeWith("n1"));
        m_server.enqueue(200, "first");
        const TransferOutcome first = waitForOutcome(OrvelIO::storedGet(url));
        QCOMPARE(first.error, 0);
        QCOMPARE(first.data, "first");
        QCOMPARE(m_server.requestCount(), 2);
        QVERIFY(!m_server.requests().at(0).hasHeader("Authorization"));
        // A nonce used for the first time starts its count at 00000001.
        verifyDigest(m_server.requests().at(1), pass, "n1", "00000001");

        // The next request answers the remembered challenge at once.
        m_server.enqueue(CannedResponse::multistatus("<second/>"));
        const TransferOutcome second = waitForOutcome(OrvelIO::davReport(url, u"<r/>"_s, u"0"_s));
        QCOMPARE(second.error, 0);
        QCOMPARE(m_server.requestCount(), 3);
        // The count belongs to the nonce, not to the job or the method: the GET used 00000001 of
        // n1, so this REPORT must use 00000002. A repeated count could look like a replay to a
        // real server.
        verifyDigest(m_server.requests().at(2), pass, "n1", "00000002");
        // On the connection the first exchange left open.
        QCOMPARE(m_server.requests().at(2).connection, m_server.requests().at(1).connection);

        // The nonce expires: stale=true is answered with the new nonce.
        m_server.enqueue(digestChallengeWith("n2", true));
        m_server.enqueue(200, "third");
        // Takes two requests. Index 3 still answers n1 with count 3 and gets the stale 401; index
        // 4 repeats the PUT with its body under n2, where the count starts again at 1.
        const TransferOutcome third = waitForOutcome(OrvelIO::storedPut("body", url, -1));
        QCOMPARE(third.error, 0);
        QCOMPARE(m_server.requestCount(), 5);
        verifyDigest(m_server.requests().at(3), pass, "n1", "00000003");
        verifyDigest(m_server.requests().at(4), pass, "n2", "00000001");
        QCOMPARE(m_server.requests().at(4).body, "body");
        // Includes the bare first request, for which header() gives an empty value and the check
        // holds as well.
        for (const RecordedRequest &request : m_server.requests()) {
            QVERIFY(!request.header("Authorization").startsWith("Basic"));
        }

        // Stale again and again: the remembered answer, the answer to the
        // challenge and one stale retry; then the 401 stands.
        m_server.enqueue(digestChallengeWith("n3", true));
        m_server.enqueue(digestChallengeWith("n4", true));
        m_server.enqueue(digestChallengeWith("n5", true));
        // The five requests so far grow to eight: the first answers n2 and gets n3, the second
        // answers n3 and gets n4, the third answers n4 and gets n5. That last challenge is stale
        // too, but it is no longer followed.
        const TransferOutcome refused = waitForOutcome(OrvelIO::storedGet(url));
        QCOMPARE(refused.error, int(OrvelIO::AccessDenied));
        QCOMPARE(m_server.requestCount(), 8);
        // The result has already been delivered, so a further retry would show up only once the
        // event loop has run a little longer.
        QTest::qWait(50);
        QCOMPARE(m_server.requestCount(), 8);
    }

    // The URL names no user, so no header may appear, even though earlier tests in a full run have
    // authenticated at this same origin.
    void noCredentialsNoHeader()
    {
        m_server.enqueue(CannedResponse::multistatus("<x/>"));
        QCOMPARE(waitForOutcome(OrvelIO::davPropFind(m_server.url(u"/anon/"_s), u"<x/>"_s, u"0"_s)).error, 0);
        QVERIFY(!m_server.requests().constFirst().hasHeader("Authorization"));
    }

    // Checks that a retry after a challenge is a complete copy of the first request, with body and
    // Depth header. The hash itself is left to digestKeptAlive().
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
        // Queues more refusals than the two requests allowed below, so a client that kept trying
        // would be answered each time and be found out by the count.
        for (int i = 0; i < 6; ++i) {
            m_server.enqueue(refusal);
        }
        const QUrl url = m_server.url(u"/wrong/"_s, user, password);
        // The two calls return pointers to different job classes, which the conditional operator
        // cannot bring together by itself; the cast to the common base gives both branches one
        // type.
        OrvelIO::SimpleJob *job = dav
            ? static_cast<OrvelIO::SimpleJob *>(OrvelIO::davPropFind(url, u"<x/>"_s, u"0"_s))
            : OrvelIO::storedGet(url);
        const TransferOutcome outcome = waitForOutcome(job);
        QCOMPARE(outcome.results, 1);
        QCOMPARE(outcome.meta(u"responsecode"_s), u"401"_s);
        // A DAV job reports the 401 in its metadata and ends without an error, leaving the
        // judgement to the caller, while a plain GET turns the same status into AccessDenied.
        QCOMPARE(outcome.error, dav ? 0 : int(OrvelIO::AccessDenied));
        // The first request and at most one answered challenge; no loop.
        QVERIFY2(m_server.requestCount() <= 2, qPrintable(QString::number(m_server.requestCount())));
        QTest::qWait(100);
        // The limit is an upper bound, which leaves room for a client that sends remembered
        // credentials with its first request and needs no second one.
        QVERIFY(m_server.requestCount() <= 2);
        verifyNoPassword(outcome);
    }

    // Without a user in the URL there is nothing to answer with, so the first 401 is final. The
    // second queued challenge would serve a mistaken retry, which would then show as a count of 2.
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
        QCOMPARE(
            waitForOutcome(OrvelIO::storedGet(m_server.url(u"/shared"_s, user, u"st4y-s3cret"_s))).error, 0);
        QCOMPARE(m_server.requestCount(), 2);

        // Only a 200 is queued, so the server would accept borrowed credentials without complaint;
        // the header check on request 2 is what reveals them.
        m_server.enqueue(200, "anonymous");
        QCOMPARE(waitForOutcome(OrvelIO::storedGet(m_server.url(u"/shared"_s))).error, 0);
        QCOMPARE(m_server.requestCount(), 3);
        QVERIFY(!m_server.requests().at(2).hasHeader("Authorization"));

        // The second user gets a Basic challenge where the first got Digest. Request 3 must go out
        // bare and request 4 must follow the new challenge, which shows that what was learnt for
        // one account is not applied to another.
        CannedResponse basicChallenge;
        basicChallenge.status = 401;
        basicChallenge.headers = { { "WWW-Authenticate", "Basic realm=\"test\"" } };
        m_server.enqueue(basicChallenge);
        m_server.enqueue(200, "bob's");
        QCOMPARE(
            waitForOutcome(OrvelIO::storedGet(m_server.url(u"/shared"_s, u"bob"_s, u"b0b-s3cret"_s))).error,
            0);
        QCOMPARE(m_server.requestCount(), 5);
        QVERIFY(!m_server.requests().at(3).hasHeader("Authorization"));
        QCOMPARE(m_server.requests().at(4).header("Authorization"),
            "Basic " + QByteArray("bob:b0b-s3cret").toBase64());
    }

    void redirectFollowed_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("expectedMethod");
        QTest::addColumn<bool>("keepsBody");
        // These four statuses must keep the method and the body. That includes 301 and 302, where
        // many HTTP clients turn a POST into a GET.
        for (int status : { 301, 302, 307, 308 }) {
            QTest::addRow("PROPFIND %d", status)
                << status << QByteArray("PROPFIND") << QByteArray("PROPFIND") << true;
            QTest::addRow("PUT %d", status) << status << QByteArray("PUT") << QByteArray("PUT") << true;
        }
        // A 303 asks for the result to be fetched from elsewhere, so the second request becomes a
        // GET and the body is dropped.
        QTest::newRow("PROPFIND 303") << 303 << QByteArray("PROPFIND") << QByteArray("GET") << false;
        QTest::newRow("PUT 303") << 303 << QByteArray("PUT") << QByteArray("GET") << false;
        // Here keepsBody is false because a DELETE has no body to begin with, not because the
        // redirect removes one.
        QTest::newRow("DELETE 301") << 301 << QByteArray("DELETE") << QByteArray("DELETE") << false;
    }

    void redirectFollowed()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, expectedMethod);
        QFETCH(bool, keepsBody);
        const QUrl url = m_server.url(u"/old/place/"_s, user, password);
        // The server's own challenge round is not counted in requestCount(), so request 0 below is
        // already the authorised one that gets the redirect, and request 1 is the redirected one.
        m_server.setChallengeAnonymous(true); // so the origin has asked for Basic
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
        // The job goes on reporting the URL it was created with, not the place it was redirected
        // to, so callers can match a result to their request.
        QCOMPARE(outcome.url, url);
        QCOMPARE(m_server.requestCount(), 2);
        const RecordedRequest second = m_server.requests().at(1);
        QCOMPARE(second.method, expectedMethod);
        // From /old/place/ the relative "../new/" goes up one level and gives /old/new/.
        QCOMPARE(second.path(), "/old/new/");
        QCOMPARE(second.body, keepsBody ? QByteArray("<body/>") : QByteArray());
        QCOMPARE(second.header("X-Keep"), "yes");
        QCOMPARE(second.header("Authorization"), expectedBasic()); // same origin
        if (method == "PROPFIND" && keepsBody) {
            QCOMPARE(second.header("Depth"), "1");
        }
        // waitForOutcome() copies a body from stored and DAV jobs, so it is compared for the
        // PROPFIND and PUT rows and left out for DELETE.
        if (method != "DELETE") {
            QCOMPARE(outcome.data, "<moved/>");
        }
    }

    void redirectRefused_data()
    {
        QTest::addColumn<QList<QByteArray>>("locations"); // null entry: no Location header
        QTest::addColumn<int>("expectedRequests");

        QList<QByteArray> chain;
        // Eleven redirects are one more than allowed: the request for /a and the ten for /hop1 to
        // /hop10 are sent, which makes 11, and the redirect to /hop11 is refused.
        for (int i = 1; i <= 11; ++i) {
            chain.append("/hop" + QByteArray::number(i));
        }
        QTest::newRow("more than ten") << chain << 11;
        // The job starts at /a, is sent to /b and from there back to /a, which it has already
        // visited. It stops after two requests, and the third entry would be used only by a client
        // that went round again.
        QTest::newRow("loop") << QList<QByteArray> { "/b", "/a", "/b" } << 2;
        QTest::newRow("no Location") << QList<QByteArray> { QByteArray() } << 1;
        // Stops after the first answer, since a redirect may not lead out of http to another
        // scheme.
        QTest::newRow("not http") << QList<QByteArray> { "ftp://127.0.0.1/x" } << 1;
    }

    void redirectRefused()
    {
        QFETCH(QList<QByteArray>, locations);
        QFETCH(int, expectedRequests);
        for (const QByteArray &location : std::as_const(locations)) {
            m_server.enqueue(redirect(302, location));
        }
        // Waits behind the redirects, so a client that followed one too many would end in success
        // and fail the error check.
        m_server.enqueue(200, "too far");
        OrvelIO::SimpleJob *job = OrvelIO::storedGet(m_server.url(u"/a"_s, user, password));
        const TransferOutcome outcome = waitForOutcome(job);
        QCOMPARE(outcome.results, 1);
        QCOMPARE(outcome.error, int(OrvelIO::RedirectRefused));
        QCOMPARE(outcome.meta(u"responsecode"_s), u"302"_s);
        QCOMPARE(m_server.requestCount(), expectedRequests);
        verifyNoPassword(outcome);
    }

    // The other side of the limit in redirectRefused(): one request plus ten followed redirects
    // also makes 11, but here the last one gets the 200.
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
        // Has to be set before waitForOutcome() runs the event loop, as the job does its work
        // there.
        job->setRedirectionHandlingEnabled(false);
        QVERIFY(!job->isRedirectionHandlingEnabled());
        // Asks the job to put the response headers into its metadata, one per line. With redirects
        // left to the caller, this is how the caller learns the new Location.
        job->addMetaData(u"PropagateHttpHeader"_s, u"true"_s);
        const TransferOutcome outcome = waitForOutcome(job);
        // With redirect handling off, the 301 is an ordinary answer and not an error.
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
        // Should stay unused. It is there so that a client which wrongly answered the foreign
        // challenge would succeed and be noticed.
        m_other.enqueue(CannedResponse::multistatus("<should-not-get-here/>"));
        OrvelIO::DavJob *job
            = OrvelIO::davPropFind(m_server.url(u"/home/"_s, user, password), u"<x/>"_s, u"0"_s);
        // One metadata entry carries two headers, divided by a line break. At home the
        // Authorization line replaces the credentials from the URL; at the other origin it must be
        // dropped while X-Keep still goes along, so the lines have to be judged one by one.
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
        // A 307 keeps the body even across origins; it is the credentials that stay behind.
        QCOMPARE(foreign.body, "<x/>");
        verifyNoPassword(outcome);
    }

    // The origin that challenged gets the password; the other port it
    // redirects to is asked without, and its challenge is not answered.
    void challengeAnsweredOnlyAtHome()
    {
        m_server.setChallengeAnonymous(true);
        const QUrl url = m_server.url(u"/home/"_s, user, u"h0me-s3cret"_s);
        m_server.enqueue(redirect(307, m_other.url(u"/foreign/"_s).toEncoded()));
        CannedResponse challenge;
        challenge.status = 401;
        challenge.headers = { { "WWW-Authenticate", "Basic realm=\"foreign\"" } };
        m_other.enqueue(challenge);
        m_other.enqueue(200, "should not get here");
        const TransferOutcome outcome = waitForOutcome(OrvelIO::storedGet(url));
        QCOMPARE(outcome.error, int(OrvelIO::AccessDenied));
        // The bare request that was challenged is counted here and the one with the password in
        // requestCount(), so home was asked twice in all.
        QCOMPARE(m_server.challengedRequests(), 1);
        QCOMPARE(m_server.requestCount(), 1);
        QCOMPARE(m_server.requests().constFirst().header("Authorization"),
            "Basic " + (user + u":h0me-s3cret"_s).toUtf8().toBase64());
        QCOMPARE(m_other.requestCount(), 1);
        QVERIFY(!m_other.requests().constFirst().hasHeader("Authorization"));
        verifyNoPassword(outcome);
    }

    // Over plain http the token waits for a Bearer challenge, like a
    // password; then the origin gets it at once. Offered Basic as well, a
    // server gets the token, not the password.
    void bearerAfterChallenge()
    {
        OrvelIO::setBearerToken(m_server.url(u"/"_s), "t0ken-one");
        CannedResponse challenge = bearerChallenge();
        // Replaces the value of the first header, WWW-Authenticate. Basic is listed first, so a
        // client that simply took the first scheme offered would send the password.
        challenge.headers.first().second = "Basic realm=\"dav\", Bearer realm=\"dav\"";
        m_server.enqueue(challenge);
        m_server.enqueue(CannedResponse::multistatus("<x/>"));
        const QUrl url = m_server.url(u"/dav/"_s, user, u"n0t-this-s3cret"_s);
        m_server.setChallengeAnonymous(false);
        const TransferOutcome outcome = waitForOutcome(OrvelIO::davPropFind(url, u"<x/>"_s, u"0"_s));
        QCOMPARE(outcome.error, 0);
        QCOMPARE(outcome.meta(u"responsecode"_s), u"207"_s);
        QCOMPARE(m_server.requestCount(), 2);
        QVERIFY(!m_server.requests().at(0).hasHeader("Authorization"));
        QCOMPARE(m_server.requests().at(1).header("Authorization"), "Bearer t0ken-one");
        QCOMPARE(m_server.requests().at(1).body, "<x/>");

        m_server.enqueue(200, "at once");
        // This URL names no user, yet the token is sent: it belongs to the origin and not to an
        // account.
        QCOMPARE(waitForOutcome(OrvelIO::storedGet(m_server.url(u"/dav/a.ics"_s))).error, 0);
        QCOMPARE(m_server.requestCount(), 3);
        QCOMPARE(m_server.requests().at(2).header("Authorization"), "Bearer t0ken-one");
    }

    // A 401 to a token asks the refresher once: its token is tried, and a
    // second 401 ends the request with TokenRefused (for a DAV request
    // too, whose other statuses are left to the caller).
    void bearerRefreshedOnce_data()
    {
        QTest::addColumn<bool>("dav");
        QTest::addColumn<QByteArrayList>("fresh"); // what the refresher hands out, call by call
        QTest::addColumn<bool>("accepted"); // the server takes the fresh token
        QTest::addColumn<int>("refreshes");
        QTest::addColumn<int>("requests");
        // The three requests are one without a header, one with the old token and one with the
        // fresh token. Rows with two requests end after the old token is refused.
        QTest::newRow("fresh token accepted") << false << QByteArrayList { "fresh-two" } << true << 1 << 3;
        QTest::newRow("fresh token refused") << false << QByteArrayList { "fresh-two" } << false << 1 << 3;
        QTest::newRow("fresh token refused, DAV")
            << true << QByteArrayList { "fresh-two" } << false << 1 << 3;
        QTest::newRow("fresh token accepted, DAV")
            << true << QByteArrayList { "fresh-two" } << true << 1 << 3;
        // A null token means that the refresher has nothing to offer, so it is called once and no
        // third request follows.
        QTest::newRow("no fresh token") << false << QByteArrayList { QByteArray() } << false << 1 << 2;
        // Sending the refused token again could not help, so an unchanged one is treated like no
        // fresh token.
        QTest::newRow("the same token again") << true << QByteArrayList { "t0ken-one" } << false << 1 << 2;
        QTest::newRow("no refresher") << false << QByteArrayList() << false << 0 << 2;
    }

    void bearerRefreshedOnce()
    {
        QFETCH(bool, dav);
        QFETCH(QByteArrayList, fresh);
        QFETCH(bool, accepted);
        QFETCH(int, refreshes);
        QFETCH(int, requests);
        int calls = 0;
        OrvelIO::TokenRefresher refresher;
        if (!fresh.isEmpty()) {
            // Holds calls by reference, so the refresher must not run after this function has
            // ended. value() gives a null token past the end of the list, so an unexpected second
            // call is counted instead of reading out of range.
            refresher = [&calls, fresh] {
                return fresh.value(calls++);
            };
        }
        OrvelIO::setBearerToken(m_server.url(u"/"_s), "t0ken-one", refresher);
        // The first challenge meets the bare request, the second meets the old token, and the
        // third response is for the fresh token. Rows without a fresh token leave that last one
        // unused.
        m_server.enqueue(bearerChallenge());
        m_server.enqueue(bearerChallenge("error=\"invalid_token\""));
        if (accepted) {
            m_server.enqueue(CannedResponse::multistatus("<ok/>"));
        } else {
            m_server.enqueue(bearerChallenge("error=\"invalid_token\""));
        }
        const QUrl url = m_server.url(u"/dav/"_s);
        const TransferOutcome outcome = dav ? waitForOutcome(OrvelIO::davReport(url, u"<r/>"_s, u"1"_s))
                                            : waitForOutcome(OrvelIO::storedGet(url));
        QCOMPARE(outcome.results, 1);
        QCOMPARE(calls, refreshes);
        QCOMPARE(m_server.requestCount(), requests);
        QCOMPARE(m_server.requests().at(1).header("Authorization"), "Bearer t0ken-one");
        if (requests > 2) {
            QCOMPARE(m_server.requests().at(2).header("Authorization"), "Bearer fresh-two");
            QCOMPARE(m_server.requests().at(2).body, dav ? QByteArray("<r/>") : QByteArray());
        }
        if (accepted) {
            QCOMPARE(outcome.error, 0);
            // The fresh token stays for the next request.
            m_server.enqueue(200, "next");
            QCOMPARE(waitForOutcome(OrvelIO::storedGet(url)).error, 0);
            QCOMPARE(m_server.requests().constLast().header("Authorization"), "Bearer fresh-two");
            // The following request used the stored fresh token without asking the refresher
            // again.
            QCOMPARE(calls, 1);
            return;
        }
        QCOMPARE(outcome.error, int(OrvelIO::TokenRefused));
        QCOMPARE(outcome.meta(u"responsecode"_s), u"401"_s);
        const QString sentence = OrvelIO::buildErrorString(outcome.error, outcome.errorText);
        QVERIFY2(sentence.startsWith(u"Bearer token refused: "_s), qPrintable(sentence));
        QVERIFY2(sentence.contains(u"token expired"_s), qPrintable(sentence)); // the server's words
        // Both tokens are looked for, as either could have slipped into the text that quotes the
        // server.
        for (const QByteArray &token : { QByteArray("t0ken-one"), QByteArray("fresh-two") }) {
            QVERIFY(!sentence.contains(QString::fromLatin1(token)));
        }
    }

    // A server that answers the token with a password challenge gets the
    // password where there is one; without, no fresh token is asked for.
    void bearerAnsweredWithPasswordChallenge_data()
    {
        QTest::addColumn<bool>("withPassword");
        QTest::newRow("password") << true;
        QTest::newRow("no password") << false;
    }

    void bearerAnsweredWithPasswordChallenge()
    {
        QFETCH(bool, withPassword);
        int calls = 0;
        OrvelIO::setBearerToken(m_server.url(u"/"_s), "t0ken-one", [&calls] {
            // Counts calls that should not happen: the server's second challenge names only Basic,
            // so a fresh token would not be an answer to it.
            ++calls;
            return QByteArray("fresh-two");
        });
        const QString pass = u"b4sic-inst3ad"_s;
        CannedResponse basic;
        basic.status = 401;
        basic.headers = { { "WWW-Authenticate", "Basic realm=\"dav\"" } };
        m_server.enqueue(bearerChallenge());
        m_server.enqueue(basic);
        m_server.enqueue(200, "with the password");
        const QUrl url = withPassword ? m_server.url(u"/dav/x"_s, u"bob"_s, pass) : m_server.url(u"/dav/x"_s);
        m_server.setChallengeAnonymous(false);
        const TransferOutcome outcome = waitForOutcome(OrvelIO::storedGet(url));
        QCOMPARE(calls, 0);
        QCOMPARE(m_server.requests().at(1).header("Authorization"), "Bearer t0ken-one");
        if (withPassword) {
            QCOMPARE(outcome.error, 0);
            QCOMPARE(m_server.requestCount(), 3);
            QCOMPARE(m_server.requests().at(2).header("Authorization"),
                "Basic " + (u"bob:"_s + pass).toUtf8().toBase64());
        } else {
            // The refusal followed a token, so it is reported as TokenRefused although the
            // challenge was for Basic. The queued 200 stays unused.
            QCOMPARE(outcome.error, int(OrvelIO::TokenRefused));
            QCOMPARE(m_server.requestCount(), 2);
        }
    }

    // A token goes only where the request's own URL may send credentials:
    // not to the origin a redirect leads to, and not to its own origin when
    // a redirect from elsewhere leads there.
    void bearerStaysWithItsOrigin()
    {
        OrvelIO::setBearerToken(m_server.url(u"/"_s), "h0me-t0ken");
        m_server.enqueue(bearerChallenge());
        m_server.enqueue(redirect(307, m_other.url(u"/foreign/"_s).toEncoded()));
        m_other.enqueue(bearerChallenge());
        const TransferOutcome away = waitForOutcome(OrvelIO::storedGet(m_server.url(u"/home/"_s)));
        // AccessDenied and not TokenRefused, because the 401 came from the other server, which was
        // never sent a token.
        QCOMPARE(away.error, int(OrvelIO::AccessDenied));
        QCOMPARE(m_server.requests().at(1).header("Authorization"), "Bearer h0me-t0ken");
        QCOMPARE(m_other.requestCount(), 1);
        QVERIFY(!m_other.requests().constFirst().hasHeader("Authorization"));

        // The origin now gets the token at once, but not by a detour.
        m_other.enqueue(redirect(307, m_server.url(u"/home/"_s).toEncoded()));
        // By now the home origin has asked for Bearer and would get the token at once on a direct
        // request. This job started at the other port, so request 2 at home must arrive bare and
        // its challenge must go unanswered.
        m_server.enqueue(bearerChallenge());
        const TransferOutcome back = waitForOutcome(OrvelIO::storedGet(m_other.url(u"/start/"_s)));
        QCOMPARE(back.error, int(OrvelIO::AccessDenied));
        QCOMPARE(m_server.requestCount(), 3);
        QVERIFY(!m_server.requests().constLast().hasHeader("Authorization"));
    }

    // The request log masks the token, and a token that would not be a
    // header value is not sent at all.
    void bearerNeverShown()
    {
        QList<OrvelIO::TraceEntry> entries;
        OrvelIO::setTraceHandler(
            [&entries](const OrvelIO::TraceEntry &entry) {
                entries.append(entry);
            },
            OrvelIO::TraceDetail::Full);
        OrvelIO::setBearerToken(m_server.url(u"/"_s), "l0gged-t0ken");
        m_server.enqueue(bearerChallenge());
        CannedResponse quoting = bearerChallenge("error=\"invalid_token\"");
        // The server repeats the token in its own error text, so masking the request headers is
        // not enough; the sentence for the user has to be masked as well.
        quoting.body = "the token l0gged-t0ken has expired";
        m_server.enqueue(quoting);
        const TransferOutcome outcome = waitForOutcome(OrvelIO::storedGet(m_server.url(u"/dav/"_s)));
        // Removed before the first check, because a failed check leaves the function and the
        // handler would be left with a reference to the destroyed list.
        OrvelIO::setTraceHandler({});
        QCOMPARE(outcome.error, int(OrvelIO::TokenRefused));
        QCOMPARE(entries.size(), 2);
        // Without this flag the loop would also pass if the log left the Authorization header out
        // altogether; at least one masked value has to be seen.
        bool masked = false;
        for (const OrvelIO::TraceEntry &entry : std::as_const(entries)) {
            for (const auto &[name, value] : entry.requestHeaders) {
                QVERIFY(!value.contains("l0gged"));
                masked = masked || (name == "Authorization" && value == "***");
            }
        }
        QVERIFY(masked);
        const QString sentence = OrvelIO::buildErrorString(outcome.error, outcome.errorText);
        QVERIFY2(sentence.contains(u"the token *** has expired"_s), qPrintable(sentence));

        // The line break would end the Authorization line and start a header of its own. The bare
        // request still goes out and brings the count to 3; when the challenge calls for the
        // token, the job ends with InvalidHeader instead of sending it.
        OrvelIO::setBearerToken(m_server.url(u"/"_s), "bad\r\nX-Injected: yes");
        m_server.enqueue(bearerChallenge());
        const TransferOutcome refused = waitForOutcome(OrvelIO::storedGet(m_server.url(u"/dav/"_s)));
        QCOMPARE(refused.error, int(OrvelIO::InvalidHeader));
        QCOMPARE(m_server.requestCount(), 3);
        QVERIFY(!m_server.requests().constLast().hasHeader("X-Injected"));
    }

private:
    // Plays the home origin, to which the URLs with credentials point and for which the tokens are
    // registered.
    ScriptedServer m_server;
    ScriptedServer m_other; // another origin: same host, other port
};

// The jobs need an event loop but no windows, so a main function without GUI support is enough and
// the test runs without a display.
QTEST_GUILESS_MAIN(TestOrvelAuthRedirect)
#include "tst_orvelauthredirect.moc"
