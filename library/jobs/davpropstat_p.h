#pragma once

#include <Quenor/quenor_export.h>

#include <QDomElement>

namespace Quenor {

// The last DAV:propstat at any depth below `response` whose first DAV:status
// reports 200 (RFC 4918, 14.22); null if there is none.
QUENOR_TESTS_EXPORT QDomElement lastSuccessfulPropstat(const QDomElement &response);

} // namespace Quenor
