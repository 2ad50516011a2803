// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <Orvel/orvel_export.h>

#include <QObject>
#include <QString>

#include <memory>

class OrvelJobPrivate;

/*
 * An asynchronous operation with exactly one result.
 *
 * Contract:
 * - start() returns at once; the work runs on the event loop of the thread
 *   that owns the job.
 * - result() is emitted exactly once, by emitResult(). A second call of
 *   emitResult() is ignored.
 * - Once the result has been delivered the job deletes itself with
 *   deleteLater(), so a caller never deletes a finished job.
 * - kill() stops a running job: it emits no result unless asked to
 *   (EmitResult, with error KilledJobError) and deletes itself later.
 * - error() and errorText() keep their values inside result slots.
 */
class ORVEL_EXPORT OrvelJob : public QObject
{
    Q_OBJECT
public:
    // Error codes every job may report; subclasses add their own from UserDefinedError on.
    enum StandardError {
        // The job succeeded.
        NoError = 0,
        // The job was killed with EmitResult.
        KilledJobError = 1,
        UserDefinedError = 100, // codes of subclasses start here
    };
    Q_ENUM(StandardError)

    // Whether kill() emits a result: Quietly does not, EmitResult does, with KilledJobError.
    enum KillVerbosity { Quietly, EmitResult };
    Q_ENUM(KillVerbosity)

    // A job not yet started; `parent`, if given, owns it until it deletes itself.
    explicit OrvelJob(QObject *parent = nullptr);
    ~OrvelJob() override;

    // The error code; NoError (0) after success.
    int error() const;
    // A short detail of the error (a host name, a URL), never with a password; errorString()
    // makes the sentence for the user.
    QString errorText() const;

    // True once the result has been emitted or the job was killed.
    bool isFinished() const;

    // Stops the job. Returns false if the job could not be stopped (doKill()
    // refused) or had already finished.
    bool kill(KillVerbosity verbosity = Quietly);

    // On by default: the job deletes itself after its result.
    void setAutoDelete(bool autoDelete);
    // Whether the job deletes itself after its result.
    bool isAutoDelete() const;

public Q_SLOTS:
    // Starts the work; returns at once. The outcome arrives with result().
    virtual void start() = 0;

protected:
    // Stops the work for kill(); false refuses. The default refuses.
    virtual bool doKill();
    // Pauses the work; false (the default) when the job cannot.
    virtual bool doSuspend();
    // Resumes paused work; false (the default) when the job cannot.
    virtual bool doResume();

public:
    // The translated sentence describing error() for the user; empty after success.
    virtual QString errorString() const;

Q_SIGNALS:
    // Emitted exactly once when the job ends, successfully or not; `job` is this job. The
    // job deletes itself after the slots return (unless auto-delete is off).
    void result(OrvelJob *job);

protected:
    // For subclasses: records the error code before emitResult().
    void setError(int code);
    // For subclasses: records the error detail before emitResult().
    void setErrorText(const QString &text);
    // For subclasses: ends the job, emits result() once and schedules the deletion.
    void emitResult();

private:
    std::unique_ptr<OrvelJobPrivate> const d;
};
