// Fetching many items with one multiget REPORT: the request, how answers
// are read, and the refusal for dialects without multiget.
#include "itemjobtesthelpers.h"

#include <Quenor/davitemsfetchjob.h>

#include <QFile>

using namespace Qt::StringLiterals;
using namespace Quenor;
using namespace QuenorTest;
using namespace ItemJobTest;

// The tests run a fetch job against a local ScriptedServer and judge it from both ends: the error,
// response code and items the job reports, and the requests the server recorded. Canned answers
// must be queued before the job runs, and the job is created after listen() because its URLs
// contain the server's address. Results are looked up with item(), whose key is an item's URL
// without credentials, or read in order with items().
class TestItemsFetchJob : public QObject
{
    Q_OBJECT

private:
    // Returns an empty array when the file cannot be opened, so a missing fixture shows up as
    // failed comparisons in the calling test and not here. QUENOR_TEST_DATA_DIR has to expand to a
    // string literal, because it is joined to "/" at compile time.
    static QByteArray fixture(const QString &name)
    {
        QFile file(QStringLiteral(QUENOR_TEST_DATA_DIR "/") + name);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private Q_SLOTS:
    void refusedWithoutMultiget_data()
    {
        QTest::addColumn<int>("protocol");
        QTest::newRow("GroupDAV") << int(GroupDav);
        // The number is cast to Protocol in the test body, so the refusal is also checked for a
        // value outside the named dialects.
        QTest::newRow("unknown") << 7;
    }

    void refusedWithoutMultiget()
    {
        QFETCH(int, protocol);
        ScriptedServer server;
        QVERIFY(server.listen());
        auto job = keep(new DavItemsFetchJob(
            DavUrl(server.url(u"/dav/"_s), Protocol(protocol)), { server.url(u"/dav/a.ics"_s).toString() }));
        // Connected before start(), so a result emitted too early, from inside start(), would be
        // counted and break the zero check below.
        QSignalSpy spy(job.get(), &OrvelJob::result);
        job->start();
        // Decided inside start(), announced after it returned; nothing is sent.
        QCOMPARE(job->error(), int(ErrNoMultiget));
        QCOMPARE(spy.count(), 0);
        // Runs the event loop until the queued announcement arrives; exactly one is expected.
        QTRY_COMPARE(spy.count(), 1);
        QCOMPARE(job->error(), int(ErrNoMultiget));
        QCOMPARE(job->errorText(), u"Protocol for the collection does not support MULTIGET"_s);
        QCOMPARE(job->latestResponseCode(), 0);
        // Nothing a later retry could change.
        QVERIFY(!job->canRetryLater());
        // Leaves time for a stray request to arrive. Without the wait, a count of zero could
        // merely mean that the request was still on its way.
        QTest::qWait(50);
        QCOMPARE(server.requestCount(), 0);
    }

    void readsMultistatus()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        server.enqueue(CannedResponse::multistatus(fixture(u"multiget-mixed.xml"_s)));

        const DavUrl collection(server.url(u"/cal/"_s, user, password), CalDav);
        QStringList urls;
        // The names are asked for out of order, with "split" ahead of "c" and "a", so the
        // ascending result below cannot simply be the request order. The last four are the ones
        // that must yield no item.
        for (const char *name : { "split", "c", "a", "missing", "second-propstat", "empty", "no-data" }) {
            urls << server.url(u"/cal/"_s + QLatin1StringView(name) + u".ics"_s, user, password).toString();
        }
        auto job = keep(new DavItemsFetchJob(collection, urls));
        QVERIFY(runJob(job.get()));
        QCOMPARE(job->error(), 0);
        // After success the code is 0 although the server answered 207; failures() shows that the
        // HTTP status is kept when the job fails.
        QCOMPARE(job->latestResponseCode(), 0);

        QCOMPARE(server.requestCount(), 1);
        const RecordedRequest request = server.requests().at(0);
        QCOMPARE(request.method, "REPORT");
        QCOMPARE(request.path(), "/cal/");
        QCOMPARE(request.header("Depth"), "0");
        QCOMPARE(request.header("Authorization"), basicAuth);
        QVERIFY(request.body.contains("calendar-multiget"));
        // Checks one requested item for all seven. Only the path is matched, so the test accepts a
        // bare path as well as a full URL in the body.
        QVERIFY(request.body.contains("/cal/second-propstat.ics"));

        // Built without credentials, which makes it a prefix both for the display form of item
        // URLs and for the keys given to item().
        const QString base = server.url(u"/cal/"_s).toString();
        // Ascending by URL, whatever the order asked for or answered in.
        const QList<DavItem> items = job->items();
        QStringList keys;
        for (const DavItem &item : items) {
            keys << item.url().toDisplayString();
            QVERIFY(item.contentType().isEmpty());
            // The answer is matched to the collection's origin, so each item's URL can be used for
            // further requests with the same login.
            QCOMPARE(item.url().url().userName(), user);
            QCOMPARE(item.url().url().password(), password);
            QCOMPARE(item.url().protocol(), CalDav);
        }
        QCOMPARE(keys, QStringList({ base + u"a.ics"_s, base + u"c.ics"_s, base + u"split.ics"_s }));

        // The later of two responses for one URL wins.
        QCOMPARE(job->item(base + u"a.ics"_s).data(), "second copy");
        QCOMPARE(job->item(base + u"a.ics"_s).etag(), u"\"a2\""_s);
        QCOMPARE(job->item(base + u"c.ics"_s).data(), "BEGIN:VCALENDAR\nUID:c\nEND:VCALENDAR\n");
        QCOMPARE(job->item(base + u"c.ics"_s).etag(), u"\"c1\""_s);
        // Text and CDATA pieces make up one content.
        QCOMPARE(
            job->item(base + u"split.ics"_s).data(), "BEGIN:VCALENDAR\nSUMMARY:a <b> & c\nEND:VCALENDAR\n");

        // Only the first propstat counts; empty or missing data is left out.
        for (const char *name : { "missing", "second-propstat", "empty", "no-data" }) {
            // For an unknown key item() returns a default item, so an empty URL is how "not found"
            // is recognised here.
            const DavItem item = job->item(base + QLatin1StringView(name) + u".ics"_s);
            QVERIFY2(item.url().url().isEmpty(), name);
            QVERIFY(item.data().isEmpty());
        }
        // Keys carry no user information.
        QVERIFY(job->item(server.url(u"/cal/a.ics"_s, user).toString()).url().url().isEmpty());
    }

