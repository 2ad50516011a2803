// Transfer requests over real HTTP: what goes on the wire, what comes back,
// how statuses and failures end, and the run-once and kill rules.
#include "orveltestutil.h"
#include "scriptedserver.h"

#include <Orvel/orveltrace.h>

#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

using namespace Qt::StringLiterals;
using namespace QuenorTest;
using namespace std::chrono_literals;

namespace {

enum class Method { Get, Put, Delete, PropFind, Report, PropPatch };

OrvelIO::SimpleJob *makeJob(
    Method method, const QUrl &url, const QByteArray &body = "<x/>", const QString &depth = u"1"_s)
{
    switch (method) {
    case Method::Get:
        return OrvelIO::storedGet(url, OrvelIO::Reload, OrvelIO::HideProgressInfo);
    case Method::Put:
        return OrvelIO::storedPut(body, url, -1, OrvelIO::HideProgressInfo);
    case Method::Delete:
        return OrvelIO::del(url, OrvelIO::HideProgressInfo);
    case Method::PropFind:
        return OrvelIO::davPropFind(url, QString::fromUtf8(body), depth, OrvelIO::HideProgressInfo);
    case Method::Report:
        return OrvelIO::davReport(url, QString::fromUtf8(body), depth, OrvelIO::HideProgressInfo);
    case Method::PropPatch:
        return OrvelIO::davPropPatch(url, QString::fromUtf8(body), OrvelIO::HideProgressInfo);
    }
    return nullptr;
}

QByteArray verb(Method method)
{
    static const QByteArray verbs[] = { "GET", "PUT", "DELETE", "PROPFIND", "REPORT", "PROPPATCH" };
    return verbs[int(method)];
}

int headerCount(const RecordedRequest &request, const QByteArray &name)
{
    int count = 0;
    for (const auto &entry : request.headers) {
        count += entry.first.compare(name, Qt::CaseInsensitive) == 0 ? 1 : 0;
    }
    return count;
}

} // namespace

Q_DECLARE_METATYPE(Method)

