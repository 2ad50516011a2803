// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include <Orvel/orvelcompositejob.h>

#include <QPointer>

class OrvelCompositeJobPrivate
{
public:
    QList<OrvelJob *> subjobs;
};

OrvelCompositeJob::OrvelCompositeJob(QObject *parent)
    : OrvelJob(parent), d(std::make_unique<OrvelCompositeJobPrivate>())
{ }

OrvelCompositeJob::~OrvelCompositeJob()
{
    // Sub-jobs are children and go with the composite; they must not call back.
    const QList<OrvelJob *> jobs = d->subjobs;
    d->subjobs.clear();
    for (OrvelJob *job : jobs) {
        job->disconnect(this);
    }
}

bool OrvelCompositeJob::hasSubjobs() const
{
    return !d->subjobs.isEmpty();
}

QList<OrvelJob *> OrvelCompositeJob::subjobs() const
{
    return d->subjobs;
}

bool OrvelCompositeJob::addSubjob(OrvelJob *job)
{
    if (!job || d->subjobs.contains(job) || job == this) {
        return false;
    }
    job->setParent(this);
    d->subjobs.append(job);
    connect(job, &OrvelJob::result, this, &OrvelCompositeJob::slotResult);
    // A sub-job deleted by somebody else must not stay in the list.
    connect(job, &QObject::destroyed, this, [this, job] {
        d->subjobs.removeAll(job);
    });
    return true;
}

bool OrvelCompositeJob::removeSubjob(OrvelJob *job)
{
    if (!job || !d->subjobs.removeAll(job)) {
        return false;
    }
    job->disconnect(this);
    job->setParent(nullptr);
    return true;
}

void OrvelCompositeJob::slotResult(OrvelJob *job)
{
    if (job->error() && !error()) {
        setError(job->error());
        setErrorText(job->errorText());
    }
    removeSubjob(job);
}

void OrvelCompositeJob::slotInfoMessage(OrvelJob *job, const QString &message)
{
    Q_UNUSED(job)
    Q_UNUSED(message)
}

bool OrvelCompositeJob::doKill()
{
    QPointer<OrvelCompositeJob> guard(this);
    const QList<OrvelJob *> jobs = d->subjobs;
    for (OrvelJob *job : jobs) {
        // Killing one sub-job may finish or delete others (or this job) through their slots.
        if (!guard) {
            return true;
        }
        if (!d->subjobs.contains(job)) {
            continue;
        }
        QPointer<OrvelJob> subjob(job);
        if (!job->kill(Quietly)) {
            return false;
        }
        // A killed job deletes itself later; it leaves the list now.
        if (guard && subjob) {
            removeSubjob(job);
        }
    }
    return true;
}
