// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "output.h"

#include <Quenor/displaytext.h>

#include <QFile>
#include <QJsonDocument>
#include <QTextStream>

#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// Holds an empty function until setScrubber() is called. Calling an empty std::function is an
// error, so users test it first.
std::function<QString(const QString &)> &scrubber()
{
    static std::function<QString(const QString &)> s;
    return s;
}

// Credentials out, then whatever a server's text could do to a terminal:
// nothing printed carries a control character but line breaks and tabs.
QString scrubbed(const QString &text)
{
    // The scrubber sees the text as it was passed in, before control characters are dealt with.
    return Quenor::DisplayText::multiLine(scrubber() ? scrubber()(text) : text);
}

QTextStream &outStream()
{
    static QTextStream s(stdout);
    return s;
}

QTextStream &errStream()
{
    static QTextStream s(stderr);
    return s;
}

bool progressShown = false;
bool jsonOutput = false;
bool quietOutput = false;

} // namespace

namespace Output {

void setScrubber(const std::function<QString(const QString &)> &s)
{
    scrubber() = s;
}

void setJsonMode(bool json)
{
    jsonOutput = json;
}

bool jsonMode()
{
    return jsonOutput;
}

void setQuiet(bool quiet)
{
    quietOutput = quiet;
}

bool quiet()
{
    return quietOutput;
}

void line(const QString &text)
{
    if (quietOutput)
        return;
    outStream() << scrubbed(text) << '\n';
    outStream().flush();
}

void raw(const QByteArray &data)
{
    if (quietOutput)
        return;
    // The bytes below bypass this stream, so its buffered text must go out first to keep the
    // order.
    outStream().flush();
    QFile out;
    // Opened on the existing handle, the QFile only flushes on close() and leaves stdout open for
    // later output.
    if (out.open(stdout, QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        out.write(data);
        out.close();
    }
}

static void printJson(const QJsonObject &document, QJsonDocument::JsonFormat format)
{
    if (quietOutput)
        return;
    // The strings stay exact; what QJsonDocument leaves raw (DEL, C1 and
    // bidirectional controls) is escaped, for a reader that prints them.
    QByteArray text = Quenor::DisplayText::escapedJson(QJsonDocument(document).toJson(format));
    // Compact JSON comes without a line break at its end, the indented form already has one. This
    // makes jsonLine() print one document per line.
    if (format == QJsonDocument::Compact)
        text += '\n';
    // The scrubber runs over the finished JSON text, not over the single values, so it sees them
    // in their escaped form.
    outStream() << (scrubber() ? scrubber()(QString::fromUtf8(text)) : QString::fromUtf8(text));
    outStream().flush();
}

void json(const QJsonObject &document)
{
    printJson(document, QJsonDocument::Indented);
}

void jsonLine(const QJsonObject &document)
{
    printJson(document, QJsonDocument::Compact);
}

void info(const QString &text)
{
    // The quiet switch is tested only here; notice() itself prints in quiet mode too.
    if (!quietOutput)
        notice(text);
}

void notice(const QString &text)
{
    // Clears a progress line first, or the message would be appended to it.
    endProgress();
    errStream() << scrubbed(text) << '\n';
    errStream().flush();
}

void error(const QString &text)
{
    endProgress();
    errStream() << "quenor: " << scrubbed(text).trimmed() << '\n';
    errStream().flush();
}

void usageError(const QString &text)
{
    error(text);
    errStream() << "Try 'quenor help'.\n";
    errStream().flush();
}

bool stderrIsTerminal()
{
    // Asked once and remembered for the rest of the run.
    static const bool terminal = ::isatty(STDERR_FILENO) == 1;
    return terminal;
}

void progress(const QString &text)
{
    if (quietOutput || !stderrIsTerminal())
        return;
    // Returns to the start of the row and erases it, so each call overwrites the last. The text
    // must stay on one line, because only the current row is erased.
    errStream() << "\r\x1b[K" << Quenor::DisplayText::singleLine(scrubbed(text));
    errStream().flush();
    progressShown = true;
}

void endProgress()
{
    // Without a progress line nothing is written, which keeps escape sequences out of a redirected
    // stderr.
    if (!progressShown)
        return;
    progressShown = false;
    errStream() << "\r\x1b[K";
    errStream().flush();
}

} // namespace Output

Table::Table(const QStringList &headers) : m_headers(headers) { }

void Table::addRow(const QStringList &cells)
{
    // A cell is one line: a server's line break would forge a row.
    QStringList row;
    row.reserve(cells.size());
    for (const QString &cell : cells)
        row.append(Quenor::DisplayText::singleLine(cell));
    m_rows.append(row);
}

void Table::print() const
{
    // Columns are defined by the headers; cells beyond them don't take part in the widths.
    QList<qsizetype> widths;
    for (const QString &h : m_headers)
        widths.append(h.size());
    for (const QStringList &row : m_rows) {
        for (qsizetype i = 0; i < row.size() && i < widths.size(); ++i)
            widths[i] = std::max(widths[i], row.at(i).size());
    }
    const auto format = [&widths](const QStringList &cells) {
        QString text;
        for (qsizetype i = 0; i < cells.size(); ++i) {
            const bool last = i + 1 == cells.size();
            // The last cell is not padded, so no blanks trail. With the header NAME and cells of
            // at most 4 characters, "ab" is padded to 6. A cell beyond the headers has width 0
            // here and is padded to 2 at least.
            text += last ? cells.at(i) : cells.at(i).leftJustified(widths.value(i) + 2);
        }
        return text;
    };
    Output::line(format(m_headers));
    for (const QStringList &row : m_rows)
        Output::line(format(row));
}
