#pragma once

#include <QtCore/qglobal.h>

#if defined(QUENOR_BUILDING)
#define QUENOR_EXPORT Q_DECL_EXPORT
#else
#define QUENOR_EXPORT Q_DECL_IMPORT
#endif

// Internal classes that the tests reach into are visible only in builds with tests.
#if defined(QUENOR_BUILD_TESTS)
#define QUENOR_TESTS_EXPORT QUENOR_EXPORT
#else
#define QUENOR_TESTS_EXPORT
#endif
