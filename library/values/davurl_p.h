#pragma once

#include <Quenor/davurl.h>

#include <QString>
#include <QUrl>

namespace Quenor {

class QUENOR_TESTS_EXPORT DavUrlPrivate : public QSharedData
{
public:
    // `origin` with `path` set in tolerant mode, as QUrl::setPath() would
    // give it, built only when asked for: a listing holds tens of thousands
    // of item URLs that differ from one shared origin in their path alone,
    // and a QUrl of its own per item costs most of what the item does.
    static DavUrl withPath(const QUrl &origin, const QString &path, Protocol protocol);

    QUrl url() const;

    Protocol protocol = CalDav;
    // The whole URL; with a path (never null when given, as it starts with
    // a slash), the origin that `path` is set on.
    QUrl base;
    QString path;
};

} // namespace Quenor