    void addressBook()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        // Both responses have status 200 and an etag. They differ in the content element: q.vcf
        // uses the CalDAV one, which a CardDAV job does not take as data, so one item remains out
        // of two.
        server.enqueue(CannedResponse::multistatus(R"(<?xml version="1.0"?>
<multistatus xmlns="DAV:" xmlns:card="urn:ietf:params:xml:ns:carddav">
 <response><href>/book/p.vcf</href><propstat><prop><getetag>"v1"</getetag>
  <card:address-data>BEGIN:VCARD
FN:P
END:VCARD
</card:address-data></prop><status>HTTP/1.1 200 OK</status></propstat></response>
 <response><href>/book/q.vcf</href><propstat><prop><getetag>"v2"</getetag>
  <calendar-data xmlns="urn:ietf:params:xml:ns:caldav">wrong element</calendar-data></prop>
  <status>HTTP/1.1 200 OK</status></propstat></response>
</multistatus>)"));
        const DavUrl book(server.url(u"/book/"_s), CardDav);
        // The items are given as bare paths here, while readsMultistatus() passes full URLs with
        // credentials.
        auto job = keep(new DavItemsFetchJob(book, { u"/book/p.vcf"_s, u"/book/q.vcf"_s }));
        QVERIFY(runJob(job.get()));
        QCOMPARE(job->error(), 0);
        QCOMPARE(job->items().size(), 1);
        const DavItem item = job->items().at(0);
        QCOMPARE(item.url().protocol(), CardDav);
        QCOMPARE(item.data(), "BEGIN:VCARD\nFN:P\nEND:VCARD\n");
        QCOMPARE(item.etag(), u"\"v1\""_s);
        QVERIFY(server.requests().at(0).body.contains("addressbook-multiget"));
    }

