#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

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

} // namespace QuenorTest
