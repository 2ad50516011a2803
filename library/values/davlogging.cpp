// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "values/davlogging_p.h"

Q_LOGGING_CATEGORY(QUENOR_LOG, "vorn.dav", QtInfoMsg)
