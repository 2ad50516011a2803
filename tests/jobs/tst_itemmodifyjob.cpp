// Conditional PUT of an existing item: the request, the etag learnt
// afterwards, the server's Location, and the conflict path.
#include "itemjobtesthelpers.h"

#include <Quenor/davitemmodifyjob.h>

using namespace Qt::StringLiterals;
using namespace Quenor;
using namespace QuenorTest;
using namespace ItemJobTest;

// These tests run DavItemModifyJob and check how the caller's item, the server's copy and the
// requests relate. The PUT sends the known etag as If-Match, and the answer decides the next step.
// After success, a GET reads the new etag unless the PUT answer already gave one that may be used.
// After a 412, a GET fetches the server's version into freshItem(), while item() keeps the
// caller's. Other failures end the job after the PUT. Both GETs look alike on the wire, so
// freshResponseCode() tells them apart: it stays at -1 unless the conflict fetch ran.
class TestItemModifyJob : public QObject
{
    Q_OBJECT

private:
    // The content type has a parameter, so the tests can see that it is sent whole. The etag can
    // be replaced by an empty string to get a PUT without a condition.
    static DavItem itemOn(const ScriptedServer &server, const QString &etag = u"\"e1\""_s)
    {
        return DavItem(DavUrl(server.url(u"/cal/ev1.ics"_s, user, password), CalDav),
            u"text/calendar; charset=utf-8"_s, "BEGIN:VCALENDAR\r\nmine\r\nEND:VCALENDAR\r\n", etag);
    }

private Q_SLOTS:
    void successLearnsNewEtag()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueueFor(ScriptedServer::matching("PUT", "/cal/ev1.ics"), answer(204));
        server.enqueueFor(
            ScriptedServer::matching("GET", "/cal/ev1.ics"), answer(200, "x", { { "ETag", "\"e2\"" } }));

        const DavItem given = itemOn(server);
        auto job = keep(new DavItemModifyJob(given));
        // The URL is available before the start. After a Location header it can be another one, as
        // locationWithAbsolutePath() shows.
        QCOMPARE(job->itemUrl(), given.url().url());
        QVERIFY(runJob(job.get()));

        QCOMPARE(job->error(), 0);
        // As with the other writing jobs, success gives 0 and not the 204 of the server.
        QCOMPARE(job->latestResponseCode(), 0);
        // No conflict fetch ran.
        QCOMPARE(job->freshResponseCode(), -1);
        QCOMPARE(job->item().etag(), u"\"e2\""_s);
        QCOMPARE(job->item().url().url(), given.url().url());
        // The content stays the caller's, not what the GET returned.
        QCOMPARE(job->item().data(), given.data());

