// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// Job framework: one result, self-deletion, kill, composite jobs.
#include <Orvel/orvelcompositejob.h>

#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace {

// Finishes on the event loop with the given error, or never when `finishes` is false.
class ScriptedJob : public OrvelJob
{
    Q_OBJECT
public:
    // The defaults describe a job that succeeds; any other error code becomes its failure.
    // Construction schedules nothing, so a test can connect and configure first.
    explicit ScriptedJob(int errorCode = 0, bool finishes = true, QObject *parent = nullptr)
        : OrvelJob(parent), m_errorCode(errorCode), m_finishes(finishes)
    { }

    // Returns before any result exists. With the job as context object the timer is dropped if the
    // job is destroyed first; a killed job awaiting deletion may still be called.
    void start() override
    {
        if (!m_finishes) {
            return;
        }
        QTimer::singleShot(0, this, [this] {
            ++finishCalls;
            // Error and text are set before emitResult() because the receivers read them inside
            // their slots. Code 111 gives "failure 111", code 0 an empty text.
            setError(m_errorCode);
            setErrorText(m_errorCode ? u"failure %1"_s.arg(m_errorCode) : QString());
            // A slot connected to the result may delete the job, after which members must not be
            // touched; the guard then reads null.
            QPointer<ScriptedJob> guard(this);
            emitResult();
            // A second result must be swallowed.
            if (guard) {
                emitResult();
            }
        });
    }

    // Makes doKill() answer no, for the tests of a kill that is turned down.
    bool refuseKill = false;
    int finishCalls = 0;

protected:
    // The verdict kill() asks for: true lets it finish the job, false leaves the job running.
    bool doKill() override { return !refuseKill; }

private:
    int m_errorCode;
    // When false, start() does nothing, so only a kill or deletion ends the job.
    bool m_finishes;
};

// Collects sub-job results and finishes once the last one is in.
class CollectingJob : public OrvelCompositeJob
{
    Q_OBJECT
public:
    using OrvelCompositeJob::addSubjob;
    using OrvelCompositeJob::OrvelCompositeJob;

    void start() override
    {
        // Without sub-jobs no slotResult() call would ever come, so the result is emitted here,
        // before start() returns.
        if (!hasSubjobs()) {
            emitResult();
            return;
        }
        // Loops over its own copy, because a sub-job that finishes leaves the composite's list.
        const auto jobs = subjobs();
        for (OrvelJob *job : jobs) {
            job->start();
        }
    }

    // One entry per finished sub-job in order of arrival, zeros for successes included.
    QList<int> seenErrors;

protected:
    void slotResult(OrvelJob *job) override
    {
        // The base class call has to come before the check below, since it takes the job off the
        // list. With three sub-jobs two calls find the list still filled and the third emits the
        // result.
        seenErrors.append(job->error());
        OrvelCompositeJob::slotResult(job);
        if (!hasSubjobs()) {
            emitResult();
        }
    }
};

} // namespace

