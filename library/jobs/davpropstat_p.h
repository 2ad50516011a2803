#pragma once

#include <Quenor/quenor_export.h>

#include <QDomDocument>
#include <QDomElement>
#include <QStringList>

namespace Quenor {

// The last DAV:propstat at any depth below `response` whose first DAV:status
// reports 200 (RFC 4918, 14.22); null if there is none.
QUENOR_TESTS_EXPORT QDomElement lastSuccessfulPropstat(const QDomElement &response);

// The properties that a multistatus, mkcol-response or mkcalendar-response
// below `root` reports as not set (a propstat whose status is not 2xx), as
// "name (status line)"; those that failed only because another one did (424,
// RFC 4918, 11.4) are left out while another reason is named.
QUENOR_TESTS_EXPORT QStringList refusedProperties(const QDomElement &root);

// Whether a response of the multistatus `document` reports the request as
// anonymous: DAV:unauthenticated as its DAV:current-user-principal (RFC 5397,
// 3), what some servers answer instead of a 401 challenge.
QUENOR_TESTS_EXPORT bool namesUnauthenticated(const QDomDocument &document);

} // namespace Quenor
