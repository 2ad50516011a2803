// Listing a collection's items and telling changed and deleted items apart
// against the etag cache.
#include "itemjobtesthelpers.h"

#include <Quenor/davitemslistjob.h>
#include <Quenor/etagcache.h>

using namespace Qt::StringLiterals;
using namespace Quenor;
using namespace QuenorTest;
using namespace ItemJobTest;

namespace {

// These strings serve both as filters for setContentMimeTypes() and as the content types expected
// on items. They are compared case-sensitively: nothingToSend() passes eventType in upper case and
// expects no match.
const QString eventType = u"application/x-vnd.stelvo.calendar.event"_s;
const QString todoType = u"application/x-vnd.stelvo.calendar.todo"_s;
const QString journalType = u"application/x-vnd.stelvo.calendar.journal"_s;

// The calendar-query for one component type (RFC 4791, 9.7).
ScriptedServer::Matcher queryFor(const QByteArray &component)
{
    // The job sends its queries side by side, so answers are assigned by the body and not by order
    // of arrival. The component is captured by value because the matcher outlives this call. The
    // quotes in the search text make it match a whole attribute value, not just part of a longer
    // word.
    return [component](const RecordedRequest &request) {
        return request.method == "REPORT" && request.body.contains(QByteArray("\"" + component + "\""));
    };
}

// One DAV:response with a 200 propstat.
QByteArray response(const QByteArray &href, const QByteArray &etag, bool collection = false)
{
    // A null etag leaves the getetag element out altogether; an empty but non-null one would still
    // write an empty element. The href and etag are inserted without XML escaping, so callers must
    // pass text that is already valid inside an element.
    return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>"
        + (etag.isNull() ? QByteArray() : "<d:getetag>" + etag + "</d:getetag>")
        + (collection ? "<d:resourcetype><d:collection/></d:resourcetype>" : "<d:resourcetype/>")
        + "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
}

// Declares the "d" prefix that response() and the handwritten fragments rely on; they are not
// valid XML outside this wrapper. An empty argument gives a readable answer that lists nothing. A
// delay holds the answer back, which lets a test fix the order in which answers are handled.
CannedResponse multistatus(const QByteArray &responses, int delayMs = 0)
{
    CannedResponse answer = CannedResponse::multistatus(
        "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\">" + responses + "</d:multistatus>");
    answer.delayMs = delayMs;
    return answer;
}

// Keeps the order of the list. The display form has no credentials and shows escapes decoded, so
// it can be compared with base plus a plain name. Callers sort the result when it mixes items from
// several answers.
QStringList displayUrls(const QList<DavItem> &items)
{
    QStringList urls;
    for (const DavItem &item : items) {
        urls << item.url().toDisplayString();
    }
    return urls;
}

} // namespace

// Each test queues answers by request content, runs a list job on the calendar URL and compares
// items(), changedItems() and deletedItems() with what the etag cache held beforehand. For CalDAV
// one listing is up to three queries, one per component type, whose answers are merged; the other
// dialects tested use a single PROPFIND. Cache entries are keyed by the display form of the item
// URL, so they have to be built from base, which init() sets together with the server.
class TestItemsListJob : public QObject
{
    Q_OBJECT

private:
    // A fresh server for every test, so no connection is carried over.
    std::unique_ptr<ScriptedServer> serverHolder;
    QString base; // display form of the calendar URL

    // Valid only once init() has run, since the holder is empty before that.
    ScriptedServer &server() { return *serverHolder; }

    // Carries the credentials, unlike base. It uses serverHolder directly because server() is not
    // const.
    DavUrl calendar(Protocol protocol = CalDav) const
    {
        return DavUrl(serverHolder->url(u"/cal/"_s, user, password), protocol);
    }

private Q_SLOTS:
    // Qt Test calls this before every test function and again for every data row, but after the
    // _data function. The _data functions therefore must not use server() or base.
    void init()
    {
        serverHolder = std::make_unique<ScriptedServer>();
        QVERIFY(server().listen());
        base = server().url(u"/cal/"_s).toString();
    }

