#pragma once

#include <QList>
#include <QString>

namespace QuenorBench {

/*
 * Serves generated answers from the scripted loopback server, runs every case
 * `repetitions` times in a fresh child process, prints a table of medians and
 * writes all figures as JSON to `jsonPath` (when not empty). Returns the exit
 * code: 0, or 1 when a case failed (a wrong item count, a transfer error).
 * Sizes below 10,000 run three times as often.
 */
int runAll(const QList<int> &sizes, int repetitions, const QString &jsonPath);

// Runs one case under callgrind, writing the profile to `outFile`.
int profile(const QString &kind, int count, const QString &outFile);

} // namespace QuenorBench
