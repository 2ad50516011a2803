// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <Quenor/davitem.h>
#include <Quenor/davjobbase.h>
#include <Quenor/quenor_export.h>

namespace Quenor {

class DavItemFetchJobPrivate;

/*
 * Fetches one item with GET: its content, MIME type and etag.
 */
class QUENOR_EXPORT DavItemFetchJob : public DavJobBase
{
    Q_OBJECT
public:
    // Only the item's URL is used for the request.
    explicit DavItemFetchJob(const DavItem &item, QObject *parent = nullptr);
    ~DavItemFetchJob() override;

    // Sends the first request once control returns to the event loop, if it was not sent yet;
    // the outcome arrives with result().
    void start() override;

    // After success: the content, content type and etag the server sent.
    DavItem item() const;

private:
    Q_DECLARE_PRIVATE(DavItemFetchJob)
};

} // namespace Quenor
