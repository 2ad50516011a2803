// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#include "synccontainment_p.h"

#include <QRegularExpression>
#include <QStringList>

using namespace Qt::StringLiterals;

namespace Quenor::SyncContainment {

namespace {

// The path's segments, each percent-decoded, with dot segments resolved as
// a server resolves them; `ok` is false where a decoded segment holds a
// slash with a dot segment in it (a server that decodes %2F goes there).
QStringList segments(const QUrl &url, bool *ok)
{
    *ok = true;
    const QString path = url.path(QUrl::FullyEncoded);
    QStringList out;
    const QStringList raw = path.split(u'/');
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const QString segment = QString::fromUtf8(QByteArray::fromPercentEncoding(raw.at(i).toUtf8()));
        const bool last = i == raw.size() - 1;
        if (segment.contains(u'/') || segment.contains(u'\\')) {
            for (const QString &piece : segment.split(QRegularExpression(u"[/\\\\]"_s))) {
                if (piece == u"."_s || piece == u".."_s)
                    *ok = false;
            }
        }
        if (segment == u"."_s) {
            if (last)
                out.append(QString());
            continue;
        }
        if (segment == u".."_s) {
            if (!out.isEmpty())
                out.removeLast();
            if (last)
                out.append(QString());
            continue;
        }
        if (segment.isEmpty() && !last)
            continue; // "//" and the leading slash
        out.append(segment);
    }
    return out;
}

// The segments of a collection, without the empty one a trailing slash leaves.
QStringList folderSegments(const QUrl &url, bool *ok)
{
    QStringList out = segments(url, ok);
    if (!out.isEmpty() && out.last().isEmpty())
        out.removeLast();
    return out;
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
    if (!sameOrigin(item, collection))
        return false;
    bool itemOk = false;
    bool collectionOk = false;
    const QStringList parent = folderSegments(collection, &collectionOk);
    const QStringList path = segments(item, &itemOk);
    return itemOk && collectionOk && path.size() == parent.size() + 1 && !path.last().isEmpty()
        && path.mid(0, parent.size()) == parent;
}

bool isBelow(const QUrl &url, const QUrl &parent)
{
    if (!sameOrigin(url, parent))
        return false;
    bool ok = false;
    bool parentOk = false;
    const QStringList base = folderSegments(parent, &parentOk);
    const QStringList path = folderSegments(url, &ok);
    return ok && parentOk && path.size() > base.size() && path.mid(0, base.size()) == base;
}

bool isSame(const QUrl &a, const QUrl &b)
{
    bool aOk = false;
    bool bOk = false;
    return sameOrigin(a, b) && folderSegments(a, &aOk) == folderSegments(b, &bOk) && aOk && bOk;
}

} // namespace Quenor::SyncContainment
