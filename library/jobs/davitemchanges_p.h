// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#pragma once

#include <Quenor/davitem.h>
#include <Quenor/quenor_export.h>

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

namespace Quenor {

/*
 * Items and removals gathered over one or more answers, keyed by display
 * URL: a later entry for a key replaces the earlier one, and an item
 * removed after it was listed (or listed again after removal) counts only
 * as its last state. Linear: hash lookups, removed entries are left as
 * holes and dropped once at the end.
 */
class QUENOR_TESTS_EXPORT DavItemChanges
{
public:
    void addItem(const QString &key, const DavItem &item);
    void addRemoval(const QString &key);
    void clear();

    QList<DavItem> items() const;
    QStringList removals() const;

private:
    QList<DavItem> itemList;
    QHash<QString, qsizetype> itemIndex;
    QStringList removalList;
    QHash<QString, qsizetype> removalIndex;
};

} // namespace Quenor
