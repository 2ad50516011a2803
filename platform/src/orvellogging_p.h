// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <QLoggingCategory>

// The transfer layer's own category; never carries passwords or Authorization values.
Q_DECLARE_LOGGING_CATEGORY(ORVEL_LOG)
