// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// Incremental listing (sync-collection) and listings with data
// (calendar-query, addressbook-query): requests, answers, the rounds of a
// truncated answer and the errors a caller falls back on.
#include "itemjobtesthelpers.h"

#include <Quenor/davitemsqueryjob.h>
#include <Quenor/davsynccollectionjob.h>

using namespace Qt::StringLiterals;
using namespace Quenor;
using namespace QuenorTest;
using namespace ItemJobTest;

namespace {

QByteArray itemResponse(const QByteArray &href, const QByteArray &etag, const QByteArray &data = {})
{
    QByteArray prop = "<d:getetag>" + etag + "</d:getetag>";
    if (!data.isEmpty()) {
        prop += "<c:calendar-data>" + data + "</c:calendar-data>";
    }
    return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" + prop
        + "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
}

QByteArray removedResponse(const QByteArray &href)
{
    return "<d:response><d:href>" + href
        + "</d:href><d:status>HTTP/1.1 404 Not Found</d:status></d:response>";
}

// RFC 6578, 3.6
QByteArray truncatedResponse(const QByteArray &href)
{
    return "<d:response><d:href>" + href
        + "</d:href><d:status>HTTP/1.1 507 Insufficient Storage</d:status>"
          "<d:error><d:number-of-matches-within-limits/></d:error></d:response>";
}

QByteArray multistatus(const QByteArray &responses, const QByteArray &token = {})
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<d:multistatus xmlns:d=\"DAV:\" "
           "xmlns:c=\"urn:ietf:params:xml:ns:caldav\" xmlns:a=\"urn:ietf:params:xml:ns:carddav\">"
        + responses + (token.isEmpty() ? QByteArray() : "<d:sync-token>" + token + "</d:sync-token>")
        + "</d:multistatus>";
}

QStringList keysOf(const QList<DavItem> &items)
{
    QStringList keys;
    for (const DavItem &item : items) {
        keys << item.url().toDisplayString();
    }
    return keys;
}

} // namespace

