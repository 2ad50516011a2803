// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// Servers that answer without end or send items of any size: every job ends
// with an error that names the bound, stops reading, and keeps its memory
// bounded; a single oversized item is a failed item, not a failed job.
#include "addresssanitizer.h"
#include "hostileserver.h"

#include <Quenor/davcollectionsfetchjob.h>
#include <Quenor/davitemfetchjob.h>
#include <Quenor/davitemsfetchjob.h>
#include <Quenor/davitemslistjob.h>
#include <Quenor/davitemsqueryjob.h>
#include <Quenor/davsynccollectionjob.h>
#include <Quenor/etagcache.h>

#include <Orvel/orvelio.h>

#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <malloc.h>
#include <sys/resource.h>

using namespace Qt::StringLiterals;
using namespace Quenor;
using QuenorTest::HostileServer;
using QuenorTest::RecordedRequest;

namespace {

// Drives the fetching jobs against a server whose answers are made chunk by chunk as they are
// sent, and checks how each job stops or copes. The builders prepare the start of an answer and a
// generator for the rest: endless() never finishes, withBigItem() closes its document after one
// large item. The tests start a job, wait for its result, compare error and text with the bound in
// force, and in several cases ask the server how much it generated or whether its answer was
// abandoned. Memory is measured for the whole process, so the server's share counts too.
const QByteArray namespaces = R"(xmlns:c="urn:ietf:params:xml:ns:caldav")";

// The number goes into the UID, so event 7 has the UID e7 and fits the /cal/e7.ics that
// itemResponse() puts around it.
QByteArray event(qint64 n)
{
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:e" + QByteArray::number(n)
        + "\r\nDTSTART:20260101T100000Z\r\nSUMMARY:endless\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// For 7 this gives /cal/e7.ics with the quoted ETag "7". Without data the calendar-data element is
// left out altogether rather than sent empty.
QByteArray itemResponse(qint64 n, bool withData)
{
    return "<d:response><d:href>/cal/e" + QByteArray::number(n)
        + ".ics</d:href><d:propstat><d:prop><d:getetag>\"" + QByteArray::number(n) + "\"</d:getetag>"
        + (withData ? "<c:calendar-data>" + event(n) + "</c:calendar-data>" : QByteArray())
        + "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
}

QByteArray collectionResponse(qint64 n)
{
    return "<d:response><d:href>/cal/c" + QByteArray::number(n)
        + "/</d:href><d:propstat><d:prop><d:displayname>c</d:displayname><d:resourcetype><d:collection/>"
          "<c:calendar/></d:resourcetype></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
          "</d:response>";
}

// A multistatus that never ends: 100 responses a chunk, made by `response`.
HostileServer::Answer endless(const std::function<QByteArray(qint64)> &response)
{
    HostileServer::Answer answer = HostileServer::multistatus({}, namespaces);
    // Cuts off the closing tag, so that the generated responses land inside the root element.
    answer.body.chop(QByteArrayView("</d:multistatus>").size());
    // Chunk 3 holds responses 300 to 399, so numbers neither repeat nor leave gaps. An empty chunk
    // is what ends an answer in withBigItem(); this generator never returns one. The builder is
    // captured by value because the generator runs after endless() has returned.
    answer.generate = [response](qint64 chunk) -> QByteArray {
        QByteArray out;
        for (qint64 i = chunk * 100; i < (chunk + 1) * 100; ++i)
            out += response(i);
        return out;
    };
    return answer;
}

// A multistatus with a small item and one of `bigBytes` bytes of data, made as it is sent.
HostileServer::Answer withBigItem(qint64 bigBytes)
{
    HostileServer::Answer answer = HostileServer::multistatus({}, namespaces);
    answer.body.chop(QByteArrayView("</d:multistatus>").size());
    answer.body += itemResponse(1, true)
        + "<d:response><d:href>/cal/big.ics</d:href><d:propstat><d:prop><d:getetag>\"big\"</d:getetag>"
          "<c:calendar-data>BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:big\r\n";
    const QByteArray line = "DESCRIPTION:" + QByteArray(1000, 'x') + "\r\n";
    // Rounds up to whole lines of 1014 bytes (12 + 1000 + 2). For 3 MiB, 3145728 bytes give 3103
    // lines.
    const qint64 lines = (bigBytes + line.size() - 1) / line.size();
    answer.generate = [line, lines](qint64 chunk) -> QByteArray {
        constexpr qint64 perChunk = 128;
        // With 3103 lines, chunks 0 to 23 carry 128 lines each. Chunk 24 is the closing part,
        // because 25 * 128 = 3200 is more than 3103, and chunk 25 is empty and ends the answer.
        // Only full chunks of lines go out, here 3072 lines or 3115008 bytes, so the item may fall
        // short of the requested size by less than one chunk.
        if (chunk * perChunk > lines)
            return QByteArray();
        // The end of the event, the second small item and the closing tag come as one chunk. The
        // generator in oversizedItem() that adds a sync token relies on finding the closing tag
        // whole at the end of a chunk.
        if ((chunk + 1) * perChunk > lines)
            return QByteArray(
                       "END:VEVENT\r\nEND:VCALENDAR\r\n</c:calendar-data></d:prop><d:status>HTTP/1.1 200 "
                       "OK</d:status></d:propstat></d:response>")
                + itemResponse(2, true) + "</d:multistatus>";
        return line.repeated(perChunk);
    };
    return answer;
}

// A response of the smallest kind a job keeps something of: what is kept
// then costs the most for the bytes that came.
// `relative`: an href that is no absolute path, which an item keeps as a
// URL of its own.
QByteArray tinyResponse(qint64 n, bool collection, bool relative)
{
    // Base 36 keeps the names short: 1000 becomes "rs". An item's ETag is the same name again, so
    // it adds few bytes as well.
    const QByteArray name = (relative ? "" : "/cal/") + QByteArray::number(n, 36);
    if (collection)
        return "<d:response><d:href>" + name
            + "/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/><c:calendar/></d:resourcetype>"
              "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
    return "<d:response><d:href>" + name + "</d:href><d:propstat><d:prop><d:getetag>" + name
        + "</d:getetag></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
}

// The same for a sync-collection report: a removal keeps its href alone.
QByteArray removalResponse(qint64 n)
{
    return "<d:response><d:href>" + QByteArray::number(n, 36)
        + "</d:href><d:status>HTTP/1.1 404 Not Found</d:status></d:response>";
}

// Bytes the process holds from malloc, in every arena and in mappings of
// their own.
qint64 heapInUse()
{
    // Large blocks get mappings of their own, which hblkhd counts, and uordblks has the rest, so
    // either one alone would miss part. The fields of mallinfo2 are size_t; those of the older
    // mallinfo are int and wrap on large heaps.
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks + info.hblkhd);
}

qint64 maxRssBytes()
{
    // Linux gives ru_maxrss in KiB, hence the factor. It is a high-water mark that does not fall
    // when memory is freed, so whatever ran earlier in the process counts too.
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return qint64(usage.ru_maxrss) * 1024;
}

// Applies to the peak of the whole process, libraries and server included, and not to the growth
// during one test.
constexpr qint64 memoryBound = qint64(300) << 20;

} // namespace