// Most jobs here are created with plain new and never deleted by the test, because they delete
// themselves after finishing; a QPointer tells when that has happened.
class TestOrvelJob : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void resultOnceThenDeleted_data()
    {
        QTest::addColumn<int>("code");
        QTest::newRow("success") << 0;
        QTest::newRow("failure") << 114;
    }

    void resultOnceThenDeleted()
    {
        QFETCH(int, code);
        auto *job = new ScriptedJob(code);
        QPointer<OrvelJob> watch(job);
        int results = 0;
        // Starts at a value no row uses, so a slot that never ran cannot pass for success.
        int seenError = -1;
        QString seenText;
        connect(job, &OrvelJob::result, this, [&](OrvelJob *finished) {
            ++results;
            QCOMPARE(finished, job);
            QVERIFY(finished->isFinished());
            seenError = finished->error();
            seenText = finished->errorText();
        });
        job->start();
        // Runs the event loop until the job is gone. From here on the job must not be touched,
        // which is why the slot copied its error and text.
        QTRY_VERIFY(watch.isNull());
        // ScriptedJob emits twice, so a count of 1 shows that the second was swallowed.
        QCOMPARE(results, 1);
        QCOMPARE(seenError, code);
        QCOMPARE(seenText.isEmpty(), code == 0);
    }

    void autoDeleteOff()
    {
        // With automatic deletion off the unique_ptr is the sole owner; otherwise the job would be
        // deleted twice.
        auto job = std::make_unique<ScriptedJob>();
        job->setAutoDelete(false);
        QVERIFY(!job->isAutoDelete());
        QSignalSpy spy(job.get(), &OrvelJob::result);
        job->start();
        QTRY_COMPARE(spy.size(), 1);
        // Gives a wrongly scheduled deletion time to run before the job is used again.
        QTest::qWait(20);
        QVERIFY(job->isFinished());
    }

    void resultSlotDeletingTheJob()
    {
        // Against the contract, but must not end in a double delete.
        auto *job = new ScriptedJob();
        QPointer<OrvelJob> watch(job);
        connect(job, &OrvelJob::result, this, [](OrvelJob *finished) {
            delete finished;
        });
        job->start();
        QTRY_VERIFY(watch.isNull());
        // Keeps the event loop going after the deletion, so that leftover work for the dead job
        // would show up here.
        QTest::qWait(20);
    }

    void kill_data()
    {
        QTest::addColumn<bool>("emitResult");
        QTest::addColumn<bool>("afterStart");
        QTest::newRow("quietly, before start") << false << false;
        QTest::newRow("quietly, running") << false << true;
        QTest::newRow("with result, before start") << true << false;
        QTest::newRow("with result, running") << true << true;
    }

    void kill()
    {
        QFETCH(bool, emitResult);
        QFETCH(bool, afterStart);
        auto *job = new ScriptedJob(0);
        QPointer<ScriptedJob> watch(job);
        QSignalSpy spy(job, &OrvelJob::result);
        int killedError = -1;
        connect(job, &OrvelJob::result, this, [&](OrvelJob *finished) {
            killedError = finished->error();
        });
        // Started but not yet finished: the event loop has not run since, so the job's timer is
        // still pending when kill() is called.
        if (afterStart) {
            job->start();
        }
        QVERIFY(job->kill(emitResult ? OrvelJob::EmitResult : OrvelJob::Quietly));
        QVERIFY(job->isFinished());
        QVERIFY(!job->kill()); // already finished
        // Checked without running the event loop, so a requested result must be emitted inside
        // kill() itself.
        QCOMPARE(spy.size(), emitResult ? 1 : 0);
        if (emitResult) {
            QCOMPARE(killedError, int(OrvelJob::KilledJobError));
        }
        QTRY_VERIFY(watch.isNull());
        QTest::qWait(20);
        // The count is taken again after the event loop has run, as the pending timer of a started
        // job must not add a late result.
        QCOMPARE(spy.size(), emitResult ? 1 : 0);
    }

    void killRefused()
    {
        auto *job = new ScriptedJob();
        QPointer<ScriptedJob> watch(job);
        job->refuseKill = true;
        QSignalSpy spy(job, &OrvelJob::result);
        int error = -1;
        connect(job, &OrvelJob::result, this, [&](OrvelJob *finished) {
            error = finished->error();
        });
        job->start();
        // A refused kill leaves no trace: the job finishes normally later, with error 0 and not
        // the killed error.
        QVERIFY(!job->kill(OrvelJob::EmitResult));
        QVERIFY(!job->isFinished());
        QTRY_COMPARE(spy.size(), 1);
        QCOMPARE(error, 0);
        QTRY_VERIFY(watch.isNull());
    }

    void killAfterResult()
    {
        auto *job = new ScriptedJob();
        QPointer<ScriptedJob> watch(job);
        // Starts as true so that the final check also fails if the slot never ran. Inside the
        // result slot the job already counts as finished, and kill() returns false.
        bool killed = true;
        connect(job, &OrvelJob::result, this, [&](OrvelJob *finished) {
            killed = finished->kill();
        });
        job->start();
        QTRY_VERIFY(watch.isNull());
        QVERIFY(!killed);
    }

    // The sub-jobs finish in the order they were added, so errors arrive as 0, 111, 113. The
    // composite keeps 111 with its text, and the later 113 does not replace it.
    void compositeAdoptsFirstError()
    {
        auto *composite = new CollectingJob();
        QPointer<CollectingJob> watch(composite);
        auto *ok = new ScriptedJob(0);
        auto *first = new ScriptedJob(111);
        auto *second = new ScriptedJob(113);
        QVERIFY(!composite->hasSubjobs());
        QVERIFY(composite->addSubjob(ok));
        QVERIFY(composite->addSubjob(first));
        QVERIFY(composite->addSubjob(second));
        QVERIFY(!composite->addSubjob(first)); // already there
        QVERIFY(!composite->addSubjob(nullptr));
        // The refused duplicate and the null pointer leave the list unchanged, in the order of
        // adding.
        QCOMPARE(composite->subjobs(), (QList<OrvelJob *> { ok, first, second }));
        QPointer<OrvelJob> watchSub(second);

        QSignalSpy spy(composite, &OrvelJob::result);
        int error = -1;
        QString text;
        connect(composite, &OrvelJob::result, this, [&](OrvelJob *job) {
            error = job->error();
            text = job->errorText();
        });
        composite->start();
        QTRY_VERIFY(watch.isNull());
        QCOMPARE(spy.size(), 1);
        QCOMPARE(error, 111);
        QCOMPARE(text, u"failure 111"_s);
        QVERIFY(watchSub.isNull());
    }

    void compositeWithoutSubjobs()
    {
        auto *composite = new CollectingJob();
        QSignalSpy spy(composite, &OrvelJob::result);
        composite->start();
        // No event loop runs before this check, so the result has to come from within start().
        QCOMPARE(spy.size(), 1);
    }

    void compositeKill_data()
    {
        QTest::addColumn<bool>("emitResult");
        QTest::newRow("quietly") << false;
        QTest::newRow("with result") << true;
    }

    void compositeKill()
    {
        QFETCH(bool, emitResult);
        auto *composite = new CollectingJob();
        QPointer<CollectingJob> watch(composite);
        // One sub-job would never finish and the other has a pending timer at the kill; neither
        // may report a result of its own.
        auto *a = new ScriptedJob(0, false);
        auto *b = new ScriptedJob(0);
        composite->addSubjob(a);
        composite->addSubjob(b);
        QPointer<ScriptedJob> watchA(a);
        QPointer<ScriptedJob> watchB(b);
        QSignalSpy spyA(a, &OrvelJob::result);
        QSignalSpy spyB(b, &OrvelJob::result);
        QSignalSpy spy(composite, &OrvelJob::result);
        composite->start();
        QVERIFY(composite->kill(emitResult ? OrvelJob::EmitResult : OrvelJob::Quietly));
        // The list is already empty when kill() returns, while the objects themselves go away
        // later in the event loop.
        QVERIFY(!composite->hasSubjobs());
        QTRY_VERIFY(watch.isNull());
        QTRY_VERIFY(watchA.isNull());
        QTRY_VERIFY(watchB.isNull());
        QCOMPARE(spyA.size(), 0);
        QCOMPARE(spyB.size(), 0);
        QCOMPARE(spy.size(), emitResult ? 1 : 0);
    }

    void compositeForgetsDeletedSubjob()
    {
        CollectingJob composite;
        // A job on the stack must not delete itself.
        composite.setAutoDelete(false);
        auto *a = new ScriptedJob();
        composite.addSubjob(a);
        delete a;
        // Deleting a sub-job takes it off the list at once, so no dangling pointer is left behind.
        QVERIFY(!composite.hasSubjobs());
    }
};

QTEST_GUILESS_MAIN(TestOrvelJob)
#include "tst_orveljob.moc"