    void calendarSendsThreeQueries()
    {
        auto cache = std::make_shared<EtagCache>();
        // Each entry sets up one outcome. same.ics keeps its etag; other.ics goes from "old" to
        // "new"; quoted.ics is stored without the quotes the server sends; marked.ics has an equal
        // etag but is marked as changed; the two gone files are in no answer. gone-b is added
        // before gone-a, yet the deleted list is expected in ascending order.
        cache->setEtag(base + u"same.ics"_s, u"\"s\""_s);
        cache->setEtag(base + u"other.ics"_s, u"\"old\""_s);
        cache->setEtag(base + u"quoted.ics"_s, u"q"_s);
        cache->setEtag(base + u"marked.ics"_s, u"\"m\""_s);
        cache->markAsChanged(base + u"marked.ics"_s);
        cache->setEtag(base + u"gone-b.ics"_s, u"\"g\""_s);
        cache->setEtag(base + u"gone-a.ics"_s, u"\"g\""_s);

        // The first response is the calendar itself. Being a collection it must not turn up among
        // the items, so this answer contributes three.
        server().enqueueFor(queryFor("VEVENT"),
            multistatus(response("/cal/", "\"ctag\"", true) + response("/cal/same.ics", "\"s\"")
                + response("/cal/other.ics", "\"new\"") + response("/cal/new.ics", "\"n\"")));
        // both.ics is listed here and again, with another etag, in the journal answer, to show
        // which one is kept.
        server().enqueueFor(queryFor("VTODO"),
            multistatus(response("/cal/quoted.ics", "\"q\"") + response("/cal/both.ics", "\"b\"")
                + response("/cal/marked.ics", "\"m\"")));
        // Later than the todos, so the todo answer is handled first.
        server().enqueueFor(queryFor("VJOURNAL"),
            multistatus(
                response("/cal/both.ics", "\"b2\"") + response("/cal/journal.ics", QByteArray()), 400));

        auto job = keep(new DavItemsListJob(calendar(), cache));
        QVERIFY(runJob(job.get()));
        QCOMPARE(job->error(), 0);
        QCOMPARE(job->latestResponseCode(), 0);

        QCOMPARE(server().requestCount(), 3);
        for (const RecordedRequest &request : server().requests()) {
            QCOMPARE(request.method, "REPORT");
            QCOMPARE(request.path(), "/cal/");
            // Depth 1 takes in the members of the collection; the multiget request in the fetch
            // tests uses 0 because it names its items.
            QCOMPARE(request.header("Depth"), "1");
            QCOMPARE(request.header("Authorization"), basicAuth);
            QVERIFY(!request.body.contains("time-range"));
        }

        const QList<DavItem> items = job->items();
        QStringList urls = displayUrls(items);
        urls.sort();
        QCOMPARE(urls,
            QStringList({ base + u"both.ics"_s, base + u"journal.ics"_s, base + u"marked.ics"_s,
                base + u"new.ics"_s, base + u"other.ics"_s, base + u"quoted.ics"_s, base + u"same.ics"_s }));
        for (const DavItem &item : items) {
            const QString url = item.url().toDisplayString();
            const QString type = url.endsWith(u"journal.ics"_s) ? journalType
                : (url.endsWith(u"quoted.ics"_s) || url.endsWith(u"both.ics"_s)
                      || url.endsWith(u"marked.ics"_s))
                ? todoType
                : eventType;
            QCOMPARE(item.contentType(), type);
            QCOMPARE(item.url().url().userName(), user);
            QCOMPARE(item.url().url().password(), password);
            QCOMPARE(item.url().protocol(), CalDav);
            // Listing yields URLs and etags only; the content has to be fetched separately.
            QVERIFY(item.data().isEmpty());
            if (url.endsWith(u"both.ics"_s)) {
                // The first answer to list a URL wins.
                QCOMPARE(item.etag(), u"\"b\""_s);
            }
            if (url.endsWith(u"journal.ics"_s)) {
                QVERIFY(item.etag().isEmpty());
            }
        }

        // Same etag: unchanged, unless marked out of date (marked.ics); quotes
        // count.
        QStringList changed = displayUrls(job->changedItems());
        changed.sort();
        // Of the seven items only same.ics is missing. both.ics, journal.ics and new.ics are here
        // because the cache has no entry for them, and journal.ics has no etag to compare either.
        QCOMPARE(changed,
            QStringList({ base + u"both.ics"_s, base + u"journal.ics"_s, base + u"marked.ics"_s,
                base + u"new.ics"_s, base + u"other.ics"_s, base + u"quoted.ics"_s }));
        QCOMPARE(job->deletedItems(), QStringList({ base + u"gone-a.ics"_s, base + u"gone-b.ics"_s }));
    }

