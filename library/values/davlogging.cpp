/*
 * Defines the logging category; the QtInfoMsg threshold silences qCDebug() by default.
 */
#include "values/davlogging_p.h"

Q_LOGGING_CATEGORY(QUENOR_LOG, "vorn.dav", QtInfoMsg)
