// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// The limits of a request (answer size, deadline), kill() while the answer
// is on its way, the waits of 503 and 429 with Retry-After, and error texts
// that name what went wrong.
#include "addresssanitizer.h"
#include "hostileserver.h"
#include "orveltestutil.h"
#include "scriptedserver.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTcpServer>
#include <QThread>

using namespace Qt::StringLiterals;

using namespace std::chrono_literals;
using namespace QuenorTest;

namespace {

// Encodes a body in HTTP chunks: size in hexadecimal, line break, data, line break. A body of 4096
// bytes in pieces of 512 gives eight chunks, each headed "200". The chunk size must be positive,
// or the loop would not advance.
QByteArray chunked(const QByteArray &body, qsizetype chunk)
{
    QByteArray out;
    for (qsizetype i = 0; i < body.size(); i += chunk) {
        const QByteArray piece = body.mid(i, chunk);
        // The size is taken from the piece and not from chunk, because mid() returns a shorter
        // last piece when the body does not divide evenly.
        out += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
    }
    // The chunk of size zero ends the body; for an empty body it is the whole output.
    return out + "0\r\n\r\n";
}

CannedResponse overloaded(int status, const QByteArray &retryAfter)
{
    CannedResponse response;
    response.status = status;
    response.headers = { { "Content-Type", "text/plain" } };
    // A null array leaves the header out, while an empty but non-null one would still send it. The
    // row without Retry-After depends on this difference.
    if (!retryAfter.isNull()) {
        response.headers.append(qMakePair(QByteArray("Retry-After"), retryAfter));
    }
    // Two lines, so that retryAfter() can check that the first reaches the error text and the
    // second does not.
    response.body = "busy, come back later\nsecond line";
    return response;
}

// A server that answers every request with bytes without end, on a thread
// of its own, so it sends as fast as the network takes them, whatever the
// consumer does.
class EndlessServer
{
public:
    EndlessServer()
    {
        m_thread.start();
        m_onThread.moveToThread(&m_thread);
        onThread([this] {
            m_server = std::make_unique<QuenorTest::HostileServer>([](const QuenorTest::RecordedRequest &) {
                QuenorTest::HostileServer::Answer answer;
                answer.headers = { { "Content-Type", "text/xml" } };
                answer.generate = [](qint64) {
                    return QByteArray(64 * 1024, 'x');
                };
                return answer;
            });
            if (m_server->listen())
                m_url = m_server->url(u"/cal/"_s);
        });
    }
    ~EndlessServer()
    {
        onThread([this] {
            m_server.reset();
        });
        m_thread.quit();
        m_thread.wait();
    }
    QUrl url() const { return m_url; }
    qint64 generatedBytes()
    {
        qint64 bytes = 0;
        onThread([&] {
            bytes = m_server->generatedBytes();
        });
        return bytes;
    }

private:
    template<typename F> void onThread(F f)
    {
        QMetaObject::invokeMethod(&m_onThread, f, Qt::BlockingQueuedConnection);
    }
    QThread m_thread;
    QObject m_onThread;
    std::unique_ptr<QuenorTest::HostileServer> m_server;
    QUrl m_url;
};

} // namespace

