// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// The scripted loopback server itself: parsing, answer order, fault actions.
#include "scriptedserver.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace QuenorTest;

// Runs a scripted loopback HTTP server against real clients and checks both what the client
// receives and what the server recorded. Each test slot creates its own ScriptedServer, has it
// listen, queues canned answers and only then sends requests, so no state passes between slots.
// Slots that check exact bytes or connection closing use a raw QTcpSocket, mostly through
// exchange(); the others go through QNetworkAccessManager. Waiting is done by helpers that keep
// the event loop running, since the sockets and timers need it to make progress.
class TestScriptedServer : public QObject
{
    Q_OBJECT

private:
    // Sends raw bytes on one connection and collects everything until `until` appears or the peer closes.
    static QByteArray exchange(QTcpSocket &socket, const QByteArray &bytes, const QByteArray &until)
    {
        socket.write(bytes);
        // Collects across polls because an answer, or the marker itself, may arrive in several
        // pieces. A timeout isn't reported here: the caller gets the partial bytes, and its own
        // checks fail on them. Bytes that arrive together with the marker are returned too, so on
        // a reused connection the marker should be the last text of the expected answer, or the
        // rest leaks into the next call.
        QByteArray received;
        (void)QTest::qWaitFor(
            [&] {
                received += socket.readAll();
                return received.contains(until) || socket.state() == QAbstractSocket::UnconnectedState;
            },
            5000);
        received += socket.readAll();
        return received;
    }

private Q_SLOTS:
    // Three answers are queued for four requests on one connection, so the last request shows what
    // happens when the script runs out: a 500 whose body is "no canned answer".
    void keepAliveAndBodies()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(200, "first");
        server.enqueue(201, "second");
        server.enqueue(204);

        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server.port());
        QVERIFY(socket.waitForConnected(5000));

        QByteArray answer = exchange(
            socket, "PUT /a%20b/c?x=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", "first");
        QVERIFY(answer.startsWith("HTTP/1.1 200 OK\r\n"));
        QVERIFY(answer.contains("Content-Length: 5\r\n"));

        // Same connection, chunked body with an extension and a trailer.
        answer = exchange(socket,
            "POST /chunk HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
            "3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n",
            "second");
        QVERIFY(answer.startsWith("HTTP/1.1 201 Created\r\n"));

        // Two pipelined requests: both answered, in order.
        answer = exchange(socket, "GET /p1 HTTP/1.1\r\n\r\nGET /p2 HTTP/1.1\r\n\r\n", "no canned answer");
        QVERIFY(answer.startsWith("HTTP/1.1 204 No Content\r\n"));
        // Only the first header block is searched, because the 500 answer that follows in the same
        // bytes may carry a Content-Length of its own.
        QVERIFY(!answer.left(answer.indexOf("\r\n\r\n")).contains("Content-Length"));
        QVERIFY(answer.contains("HTTP/1.1 500 "));

        const QList<RecordedRequest> requests = server.requests();
        QCOMPARE(requests.size(), 4);
        QCOMPARE(requests.at(0).method, "PUT");
        QCOMPARE(requests.at(0).target, "/a%20b/c?x=1");
        // target keeps the request line's raw form, while path() drops the query and decodes %20
        // to a space.
        QCOMPARE(requests.at(0).path(), "/a b/c");
        QCOMPARE(requests.at(0).body, "hello");
        // Sent as "Content-Length" and looked up in lower case, so the lookup must ignore case.
        QCOMPARE(requests.at(0).header("content-length"), "5");
        QVERIFY(requests.at(0).header("X-Missing").isNull());
        // Chunks of 3 and 2 bytes, "abc" and "de", are joined; the extension and the trailer stay
        // out of the body.
        QCOMPARE(requests.at(1).body, "abcde");
        QCOMPARE(requests.at(2).path(), "/p1");
        QCOMPARE(requests.at(3).path(), "/p2");
        QCOMPARE(server.pendingResponses(), 0);
    }

    void matchersWinOverQueueOrder()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(200, "plain");
        CannedResponse noContent;
        noContent.status = 204;
        // Queued second, yet the DELETE must get it. In plain queue order the DELETE would receive
        // the 200 and the GET of /x the 204.
        server.enqueueFor(ScriptedServer::matching("DELETE", "/x"), noContent);

        QNetworkAccessManager manager;
        QNetworkReply *del = manager.deleteResource(QNetworkRequest(server.url(u"/x"_s)));
        QTRY_VERIFY(del->isFinished());
        QCOMPARE(del->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 204);
        QNetworkReply *get = manager.get(QNetworkRequest(server.url(u"/x"_s)));
        QTRY_VERIFY(get->isFinished());
        QCOMPARE(get->readAll(), "plain");
        QNetworkReply *none = manager.get(QNetworkRequest(server.url(u"/y"_s)));
        QTRY_VERIFY(none->isFinished());
        QCOMPARE(none->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 500);
        QCOMPARE(none->readAll(), "no canned answer");
        // The request that found no canned answer is recorded as well.
        QCOMPARE(server.requestCount(), 3);
        delete del;
        delete get;
        delete none;
    }

    void faults_data()
    {
        QTest::addColumn<int>("action");
        QTest::addColumn<bool>("complete"); // the client sees a complete answer
        QTest::newRow("close-without-answer") << int(CannedResponse::CloseWithoutAnswer) << false;
        QTest::newRow("close-after-headers") << int(CannedResponse::CloseAfterHeaders) << false;
        QTest::newRow("cut-body") << int(CannedResponse::CutBody) << false;
        QTest::newRow("drip") << int(CannedResponse::Drip) << true;
    }

    // Runs once per row of faults_data(), with the action passed as an int and cast back to the
    // enum.
    void faults()
    {
        QFETCH(int, action);
        QFETCH(bool, complete);
        ScriptedServer server;
        QVERIFY(server.listen());
        CannedResponse response;
        response.body = "0123456789";
        response.action = CannedResponse::Action(action);
        response.dripIntervalMs = 1;
        server.enqueue(response);

        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server.port());
        QVERIFY(socket.waitForConnected(5000));
        // The marker is the whole body, so in the rows where it never arrives the wait ends when
        // the server closes the connection.
        const QByteArray answer = exchange(socket, "GET / HTTP/1.1\r\n\r\n", "0123456789");
        QCOMPARE(answer.endsWith("0123456789"), complete);
        if (!complete) {
            // Missing bytes alone could also mean that exchange() timed out; the closed socket
            // shows that the server ended the connection.
            QTRY_COMPARE(socket.state(), QAbstractSocket::UnconnectedState);
        }
        if (action == CannedResponse::CutBody) {
            // Half of the ten bytes arrive, directly after the blank line that ends the headers.
            QVERIFY(answer.endsWith("\r\n\r\n01234"));
        }
        if (action == CannedResponse::CloseAfterHeaders) {
            // The headers still announce all 10 bytes, which lets a client notice that the body is
            // missing.
            QVERIFY(answer.endsWith("Content-Length: 10\r\n\r\n"));
        }
    }

    void neverAnswerAndDelay()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        CannedResponse silence;
        silence.action = CannedResponse::NeverAnswer;
        server.enqueue(silence);
        CannedResponse late;
        late.body = "late";
        late.delayMs = 200;
        server.enqueue(late);

        QTcpSocket silent;
        silent.connectToHost(QHostAddress::LocalHost, server.port());
        QVERIFY(silent.waitForConnected(5000));
        silent.write("GET /silent HTTP/1.1\r\n\r\n");
        // The silent request must reach the server before the second connection sends anything;
        // otherwise the late request could take the NeverAnswer entry at the head of the queue.
        QVERIFY(server.waitForRequests(1));

        QTcpSocket delayed;
        delayed.connectToHost(QHostAddress::LocalHost, server.port());
        QVERIFY(delayed.waitForConnected(5000));
        QElapsedTimer timer;
        timer.start();
        const QByteArray answer = exchange(delayed, "GET /late HTTP/1.1\r\n\r\n", "late");
        QVERIFY(answer.endsWith("late"));
        // The delay is 200 ms; the lower bound of 150 leaves room for timer inaccuracy.
        QVERIFY(timer.elapsed() >= 150);
        // By now the event loop has run through the whole delayed exchange, so an answer to the
        // silent request would have had time to show up.
        QCOMPARE(silent.bytesAvailable(), 0);
        QCOMPARE(silent.state(), QAbstractSocket::ConnectedState);

        // Besides clearing the recorded requests, reset() drops the connection still held open.
        // The client learns of that only through the event loop, hence the retrying check.
        server.reset();
        QCOMPARE(server.requestCount(), 0);
        QTRY_COMPARE(silent.state(), QAbstractSocket::UnconnectedState);
    }

    void closesWhenAnnounced()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        // The Connection header in the canned answer is what makes the server hang up; without it
        // the connection stays open, as keepAliveAndBodies() relies on.
        server.enqueue(200, "bye", { { "Connection", "close" } });
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server.port());
        QVERIFY(socket.waitForConnected(5000));
        const QByteArray answer = exchange(socket, "GET / HTTP/1.1\r\n\r\n", "bye");
        QVERIFY(answer.endsWith("bye"));
        QTRY_COMPARE(socket.state(), QAbstractSocket::UnconnectedState);
    }

    void urlCarriesUserInfo()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        const QUrl url = server.url(u"/dav/a%20b/"_s, u"alice"_s, u"secret"_s);
        QCOMPARE(url.userName(), u"alice"_s);
        QCOMPARE(url.password(), u"secret"_s);
        QCOMPARE(url.port(), int(server.port()));
        // QUrl::path() decodes by default, so the %20 passed in comes back as a space.
        QCOMPARE(url.path(), u"/dav/a b/"_s);
        QCOMPARE(server.url().toString(), u"http://127.0.0.1:"_s + QString::number(server.port()) + u'/');
    }

    void signalPerRequest()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(CannedResponse::multistatus("<multistatus/>"));
        // Attached before the request is sent, since a spy records only later emissions.
        QSignalSpy spy(&server, &ScriptedServer::requestReceived);
        QNetworkAccessManager manager;
        QNetworkReply *reply = manager.sendCustomRequest(QNetworkRequest(server.url()), "PROPFIND", "<x/>");
        QTRY_VERIFY(reply->isFinished());
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 207);
        // The test sets no content type itself; it comes with the multistatus() helper, as does
        // the 207 status.
        QCOMPARE(reply->header(QNetworkRequest::ContentTypeHeader).toString(), u"text/xml; charset=utf-8"_s);
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy.at(0).at(0).value<RecordedRequest>().body, "<x/>");
        delete reply;
    }
};

// Supplies main() with a QCoreApplication, which gives the tests an event loop without needing a
// display.
QTEST_GUILESS_MAIN(TestScriptedServer)
#include "tst_scriptedserver.moc"
