// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <QtGlobal>

namespace QuenorBench {

// A snapshot of this process's clocks.
struct Usage
{
    qint64 wallNs = 0;
    qint64 cpuUs = 0; // user + system
};

Usage now();
// Peak resident set of this process so far, in KiB.
qint64 peakRssKiB();
// Resident set right now, in KiB.
qint64 currentRssKiB();
// The part of it that is file pages (mapped libraries) and anonymous memory (the heap, stacks).
qint64 currentRssFileKiB();
qint64 currentRssAnonKiB();
// Starts the peak over from the resident set right now; false where the
// system cannot.
bool resetPeakRss();

} // namespace QuenorBench
