#pragma once

#include <Quenor/quenor_export.h>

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

} // namespace Quenor
