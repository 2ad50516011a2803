/*
 * Defines the request code's log category.
 */
#include "orvellogging_p.h"

// From QtInfoMsg up by default; qCDebug() lines need a logging rule.
Q_LOGGING_CATEGORY(ORVEL_LOG, "vorn.orvel", QtInfoMsg)
