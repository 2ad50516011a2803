// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "jobs/davitemchanges_p.h"

namespace Quenor {

// Gathers items and removals in lists, with a hash beside each list giving a key's position, so an
// earlier entry is found without a scan. Cancelling an entry blanks its slot and erases its hash
// key; taking the slot out would shift the positions stored for later keys. A key is thus in at
// most one hash, and the getters filter out blanks only when list and hash sizes differ.
void DavItemChanges::addItem(const QString &key, const DavItem &item)
{
    if (const auto removed = removalIndex.constFind(key); removed != removalIndex.cend()) {
        removalList[*removed] = QString();
        removalIndex.erase(removed);
    }
    if (const auto known = itemIndex.constFind(key); known != itemIndex.cend()) {
        itemList[*known] = item;
        return;
    }
    itemIndex.insert(key, itemList.size());
    itemList.append(item);
}

void DavItemChanges::addRemoval(const QString &key)
{
    if (const auto known = itemIndex.constFind(key); known != itemIndex.cend()) {
        itemList[*known] = DavItem();
        itemIndex.erase(known);
    }
    if (!removalIndex.contains(key)) {
        removalIndex.insert(key, removalList.size());
        removalList.append(key);
    }
}

void DavItemChanges::clear()
{
    itemList.clear();
    itemIndex.clear();
    removalList.clear();
    removalIndex.clear();
}

QList<DavItem> DavItemChanges::items() const
{
    // Adding A and B, then removing A, leaves two slots but one index entry, so only B is copied.
    if (itemIndex.size() == itemList.size()) {
        return itemList;
    }
    QList<DavItem> result;
    result.reserve(itemIndex.size());
    for (const DavItem &item : itemList) {
        // A hole has no URL; every listed item has one.
        if (!item.url().url().isEmpty()) {
            result.append(item);
        }
    }
    return result;
}

QStringList DavItemChanges::removals() const
{
    if (removalIndex.size() == removalList.size()) {
        return removalList;
    }
    QStringList result;
    result.reserve(removalIndex.size());
    for (const QString &key : removalList) {
        if (!key.isEmpty()) {
            result.append(key);
        }
    }
    return result;
}

} // namespace Quenor
