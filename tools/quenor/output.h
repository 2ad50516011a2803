// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

/*
 * Everything the tool prints goes through here: tables and JSON to stdout,
 * messages to stderr. Messages pass a scrubber that removes credentials.
 */
namespace Output {

// Installed by the session once the password is known.
void setScrubber(const std::function<QString(const QString &)> &scrubber);
// With --json, failures are reported as a JSON document on stdout as well.
void setJsonMode(bool json);
bool jsonMode();
// With --quiet (for cron): nothing on stdout and no notes on stderr; errors
// and notice() still go to stderr, and the exit status is unchanged.
void setQuiet(bool quiet);
bool quiet();

void line(const QString &text); // stdout
void raw(const QByteArray &data); // stdout, unchanged bytes
void json(const QJsonObject &document); // stdout, one indented document
void jsonLine(const QJsonObject &document); // stdout, one document on one line (JSON lines)

void info(const QString &text); // stderr, a note: not with --quiet
// stderr, also with --quiet: what the user must hear of although the run went
// on (a conflict, a warning, the request log asked for with -v).
void notice(const QString &text);
void error(const QString &text); // stderr, "quenor: text"
void usageError(const QString &text); // stderr, with a pointer to the help

bool stderrIsTerminal();
// A progress line that overwrites itself; only on a terminal.
void progress(const QString &text);
void endProgress();

} // namespace Output

// A plain text table: columns padded to their widest cell, the last one not.
class Table
{
public:
    explicit Table(const QStringList &headers);
    void addRow(const QStringList &cells);
    void print() const;
    bool isEmpty() const { return m_rows.isEmpty(); }

private:
    QStringList m_headers;
    QList<QStringList> m_rows;
};
