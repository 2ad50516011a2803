// DavCollectionDeleteJob over real HTTP against the scripted server: what it
// sends, and how every kind of answer (or none) becomes its outcome.
#include <Quenor/davcollectiondeletejob.h>

#include "jobs/davcollectiondeletejob_p.h"
#include "scriptedserver.h"

#include <Orvel/orvelio.h>

#include <QPointer>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace Quenor;
using namespace QuenorTest;

namespace {
const QString User = u"alice"_s;
const QString Password = u"pa:ss word"_s;

// Reaches the job's private state, to see the request it created.
class ProbedDeleteJob : public DavCollectionDeleteJob
{
public:
    using DavCollectionDeleteJob::DavCollectionDeleteJob;
    OrvelIO::DeleteJob *request() const
    {
        return static_cast<DavCollectionDeleteJobPrivate *>(d_ptr.get())->request;
    }
};

struct Outcome
{
    int results = 0;
    int error = -1;
    QString errorText;
    int responseCode = -1;
    bool canRetryLater = false;
    bool hasConflict = false;
    Error davError;
};

// Starts `job` and collects what it reports in its result slot, where the
// accessors are still valid.
Outcome runToResult(DavJobBase *job, int timeoutMs = 10000)
{
    auto outcome = std::make_shared<Outcome>();
    QObject::connect(job, &OrvelJob::result, job, [outcome, job](OrvelJob *sender) {
        ++outcome->results;
        outcome->error = sender->error();
        outcome->errorText = sender->errorText();
        outcome->responseCode = job->latestResponseCode();
        outcome->canRetryLater = job->canRetryLater();
        outcome->hasConflict = job->hasConflict();
        outcome->davError = job->davError();
    });
    QPointer<DavJobBase> alive(job);
    job->start();
    // The job disposes of itself after its result; once it is gone no second
    // result can follow.
    if (!QTest::qWaitFor(
            [&] {
                return alive.isNull();
            },
            timeoutMs)) {
        qWarning("the job neither finished nor went away");
    }
    return *outcome;
}
} // namespace

class TestCollectionDeleteJob : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cleanup();
    void sendsOneAuthenticatedDelete();
    void outcome_data();
    void outcome();
    void lateAnswerAfterJobIsGone();
    void killedJobIgnoresTheAnswer_data();
    void killedJobIgnoresTheAnswer();
};

void TestCollectionDeleteJob::cleanup()
{
    OrvelIO::setDefaultTimeout(std::chrono::seconds(60));
}

void TestCollectionDeleteJob::sendsOneAuthenticatedDelete()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    server.enqueue(204);
    const QUrl url = server.url(u"/calendars/my calendar/"_s, User, Password);

    auto *job = new ProbedDeleteJob(DavUrl(url, CalDav));
    QMap<QString, QString> metadata;
    QUrl requestUrl;
    connect(job, &OrvelJob::result, this, [&] {
        QVERIFY(job->request());
        metadata = job->request()->outgoingMetaData();
        requestUrl = job->request()->url();
    });
    QVERIFY(!job->request()); // nothing is sent before start()
    job->start();
    const Outcome outcome = runToResult(job); // starts it a second time
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.error, 0);

    const QMap<QString, QString> expected { { u"PropagateHttpHeader"_s, u"true"_s },
        { u"cookies"_s, u"none"_s }, { u"no-auth-prompt"_s, u"true"_s } };
    QCOMPARE(metadata, expected);
    // The request gets the URL with the credentials still in it...
    QCOMPARE(requestUrl, url);

    // ...but they reach the wire only as a Basic header.
    QCOMPARE(server.requestCount(), 1); // one DELETE for two start() calls
    const RecordedRequest request = server.requests().constFirst();
    QCOMPARE(request.method, QByteArray("DELETE"));
    QCOMPARE(request.path(), QByteArray("/calendars/my calendar/"));
    QCOMPARE(
        request.header("Authorization"), QByteArray("Basic " + (User + u':' + Password).toUtf8().toBase64()));
    QVERIFY(!request.target.contains('@'));
    QVERIFY(!request.target.contains(User.toUtf8()));
    QVERIFY(!request.header("Host").contains(User.toUtf8()));
    QVERIFY(!request.hasHeader("Cookie"));
    QVERIFY(request.body.isEmpty());
}

