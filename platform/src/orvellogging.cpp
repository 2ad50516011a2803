// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "orvellogging_p.h"

// From QtInfoMsg up by default; qCDebug() lines need a logging rule.
Q_LOGGING_CATEGORY(ORVEL_LOG, "vorn.orvel", QtInfoMsg)
