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
    enum StandardError {
        NoError = 0,
        KilledJobError = 1,
        UserDefinedError = 100, // codes of subclasses start here
    };
    Q_ENUM(StandardError)

    enum KillVerbosity { Quietly, EmitResult };
    Q_ENUM(KillVerbosity)

    explicit OrvelJob(QObject *parent = nullptr);
    ~OrvelJob() override;

    int error() const;
    QString errorText() const;

    // True once the result has been emitted or the job was killed.
    bool isFinished() const;

    // Stops the job. Returns false if the job could not be stopped (doKill()
    // refused) or had already finished.
    bool kill(KillVerbosity verbosity = Quietly);

    // On by default: the job deletes itself after its result.
    void setAutoDelete(bool autoDelete);
    bool isAutoDelete() const;

public Q_SLOTS:
    virtual void start() = 0;

protected:
    virtual bool doKill();
    virtual bool doSuspend();
    virtual bool doResume();

public:
    virtual QString errorString() const;

Q_SIGNALS:
    void result(OrvelJob *job);

protected:
    void setError(int code);
    void setErrorText(const QString &text);
    void emitResult();

private:
    std::unique_ptr<OrvelJobPrivate> const d;
};
