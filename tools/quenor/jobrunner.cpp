#include "jobrunner.h"

#include "exitcodes.h"
#include "output.h"

#include <Orvel/orveljob.h>
#include <Quenor/davjobbase.h>

#include <QEventLoop>

using namespace Qt::StringLiterals;

void deleteFinishedJob(OrvelJob *job)
{
    // Follow-up jobs may still hold queued events for it.
    if (job)
        job->deleteLater();
}

namespace JobRunner {

bool run(OrvelJob *job)
{
    job->setAutoDelete(false);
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

static QString describe(const OrvelJob *job, const QString &context)
{
    QString text = job->errorText();
    if (text.trimmed().isEmpty())
        text = u"the request failed (error %1)"_s.arg(job->error());
    return context.isEmpty() ? text : context + u": "_s + text;
}

int fail(const Quenor::DavJobBase *job, const QString &context)
{
    Output::error(describe(job, context));
    return job->hasConflict() ? ExitConflict : ExitFailure;
}

int fail(const OrvelJob *job, const QString &context)
{
    Output::error(describe(job, context));
    return ExitFailure;
}

} // namespace JobRunner
