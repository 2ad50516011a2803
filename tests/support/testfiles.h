// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

namespace QuenorTest {

// The file's content; empty when it cannot be read.
QByteArray readFile(const QString &path);
bool writeFile(const QString &path, const QByteArray &data);

// Every file and link below `dir` (hidden ones too, the sync lock and the
// record of the last run aside)
// with its content or link target, folders as "name/": two snapshots are
// equal only when a run changed nothing at all.
QMap<QString, QByteArray> snapshot(const QString &dir);
// What tells two snapshots (or any name -> content maps) apart, for a
// failure message: "gone: x, changed: y, new: z"; empty when equal.
QString differences(const QMap<QString, QByteArray> &before, const QMap<QString, QByteArray> &after);

// CI sets CI=true; there a missing DAV server is a failure, not a skip.
bool inCi();

} // namespace QuenorTest
