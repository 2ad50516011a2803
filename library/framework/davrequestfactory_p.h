#pragma once

#include <Quenor/quenor_export.h>

#include <QString>
#include <QUrl>

namespace OrvelIO {
class DavJob;
}

namespace Quenor {

// DAV requests with an XML body and the metadata every such request of the
// library carries ("cookies" = "none", "no-auth-prompt" = "true"). The
// request starts by itself; callers only connect to its result.
QUENOR_TESTS_EXPORT OrvelIO::DavJob *createPropFindRequest(
    const QUrl &url, const QString &body, const QString &depth);
QUENOR_TESTS_EXPORT OrvelIO::DavJob *createReportRequest(
    const QUrl &url, const QString &body, const QString &depth);
QUENOR_TESTS_EXPORT OrvelIO::DavJob *createPropPatchRequest(const QUrl &url, const QString &body);

} // namespace Quenor
