// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <QtGlobal>

namespace QuenorBench {

/*
 * Bytes the process holds from malloc, counted by the bench executable's own
 * malloc, free, calloc, realloc and the aligned allocators (heapusage.cpp),
 * which forward to the allocator that comes next (glibc's, or heaptrack's
 * when the case runs under it). A block counts with its usable size, what
 * the allocator really set aside for it.
 *
 * Not counted in a sanitizer build: the sanitizers bring their own
 * allocator, and heapCounted() says false.
 */
bool heapCounted();
qint64 heapInUseBytes();
// The most in use at once since the start or the last resetHeapPeak().
qint64 heapPeakBytes();
// Starts the peak over from what is in use now.
void resetHeapPeak();

} // namespace QuenorBench
