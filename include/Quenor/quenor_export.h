#pragma once

#include <QtCore/qglobal.h>

// Only the public classes and functions carry QUENOR_EXPORT; everything else in
// the library stays hidden, in every build of it.
#if defined(QUENOR_BUILDING)
#define QUENOR_EXPORT Q_DECL_EXPORT
#else
#define QUENOR_EXPORT Q_DECL_IMPORT
#endif

// Exports nothing: the tests link the library's code statically. Internal
// headers still name it; it goes once they no longer do.
#define QUENOR_TESTS_EXPORT
