// Conditional DELETE of an item: success paths, items already gone, failures
// and the fetch of the server's copy on a conflict.
#include "itemjobtesthelpers.h"

#include <Quenor/davitemdeletejob.h>

#include <Orvel/orvelio.h>

using namespace Qt::StringLiterals;
using namespace Quenor;
using namespace QuenorTest;
using namespace ItemJobTest;

// These tests run DavItemDeleteJob against a scripted server and check the outcome together with
// the requests sent. The DELETE carries the item's etag as If-Match, so the server can refuse it
// with 412 if its copy has changed. Only that status leads to a second request, a GET whose result
// is reported through freshItem() and freshResponseCode(). A GET that finds the item gone turns
// the conflict into success. Answers queued without a matcher are listed in the order of the
// requests, DELETE first.
class TestItemDeleteJob : public QObject
{
    Q_OBJECT

private:
    // The path has a space in it, so every test also passes through URL encoding. The etag
    // includes its quotes, as it does in the header.
    static DavItem itemOn(const ScriptedServer &server, const QString &etag = u"\"e1\""_s)
    {
        return DavItem(DavUrl(server.url(u"/cal/ev 1.ics"_s, user, password), CalDav), u"text/calendar"_s,
            "BEGIN:VCALENDAR", etag);
    }

private Q_SLOTS:
    void outcomes_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("latestResponseCode");
        QTest::addColumn<bool>("retry");
        // Success rows expect 0 as the response code, whichever status the server sent. This holds
        // for 404 and 410 too, so a caller cannot tell "deleted" from "was already gone" by it.
        QTest::newRow("204") << 204 << 0 << 0 << false;
        QTest::newRow("200") << 200 << 0 << 0 << false;
        // Already gone counts as deleted.
        QTest::newRow("404") << 404 << 0 << 0 << false;
        QTest::newRow("410") << 410 << 0 << 0 << false;
        QTest::newRow("500") << 500 << int(ErrItemDelete) << 500 << false;
        // Of the failures here, only 503 is expected to be worth a retry, as it stands for a
        // temporary state; 500 and 403 are not.
        QTest::newRow("503") << 503 << int(ErrItemDelete) << 503 << true;
        QTest::newRow("403") << 403 << int(ErrItemDelete) << 403 << false;
    }

    void outcomes()
    {
        QFETCH(int, status);
        QFETCH(int, error);
        QFETCH(int, latestResponseCode);
        QFETCH(bool, retry);
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(answer(status));

        auto job = keep(new DavItemDeleteJob(itemOn(server)));
        QVERIFY(runJob(job.get()));

        QCOMPARE(job->error(), error);
        QCOMPARE(job->latestResponseCode(), latestResponseCode);
        QCOMPARE(job->canRetryLater(), retry);
        QVERIFY(!job->hasConflict());
        // -1 stands for "no fetch was made" and differs from any HTTP status. The fresh item has
        // an empty URL in that case.
        QCOMPARE(job->freshResponseCode(), -1);
        QVERIFY(job->freshItem().url().url().isEmpty());
        if (error != 0) {
            QVERIFY2(job->errorText().contains(u"has not been deleted"_s), qPrintable(job->errorText()));
            QVERIFY(job->errorText().contains(QString::number(status)));
        }

        // No conflict fetch on any of these.
        QCOMPARE(server.requestCount(), 1);
        const RecordedRequest request = server.requests().at(0);
        QCOMPARE(request.method, "DELETE");
        // A request line cannot contain a bare space, so the path is compared here in its decoded
        // form.
        QCOMPARE(request.path(), "/cal/ev 1.ics");
        QCOMPARE(request.header("If-Match"), "\"e1\"");
        QCOMPARE(request.header("Authorization"), basicAuth);
    }

    // RFC 9110, 13.1.1 has no empty If-Match: without an etag there is no
    // condition at all.
    void emptyEtagSendsNoCondition()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(answer(204));
        auto job = keep(new DavItemDeleteJob(itemOn(server, QString())));
        QVERIFY(runJob(job.get()));
        QCOMPARE(job->error(), 0);
        const RecordedRequest request = server.requests().at(0);
        QCOMPARE(request.method, "DELETE");
        QVERIFY(!request.hasHeader("If-Match"));
    }

    void conflictFetchesServerCopy()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueueFor(ScriptedServer::matching("DELETE", "/cal/ev 1.ics"), answer(412));
        server.enqueueFor(ScriptedServer::matching("GET", "/cal/ev 1.ics"),
            answer(200, "theirs", { { "ETag", "\"e2\"" }, { "Content-Type", "text/calendar" } }));

        auto job = keep(new DavItemDeleteJob(itemOn(server)));
        // The signal is watched directly instead of through runJob(), so that its emissions can be
        // counted. The spy is set up before start() and so misses none.
        QSignalSpy spy(job.get(), &OrvelJob::result);
        job->start();
        // Returns at the first result or after 15 seconds. If the job reported before its GET was
        // done, the checks of the fresh item below would fail.
        QVERIFY(spy.wait(15000));

        QCOMPARE(job->error(), int(ErrItemDelete));
        QVERIFY(job->hasConflict());
        QCOMPARE(job->latestResponseCode(), 412);
        QCOMPARE(job->freshResponseCode(), 200);
        const DavItem fresh = job->freshItem();
        QCOMPARE(fresh.data(), "theirs");
        QCOMPARE(fresh.etag(), u"\"e2\""_s);
        QCOMPARE(fresh.contentType(), u"text/calendar"_s);
        QCOMPARE(fresh.url().url(), itemOn(server).url().url());

        // The result came once, after the GET.
        QCOMPARE(spy.count(), 1);
        QCOMPARE(server.requestCount(), 2);
        const RecordedRequest get = server.requests().at(1);
        QCOMPARE(get.method, "GET");
        QCOMPARE(get.header("Authorization"), basicAuth);
    }

    void conflictWithFailedFetch()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(answer(412));
        // Meets the GET that follows the 412. The delete error and the conflict stay as they are,
        // and the failure of the fetch is visible only in freshResponseCode().
        server.enqueue(answer(500));

        auto job = keep(new DavItemDeleteJob(itemOn(server)));
        QVERIFY(runJob(job.get()));
        QCOMPARE(job->error(), int(ErrItemDelete));
        QVERIFY(job->hasConflict());
        QCOMPARE(job->freshResponseCode(), 500);
        // A conflict does not guarantee a server copy: callers have to check freshResponseCode()
        // or the URL before they use freshItem().
        QVERIFY(job->freshItem().url().url().isEmpty());
        QVERIFY(job->freshItem().data().isEmpty());
    }

    // Servers such as SabreDAV answer the conditional DELETE of a missing
    // item with 412; the fetch then finds it gone, which is what was asked.
    void conflictOnGoneItemIsSuccess_data()
    {
        QTest::addColumn<int>("fetchStatus");
        QTest::newRow("404") << 404;
        QTest::newRow("410") << 410;
    }

    void conflictOnGoneItemIsSuccess()
    {
        QFETCH(int, fetchStatus);
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(answer(412));
        server.enqueue(answer(fetchStatus));

        auto job = keep(new DavItemDeleteJob(itemOn(server)));
        QVERIFY(runJob(job.get()));
        QCOMPARE(job->error(), 0);
        QVERIFY(job->errorText().isEmpty());
        // The 412 alone would be a conflict; the GET takes it back. Only freshResponseCode() still
        // shows that a second request was needed.
        QVERIFY(!job->hasConflict());
        QCOMPARE(job->freshResponseCode(), fetchStatus);
        QCOMPARE(server.requestCount(), 2);
        QCOMPARE(server.requests().at(1).method, "GET");
    }

    void lineBreakInEtagIsNotSent()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        DavItem item = itemOn(server);
        // Sent as it is, the line break would end the If-Match header and turn the rest into a
        // header of its own. The job has to fail before it sends anything.
        item.setEtag(u"\"e1\"\r\nX-Injected: 1"_s);
        auto job = keep(new DavItemDeleteJob(item));
        QVERIFY(runJob(job.get()));
        QCOMPARE(job->error(), int(ErrItemDelete));
        QCOMPARE(job->davError().jobErrorCode(), int(OrvelIO::InvalidHeader));
        QVERIFY2(job->errorText().contains(u"If-Match"_s), qPrintable(job->errorText()));
        // The job has already ended, so the event loop gets another 50 ms in which a stray request
        // could still reach the server. Only then do the zero counts mean something.
        QTest::qWait(50);
        QCOMPARE(server.requestCount(), 0);
        QCOMPARE(server.challengedRequests(), 0);
    }
};

QTEST_GUILESS_MAIN(TestItemDeleteJob)
#include "tst_itemdeletejob.moc"
