// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <QtCore/qglobal.h>

#if defined(ORVEL_BUILDING)
#define ORVEL_EXPORT Q_DECL_EXPORT
#else
#define ORVEL_EXPORT Q_DECL_IMPORT
#endif
