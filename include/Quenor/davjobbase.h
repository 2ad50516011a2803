#pragma once

#include <Quenor/error.h>
#include <Quenor/quenor_export.h>

#include <Orvel/orveljob.h>

#include <memory>

namespace Quenor {

class DavJobBasePrivate;

/*
 * Base of the library's single-request jobs. Adds to OrvelJob the HTTP status
 * of the latest response and the error record of a failed transfer.
 *
 * A job emits result() exactly once, never before start() has returned (so
 * connecting after start() is fine), and then deletes itself; read its
 * accessors inside the result slot. kill() aborts the job's requests and
 * follow-up jobs at once: nothing more reaches the server.
 */
class QUENOR_EXPORT DavJobBase : public OrvelJob
{
    Q_OBJECT
public:
    // The job deletes itself after emitting result(); `parent` may own it until then.
    explicit DavJobBase(QObject *parent = nullptr);
    ~DavJobBase() override;

    // The HTTP status recorded last; 0 if none.
    int latestResponseCode() const;

    // Whether the failure may go away if the same request is sent later: a transfer that failed
    // without an answer (connection refused or broken, timeout, host or network unreachable) or
    // an HTTP status that may pass (401, 402, 407, 408, 423, 429, 501 to 504, 507, 511). False
    // for a job that refused before sending (an unsafe header, a dialect that cannot do it).
    bool canRetryLater() const;

    // Whether the server refused because the etag no longer matched (412).
    bool hasConflict() const;

    // The failure as an Error value: error number, HTTP status and detail; an Error with
    // NoError after success.
    Error davError() const;

    // Bounds on what a server may send, so that one that answers without
    // end costs a bounded amount of memory and time (the transfer layer
    // bounds the bytes of each answer besides).
    //
    // The number of responses one multistatus answer may hold: 1,000,000 by
    // default, 100,000 for collection discovery. An answer with more is
    // stopped as it arrives and the job fails with ErrAnswerTooLong. Zero or
    // less: no bound. Set before start(); follow-up jobs take it over.
    void setMaximumResponses(qint64 count);
    // The bound on the responses of one answer.
    qint64 maximumResponses() const;
    // The largest item body the job takes, in bytes (default 64 MiB; zero
    // or less: no bound). A GET of a larger item fails with the transfer
    // layer's AnswerTooLarge; an item of a listing or multiget over it
    // comes without data (DavItemsFetchJob names it in tooLargeItems()).
    void setMaximumItemSize(qint64 bytes);
    // The bound on an item's body, in bytes.
    qint64 maximumItemSize() const;

protected:
    // For subclasses: takes ownership of their private part `dd`.
    DavJobBase(DavJobBasePrivate *dd, QObject *parent = nullptr);
    // Aborts the requests and follow-up jobs in flight.
    bool doKill() override;
    // The private part (owned).
    std::unique_ptr<DavJobBasePrivate> const d_ptr;

private:
    Q_DECLARE_PRIVATE(DavJobBase)
    friend class DavJobBasePrivate;
};

} // namespace Quenor
