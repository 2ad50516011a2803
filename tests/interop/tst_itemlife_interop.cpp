// The whole life of an item against real servers (Radicale, Xandikos, Cyrus): an
// event in a calendar and a contact in an address book are created, listed,
// fetched, modified and deleted, with the conflicts a stale etag causes; items
// whose names need percent-encoding.
#include "davserverprocess.h"

#include <Quenor/davitemcreatejob.h>
#include <Quenor/davitemdeletejob.h>
#include <Quenor/davitemfetchjob.h>
#include <Quenor/davitemmodifyjob.h>
#include <Quenor/davitemsfetchjob.h>
#include <Quenor/davitemslistjob.h>
#include <Quenor/etagcache.h>

#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace Qt::StringLiterals;
using namespace Quenor;
using namespace QuenorTest;

namespace {

// These types work in both directions: calendarFilters() passes them to restrict a listing, and
// the listed items carry them as their content type.
const QString eventType = u"application/x-vnd.stelvo.calendar.event"_s;
const QString todoType = u"application/x-vnd.stelvo.calendar.todo"_s;

// Where CI is not "true", a server that is missing or does not start leads to a skip instead of a
// failure.
bool mustRun()
{
    return qEnvironmentVariable("CI") == "true"_L1;
}

// Turns off automatic deletion before taking ownership. The tests read items, errors and response
// codes after the result has come, so the job must live until the unique_ptr goes out of scope.
template<typename Job> std::unique_ptr<Job> keep(Job *job)
{
    job->setAutoDelete(false);
    return std::unique_ptr<Job>(job);
}

// True only says that the job reported within 30 seconds, not that it succeeded. Tests of
// conflicts rely on this: they expect true here and an error in the job.
bool runJob(OrvelJob *job)
{
    QSignalSpy spy(job, &OrvelJob::result);
    job->start();
    // The result may already have come during start(). Waiting then would be for a second signal
    // that never follows.
    if (spy.count() == 0) {
        spy.wait(30000);
    }
    return spy.count() == 1;
}

// Start and end are separate parameters, so a caller that moves the start has to move the end as
// well, or the event would end before it begins.
QByteArray eventData(const QByteArray &uid, const QByteArray &summary,
    const QByteArray &start = "20260110T100000Z", const QByteArray &end = "20260110T110000Z")
{
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quenor//Tests//EN\r\nBEGIN:VEVENT\r\nUID:" + uid
        + "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:" + start + "\r\nDTEND:" + end + "\r\nSUMMARY:" + summary
        + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

QByteArray todoData(const QByteArray &uid)
{
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quenor//Tests//EN\r\nBEGIN:VTODO\r\nUID:" + uid
        + "\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Something to do\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
}

QByteArray contactData(const QByteArray &uid, const QByteArray &name)
{
    return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nFN:" + name + "\r\nN:" + name
        + ";;;;\r\nEND:VCARD\r\n";
}

// Multiget data travels as XML character data, where a bare CR becomes LF
// (XML 1.0, 2.11); compare contents line by line.
QByteArray lines(QByteArray data)
{
    return data.replace("\r\n", "\n");
}

// Keeps the order of the list. Callers that expect more than one item sort the result before
// comparing.
QStringList keysOf(const QList<DavItem> &items)
{
    QStringList keys;
    for (const DavItem &item : items) {
        keys << item.url().toDisplayString();
    }
    return keys;
}

} // namespace

// Follows items through the create, list, fetch, modify and delete jobs, with a server started
// afresh for each row. rawRequest() serves as the independent view: it shows what the server
// really holds after a job has reported. itemLife() is one long sequence in which the etags from
// creation and modification are kept, so that the older one can later play the stale one.
// oddNames() and calendarFilters() fill the collection with plain PUT requests and then test
// reading.
class TestItemLifeInterop : public QObject
{
    Q_OBJECT

private:
    // Starts the server of the current row, or skips.
    std::unique_ptr<DavServerProcess> startServer(int kind)
    {
        // Creating the object does not start the server yet; start() does. A server that failed to
        // start is deleted on return, and the caller sees only null.
        auto server = std::make_unique<DavServerProcess>(DavServerProcess::Kind(kind));
        if (!DavServerProcess::isInstalled(DavServerProcess::Kind(kind)) && !mustRun()) {
            return nullptr;
        }
        QString whyNot;
        if (!server->start(&whyNot)) {
            qWarning("%s", qPrintable(whyNot));
            return nullptr;
        }
        return server;
    }