void TestCollectionDeleteJob::outcome_data()
{
    QTest::addColumn<CannedResponse>("answer");
    QTest::addColumn<int>("timeoutMs"); // inactivity timeout of the transfer, 0: default
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("responseCode");
    QTest::addColumn<int>("jobErrorCode"); // -1: any transfer error
    QTest::addColumn<bool>("canRetryLater");
    QTest::addColumn<bool>("hasConflict");

    auto answer = [](int status) {
        CannedResponse r;
        r.status = status;
        return r;
    };
    auto action = [](CannedResponse::Action a) {
        CannedResponse r;
        r.action = a;
        return r;
    };

    // Success leaves the response code alone.
    QTest::newRow("200") << answer(200) << 0 << 0 << 0 << 0 << false << false;
    QTest::newRow("204 no content") << answer(204) << 0 << 0 << 0 << 0 << false << false;
    // RFC 4918, 9.6.1: a member could not be deleted, so the collection stays.
    QTest::newRow("207 partial failure")
        << answer(207) << 0 << int(ErrCollectionDelete) << 207 << 0 << false << false;
    QTest::newRow("401") << answer(401) << 0 << int(ErrCollectionDelete) << 401 << int(OrvelIO::AccessDenied)
                         << true << false;
    QTest::newRow("403") << answer(403) << 0 << int(ErrCollectionDelete) << 403 << int(OrvelIO::AccessDenied)
                         << false << false;
    QTest::newRow("404") << answer(404) << 0 << int(ErrCollectionDelete) << 404 << int(OrvelIO::DoesNotExist)
                         << false << false;
    QTest::newRow("412") << answer(412) << 0 << int(ErrCollectionDelete) << 412 << int(OrvelIO::Conflict)
                         << false << true;
    QTest::newRow("423 locked") << answer(423) << 0 << int(ErrCollectionDelete) << 423 << -1 << true << false;
    QTest::newRow("500") << answer(500) << 0 << int(ErrCollectionDelete) << 500 << int(OrvelIO::ServerError)
                         << false << false;
    QTest::newRow("503") << answer(503) << 0 << int(ErrCollectionDelete) << 503 << int(OrvelIO::ServerError)
                         << true << false;
    QTest::newRow("closed without answer") << action(CannedResponse::CloseWithoutAnswer) << 0
                                           << int(ErrCollectionDelete) << 0 << -1 << true << false;
    QTest::newRow("never answers") << action(CannedResponse::NeverAnswer) << 300 << int(ErrCollectionDelete)
                                   << 0 << int(OrvelIO::TimedOut) << true << false;
}

