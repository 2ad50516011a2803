#include "filenames.h"

#include <QCryptographicHash>
#include <QUrl>

using namespace Qt::StringLiterals;

namespace FileNames {

QString lastSegment(const QUrl &url)
{
    // Split the encoded path so that %2F stays inside its segment.
    const QString path = url.path(QUrl::FullyEncoded);
    const QStringList segments = path.split(u'/', Qt::SkipEmptyParts);
    if (segments.isEmpty())
        return QString();
    return QUrl::fromPercentEncoding(segments.last().toUtf8());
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

QString sanitise(const QString &segment, const QString &extension)
{
    QString name;
    name.reserve(segment.size());
    for (const QChar c : segment)
        name.append(unsafe(c) ? u'_' : c);
    name = name.trimmed();
    // No hidden files, no "." or "..": they would be skipped or climb up.
    while (name.startsWith(u'.'))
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
