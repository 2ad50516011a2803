// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QStringList>
#include <QUrl>

namespace Quenor::SyncContainment {

// Whether `item` names a member of the collection at `collection`: the same
// origin, and a path one segment below the collection's once dot segments
// (also percent-encoded ones) are resolved, and below it still for a server
// that decodes "%2F" (or takes a backslash) for a slash: "..%2Fx" is no member.
bool isMember(const QUrl &item, const QUrl &collection);

// isMember() for many items of one collection: the collection's path is
// taken apart once.
class Members
{
public:
    explicit Members(const QUrl &collection);
    bool contains(const QUrl &item) const;

private:
    QUrl m_collection;
    QStringList m_literal; // the collection's segments, read either way
    QStringList m_decoded;
    // The collection's encoded path with a trailing slash, where its
    // segments are read alike either way; else empty.
    QString m_plainPrefix;
};

// Whether `url` lies strictly below `parent` (any depth), on the same
// origin, read either way.
bool isBelow(const QUrl &url, const QUrl &parent);

// Whether both URLs name the same place (origin and resolved path, a
// trailing slash aside).
bool isSame(const QUrl &a, const QUrl &b);

// Whether the two URLs share scheme, host and port.
bool sameOrigin(const QUrl &a, const QUrl &b);

} // namespace Quenor::SyncContainment