    // What one listing job reported: the items found, those among them that the cache does not
    // know with their present etag, and the keys of cached items that are gone.
    struct Listing
    {
        int error = -1;
        QList<DavItem> items;
        QList<DavItem> changed;
        QStringList deleted;
    };

    // The cache is what the listing is compared with, and the tests without an interest in changes
    // pass null. Empty types and an empty range mean no filter.
    static Listing list(const DavUrl &collection, const std::shared_ptr<EtagCache> &cache,
        const QStringList &types = {}, const QString &start = {}, const QString &end = {})
    {
        auto job = keep(new DavItemsListJob(collection, cache));
        job->setContentMimeTypes(types);
        job->setTimeRange(start, end);
        Listing listing;
        // After a timeout the listing keeps error -1, so the comparison with 0 in the tests fails.
        if (runJob(job.get())) {
            listing = { job->error(), job->items(), job->changedItems(), job->deletedItems() };
        }
        return listing;
    }

    // One row per server and kind of collection.
    static void serverRows()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("calendar");
        QTest::newRow("radicale calendar") << int(DavServerProcess::Radicale) << true;
        QTest::newRow("radicale address book") << int(DavServerProcess::Radicale) << false;
        QTest::newRow("xandikos calendar") << int(DavServerProcess::Xandikos) << true;
        QTest::newRow("xandikos address book") << int(DavServerProcess::Xandikos) << false;
        QTest::newRow("cyrus calendar") << int(DavServerProcess::Cyrus) << true;
        QTest::newRow("cyrus address book") << int(DavServerProcess::Cyrus) << false;
    }

private Q_SLOTS:
    void itemLife_data() { serverRows(); }

