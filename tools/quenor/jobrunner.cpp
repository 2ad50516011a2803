/*
 * Starts library jobs for the commands, either waiting in a nested event loop or calling back
 * later, and turns a failed job into a message and an exit status. Both ways apply the limits held
 * in two variables shared by the process, so these must be set before a job starts.
 */
#include "jobrunner.h"

#include "exitcodes.h"
#include "output.h"

#include <Orvel/orveljob.h>
#include <Quenor/davjobbase.h>

#include <QEventLoop>
#include <QJsonObject>

using namespace Qt::StringLiterals;

void deleteFinishedJob(OrvelJob *job)
{
    // Follow-up jobs may still hold queued events for it.
    if (job)
        job->deleteLater();
}

namespace JobRunner {

namespace {
qint64 maximumItemSize = 0; // 0: the library's default
qint64 maximumResponses = 0;
} // namespace

void applyBounds(OrvelJob *job)
{
    // Jobs of other types, and null, give a null pointer here and are left as they are.
    auto *dav = qobject_cast<Quenor::DavJobBase *>(job);
    if (!dav)
        return;
    if (maximumItemSize > 0)
        dav->setMaximumItemSize(maximumItemSize);
    if (maximumResponses > 0)
        dav->setMaximumResponses(maximumResponses);
}

void setMaximumItemSize(qint64 bytes)
{
    maximumItemSize = bytes;
}

void setMaximumResponses(qint64 count)
{
    maximumResponses = count;
}

bool run(OrvelJob *job)
{
    applyBounds(job);
    job->setAutoDelete(false);
    // If the result comes inside start(), quit() acts on a loop that isn't running yet and is
    // lost; exec() would then wait forever. The flag skips it.
    bool done = false;
    QEventLoop loop;
    QObject::connect(job, &OrvelJob::result, &loop, [&done, &loop] {
        done = true;
        loop.quit();
    });
    job->start();
    if (!done)
        loop.exec();
    return job->error() == 0;
}

void start(OrvelJob *job, std::function<void()> done)
{
    applyBounds(job);
    job->setAutoDelete(false);
    // With the job as context, deleting it before the queued call arrives drops the call, and
    // `done` is not run.
    QObject::connect(
        job, &OrvelJob::result, job,
        [done = std::move(done)] {
            done();
        },
        Qt::QueuedConnection);
    job->start();
}

static QString describe(const OrvelJob *job, const QString &context)
{
    QString text = job->errorText();
    // A blank error text would leave the user with only the context, so the number stands in.
    if (text.trimmed().isEmpty())
        text = u"the request failed (error %1)"_s.arg(job->error());
    return context.isEmpty() ? text : context + u": "_s + text;
}

int fail(const Quenor::DavJobBase *job, const QString &context)
{
    const QString text = describe(job, context);
    Output::error(text);
    if (Output::jsonMode()) {
        Output::json({ { u"error"_s, text.trimmed() }, { u"errorNumber"_s, job->error() },
            { u"responseCode"_s, job->latestResponseCode() }, { u"conflict"_s, job->hasConflict() } });
    }
    return job->hasConflict() ? ExitConflict : ExitFailure;
}

} // namespace JobRunner
