// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// What every job promises, whatever its kind: its result comes after start()
// has returned, so a caller may connect after start(); a job that refused
// before sending anything is not worth a retry, a connection that failed is.
#include "jobcatalog.h"
#include "scriptedserver.h"

#include <Quenor/davcollectioncreatejob.h>
#include <Quenor/davcollectionmodifyjob.h>
#include <Quenor/davcollectionsfetchjob.h>
#include <Quenor/davcollectionsmultifetchjob.h>
#include <Quenor/davitemcreatejob.h>
#include <Quenor/davitemdeletejob.h>
#include <Quenor/davitemmodifyjob.h>
#include <Quenor/davitemsfetchjob.h>
#include <Quenor/davitemslistjob.h>
#include <Quenor/davitemsqueryjob.h>
#include <Quenor/davprincipalhomesetsfetchjob.h>
#include <Quenor/davservicediscoveryjob.h>
#include <Quenor/davservicelocatorjob.h>
#include <Quenor/davsynccollectionjob.h>
#include <Quenor/etagcache.h>

#include <Orvel/orvelio.h>

#include <QPointer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTest>

#include <functional>

using namespace Qt::StringLiterals;
using namespace Quenor;
using namespace QuenorTest;

namespace {

using Maker = std::function<OrvelJob *(const QUrl &base)>;

QUrl below(const QUrl &base, const QString &path)
{
    QUrl url = base;
    url.setPath(path);
    return url;
}

// The URL and the one-line calendar body are fixed; the rows vary the etag and the content type,
// since those are the values they put a line break into.
DavItem itemAt(const QUrl &base, const QString &etag, const QString &contentType = u"text/calendar"_s)
{
    return DavItem(
        DavUrl(below(base, u"/dav/cal/a.ics"_s), CalDav), contentType, "BEGIN:VCALENDAR\r\n", etag);
}

// A loopback port nobody listens on: the connection is refused at once.
QUrl refusedBase()
{
    // Listening without naming a port lets the system pick a free one. The server closes when the
    // function returns, which leaves the port unused.
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost)) {
        // The empty URL is not valid, and answerComesAfterStart() checks for that before it makes
        // a job with it.
        return QUrl();
    }
    QUrl url(u"http://127.0.0.1/"_s);
    // The port has to be read while the server still listens; a closed QTcpServer reports 0.
    url.setPort(server.serverPort());
    url.setUserName(u"alice"_s);
    url.setPassword(u"secret"_s);
    return url;
}

// What was seen of a job, copied out because the job deletes itself and cannot be asked
// afterwards.
struct Outcome
{
    // A count and not a flag, so a second result that comes before the job is gone shows up as 2.
    int results = 0;
    // Stays -1 if no result is seen, which 0, the value for success, could not tell apart.
    int error = -1;
    bool canRetryLater = false;
    bool retryKnown = false; // the job is a DavJobBase
    bool disposed = false;
};

// Starts the job, connects only afterwards, and waits for the result (or for
// the job to be gone without one having been seen).
Outcome startThenConnect(OrvelJob *job)
{
    Outcome outcome;
    QPointer<OrvelJob> alive(job);
    // Starting before connecting is the point of the helper: a result emitted inside start() would
    // find no receiver, results would stay 0 and the caller's comparison with 1 would fail.
    job->start();
    QObject::connect(job, &OrvelJob::result, job, [&outcome](OrvelJob *finished) {
        ++outcome.results;
        outcome.error = finished->error();
        // The cast gives null for a job that is no DavJobBase; retryKnown then stays false and the
        // callers skip the retry check. The value is read here because the job may be gone once
        // the wait is over.
        if (auto *dav = qobject_cast<DavJobBase *>(finished)) {
            outcome.retryKnown = true;
            outcome.canRetryLater = dav->canRetryLater();
        }
    });
    // Waiting runs the event loop. The wait also ends when the job is gone, so a job that emitted
    // its result too early gives results 0 and disposed true at once instead of using up the 15
    // seconds.
    const bool ended = QTest::qWaitFor(
        [&] {
            return outcome.results > 0 || !alive;
        },
        15000);
    // The job disposes of itself after its result.
    outcome.disposed = ended
        && QTest::qWaitFor(
            [&] {
                return !alive;
            },
            5000);
    return outcome;
}

} // namespace