void TestCollectionDeleteJob::outcome()
{
    QFETCH(CannedResponse, answer);
    QFETCH(int, timeoutMs);
    QFETCH(int, error);
    QFETCH(int, responseCode);
    QFETCH(int, jobErrorCode);
    QFETCH(bool, canRetryLater);
    QFETCH(bool, hasConflict);

    if (timeoutMs > 0) {
        OrvelIO::setDefaultTimeout(std::chrono::milliseconds(timeoutMs));
    }
    ScriptedServer server;
    QVERIFY(server.listen());
    server.enqueue(answer);
    if (answer.action != CannedResponse::Answer) {
        server.enqueue(answer); // for the HTTP stack's one resend
    }

    auto *job = new DavCollectionDeleteJob(DavUrl(server.url(u"/alice/calendar/"_s, User, Password), CalDav));
    const Outcome outcome = runToResult(job);

    QCOMPARE(outcome.results, 1);
    // The job never retries; only the HTTP stack may resend once on a
    // connection closed without answer.
    if (answer.action == CannedResponse::Answer) {
        QCOMPARE(server.requestCount(), 1);
    }
    QCOMPARE(outcome.error, error);
    QCOMPARE(outcome.responseCode, responseCode);
    QCOMPARE(outcome.canRetryLater, canRetryLater);
    QCOMPARE(outcome.hasConflict, hasConflict);

    const Error &e = outcome.davError;
    QCOMPARE(int(e.errorNumber()), error);
    QCOMPARE(e.responseCode(), responseCode);
    if (error == 0) {
        QVERIFY(outcome.errorText.isEmpty());
        QCOMPARE(e.jobErrorCode(), 0);
        return;
    }
    if (jobErrorCode == -1) {
        QVERIFY(e.jobErrorCode() > 0);
    } else {
        QCOMPARE(e.jobErrorCode(), jobErrorCode);
    }
    // The job's text is the translated Error text of what it recorded.
    QCOMPARE(outcome.errorText, e.errorText());
    QVERIFY2(
        outcome.errorText.startsWith(
            u"There was a problem with the request. The collection has not been deleted from the server.\n"_s),
        qPrintable(outcome.errorText));
    // The status closes the text, unless no answer came: no "(0)".
    if (responseCode != 0) {
        QVERIFY2(outcome.errorText.endsWith(u" (%1)."_s.arg(responseCode)), qPrintable(outcome.errorText));
    } else {
        QVERIFY2(!outcome.errorText.contains(u"(0)"_s), qPrintable(outcome.errorText));
    }
    QVERIFY(!outcome.errorText.contains(Password));
}

void TestCollectionDeleteJob::lateAnswerAfterJobIsGone()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    CannedResponse silent;
    silent.action = CannedResponse::NeverAnswer;
    server.enqueue(silent);

    QPointer<DavCollectionDeleteJob> job = new DavCollectionDeleteJob(DavUrl(server.url(u"/c/"_s), CalDav));
    job->start();
    QVERIFY(server.waitForRequests(1));
    delete job.data();
    // The deleted job takes its request along: the client closes the
    // connection the server stays silent on, so no answer can reach a
    // handler of the gone job.
    QTRY_VERIFY_WITH_TIMEOUT(server.clientClosed(server.requests().at(0).connection), 10000);
    QCOMPARE(server.requestCount(), 1);
}

void TestCollectionDeleteJob::killedJobIgnoresTheAnswer_data()
{
    QTest::addColumn<int>("verbosity");
    QTest::addColumn<int>("results");
    QTest::newRow("quietly") << int(OrvelJob::Quietly) << 0;
    QTest::newRow("with result") << int(OrvelJob::EmitResult) << 1;
}

void TestCollectionDeleteJob::killedJobIgnoresTheAnswer()
{
    QFETCH(int, verbosity);
    QFETCH(int, results);
    ScriptedServer server;
    QVERIFY(server.listen());
    CannedResponse slow;
    slow.status = 404;
    slow.delayMs = 200;
    server.enqueue(slow);

    QPointer<DavCollectionDeleteJob> job = new DavCollectionDeleteJob(DavUrl(server.url(u"/c/"_s), CalDav));
    int count = 0;
    int error = -1;
    connect(job.data(), &OrvelJob::result, this, [&](OrvelJob *sender) {
        ++count;
        error = sender->error();
    });
    job->start();
    QVERIFY(server.waitForRequests(1));
    QVERIFY(job->kill(OrvelJob::KillVerbosity(verbosity)));
    QCOMPARE(count, results);
    QTRY_VERIFY(job.isNull());
    // The 404 arrives after the kill and changes nothing.
    QTest::qWait(400);
    QCOMPARE(count, results);
    if (results) {
        QCOMPARE(error, int(OrvelJob::KilledJobError));
    }
}

QTEST_GUILESS_MAIN(TestCollectionDeleteJob)
#include "tst_collectiondeletejob.moc"
