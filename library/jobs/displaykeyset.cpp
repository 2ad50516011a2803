// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "jobs/displaykeyset_p.h"

namespace Quenor {

// The process's random seed, as QHash uses: an answer cannot be made of
// colliding keys to turn every insertion into a walk over many owners.
DisplayKeySet::DisplayKeySet(KeyOf keyOf) : keyOf(std::move(keyOf)), seed(QHashSeed::globalSeed()) { }

size_t DisplayKeySet::hashOf(const QString &key) const
{
    return qHash(key, seed);
}

bool DisplayKeySet::contains(const QString &key) const
{
    return contains(key, hashOf(key));
}

bool DisplayKeySet::contains(const QString &key, size_t hash) const
{
    const auto it = first.constFind(hash);
    if (it == first.cend()) {
        return false;
    }
    if (keyOf(*it) == key) {
        return true;
    }
    for (auto other = more.constFind(hash); other != more.cend() && other.key() == hash; ++other) {
        if (keyOf(*other) == key) {
            return true;
        }
    }
    return false;
}

bool DisplayKeySet::insert(const QString &key, qsizetype position)
{
    const size_t hash = hashOf(key);
    if (!first.contains(hash)) {
        first.insert(hash, position);
        return true;
    }
    if (contains(key, hash)) {
        return false;
    }
    more.insert(hash, position);
    return true;
}

qsizetype DisplayKeySet::size() const
{
    return first.size() + more.size();
}

} // namespace Quenor
