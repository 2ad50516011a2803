// Multi-URL discovery over the scripted server: merging, announcements, first error.
#include "collectionjobtesthelpers.h"
#include "scriptedserver.h"

#include <Quenor/davcollectionsmultifetchjob.h>

#include <QPointer>
#include <QRegularExpression>

#include <memory>

using namespace Qt::StringLiterals;
using namespace QuenorTest;
using namespace CollectionJobTests;
using Quenor::DavCollection;
using Quenor::DavCollectionsMultiFetchJob;
using Quenor::DavUrl;

namespace {
// The name is pasted into the XML as it stands, so it must already be escaped. The d: and card:
// prefixes are not declared here and have to come from the document that multistatus() wraps
// around the entry.
QByteArray addressBook(const QByteArray &href, const QByteArray &name)
{
    return response(href,
        "<d:resourcetype><d:collection/><card:addressbook/></d:resourcetype><d:displayname>" + name
            + "</d:displayname>");
}

// A GroupDAV URL sends exactly one depth-1 PROPFIND, which keeps the scripts short.
QByteArray groupDavFolder(const QByteArray &href)
{
    // The g: prefix is declared on the element itself, so this entry brings its own GroupDAV
    // namespace along.
    return response(href,
        "<d:resourcetype><d:collection/><g:vevent-collection xmlns:g=\"http://groupdav.org/\"/>"
        "</d:resourcetype>");
}

CannedResponse delayed(const CannedResponse &response, int delayMs)
{
    CannedResponse copy = response;
    copy.delayMs = delayMs;
    return copy;
}

// Returns URL paths, not display names. Order and duplicates are kept, so comparing the result
// also checks the merge order and repeated entries. Host and port are dropped, which lets the
// expected lists be plain constants.
QStringList names(const QList<DavCollection> &collections)
{
    QStringList paths;
    for (const DavCollection &collection : collections) {
        paths << collection.url().url().path();
    }
    return paths;
}
} // namespace

