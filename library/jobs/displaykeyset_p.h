// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <Quenor/quenor_export.h>

#include <QHash>
#include <QString>

#include <functional>

namespace Quenor {

/*
 * The display keys (DavUrl::toDisplayString()) a job has taken so far, to
 * tell a URL that is listed twice. It keeps a hash of each key and the
 * position of what the key belongs to, not the key itself: the key is
 * rendered again from its owner only when a hash matches, which for
 * different keys is rare. Tens of thousands of items would otherwise each
 * keep their URL a second time as text, larger than the answer they came in.
 */
class QUENOR_TESTS_EXPORT DisplayKeySet
{
public:
    // The key of the owner at `position`, as it was when inserted.
    using KeyOf = std::function<QString(qsizetype position)>;

    explicit DisplayKeySet(KeyOf keyOf);

    bool contains(const QString &key) const;
    // Adds `key` for the owner at `position`; false, adding nothing, if it
    // is there already.
    bool insert(const QString &key, qsizetype position);
    qsizetype size() const;

private:
    size_t hashOf(const QString &key) const;
    bool contains(const QString &key, size_t hash) const;

    KeyOf keyOf;
    size_t seed;
    QHash<size_t, qsizetype> first; // the first owner of each hash
    QMultiHash<size_t, qsizetype> more; // later owners of a hash already taken
};

} // namespace Quenor
