// Incremental listing (sync-collection), listing with data (calendar-query,
// addressbook-query) and the sync token of discovery against real servers
// (Radicale, Xandikos, Cyrus).
#include "davserverprocess.h"

#include <Quenor/davcollectionsfetchjob.h>
#include <Quenor/davitemsqueryjob.h>
#include <Quenor/davsynccollectionjob.h>

#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace Qt::StringLiterals;
using namespace Quenor;
using namespace QuenorTest;

namespace {

// Decides what a missing server means: elsewhere the row is skipped, on CI it fails.
bool mustRun()
{
    return qEnvironmentVariable("CI") == "true"_L1;
}

// Takes over ownership of a new job. Automatic deletion has to be off, or the job could delete
// itself after its result while the tests still read from it, and the unique_ptr would then delete
// it a second time.
template<typename Job> std::unique_ptr<Job> keep(Job *job)
{
    job->setAutoDelete(false);
    return std::unique_ptr<Job>(job);
}

// Returns true once the job has reported, even with an error, so callers still check error().
// False means that no result came within 30 seconds.
bool runJob(OrvelJob *job)
{
    QSignalSpy spy(job, &OrvelJob::result);
    job->start();
    // A job may report while start() is still running. The spy has then counted the signal
    // already, and waiting for another one would only use up the 30 seconds.
    if (spy.count() == 0) {
        spy.wait(30000);
    }
    return spy.count() == 1;
}

// The default start is 10 January 2026. calendarQuery() relies on it being outside March, and
// passes another start for the event that has to be inside.
QByteArray eventData(
    const QByteArray &uid, const QByteArray &summary, const QByteArray &start = "20260110T100000Z")
{
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quenor//Tests//EN\r\nBEGIN:VEVENT\r\nUID:" + uid
        + "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:" + start + "\r\nDURATION:PT1H\r\nSUMMARY:" + summary
        + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

QByteArray todoData(const QByteArray &uid)
{
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quenor//Tests//EN\r\nBEGIN:VTODO\r\nUID:" + uid
        + "\r\nDTSTAMP:20260101T000000Z\r\nDUE:20260310T100000Z\r\nSUMMARY:Task\r\nEND:VTODO\r\nEND:"
          "VCALENDAR\r\n";
}

QByteArray contactData(const QByteArray &uid, const QByteArray &name)
{
    return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nFN:" + name + "\r\nN:" + name
        + ";;;;\r\nEND:VCARD\r\n";
}

// Servers may list items in any order, so both sides of a comparison are sorted. The keys have the
// same form as the strings returned by the put helpers.
QStringList sortedKeys(const QList<DavItem> &items)
{
    QStringList keys;
    for (const DavItem &item : items) {
        keys << item.url().toDisplayString();
    }
    keys.sort();
    return keys;
}

// Takes its list by value, so it can sort the copy and also accepts a braced list written directly
// in a QCOMPARE.
QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

} // namespace

// Runs the sync, query and discovery jobs against a server started afresh for each row. Items are
// stored and removed with rawRequest(), so the jobs are compared with changes made behind their
// back. sync() and query() wrap one job each and copy its results into plain values before the job
// is deleted. In fastPaths() the steps build on each other: the token of the first sync is the
// base for the later ones.
class TestFastPathsInterop : public QObject
{
    Q_OBJECT

private:
    // Returns null both when the server is not installed and when it fails to start; in the second
    // case the reason is logged. The caller decides whether that is a skip or a failure. On CI the
    // installation check is passed over, so the reason from start() reaches the log.
    std::unique_ptr<DavServerProcess> startServer(int kind)
    {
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

    // The result of one sync run. It keeps error -1 if the job never finished, which no test
    // accepts.
    struct Sync
    {
        int error = -1;
        QList<DavItem> changed;
        QStringList removed;
        QString token;
    };

    // An empty token asks for the complete collection, any other for what changed since the server
    // gave it out.
    static Sync sync(const DavUrl &collection, const QString &token, bool withData = true)
    {
        auto job = keep(new DavSyncCollectionJob(collection, token));
        job->setFetchData(withData);
        Sync result;
        // The values are copied out while the job still exists; it is deleted when this function
        // returns.
        if (runJob(job.get())) {
            result = { job->error(), job->changedItems(), job->removedItems(), job->syncToken() };
        }
        return result;
    }

    static QList<DavItem> query(const DavUrl &collection, bool withData, int *error,
        const QString &start = {}, const QString &end = {})
    {
        auto job = keep(new DavItemsQueryJob(collection));
        job->setFetchData(withData);
        // Two empty strings mean no limit in time, which is how fastPaths() calls this.
        job->setTimeRange(start, end);
        *error = -1;
        // The error was set to -1 just before, so a timeout cannot leave behind the 0 of an
        // earlier query that used the same variable.
        if (!runJob(job.get())) {
            return {};
        }
        *error = job->error();
        return job->items();
    }

private Q_SLOTS:
    void fastPaths_data()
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

    void fastPaths()
    {
        QFETCH(int, kind);
        QFETCH(bool, calendar);
        const std::unique_ptr<DavServerProcess> server = startServer(kind);
        if (!server) {
            // On CI this check fails and ends the test. Anywhere else it passes, and the skip
            // below is reached.
            QVERIFY2(!mustRun(), "the DAV server must run on CI");
            QSKIP("DAV server not installed or not starting");
        }
        const Protocol protocol = calendar ? CalDav : CardDav;
        const QUrl collectionUrl = calendar ? server->calendarUrl() : server->addressBookUrl();
        const DavUrl collection(collectionUrl, protocol);
        const QList<QPair<QByteArray, QByteArray>> type
            = { { "Content-Type", calendar ? "text/calendar" : "text/vcard" } };
        auto urlOf = [&](const QString &name) {
            QUrl url = collectionUrl;
            url.setPath(collectionUrl.path() + name + (calendar ? u".ics"_s : u".vcf"_s));
            return url;
        };
        // Stores an item and returns its key for the comparisons, or an empty string if the server
        // refused it. Both 201 for a new item and 204 for a replaced one count, since "one" is
        // stored twice.
        auto put = [&](const QString &name, const QByteArray &body) {
            const int status = rawRequest("PUT", urlOf(name), body, type).status;
            return status == 201 || status == 204 ? DavUrl(urlOf(name), protocol).toDisplayString()
                                                  : QString();
        };
        auto item = [&](const QByteArray &uid, const QByteArray &text) {
            return calendar ? eventData(uid, text) : contactData(uid, text);
        };
        const QString one = put(u"one"_s, item("one@quenor", "One"));
        const QString two = put(u"two"_s, item("two@quenor", "Two"));
        QVERIFY(!one.isEmpty() && !two.isEmpty());

        // Discovery asked for it reports the token beside the CTag.
        QString discoveredToken;
        {
            auto job = keep(new DavCollectionsFetchJob(DavUrl(server->rootUrl(), protocol)));
            job->setChangeMarkers(DavCollectionsFetchJob::AllChangeMarkers);
            QVERIFY(runJob(job.get()));
            QVERIFY2(job->error() == 0, qPrintable(job->errorText()));
            const QString shown = collection.toDisplayString();
            // The server may report several collections, so the right one is found by its URL. If
            // it is not among them, the token stays empty and the check after this block fails.
            for (const DavCollection &found : job->collections()) {
                if (found.url().toDisplayString() == shown) {
                    discoveredToken = found.syncToken();
                }
            }
        }
        QVERIFY(!discoveredToken.isEmpty());

        // First run: everything, with data.
        Sync first = sync(collection, QString());
        QCOMPARE(first.error, 0);
        // Both items count as changed, because without a token there is no earlier state to
        // compare with.
        QCOMPARE(sortedKeys(first.changed), sorted({ one, two }));
        QVERIFY(first.removed.isEmpty());
        QVERIFY(!first.token.isEmpty());
        for (const DavItem &changed : std::as_const(first.changed)) {
            QVERIFY(!changed.etag().isEmpty());
            QVERIFY(changed.data().contains(calendar ? "BEGIN:VEVENT" : "BEGIN:VCARD"));
        }

        // Nothing changed since.
        Sync quiet = sync(collection, first.token);
        // An empty result must come with error 0: having nothing to report is a success.
        QCOMPARE(quiet.error, 0);
        QVERIFY(quiet.changed.isEmpty());
        QVERIFY(quiet.removed.isEmpty());

        // A change, a removal and a new item.
        QVERIFY(!put(u"one"_s, item("one@quenor", "One again")).isEmpty());
        // Dividing by 100 accepts any 2xx status, as servers may answer a DELETE with 200 or 204.
        QCOMPARE(rawRequest("DELETE", urlOf(u"two"_s)).status / 100, 2);
        const QString three = put(u"three"_s, item("three@quenor", "Three"));
        Sync changes = sync(collection, first.token, false);
        QCOMPARE(changes.error, 0);
        // Compared with the first token, "one" was replaced and "three" is new. Both are reported
        // as changed, and "two" appears only among the removed.
        QCOMPARE(sortedKeys(changes.changed), sorted({ one, three }));
        QCOMPARE(changes.removed, QStringList({ two }));
        QVERIFY(changes.token != first.token);
        for (const DavItem &changed : std::as_const(changes.changed)) {
            // This run was made with withData false, so URLs and etags come without content.
            QVERIFY(changed.data().isEmpty());
        }

        // A token the server never gave. Xandikos (0.2.8) fails with 500
        // there instead of the precondition; nothing is reported all the same.
        Sync invalid = sync(collection, collectionUrl.toString(QUrl::RemoveUserInfo) + u"no-such-token"_s);
        // The unknown token is the collection's URL with a made-up ending, so it looks like a URL
        // but names no state. ErrSyncTokenInvalid lets a caller tell this case from other failures
        // and start again with an empty token.
        QCOMPARE(invalid.error,
            kind == DavServerProcess::Xandikos ? int(ErrRequest) : int(ErrSyncTokenInvalid));
        QVERIFY(invalid.changed.isEmpty());
        // No token is handed out after a failure, so there is nothing a caller could store by
        // mistake.
        QVERIFY(invalid.token.isEmpty());

        // Listing with data: what a multiget would give.
        int error = -1;
        // The query must show the collection as the changes above left it: "two" is gone and
        // "three" is there.
        const QList<DavItem> items = query(collection, true, &error);
        QCOMPARE(error, 0);
        QCOMPARE(sortedKeys(items), sorted({ one, three }));
        for (const DavItem &listed : items) {
            QVERIFY(!listed.etag().isEmpty());
            QVERIFY(listed.data().contains("UID:"));
            // The query job leaves the content type empty, so a caller cannot rely on it.
            QVERIFY(listed.contentType().isEmpty());
        }
        // Plain etags.
        const QList<DavItem> etags = query(collection, false, &error);
        QCOMPARE(error, 0);
        QCOMPARE(sortedKeys(etags), sorted({ one, three }));
        for (const DavItem &listed : etags) {
            // Without data the etag is all a caller has for finding out which items changed.
            QVERIFY(!listed.etag().isEmpty());
            QVERIFY(listed.data().isEmpty());
        }
    }

    void calendarQuery_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("radicale") << int(DavServerProcess::Radicale);
        QTest::newRow("xandikos") << int(DavServerProcess::Xandikos);
        QTest::newRow("cyrus") << int(DavServerProcess::Cyrus);
    }

