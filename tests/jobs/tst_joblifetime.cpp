// Jobs that go away early: deleted, or killed quietly or with a result,
// while their request or their follow-up job is still in flight. Nothing may
// crash, and no result may arrive afterwards (killed with a result: exactly
// that one).
#include "jobcatalog.h"
#include "scriptedserver.h"

#include <Orvel/orveljob.h>

#include <QPointer>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace QuenorTest;

namespace {

enum class Ending {
    Delete,
    KillQuietly,
    KillWithResult,
    KillQuietlyKept, // not deleted after the kill: the late answers reach a killed job
};

// Answers to the requests after the one the job is ended during come this
// late: after the end, so a request that was not dropped would still meet
// its answer.
constexpr int answerDelayMs = 150;

// The jobs that send a second request (or start a follow-up job) after the
// first answer.
const QStringList withFollowUp = { u"collections"_s, u"collections of several URLs"_s, u"principal search"_s,
    u"item create"_s, u"item modify"_s, u"item delete"_s };

} // namespace

Q_DECLARE_METATYPE(Ending)

class TestJobLifetime : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void earlyEnd_data()
    {
        QTest::addColumn<QString>("job");
        QTest::addColumn<Ending>("ending");
        QTest::addColumn<int>("afterRequests"); // end the job once this many requests arrived
        const QList<QPair<const char *, Ending>> endings = {
            { "deleted", Ending::Delete },
            { "killed quietly", Ending::KillQuietly },
            { "killed with a result", Ending::KillWithResult },
            { "killed and kept", Ending::KillQuietlyKept },
        };
        const QList<JobRecipe> recipes = allJobRecipes();
        for (const JobRecipe &recipe : recipes) {
            for (const auto &[name, ending] : endings) {
                QTest::addRow("%s / %s during the request", qPrintable(recipe.name), name)
                    << recipe.name << ending << 1;
                if (withFollowUp.contains(recipe.name)) {
                    QTest::addRow("%s / %s during the follow-up", qPrintable(recipe.name), name)
                        << recipe.name << ending << 2;
                }
            }
        }
    }

    void earlyEnd()
    {
        QFETCH(QString, job);
        QFETCH(Ending, ending);
        QFETCH(int, afterRequests);
        const JobRecipe recipe = jobRecipe(job);

        ScriptedServer server;
        QVERIFY(server.listen());
        connect(&server, &ScriptedServer::requestReceived, &server, [&](const RecordedRequest &request) {
            CannedResponse response = recipe.goodAnswer(request);
            // Deletion's follow-up is the fetch after a conflict.
            if (job == u"item delete"_s && request.method == "DELETE" && afterRequests > 1) {
                response = CannedResponse();
                response.status = 412;
            }
            const int number = server.requestCount();
            if (number == afterRequests) {
                // The job is caught waiting for this one, however slow the machine.
                response.action = CannedResponse::NeverAnswer;
            } else if (number > afterRequests) {
                response.delayMs = answerDelayMs;
            }
            server.enqueue(response);
        });

        int results = 0;
        int error = -1;
        OrvelJob *started = recipe.make(server.url(u"/"_s, u"alice"_s, u"secret"_s));
        QPointer<OrvelJob> alive(started);
        if (ending == Ending::KillQuietlyKept) {
            started->setAutoDelete(false);
        }
        connect(started, &OrvelJob::result, this, [&](OrvelJob *finished) {
            ++results;
            error = finished->error();
        });
        started->start();
        QTRY_VERIFY_WITH_TIMEOUT(server.requestCount() >= afterRequests || !alive, 15000);
        QVERIFY2(alive, "the job ended on its own before it could be ended early");
        QCOMPARE(results, 0);
        // The connection of the request that is never answered.
        const int waiting = server.requests().at(afterRequests - 1).connection;

        switch (ending) {
        case Ending::Delete:
            delete alive.data();
            break;
        case Ending::KillQuietly:
        case Ending::KillQuietlyKept:
            QVERIFY(alive->kill(OrvelJob::Quietly));
            break;
        case Ending::KillWithResult:
            QVERIFY(alive->kill(OrvelJob::EmitResult));
            QCOMPARE(results, 1);
            QCOMPARE(error, int(OrvelJob::KilledJobError));
            break;
        }
        // The request in flight is dropped: the client closes the connection
        // the server keeps silent on, which only dropping the request does.
        QTRY_VERIFY_WITH_TIMEOUT(server.clientClosed(waiting), 10000);
        if (ending != Ending::KillQuietlyKept) {
            QTRY_VERIFY(alive.isNull());
        }
        // The answers still arrive; waiting for the absence of anything they
        // could set off, well past the last of them.
        const int before = server.requestCount();
        QTest::qWait(answerDelayMs * 3);
        QCOMPARE(results, ending == Ending::KillWithResult ? 1 : 0);
        if (ending == Ending::KillQuietlyKept) {
            QVERIFY(alive);
            delete alive.data();
        }
        // Nothing new is sent for a job that is gone, beyond what was already
        // on its way (the listing sends its three queries at once; on a busy
        // machine the two after the first may both still be arriving).
        QVERIFY2(server.requestCount() <= before + 2, qPrintable(QString::number(server.requestCount())));
    }
};

QTEST_GUILESS_MAIN(TestJobLifetime)
#include "tst_joblifetime.moc"
