// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace Quenor {
class DavCollection;
}

/*
 * The collections a sync mirrors, as --collection and the account's
 * "collections" key name them: a URL (absolute, or a path on the server
 * synced from), a folder name in the mirror (the last segment of the
 * collection's URL) or a display name. Nothing chosen is every collection.
 */
class CollectionChoice
{
public:
    // `wanted` as the user wrote them; paths are resolved against `base`.
    CollectionChoice(const QStringList &wanted, const QUrl &base);

    bool isEmpty() const { return m_wanted.isEmpty(); }
    // The folders the mirror keeps its collections in, by their keys: a
    // folder name then also names a collection whose folder got another name.
    void setFolders(const QHash<QString, QString> &folders) { m_folders = folders; }
    // Whether `collection` is one of those chosen; remembers what matched.
    bool accepts(const Quenor::DavCollection &collection);
    // What was asked for and matched no collection found, in the order given.
    QStringList unmatched() const;

private:
    QStringList m_wanted;
    QStringList m_urls; // m_wanted's URLs in the form compared, or empty
    QHash<QString, QString> m_folders;
    QSet<QString> m_matched;
};

// The values of the account key "collections": a comma-separated list.
QStringList collectionList(const QString &value);
