// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "filenames.h"

#include <QCryptographicHash>
#include <QUrl>

using namespace Qt::StringLiterals;

namespace FileNames {

QString lastSegment(const QUrl &url)
{
    // The last non-empty segment of the encoded path, so that %2F stays
    // inside its segment.
    const QString path = url.path(QUrl::FullyEncoded);
    qsizetype end = path.size();
    while (end > 0 && path.at(end - 1) == u'/')
        --end;
    if (end == 0)
        return QString();
    const qsizetype start = path.lastIndexOf(u'/', end - 1) + 1;
    const QStringView segment = QStringView(path).sliced(start, end - start);
    if (!segment.contains(u'%'))
        return segment.toString();
    return QUrl::fromPercentEncoding(segment.toUtf8());
}

QString shortHash(const QString &text)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1).toHex().left(8));
}

static bool unsafe(QChar c)
{
    if (c == u'/' || c == u'\\' || c == u'\0')
        return true;
    const auto category = c.category();
    return category == QChar::Other_Control || category == QChar::Other_Format
        || category == QChar::Separator_Line || category == QChar::Separator_Paragraph || c.isSurrogate()
        || c.unicode() == 0xfffd;
}

// Cuts `stem` so that stem + suffix fits in maxNameBytes of UTF-8, at a
// character boundary.
static QString fit(QString stem, const QString &suffix)
{
    const qsizetype room = maxNameBytes - suffix.toUtf8().size();
    while (!stem.isEmpty() && stem.toUtf8().size() > room)
        stem.chop(1);
    return stem + suffix;
}

// Whether `segment` is a name sanitise() leaves as it is, by the quick look
// that suffices for nearly every href: plain ASCII letters, digits and
// punctuation, ending in `extension`.
static bool alreadySafe(const QString &segment, const QString &extension)
{
    if (segment.size() <= extension.size() || segment.size() > maxNameBytes || segment.startsWith(u'.')
        || segment.startsWith(u':') || !segment.endsWith(extension))
        return false;
    for (const QChar c : segment) {
        const char16_t u = c.unicode();
        if (u <= 0x20 || u >= 0x7f || u == u'/' || u == u'\\')
            return false;
    }
    return true;
}

QString sanitise(const QString &segment, const QString &extension)
{
    if (alreadySafe(segment, extension))
        return segment;
    QString name;
    name.reserve(segment.size());
    for (const QChar c : segment)
        name.append(unsafe(c) ? u'_' : c);
    name = name.trimmed();
    // No hidden files, no "." or "..": they would be skipped or climb up;
    // nothing that begins with ':', which Qt reads as a resource path.
    while (name.startsWith(u'.') || name.startsWith(u':'))
        name.remove(0, 1);
    name = name.trimmed();
    if (name.isEmpty())
        name = u"item"_s;

    QString stem = name;
    if (!extension.isEmpty() && stem.endsWith(extension, Qt::CaseInsensitive))
        stem.chop(extension.size());
    if (stem.isEmpty())
        stem = u"item"_s;

    if ((stem + extension).toUtf8().size() <= maxNameBytes)
        return stem + extension;
    return fit(stem, u'-' + shortHash(segment) + extension);
}

QString disambiguate(const QString &name, const QString &key)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString extension = dot > 0 ? name.mid(dot) : QString();
    const QString stem = dot > 0 ? name.left(dot) : name;
    return fit(stem, u'-' + shortHash(key) + extension);
}

} // namespace FileNames