// Each slot that needs a server scripts its own and attaches its spies before the job runs. No
// state is shared between slots, so they can run alone or in any order.
class TestCollectionsMultiFetchJob : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Nothing to wait for, yet the result comes after start() returned.
    void emptyListEndsAfterStart()
    {
        // Held by a raw pointer because the job is expected to delete itself after its result; the
        // QPointer is there to observe that.
        auto *job = new DavCollectionsMultiFetchJob({});
        QPointer<DavCollectionsMultiFetchJob> guard(job);
        QSignalSpy spy(job, &OrvelJob::result);
        // Starting at -1 keeps "handler never ran" apart from the expected value 0.
        int errorSeen = -1;
        int countSeen = -1;
        // The values are copied while the signal is being emitted, since the job may already be
        // deleted once the event loop has run.
        connect(job, &OrvelJob::result, this, [&](OrvelJob *) {
            errorSeen = job->error();
            countSeen = int(job->collections().size());
        });
        job->start();
        // Must stay directly after start(), before events are processed: it proves that the result
        // is not emitted from within start().
        QCOMPARE(spy.count(), 0);
        QTRY_COMPARE(spy.count(), 1);
        QCOMPARE(errorSeen, 0);
        QCOMPARE(countSeen, 0);
        QTRY_VERIFY(guard.isNull());
    }

    // Both succeed: the one that finished first comes first in the merged list.
    void mergesInOrderOfFinishing_data()
    {
        QTest::addColumn<int>("firstDelay");
        QTest::addColumn<int>("secondDelay");
        QTest::addColumn<QStringList>("expected");
        // The /a/ answer is held back 400 ms and /b/ answers at once, so /b/x/ leads although /a/
        // is the first URL given to the job. The two folders of /a/ keep the order of their
        // multistatus.
        QTest::newRow("second finishes first")
            << 400 << 0 << QStringList { u"/b/x/"_s, u"/a/x/"_s, u"/a/y/"_s };
        QTest::newRow("first finishes first")
            << 0 << 400 << QStringList { u"/a/x/"_s, u"/a/y/"_s, u"/b/x/"_s };
    }

    void mergesInOrderOfFinishing()
    {
        QFETCH(int, firstDelay);
        QFETCH(int, secondDelay);
        QFETCH(QStringList, expected);

        ScriptedServer server;
        QVERIFY(server.listen());
        // Answers are tied to a path, so each delay stays with its URL whichever request reaches
        // the server first.
        server.enqueueFor(ScriptedServer::matching("PROPFIND", "/a/"),
            delayed(
                CannedResponse::multistatus(multistatus(groupDavFolder("/a/x/") + groupDavFolder("/a/y/"))),
                firstDelay));
        server.enqueueFor(ScriptedServer::matching("PROPFIND", "/b/"),
            delayed(CannedResponse::multistatus(multistatus(groupDavFolder("/b/x/"))), secondDelay));

        std::unique_ptr<DavCollectionsMultiFetchJob> job(
            new DavCollectionsMultiFetchJob({ DavUrl(server.url(u"/a/"_s), Quenor::GroupDav),
                DavUrl(server.url(u"/b/"_s), Quenor::GroupDav) }));
        QSignalSpy discovered(job.get(), &DavCollectionsMultiFetchJob::collectionDiscovered);
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));

        QCOMPARE(job->error(), 0);
        QCOMPARE(names(job->collections()), expected);
        // Two folders below /a/ plus one below /b/ make three announcements.
        QCOMPARE(discovered.count(), 3);
        QTRY_COMPARE(spy.count(), 1);
    }

    // The same address book below two URLs is listed twice and announced with each configured URL.
    void sameCollectionBelowBothUrls()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        // A multistatus without entries names no home collection. The depth 1 request scripted
        // below therefore goes to the configured path itself.
        const QByteArray emptyHome = multistatus(QByteArray());
        const QByteArray book = multistatus(addressBook("/ab/book/", "Book"));
        // The path alone would not do here: each URL is asked twice, first with depth 0 and then
        // with depth 1, and the two need different answers.
        server.enqueueFor(
            [](const RecordedRequest &r) {
                return r.path() == "/one/" && r.header("Depth") == "0";
            },
            CannedResponse::multistatus(emptyHome));
        server.enqueueFor(
            [](const RecordedRequest &r) {
                return r.path() == "/two/" && r.header("Depth") == "0";
            },
            CannedResponse::multistatus(emptyHome));
        server.enqueueFor(
            [](const RecordedRequest &r) {
                return r.path() == "/one/" && r.header("Depth") == "1";
            },
            CannedResponse::multistatus(book));
        server.enqueueFor(
            [](const RecordedRequest &r) {
                return r.path() == "/two/" && r.header("Depth") == "1";
            },
            CannedResponse::multistatus(book));

        const DavUrl one(server.url(u"/one/"_s, u"alice"_s, u"secret"_s), Quenor::CardDav);
        const DavUrl two(server.url(u"/two/"_s, u"alice"_s, u"secret"_s), Quenor::CardDav);
        std::unique_ptr<DavCollectionsMultiFetchJob> job(new DavCollectionsMultiFetchJob({ one, two }));
        QSignalSpy discovered(job.get(), &DavCollectionsMultiFetchJob::collectionDiscovered);
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));

        QCOMPARE(job->error(), 0);
        // The equal paths must both survive, so merging may not remove duplicates.
        QCOMPARE(names(job->collections()), (QStringList { u"/ab/book/"_s, u"/ab/book/"_s }));
        QCOMPARE(discovered.count(), 2);
        QStringList configured;
        // std::as_const keeps the range-for from detaching the spy's list.
        for (const QList<QVariant> &arguments : std::as_const(discovered)) {
            QCOMPARE(arguments.at(0).value<Quenor::Protocol>(), Quenor::CardDav);
            QCOMPARE(arguments.at(1).toString(), server.url(u"/ab/book/"_s).toDisplayString());
            configured << arguments.at(2).toString();
        }
        // Neither answer is delayed, so the order of the announcements is open. Sorting puts /one/
        // before /two/, as in the expected list.
        configured.sort();
        QCOMPARE(configured, (QStringList { one.toDisplayString(), two.toDisplayString() }));
    }

    void failures_data()
    {
        QTest::addColumn<int>("statusA");
        QTest::addColumn<int>("delayA");
        QTest::addColumn<int>("statusB");
        QTest::addColumn<int>("delayB");
        QTest::addColumn<int>("expectedError");
        QTest::addColumn<QString>("expectedText");
        QTest::addColumn<QStringList>("expected");

        const QString text401
            = u"There was a problem with the request.\nInvalid username/password: 401 Unauthorized (401)."_s;
        const QString text404
            = u"There was a problem with the request.\nResource not found: 404 Not Found (404)."_s;
        // One failure sets the job's error, yet the folder found below /b/ is still listed.
        QTest::newRow("401 and success")
            << 401 << 0 << 207 << 0 << int(Quenor::ErrRequest) << text401 << QStringList { u"/b/x/"_s };
        // The 404 from /b/ arrives at once and the 401 from /a/ 400 ms later, so the 404 text wins
        // although /a/ is listed first. The next row swaps the delays and expects the 401 text.
        QTest::newRow("both fail, 404 first")
            << 401 << 400 << 404 << 0 << int(Quenor::ErrRequest) << text404 << QStringList();
        QTest::newRow("both fail, 401 first")
            << 401 << 0 << 404 << 400 << int(Quenor::ErrRequest) << text401 << QStringList();
    }

    void failures()
    {
        QFETCH(int, statusA);
        QFETCH(int, delayA);
        QFETCH(int, statusB);
        QFETCH(int, delayB);
        QFETCH(int, expectedError);
        QFETCH(QString, expectedText);
        QFETCH(QStringList, expected);

        ScriptedServer server;
        QVERIFY(server.listen());
        // The body is a valid multistatus even for 401 and 404, so an empty expected list also
        // shows that folders in an error response are not picked up.
        const auto answer = [](int status, int delay, const QByteArray &href) {
            CannedResponse response = CannedResponse::multistatus(multistatus(groupDavFolder(href)));
            response.status = status;
            response.delayMs = delay;
            return response;
        };
        server.enqueueFor(ScriptedServer::matching("PROPFIND", "/a/"), answer(statusA, delayA, "/a/x/"));
        server.enqueueFor(ScriptedServer::matching("PROPFIND", "/b/"), answer(statusB, delayB, "/b/x/"));

        std::unique_ptr<DavCollectionsMultiFetchJob> job(
            new DavCollectionsMultiFetchJob({ DavUrl(server.url(u"/a/"_s), Quenor::GroupDav),
                DavUrl(server.url(u"/b/"_s), Quenor::GroupDav) }));
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));

        QCOMPARE(job->error(), expectedError);
        // Both double-failure rows expect the same error code; only the text tells which failure
        // was kept.
        QCOMPARE(job->errorText(), expectedText);
        QCOMPARE(names(job->collections()), expected);
        // One request per URL: a 401 is not retried, and the other URL is still asked.
        QCOMPARE(server.requestCount(), 2);
    }

    // A sub-job that ends inside its own start() (unknown protocol) does not disturb the others.
    void subJobEndingAtOnce()
    {
        ScriptedServer server;
        QVERIFY(server.listen());
        // No matcher is needed, as only the /b/ sub-job gets as far as sending a request.
        server.enqueue(CannedResponse::multistatus(multistatus(groupDavFolder("/b/x/"))));

        // Has to be registered before the message is logged. It also makes the test fail if the
        // message never appears.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(u"^Unknown protocol: *9$"_s));
        std::unique_ptr<DavCollectionsMultiFetchJob> job(
            new DavCollectionsMultiFetchJob({ DavUrl(server.url(u"/a/"_s), Quenor::Protocol(9)),
                DavUrl(server.url(u"/b/"_s), Quenor::GroupDav) }));
        QSignalSpy spy(job.get(), &OrvelJob::result);
        QVERIFY(runJob(job.get(), spy));

        // The error of the sub-job that ended early must outlast the later success of /b/.
        QCOMPARE(job->error(), int(Quenor::ErrCollectionFetch));
        QCOMPARE(names(job->collections()), QStringList { u"/b/x/"_s });
        QTRY_COMPARE(spy.count(), 1);
    }
};

// Runs the slots under a QCoreApplication, which supplies the event loop without needing a
// display.
QTEST_GUILESS_MAIN(TestCollectionsMultiFetchJob)
#include "tst_collectionsmultifetchjob.moc"
