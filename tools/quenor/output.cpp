#include "output.h"

#include <QFile>
#include <QJsonDocument>
#include <QTextStream>

#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

std::function<QString(const QString &)> &scrubber()
{
    static std::function<QString(const QString &)> s;
    return s;
}

QString scrubbed(const QString &text)
{
    return scrubber() ? scrubber()(text) : text;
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
    outStream().flush();
    QFile out;
    if (out.open(stdout, QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        out.write(data);
        out.close();
    }
}

void json(const QJsonObject &document)
{
    if (quietOutput)
        return;
    outStream() << scrubbed(QString::fromUtf8(QJsonDocument(document).toJson(QJsonDocument::Indented)));
    outStream().flush();
}

void info(const QString &text)
{
    if (!quietOutput)
        notice(text);
}

void notice(const QString &text)
{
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
    static const bool terminal = ::isatty(STDERR_FILENO) == 1;
    return terminal;
}

void progress(const QString &text)
{
    if (quietOutput || !stderrIsTerminal())
        return;
    errStream() << "\r\x1b[K" << scrubbed(text);
    errStream().flush();
    progressShown = true;
}

void endProgress()
{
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
    m_rows.append(cells);
}

void Table::print() const
{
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
            text += last ? cells.at(i) : cells.at(i).leftJustified(widths.value(i) + 2);
        }
        return text;
    };
    Output::line(format(m_headers));
    for (const QStringList &row : m_rows)
        Output::line(format(row));
}