    // All component types in one query; a time range per component type.
    void calendarQuery()
    {
        QFETCH(int, kind);
        const std::unique_ptr<DavServerProcess> server = startServer(kind);
        if (!server) {
            QVERIFY2(!mustRun(), "the DAV server must run on CI");
            QSKIP("DAV server not installed or not starting");
        }
        const QUrl collectionUrl = server->calendarUrl();
        const DavUrl collection(collectionUrl, CalDav);
        // Like the helper in fastPaths(), but the name already includes its suffix. An empty
        // string again means that the server refused the item.
        auto put = [&](const QString &name, const QByteArray &body) {
            QUrl url = collectionUrl;
            url.setPath(collectionUrl.path() + name);
            const int status = rawRequest("PUT", url, body, { { "Content-Type", "text/calendar" } }).status;
            return status == 201 || status == 204 ? DavUrl(url, CalDav).toDisplayString() : QString();
        };
        const QString january = put(u"january.ics"_s, eventData("jan@quenor", "January"));
        const QString march = put(u"march.ics"_s, eventData("mar@quenor", "March", "20260310T100000Z"));
        const QString task = put(u"task.ics"_s, todoData("task@quenor"));
        QVERIFY(!january.isEmpty() && !march.isEmpty() && !task.isEmpty());

        int error = -1;
        // The query runs while this comparison is evaluated, so error may be read only on the line
        // after it.
        QCOMPARE(sortedKeys(query(collection, true, &error)), sorted({ january, march, task }));
        QCOMPARE(error, 0);
        const QList<DavItem> inRange
            = query(collection, true, &error, u"20260301T000000Z"_s, u"20260401T000000Z"_s);
        QCOMPARE(error, 0);
        QCOMPARE(sortedKeys(inRange), sorted({ march, task }));
        for (const DavItem &listed : inRange) {
            QVERIFY(listed.data().contains("UID:"));
        }
    }
};

// The jobs need an event loop but no windows, so a QCoreApplication is enough and the test runs
// without a display.
QTEST_GUILESS_MAIN(TestFastPathsInterop)
#include "tst_fastpaths_interop.moc"