    void hrefForms()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        // Never contacted: only the item's URL names it.
        const QByteArray otherOrigin = "http://dav.example.invalid/x/far.ics";
        // Three forms of href in one answer: a full URL at the server's own origin, a relative
        // name, and a full URL at another origin. All three become items.
        server.enqueue(CannedResponse::multistatus(
            R"(<multistatus xmlns="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav">
 <response><href>)"
            + server.url(u"/cal/full.ics"_s).toEncoded() + R"(</href><propstat><prop><getetag>"f"</getetag>
  <C:calendar-data>full</C:calendar-data></prop><status>HTTP/1.1 200 OK</status></propstat></response>
 <response><href>rel.ics</href><propstat><prop><getetag>"r"</getetag>
  <C:calendar-data>relative</C:calendar-data></prop><status>HTTP/1.1 200 OK</status></propstat></response>
 <response><href>)"
            + otherOrigin + R"(</href><propstat><prop><getetag>"o"</getetag>
  <C:calendar-data>elsewhere</C:calendar-data></prop><status>HTTP/1.1 200 OK</status></propstat></response>
</multistatus>)"));
        // Only "x" is asked for and the answer never mentions it. Items come from what the server
        // lists and are not checked against the requested URLs.
        auto job
            = keep(new DavItemsFetchJob(DavUrl(server.url(u"/cal/"_s, user, password), CalDav), { u"x"_s }));
        QVERIFY(runJob(job.get()));
        QCOMPARE(job->items().size(), 3);

        const DavItem full = job->item(server.url(u"/cal/full.ics"_s).toString());
        // The key had no credentials, yet the item's URL has those of the collection.
        QCOMPARE(full.url().url(), server.url(u"/cal/full.ics"_s, user, password));
        // RFC 4918, 8.3: relative to the request URL.
        const DavItem relative = job->item(server.url(u"/cal/rel.ics"_s).toString());
        QCOMPARE(relative.data(), "relative");
        // "rel.ics" is resolved against /cal/, giving /cal/rel.ics, and the credentials are added
        // as for a full URL.
        QCOMPARE(relative.url().url(), server.url(u"/cal/rel.ics"_s, user, password));
        // The caller's credentials are not handed to another origin.
        const DavItem far = job->item(QString::fromLatin1(otherOrigin));
        QCOMPARE(far.data(), "elsewhere");
        QVERIFY(far.url().url().userInfo().isEmpty());
    }

    void failures_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("error");
        QTest::newRow("500") << 500 << int(ErrRequest);
        QTest::newRow("404") << 404 << int(ErrRequest);
        // A 207 counts as a successful request, so this row gets past the status check and fails
        // on reading the body. That is why its error differs from the other rows.
        QTest::newRow("207 not XML") << 207 << int(ErrAnswerUnreadable);
    }

    void failures()
    {
        QFETCH(int, status);
        QFETCH(int, error);
        ScriptedServer server;
        QVERIFY(server.listen());
        // The same malformed body is sent for every row, so the status alone decides which error
        // is reported.
        server.enqueue(answer(status, "this is <not xml", { { "Content-Type", "text/xml" } }));
        auto job = keep(new DavItemsFetchJob(DavUrl(server.url(u"/cal/"_s), CalDav), { u"/cal/a.ics"_s }));
        QVERIFY(runJob(job.get()));
        QCOMPARE(job->error(), error);
        // The status is kept for unreadable answers too: the last row expects 207 here.
        QCOMPARE(job->latestResponseCode(), error ? status : 0);
        QVERIFY(job->items().isEmpty());
        if (error) {
            QVERIFY(job->errorText().contains(QString::number(status)));
        }
    }
};

// Supplies a main() with a core application, whose event loop the jobs and the server need, but no
// GUI. The moc include below is required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestItemsFetchJob)
#include "tst_itemsfetchjob.moc"