        QCOMPARE(server.requestCount(), 2);
        const RecordedRequest put = server.requests().at(0);
        QCOMPARE(put.method, "PUT");
        QCOMPARE(put.body, given.data());
        QCOMPARE(put.header("Content-Type"), "text/calendar; charset=utf-8");
        // Ties the PUT to the version the caller last saw. If-None-Match belongs to creating an
        // item and would contradict it.
        QCOMPARE(put.header("If-Match"), "\"e1\"");
        QVERIFY(!put.hasHeader("If-None-Match"));
        QCOMPARE(put.header("Authorization"), basicAuth);
        const RecordedRequest get = server.requests().at(1);
        QCOMPARE(get.method, "GET");
        QCOMPARE(get.path(), "/cal/ev1.ics");
        QCOMPARE(get.header("Authorization"), basicAuth);
    }

    // RFC 9110, 13.1.1 has no empty If-Match: without an etag there is no
    // condition at all, and the content type still goes.
    void emptyEtagSendsNoCondition()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(answer(204));
        // The second answer is for the etag GET, which runs after an unconditional PUT too. The
        // item then has "e2", and the next change can be conditional again.
        server.enqueue(answer(200, "x", { { "ETag", "\"e2\"" } }));
        auto job = keep(new DavItemModifyJob(itemOn(server, QString())));
        QVERIFY(runJob(job.get()));
        QCOMPARE(job->error(), 0);
        const RecordedRequest put = server.requests().at(0);
        QCOMPARE(put.method, "PUT");
        QVERIFY(!put.hasHeader("If-Match"));
        QCOMPARE(put.header("Content-Type"), "text/calendar; charset=utf-8");
        QCOMPARE(job->item().etag(), u"\"e2\""_s);
    }

    void locationWithAbsolutePath()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(answer(201, QByteArray(), { { "Location", "/cal/moved.ics" } }));
        // The etag is offered only at the new path. Asking for /cal/ev1.ics would give the etag of
        // a resource that the item no longer points to.
        server.enqueueFor(
            ScriptedServer::matching("GET", "/cal/moved.ics"), answer(200, "x", { { "ETag", "\"e3\"" } }));

        auto job = keep(new DavItemModifyJob(itemOn(server)));
        QVERIFY(runJob(job.get()));
        QCOMPARE(job->error(), 0);
        QCOMPARE(job->item().url().url(), server.url(u"/cal/moved.ics"_s, user, password));
        // Both item() and itemUrl() follow the Location, and the login is kept because the origin
        // is the same.
        QCOMPARE(job->itemUrl(), server.url(u"/cal/moved.ics"_s, user, password));
        QCOMPARE(job->item().etag(), u"\"e3\""_s);
        QCOMPARE(server.requests().at(1).header("Authorization"), basicAuth);
    }

    void locationOnAnotherOriginGetsNoCredentials()
    {
        ScriptedServer server;
        ScriptedServer other;
        QVERIFY(server.listen());
        QVERIFY(other.listen());
        // The second server differs only in its port, which is enough to make it another origin.
        // The Location is built without a login.
        server.enqueue(
            answer(201, QByteArray(), { { "Location", other.url(u"/elsewhere.ics"_s).toEncoded() } }));
        other.enqueue(answer(200, "x", { { "ETag", "\"e4\"" } }));

        auto job = keep(new DavItemModifyJob(itemOn(server)));
        QVERIFY(runJob(job.get()));
        QCOMPARE(job->error(), 0);
        // The item moves to the other origin and loses its login: the URL must equal the bare one.
        // A later job for this item would have no credentials from it.
        QCOMPARE(job->item().url().url(), other.url(u"/elsewhere.ics"_s));
        QCOMPARE(job->item().etag(), u"\"e4\""_s);
        QCOMPARE(other.requestCount(), 1);
        QVERIFY(!other.requests().at(0).hasHeader("Authorization"));
    }

    void conflictFetchesServerCopy()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueueFor(ScriptedServer::matching("PUT", "/cal/ev1.ics"), answer(412));
        server.enqueueFor(ScriptedServer::matching("GET", "/cal/ev1.ics"),
            answer(200, "theirs", { { "ETag", "\"e9\"" }, { "Content-Type", "text/calendar" } }));

        const DavItem given = itemOn(server);
        auto job = keep(new DavItemModifyJob(given));
        QVERIFY(runJob(job.get()));

        QCOMPARE(job->error(), int(ErrItemModify));
        QVERIFY(job->hasConflict());
        QCOMPARE(job->latestResponseCode(), 412);
        // Sending the same PUT again would carry the same old etag and meet the same 412, so a
        // conflict is not offered for a retry.
        QVERIFY(!job->canRetryLater());
        QVERIFY2(job->errorText().contains(u"was not modified"_s), qPrintable(job->errorText()));
        // After a conflict the job holds both versions: freshItem() has "theirs" with "e9", and
        // item() still has the caller's content with "e1". A caller can compare them before trying
        // again with the newer etag.
        QCOMPARE(job->freshResponseCode(), 200);
        QCOMPARE(job->freshItem().data(), "theirs");
        QCOMPARE(job->freshItem().etag(), u"\"e9\""_s);
        // The caller's item is untouched.
        QCOMPARE(job->item().etag(), given.etag());
        QCOMPARE(job->item().data(), given.data());
        QCOMPARE(server.requestCount(), 2);
    }

    void conflictWithFailedFetch()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(answer(412));
        // Answers the conflict fetch. latestResponseCode() must keep the 412 of the PUT, and the
        // 500 may appear only in freshResponseCode().
        server.enqueue(answer(500));
        auto job = keep(new DavItemModifyJob(itemOn(server)));
        QVERIFY(runJob(job.get()));
        QCOMPARE(job->error(), int(ErrItemModify));
        QCOMPARE(job->latestResponseCode(), 412);
        QCOMPARE(job->freshResponseCode(), 500);
        // The body and status of a failed fetch do not make a server copy, so the fresh item stays
        // empty even though hasConflict() may be true.
        QVERIFY(job->freshItem().url().url().isEmpty());
    }

    void failureWithoutConflict()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(answer(500));
        auto job = keep(new DavItemModifyJob(itemOn(server)));
        QVERIFY(runJob(job.get()));
        QCOMPARE(job->error(), int(ErrItemModify));
        QCOMPARE(job->latestResponseCode(), 500);
        QVERIFY(!job->hasConflict());
        // No conflict fetch ran.
        QCOMPARE(job->freshResponseCode(), -1);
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
        HeaderList headers;
        // Rows with an empty etag leave the header out, which is the case where the job has
        // nothing to take from the PUT answer.
        if (!etag.isEmpty()) {
            headers.append({ "ETag", etag });
        }
        server.enqueueFor(
            ScriptedServer::matching("PUT", "/cal/ev1.ics"), answer(204, QByteArray(), headers));
        server.enqueueFor(
            ScriptedServer::matching("GET", "/cal/ev1.ics"), answer(200, "x", { { "ETag", "\"g1\"" } }));

        const DavItem given = itemOn(server);
        auto job = keep(new DavItemModifyJob(given));
        // Must come before runJob(), since it governs how the answer to the PUT is used.
        job->setEtagFromAnswer(take);
        QVERIFY(runJob(job.get()));
        QCOMPARE(job->error(), 0);
        QCOMPARE(job->latestResponseCode(), 0);
        // Where the row says "taken", the value comes from the PUT answer; otherwise it is "g1"
        // from the GET. The count below confirms it with one request or two.
        QCOMPARE(job->item().etag(), taken ? QString::fromLatin1(etag) : u"\"g1\""_s);
        QCOMPARE(job->item().data(), given.data());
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
        // The status 207 is a 2xx code, but the body says that the change was refused. The job
        // must not go on to read an etag as it does after a success.
        server.enqueue(CannedResponse::multistatus(body));
        const DavItem given = itemOn(server);
        auto job = keep(new DavItemModifyJob(given));
        QVERIFY(runJob(job.get()));
        QCOMPARE(job->error(), int(ErrItemModify));
        QCOMPARE(job->latestResponseCode(), responseCode);
        // A refusal, not a changed item: no server copy is fetched.
        QVERIFY(!job->hasConflict());
        // No conflict fetch ran.
        QCOMPARE(job->freshResponseCode(), -1);
        QVERIFY(job->freshItem().url().url().isEmpty());
        QVERIFY2(job->errorText().contains(u"was not modified"_s), qPrintable(job->errorText()));
        QVERIFY2(job->errorText().contains(said), qPrintable(job->errorText()));
        // The refused PUT changed nothing on the server, so the old etag is still the right one
        // for the next attempt.
        QCOMPARE(job->item().etag(), given.etag());
        QCOMPARE(server.requestCount(), 1);
    }

    void failedEtagFetchClearsEtag()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(answer(204));
        // Meets the etag GET after a successful PUT. The change is stored, so the job still ends
        // without an error.
        server.enqueue(answer(404));
        auto job = keep(new DavItemModifyJob(itemOn(server)));
        QVERIFY(runJob(job.get()));
        QCOMPARE(job->error(), 0);
        QCOMPARE(job->latestResponseCode(), 0);
        // The old "e1" names the version that the PUT has just replaced; kept, it would make the
        // next If-Match fail with 412. The price of an empty etag is that the next modify goes out
        // without a condition, as in emptyEtagSendsNoCondition().
        QVERIFY(job->item().etag().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestItemModifyJob)
#include "tst_itemmodifyjob.moc"