class TestOrvelTransfer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_server.listen()); }
    void init() { m_server.reset(); }

    void customHeaders_data()
    {
        QTest::addColumn<QString>("lines");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("expected"); // null: must not be sent

        QTest::newRow("one line") << u"If-Match: \"abc\""_s << QByteArray("If-Match")
                                  << QByteArray("\"abc\"");
        QTest::newRow("second of two") << u"X-One: 1\r\nX-Two: 2"_s << QByteArray("X-Two") << QByteArray("2");
        QTest::newRow("first of two") << u"X-One: 1\r\nX-Two: 2"_s << QByteArray("X-One") << QByteArray("1");
        QTest::newRow("repeated name joined")
            << u"Prefer: a\r\nPrefer: b"_s << QByteArray("Prefer") << QByteArray("a, b");
        QTest::newRow("host is not overridden")
            << u"Host: evil.example"_s << QByteArray("Host") << QByteArray("127.0.0.1:PORT");
    }

    void customHeaders()
    {
        QFETCH(QString, lines);
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, expected);
        expected.replace("PORT", QByteArray::number(m_server.port()));
        m_server.enqueue(200, "ok");
        OrvelIO::SimpleJob *job = makeJob(Method::Get, m_server.url(u"/h"_s));
        job->addMetaData(u"customHTTPHeader"_s, lines);
        const TransferOutcome outcome = waitForOutcome(job);
        QCOMPARE(outcome.error, 0);
        QCOMPARE(m_server.requestCount(), 1);
        const RecordedRequest request = m_server.requests().constFirst();
        QCOMPARE(request.header(name), expected);
        if (!expected.isNull()) {
            QCOMPARE(headerCount(request, name), 1);
        }
    }

    // Nothing is sent when a header line is not what its caller meant.
    void malformedHeaderRefused_data()
    {
        QTest::addColumn<QString>("lines");
        QTest::addColumn<QString>("depth");
        QTest::addColumn<QString>("agent");
        QTest::addColumn<QString>("named");
        QTest::newRow("control character")
            << u"X-Bad: a\u0001b\r\nX-Ok: y"_s << QString() << QString() << u"X-Bad"_s;
        QTest::newRow("lone CR") << u"If-Match: \"e1\"\rX-Injected: 1"_s << QString() << QString()
                                 << u"If-Match"_s;
        QTest::newRow("NUL") << u"If-Match: \"e1\u0000\""_s << QString() << QString() << u"If-Match"_s;
        QTest::newRow("line without a name")
            << u"If-Match: \"e1\"\r\n evil"_s << QString() << QString() << u"evil"_s;
        QTest::newRow("invalid name") << u"Bad Name: x"_s << QString() << QString() << u"Bad Name"_s;
        QTest::newRow("depth with a line break")
            << QString() << u"1\r\nX-Injected: 1"_s << QString() << u"Depth"_s;
        QTest::newRow("user agent with a line break")
            << QString() << u"0"_s << u"me\nX-Injected: 1"_s << u"User-Agent"_s;
    }

    void malformedHeaderRefused()
    {
        QFETCH(QString, lines);
        QFETCH(QString, depth);
        QFETCH(QString, agent);
        QFETCH(QString, named);
        m_server.enqueue(CannedResponse::multistatus("<x/>"));
        OrvelIO::SimpleJob *job = makeJob(Method::PropFind, m_server.url(u"/h"_s), QByteArray(), depth);
        if (!lines.isEmpty()) {
            job->addMetaData(u"customHTTPHeader"_s, lines);
        }
        if (!agent.isEmpty()) {
            job->addMetaData(u"UserAgent"_s, agent);
        }
        const TransferOutcome outcome = waitForOutcome(job);
        QCOMPARE(outcome.results, 1);
        QCOMPARE(outcome.error, int(OrvelIO::InvalidHeader));
        const QString sentence = OrvelIO::buildErrorString(outcome.error, outcome.errorText);
        QVERIFY2(sentence.contains(named) && sentence.contains(u"not sent"_s), qPrintable(sentence));
        QCOMPARE(m_server.requestCount(), 0);
    }

    void userAgentAndEncoding()
    {
        m_server.enqueue(200, "ok");
        OrvelIO::SimpleJob *job = makeJob(Method::Get, m_server.url(u"/ua"_s));
        job->addMetaData(u"UserAgent"_s, u"Orvel DAV groupware client"_s);
        // A caller's Accept-Encoding would switch off transparent decompression.
        job->addMetaData(u"customHTTPHeader"_s, u"Accept-Encoding: identity"_s);
        QCOMPARE(waitForOutcome(job).error, 0);
        const RecordedRequest request = m_server.requests().constFirst();
        QCOMPARE(request.header("User-Agent"), "Orvel DAV groupware client");

        // Without one of the caller's: the library's own name and the Qt version.
        m_server.enqueue(200, "ok");
        QCOMPARE(waitForOutcome(makeJob(Method::Get, m_server.url(u"/ua"_s))).error, 0);
        QCOMPARE(m_server.requests().at(1).header("User-Agent"),
            QByteArray("Quenor/" QUENOR_TEST_VERSION " (Qt ") + qVersion() + ')');
        QVERIFY(request.header("Accept-Encoding").contains("gzip"));
        QVERIFY(!request.hasHeader("Cookie"));
    }

    void gzipAnswerIsDecoded()
    {
        QFile file(QStringLiteral(QUENOR_TEST_DATA_DIR "/platform/hello.txt.gz"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        m_server.enqueue(
            200, file.readAll(), { { "Content-Encoding", "gzip" }, { "Content-Type", "text/plain" } });
        const TransferOutcome outcome = waitForOutcome(makeJob(Method::Get, m_server.url(u"/gz"_s)));
        QCOMPARE(outcome.error, 0);
        QCOMPARE(outcome.data, "compressed hello\n");
    }

    // A streamed answer is asked for gzip and inflated as it is taken, in
    // slices; a compressed body that is cut off or damaged, or one in an
    // encoding not asked for, ends the request with an error.
    void streamedAnswerEncodings_data()
    {
        QTest::addColumn<QByteArray>("encoding");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("expected"); // what the consumer gets
        QTest::addColumn<int>("error");

        QFile file(QStringLiteral(QUENOR_TEST_DATA_DIR "/platform/hello.txt.gz"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray gzip = file.readAll();
        QByteArray big;
        for (int i = 0; big.size() < 300 * 1024; ++i)
            big += "<response>" + QByteArray::number(i) + "</response>\n";
        const QByteArray zlibBig = qCompress(big).mid(4); // zlib framing without Qt's length
        QTest::newRow("gzip") << QByteArray("gzip") << gzip << QByteArray("compressed hello\n") << 0;
        QTest::newRow("deflate, many slices") << QByteArray("deflate") << zlibBig << big << 0;
        QTest::newRow("plain") << QByteArray() << big << big << 0;
        QTest::newRow("gzip cut off") << QByteArray("gzip") << gzip.left(gzip.size() - 12) << QByteArray()
                                      << int(OrvelIO::ConnectionBroken);
        QTest::newRow("deflate damaged") << QByteArray("deflate") << QByteArray("not compressed at all")
                                         << QByteArray() << int(OrvelIO::ConnectionBroken);
        QTest::newRow("not asked for")
            << QByteArray("br") << QByteArray("xyz") << QByteArray() << int(OrvelIO::ConnectionBroken);
    }

    void streamedAnswerEncodings()
    {
        QFETCH(QByteArray, encoding);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, expected);
        QFETCH(int, error);
        HeaderList headers { { "Content-Type", "text/xml" } };
        if (!encoding.isEmpty())
            headers.append({ "Content-Encoding", encoding });
        m_server.enqueue(207, body, headers);
        auto *job = static_cast<OrvelIO::DavJob *>(makeJob(Method::Report, m_server.url(u"/stream"_s)));
        QByteArray consumed;
        qsizetype largest = 0;
        job->setBodyConsumer([&](const QByteArray &chunk) {
            consumed += chunk;
            largest = qMax(largest, chunk.size());
        });
        const TransferOutcome outcome = waitForOutcome(job);
        QCOMPARE(m_server.requests().constLast().header("Accept-Encoding"), QByteArray("gzip"));
        QCOMPARE(outcome.error, error);
        if (error == 0)
            QCOMPARE(consumed, expected);
        QVERIFY(largest <= 64 * 1024);
    }

    // The request log sees a compressed answer as its reader does, with
    // what it took on the wire beside it, streamed or not.
    void traceOfCompressedAnswer_data()
    {
        QTest::addColumn<bool>("streamed");
        QTest::newRow("GET") << false;
        QTest::newRow("streamed REPORT") << true;
    }

    void traceOfCompressedAnswer()
    {
        QFETCH(bool, streamed);
        QFile file(QStringLiteral(QUENOR_TEST_DATA_DIR "/platform/hello.txt.gz"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray gzip = file.readAll();
        const QByteArray plain = "compressed hello\n";
        QList<OrvelIO::TraceEntry> entries;
        OrvelIO::setTraceHandler(
            [&entries](const OrvelIO::TraceEntry &entry) {
                entries.append(entry);
            },
            OrvelIO::TraceDetail::Full);
        m_server.enqueue(streamed ? 207 : 200, gzip, { { "Content-Encoding", "gzip" } });
        OrvelIO::SimpleJob *job = makeJob(streamed ? Method::Report : Method::Get, m_server.url(u"/gz"_s));
        QByteArray consumed;
        if (streamed) {
            static_cast<OrvelIO::DavJob *>(job)->setBodyConsumer([&consumed](const QByteArray &chunk) {
                consumed += chunk;
            });
        }
        const TransferOutcome outcome = waitForOutcome(job);
        OrvelIO::setTraceHandler({});
        QCOMPARE(outcome.error, 0);
        QCOMPARE(streamed ? consumed : outcome.data, plain);
        QCOMPARE(entries.size(), 1);
        const OrvelIO::TraceEntry &entry = entries.first();
        QCOMPARE(entry.contentEncoding, QByteArray("gzip"));
        QCOMPARE(entry.bytes, gzip.size());
        QCOMPARE(entry.decodedBytes, plain.size());
        QCOMPARE(entry.responseBody, plain);
    }

    // The body of a failed answer is there for what the server said, for
    // every method, its start only when it is huge, with the credentials
    // the request carried masked; a successful answer has none.
    void errorBodyKept_data()
    {
        QTest::addColumn<Method>("method");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("kept");
        const QByteArray said = "<d:error xmlns:d=\"DAV:\"><d:need-privileges/></d:error>";
        QByteArray huge;
        while (huge.size() < 300 * 1024) {
            huge += "an error page that goes on and on\n";
        }
        for (const Method method : { Method::Get, Method::Put, Method::Delete, Method::PropFind,
                 Method::Report, Method::PropPatch }) {
            QTest::addRow("%s 403", verb(method).constData()) << method << 403 << said << said;
            QTest::addRow("%s 500, huge", verb(method).constData())
                << method << 500 << huge << huge.left(OrvelIO::errorBodyLimit);
        }
        QTest::newRow("password quoted") << Method::Put << 400 << QByteArray("no s3cr3t:p4ss here, alice")
                                         << QByteArray("no *** here, alice");
        QTest::newRow("GET 200") << Method::Get << 200 << said << QByteArray();
        QTest::newRow("PROPFIND 207") << Method::PropFind << 207 << said << QByteArray();
    }

    void errorBodyKept()
    {
        QFETCH(Method, method);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, kept);
        m_server.enqueue(status, body, { { "Content-Type", "application/xml" } });
        const TransferOutcome outcome
            = waitForOutcome(makeJob(method, m_server.url(u"/e"_s, u"alice"_s, u"s3cr3t:p4ss"_s)));
        QCOMPARE(outcome.meta(u"responsecode"_s), QString::number(status));
        QCOMPARE(outcome.errorBody.size(), kept.size());
        QCOMPARE(outcome.errorBody, kept);
    }

    void davRequests_data()
    {
        QTest::addColumn<Method>("method");
        QTest::addColumn<QString>("depth");
        QTest::addColumn<QString>("custom");
        QTest::addColumn<QByteArray>("expectedDepth");
        QTest::addColumn<QByteArray>("expectedType");

        QTest::newRow("propfind 0") << Method::PropFind << u"0"_s << QString() << QByteArray("0")
                                    << QByteArray("text/xml; charset=utf-8");
        QTest::newRow("propfind 1") << Method::PropFind << u"1"_s << QString() << QByteArray("1")
                                    << QByteArray("text/xml; charset=utf-8");
        QTest::newRow("report 1") << Method::Report << u"1"_s << QString() << QByteArray("1")
                                  << QByteArray("text/xml; charset=utf-8");
        QTest::newRow("proppatch") << Method::PropPatch << QString() << QString() << QByteArray()
                                   << QByteArray("text/xml; charset=utf-8");
        QTest::newRow("proppatch, caller's type wins")
            << Method::PropPatch << QString() << u"Content-Type: text/xml"_s << QByteArray()
            << QByteArray("text/xml");
        QTest::newRow("put, caller's type") << Method::Put << QString() << u"Content-Type: text/calendar"_s
                                            << QByteArray() << QByteArray("text/calendar");
    }

    void davRequests()
    {
        QFETCH(Method, method);
        QFETCH(QString, depth);
        QFETCH(QString, custom);
        QFETCH(QByteArray, expectedDepth);
        QFETCH(QByteArray, expectedType);
        const QByteArray body = "<?xml version=\"1.0\"?><d:propfind xmlns:d=\"DAV:\"><d:prop>Grüße €</d:prop>"
                                "</d:propfind>";
        m_server.enqueue(CannedResponse::multistatus("<d:multistatus xmlns:d=\"DAV:\"/>"));
        OrvelIO::SimpleJob *job = makeJob(method, m_server.url(u"/cal/"_s), body, depth);
        if (!custom.isEmpty()) {
            job->addMetaData(u"customHTTPHeader"_s, custom);
        }
        const TransferOutcome outcome = waitForOutcome(job);
        QCOMPARE(outcome.error, 0);
        QCOMPARE(outcome.data, "<d:multistatus xmlns:d=\"DAV:\"/>");
        const RecordedRequest request = m_server.requests().constFirst();
        QCOMPARE(request.method, verb(method));
        QCOMPARE(request.path(), "/cal/");
        QCOMPARE(request.body, body);
        QCOMPARE(request.header("Depth"), expectedDepth);
        QCOMPARE(request.header("Content-Type"), expectedType);
        QCOMPARE(headerCount(request, "Content-Type"), 1);
        QVERIFY(!request.hasHeader("X-Injected"));
        QCOMPARE(request.header("Content-Length"), QByteArray::number(body.size()));
    }

    void responseMetaData_data()
    {
        QTest::addColumn<bool>("propagate");
        QTest::newRow("with headers") << true;
        QTest::newRow("without headers") << false;
    }

    void responseMetaData()
    {
        QFETCH(bool, propagate);
        m_server.enqueue(207, "<x/>",
            { { "Content-Type", "text/xml; charset=utf-8" }, { "ETag", "\"e1\"" },
                { "X-Extra", "some value" }, { "Set-Cookie", "a=1" }, { "Set-Cookie", "b=2" } });
        OrvelIO::SimpleJob *job = makeJob(Method::PropFind, m_server.url(u"/m"_s));
        job->addMetaData(u"cookies"_s, u"none"_s);
        if (propagate) {
            job->addMetaData(u"PropagateHttpHeader"_s, u"true"_s);
        }
        const TransferOutcome outcome = waitForOutcome(job);
        QCOMPARE(outcome.error, 0);
        QCOMPARE(outcome.meta(u"responsecode"_s), u"207"_s);
        QCOMPARE(outcome.meta(u"content-type"_s), u"text/xml; charset=utf-8"_s);
        const QString headers = outcome.meta(u"HTTP-Headers"_s);
        if (!propagate) {
            QVERIFY(headers.isEmpty());
            return;
        }
        const QStringList lines = headers.split(u'\n');
        QVERIFY2(lines.contains(u"ETag: \"e1\""_s), qPrintable(headers));
        QVERIFY2(lines.contains(u"X-Extra: some value"_s), qPrintable(headers));
        QVERIFY2(lines.contains(u"Content-Type: text/xml; charset=utf-8"_s), qPrintable(headers));
        QVERIFY(lines.contains(u"Set-Cookie: a=1"_s));
        QVERIFY(lines.contains(u"Set-Cookie: b=2"_s));
        for (const QString &line : lines) {
            QVERIFY2(line.indexOf(u": "_s) > 0, qPrintable(line));
        }
        QVERIFY(!headers.contains(u'\r'));
    }

    void statusMapping_data()
    {
        QTest::addColumn<Method>("method");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("expectedError");

        QTest::newRow("GET 200") << Method::Get << 200 << 0;
        QTest::newRow("GET 204") << Method::Get << 204 << int(OrvelIO::NoContent);
        QTest::newRow("GET 304") << Method::Get << 304 << 0;
        QTest::newRow("GET 401") << Method::Get << 401 << int(OrvelIO::AccessDenied);
        QTest::newRow("GET 403") << Method::Get << 403 << int(OrvelIO::AccessDenied);
        QTest::newRow("GET 404") << Method::Get << 404 << int(OrvelIO::DoesNotExist);
        QTest::newRow("GET 410") << Method::Get << 410 << int(OrvelIO::DoesNotExist);
        QTest::newRow("GET 418") << Method::Get << 418 << int(OrvelIO::HttpError);
        QTest::newRow("GET 500") << Method::Get << 500 << int(OrvelIO::ServerError);
        QTest::newRow("PUT 201") << Method::Put << 201 << 0;
        QTest::newRow("PUT 204") << Method::Put << 204 << 0;
        QTest::newRow("PUT 409") << Method::Put << 409 << int(OrvelIO::Conflict);
        QTest::newRow("PUT 412") << Method::Put << 412 << int(OrvelIO::Conflict);
        QTest::newRow("PUT 415") << Method::Put << 415 << int(OrvelIO::HttpError);
        QTest::newRow("PUT 507") << Method::Put << 507 << int(OrvelIO::ServerError);
        QTest::newRow("DELETE 200") << Method::Delete << 200 << 0;
        QTest::newRow("DELETE 204") << Method::Delete << 204 << 0;
        QTest::newRow("DELETE 404") << Method::Delete << 404 << int(OrvelIO::DoesNotExist);
        QTest::newRow("DELETE 412") << Method::Delete << 412 << int(OrvelIO::Conflict);
        QTest::newRow("DELETE 423") << Method::Delete << 423 << int(OrvelIO::HttpError);
        QTest::newRow("DELETE 503") << Method::Delete << 503 << int(OrvelIO::ServerError);
        QTest::newRow("PROPFIND 207") << Method::PropFind << 207 << 0;
        QTest::newRow("PROPFIND 401") << Method::PropFind << 401 << 0;
        QTest::newRow("PROPFIND 404") << Method::PropFind << 404 << 0;
        QTest::newRow("PROPFIND 500") << Method::PropFind << 500 << 0;
        QTest::newRow("REPORT 403") << Method::Report << 403 << 0;
        QTest::newRow("REPORT 501") << Method::Report << 501 << 0;
        QTest::newRow("PROPPATCH 207") << Method::PropPatch << 207 << 0;
        QTest::newRow("PROPPATCH 409") << Method::PropPatch << 409 << 0;
    }

    void statusMapping()
    {
        QFETCH(Method, method);
        QFETCH(int, status);
        QFETCH(int, expectedError);
        const QByteArray body = status == 204 || status == 304 ? QByteArray() : QByteArray("answer body");
        m_server.enqueue(
            status, body, { { "Content-Type", "text/plain" }, { "X-Status", QByteArray::number(status) } });
        OrvelIO::SimpleJob *job = makeJob(method, m_server.url(u"/item%20one.ics"_s));
        job->addMetaData(u"PropagateHttpHeader"_s, u"true"_s);
        const TransferOutcome outcome = waitForOutcome(job);
        QCOMPARE(outcome.results, 1);
        QVERIFY(outcome.deleted);
        QCOMPARE(outcome.error, expectedError);
        QCOMPARE(outcome.meta(u"responsecode"_s), QString::number(status));
        QVERIFY(outcome.meta(u"HTTP-Headers"_s).contains(u"X-Status: "_s + QString::number(status)));
        if (expectedError && status != 204) {
            // The URL, then what the server said.
            const QStringList parts = outcome.errorText.split(u'\n');
            QCOMPARE(parts.size(), 2);
            QVERIFY2(parts.at(0).endsWith(u"/item one.ics"_s), qPrintable(outcome.errorText));
            QVERIFY2(parts.at(1).startsWith(QString::number(status) + u' '), qPrintable(parts.at(1)));
            QVERIFY2(parts.at(1).endsWith(u": answer body"_s), qPrintable(parts.at(1)));
            QVERIFY(OrvelIO::buildErrorString(outcome.error, outcome.errorText).contains(u"answer body"_s));
        } else if (status >= 400) {
            // A DAV request leaves the status to its caller, with the reason at hand.
            QVERIFY2(
                outcome.errorText.startsWith(QString::number(status) + u' '), qPrintable(outcome.errorText));
        }
        if (method != Method::Delete && status != 204 && status != 304) {
            QCOMPARE(outcome.data, "answer body");
        }
        QCOMPARE(m_server.requestCount(), 1);
    }

    void runsOnce_data()
    {
        QTest::addColumn<int>("startCalls"); // 0: only by itself
        QTest::addColumn<bool>("startLate"); // start() after the request went out
        QTest::newRow("by itself") << 0 << false;
        QTest::newRow("start() at once") << 1 << false;
        QTest::newRow("start() twice") << 2 << false;
        QTest::newRow("start() later") << 1 << true;
    }

    void runsOnce()
    {
        QFETCH(int, startCalls);
        QFETCH(bool, startLate);
        CannedResponse response = CannedResponse::multistatus("<x/>");
        response.delayMs = 100;
        m_server.enqueue(response);
        m_server.enqueue(CannedResponse::multistatus("<second/>"));
        OrvelIO::SimpleJob *job = makeJob(Method::PropFind, m_server.url(u"/once"_s));
        // Metadata given after creation still reaches the wire.
        job->addMetaData(u"customHTTPHeader"_s, u"X-After: created"_s);
        if (!startLate) {
            for (int i = 0; i < startCalls; ++i) {
                job->start();
            }
        } else {
            QVERIFY(m_server.waitForRequests(1));
            job->start();
        }
        const TransferOutcome outcome = waitForOutcome(job);
        QCOMPARE(outcome.results, 1);
        QCOMPARE(outcome.data, "<x/>");
        QTest::qWait(100);
        QCOMPARE(m_server.requestCount(), 1);
        QCOMPARE(m_server.requests().constFirst().header("X-After"), "created");
    }

    void failures_data()
    {
        QTest::addColumn<int>("action");
        QTest::addColumn<int>("expectedError");
        QTest::newRow("closed without answer")
            << int(CannedResponse::CloseWithoutAnswer) << int(OrvelIO::ConnectionBroken);
        QTest::newRow("closed after headers")
            << int(CannedResponse::CloseAfterHeaders) << int(OrvelIO::ConnectionBroken);
        QTest::newRow("body cut") << int(CannedResponse::CutBody) << int(OrvelIO::ConnectionBroken);
        QTest::newRow("never answers") << int(CannedResponse::NeverAnswer) << int(OrvelIO::TimedOut);
    }

    void failures()
    {
        QFETCH(int, action);
        QFETCH(int, expectedError);
        CannedResponse response;
        response.body = "0123456789abcdef";
        response.action = CannedResponse::Action(action);
        // A client may retry once on a fresh connection after an early close.
        for (int i = 0; i < 3; ++i) {
            m_server.enqueue(response);
        }
        for (Method method : { Method::Get, Method::PropFind }) {
            OrvelIO::SimpleJob *job = makeJob(method, m_server.url(u"/fail"_s, u"alice"_s, u"s3cret-pw"_s));
            job->setTimeout(1000ms);
            const TransferOutcome outcome = waitForOutcome(job);
            QCOMPARE(outcome.results, 1);
            QVERIFY(outcome.deleted);
            QCOMPARE(outcome.error, expectedError);
            QCOMPARE(outcome.errorText.section(u'\n', 0, 0), u"127.0.0.1"_s);
            QVERIFY(!OrvelIO::buildErrorString(outcome.error, outcome.errorText).contains(u"s3cret"_s));
            m_server.reset();
            for (int i = 0; i < 3; ++i) {
                m_server.enqueue(response);
            }
        }
    }

    // Less than 1 KiB in a whole timeout window is a drip, given up; more is
    // a slow but working server.
    void dripGivenUpSteadyKept_data()
    {
        QTest::addColumn<int>("bytesPer10ms");
        QTest::addColumn<int>("expectedError");
        QTest::newRow("one byte per 10 ms") << 1 << int(OrvelIO::TimedOut);
        QTest::newRow("64 bytes per 10 ms") << 64 << 0;
    }

    void dripGivenUpSteadyKept()
    {
        QFETCH(int, bytesPer10ms);
        QFETCH(int, expectedError);
        CannedResponse response;
        response.body = QByteArray(8000, 'x');
        response.action = CannedResponse::Drip;
        response.dripIntervalMs = 10;
        response.dripBytes = bytesPer10ms;
        m_server.enqueue(response);
        OrvelIO::SimpleJob *job = makeJob(Method::Get, m_server.url(u"/drip"_s));
        job->setTimeout(400ms);
        QElapsedTimer timer;
        timer.start();
        const TransferOutcome outcome = waitForOutcome(job, 60000);
        QCOMPARE(outcome.error, expectedError);
        if (expectedError) {
            // Far below the 80 s the one-byte drip would take, with room for a
            // loaded machine and the sanitizers.
            QVERIFY2(timer.elapsed() < 20000, qPrintable(QString::number(timer.elapsed())));
            const QString sentence = OrvelIO::buildErrorString(outcome.error, outcome.errorText);
            QVERIFY2(sentence.contains(u"timed out after 0.4 s"_s), qPrintable(sentence));
        } else {
            QCOMPARE(outcome.data, response.body);
            QVERIFY(timer.elapsed() > 400); // outlived several windows
        }
    }

    void defaultTimeout()
    {
        QCOMPARE(OrvelIO::defaultTimeout(), std::chrono::milliseconds(60s));
        OrvelIO::setDefaultTimeout(250ms);
        CannedResponse response;
        response.action = CannedResponse::NeverAnswer;
        m_server.enqueue(response);
        const TransferOutcome outcome = waitForOutcome(makeJob(Method::Delete, m_server.url(u"/slow"_s)));
        OrvelIO::setDefaultTimeout(60s);
        QCOMPARE(outcome.error, int(OrvelIO::TimedOut));
    }

    void connectionRefused()
    {
        quint16 port = 0;
        {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            port = probe.serverPort();
        }
        QUrl url(u"http://127.0.0.1/x"_s);
        url.setPort(port);
        url.setUserName(u"alice"_s);
        url.setPassword(u"s3cret-pw"_s);
        const TransferOutcome outcome = waitForOutcome(makeJob(Method::PropFind, url));
        QCOMPARE(outcome.results, 1);
        QCOMPARE(outcome.error, int(OrvelIO::CannotConnect));
        QCOMPARE(outcome.errorText, u"127.0.0.1"_s);
        QVERIFY(outcome.meta(u"responsecode"_s).isEmpty());
        QCOMPARE(outcome.url, url); // as given
        const QString sentence = OrvelIO::buildErrorString(outcome.error, outcome.errorText);
        QVERIFY(sentence.contains(u"127.0.0.1"_s));
        QVERIFY(!sentence.contains(u"s3cret"_s));
    }

    void tlsAgainstPlainServer()
    {
        // The handshake meets plain HTTP: a TLS failure, named by host.
        QTcpServer plain;
        QVERIFY(plain.listen(QHostAddress::LocalHost, 0));
        connect(&plain, &QTcpServer::newConnection, this, [&plain] {
            QTcpSocket *socket = plain.nextPendingConnection();
            socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        });
        QUrl url(u"https://alice:s3cret-pw@127.0.0.1/tls"_s);
        url.setPort(plain.serverPort());
        OrvelIO::addCaCertificates({}); // nothing to add: nothing changes
        const TransferOutcome outcome = waitForOutcome(makeJob(Method::PropFind, url));
        QCOMPARE(outcome.results, 1);
        QCOMPARE(outcome.error, int(OrvelIO::TlsFailure));
        QVERIFY2(outcome.errorText.startsWith(u"127.0.0.1"_s), qPrintable(outcome.errorText));
        QVERIFY(!outcome.errorText.contains(u"s3cret"_s));
    }

    void unusableUrls_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<int>("expectedError");
        QTest::newRow("ftp") << QUrl(u"ftp://alice:s3cret-pw@127.0.0.1/x"_s)
                             << int(OrvelIO::UnsupportedProtocol);
        QTest::newRow("no host") << QUrl(u"http:///x"_s) << int(OrvelIO::MalformedUrl);
        QTest::newRow("relative") << QUrl(u"/x"_s) << int(OrvelIO::MalformedUrl);
        QTest::newRow("empty") << QUrl() << int(OrvelIO::MalformedUrl);
    }

    void unusableUrls()
    {
        QFETCH(QUrl, url);
        QFETCH(int, expectedError);
        OrvelIO::SimpleJob *job = makeJob(Method::Get, url);
        QSignalSpy spy(job, &OrvelJob::result);
        job->start();
        QCOMPARE(spy.size(), 0); // never inside start()
        const TransferOutcome outcome = waitForOutcome(job);
        QCOMPARE(outcome.results, 1);
        QCOMPARE(outcome.error, expectedError);
        QVERIFY(!outcome.errorText.contains(u"s3cret"_s));
    }

    void kill_data()
    {
        QTest::addColumn<bool>("running");
        QTest::addColumn<bool>("withResult");
        QTest::newRow("before start, quietly") << false << false;
        QTest::newRow("before start, with result") << false << true;
        QTest::newRow("running, quietly") << true << false;
        QTest::newRow("running, with result") << true << true;
    }

    void kill()
    {
        QFETCH(bool, running);
        QFETCH(bool, withResult);
        CannedResponse response;
        response.action = CannedResponse::NeverAnswer;
        m_server.enqueue(response);
        OrvelIO::SimpleJob *job = makeJob(Method::Put, m_server.url(u"/k"_s));
        QPointer<OrvelIO::SimpleJob> watch(job);
        QSignalSpy spy(job, &OrvelJob::result);
        int error = -1;
        connect(job, &OrvelJob::result, this, [&error](OrvelJob *finished) {
            error = finished->error();
        });
        if (running) {
            QVERIFY(m_server.waitForRequests(1));
        }
        QVERIFY(job->kill(withResult ? OrvelJob::EmitResult : OrvelJob::Quietly));
        QCOMPARE(spy.size(), withResult ? 1 : 0);
        if (withResult) {
            QCOMPARE(error, int(OrvelJob::KilledJobError));
        }
        QTRY_VERIFY(watch.isNull());
        QTest::qWait(100);
        QCOMPARE(m_server.requestCount(), running ? 1 : 0);
    }

    void deletedWhileRunning()
    {
        // A parent going away takes a running request with it, without a result.
        CannedResponse response;
        response.action = CannedResponse::NeverAnswer;
        m_server.enqueue(response);
        auto *parent = new QObject;
        OrvelIO::SimpleJob *job = makeJob(Method::Get, m_server.url(u"/gone"_s));
        job->setParent(parent);
        QSignalSpy spy(job, &OrvelJob::result);
        QVERIFY(m_server.waitForRequests(1));
        delete parent;
        QTest::qWait(100);
        m_server.reset();
    }

    void requestOnAnotherThread()
    {
        // Each thread has its own managers; the result arrives on the job's
        // thread, and the thread's managers go with it.
        m_server.enqueue(200, "from a thread");
        QThread thread;
        QByteArray data;
        QThread *resultThread = nullptr;
        const QUrl url = m_server.url(u"/thread"_s);
        QObject context;
        context.moveToThread(&thread);
        thread.start();
        QMetaObject::invokeMethod(
            &context,
            [&] {
                OrvelIO::StoredTransferJob *job = OrvelIO::storedGet(url);
                QObject::connect(job, &OrvelJob::result, job, [&](OrvelJob *finished) {
                    data = static_cast<OrvelIO::StoredTransferJob *>(finished)->data();
                    resultThread = QThread::currentThread();
                    QThread::currentThread()->quit();
                });
            },
            Qt::QueuedConnection);
        QVERIFY(QTest::qWaitFor(
            [&] {
                return thread.isFinished();
            },
            10000));
        QCOMPARE(data, "from a thread");
        QCOMPARE(resultThread, &thread);
    }

    void errorSentences_data()
    {
        QTest::addColumn<int>("code");
        for (int code :
            { 1, 101, 102, 103, 104, 105, 106, 110, 111, 112, 113, 114, 115, 120, 121, 122, 123, 160 }) {
            QTest::newRow(qPrintable(QString::number(code))) << code;
        }
    }

    void errorSentences()
    {
        QFETCH(int, code);
        // Percent signs of an encoded URL must survive the substitution.
        const QString detail = u"http://127.0.0.1/a%2b%201/"_s;
        const QString sentence = OrvelIO::buildErrorString(code, detail);
        QVERIFY(!sentence.isEmpty());
        if (code != 1) {
            QVERIFY2(sentence.contains(detail), qPrintable(sentence));
        }
        QVERIFY(sentence != detail);
    }

    void errorSentenceSpecialCodes()
    {
        QCOMPARE(OrvelIO::buildErrorString(163, u"A sentence of its own."_s), u"A sentence of its own."_s);
        const QString unknown = OrvelIO::buildErrorString(4711, u"detail"_s);
        QVERIFY(unknown.contains(u"4711"_s));
        QVERIFY(unknown.contains(u"detail"_s));
    }

    // Last: this one leaves a cookie in the shared jar (for its own path only).
    void cookies_data()
    {
        QTest::addColumn<bool>("refuse");
        QTest::newRow("none") << true;
        QTest::newRow("default") << false;
    }

    void cookies()
    {
        QFETCH(bool, refuse);
        const QString path = refuse ? u"/cookies-none"_s : u"/cookies-default"_s;
        m_server.enqueue(200, "ok", { { "Set-Cookie", "session=abc; Path=" + path.toLatin1() } });
        m_server.enqueue(200, "ok");
        for (int i = 0; i < 2; ++i) {
            OrvelIO::SimpleJob *job = makeJob(Method::Get, m_server.url(path));
            if (refuse) {
                job->addMetaData(u"cookies"_s, u"none"_s);
            }
            QCOMPARE(waitForOutcome(job).error, 0);
        }
        QCOMPARE(m_server.requestCount(), 2);
        QCOMPARE(m_server.requests().at(1).hasHeader("Cookie"), !refuse);
    }

    // A big answer sent at once is still handed over a slice at a time,
    // with the event loop free in between: something posted when its first
    // bytes came runs long before its end (a sync starts its next request
    // then). Everything arrives, in order.
    void streamedAnswerTakesTurns()
    {
        QByteArray body = "<multistatus xmlns=\"DAV:\">";
        while (body.size() < (4 << 20))
            body += "<response><href>/c/" + QByteArray::number(body.size()) + "</href></response>";
        body += "</multistatus>";
        m_server.enqueue(CannedResponse::multistatus(body));
        OrvelIO::DavJob *job = OrvelIO::davReport(m_server.url(u"/c/"_s), u"<x/>"_s, u"1"_s);
        QByteArray consumed;
        qsizetype consumedWhenPostedRan = -1;
        QObject context;
        job->setBodyConsumer([&](const QByteArray &chunk) {
            if (consumed.isEmpty()) {
                QMetaObject::invokeMethod(
                    &context,
                    [&] {
                        consumedWhenPostedRan = consumed.size();
                    },
                    Qt::QueuedConnection);
            }
            consumed += chunk;
        });
        const TransferOutcome outcome = waitForOutcome(job);
        QCOMPARE(outcome.error, 0);
        QCOMPARE(consumed, body);
        QVERIFY2(consumedWhenPostedRan >= 0 && consumedWhenPostedRan <= body.size() / 2,
            qPrintable(QString::number(consumedWhenPostedRan)));
    }

private:
    ScriptedServer m_server;
};

QTEST_GUILESS_MAIN(TestOrvelTransfer)
#include "tst_orveltransfer.moc"
