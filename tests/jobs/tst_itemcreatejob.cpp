// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// Creating an item with PUT "If-None-Match: *": the request, the URL and
// etag learnt, redirects (count and where the credentials go) and failures.
#include "itemjobtesthelpers.h"

#include <Quenor/davitemcreatejob.h>

#include <Orvel/orvelio.h>

#include <QFile>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>

using namespace Qt::StringLiterals;
using namespace Quenor;
using namespace QuenorTest;
using namespace ItemJobTest;

namespace {

// The tests here check how creating an item behaves against local servers that give prepared
// answers. Each test queues its answers, starts one job, waits for its end, then compares what the
// job reports with the requests the server recorded. A successful PUT is normally followed by a
// GET that reads the etag, so most successes need two answers. Plain HTTP cases use
// ScriptedServer; TlsRedirector covers the step from https to http and loads its certificate and
// key through readFixture(). Servers must listen before their URLs are built, as the port is part
// of the URL and of the origin.
QByteArray readFixture(const char *name)
{
    // An unreadable file gives an empty array, not an error. A missing certificate therefore first
    // shows as a null QSslCertificate, which leavingTlsIsRefused() checks before it creates the
    // job.
    QFile file(QStringLiteral(QUENOR_TEST_DATA_DIR "/") + QLatin1StringView(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// An https server on 127.0.0.1 that answers every request with the same
// status and Location, for the cases the plain scripted server cannot show.
class TlsRedirector : public QObject
{
public:
    // The status is the full text after the HTTP version, such as "301 Moved Permanently", and is
    // pasted into the answer unparsed. The constructor only prepares TLS and the handlers;
    // connections come in after listen().
    TlsRedirector(const QByteArray &status, const QByteArray &location) : status(status), location(location)
    {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(QSslCertificate(readFixture("item-tls-cert.pem")));
        tls.setPrivateKey(QSslKey(readFixture("item-tls-key.pem"), QSsl::Rsa));
        server.setSslConfiguration(tls);
        // QSslServer queues a socket once its handshake is done, so the handler below reads and
        // writes decrypted bytes.
        connect(&server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            // One signal can stand for several waiting connections, so the queue is drained until
            // it returns null.
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                // Each connection has its own buffer, kept alive by the lambda that holds it. A
                // header block split over several reads is joined there, and two connections
                // cannot mix their bytes.
                auto buffer = std::make_shared<QByteArray>();
                connect(socket, &QIODevice::readyRead, this, [this, socket, buffer] {
                    // readAll() empties the socket, so the bytes are kept once and added to both
                    // the connection's buffer and the common log.
                    const QByteArray bytes = socket->readAll();
                    *buffer += bytes;
                    received += bytes;
                    // The blank line ends the header block, and the answer goes out without
                    // waiting for a body. If the body "secret data" arrives in a later read, it
                    // lands in the cleared buffer, holds no blank line and is not counted as a
                    // second request.
                    if (buffer->contains("\r\n\r\n")) {
                        buffer->clear();
                        ++requests;
                        socket->write("HTTP/1.1 " + this->status + "\r\nLocation: " + this->location
                            + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                        // disconnectFromHost() first sends what is still waiting to be written, so
                        // the answer is not cut off. The next request then needs a new connection.
                        socket->disconnectFromHost();
                    }
                });
            }
        });
    }

    // Without a port argument the system picks a free one, so port() is useful only after this has
    // succeeded.
    bool listen() { return server.listen(QHostAddress::LocalHost); }
    QList<QSslCertificate> certificate() const { return { server.sslConfiguration().localCertificate() }; }
    quint16 port() const { return server.serverPort(); }

    QSslServer server;
    QByteArray status;
    QByteArray location;
    // Collects the decrypted bytes of all connections in the order they were read, so a test can
    // look for the first request line or for a later one.
    QByteArray received;
    int requests = 0;
};

} // namespace

// Slots with a _data partner run once for each row, and each run builds its own servers and job.
// QCOMPARE and QVERIFY leave the slot when they fail, so a size check also guards the index
// accesses after it.
class TestItemCreateJob : public QObject
{
    Q_OBJECT

private:
    // The login is part of the URL, which is how the job gets its credentials. The etag is empty
    // because a new item has none yet.
    static DavItem newItemOn(const ScriptedServer &server, const QString &path = u"/cal/new.ics"_s)
    {
        return DavItem(DavUrl(server.url(path, user, password), CalDav), u"text/calendar"_s,
            "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", QString());
    }

private Q_SLOTS:
    void createdWithoutLocation()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        // The answers are tied to method and path, so the etag is on offer for a GET of the item's
        // own URL and not for the PUT.
        server.enqueueFor(ScriptedServer::matching("PUT", "/cal/new.ics"), answer(201));
        server.enqueueFor(
            ScriptedServer::matching("GET", "/cal/new.ics"), answer(200, "x", { { "ETag", "\"n1\"" } }));

        const DavItem given = newItemOn(server);
        auto job = keep(new DavItemCreateJob(given));
        QVERIFY(runJob(job.get()));

        QCOMPARE(job->error(), 0);
        // Success leaves the code at 0 instead of 201. Callers must look at error(), since only
        // the failing cases expect an HTTP status here.
        QCOMPARE(job->latestResponseCode(), 0);
        QCOMPARE(job->item().url().url(), given.url().url());
        QCOMPARE(job->itemUrl(), given.url().url());
        QCOMPARE(job->item().etag(), u"\"n1\""_s);
        // The GET is answered with the body "x", so equal data shows that the job took the etag
        // from that answer and nothing else.
        QCOMPARE(job->item().data(), given.data());

        QCOMPARE(server.requestCount(), 2);
        const RecordedRequest put = server.requests().at(0);
        QCOMPARE(put.method, "PUT");
        QCOMPARE(put.body, given.data());
        QCOMPARE(put.header("Content-Type"), "text/calendar");
        // This condition asks the server to store the item only if nothing exists at the URL.
        // If-Match would demand the opposite, an existing version, so it must be absent.
        QCOMPARE(put.header("If-None-Match"), "*");
        QVERIFY(!put.hasHeader("If-Match"));
        QCOMPARE(put.header("Authorization"), basicAuth);
        QCOMPARE(server.requests().at(1).method, "GET");
        QCOMPARE(server.requests().at(1).header("Authorization"), basicAuth);
    }

    void locationNamesTheItem_data()
    {
        QTest::addColumn<QByteArray>("location");
        QTest::addColumn<QString>("path");
        QTest::newRow("absolute path") << QByteArray("/cal/server-name.ics") << u"/cal/server-name.ics"_s;
        // A relative reference resolves against the request URL (RFC 3986,
        // 5.2), it does not name a host "server-name.ics".
        QTest::newRow("relative") << QByteArray("server-name.ics") << u"/cal/server-name.ics"_s;
    }

    void locationNamesTheItem()
    {
        QFETCH(QByteArray, location);
        QFETCH(QString, path);
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(answer(201, QByteArray(), { { "Location", location } }));
        // The etag waits at the resolved path. In the "relative" row, "server-name.ics" replaces
        // the last segment of /cal/new.ics and gives /cal/server-name.ics; a job that resolved it
        // differently would not ask for this path.
        server.enqueueFor(
            ScriptedServer::matching("GET", path.toUtf8()), answer(200, "x", { { "ETag", "\"n2\"" } }));

        auto job = keep(new DavItemCreateJob(newItemOn(server)));
        QVERIFY(runJob(job.get()));
        QCOMPARE(job->error(), 0);
        // The Location header carries no login, yet the adopted URL must have one: it has the same
        // origin, and later jobs take their credentials from the item's URL.
        QCOMPARE(job->item().url().url(), server.url(path, user, password));
        QCOMPARE(job->item().etag(), u"\"n2\""_s);
        QCOMPARE(server.requestCount(), 2);
    }

    void redirectsAndCredentials_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("otherOrigin");
        // The expected method does not depend on the status. HTTP clients commonly turn a
        // redirected POST into a GET on 301 or 302, but here the second request has to be a PUT in
        // every row.
        QTest::newRow("301 same origin") << 301 << false;
        QTest::newRow("307 same origin") << 307 << false;
        QTest::newRow("308 same origin") << 308 << false;
        QTest::newRow("301 other origin") << 301 << true;
        QTest::newRow("302 other origin") << 302 << true;
    }