class TestSyncQueryJobs : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void syncFirstRun()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(CannedResponse::multistatus(multistatus(itemResponse("/cal/", "\"c\"")
                + itemResponse("/cal/a.ics", "\"a1\"", "BEGIN:VCALENDAR&#13;\nUID:a")
                + itemResponse("/cal/b%20c.ics", "\"b1\"", "<![CDATA[BEGIN:VCALENDAR]]>"),
            "http://example.com/sync/1")));
        auto job = keep(new DavSyncCollectionJob(DavUrl(server.url(u"/cal/"_s, user, password), CalDav), {}));
        job->setFetchData(true);
        QVERIFY(runJob(job.get()));
        QCOMPARE(job->error(), 0);

        QCOMPARE(server.requestCount(), 1);
        const RecordedRequest request = server.requests().at(0);
        QCOMPARE(request.method, "REPORT");
        QCOMPARE(request.path(), "/cal/");
        QCOMPARE(request.header("Depth"), "0");
        QCOMPARE(request.header("Authorization"), basicAuth);
        QVERIFY(request.body.contains("<sync-collection xmlns=\"DAV:\">"));
        QVERIFY(request.body.contains("<sync-token xmlns=\"DAV:\"/>"));
        QVERIFY(request.body.contains("<sync-level xmlns=\"DAV:\">1</sync-level>"));
        QVERIFY(request.body.contains("<calendar-data xmlns=\"urn:ietf:params:xml:ns:caldav\"/>"));

        const QString base = server.url(u"/cal/"_s).toString();
        QCOMPARE(keysOf(job->changedItems()), QStringList({ base + u"a.ics"_s, base + u"b c.ics"_s }));
        const DavItem first = job->changedItems().at(0);
        QCOMPARE(first.etag(), u"\"a1\""_s);
        QCOMPARE(first.data(), "BEGIN:VCALENDAR\r\nUID:a");
        QVERIFY(first.contentType().isEmpty());
        QCOMPARE(first.url().url().userName(), user);
        QCOMPARE(job->changedItems().at(1).data(), "BEGIN:VCALENDAR");
        QVERIFY(job->removedItems().isEmpty());
        QCOMPARE(job->syncToken(), u"http://example.com/sync/1"_s);
        QCOMPARE(job->requestCount(), 1);
    }

    void syncChangesAndRemovals()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(CannedResponse::multistatus(
            multistatus(itemResponse("/cal/a.ics", "\"a2\"") + removedResponse("/cal/gone.ics"), "tok-2")));
        auto job = keep(new DavSyncCollectionJob(DavUrl(server.url(u"/cal/"_s), CalDav), u"tok-1&<"_s));
        QVERIFY(runJob(job.get()));
        QCOMPARE(job->error(), 0);
        const QByteArray body = server.requests().at(0).body;
        QVERIFY(body.contains("<sync-token xmlns=\"DAV:\">tok-1&amp;&lt;</sync-token>"));
        QVERIFY(!body.contains("calendar-data"));

        const QString base = server.url(u"/cal/"_s).toString();
        QCOMPARE(keysOf(job->changedItems()), QStringList({ base + u"a.ics"_s }));
        QVERIFY(job->changedItems().at(0).data().isEmpty());
        QCOMPARE(job->removedItems(), QStringList({ base + u"gone.ics"_s }));
        QCOMPARE(job->syncToken(), u"tok-2"_s);
    }

    // Two more rounds; what a later round says about an item wins.
    void syncTruncated()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(CannedResponse::multistatus(multistatus(itemResponse("/cal/a.ics", "\"a1\"")
                + itemResponse("/cal/b.ics", "\"b1\"") + truncatedResponse("/cal/"),
            "tok-2")));
        server.enqueue(CannedResponse::multistatus(multistatus(
            removedResponse("/cal/a.ics") + itemResponse("/cal/c.ics", "\"c1\"") + truncatedResponse("/cal/"),
            "tok-3")));
        server.enqueue(CannedResponse::multistatus(
            multistatus(itemResponse("/cal/b.ics", "\"b2\"") + removedResponse("/cal/d.ics"), "tok-4")));
        auto job = keep(new DavSyncCollectionJob(DavUrl(server.url(u"/cal/"_s), CardDav), u"tok-1"_s));
        QVERIFY(runJob(job.get()));
        QCOMPARE(job->error(), 0);
        QCOMPARE(server.requestCount(), 3);
        QVERIFY(server.requests().at(0).body.contains(">tok-1<"));
        QVERIFY(server.requests().at(1).body.contains(">tok-2<"));
        QVERIFY(server.requests().at(2).body.contains(">tok-3<"));

        const QString base = server.url(u"/cal/"_s).toString();
        QCOMPARE(keysOf(job->changedItems()), QStringList({ base + u"b.ics"_s, base + u"c.ics"_s }));
        QCOMPARE(job->changedItems().at(0).etag(), u"\"b2\""_s);
        QCOMPARE(job->removedItems(), QStringList({ base + u"a.ics"_s, base + u"d.ics"_s }));
        QCOMPARE(job->syncToken(), u"tok-4"_s);
        QCOMPARE(job->requestCount(), 3);
    }

    void syncFailures_data()
    {
        QTest::addColumn<int>("protocol");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("requests");
        const QByteArray validToken
            = "<?xml version=\"1.0\"?><D:error xmlns:D=\"DAV:\"><D:valid-sync-token/></D:error>";
        QTest::newRow("403 valid-sync-token")
            << int(CalDav) << 403 << validToken << int(ErrSyncTokenInvalid) << 1;
        QTest::newRow("409 valid-sync-token")
            << int(CardDav) << 409 << validToken << int(ErrSyncTokenInvalid) << 1;
        QTest::newRow("409 other") << int(CalDav) << 409 << QByteArray() << int(ErrRequest) << 1;
        QTest::newRow("403 plain") << int(CalDav) << 403 << QByteArray("no") << int(ErrSyncNotSupported) << 1;
        QTest::newRow("405") << int(CalDav) << 405 << QByteArray() << int(ErrSyncNotSupported) << 1;
        QTest::newRow("501") << int(CalDav) << 501 << QByteArray() << int(ErrSyncNotSupported) << 1;
        QTest::newRow("400 supported-report")
            << int(CalDav) << 400 << QByteArray("<error xmlns=\"DAV:\"><supported-report/></error>")
            << int(ErrSyncNotSupported) << 1;
        QTest::newRow("500") << int(CalDav) << 500 << QByteArray() << int(ErrRequest) << 1;
        // A server that treats the unknown report as a PROPFIND.
        QTest::newRow("no token") << int(CalDav) << 207 << multistatus(itemResponse("/cal/a.ics", "\"a\""))
                                  << int(ErrSyncNotSupported) << 1;
        QTest::newRow("cut off") << int(CalDav) << 207
                                 << multistatus(itemResponse("/cal/a.ics", "\"a\""), "t").left(150)
                                 << int(ErrAnswerUnreadable) << 1;
        QTest::newRow("not XML") << int(CalDav) << 200 << QByteArray("<html>") << int(ErrAnswerUnreadable)
                                 << 1;
        // The same token back with a truncation: no progress, no loop.
        QTest::newRow("stuck") << int(CalDav) << 207 << multistatus(truncatedResponse("/cal/"), "tok-1")
                               << int(ErrItemList) << 1;
        QTest::newRow("GroupDAV") << int(GroupDav) << 0 << QByteArray() << int(ErrSyncNotSupported) << 0;
    }

    void syncFailures()
    {
        QFETCH(int, protocol);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, error);
        QFETCH(int, requests);
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(status, body, { { "Content-Type", "text/xml" } });
        auto job
            = keep(new DavSyncCollectionJob(DavUrl(server.url(u"/cal/"_s), Protocol(protocol)), u"tok-1"_s));
        QVERIFY(runJob(job.get()));
        QCOMPARE(job->error(), error);
        QVERIFY(!job->errorText().isEmpty());
        QCOMPARE(server.requestCount(), requests);
        QVERIFY(job->changedItems().isEmpty());
        QVERIFY(job->removedItems().isEmpty());
        QVERIFY(job->syncToken().isEmpty());
        if (status >= 400) {
            QCOMPARE(job->latestResponseCode(), status);
        }
    }

    // Data the report left out comes with one multiget.
    void syncFetchesMissingData()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(CannedResponse::multistatus(multistatus(
            itemResponse("/cal/a.ics", "\"a1\"", "A") + itemResponse("/cal/b.ics", "\"b1\""), "tok-2")));
        server.enqueue(CannedResponse::multistatus(multistatus(itemResponse("/cal/b.ics", "\"b1\"", "B"))));
        auto job = keep(new DavSyncCollectionJob(DavUrl(server.url(u"/cal/"_s, user, password), CalDav), {}));
        job->setFetchData(true);
        QVERIFY(runJob(job.get()));
        QCOMPARE(job->error(), 0);
        QCOMPARE(server.requestCount(), 2);
        const RecordedRequest multiget = server.requests().at(1);
        QVERIFY(multiget.body.contains("calendar-multiget"));
        QVERIFY(multiget.body.contains("/cal/b.ics"));
        QVERIFY(!multiget.body.contains("/cal/a.ics"));
        const QList<DavItem> items = job->changedItems();
        QCOMPARE(items.size(), 2);
        QCOMPARE(items.at(0).data(), "A");
        QCOMPARE(items.at(1).data(), "B");
        QCOMPARE(job->requestCount(), 2);
    }

    void query_data()
    {
        QTest::addColumn<int>("protocol");
        QTest::addColumn<bool>("withData");
        QTest::addColumn<QStringList>("inBody");
        QTest::addColumn<QStringList>("notInBody");
        QTest::newRow("calendar with data")
            << int(CalDav) << true
            << QStringList { u"<calendar-query xmlns=\"urn:ietf:params:xml:ns:caldav\">"_s,
                   u"<calendar-data xmlns=\"urn:ietf:params:xml:ns:caldav\"/>"_s,
                   u"<comp-filter xmlns=\"urn:ietf:params:xml:ns:caldav\" name=\"VCALENDAR\"/>"_s }
            << QStringList { u"VEVENT"_s, u"time-range"_s };
        QTest::newRow("calendar etags")
            << int(CalDav) << false << QStringList { u"<getetag xmlns=\"DAV:\"/>"_s }
            << QStringList { u"calendar-data"_s };
        QTest::newRow("address book with data")
            << int(CardDav) << true
            << QStringList { u"<addressbook-query xmlns=\"urn:ietf:params:xml:ns:carddav\">"_s,
                   u"<address-data xmlns=\"urn:ietf:params:xml:ns:carddav\"/>"_s,
                   u"<filter xmlns=\"urn:ietf:params:xml:ns:carddav\"/>"_s }
            << QStringList {};
        QTest::newRow("address book etags")
            << int(CardDav) << false << QStringList { u"getetag"_s } << QStringList { u"address-data"_s };
    }

    void query()
    {
        QFETCH(int, protocol);
        QFETCH(bool, withData);
        QFETCH(QStringList, inBody);
        QFETCH(QStringList, notInBody);
        const bool calendar = protocol == CalDav;
        const QByteArray data = calendar ? "c:calendar-data" : "a:address-data";
        auto response
            = [&](const QByteArray &href, const QByteArray &etag, const QByteArray &text) -> QByteArray {
            return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><d:getetag>" + etag
                + "</d:getetag>" + (withData ? "<" + data + ">" + text + "</" + data + ">" : QByteArray())
                + "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
        };
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(CannedResponse::multistatus(multistatus(response("/col", "\"c\"", "")
            + response("/col/a", "\"a1\"", "A") + response("/col/b", "\"b1\"", "B"))));
        auto job
            = keep(new DavItemsQueryJob(DavUrl(server.url(u"/col/"_s, user, password), Protocol(protocol))));
        job->setFetchData(withData);
        QVERIFY(runJob(job.get()));
        QCOMPARE(job->error(), 0);
        QCOMPARE(server.requestCount(), 1);
        const RecordedRequest request = server.requests().at(0);
        QCOMPARE(request.method, "REPORT");
        QCOMPARE(request.header("Depth"), "1");
        for (const QString &text : inBody) {
            QVERIFY2(request.body.contains(text.toUtf8()), qPrintable(text));
        }
        for (const QString &text : notInBody) {
            QVERIFY2(!request.body.contains(text.toUtf8()), qPrintable(text));
        }
        const QString base = server.url(u"/col/"_s).toString();
        QCOMPARE(keysOf(job->items()), QStringList({ base + u"a"_s, base + u"b"_s }));
        QCOMPARE(job->items().at(0).etag(), u"\"a1\""_s);
        QCOMPARE(job->items().at(0).data(), withData ? QByteArray("A") : QByteArray());
        QCOMPARE(job->items().at(0).url().url().password(), password);
    }

    // A time range applies to a component: one query per type, merged.
    void calendarQueryTimeRange()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        const QByteArray components[] = { "VEVENT", "VTODO", "VJOURNAL" };
        for (const QByteArray &component : components) {
            const QByteArray href = "/cal/" + component.toLower() + ".ics";
            server.enqueueFor(
                [component](const RecordedRequest &request) {
                    return request.body.contains(QByteArray("name=\"" + component + "\""));
                },
                CannedResponse::multistatus(multistatus(itemResponse(href, "\"1\"", component))));
        }
        auto job = keep(new DavItemsQueryJob(DavUrl(server.url(u"/cal/"_s), CalDav)));
        job->setTimeRange(u"20260101T000000Z"_s, QString());
        QVERIFY(runJob(job.get()));
        QCOMPARE(job->error(), 0);
        QCOMPARE(server.requestCount(), 3);
        for (const RecordedRequest &request : server.requests()) {
            QVERIFY(request.body.contains(
                "<time-range xmlns=\"urn:ietf:params:xml:ns:caldav\" start=\"20260101T000000Z\"/>"));
            QVERIFY(request.body.contains("calendar-data"));
        }
        QStringList keys = keysOf(job->items());
        keys.sort();
        const QString base = server.url(u"/cal/"_s).toString();
        QCOMPARE(
            keys, QStringList({ base + u"vevent.ics"_s, base + u"vjournal.ics"_s, base + u"vtodo.ics"_s }));
    }

    // Items are handed over as they are read; without keeping, the job's
    // list stays empty. A cut-off answer has handed over what it read, and
    // only the result says it failed.
    void queryStreams_data()
    {
        QTest::addColumn<bool>("complete");
        QTest::newRow("complete") << true;
        QTest::newRow("cut off") << false;
    }

    void queryStreams()
    {
        QFETCH(bool, complete);
        const QByteArray body = multistatus(
            itemResponse("/cal/a.ics", "\"a1\"", "A") + itemResponse("/cal/b.ics", "\"b1\"", "B"));
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(207, complete ? body : body.left(body.indexOf("/cal/b.ics") + 30));
        auto job = keep(new DavItemsQueryJob(DavUrl(server.url(u"/cal/"_s, user, password), CalDav)));
        job->setKeepItems(false);
        QList<DavItem> received;
        connect(job.get(), &DavItemsQueryJob::itemReceived, this, [&received](const DavItem &item) {
            received.append(item);
        });
        QVERIFY(runJob(job.get()));
        QCOMPARE(job->error(), complete ? 0 : int(ErrAnswerUnreadable));
        QVERIFY(job->items().isEmpty());
        const QString base = server.url(u"/cal/"_s).toString();
        QCOMPARE(keysOf(received),
            complete ? QStringList({ base + u"a.ics"_s, base + u"b.ics"_s })
                     : QStringList({ base + u"a.ics"_s }));
        QCOMPARE(received.at(0).data(), QByteArray("A"));
        QCOMPARE(received.at(0).etag(), u"\"a1\""_s);
        QCOMPARE(received.at(0).url().url().password(), password);
    }

    // However the href spells an item, with user information or relative,
    // it is the same item, known by its URL without user information; the
    // collection itself is none.
    void queryHrefSpellings_data()
    {
        QTest::addColumn<QByteArrayList>("hrefs");
        QTest::addColumn<int>("received");
        QTest::addColumn<QStringList>("items");
        QTest::newRow("absolute path and full URL with user")
            << QByteArrayList { "/cal/a.ics", "http://eve:secret@127.0.0.1:PORT/cal/a.ics" } << 2
            << QStringList { u"a.ics"_s };
        QTest::newRow("relative and absolute path")
            << QByteArrayList { "b.ics", "/cal/b.ics" } << 2 << QStringList { u"b.ics"_s };
        QTest::newRow("collection as full URL with user")
            << QByteArrayList { "http://eve:secret@127.0.0.1:PORT/cal", "/cal/c.ics" } << 1
            << QStringList { u"c.ics"_s };
    }

    void queryHrefSpellings()
    {
        QFETCH(QByteArrayList, hrefs);
        QFETCH(int, received);
        QFETCH(QStringList, items);
        ScriptedServer server;
        QVERIFY(server.listen());
        const QByteArray port = QByteArray::number(server.url().port());
        QByteArray responses;
        for (const QByteArray &href : hrefs) {
            responses += itemResponse(QByteArray(href).replace("PORT", port), "\"1\"", "X");
        }
        server.enqueue(CannedResponse::multistatus(multistatus(responses)));
        auto job = keep(new DavItemsQueryJob(DavUrl(server.url(u"/cal/"_s, user, password), CalDav)));
        int handedOver = 0;
        connect(job.get(), &DavItemsQueryJob::itemReceived, this, [&handedOver] {
            ++handedOver;
        });
        QVERIFY(runJob(job.get()));
        QCOMPARE(job->error(), 0);
        QCOMPARE(handedOver, received);
        QStringList expected;
        for (const QString &name : items) {
            expected << server.url(u"/cal/"_s).toString() + name;
        }
        QCOMPARE(keysOf(job->items()), expected);
        QCOMPARE(job->items().at(0).url().url().password(), password);
    }

    void queryFailures_data()
    {
        QTest::addColumn<int>("protocol");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("error");
        QTest::newRow("403") << int(CalDav) << 403 << QByteArray() << int(ErrRequest);
        QTest::newRow("cut off") << int(CardDav) << 207 << multistatus(itemResponse("/a", "\"a\"")).left(200)
                                 << int(ErrAnswerUnreadable);
        QTest::newRow("GroupDAV") << int(GroupDav) << 0 << QByteArray() << int(ErrItemsQueryNotSupported);
    }

    void queryFailures()
    {
        QFETCH(int, protocol);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, error);
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(status, body);
        auto job = keep(new DavItemsQueryJob(DavUrl(server.url(u"/col/"_s), Protocol(protocol))));
        QVERIFY(runJob(job.get()));
        QCOMPARE(job->error(), error);
        QVERIFY(!job->errorText().isEmpty());
        QVERIFY(job->items().isEmpty());
        QCOMPARE(server.requestCount(), status ? 1 : 0);
    }
};

QTEST_GUILESS_MAIN(TestSyncQueryJobs)
#include "tst_syncqueryjobs.moc"
