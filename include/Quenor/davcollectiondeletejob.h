// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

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
    // Deletes the collection at `url`. A 207 Multi-Status answer is a failure: some member could
    // not be deleted, and a naive client would report the collection as gone. The job deletes itself after
    // emitting result(); `parent` may own it until then.
    explicit DavCollectionDeleteJob(const DavUrl &url, QObject *parent = nullptr);
    ~DavCollectionDeleteJob() override;

    // Sends the first request once control returns to the event loop, if it was not sent yet;
    // the outcome arrives with result().
    void start() override;

private:
    Q_DECLARE_PRIVATE(DavCollectionDeleteJob)
};

} // namespace Quenor
