// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// Fetching one item with GET: content, content type, etag and failures.
#include "itemjobtesthelpers.h"

#include <Quenor/davitemfetchjob.h>

using namespace Qt::StringLiterals;
using namespace Quenor;
using namespace QuenorTest;
using namespace ItemJobTest;

// These tests fetch a single item by GET and compare the item held by the job before and after. On
// success the content, content type and etag all come from the answer, while the URL stays as
// given. On failure the item must remain exactly what the caller passed in. The given items
// therefore hold values that differ from the server's, so a mix of old and new would show.
class TestItemFetchJob : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void fetchesContentAndEtag_data()
    {
        QTest::addColumn<HeaderList>("headers");
        QTest::addColumn<QString>("etag");
        QTest::newRow("quoted") << HeaderList { { "ETag", "\"abc\"" } } << u"\"abc\""_s;
        // Header names are case-insensitive in HTTP, so "etag" must be found as well. The W/
        // prefix, the quotes and the space inside belong to the value and are kept unchanged.
        QTest::newRow("lower-case name, weak tag")
            << HeaderList { { "etag", "W/\"w 1\"" } } << u"W/\"w 1\""_s;
        // Without an ETag header the result must be empty. Keeping the given "old" would pair the
        // new content with the etag of another version.
        QTest::newRow("none") << HeaderList {} << QString();
    }

    void fetchesContentAndEtag()
    {
        QFETCH(HeaderList, headers);
        QFETCH(QString, etag);
        ScriptedServer server;
        QVERIFY(server.listen());
        // Added for every row, after the row's own etag header. The charset parameter has to
        // survive in contentType().
        headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("text/calendar; charset=utf-8")));
        server.enqueue(answer(200, "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", headers));

        const DavUrl url(server.url(u"/cal/a b.ics"_s, user, password), CalDav);
        // The old content and etag must not survive the fetch.
        auto job = keep(new DavItemFetchJob(DavItem(url, u"text/plain"_s, "old", u"\"old\""_s)));
        QVERIFY(runJob(job.get()));

        QCOMPARE(job->error(), 0);
        // The fetch job reports 200 on success, whereas the create, modify and delete jobs leave
        // the code at 0.
        QCOMPARE(job->latestResponseCode(), 200);
        const DavItem item = job->item();
        QCOMPARE(item.data(), "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n");
        QCOMPARE(item.contentType(), u"text/calendar; charset=utf-8"_s);
        QCOMPARE(item.etag(), etag);
        QCOMPARE(item.url().url(), url.url());

        QCOMPARE(server.requestCount(), 1);
        const RecordedRequest request = server.requests().at(0);
        QCOMPARE(request.method, "GET");
        QCOMPARE(request.path(), "/cal/a b.ics");
        // Only the prefix is compared, so the test does not depend on what follows the slash.
        QVERIFY(request.header("User-Agent").startsWith("Quenor/"));
        QCOMPARE(request.header("Authorization"), basicAuth);
        QVERIFY(!request.hasHeader("Cookie"));
    }

    void failures_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("shortText");
        QTest::addColumn<bool>("retry");
        QTest::newRow("404") << 404 << u"Resource not found"_s << false;
        QTest::newRow("403") << 403 << u"Access forbidden"_s << false;
        // 401 and 503 are the retryable rows: other credentials or a later attempt may help. 500
        // shares its short text with 503 but is not retryable, so the text says nothing about a
        // retry.
        QTest::newRow("401") << 401 << u"Invalid username/password"_s << true;
        QTest::newRow("500") << 500 << u"HTTP error"_s << false;
        QTest::newRow("503") << 503 << u"HTTP error"_s << true;
    }

    void failures()
    {
        QFETCH(int, status);
        QFETCH(QString, shortText);
        QFETCH(bool, retry);
        ScriptedServer server;
        QVERIFY(server.listen());
        // The error answer has a body and an etag of its own. If the job copied them before
        // looking at the status, the item would end up with "nope" and "e2" in place of "mine" and
        // "e1".
        server.enqueue(answer(status, "nope", { { "ETag", "\"e2\"" } }));

        const DavItem given(
            DavUrl(server.url(u"/i.ics"_s, user, password), CalDav), u"text/calendar"_s, "mine", u"\"e1\""_s);
        auto job = keep(new DavItemFetchJob(given));
        QVERIFY(runJob(job.get()));

        QCOMPARE(job->error(), int(ErrRequest));
        QCOMPARE(job->latestResponseCode(), status);
        QCOMPARE(job->canRetryLater(), retry);
        QVERIFY(!job->hasConflict());
        QVERIFY2(job->errorText().contains(shortText), qPrintable(job->errorText()));
        QVERIFY(job->errorText().contains(QString::number(status)));
        // The URL in the item contains the password, so an error text that quoted the full URL
        // would show it.
        QVERIFY(!job->errorText().contains(password));
        // The item is left as it was given.
        QCOMPARE(job->item().data(), "mine");
        QCOMPARE(job->item().etag(), u"\"e1\""_s);
        QCOMPARE(job->item().contentType(), u"text/calendar"_s);
    }

    void noAnswer()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        CannedResponse close;
        close.action = CannedResponse::CloseWithoutAnswer;
        // The network stack retries an idempotent GET on a fresh connection.
        for (int i = 0; i < 3; ++i) {
            // With three such answers, a first attempt and two repeats each find the connection
            // closed instead of an empty queue.
            server.enqueue(close);
        }
        auto job = keep(new DavItemFetchJob(DavItem(DavUrl(server.url(u"/i.ics"_s), CalDav), {}, {}, {})));
        QVERIFY(runJob(job.get()));
        QCOMPARE(job->error(), int(ErrRequest));
        // No HTTP answer arrived, so there is no status to report. The reason is in davError(),
        // and callers must not read 0 as success here.
        QCOMPARE(job->latestResponseCode(), 0);
        QVERIFY(job->canRetryLater());
        QVERIFY(job->davError().jobErrorCode() != 0);
    }
};

QTEST_GUILESS_MAIN(TestItemFetchJob)
#include "tst_itemfetchjob.moc"
