// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <Quenor/davjobbase.h>

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QString>

#include <memory>

class QDomDocument;

namespace Quenor {
class MultistatusReader;
struct KeptBudget;
} // namespace Quenor

namespace OrvelIO {
class Job;
class DavJob;
} // namespace OrvelIO

namespace Quenor {

/*
 * State shared by every job: the latest HTTP status and the fields of the
 * last recorded transfer failure. Each job's private class derives from it.
 */
class QUENOR_TESTS_EXPORT DavJobBasePrivate
{
public:
    DavJobBasePrivate();
    virtual ~DavJobBasePrivate();

    void setLatestResponseCode(int code);
    void setJobErrorCode(int code);
    void setInternalErrorText(const QString &text);

    // Forwarders to the owning job's protected OrvelJob operations.
    void setError(int number);
    void setErrorText(const QString &text);
    void emitResult();
    // emitResult() once control is back in the event loop: for a result
    // known inside start(), which must not arrive before start() returns
    // (a caller may connect to result() after start()). Dropped if the job
    // is gone or killed by then.
    void emitResultLater();

    // Sets the job's error text from Error(error number, latest response
    // code, internal error text, job error code).
    void setErrorTextFromDavError();
    // Adopts another job's error; the error text is left to
    // setErrorTextFromDavError().
    void setDavError(const Error &error);

    // The request's "responsecode" metadata as a number; 0 when absent,
    // empty, not a number or out of range.
    static int responseCodeOf(const OrvelIO::Job *request);

    // Whether a DAV request failed: a transfer error, or an answer with a
    // 4xx or 5xx status (DAV requests end without transfer error for any
    // status, so the status is judged here).
    static bool isFailedRequest(const OrvelIO::Job *request, int responseCode);

    // Whether a DAV request's answer is a multistatus that can be read:
    // well-formed XML (see parseXmlAnswer) whose root is DAV:multistatus, and
    // not labelled as HTML. Fills `document` when it is.
    static bool readMultistatus(const OrvelIO::Job *request, const QByteArray &data, QDomDocument &document);
    // The same judgement for an answer read as it streamed in: ends the
    // reader and tells whether it read a complete DAV:multistatus.
    static bool finishMultistatus(const OrvelIO::Job *request, MultistatusReader &reader);
    // Records ErrAnswerUnreadable with the answer's status.
    void recordUnreadableAnswer(int responseCode);
    // The same for an answer read as it streamed in, with where reading
    // stopped and in which item's response.
    void recordUnreadableAnswer(int responseCode, const MultistatusReader &reader);

    // The standard failure path: latest response code, error number,
    // internal error text and job error code from the request, what the
    // server said in the body of its answer, error text.
    void recordTransferFailure(ErrorNumber number, int responseCode, const OrvelIO::Job *request);

    // Requests and follow-up jobs in flight, so kill() can stop them;
    // returns `job` for use at the place it is made.
    template<typename Job> Job *track(Job *job)
    {
        running.append(QPointer<OrvelJob>(job));
        return job;
    }
    void killRunning();

    // Fails the job before anything was sent: `header` would carry a line
    // break or NUL (an etag or content type from elsewhere). The result
    // follows once control returns to the event loop.
    void refuseHeader(ErrorNumber number, const QString &header);
    // Whether a header value may go on the wire as it is.
    static bool isSafeHeaderValue(const QString &value);

    // Whether a streamed answer was stopped at the response bound or at the
    // budget of what the job keeps; records ErrAnswerTooLong for the first,
    // for the second the transfer layer's AnswerTooLarge of `request`.
    bool recordAnswerTooLong(
        const OrvelIO::DavJob *request, const MultistatusReader &reader, int responseCode);
    // What the values made of this job's answers cost to keep, shared by
    // its readers: limited as each answer is, by the transfer layer's size
    // limit. Without it an endless listing of small responses, each under
    // that limit in bytes, would keep several times as much.
    static std::shared_ptr<KeptBudget> keptBudgetOf(const DavJobBase *job);
    // The bounds of this job passed on to a follow-up job.
    void passBoundsTo(DavJobBase *job) const;
    // What the server said about the failure recorded last (see
    // Error::serverCondition() and Error::serverDescription()).
    void setServerAnswer(const QString &condition, const QString &description);

    DavJobBase *q_ptr = nullptr;
    QList<QPointer<OrvelJob>> running;
    // See DavJobBase::setMaximumResponses(); a job with another default
    // sets it in its constructor.
    qint64 maximumResponses = 1000000;
    qint64 maximumItemSize = qint64(64) << 20;
    std::shared_ptr<KeptBudget> keptBudget; // made with the first reader
    int latestResponseCode = 0;
    int jobErrorCode = 0;
    QString internalErrorText;
    QString serverCondition;
    QString serverDescription;

private:
    Q_DECLARE_PUBLIC(DavJobBase)
};

} // namespace Quenor
