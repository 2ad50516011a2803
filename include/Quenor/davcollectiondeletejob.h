#pragma once

#include <Quenor/davjobbase.h>
#include <Quenor/davurl.h>
#include <Quenor/quenor_export.h>

namespace Quenor {

class DavCollectionDeleteJobPrivate;

/*
 * Deletes a whole collection (a calendar, an address book) with one DELETE
 * on its URL (RFC 4918, 9.6.1). On failure error() is ErrCollectionDelete
 * and latestResponseCode() the HTTP status, 0 when the server gave none.
 */
class QUENOR_EXPORT DavCollectionDeleteJob : public DavJobBase
{
    Q_OBJECT
public:
    explicit DavCollectionDeleteJob(const DavUrl &url, QObject *parent = nullptr);
    ~DavCollectionDeleteJob() override;

    void start() override;

private:
    Q_DECLARE_PRIVATE(DavCollectionDeleteJob)
};

} // namespace Quenor
