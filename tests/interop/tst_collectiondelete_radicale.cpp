// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// Deleting a collection on a real Radicale: the collection is gone afterwards,
// and wrong credentials come back as a failed deletion with the 401.
#include <Quenor/davcollectiondeletejob.h>

#include "davserverprocess.h"

#include <Orvel/orvelio.h>

#include <QPointer>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace Quenor;
using namespace QuenorTest;

namespace {
// Only the status of the answer is used, so the body asks for a single small property, one that
// any WebDAV resource has.
const QByteArray PropfindResourceType = R"(<?xml version="1.0" encoding="utf-8"?>
<D:propfind xmlns:D="DAV:"><D:prop><D:resourcetype/></D:prop></D:propfind>
)";

// Tells whether a collection exists: 207 while it is there, 404 once it is gone. Depth 0 limits
// the question to the collection itself.
int propfindStatus(const QUrl &url)
{
    return rawRequest("PROPFIND", url, PropfindResourceType, { { "Depth", "0" } }).status;
}

// What the job reported, copied out because the job deletes itself after its result. Without a
// result, finished stays false and the codes stay -1, which cannot be mistaken for the 0 that a
// successful deletion gives.
struct Outcome
{
    bool finished = false;
    int error = -1;
    QString errorText;
    int responseCode = -1;
    bool canRetryLater = false;
};

Outcome deleteCollection(const QUrl &url)
{
    auto *job = new DavCollectionDeleteJob(DavUrl(url, CalDav));
    // Shared with the lambda, so a result that arrives after the wait has timed out still writes
    // to live memory.
    auto outcome = std::make_shared<Outcome>();
    QObject::connect(job, &OrvelJob::result, job, [outcome, job] {
        outcome->finished = true;
        outcome->error = job->error();
        outcome->errorText = job->errorText();
        outcome->responseCode = job->latestResponseCode();
        outcome->canRetryLater = job->canRetryLater();
    });
    QPointer<DavCollectionDeleteJob> alive(job);
    job->start();
    // Waits for the job to be destroyed, not just for its result, so no job is left over for the
    // next step. A timeout only warns here; the callers check finished.
    if (!QTest::qWaitFor(
            [&] {
                return alive.isNull();
            },
            30000)) {
        qWarning("the delete job did not finish");
    }
    return *outcome;
}
} // namespace

class TestCollectionDeleteRadicale : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void deletesCalendar();
    void wrongPasswordKeepsCalendar();

private:
    std::unique_ptr<DavServerProcess> m_server;
};

void TestCollectionDeleteRadicale::initTestCase()
{
    // In CI a missing server is a failure, not a reason to skip.
    if (!DavServerProcess::isInstalled(DavServerProcess::Radicale)
        && qEnvironmentVariable("CI") != QLatin1String("true")) {
        QSKIP("radicale is not installed");
    }
    m_server = std::make_unique<DavServerProcess>(DavServerProcess::Radicale);
    QString whyNot;
    QVERIFY2(m_server->start(&whyNot), qPrintable(whyNot));
}

void TestCollectionDeleteRadicale::deletesCalendar()
{
    const QUrl calendar = m_server->url(u"/alice/to-delete/"_s);
    QCOMPARE(rawRequest("MKCALENDAR", calendar).status, 201);
    // Without this, the 404 below would also hold for a calendar that was never created.
    QCOMPARE(propfindStatus(calendar), 207);

    const Outcome outcome = deleteCollection(calendar);
    QVERIFY(outcome.finished);
    QVERIFY2(outcome.error == 0, qPrintable(outcome.errorText));
    // After a success the job gives 0 here, not the HTTP status of the DELETE.
    QCOMPARE(outcome.responseCode, 0);

    QCOMPARE(propfindStatus(calendar), 404);
    QCOMPARE(rawRequest("GET", calendar).status, 404);
    // The seeded calendar next to it is untouched.
    QCOMPARE(propfindStatus(m_server->calendarUrl()), 207);
}

void TestCollectionDeleteRadicale::wrongPasswordKeepsCalendar()
{
    const QUrl calendar = m_server->url(u"/alice/kept/"_s);
    QCOMPARE(rawRequest("MKCALENDAR", calendar).status, 201);

    // Only the copy gets the wrong password; calendar stays as it was for the PROPFIND at the end.
    QUrl wrong = calendar;
    wrong.setPassword(u"not-the-password"_s);
    const Outcome outcome = deleteCollection(wrong);
    QVERIFY(outcome.finished);
    QCOMPARE(outcome.error, int(ErrCollectionDelete));
    QCOMPARE(outcome.responseCode, 401);
    QVERIFY(outcome.canRetryLater);
    QVERIFY2(outcome.errorText.endsWith(u" (401)."_s), qPrintable(outcome.errorText));
    // Neither the password that was sent nor the server's real one may show up in a text meant for
    // the user.
    QVERIFY(!outcome.errorText.contains(u"not-the-password"_s));
    QVERIFY(!outcome.errorText.contains(m_server->password()));

    QCOMPARE(propfindStatus(calendar), 207);
}

QTEST_GUILESS_MAIN(TestCollectionDeleteRadicale)
#include "tst_collectiondelete_radicale.moc"