class TestOrvelLimits : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_server.listen());
        // Retry-After is honoured, but cut this short here.
        OrvelIO::setMaximumRetryWait(30ms);
    }

    // Runs before every test and row. Some rows leave queued answers unused, such as the final
    // "done" after four refusals, and the request counts have to start from zero.
    void init() { m_server.reset(); }

    void answerSize_data()
    {
        QTest::addColumn<bool>("announced"); // Content-Length, or chunked
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<bool>("perJob"); // else the thread's default
        QTest::addColumn<int>("expectedError");
        // The body is 4096 bytes long, so a limit of 1000 is exceeded.
        QTest::newRow("announced, over") << true << qint64(1000) << true << int(OrvelIO::AnswerTooLarge);
        QTest::newRow("chunked, over") << false << qint64(1000) << true << int(OrvelIO::AnswerTooLarge);
        QTest::newRow("chunked, over the default")
            << false << qint64(1000) << false << int(OrvelIO::AnswerTooLarge);
        // The limit is inclusive: 4096 bytes pass a limit of 4096.
        QTest::newRow("exactly the limit") << false << qint64(4096) << true << 0;
        // Zero switches the limit off; it does not mean that no data may arrive.
        QTest::newRow("no limit") << true << qint64(0) << true << 0;
    }

    void answerSize()
    {
        QFETCH(bool, announced);
        QFETCH(qint64, limit);
        QFETCH(bool, perJob);
        QFETCH(int, expectedError);
        const QByteArray body(4096, 'x');
        CannedResponse response;
        response.headers = { { "Content-Type", "text/calendar" } };
        if (announced) {
            response.body = body;
        } else {
            // A chunked answer does not state its full size in advance, so the limit has to take
            // effect while the data is arriving.
            response.headers.append(qMakePair(QByteArray("Transfer-Encoding"), QByteArray("chunked")));
            response.body = chunked(body, 512);
        }
        m_server.enqueue(response);
        const qint64 previous = OrvelIO::defaultMaximumAnswerSize();
        OrvelIO::StoredTransferJob *job = OrvelIO::storedGet(m_server.url(u"/big.ics"_s));
        if (perJob) {
            job->setMaximumAnswerSize(limit);
        } else {
            // The default is changed after the job was created and must still apply to it, so it
            // may not be fixed at creation.
            OrvelIO::setDefaultMaximumAnswerSize(limit);
        }
        const TransferOutcome outcome = waitForOutcome(job);
        // Restored ahead of the comparisons, which return on failure.
        OrvelIO::setDefaultMaximumAnswerSize(previous);
        QCOMPARE(outcome.results, 1);
        QCOMPARE(outcome.error, expectedError);
        if (expectedError) {
            // errorText is raw material; the readable sentence, which has to name the limit, comes
            // from buildErrorString().
            const QString sentence = OrvelIO::buildErrorString(outcome.error, outcome.errorText);
            QVERIFY2(sentence.contains(u"too large"_s) && sentence.contains(QString::number(limit)),
                qPrintable(sentence));
            // Data received before the job gave up may be kept, but never more than the limit.
            QVERIFY(outcome.data.size() <= limit);
        } else {
            QCOMPARE(outcome.data, body);
        }
    }

    // The limit counts an answer's bytes as they arrive, not as a slower
    // consumer takes them: the answer ends long before the consumer has
    // seen as much as the limit, for a streamed answer as for a stored one.
    void sizeLimitCountsArrival_data()
    {
        QTest::addColumn<bool>("streamed");
        QTest::newRow("streamed") << true;
        QTest::newRow("stored") << false;
    }

    void sizeLimitCountsArrival()
    {
        QFETCH(bool, streamed);
        EndlessServer server;
        const QUrl url = server.url();
        QVERIFY(url.isValid());
        constexpr qint64 limit = 8 << 20;
        qint64 consumed = 0;
        OrvelIO::SimpleJob *job = nullptr;
        if (streamed) {
            OrvelIO::DavJob *dav = OrvelIO::davReport(url, u"<x/>"_s, u"1"_s);
            dav->setBodyConsumer([&consumed](const QByteArray &chunk) {
                // A consumer far slower than the network: a long pause at
                // the first chunk lets the answer arrive ahead of it even on
                // a loaded machine.
                QThread::msleep(consumed == 0 ? 1000 : 2);
                consumed += chunk.size();
            });
            job = dav;
        } else {
            job = OrvelIO::storedGet(url);
        }
        job->setMaximumAnswerSize(limit);
        const TransferOutcome outcome = waitForOutcome(job, 20000);
        QCOMPARE(outcome.error, int(OrvelIO::AnswerTooLarge));
        // Under AddressSanitizer the test's own server, in this process, is
        // no faster than the consumer: arrival cannot be told from use.
        if (streamed && !underAddressSanitizer) {
            // Counted only as consumed, the consumer would have had to take
            // the whole limit first; on a loaded machine the network may be
            // little ahead of it, so no margin beyond that is asked.
            QVERIFY2(consumed < limit, qPrintable(QString::number(consumed)));
        }
    }

    // Several streamed answers at once, their consumer busy: the network
    // thread reads only a little ahead of each, whatever the server could
    // send. Qt hands what its thread read over in batches, so flow control
    // turned on once a backlog shows comes tens of MiB too late.
    void readAheadBoundedForSeveralAnswers()
    {
        if (underAddressSanitizer)
            QSKIP("the server in this process is no faster than the consumer");
        EndlessServer server;
        const QUrl url = server.url();
        QVERIFY(url.isValid());
        constexpr int answers = 3;
        constexpr qint64 limit = 8 << 20;
        int results = 0;
        for (int i = 0; i < answers; ++i) {
            OrvelIO::DavJob *dav = OrvelIO::davReport(url, u"<x/>"_s, u"1"_s);
            auto consumed = std::make_shared<qint64>(0);
            dav->setBodyConsumer([consumed](const QByteArray &chunk) {
                // Busy with each answer's first chunk for long enough that
                // an unbounded reader would take hundreds of MiB meanwhile.
                QThread::msleep(*consumed == 0 ? 700 : 0);
                *consumed += chunk.size();
            });
            dav->setMaximumAnswerSize(limit);
            connect(dav, &OrvelJob::result, this, [&results](OrvelJob *job) {
                QCOMPARE(job->error(), int(OrvelIO::AnswerTooLarge));
                ++results;
            });
        }
        QTRY_COMPARE_WITH_TIMEOUT(results, answers, 30000);
        const qint64 generated = server.generatedBytes();
        // Each answer up to its limit, the read-ahead (1 MiB) and what the
        // kernel buffers on loopback (up to 36 MiB with autotuning).
        const qint64 bound = answers * (limit + (40 << 20));
        qInfo("sent %lld MiB for %d answers", generated >> 20, answers);
        QVERIFY2(generated < bound, qPrintable(QString::number(generated)));
    }

    // 256 shifted left by 20 bits is 268435456 bytes.
    void defaultSizeLimitIs256MiB() { QCOMPARE(OrvelIO::defaultMaximumAnswerSize(), qint64(256) << 20); }

    void deadline_data()
    {
        QTest::addColumn<bool>("perJob");
        QTest::newRow("per job") << true;
        QTest::newRow("default") << false;
    }

    // A server that keeps the connection busy (a drip fast enough for the
    // stall check) still meets the deadline.
    void deadline()
    {
        QFETCH(bool, perJob);
        QCOMPARE(OrvelIO::defaultDeadline(), 0ms); // off unless set
        CannedResponse response;
        // 50 s of dripping without the deadline.
        response.body = QByteArray(1000000, 'x');
        response.action = CannedResponse::Drip;
        response.dripIntervalMs = 5;
        response.dripBytes = 100;
        m_server.enqueue(response);
        OrvelIO::DavJob *job = OrvelIO::davPropFind(m_server.url(u"/slow/"_s), u"<x/>"_s, u"0"_s);
        job->setTimeout(200ms);
        if (perJob) {
            job->setDeadline(300ms);
        } else {
            OrvelIO::setDefaultDeadline(300ms);
        }
        QElapsedTimer timer;
        timer.start();
        const TransferOutcome outcome = waitForOutcome(job, 60000);
        OrvelIO::setDefaultDeadline(0ms);
        QCOMPARE(outcome.error, int(OrvelIO::TimeLimitExceeded));
        // Far below the drip's length, with room for a loaded machine and the sanitizers.
        QVERIFY2(timer.elapsed() < 20000, qPrintable(QString::number(timer.elapsed())));
        const QString sentence = OrvelIO::buildErrorString(outcome.error, outcome.errorText);
        QVERIFY2(
            sentence.contains(u"after 0.3 s"_s) && sentence.contains(u"time limit"_s), qPrintable(sentence));
    }

    // kill() drops the connection at once: the server sees it closed, no
    // result comes, nothing is sent again.
    void killDuringSlowAnswer_data()
    {
        // The enum value travels through the table as an int and is cast back in the test.
        QTest::addColumn<int>("action");
        QTest::newRow("silent") << int(CannedResponse::NeverAnswer);
        QTest::newRow("dripping") << int(CannedResponse::Drip);
    }

    void killDuringSlowAnswer()
    {
        QFETCH(int, action);
        CannedResponse response;
        response.action = CannedResponse::Action(action);
        response.body = QByteArray(10000, 'x');
        response.dripIntervalMs = 20;
        m_server.enqueue(response);
        m_server.enqueue(200, "a resend would get this");
        OrvelIO::StoredTransferJob *job = OrvelIO::storedPut("new data", m_server.url(u"/item.ics"_s), -1);
        QPointer<OrvelIO::StoredTransferJob> watch(job);
        int results = 0;
        connect(job, &OrvelJob::result, this, [&results] {
            ++results;
        });
        // Waiting for the request makes sure that the kill meets a transfer under way and not one
        // still to be sent.
        QVERIFY(m_server.waitForRequests(1));
        // Leaves time for the dripping answer to begin.
        QTest::qWait(50);
        QVERIFY(job->kill());
        QTRY_COMPARE(m_server.clientClosedConnections(), 1);
        QTRY_VERIFY(watch.isNull());
        // Leaves time for a late result or a second request to show up before both are counted.
        QTest::qWait(100);
        QCOMPARE(results, 0);
        QCOMPARE(m_server.requestCount(), 1);
    }

    // Refusals is the number of busy answers queued ahead of one good answer. A row that succeeds
    // needs one request more than it has refusals, and one wait for each refusal.
    void retryAfter_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("retryAfter");
        QTest::addColumn<int>("refusals");
        QTest::addColumn<int>("expectedRequests");
        QTest::addColumn<int>("expectedWaits");
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("503 once") << 503 << QByteArray("1") << 1 << 2 << 1 << true;
        // The header may hold a date instead of seconds. This one is in the past and still counts
        // as readable, so both refusals are followed by a retry.
        QTest::newRow("429 twice, by date")
            << 429 << QByteArray("Wed, 21 Oct 2015 07:28:00 GMT") << 2 << 3 << 2 << true;
        // The 120 seconds asked for are cut to the 30 ms set in initTestCase(), which keeps the
        // row quick.
        QTest::newRow("503 three times, then success") << 503 << QByteArray("120") << 3 << 4 << 3 << true;
        // Three waits are the most a job gets: the fourth request is refused too and its error is
        // final, so the good answer is never fetched.
        QTest::newRow("503 four times: fails") << 503 << QByteArray("1") << 4 << 4 << 3 << false;
        QTest::newRow("503 without Retry-After") << 503 << QByteArray() << 1 << 1 << 0 << false;
        // A value that is neither a number nor a date is treated like a missing header, without a
        // retry.
        QTest::newRow("503, unreadable Retry-After") << 503 << QByteArray("soon") << 1 << 1 << 0 << false;
        QTest::newRow("500 is not retried") << 500 << QByteArray("1") << 1 << 1 << 0 << false;
    }

    void retryAfter()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, retryAfter);
        QFETCH(int, refusals);
        QFETCH(int, expectedRequests);
        QFETCH(int, expectedWaits);
        QFETCH(bool, succeeds);
        for (int i = 0; i < refusals; ++i) {
            m_server.enqueue(overloaded(status, retryAfter));
        }
        m_server.enqueue(200, "done");
        QList<std::chrono::milliseconds> waits;
        QList<QUrl> waitUrls;
        // The notifier holds references to the two local lists, so it has to be removed before
        // this function returns.
        OrvelIO::setRetryNotifier([&](const QUrl &url, std::chrono::milliseconds wait) {
            waitUrls.append(url);
            waits.append(wait);
        });
        // The address carries a user name and password to check that neither the notifier's URL
        // nor the error sentence gives them away.
        const QUrl url = m_server.url(u"/busy"_s, u"alice"_s, u"s3cret"_s);
        m_server.setChallengeAnonymous(false);
        const TransferOutcome outcome = waitForOutcome(OrvelIO::storedPut("body", url, -1));
        OrvelIO::setRetryNotifier({});
        QCOMPARE(m_server.requestCount(), expectedRequests);
        QCOMPARE(waits.size(), expectedWaits);
        for (int i = 0; i < waits.size(); ++i) {
            QVERIFY(waits.at(i) <= 30ms); // capped
            QVERIFY(waitUrls.at(i).userInfo().isEmpty());
        }
        // Every repeat must send the complete body again, not an empty or partly consumed one.
        for (const RecordedRequest &request : m_server.requests()) {
            QCOMPARE(request.body, "body");
        }
        if (succeeds) {
            QCOMPARE(outcome.error, 0);
            QCOMPARE(outcome.data, "done");
        } else {
            // 429 ends in the same error code as the 5xx answers; the responsecode entry tells
            // them apart.
            QCOMPARE(outcome.error, int(OrvelIO::ServerError));
            QCOMPARE(outcome.meta(u"responsecode"_s), QString::number(status));
            // The server's reason: status, phrase, first line of the text.
            const QString sentence = OrvelIO::buildErrorString(outcome.error, outcome.errorText);
            QVERIFY2(sentence.contains(QString::number(status) + u' ')
                    && sentence.contains(u"busy, come back later"_s) && !sentence.contains(u"second line"_s)
                    && !sentence.contains(u"s3cret"_s),
                qPrintable(sentence));
        }
    }

    // Each wait is capped; the default cap is a minute.
    void retryWaitCap()
    {
        const auto previous = OrvelIO::maximumRetryWait();
        OrvelIO::setMaximumRetryWait(60s);
        QCOMPARE(OrvelIO::maximumRetryWait(), 60s);
        OrvelIO::setMaximumRetryWait(previous);
        m_server.enqueue(overloaded(503, "3600"));
        m_server.enqueue(200, "done");
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(waitForOutcome(OrvelIO::storedGet(m_server.url(u"/busy"_s)), 60000).error, 0);
        // The 30 ms cap of this test, not the hour asked for nor the minute of the default cap; room
        // for a loaded machine and the sanitizers.
        QVERIFY2(timer.elapsed() < 20000, qPrintable(QString::number(timer.elapsed())));
    }

    void serverReason_data()
    {
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected");
        // The leading empty line is skipped, the spaces around the text are trimmed and the
        // following line is dropped.
        QTest::newRow("plain") << QByteArray("text/plain; charset=utf-8")
                               << QByteArray("\n  Quota exceeded.  \nmore")
                               << u"507 Insufficient Storage: Quota exceeded."_s;
        // The heading is chosen over the title, which would merely repeat the status. Its tags are
        // removed and &amp; becomes a plain ampersand.
        QTest::newRow("html") << QByteArray("text/html")
                              << QByteArray(
                                     "<html><head><title>507 Insufficient Storage</title><style>p{}</style>"
                                     "</head><body><h1>Sorry &amp; goodbye</h1><p>details</p></body></html>")
                              << u"507 Insufficient Storage: Sorry & goodbye"_s;
        QTest::newRow("xml body is not shown")
            << QByteArray("application/xml") << QByteArray("<error/>") << u"507 Insufficient Storage"_s;
        // The escape character turns into a space while the printable "[31m" after it stays, so
        // the text cannot steer a terminal.
        QTest::newRow("control characters") << QByteArray("text/plain") << QByteArray("bad\x1b[31m red")
                                            << u"507 Insufficient Storage: bad [31m red"_s;
        // The reason is cut to 200 characters: 199 from the server and the ellipsis.
        QTest::newRow("long line") << QByteArray("text/plain") << QByteArray(500, 'y')
                                   << u"507 Insufficient Storage: "_s + QString(199, u'y') + u'…';
    }

    void serverReason()
    {
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        m_server.enqueue(507, body, { { "Content-Type", contentType } });
        const TransferOutcome outcome = waitForOutcome(OrvelIO::storedPut("x", m_server.url(u"/full"_s), -1));
        QCOMPARE(outcome.error, int(OrvelIO::ServerError));
        // Everything after the first line break of errorText is the server's reason; the part
        // before it is left out of the comparison.
        QCOMPARE(outcome.errorText.section(u'\n', 1), expected);
    }

    void connectionRefused()
    {
        // Listening briefly makes the system pick a free port. Once the socket is closed nothing
        // accepts connections there, so the attempt is refused.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        // Read before close(), since a closed server reports port 0.
        const quint16 port = closed.serverPort();
        closed.close();
        const TransferOutcome outcome = waitForOutcome(
            OrvelIO::storedGet(QUrl(u"http://127.0.0.1:"_s + QString::number(port) + u"/x"_s)));
        QCOMPARE(outcome.error, int(OrvelIO::CannotConnect));
        // The sentence names the host without the port.
        QCOMPARE(OrvelIO::buildErrorString(outcome.error, outcome.errorText),
            u"Could not connect to 127.0.0.1: connection refused."_s);
    }

private:
    // One server object for all tests: it starts listening in initTestCase() and init() resets it
    // between rows.
    ScriptedServer m_server;
};

QTEST_GUILESS_MAIN(TestOrvelLimits)
#include "tst_orvellimits.moc"
