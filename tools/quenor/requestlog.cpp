// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "requestlog.h"

#include "output.h"

#include <Orvel/orveltrace.h>
#include <Quenor/displaytext.h>

#include <QStringList>

using namespace Qt::StringLiterals;

namespace {

// The size is the length of the whole body, while body may hold only its beginning. With 2048
// bytes kept of 5000, the closing line reads "[2952 more bytes]"; a size of 0 or less adds no
// lines at all.
void addBody(QStringList &lines, const QString &prefix, const QByteArray &body, qint64 size)
{
    if (size <= 0)
        return;
    const QStringList bodyLines = QString::fromUtf8(body).split(u'\n');
    for (QString line : bodyLines) {
        if (line.endsWith(u'\r'))
            line.chop(1);
        lines.append(prefix + u' ' + line);
    }
    if (size > body.size())
        lines.append(u"%1 [%2 more bytes]"_s.arg(prefix).arg(size - body.size()));
}

void addHeaders(
    QStringList &lines, const QString &prefix, const QList<QPair<QByteArray, QByteArray>> &headers)
{
    for (const auto &[name, value] : headers)
        lines.append(u"%1 %2: %3"_s.arg(
            prefix, QString::fromLatin1(name), Quenor::DisplayText::singleLine(QString::fromLatin1(value))));
}

void print(const OrvelIO::TraceEntry &entry, bool details)
{
    // Without a positive status the column shows "-", so the line keeps its number of fields.
    const QString status = entry.status > 0 ? QString::number(entry.status) : u"-"_s;
    // One arg() call: a URL's "%5C" is text, not a marker for the next one.
    QString line = u"%1 %2 %3 %4 %5ms"_s.arg(QString::fromLatin1(entry.method),
        entry.url.toDisplayString(QUrl::RemoveUserInfo), status, QString::number(entry.decodedBytes),
        QString::number(entry.elapsed.count()));
    // The sizes and bodies shown are what the reader saw; a compressed
    // answer says so, with what it took on the wire.
    if (!entry.contentEncoding.isEmpty())
        line += u" (%1, %2 bytes on the wire)"_s.arg(
            Quenor::DisplayText::singleLine(QString::fromLatin1(entry.contentEncoding)),
            QString::number(entry.bytes));
    if (!entry.failure.isEmpty())
        line += u" ("_s + entry.failure + u')';
    if (!details) {
        Output::notice(line);
        return;
    }
    QStringList lines { line };
    addHeaders(lines, u">"_s, entry.requestHeaders);
    addBody(lines, u">"_s, entry.requestBody, entry.requestBodySize);
    addHeaders(lines, u"<"_s, entry.responseHeaders);
    addBody(lines, u"<"_s, entry.responseBody, entry.decodedBytes);
    // One call for the whole entry, so that the headers and bodies stay together under their
    // request line.
    Output::notice(lines.join(u'\n'));
}

bool printing = false;
bool printDetails = false;
bool counting = false;
RequestLog::Totals counted;
QList<std::pair<QString, qint64>> countedRequests; // display URL, bytes

// The handler reads the flags anew for each entry, but the trace detail is fixed when it is set.
// Whoever changes printDetails must therefore call this again. One handler serves both printing
// and counting, so startCounting() after install(true) still asks for full detail.
void setHandler()
{
    OrvelIO::setTraceHandler(
        [](const OrvelIO::TraceEntry &entry) {
            if (counting) {
                ++counted.requests;
                // These are the bytes on the wire, not the decoded size that print() shows first.
                counted.bytes += entry.bytes;
                countedRequests.append({ entry.url.toDisplayString(QUrl::RemoveUserInfo), entry.bytes });
            }
            if (printing)
                print(entry, printDetails);
        },
        printDetails ? OrvelIO::TraceDetail::Full : OrvelIO::TraceDetail::Summary);
}

} // namespace

namespace RequestLog {

void install(bool details)
{
    printing = true;
    printDetails = details;
    setHandler();
}

// Does not reset anything: a second call goes on adding to the same totals.
void startCounting()
{
    counting = true;
    setHandler();
}

Totals totals()
{
    return counted;
}

// A mark is an index into countedRequests: taken after three requests it is 3, and totalsBelow()
// starts with the fourth. After forgetRequests() the list starts at 0 again, so an old mark would
// skip new entries.
qsizetype mark()
{
    return countedRequests.size();
}

void forgetRequests()
{
    countedRequests.clear();
}

Totals totalsBelow(const QString &url, qsizetype since)
{
    // The slash keeps siblings out: for /work, the request /work/a.ics counts and /workshop/ does
    // not.
    const QString below = url.endsWith(u'/') ? url : url + u'/';
    Totals totals;
    // A negative mark counts from the start; one past the end gives zero totals.
    for (qsizetype i = std::max<qsizetype>(since, 0); i < countedRequests.size(); ++i) {
        const auto &[requested, bytes] = countedRequests.at(i);
        if (requested == url || requested.startsWith(below)) {
            ++totals.requests;
            totals.bytes += bytes;
        }
    }
    return totals;
}

} // namespace RequestLog
