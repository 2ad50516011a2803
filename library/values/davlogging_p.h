// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <Quenor/quenor_export.h>

#include <QLoggingCategory>

// The library's one logging category, "vorn.dav"; debug output is off unless enabled.
QUENOR_TESTS_EXPORT Q_DECLARE_LOGGING_CATEGORY(QUENOR_LOG)