    void itemLife()
    {
        QFETCH(int, kind);
        QFETCH(bool, calendar);
        const std::unique_ptr<DavServerProcess> server = startServer(kind);
        if (!server) {
            QVERIFY2(!mustRun(), "the DAV server must run on CI");
            QSKIP("DAV server not installed or not starting");
        }

        const Protocol protocol = calendar ? CalDav : CardDav;
        const QUrl collectionUrl = calendar ? server->calendarUrl() : server->addressBookUrl();
        const DavUrl collection(collectionUrl, protocol);
        QUrl itemUrl = collectionUrl;
        itemUrl.setPath(collectionUrl.path() + (calendar ? u"life.ics"_s : u"life.vcf"_s));
        // Both versions have the same UID, so the second is a change to the same item. Their
        // different summaries or names show later which version the server holds.
        const QByteArray first
            = calendar ? eventData("life@quenor", "First") : contactData("life@quenor", "First Person");
        const QByteArray second
            = calendar ? eventData("life@quenor", "Second") : contactData("life@quenor", "Second Person");
        const QString contentType
            = calendar ? u"text/calendar; charset=utf-8"_s : u"text/vcard; charset=utf-8"_s;

        // Create: the server's etag is learnt.
        DavItem created;
        {
            // The item is created without an etag, since only the server can give one. The job's
            // own copy of the item carries it afterwards.
            auto job = keep(
                new DavItemCreateJob(DavItem(DavUrl(itemUrl, protocol), contentType, first, QString())));
            QVERIFY(runJob(job.get()));
            QVERIFY2(job->error() == 0, qPrintable(job->errorText()));
            created = job->item();
        }
        QVERIFY(!created.etag().isEmpty());
        // The display form of the URL is the item's key in the rest of this test: in the cache, in
        // the lists and in the lookup of fetched items.
        const QString key = created.url().toDisplayString();
        QCOMPARE(key, DavUrl(itemUrl, protocol).toDisplayString());
        // A direct GET confirms that the etag the job reported is the one the server uses. The
        // body is kept for comparison with the multiget below.
        const RawResponse stored = rawRequest("GET", itemUrl);
        QCOMPARE(stored.status, 200);
        QCOMPARE(QString::fromUtf8(stored.header("ETag")), created.etag());

        // The same UID under another name in a calendar (RFC 4791, 5.3.2.1;
        // Xandikos keeps contacts that share one): refused, as 409 by both
        // servers (Xandikos says 412 inside a 207; Cyrus 403 with
        // no-uid-conflict), and no etag conflict.
        if (calendar) {
            QUrl twinUrl = itemUrl;
            twinUrl.setPath(collectionUrl.path() + (calendar ? u"twin.ics"_s : u"twin.vcf"_s));
            auto job = keep(
                new DavItemCreateJob(DavItem(DavUrl(twinUrl, protocol), contentType, first, QString())));
            QVERIFY(runJob(job.get()));
            QCOMPARE(job->error(), int(ErrItemCreate));
            QCOMPARE(job->latestResponseCode(), kind == DavServerProcess::Cyrus ? 403 : 409);
            // A refused UID and a stale etag are different things. hasConflict() must be true only
            // for the second, where a caller can go on with the server's copy.
            QVERIFY(!job->hasConflict());
            // The refusal must leave nothing behind under the second name.
            QCOMPARE(rawRequest("GET", twinUrl).status, 404);
        }

        // An empty cache: the item is new.
        auto cache = std::make_shared<EtagCache>();
        Listing listing = list(collection, cache);
        QCOMPARE(listing.error, 0);
        QCOMPARE(keysOf(listing.items), QStringList({ key }));
        // With nothing recorded in the cache, every listed item has to count as changed.
        QCOMPARE(keysOf(listing.changed), QStringList({ key }));
        QVERIFY(listing.deleted.isEmpty());
        // Index 0 exists, because the comparison of the keys above has already ended the test if
        // the list was empty.
        QCOMPARE(listing.items.at(0).etag(), created.etag());
        QCOMPARE(listing.items.at(0).contentType(), calendar ? eventType : u"text/directory"_s);

        // Recorded: nothing changed, nothing deleted.
        cache->setEtag(key, created.etag());
        listing = list(collection, cache);
        QCOMPARE(listing.error, 0);
        QCOMPARE(keysOf(listing.items), QStringList({ key }));
        QVERIFY(listing.changed.isEmpty());
        QVERIFY(listing.deleted.isEmpty());

        // Multiget: the data as stored, the same etag.
        {
            auto job = keep(new DavItemsFetchJob(collection, { itemUrl.toString() }));
            QVERIFY(runJob(job.get()));
            QVERIFY2(job->error() == 0, qPrintable(job->errorText()));
            // The job was given the URL with credentials, but the item is looked up by its display
            // form.
            const DavItem fetched = job->item(key);
            QCOMPARE(fetched.etag(), created.etag());
            // The data is compared with the body of the direct GET and not with what was uploaded,
            // as a server may rewrite an item when it stores it.
            QCOMPARE(lines(fetched.data()), lines(stored.body));
            QVERIFY(fetched.data().contains("UID:life@quenor"));
        }

        // Modify with the right etag: a new etag.
        DavItem modified;
        {
            // The copy brings along the URL, the content type and the current etag. Only the data
            // is replaced, so the server accepts the change.
            DavItem changed = created;
            changed.setData(second);
            auto job = keep(new DavItemModifyJob(changed));
            // Both servers send the new etag with their answer.
            job->setEtagFromAnswer(true);
            QVERIFY(runJob(job.get()));
            QVERIFY2(job->error() == 0, qPrintable(job->errorText()));
            modified = job->item();
        }
        QVERIFY(!modified.etag().isEmpty());
        // The two etags must differ, because the steps below use the one from creation as the
        // stale one.
        QVERIFY(modified.etag() != created.etag());
        QCOMPARE(QString::fromUtf8(rawRequest("GET", itemUrl).header("ETag")), modified.etag());

        // Modify with the stale etag: a conflict, with the server's copy.
        {
            // The copy is made from the item as created, so it still has the first etag while the
            // server holds the second version.
            DavItem stale = created;
            stale.setData(first);
            auto job = keep(new DavItemModifyJob(stale));
            QVERIFY(runJob(job.get()));
            QCOMPARE(job->error(), int(ErrItemModify));
            QVERIFY(job->hasConflict());
            // The two codes belong to different requests: 412 is the refusal of the change, and
            // 200 is the answer to fetching the server's copy afterwards.
            QCOMPARE(job->latestResponseCode(), 412);
            QCOMPARE(job->freshResponseCode(), 200);
            QCOMPARE(job->freshItem().etag(), modified.etag());
            QVERIFY(job->freshItem().data().contains(calendar ? "SUMMARY:Second" : "FN:Second Person"));
        }

        // Delete with the stale etag: a conflict, the server's copy fetched.
        {
            // Uses the item with the first etag again. The refused change above did not alter the
            // server's copy, so the etag from the modification is still the valid one.
            auto job = keep(new DavItemDeleteJob(created));
            QVERIFY(runJob(job.get()));
            QCOMPARE(job->error(), int(ErrItemDelete));
            QVERIFY(job->hasConflict());
            QCOMPARE(job->freshResponseCode(), 200);
            QCOMPARE(job->freshItem().etag(), modified.etag());
            QVERIFY(job->freshItem().data().contains(calendar ? "SUMMARY:Second" : "FN:Second Person"));
        }
        // The refused deletion must have left the item in place.
        QCOMPARE(rawRequest("GET", itemUrl).status, 200);

        // Delete with the right etag.
        {
            auto job = keep(new DavItemDeleteJob(modified));
            QVERIFY(runJob(job.get()));
            QVERIFY2(job->error() == 0, qPrintable(job->errorText()));
            // -1 means that no copy was fetched, as there was no conflict to resolve.
            QCOMPARE(job->freshResponseCode(), -1);
        }
        QCOMPARE(rawRequest("GET", itemUrl).status, 404);

        // The cached item is now reported deleted.
        listing = list(collection, cache);
        // The cache still holds the key recorded after creation. An item that is in the cache but
        // not in the listing is how a deletion on the server is noticed.
        QCOMPARE(listing.error, 0);
        QVERIFY(listing.items.isEmpty());
        QCOMPARE(listing.deleted, QStringList({ key }));
    }