// Jobs that are started are made with new and not deleted here. Their results are read straight
// after the wait and before a QTRY_VERIFY, because that runs the event loop again, where a
// finished job may be deleted. Keep that order when adding checks.
class TestHostileAnswers : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // First, while the process is small: its peak is this test's.
    void hugeItemWithTheDefaultBounds()
    {
        // At a pace the job keeps up with: what the network layer reads
        // ahead of a slower reader is not what this test is about.
        HostileServer server([](const RecordedRequest &) {
            HostileServer::Answer answer = withBigItem(qint64(200) << 20);
            answer.intervalMs = 1;
            return answer;
        });
        QVERIFY(server.listen());
        auto *job = new DavItemsFetchJob(DavUrl(server.url(u"/cal/"_s), CalDav),
            { server.url(u"/cal/e1.ics"_s).toString(), server.url(u"/cal/big.ics"_s).toString(),
                server.url(u"/cal/e2.ics"_s).toString() });
        // The job keeps its default bound, 67108864 bytes, and the big item is about three times
        // that size.
        QCOMPARE(job->maximumItemSize(), qint64(64) << 20);
        QSignalSpy result(job, &OrvelJob::result);
        job->start();
        QVERIFY(result.wait(60000));
        QCOMPARE(job->error(), 0);
        QCOMPARE(job->items().size(), 2);
        QCOMPARE(job->tooLargeItems(), QStringList { server.url(u"/cal/big.ics"_s).toDisplayString() });
        // The item was read to its end rather than cut off: 200 MiB make 1615 full chunks of
        // 129792 bytes, or 209614080 bytes. The job had to get past them to reach e2, which it
        // counts among its two items.
        QVERIFY(server.generatedBytes() > 200000000);
        qInfo("peak memory with a 200 MB item: %lld MiB", maxRssBytes() >> 20);
        // AddressSanitizer's shadow memory and its quarantine of freed blocks add to the resident
        // size, so the bound is not applied there.
        QVERIFY2(QuenorTest::underAddressSanitizer || maxRssBytes() < memoryBound,
            qPrintable(QString::number(maxRssBytes() >> 20)));
    }

    void defaultResponseBounds()
    {
        // The jobs are never started, so nothing connects to this address; only their default
        // bounds are read.
        const DavUrl url(QUrl(u"http://127.0.0.1:1/cal/"_s), CalDav);
        DavItemsListJob list(url, std::make_shared<EtagCache>());
        QCOMPARE(list.maximumResponses(), qint64(1000000));
        DavCollectionsFetchJob collections(url);
        QCOMPARE(collections.maximumResponses(), qint64(100000));
        DavSyncCollectionJob sync(url, QString());
        QCOMPARE(sync.maximumRounds(), 100);
    }

    void endlessAnswer_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("listing") << u"list"_s;
        QTest::newRow("query") << u"query"_s;
        QTest::newRow("sync-collection") << u"sync"_s;
        QTest::newRow("multiget") << u"multiget"_s;
        QTest::newRow("collections") << u"collections"_s;
    }

    // The answer is stopped once it lists more than the bound: the server
    // sees its connection closed long before the size limit.
    void endlessAnswer()
    {
        QFETCH(QString, kind);
        HostileServer server([kind](const RecordedRequest &request) {
            if (request.header("Depth") == "0" && request.method == "PROPFIND")
                return HostileServer::multistatus({}); // no principal, no home set
            if (kind == "collections"_L1)
                return endless(collectionResponse);
            // Only the listing goes without calendar-data; the query, sync-collection and multiget
            // answers carry it.
            return endless([withData = kind != "list"_L1](qint64 n) {
                return itemResponse(n, withData);
            });
        });
        QVERIFY(server.listen());
        const DavUrl url(server.url(u"/cal/"_s), CalDav);
        DavJobBase *job = nullptr;
        if (kind == "list"_L1)
            job = new DavItemsListJob(url, std::make_shared<EtagCache>());
        else if (kind == "query"_L1)
            job = new DavItemsQueryJob(url);
        else if (kind == "sync"_L1)
            job = new DavSyncCollectionJob(url, QString());
        else if (kind == "multiget"_L1)
            job = new DavItemsFetchJob(url, { server.url(u"/cal/e1.ics"_s).toString() });
        else
            job = new DavCollectionsFetchJob(url);
        // At 100 responses a chunk, the bound is passed by the first response of the 21st chunk,
        // which is number 2000 counted from 0.
        job->setMaximumResponses(2000);
        QSignalSpy result(job, &OrvelJob::result);
        job->start();
        QVERIFY(result.wait(20000));
        // Too many entries have an error code of their own; too many bytes give
        // OrvelIO::AnswerTooLarge, which keptWithinTheLimit() checks.
        QCOMPARE(job->error(), int(ErrAnswerTooLong));
        QVERIFY2(job->errorText().contains(u"more than 2000 entries"_s), qPrintable(job->errorText()));
        // The server learns of the closed connection only once events are processed, possibly
        // after the job's result, so this is retried instead of checked once.
        QTRY_VERIFY(server.abandonedAnswers() >= 1);
        // A few chunks read ahead, not the 256 MiB of the size limit.
        QVERIFY2(
            server.generatedBytes() < qint64(64) << 20, qPrintable(QString::number(server.generatedBytes())));
    }

    // What a job keeps of an endless answer counts against the size limit
    // as its bytes do: with small responses it would otherwise keep several
    // times the limit before the bytes reached it.
    void keptWithinTheLimit_data()
    {
        QTest::addColumn<QString>("kind");
        // Selects the generator: "data" sends full events and "removals" sends bare 404 entries.
        // The other two use tinyResponse(), where "relative" drops the leading /cal/ from the
        // href.
        QTest::addColumn<QString>("shape");
        QTest::newRow("query, items with data") << u"query"_s << u"data"_s;
        QTest::newRow("query, tiny items") << u"query"_s << u"tiny"_s;
        QTest::newRow("query, tiny items with relative hrefs") << u"query"_s << u"relative"_s;
        QTest::newRow("listing, tiny items") << u"list"_s << u"tiny"_s;
        QTest::newRow("listing, tiny items with relative hrefs") << u"list"_s << u"relative"_s;
        QTest::newRow("multiget, items with data") << u"multiget"_s << u"data"_s;
        QTest::newRow("sync-collection, tiny items") << u"sync"_s << u"tiny"_s;
        QTest::newRow("sync-collection, removals") << u"sync"_s << u"removals"_s;
        QTest::newRow("collections, tiny") << u"collections"_s << u"tiny"_s;
    }

    void keptWithinTheLimit()
    {
        QFETCH(QString, kind);
        QFETCH(QString, shape);
        if (QuenorTest::underAddressSanitizer)
            QSKIP("the sanitizer's allocator is not the one counted");
        constexpr qint64 limit = qint64(24) << 20;
        const qint64 previousLimit = OrvelIO::defaultMaximumAnswerSize();
        OrvelIO::setDefaultMaximumAnswerSize(limit);
        // The limit is a process-wide default that later tests would inherit. The guard puts it
        // back even when a failed check returns early.
        const auto restore = qScopeGuard([previousLimit] {
            OrvelIO::setDefaultMaximumAnswerSize(previousLimit);
        });
        HostileServer server([kind, shape](const RecordedRequest &request) {
            // A lookup of this kind gets an empty answer, so that the endless one goes to the
            // request that does the listing.
            if (request.header("Depth") == "0" && request.method == "PROPFIND")
                return HostileServer::multistatus({});
            if (shape == "data"_L1)
                return endless([](qint64 n) {
                    return itemResponse(n, true);
                });
            if (shape == "removals"_L1)
                return endless(removalResponse);
            return endless(
                [collection = kind == "collections"_L1, relative = shape == "relative"_L1](qint64 n) {
                    return tinyResponse(n, collection, relative);
                });
        });
        QVERIFY(server.listen());
        const DavUrl url(server.url(u"/cal/"_s), CalDav);
        DavJobBase *job = nullptr;
        if (kind == "list"_L1)
            job = new DavItemsListJob(url, std::make_shared<EtagCache>());
        else if (kind == "query"_L1)
            job = new DavItemsQueryJob(url);
        else if (kind == "sync"_L1)
            job = new DavSyncCollectionJob(url, QString());
        else if (kind == "multiget"_L1)
            job = new DavItemsFetchJob(url, { server.url(u"/cal/e1.ics"_s).toString() });
        else
            job = new DavCollectionsFetchJob(url);
        // The count of responses is not what ends it here.
        job->setMaximumResponses(0);
        // The most the process holds while the job reads.
        const qint64 before = heapInUse();
        // The starting value is taken once server and job exist, so the difference to the peak is
        // what the run adds, including the chunks the server makes.
        qint64 peak = before;
        QTimer sample;
        // The timer fires from the event loop, so the samples show what is held between events,
        // about once a millisecond.
        connect(&sample, &QTimer::timeout, this, [&peak] {
            peak = qMax(peak, heapInUse());
        });
        sample.start(1);
        QSignalSpy result(job, &OrvelJob::result);
        job->start();
        QVERIFY(result.wait(60000));
        sample.stop();
        QCOMPARE(job->davError().jobErrorCode(), int(OrvelIO::AnswerTooLarge));
        // The text has to name the limit in plain bytes, 25165824 for 24 MiB.
        QVERIFY2(job->errorText().contains(QString::number(limit)), qPrintable(job->errorText()));
        QTRY_VERIFY(server.abandonedAnswers() >= 1);
        // The limit, what the network layer reads ahead, a response being
        // read and the allocator's slack.
        qInfo("held at most %lld MiB of the limit's %lld MiB", (peak - before) >> 20, limit >> 20);
        // Allows 30 MiB of growth in all, which leaves 6 MiB beyond the limit itself.
        QVERIFY2(
            peak - before < limit + (qint64(6) << 20), qPrintable(QString::number((peak - before) >> 20)));
    }

    void endlessTruncation_data()
    {
        QTest::addColumn<int>("rounds"); // 0: the default
        QTest::addColumn<int>("expected");
        QTest::newRow("default") << 0 << 100;
        QTest::newRow("set") << 5 << 5;
    }

    // 507 with a fresh token, for ever.
    void endlessTruncation()
    {
        QFETCH(int, rounds);
        QFETCH(int, expected);
        // Declared before the server, whose handler refers to it, so that it outlives the server.
        int answered = 0;
        HostileServer server([&answered](const RecordedRequest &) {
            ++answered;
            // Each round brings a new item, a 507 for the collection itself, which in a
            // sync-collection report says that more changes wait, and a token not used before. The
            // job therefore never sees a repeated token and has only its count of rounds to stop
            // it.
            return HostileServer::multistatus(itemResponse(answered, false)
                    + "<d:response><d:href>/cal/</d:href><d:status>HTTP/1.1 507 Insufficient "
                      "Storage</d:status>"
                      "<d:error><d:number-of-matches-within-limits/></d:error></d:response>"
                      "<d:sync-token>http://example.org/t/"
                    + QByteArray::number(answered) + "</d:sync-token>",
                namespaces);
        });
        QVERIFY(server.listen());
        auto *job = new DavSyncCollectionJob(DavUrl(server.url(u"/cal/"_s), CalDav), u"start"_s);
        if (rounds > 0)
            job->setMaximumRounds(rounds);
        QSignalSpy result(job, &OrvelJob::result);
        job->start();
        QVERIFY(result.wait(20000));
        QCOMPARE(job->error(), int(ErrSyncTooManyRounds));
        // The first request counts as a round: with a bound of 5 the fifth truncated answer ends
        // the job, and no sixth request is sent.
        QCOMPARE(answered, expected);
        QCOMPARE(job->requestCount(), expected);
        QVERIFY2(job->errorText().contains(u"after %1 rounds"_s.arg(expected)), qPrintable(job->errorText()));
        // Items from the rounds that did succeed are not handed out, and neither is a token, so a
        // caller cannot take the broken-off sync for a complete one.
        QVERIFY(job->changedItems().isEmpty());
        QVERIFY(job->syncToken().isEmpty());
    }

    // The oversized item fails alone; the others come with their data.
    void oversizedItem_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("multiget") << u"multiget"_s;
        QTest::newRow("query") << u"query"_s;
        QTest::newRow("sync-collection") << u"sync"_s;
    }

    void oversizedItem()
    {
        QFETCH(QString, kind);
        HostileServer server([](const RecordedRequest &request) {
            // Three times the 1 MiB bound set on the job below, with a small item on either side
            // of it, so the job must go on reading after it gives up on the big one.
            HostileServer::Answer answer = withBigItem(qint64(3) << 20);
            // A sync-collection answer ends with its token.
            if (request.body.contains("sync-collection")) {
                // The wrapper calls the old generator, which the assignment below replaces, so it
                // needs a copy of it.
                const auto generate = answer.generate;
                answer.generate = [generate](qint64 chunk) -> QByteArray {
                    QByteArray out = generate(chunk);
                    // Only the last chunk ends with the closing tag, which is 16 characters long.
                    // The token is inserted once, just before that tag, and so stays inside the
                    // root element.
                    if (out.endsWith("</d:multistatus>"))
                        out.insert(out.size() - 16, "<d:sync-token>http://example.org/t/1</d:sync-token>");
                    return out;
                };
            }
            return answer;
        });
        QVERIFY(server.listen());
        const DavUrl url(server.url(u"/cal/"_s), CalDav);
        const QString big = server.url(u"/cal/big.ics"_s).toDisplayString();
        QList<DavItem> received;
        DavJobBase *job = nullptr;
        if (kind == "multiget"_L1) {
            // Only the big item is asked for, yet the answer also holds e1 and e2, and the job is
            // expected to keep both.
            job = new DavItemsFetchJob(url, { server.url(u"/cal/big.ics"_s).toString() });
        } else if (kind == "query"_L1) {
            auto *query = new DavItemsQueryJob(url);
            // With keeping switched off, the items are collected from the signal as they arrive.
            query->setKeepItems(false);
            connect(query, &DavItemsQueryJob::itemReceived, this, [&received](const DavItem &item) {
                received.append(item);
            });
            job = query;
        } else {
            auto *sync = new DavSyncCollectionJob(url, QString());
            sync->setFetchData(true);
            job = sync;
        }
        job->setMaximumItemSize(qint64(1) << 20);
        QSignalSpy result(job, &OrvelJob::result);
        job->start();
        QVERIFY(result.wait(20000));
        // A multiget lists the oversized item's URL separately and leaves 2 items. The query and
        // the sync-collection job report it among their items with empty data, so they come to 3.
        if (kind == "multiget"_L1) {
            auto *multiget = static_cast<DavItemsFetchJob *>(job);
            QCOMPARE(multiget->error(), 0);
            QCOMPARE(multiget->tooLargeItems(), QStringList { big });
            QCOMPARE(multiget->items().size(), 2);
            for (const DavItem &item : multiget->items())
                QVERIFY(item.data().startsWith("BEGIN:VCALENDAR"));
            return;
        }
        if (kind == "sync"_L1) {
            // Its data is fetched once more, and comes too large again.
            auto *sync = static_cast<DavSyncCollectionJob *>(job);
            QCOMPARE(sync->error(), 0);
            received = sync->changedItems();
        }
        QCOMPARE(job->error(), 0);
        QCOMPARE(received.size(), 3);
        for (const DavItem &item : std::as_const(received)) {
            if (item.url().toDisplayString() == big)
                QVERIFY(item.data().isEmpty());
            else
                QVERIFY(item.data().startsWith("BEGIN:VCALENDAR"));
        }
    }

    // A GET of an item over the bound stops at it.
    void oversizedGet()
    {
        HostileServer server([](const RecordedRequest &) {
            HostileServer::Answer answer;
            answer.status = 200;
            answer.reason = "OK";
            answer.headers = { { "Content-Type", "text/calendar" }, { "ETag", "\"big\"" } };
            // The answer does end, but far past the bound: 100000 chunks of 64 KiB are about 6.1
            // GiB, while 1 MiB is reached after 16 chunks.
            answer.generate = [](qint64 chunk) -> QByteArray {
                return chunk < 100000 ? QByteArray(64 * 1024, 'x') : QByteArray();
            };
            return answer;
        });
        QVERIFY(server.listen());
        auto *job = new DavItemFetchJob(
            DavItem(DavUrl(server.url(u"/cal/big.ics"_s), CalDav), QString(), QByteArray(), QString()));
        job->setMaximumItemSize(qint64(1) << 20);
        QSignalSpy result(job, &OrvelJob::result);
        job->start();
        QVERIFY(result.wait(20000));
        QCOMPARE(job->davError().jobErrorCode(), int(OrvelIO::AnswerTooLarge));
        QVERIFY2(job->errorText().contains(u"1048576"_s), qPrintable(job->errorText()));
        // The part that did arrive is not kept, so a cut-off item cannot pass for a whole one.
        QVERIFY(job->item().data().isEmpty());
        QTRY_VERIFY(server.abandonedAnswers() >= 1);
    }
};

// A QCoreApplication is enough, since the jobs and the server need an event loop but no display.
QTEST_GUILESS_MAIN(TestHostileAnswers)
#include "tst_hostileanswers.moc"