// Makes the alias usable as a test data column. The macro has to stand at global scope, hence
// after the unnamed namespace.
Q_DECLARE_METATYPE(Maker)

class TestJobContracts : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Jobs that decide inside start(), without sending anything.
    void refusalComesAfterStart_data()
    {
        // The column holds a function and not a finished job, because the server's port, and so
        // the URL, is known only once the test function runs.
        QTest::addColumn<Maker>("make");
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("criticalLine"); // logged by the lookup, if any

        // The lambda is wrapped in Maker because the row records the type it is given, and that
        // has to be the column's type.
        QTest::newRow("items multiget, GroupDAV") << Maker([](const QUrl &base) -> OrvelJob * {
            return new DavItemsFetchJob(DavUrl(below(base, u"/dav/"_s), GroupDav), { u"/dav/a.vcf"_s });
        }) << int(ErrNoMultiget) << QString();
        QTest::newRow("items multiget, unknown protocol") << Maker([](const QUrl &base) -> OrvelJob * {
            return new DavItemsFetchJob(DavUrl(below(base, u"/dav/"_s), Protocol(7)), { u"/dav/a"_s });
        }) << int(ErrNoMultiget) << u"Unknown protocol: 7"_s;
        QTest::newRow("items query, GroupDAV") << Maker([](const QUrl &base) -> OrvelJob * {
            return new DavItemsQueryJob(DavUrl(below(base, u"/dav/"_s), GroupDav));
        }) << int(ErrItemsQueryNotSupported) << QString();
        QTest::newRow("sync collection, GroupDAV") << Maker([](const QUrl &base) -> OrvelJob * {
            return new DavSyncCollectionJob(DavUrl(below(base, u"/dav/"_s), GroupDav), QString());
        }) << int(ErrSyncNotSupported) << QString();
        QTest::newRow("collection create, GroupDAV") << Maker([](const QUrl &base) -> OrvelJob * {
            return new DavCollectionCreateJob(DavUrl(below(base, u"/dav/new/"_s), GroupDav));
        }) << int(ErrCollectionCreateNotSupported) << QString();
        QTest::newRow("collection modify, nothing queued") << Maker([](const QUrl &base) -> OrvelJob * {
            return new DavCollectionModifyJob(DavUrl(below(base, u"/dav/cal/"_s), CalDav));
        }) << int(ErrCollectionModifyNoProperties) << QString();
        QTest::newRow("collections, unknown protocol") << Maker([](const QUrl &base) -> OrvelJob * {
            return new DavCollectionsFetchJob(DavUrl(below(base, u"/dav/"_s), Protocol(5)));
        }) << int(ErrCollectionFetch) << u"Unknown protocol: 5"_s;
        // An empty list is finished work and no error, but its result still has to wait until
        // start() has returned.
        QTest::newRow("collections of no URL") << Maker([](const QUrl &) -> OrvelJob * {
            return new DavCollectionsMultiFetchJob({});
        }) << 0 << QString();
        QTest::newRow("items list, no type asked for is listed") << Maker([](const QUrl &base) -> OrvelJob * {
            auto *job = new DavItemsListJob(
                DavUrl(below(base, u"/dav/cal/"_s), CalDav), std::make_shared<EtagCache>());
            job->setContentMimeTypes({ u"text/unknown"_s });
            return job;
        }) << int(ErrItemListMimeTypes) << QString();
        // Unlike the GroupDAV rows above, which end with an error, this lookup and the two service
        // rows after it end with 0.
        QTest::newRow("home sets, GroupDAV") << Maker([](const QUrl &base) -> OrvelJob * {
            return new DavPrincipalHomeSetsFetchJob(DavUrl(below(base, u"/dav/"_s), GroupDav));
        }) << 0 << QString();
        QTest::newRow("service discovery, GroupDAV") << Maker([](const QUrl &base) -> OrvelJob * {
            return new DavServiceDiscoveryJob(DavUrl(below(base, u"/dav/"_s), GroupDav));
        }) << 0 << QString();
        QTest::newRow("service records, GroupDAV") << Maker([](const QUrl &) -> OrvelJob * {
            return new DavServiceLocatorJob(u"example.org"_s, GroupDav);
        }) << 0 << QString();
        // A mail address is refused as it stands; it is not cut down to example.org.
        QTest::newRow("service records, no domain name") << Maker([](const QUrl &) -> OrvelJob * {
            return new DavServiceLocatorJob(u"alice@example.org"_s, CalDav);
        }) << int(ErrServiceLookup) << QString();
        // Written out as a header, this value would make two lines, the second one being "X-Evil:
        // 1".
        QTest::newRow("item create, line break in the content type") << Maker(
            [](const QUrl &base) -> OrvelJob * {
                return new DavItemCreateJob(itemAt(base, QString(), u"text/calendar\r\nX-Evil: 1"_s));
            }) << int(ErrItemCreate) << QString();
        QTest::newRow("item modify, line break in the etag") << Maker([](const QUrl &base) -> OrvelJob * {
            return new DavItemModifyJob(itemAt(base, u"\"e1\"\r\nX-Evil: 1"_s));
        }) << int(ErrItemModify) << QString();
        // A bare line feed without the carriage return has to be refused too.
        QTest::newRow("item delete, line break in the etag") << Maker([](const QUrl &base) -> OrvelJob * {
            return new DavItemDeleteJob(itemAt(base, u"\"e1\"\nX-Evil: 1"_s));
        }) << int(ErrItemDelete) << QString();
    }

    void refusalComesAfterStart()
    {
        QFETCH(Maker, make);
        QFETCH(int, error);
        QFETCH(QString, criticalLine);

        // The server really listens, so a request sent by mistake would be counted and not merely
        // fail to connect.
        ScriptedServer server;
        QVERIFY(server.listen());
        if (!criticalLine.isEmpty()) {
            // Has to be registered before the job starts. QTest also fails the row if the
            // announced message never comes, so this checks the logging as well.
            QTest::ignoreMessage(QtCriticalMsg, qPrintable(criticalLine));
        }
        const Outcome outcome = startThenConnect(make(server.url(u"/"_s, u"alice"_s, u"secret"_s)));
        // Checked first, so a result that came too early is reported as such and not as an error
        // of -1.
        QCOMPARE(outcome.results, 1);
        QVERIFY(outcome.disposed);
        QCOMPARE(outcome.error, error);
        // Nothing was sent, and nothing a later retry would change.
        QCOMPARE(server.requestCount(), 0);
        if (outcome.retryKnown) {
            QVERIFY(!outcome.canRetryLater);
        }
    }

    // Every job of the catalogue against a server that answers at once, and
    // against a port that refuses the connection at once.
    void answerComesAfterStart_data()
    {
        // Rows carry the recipe's name, and the test function looks the recipe up again with
        // jobRecipe().
        QTest::addColumn<QString>("job");
        QTest::addColumn<bool>("refused");
        const QList<JobRecipe> recipes = allJobRecipes();
        for (const JobRecipe &recipe : recipes) {
            QTest::addRow("%s, answered", qPrintable(recipe.name)) << recipe.name << false;
            QTest::addRow("%s, connection refused", qPrintable(recipe.name)) << recipe.name << true;
        }
    }

    void answerComesAfterStart()
    {
        QFETCH(QString, job);
        QFETCH(bool, refused);
        const JobRecipe recipe = jobRecipe(job);

        ScriptedServer server;
        QVERIFY(server.listen());
        // The answer is made from the request that has just come in, so a job that sends several
        // requests gets a fitting one for each.
        connect(&server, &ScriptedServer::requestReceived, &server, [&](const RecordedRequest &request) {
            server.enqueue(recipe.goodAnswer(request));
        });
        // In the refused rows the scripted server runs but is not the one the job talks to.
        const QUrl base = refused ? refusedBase() : server.url(u"/"_s, u"alice"_s, u"secret"_s);
        QVERIFY(base.isValid());
        const Outcome outcome = startThenConnect(recipe.make(base));
        QCOMPARE(outcome.results, 1);
        QVERIFY(outcome.disposed);
        if (refused) {
            // Which error stands for a failed connection depends on the job, so the recipe names
            // it.
            QCOMPARE(outcome.error, recipe.transferFailure);
            // A server that is not there yet may be there later.
            if (outcome.retryKnown) {
                QVERIFY(outcome.canRetryLater);
            }
        } else {
            QCOMPARE(outcome.error, 0);
        }
    }
};

// The jobs and waits need an event loop but no GUI, so the main function creates a
// QCoreApplication.
QTEST_GUILESS_MAIN(TestJobContracts)
#include "tst_jobcontracts.moc"