    void mimeFilter()
    {
        auto cache = std::make_shared<EtagCache>();
        cache->setEtag(base + u"event.ics"_s, u"\"e\""_s);
        cache->setEtag(base + u"todo.ics"_s, u"\"t\""_s);
        server().enqueueFor(queryFor("VTODO"), multistatus(response("/cal/todo.ics", "\"t\"")));

        auto job = keep(new DavItemsListJob(calendar(), cache));
        // An unknown type next to a known one is ignored. The filter leaves one builder, so a
        // single query is sent.
        job->setContentMimeTypes({ todoType, u"text/unknown"_s });
        QVERIFY(runJob(job.get()));
        QCOMPARE(job->error(), 0);
        QCOMPARE(server().requestCount(), 1);
        QVERIFY(server().requests().at(0).body.contains("\"VTODO\""));
        QCOMPARE(displayUrls(job->items()), QStringList({ base + u"todo.ics"_s }));
        QVERIFY(job->changedItems().isEmpty());
        // Not listed because not asked for: reported as deleted all the same.
        QCOMPARE(job->deletedItems(), QStringList({ base + u"event.ics"_s }));
    }

    void nothingToSend_data()
    {
        QTest::addColumn<int>("protocol");
        QTest::addColumn<QStringList>("filter");
        QTest::newRow("filter matches no builder") << int(CalDav) << QStringList({ u"text/vcard"_s });
        // Differs from eventType only in case, which is enough to select no query.
        QTest::newRow("case matters") << int(CalDav) << QStringList({ eventType.toUpper() });
        // The filter is what gets this refused: propfindDialects() lists over GroupDAV without one
        // and succeeds.
        QTest::newRow("GroupDAV with a filter") << int(GroupDav) << QStringList({ eventType });
        // Cast to Protocol in the test body. The filter is empty, so the protocol alone causes the
        // refusal.
        QTest::newRow("unknown protocol") << 9 << QStringList();
    }

    void nothingToSend()
    {
        QFETCH(int, protocol);
        QFETCH(QStringList, filter);
        auto cache = std::make_shared<EtagCache>();
        // Nothing will be listed, so this entry would look deleted if the job compared against the
        // cache. The empty deletedItems() below shows that a refused job does not.
        cache->setEtag(base + u"a.ics"_s, u"\"a\""_s);
        auto job = keep(new DavItemsListJob(calendar(Protocol(protocol)), cache));
        job->setContentMimeTypes(filter);
        // Connected ahead of start() so that an announcement made inside it would be caught by the
        // zero check.
        QSignalSpy spy(job.get(), &OrvelJob::result);
        job->start();
        // Announced after start() returned.
        QCOMPARE(spy.count(), 0);
        QTRY_COMPARE(spy.count(), 1);
        QCOMPARE(job->error(), int(ErrItemListMimeTypes));
        QVERIFY(!job->canRetryLater());
        QCOMPARE(job->errorText(),
            u"There was a problem with the request. The requested MIME types are not supported."_s);
        QCOMPARE(job->latestResponseCode(), 0);
        QVERIFY(job->items().isEmpty());
        QVERIFY(job->changedItems().isEmpty());
        QVERIFY(job->deletedItems().isEmpty());
        // Gives an unwanted request time to reach the server before the count is read.
        QTest::qWait(50);
        QCOMPARE(server().requestCount(), 0);
    }

    void withoutCache()
    {
        server().enqueueFor(queryFor("VEVENT"), multistatus(response("/cal/a.ics", "\"a\"")));
        // A multistatus without responses is a valid answer meaning "no items", unlike the empty
        // body in unreadableAnswer(), which is an error.
        server().enqueueFor(queryFor("VTODO"), multistatus(QByteArray()));
        server().enqueueFor(queryFor("VJOURNAL"), multistatus(QByteArray()));
        // A null cache is accepted: with nothing to compare against, every listed item counts as
        // changed and none as deleted.
        auto job = keep(new DavItemsListJob(calendar(), nullptr));
        QVERIFY(runJob(job.get()));
        QCOMPARE(job->error(), 0);
        QCOMPARE(displayUrls(job->items()), QStringList({ base + u"a.ics"_s }));
        QCOMPARE(displayUrls(job->changedItems()), QStringList({ base + u"a.ics"_s }));
        QVERIFY(job->deletedItems().isEmpty());
    }

