// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <memory>

class QProcess;

namespace QuenorTest {

struct ToolResult
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    QString all() const { return QString::fromUtf8(out + err); }
};

// Runs the quenor tool with the password in QUENOR_PASSWORD (never as an
// argument; QUENOR_TOKEN only through `environment`), without a controlling terminal so it can never sit at a
// prompt. The event loop keeps running meanwhile, for in-process servers.
// `environment` holds variables to set besides (XDG_CONFIG_HOME, say).
ToolResult runTool(const QStringList &args, const QString &password = QString(),
    const QByteArray &input = QByteArray(), const QProcessEnvironment &environment = {});

// The same, started and left running, for a test that acts while the tool
// works (kills it, changes files); finishTool() waits for its end.
std::unique_ptr<QProcess> startTool(const QStringList &args, const QString &password = QString(),
    const QProcessEnvironment &environment = {});
ToolResult finishTool(QProcess &process, int timeoutMs = 120000);

} // namespace QuenorTest
