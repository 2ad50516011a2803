// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace QuenorBench {

/*
 * Serves generated answers from the scripted loopback server, runs every case
 * `repetitions` times in a fresh child process, prints a table of medians and
 * writes all figures as JSON to `jsonPath` (when not empty). Returns the exit
 * code: 0, or 1 when a case failed (a wrong item count, a transfer error).
 * Sizes below 10,000 run three times as often. `ops` chooses among list,
 * fetch, query, sync and discover; empty means all.
 */
int runAll(const QList<int> &sizes, int repetitions, const QString &jsonPath, const QStringList &ops);

// Runs one case under callgrind (or heaptrack), writing the profile to `outFile`;
// `warm`, after one small request, as the warm figures are measured.
int profile(
    const QString &kind, int count, const QString &outFile, bool heaptrack = false, bool warm = false);

} // namespace QuenorBench
