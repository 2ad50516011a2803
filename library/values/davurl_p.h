// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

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
    // `path` starts with a slash.
    static DavUrl withPath(const QUrl &origin, const QString &path, Protocol protocol);
    // The same with the path `origin.path(QUrl::FullyEncoded) + tail`: the
    // items of a collection mostly lie right below the collection's own
    // path, so they need not each keep it. `tail` is not empty and does not
    // start with a slash.
    static DavUrl withPathBelow(const QUrl &origin, const QString &tail, Protocol protocol);

    QUrl url() const;

    Protocol protocol = CalDav;
    // The whole URL; with a path (never null when given), the origin that
    // `path` is set on: a path when it starts with a slash, otherwise what
    // follows the origin's own path.
    QUrl base;
    QString path;
};

} // namespace Quenor