    void redirectsAndCredentials()
    {
        QFETCH(int, status);
        QFETCH(bool, otherOrigin);
        ScriptedServer server;
        ScriptedServer other;
        QVERIFY(server.listen());
        QVERIFY(other.listen());
        // The target answers the second PUT and the GET. In the same-origin rows that is the first
        // server, and the other one stays unused.
        ScriptedServer &target = otherOrigin ? other : server;
        // Another port on the same host is another origin.
        const QUrl targetUrl = target.url(u"/moved/new.ics"_s);

        // The target URL is built without user and password, so a login seen on a later request
        // was put there by the job and did not come from the Location header.
        server.enqueueFor(ScriptedServer::matching("PUT", "/cal/new.ics"),
            answer(status, QByteArray(), { { "Location", targetUrl.toEncoded() } }));
        target.enqueueFor(ScriptedServer::matching("PUT", "/moved/new.ics"), answer(201));
        target.enqueueFor(
            ScriptedServer::matching("GET", "/moved/new.ics"), answer(200, "x", { { "ETag", "\"r1\"" } }));

        const DavItem given = newItemOn(server);
        auto job = keep(new DavItemCreateJob(given));
        QVERIFY(runJob(job.get()));
        QCOMPARE(job->error(), 0);
        QCOMPARE(job->item().etag(), u"\"r1\""_s);

        // Joined, the lists are in the order of the hops. With another origin, the first server
        // holds one PUT and the other holds a PUT and a GET, 1 + 2 = 3; otherwise the first server
        // holds all three.
        QList<RecordedRequest> hops = server.requests();
        if (otherOrigin) {
            hops += other.requests();
        }
        QCOMPARE(hops.size(), 3);
        QCOMPARE(hops.at(0).header("Authorization"), basicAuth);
        // Covers the redirected PUT and the etag GET alike. Once the origin has changed, the login
        // must stay away for the GET too and not return with the item's original URL.
        for (int i = 1; i < 3; ++i) {
            QCOMPARE(hops.at(i).path(), "/moved/new.ics");
            QCOMPARE(hops.at(i).hasHeader("Authorization"), !otherOrigin);
            if (!otherOrigin) {
                QCOMPARE(hops.at(i).header("Authorization"), basicAuth);
            }
        }
        // The redirected PUT sends the same body and conditions again.
        QCOMPARE(hops.at(1).method, "PUT");
        QCOMPARE(hops.at(1).body, given.data());
        QCOMPARE(hops.at(1).header("If-None-Match"), "*");
        QCOMPARE(hops.at(2).method, "GET");

        QCOMPARE(job->item().url().url(),
            otherOrigin ? targetUrl : server.url(u"/moved/new.ics"_s, user, password));
        // Read it as "another origin implies no password"; the same-origin rows pass on the first
        // operand.
        QVERIFY(!otherOrigin || job->item().url().url().password().isEmpty());
    }

