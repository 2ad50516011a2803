// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#include "synccontainment_p.h"

#include <QStringList>

using namespace Qt::StringLiterals;

namespace Quenor::SyncContainment {

namespace {

// Appends `segment` to `out` as a server resolves dot segments.
void push(QStringList &out, const QString &segment, bool last)
{
    if (segment == u"."_s || segment == u".."_s) {
        if (segment == u".."_s && !out.isEmpty())
            out.removeLast();
        if (last)
            out.append(QString());
        return;
    }
    if (segment.isEmpty() && !last)
        return; // the leading slash, and "//"
    out.append(segment);
}

// The path's segments as a URL parser sees them: split at its slashes, each
// segment then percent-decoded, dot segments (also encoded ones) resolved.
// A trailing slash leaves an empty last segment.
QStringList literalSegments(const QUrl &url)
{
    QStringList out;
    const QStringList raw = url.path(QUrl::FullyEncoded).split(u'/');
    for (qsizetype i = 0; i < raw.size(); ++i)
        push(
            out, QString::fromUtf8(QByteArray::fromPercentEncoding(raw.at(i).toUtf8())), i == raw.size() - 1);
    return out;
}

// The segments as a server that decodes first sees them: "%2F" and "\" are
// slashes too.
QStringList decodedSegments(const QUrl &url)
{
    QString path = QString::fromUtf8(QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toUtf8()));
    path.replace(u'\\', u'/');
    QStringList out;
    const QStringList raw = path.split(u'/');
    for (qsizetype i = 0; i < raw.size(); ++i)
        push(out, raw.at(i), i == raw.size() - 1);
    return out;
}

// Without the empty segment a trailing slash leaves.
QStringList folder(QStringList segments)
{
    if (!segments.isEmpty() && segments.last().isEmpty())
        segments.removeLast();
    return segments;
}

bool strictlyBelow(const QStringList &path, const QStringList &base)
{
    return path.size() > base.size() && path.mid(0, base.size()) == base;
}

} // namespace

bool sameOrigin(const QUrl &a, const QUrl &b)
{
    const auto port = [](const QUrl &u) {
        return u.port(u.scheme().compare(u"https"_s, Qt::CaseInsensitive) == 0 ? 443 : 80);
    };
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0
        && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && port(a) == port(b);
}

bool isMember(const QUrl &item, const QUrl &collection)
{
    return Members(collection).contains(item);
}

namespace {

// A segment that every reading takes as it is: no escapes, no backslash,
// no dot segment.
bool plainSegment(QStringView segment)
{
    return !segment.isEmpty() && segment != u"." && segment != u".." && !segment.contains(u'%')
        && !segment.contains(u'\\');
}

} // namespace

Members::Members(const QUrl &collection)
    : m_collection(collection)
    , m_literal(folder(literalSegments(collection)))
    , m_decoded(folder(decodedSegments(collection)))
{
    QString path = collection.path(QUrl::FullyEncoded);
    if (!path.endsWith(u'/'))
        path += u'/';
    const QStringList raw = path.split(u'/');
    // "/a/b/" splits into "", "a", "b", "".
    bool plain = raw.size() >= 2 && raw.first().isEmpty() && raw.last().isEmpty();
    for (qsizetype i = 1; plain && i + 1 < raw.size(); ++i)
        plain = plainSegment(raw.at(i));
    if (plain)
        m_plainPrefix = path;
}

bool Members::contains(const QUrl &item) const
{
    if (!sameOrigin(item, m_collection))
        return false;
    const QString encoded = item.path(QUrl::FullyEncoded);
    // Nearly every item: one plain segment below a plain collection path.
    if (!m_plainPrefix.isEmpty() && encoded.startsWith(m_plainPrefix)) {
        const QStringView rest = QStringView(encoded).sliced(m_plainPrefix.size());
        if (!rest.contains(u'/') && plainSegment(rest))
            return true;
    }
    const QStringList path = literalSegments(item);
    // One named segment below, and below it still for a server that
    // decodes slashes.
    return path.size() == m_literal.size() + 1 && !path.last().isEmpty()
        && path.mid(0, m_literal.size()) == m_literal
        && strictlyBelow(folder(decodedSegments(item)), m_decoded);
}

bool isBelow(const QUrl &url, const QUrl &parent)
{
    return sameOrigin(url, parent)
        && strictlyBelow(folder(literalSegments(url)), folder(literalSegments(parent)))
        && strictlyBelow(folder(decodedSegments(url)), folder(decodedSegments(parent)));
}

bool isSame(const QUrl &a, const QUrl &b)
{
    return sameOrigin(a, b) && folder(literalSegments(a)) == folder(literalSegments(b));
}

} // namespace Quenor::SyncContainment
