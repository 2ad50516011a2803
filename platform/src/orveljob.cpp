// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include <Orvel/orveljob.h>

#include <QPointer>

class OrvelJobPrivate
{
public:
    int error = OrvelJob::NoError;
    QString errorText;
    bool finished = false;
    bool autoDelete = true;
};

OrvelJob::OrvelJob(QObject *parent) : QObject(parent), d(std::make_unique<OrvelJobPrivate>()) { }

OrvelJob::~OrvelJob() = default;

int OrvelJob::error() const
{
    return d->error;
}

QString OrvelJob::errorText() const
{
    return d->errorText;
}

bool OrvelJob::isFinished() const
{
    return d->finished;
}

bool OrvelJob::kill(KillVerbosity verbosity)
{
    if (d->finished) {
        return false;
    }
    // The job may be deleted by a slot run from doKill() (a sub-job's result, say).
    QPointer<OrvelJob> guard(this);
    if (!doKill()) {
        return false;
    }
    if (!guard) {
        return true;
    }
    if (d->finished) {
        // doKill() ended the job itself.
        return true;
    }
    if (verbosity == EmitResult) {
        setError(KilledJobError);
        emitResult();
        return true;
    }
    d->finished = true;
    if (d->autoDelete) {
        deleteLater();
    }
    return true;
}

void OrvelJob::setAutoDelete(bool autoDelete)
{
    d->autoDelete = autoDelete;
}

bool OrvelJob::isAutoDelete() const
{
    return d->autoDelete;
}

bool OrvelJob::doKill()
{
    // Nothing runs that needs stopping; the job just never reports.
    return true;
}

bool OrvelJob::doSuspend()
{
    return false;
}

bool OrvelJob::doResume()
{
    return false;
}

QString OrvelJob::errorString() const
{
    return d->errorText;
}

void OrvelJob::setError(int code)
{
    d->error = code;
}

void OrvelJob::setErrorText(const QString &text)
{
    d->errorText = text;
}

void OrvelJob::emitResult()
{
    if (d->finished) {
        return;
    }
    d->finished = true;
    // A result slot may delete the job (against the contract); never touch it then.
    QPointer<OrvelJob> guard(this);
    Q_EMIT result(this);
    if (guard && d->autoDelete) {
        deleteLater();
    }
}