    // Names with a space and a non-ASCII letter: the hrefs go back exactly
    // as the server wrote them, in the multiget body and in request URLs.
    void oddNames_data() { serverRows(); }

    // Stores two items with plain requests, lists them, and then uses the listed URLs for one
    // multiget and for single fetches. An encoding that is undone or applied twice on the way
    // would make one of these steps miss its item.
    void oddNames()
    {
        QFETCH(int, kind);
        QFETCH(bool, calendar);
        const std::unique_ptr<DavServerProcess> server = startServer(kind);
        if (!server) {
            QVERIFY2(!mustRun(), "the DAV server must run on CI");
            QSKIP("DAV server not installed or not starting");
        }
        const Protocol protocol = calendar ? CalDav : CardDav;
        const QUrl collectionUrl = calendar ? server->calendarUrl() : server->addressBookUrl();
        const DavUrl collection(collectionUrl, protocol);
        const QString suffix = calendar ? u".ics"_s : u".vcf"_s;
        const QList<QPair<QByteArray, QByteArray>> type
            = { { "Content-Type", calendar ? "text/calendar" : "text/vcard" } };
        QStringList keys;
        for (const QString &name : { u"a b"_s, u"café"_s }) {
            QUrl url = collectionUrl;
            // setPath() takes the readable name, and QUrl encodes it for the request: "a b"
            // becomes a%20b and "café" becomes caf%C3%A9.
            url.setPath(collectionUrl.path() + name + suffix);
            // The encoded name keeps the UID in ASCII and different for each item. The ending
            // "@quenor" is what the checks on fetched data look for.
            const QByteArray uid = name.toUtf8().toPercentEncoding() + "@quenor";
            const QByteArray body = calendar ? eventData(uid, "Odd") : contactData(uid, "Odd Name");
            const int status = rawRequest("PUT", url, body, type).status;
            QVERIFY2(status == 201 || status == 204, qPrintable(QString::number(status)));
            keys.append(DavUrl(url, protocol).toDisplayString());
        }
        keys.sort();

        // The listing's URLs (from the server's hrefs) name the items.
        const Listing listing = list(collection, nullptr);
        QCOMPARE(listing.error, 0);
        QStringList listed = keysOf(listing.items);
        listed.sort();
        // The keys made here and those made from the server's hrefs must be the same text, or a
        // caller could not recognise its own items.
        QCOMPARE(listed, keys);

        // One multiget with those URLs, as a caller keeps them, finds both.
        {
            // The job gets the listed URLs and not the ones built above, so what is tested is the
            // way from the server's href back to the server.
            auto job = keep(new DavItemsFetchJob(collection, listed));
            QVERIFY(runJob(job.get()));
            QVERIFY2(job->error() == 0, qPrintable(job->errorText()));
            QStringList fetched = keysOf(job->items());
            fetched.sort();
            QCOMPARE(fetched, keys);
            for (const QString &key : std::as_const(keys)) {
                // Looking up each key separately shows that both items can be found by their URL,
                // and not just that two came back.
                QVERIFY2(job->item(key).data().contains("@quenor"), qPrintable(key));
            }
        }
        // And single requests to the listed URLs reach them too.
        for (const DavItem &item : listing.items) {
            // The listed item is passed on unchanged, so this request too goes to the URL that
            // came from the server's href.
            auto job = keep(new DavItemFetchJob(item));
            QVERIFY(runJob(job.get()));
            QVERIFY2(job->error() == 0, qPrintable(job->errorText()));
            QVERIFY(job->item().data().contains("@quenor"));
        }
    }