    void tooManyRedirects_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("301") << 301;
        QTest::newRow("302") << 302;
        QTest::newRow("307") << 307;
        QTest::newRow("308") << 308;
    }

    void tooManyRedirects()
    {
        QFETCH(int, status);
        ScriptedServer server;
        QVERIFY(server.listen());
        // Eight redirects are queued but only six get used, so it is the job's own limit that ends
        // the chain and not a lack of answers. Each one names a new path, so the limit does not
        // depend on a URL coming up twice.
        for (int i = 0; i < 8; ++i) {
            server.enqueue(answer(
                status, QByteArray(), { { "Location", "/cal/hop" + QByteArray::number(i) + ".ics" } }));
        }

        auto job = keep(new DavItemCreateJob(newItemOn(server)));
        QVERIFY(runJob(job.get()));
        // The first PUT and five further ones, then the job gives up.
        QCOMPARE(server.requestCount(), 6);
        // The job error is the status plus 100: 301 gives 401 and 308 gives 408. Such a value
        // looks like an HTTP status but is none; the real one is in latestResponseCode(), and the
        // error text stays empty.
        QCOMPARE(job->error(), status + 100);
        QCOMPARE(job->latestResponseCode(), status);
        QVERIFY(job->errorText().isEmpty());
        for (const RecordedRequest &request : server.requests()) {
            QCOMPARE(request.method, "PUT");
            QCOMPARE(request.header("Authorization"), basicAuth);
        }
        // Request 0 goes to /cal/new.ics and request n to hop n-1, so the sixth request, index 5,
        // asks for hop4. The hop5 named in its answer is not followed.
        QCOMPARE(server.requests().at(5).path(), "/cal/hop4.ics");
    }

    void leavingTlsIsRefused_data()
    {
        QTest::addColumn<QByteArray>("status");
        QTest::addColumn<int>("error");
        // A redirect would resend the item to a plain URL: refused.
        QTest::newRow("redirect") << QByteArray("301 Moved Permanently") << int(ErrItemCreate);
        // Created, but the plain Location is not adopted; the etag is read over TLS.
        QTest::newRow("location") << QByteArray("201 Created") << 0;
    }

    void leavingTlsIsRefused()
    {
        QFETCH(QByteArray, status);
        QFETCH(int, error);
        // Comes before any TLS object is built. QSKIP returns from the slot, so nothing below runs
        // without a backend.
        if (!QSslSocket::supportsSsl()) {
            QSKIP("no TLS backend");
        }
        // Has no answers queued; it is there to supply a plain http URL and to count requests that
        // should not come.
        ScriptedServer plain;
        QVERIFY(plain.listen());
        TlsRedirector tls(status, plain.url(u"/cal/new.ics"_s).toEncoded());
        QVERIFY(tls.listen());
        // Without a certificate the handshake would fail, and the job would end with an error that
        // has nothing to do with the redirect.
        QVERIFY(!tls.certificate().at(0).isNull());
        // Has to happen before the job starts, so that its connection to the test server can be
        // verified.
        OrvelIO::addCaCertificates(tls.certificate());

        QUrl url;
        url.setScheme(u"https"_s);
        url.setHost(u"127.0.0.1"_s);
        url.setPort(tls.port());
        url.setPath(u"/cal/new.ics"_s);
        url.setUserName(user);
        url.setPassword(password);
        auto job
            = keep(new DavItemCreateJob(DavItem(DavUrl(url, CalDav), u"text/calendar"_s, "secret data", {})));
        QVERIFY(runJob(job.get()));

        // The log starts with the PUT, so the first request really went through TLS. Without this
        // check, zero requests on the plain server could also mean that the job sent nothing.
        QVERIFY(tls.received.startsWith("PUT /cal/new.ics "));
        // Neither the item nor the credentials travel in clear.
        QCOMPARE(plain.requestCount(), 0);
        QCOMPARE(job->error(), error);
        // Holds for both rows: neither a refused redirect nor an ignored Location may change the
        // item's https URL.
        QCOMPARE(job->itemUrl(), url);
        if (error) {
            QCOMPARE(tls.requests, 1);
            // The two codes answer different questions: the HTTP status is what the server said,
            // and the job error below tells why the redirect was not followed.
            QCOMPARE(job->latestResponseCode(), 301);
            QCOMPARE(job->davError().jobErrorCode(), int(OrvelIO::RedirectRefused));
            QVERIFY(!job->errorText().isEmpty());
            QVERIFY(!job->errorText().contains(password));
        } else {
            // PUT, then the etag GET, both over TLS.
            QCOMPARE(tls.requests, 2);
            QVERIFY(tls.received.contains("GET /cal/new.ics "));
        }
    }

    void failures_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("conflict");
        // With "If-None-Match: *" a 412 means that the URL is already taken, so it is the one row
        // that counts as a conflict.
        QTest::newRow("412 exists already") << 412 << true;
        QTest::newRow("403") << 403 << false;
        QTest::newRow("500") << 500 << false;
    }

    void failures()
    {
        QFETCH(int, status);
        QFETCH(bool, conflict);
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(answer(status));
        auto job = keep(new DavItemCreateJob(newItemOn(server)));
        QVERIFY(runJob(job.get()));
        QCOMPARE(job->error(), int(ErrItemCreate));
        QCOMPARE(job->latestResponseCode(), status);
        QCOMPARE(job->hasConflict(), conflict);
        QVERIFY2(job->errorText().contains(u"has not been created"_s), qPrintable(job->errorText()));
        QVERIFY(job->errorText().contains(QString::number(status)));
        // No etag fetch after a failed PUT.
        QCOMPARE(server.requestCount(), 1);
    }

    void etagFromAnswer_data() { addEtagFromAnswerRows(); }

    void etagFromAnswer()
    {
        QFETCH(bool, take);
        QFETCH(QByteArray, etag);
        QFETCH(bool, taken);
        ScriptedServer server;
        QVERIFY(server.listen());
        HeaderList headers { { "Location", "/cal/server-name.ics" } };
        // An empty etag in a row means that the server sends no ETag header at all, not one with
        // an empty value.
        if (!etag.isEmpty()) {
            headers.append({ "ETag", etag });
        }
        server.enqueueFor(
            ScriptedServer::matching("PUT", "/cal/new.ics"), answer(201, QByteArray(), headers));
        server.enqueueFor(ScriptedServer::matching("GET", "/cal/server-name.ics"),
            answer(200, "x", { { "ETag", "\"g1\"" } }));

        auto job = keep(new DavItemCreateJob(newItemOn(server)));
        // Has to be set before runJob() starts the job, as it decides what happens with the answer
        // to the PUT.
        job->setEtagFromAnswer(take);
        QVERIFY(runJob(job.get()));
        QCOMPARE(job->error(), 0);
        // The server's Location is adopted either way.
        QCOMPARE(job->item().url().url(), server.url(u"/cal/server-name.ics"_s, user, password));
        QCOMPARE(job->item().etag(), taken ? QString::fromLatin1(etag) : u"\"g1\""_s);
        // An etag taken from the PUT answer saves the GET, so one request is enough. In the other
        // rows the GET supplies "g1", which makes two.
        QCOMPARE(server.requestCount(), taken ? 1 : 2);
    }

    void multistatusIsRefusal_data() { addMultistatusPutRows(); }

    void multistatusIsRefusal()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, responseCode);
        QFETCH(QString, said);
        ScriptedServer server;
        QVERIFY(server.listen());
        // A 207 lies in the 2xx range, so a check of the status class alone would take it for
        // success. The refusal is inside the body.
        server.enqueue(CannedResponse::multistatus(body));
        auto job = keep(new DavItemCreateJob(newItemOn(server)));
        // Even when the job may take an etag from the answer, a refused PUT must leave the item
        // without one.
        job->setEtagFromAnswer(true);
        QVERIFY(runJob(job.get()));
        QCOMPARE(job->error(), int(ErrItemCreate));
        QCOMPARE(job->latestResponseCode(), responseCode);
        QVERIFY(!job->hasConflict());
        QVERIFY(!job->canRetryLater());
        QVERIFY2(job->errorText().contains(u"has not been created"_s), qPrintable(job->errorText()));
        QVERIFY2(job->errorText().contains(said), qPrintable(job->errorText()));
        QVERIFY(job->item().etag().isEmpty());
        QCOMPARE(server.requestCount(), 1);
    }

    void failedEtagFetchKeepsOldEtag()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(answer(201, QByteArray(), { { "Location", "/cal/final.ics" } }));
        // Meets the etag GET. The item has been stored by then, so this 404 must not turn the
        // create into a failure.
        server.enqueue(answer(404));
        DavItem given = newItemOn(server);
        // A new item would normally have no etag. This one acts as a marker that tells "kept"
        // apart from "cleared"; the modify job clears it in the same situation.
        given.setEtag(u"\"before\""_s);
        auto job = keep(new DavItemCreateJob(given));
        QVERIFY(runJob(job.get()));
        QCOMPARE(job->error(), 0);
        QCOMPARE(job->item().url().url(), server.url(u"/cal/final.ics"_s, user, password));
        QCOMPARE(job->item().etag(), u"\"before\""_s);
    }
};

QTEST_GUILESS_MAIN(TestItemCreateJob)
#include "tst_itemcreatejob.moc"
