// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "toolrunner.h"

#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include <unistd.h>

using namespace Qt::StringLiterals;

namespace QuenorTest {

// Runs the tool as a child process and collects its exit code and output. runTool() does this in
// one call, while startTool() and finishTool() split it in two and leave the process with the
// caller in between. Both ways wait in a local event loop with a time limit, and a tool that
// outlives it is killed and reported with exit code -1 and a note in place of its output.
ToolResult runTool(const QStringList &args, const QString &password, const QByteArray &input,
    const QProcessEnvironment &environment)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Credentials from the tester's own environment must not reach the tool. Removing them comes
    // first, so that `password` and then `environment` can still set them.
    env.remove(u"QUENOR_PASSWORD"_s);
    env.remove(u"QUENOR_TOKEN"_s);
    // An empty but not null password still sets the variable.
    if (!password.isNull())
        env.insert(u"QUENOR_PASSWORD"_s, password);
    env.insert(environment);
    process.setProcessEnvironment(env);
    process.setChildProcessModifier([] {
        ::setsid();
    });
    QEventLoop loop;
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    // A process that fails to start emits this signal but not finished().
    QObject::connect(&process, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    process.start(QStringLiteral(QUENOR_TOOL_PATH), args);
    process.write(input);
    process.closeWriteChannel();
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    // A quit() sent before exec() is lost, so entering the loop after the process has ended would
    // wait out the whole two minutes.
    if (process.state() != QProcess::NotRunning)
        loop.exec();
    ToolResult result;
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
        result.err = "test: the tool did not finish";
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

std::unique_ptr<QProcess> startTool(
    const QStringList &args, const QString &password, const QProcessEnvironment &environment)
{
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(u"QUENOR_PASSWORD"_s);
    env.remove(u"QUENOR_TOKEN"_s);
    if (!password.isNull())
        env.insert(u"QUENOR_PASSWORD"_s, password);
    env.insert(environment);
    process->setProcessEnvironment(env);
    process->setChildProcessModifier([] {
        ::setsid();
    });
    // Reads from standard input meet the end of file at once.
    process->setStandardInputFile(QProcess::nullDevice());
    process->start(QStringLiteral(QUENOR_TOOL_PATH), args);
    return process;
}

ToolResult finishTool(QProcess &process, int timeoutMs)
{
    if (process.state() != QProcess::NotRunning) {
        QEventLoop loop;
        QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
        // The limit counts from this call, not from startTool().
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        if (process.state() != QProcess::NotRunning)
            loop.exec();
    }
    ToolResult result;
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
        result.err = "test: the tool did not finish";
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

} // namespace QuenorTest
