// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "orvelheaders_p.h"

#include <QDateTime>
#include <QLocale>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace OrvelIO {

namespace {

// RFC 9110, 5.6.2: token characters.
bool isToken(const QByteArray &name)
{
    if (name.isEmpty()) {
        return false;
    }
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
        if (!ok) {
            return false;
        }
    }
    return true;
}

} // namespace

// The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and fail the
// test for being below 0x20. Tab is allowed, and an empty value passes.
bool isFieldValue(const QByteArray &value)
{
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7f) {
            return false;
        }
    }
    return true;
}

std::optional<std::chrono::milliseconds> retryAfter(const QByteArray &value)
{
    const QByteArray text = value.trimmed();
    if (text.isEmpty()) {
        return std::nullopt;
    }
    bool number = false;
    // A number too large for qint64 fails to parse here, then fails as a date too, and gives no
    // wait.
    const qint64 seconds = text.toLongLong(&number);
    if (number) {
        if (seconds < 0) {
            return std::nullopt;
        }
        // Far beyond any cap; keeps the multiplication in range.
        return std::chrono::seconds(std::min<qint64>(seconds, 1'000'000'000));
    }
    // RFC 9110, 5.6.7: IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
    QDateTime when = QLocale::c().toDateTime(QString::fromLatin1(text), u"ddd, dd MMM yyyy HH:mm:ss 'GMT'"_s);
    if (when.isValid()) {
        // The quoted 'GMT' is matched as plain text, so the parsed time counts as local; this
        // relabels the same clock reading as UTC without shifting it.
        when.setTimeSpec(Qt::UTC);
    } else {
        when = QDateTime::fromString(QString::fromLatin1(text), Qt::RFC2822Date);
    }
    if (!when.isValid()) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(std::max<qint64>(QDateTime::currentDateTimeUtc().msecsTo(when), 0));
}

// Stops at the first bad line, leaving the lines before it in `out`, so use `out` only after true.
bool parseHeaderLines(const QString &lines, HeaderLines &out, QByteArray &offending)
{
    out.clear();
    const QList<QByteArray> parts = lines.toUtf8().split('\n');
    for (QByteArray line : parts) {
        if (line.endsWith('\r')) {
            line.chop(1);
        }
        if (line.trimmed().isEmpty()) {
            continue;
        }
        const qsizetype colon = line.indexOf(':');
        const QByteArray name = colon < 0 ? QByteArray() : line.left(colon).trimmed();
        const QByteArray value = colon < 0 ? QByteArray() : line.mid(colon + 1).trimmed();
        if (!isToken(name) || !isFieldValue(value)) {
            // A valid name means the value was at fault, so the name is enough; otherwise up to 40
            // bytes of the line are shown, with controls made visible as "?".
            offending = isToken(name) ? name : line.left(40);
            for (char &c : offending) {
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    c = '?';
                }
            }
            return false;
        }
        out.append({ name, value });
    }
    return true;
}

} // namespace OrvelIO