    void emptyCache()
    {
        server().enqueueFor(queryFor("VEVENT"), multistatus(response("/cal/a.ics", "\"a\"")));
        server().enqueueFor(queryFor("VTODO"), multistatus(response("/cal/b.ics", "\"b\"")));
        server().enqueueFor(queryFor("VJOURNAL"), multistatus(QByteArray()));
        // An empty cache has the same effect as none: both items, from two different queries, are
        // new.
        auto job = keep(new DavItemsListJob(calendar(), std::make_shared<EtagCache>()));
        QVERIFY(runJob(job.get()));
        QCOMPARE(job->items().size(), 2);
        QCOMPARE(job->changedItems().size(), 2);
        QVERIFY(job->deletedItems().isEmpty());
    }

    void failedAnswerKeepsTheOthers()
    {
        auto cache = std::make_shared<EtagCache>();
        cache->setEtag(base + u"event.ics"_s, u"\"e\""_s);
        cache->setEtag(base + u"todo.ics"_s, u"\"t\""_s);
        // One of three queries fails. The job still waits for the other two and merges their
        // items, but ends with the error of the failed one.
        server().enqueueFor(queryFor("VEVENT"), answer(500, "broken"));
        server().enqueueFor(queryFor("VTODO"), multistatus(response("/cal/todo.ics", "\"t\"")));
        server().enqueueFor(queryFor("VJOURNAL"), multistatus(response("/cal/journal.ics", "\"j\"")));

        auto job = keep(new DavItemsListJob(calendar(), cache));
        QVERIFY(runJob(job.get()));
        QCOMPARE(job->error(), int(ErrRequest));
        QCOMPARE(job->latestResponseCode(), 500);
        QVERIFY(job->errorText().contains(u"500"_s));
        // The request URL contains the password, so an error text that quotes the URL has to leave
        // it out.
        QVERIFY(!job->errorText().contains(password));
        QCOMPARE(server().requestCount(), 3);
        QStringList urls = displayUrls(job->items());
        urls.sort();
        QCOMPARE(urls, QStringList({ base + u"journal.ics"_s, base + u"todo.ics"_s }));
        // What only the failed answer would have listed looks deleted.
        QCOMPARE(job->deletedItems(), QStringList({ base + u"event.ics"_s }));
    }

    void propstatChoice()
    {
        const QByteArray ok = "<d:status>HTTP/1.1 200 OK</d:status>";
        const QByteArray missing = "<d:status>HTTP/1.1 404 Not Found</d:status>";
        // Three cases in one answer. only-404.ics has no propstat with status 200 and is dropped.
        // 404-then-200.ics must take its etag from the second propstat, so the job looks for the
        // successful one and not just the first, unlike the fetch job. /cal/sub/ is a collection
        // and is skipped.
        server().enqueueFor(queryFor("VEVENT"),
            multistatus(
                "<d:response><d:href>/cal/only-404.ics</d:href><d:propstat><d:prop><d:getetag/></d:prop>"
                + missing + "</d:propstat></d:response>"
                + "<d:response><d:href>/cal/404-then-200.ics</d:href>"
                  "<d:propstat><d:prop><d:getetag>\"wrong\"</d:getetag></d:prop>"
                + missing + "</d:propstat><d:propstat><d:prop><d:getetag>\"right\"</d:getetag></d:prop>" + ok
                + "</d:propstat></d:response>"
                + "<d:response><d:href>/cal/sub/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/>"
                  "</d:resourcetype></d:prop>"
                + ok + "</d:propstat></d:response>"));
        server().enqueueFor(queryFor("VTODO"), multistatus(QByteArray()));
        server().enqueueFor(queryFor("VJOURNAL"), multistatus(QByteArray()));

        auto job = keep(new DavItemsListJob(calendar(), std::make_shared<EtagCache>()));
        QVERIFY(runJob(job.get()));
        QCOMPARE(displayUrls(job->items()), QStringList({ base + u"404-then-200.ics"_s }));
        QCOMPARE(job->items().at(0).etag(), u"\"right\""_s);
    }

