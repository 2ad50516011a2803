#pragma once

#include <Quenor/davitem.h>
#include <Quenor/davjobbase.h>
#include <Quenor/quenor_export.h>

namespace Quenor {

class DavItemDeleteJobPrivate;

/*
 * Deletes an item with a DELETE conditional on its etag ("If-Match",
 * RFC 7232, 3.1). An item that is already gone counts as deleted. On a
 * conflict (412) the server's copy is fetched and offered as freshItem().
 */
class QUENOR_EXPORT DavItemDeleteJob : public DavJobBase
{
    Q_OBJECT
public:
    // Deletes the item at item.url() if the server still has item.etag(); an empty etag sends no
    // If-Match, so the delete is then unconditional. The job deletes itself after emitting result();
    // `parent` may own it until then.
    explicit DavItemDeleteJob(const DavItem &item, QObject *parent = nullptr);
    ~DavItemDeleteJob() override;

    // Sends the first request once control returns to the event loop, if it was not sent yet;
    // the outcome arrives with result().
    void start() override;

    // The server's copy after a conflict; an empty item when there was none
    // or its fetch failed.
    DavItem freshItem() const;
    // HTTP status of the conflict fetch; -1 when none ran.
    int freshResponseCode() const;

private:
    Q_DECLARE_PRIVATE(DavItemDeleteJob)
};

} // namespace Quenor
