// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <Quenor/quenor_export.h>

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <memory>

class QObject;

namespace OrvelIO {
class DavJob;
}

namespace Quenor {

class MultistatusReader;

// DAV requests with an XML body and the metadata every such request of the
// library carries ("cookies" = "none", "no-auth-prompt" = "true"). The
// request starts by itself; callers only connect to its result.
QUENOR_TESTS_EXPORT OrvelIO::DavJob *createPropFindRequest(
    const QUrl &url, const QString &body, const QString &depth);
QUENOR_TESTS_EXPORT OrvelIO::DavJob *createReportRequest(
    const QUrl &url, const QString &body, const QString &depth);
QUENOR_TESTS_EXPORT OrvelIO::DavJob *createPropPatchRequest(const QUrl &url, const QString &body);
// MKCOL (an empty body: plain, RFC 4918, 9.3; else extended, RFC 5689) and
// MKCALENDAR (RFC 4791, 5.3.1), with the same metadata.
QUENOR_TESTS_EXPORT OrvelIO::DavJob *createMkColRequest(const QUrl &url, const QString &body);
QUENOR_TESTS_EXPORT OrvelIO::DavJob *createMkCalendarRequest(const QUrl &url, const QString &body);
// A POST of `body` typed `contentType` (an iCalendar request to a
// scheduling outbox, RFC 6638, 5.1), with the same metadata.
QUENOR_TESTS_EXPORT OrvelIO::DavJob *createPostRequest(
    const QUrl &url, const QByteArray &body, const QString &contentType);

// Feeds the body of the request's successful answer into `reader` as it
// arrives, for as long as `owner` (the job the reader reports to) exists.
QUENOR_TESTS_EXPORT void streamAnswer(
    OrvelIO::DavJob *request, const QObject *owner, const std::shared_ptr<MultistatusReader> &reader);

} // namespace Quenor