    void hrefForms()
    {
        // Five forms of href: percent-encoded path, full URL, path surrounded by white space,
        // relative name, and a full URL at another origin.
        server().enqueueFor(queryFor("VEVENT"),
            multistatus(response("/cal/a%20b.ics", "\"1\"")
                + response(server().url(u"/cal/full.ics"_s).toEncoded(), "\"2\"")
                + response("  /cal/spaced.ics\n ", "\"3\"") + response("rel.ics", "\"4\"")
                + response("http://dav.example.invalid/far.ics", "\"5\"")));
        // The other two answers are empty, so the items keep the order of the event answer
        // whichever arrives first. The checks by index below depend on that.
        server().enqueueFor(queryFor("VTODO"), multistatus(QByteArray()));
        server().enqueueFor(queryFor("VJOURNAL"), multistatus(QByteArray()));

        auto job = keep(new DavItemsListJob(calendar(), std::make_shared<EtagCache>()));
        QVERIFY(runJob(job.get()));
        const QList<DavItem> items = job->items();
        // Compared unsorted. "a%20b.ics" appears decoded as "a b.ics", and the white space around
        // spaced.ics is gone.
        QCOMPARE(displayUrls(items),
            QStringList({ base + u"a b.ics"_s, base + u"full.ics"_s, base + u"spaced.ics"_s,
                base + u"rel.ics"_s, u"http://dav.example.invalid/far.ics"_s }));
        // The request's scheme, host and port with the href as path, and the
        // caller's credentials; the key has none.
        QCOMPARE(items.at(0).url().url().host(), u"127.0.0.1"_s);
        QCOMPARE(items.at(0).url().url().port(), int(server().port()));
        QCOMPARE(items.at(0).url().url().path(), u"/cal/a b.ics"_s);
        // Indexes 0 to 3 are the hrefs at the server's own origin; index 4 is the foreign one.
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(items.at(i).url().url().userName(), user);
            QCOMPARE(items.at(i).url().url().password(), password);
        }
        // Credentials stay with the origin they were given for.
        QVERIFY(items.at(4).url().url().userInfo().isEmpty());
    }

    // An answer that cannot be read fails the listing: taken for an empty
    // one, it would make every cached item look deleted. The other answers
    // are still read.
    void unreadableAnswer_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentType");
        const QByteArray xml = "text/xml; charset=utf-8";
        QTest::newRow("cut off") << QByteArray("<d:multistatus xmlns:d=\"DAV:\"><d:response>") << xml;
        QTest::newRow("not XML") << QByteArray("not xml at all") << xml;
        // An empty body is an error even though the status is 207.
        QTest::newRow("empty body") << QByteArray() << xml;
        QTest::newRow("other root") << QByteArray("<html xmlns=\"http://www.w3.org/1999/xhtml\"/>") << xml;
        // The local name is right, but without the DAV: namespace the root is a different element.
        QTest::newRow("root without DAV: namespace") << QByteArray("<multistatus/>") << xml;
        // The body is a valid, empty multistatus; the content type alone makes the answer
        // unreadable.
        QTest::newRow("HTML page") << QByteArray("<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\"/>")
                                   << QByteArray("text/html");
    }

    void unreadableAnswer()
    {
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentType);
        auto cache = std::make_shared<EtagCache>();
        cache->setEtag(server().url(u"/cal/kept.ics"_s).toDisplayString(), u"\"1\""_s);
        // With status 207 the request itself succeeds, so the failure can only come from the body
        // or its content type. Only the event query gets this answer.
        server().enqueueFor(queryFor("VEVENT"), answer(207, body, { { "Content-Type", contentType } }));
        server().enqueueFor(queryFor("VTODO"), multistatus(response("/cal/todo.ics", "\"t\"")));
        server().enqueueFor(queryFor("VJOURNAL"), multistatus(QByteArray()));
        auto job = keep(new DavItemsListJob(calendar(), cache));
        QVERIFY(runJob(job.get()));
        QCOMPARE(job->error(), int(ErrAnswerUnreadable));
        QCOMPARE(job->latestResponseCode(), 207);
        QVERIFY(job->errorText().contains(u"207"_s));
        QCOMPARE(
            displayUrls(job->items()), QStringList { server().url(u"/cal/todo.ics"_s).toDisplayString() });
    }

    void timeRange_data()
    {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("end");
        QTest::newRow("both") << u"20260101T000000Z"_s << u"20260201T000000Z"_s;
        // The null end means an open range: the query must then have no end attribute at all, not
        // an empty one.
        QTest::newRow("start only") << u"20260101T000000Z"_s << QString();
    }

    void timeRange()
    {
        QFETCH(QString, start);
        QFETCH(QString, end);
        // Empty answers are enough, because this test looks only at the requests.
        server().enqueueFor(queryFor("VEVENT"), multistatus(QByteArray()));
        server().enqueueFor(queryFor("VTODO"), multistatus(QByteArray()));
        server().enqueueFor(queryFor("VJOURNAL"), multistatus(QByteArray()));
        auto job = keep(new DavItemsListJob(calendar(), std::make_shared<EtagCache>()));
        // Has to be set before the job runs, since the range becomes part of each query. It
        // applies to all three component types.
        job->setTimeRange(start, end);
        QVERIFY(runJob(job.get()));
        QCOMPARE(server().requestCount(), 3);
        for (const RecordedRequest &request : server().requests()) {
            QVERIFY(request.body.contains("time-range"));
            QVERIFY(request.body.contains(QByteArray("start=\"" + start.toUtf8() + "\"")));
            // Expects "end=" exactly when an end was given: true for the first row, false for the
            // second. The check searches the whole body, so it relies on no other text there
            // containing "end=".
            QCOMPARE(request.body.contains("end="), !end.isEmpty());
        }
    }

    void answersAfterTheJobIsGoneAreDropped()
    {
        auto cache = std::make_shared<EtagCache>();
        CannedResponse silent;
        // The server takes the request but stays silent, which keeps all three queries open until
        // the job is deleted.
        silent.action = CannedResponse::NeverAnswer;
        for (const char *component : { "VEVENT", "VTODO", "VJOURNAL" }) {
            server().enqueueFor(queryFor(component), silent);
        }
        // A plain pointer instead of keep(), because the test itself deletes the job while it is
        // still running.
        auto *job = new DavItemsListJob(calendar(), cache);
        job->start();
        // Deleting earlier could leave queries unsent, and there would be fewer than three
        // connections to check.
        QVERIFY(server().waitForRequests(3));
        delete job;
        // All three queries go with the job: the client closes each
        // connection the server stays silent on, so no answer can reach the
        // gone job's handlers.
        for (const RecordedRequest &request : server().requests()) {
            // Closing is noticed asynchronously, so the check is repeated while the event loop
            // runs, for up to ten seconds per connection.
            QTRY_VERIFY_WITH_TIMEOUT(server().clientClosed(request.connection), 10000);
        }
    }

    void propfindDialects_data()
    {
        QTest::addColumn<int>("protocol");
        QTest::addColumn<QString>("mimeType");
        // CardDAV items get a fixed content type, while GroupDAV items have none, so their
        // expected value is an empty string.
        QTest::newRow("CardDAV") << int(CardDav) << u"text/directory"_s;
        QTest::newRow("GroupDAV") << int(GroupDav) << QString();
    }

    void propfindDialects()
    {
        QFETCH(int, protocol);
        QFETCH(QString, mimeType);
        // The collection lists itself first and must be skipped, leaving p.vcf. The matcher
        // accepts only a PROPFIND on /cal/, so a REPORT would not receive this answer.
        server().enqueueFor(ScriptedServer::matching("PROPFIND", "/cal/"),
            multistatus(response("/cal/", "\"c\"", true) + response("/cal/p.vcf", "\"p\"")));
        auto job = keep(new DavItemsListJob(calendar(Protocol(protocol)), std::make_shared<EtagCache>()));
        QVERIFY(runJob(job.get()));
        QCOMPARE(job->error(), 0);
        QCOMPARE(server().requestCount(), 1);
        QCOMPARE(server().requests().at(0).header("Depth"), "1");
        QCOMPARE(displayUrls(job->items()), QStringList({ base + u"p.vcf"_s }));
        QCOMPARE(job->items().at(0).contentType(), mimeType);
        QCOMPARE(job->items().at(0).url().protocol(), Protocol(protocol));
    }
};

// Runs the tests under a core application without a GUI; its event loop drives both the jobs and
// the server.
QTEST_GUILESS_MAIN(TestItemsListJob)
#include "tst_itemslistjob.moc"
