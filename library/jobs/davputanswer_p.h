// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <Quenor/davitem.h>
#include <Quenor/error.h>
#include <Quenor/quenor_export.h>

#include <QString>
#include <QStringView>

namespace OrvelIO {
class StoredTransferJob;
}

namespace Quenor {

class DavJobBasePrivate;

// Whether `tag` is a strong entity tag (RFC 7232, 2.3): a quoted opaque tag
// without the weak prefix "W/", nothing but tag characters inside the quotes.
QUENOR_TESTS_EXPORT bool isStrongEntityTag(QStringView tag);

// The etag a PUT's answer carries in its ETag header (the transfer layer's
// "HTTP-Headers" metadata) when it is a strong entity tag; empty otherwise.
// By sending it the server says it stored the body as sent (RFC 7231, 4.3.4).
QUENOR_TESTS_EXPORT QString strongEtagOf(const QString &httpHeaders);
// Gives `item` the strong etag of the PUT's answer `request`; false (the
// item unchanged) when the answer has none, and the item must be fetched.
bool takeAnswerEtag(const OrvelIO::StoredTransferJob *request, DavItem &item);

// Records a PUT answered with 207 Multi-Status as failure `number`: a server
// never stores an item that way. Xandikos, for one, refuses a UID already used
// in the collection (RFC 4791, 5.3.2.1) so. The status of the first response
// becomes the latest response code, a failed precondition (412 there) as 409:
// the request's own condition held, so it is no etag conflict. Without a
// failure status in it, 207 stands. The response's description, if any, is the
// internal error text.
QUENOR_TESTS_EXPORT void recordMultistatusPutFailure(
    DavJobBasePrivate &job, ErrorNumber number, const OrvelIO::StoredTransferJob *request);

} // namespace Quenor