    void calendarFilters_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("radicale") << int(DavServerProcess::Radicale);
        QTest::newRow("xandikos") << int(DavServerProcess::Xandikos);
        QTest::newRow("cyrus") << int(DavServerProcess::Cyrus);
    }

    void calendarFilters()
    {
        QFETCH(int, kind);
        const std::unique_ptr<DavServerProcess> server = startServer(kind);
        if (!server) {
            QVERIFY2(!mustRun(), "the DAV server must run on CI");
            QSKIP("DAV server not installed or not starting");
        }
        const QUrl collectionUrl = server->calendarUrl();
        const DavUrl collection(collectionUrl, CalDav);
        const QList<QPair<QByteArray, QByteArray>> calendarType = { { "Content-Type", "text/calendar" } };
        // Returns the item's key, or an empty string if the server refused it. The loop after the
        // uploads checks all four keys at once.
        auto put = [&](const QString &name, const QByteArray &body) {
            QUrl url = collectionUrl;
            url.setPath(collectionUrl.path() + name);
            const int status = rawRequest("PUT", url, body, calendarType).status;
            return status == 201 || status == 204 ? DavUrl(url, CalDav).toDisplayString() : QString();
        };
        // The three events lie on the 10th of January, March and June 2026, so a range from
        // February to April has one of them before it, one inside and one after it.
        const QString january = put(u"january.ics"_s, eventData("jan@quenor", "January"));
        const QString march
            = put(u"march.ics"_s, eventData("mar@quenor", "March", "20260310T100000Z", "20260310T110000Z"));
        const QString june
            = put(u"june.ics"_s, eventData("jun@quenor", "June", "20260610T100000Z", "20260610T110000Z"));
        const QString task = put(u"task.ics"_s, todoData("task@quenor"));
        for (const QString &key : { january, march, june, task }) {
            QVERIFY(!key.isEmpty());
        }

        // Only the events inside the range.
        Listing listing
            = list(collection, nullptr, { eventType }, u"20260201T000000Z"_s, u"20260401T000000Z"_s);
        QCOMPARE(listing.error, 0);
        QCOMPARE(keysOf(listing.items), QStringList({ march }));
        QCOMPARE(listing.items.at(0).contentType(), eventType);

        // Only the todos.
        listing = list(collection, nullptr, { todoType });
        QCOMPARE(listing.error, 0);
        QCOMPARE(keysOf(listing.items), QStringList({ task }));
        QCOMPARE(listing.items.at(0).contentType(), todoType);

        // Everything, each with the type of the query that found it.
        listing = list(collection, nullptr);
        QCOMPARE(listing.error, 0);
        // The order of items found by several queries is not part of the contract tested here, so
        // both lists are sorted. Comparing the whole lists would also reveal an item reported
        // twice.
        QStringList all = keysOf(listing.items);
        all.sort();
        QStringList expected { january, march, june, task };
        expected.sort();
        QCOMPARE(all, expected);
    }
};

// QTEST_GUILESS_MAIN provides a QCoreApplication, whose event loop the jobs and the spies need. No
// display is required.
QTEST_GUILESS_MAIN(TestItemLifeInterop)
#include "tst_itemlife_interop.moc"
