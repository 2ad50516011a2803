// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// A thousand jobs started at once against Radicale: every one emits exactly
// one result, none is lost or doubled, and all of them go away afterwards.
#include "davserverprocess.h"

#include <Quenor/davitemfetchjob.h>
#include <Quenor/davitemslistjob.h>
#include <Quenor/etagcache.h>

#include <QHash>
#include <QPointer>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace Quenor;
using namespace QuenorTest;

namespace {

// Both data rows create this many jobs, and the number of distinct senders in the results must
// reach exactly this value.
constexpr int jobCount = 1000;

// Decides what a missing Radicale means: a skip normally, but with CI set to exactly "true" the
// setup goes on to start() and fails there. "1" or "TRUE" does not count.
bool mustRun()
{
    return qEnvironmentVariable("CI") == "true"_L1;
}

} // namespace

class TestManyJobsInterop : public QObject
{
    Q_OBJECT

    std::unique_ptr<DavServerProcess> m_server;

private Q_SLOTS:
    void initTestCase()
    {
        if (!DavServerProcess::isInstalled(DavServerProcess::Radicale) && !mustRun()) {
            QSKIP("Radicale is not installed");
        }
        m_server = std::make_unique<DavServerProcess>(DavServerProcess::Radicale);
        QString whyNot;
        QVERIFY2(m_server->start(&whyNot), qPrintable(whyNot));
        // Each name serves as both file name and UID. The listing row expects exactly these two
        // items, and the fetch row looks for "UID:one", so changes here must be matched in the
        // result handler.
        for (const char *name : { "one", "two" }) {
            QUrl url = m_server->calendarUrl();
            url.setPath(url.path() + QString::fromLatin1(name) + u".ics"_s);
            const QByteArray event = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quenor//Tests//EN\r\n"
                                     "BEGIN:VEVENT\r\nUID:"
                + QByteArray(name)
                + "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260110T100000Z\r\n"
                  "DTEND:20260110T110000Z\r\nSUMMARY:Many\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
            const RawResponse put = rawRequest("PUT", url, event, { { "Content-Type", "text/calendar" } });
            QVERIFY2(put.status == 201 || put.status == 204, qPrintable(QString::number(put.status)));
        }
    }

    // Also fine after a skip, when m_server is still null.
    void cleanupTestCase() { m_server.reset(); }

    void thousandJobsAtOnce_data()
    {
        QTest::addColumn<bool>("listing");
        QTest::newRow("item fetch") << false;
        QTest::newRow("items list") << true;
    }

    void thousandJobsAtOnce()
    {
        QFETCH(bool, listing);
        QUrl itemUrl = m_server->calendarUrl();
        itemUrl.setPath(itemUrl.path() + u"one.ics"_s);
        auto cache = std::make_shared<EtagCache>();

        // Keyed by address and never dereferenced, since the jobs may be gone when the counts are
        // read.
        QHash<OrvelJob *, int> results;
        QList<QPointer<OrvelJob>> jobs;
        int failed = 0;
        QString firstFailure;
        for (int i = 0; i < jobCount; ++i) {
            OrvelJob *job = nullptr;
            if (listing) {
                job = new DavItemsListJob(DavUrl(m_server->calendarUrl(), CalDav), cache);
            } else {
                // Everything but the URL is empty, so "UID:one" in the result has to come from the
                // server.
                job = new DavItemFetchJob(
                    DavItem(DavUrl(itemUrl, CalDav), QString(), QByteArray(), QString()));
            }
            jobs.append(job);
            connect(job, &OrvelJob::result, this,
                [&results, &failed, &firstFailure, listing](OrvelJob *finished) {
                    // A missing key starts at 0, so one result gives 1 and a repeated one gives 2.
                    ++results[finished];
                    bool good = finished->error() == 0;
                    if (good && listing) {
                        // The cast is valid only because `listing` also chose the class of the job
                        // above.
                        good = static_cast<DavItemsListJob *>(finished)->items().size() == 2;
                    } else if (good) {
                        good = static_cast<DavItemFetchJob *>(finished)->item().data().contains("UID:one");
                    }
                    // Only the first bad job finds the counter at 0 and keeps its text, which can
                    // be empty if the job succeeded with the wrong content.
                    if (!good && failed++ == 0) {
                        firstFailure = finished->errorText();
                    }
                });
        }
        // Starting only after all jobs exist keeps their addresses distinct; a reused address
        // would merge two jobs into one key.
        for (const QPointer<OrvelJob> &job : std::as_const(jobs)) {
            job->start();
        }
        // A lost result leaves the size at 999 until the timeout. A doubled one does not change
        // the size, hence the loop below.
        QTRY_COMPARE_WITH_TIMEOUT(results.size(), jobCount, 240000);
        for (auto it = results.cbegin(); it != results.cend(); ++it) {
            QCOMPARE(it.value(), 1);
        }
        QVERIFY2(failed == 0, qPrintable(QString::number(failed) + u" failed, first: "_s + firstFailure));
        // Each deletes itself after its result.
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(jobs.cbegin(), jobs.cend(),
                                     [](const auto &job) {
                                         // QPointer turns null when its object is destroyed, so
                                         // one leaked job keeps this false.
                                         return job.isNull();
                                     }),
            10000);
    }
};

QTEST_GUILESS_MAIN(TestManyJobsInterop)
#include "tst_manyjobs_interop.moc"
