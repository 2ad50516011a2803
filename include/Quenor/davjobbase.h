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
 * A job emits result() exactly once and then deletes itself; read its
 * accessors inside the result slot. kill() aborts the job's requests and
 * follow-up jobs at once: nothing more reaches the server.
 */
class QUENOR_EXPORT DavJobBase : public OrvelJob
{
    Q_OBJECT
public:
    explicit DavJobBase(QObject *parent = nullptr);
    ~DavJobBase() override;

    // The HTTP status recorded last; 0 if none.
    int latestResponseCode() const;

    // Whether the failure may go away if the same request is sent later.
    bool canRetryLater() const;

    // Whether the server refused because the etag no longer matched (412).
    bool hasConflict() const;

    Error davError() const;

protected:
    DavJobBase(DavJobBasePrivate *dd, QObject *parent = nullptr);
    bool doKill() override;
    std::unique_ptr<DavJobBasePrivate> const d_ptr;

private:
    Q_DECLARE_PRIVATE(DavJobBase)
    friend class DavJobBasePrivate;
};

} // namespace Quenor
