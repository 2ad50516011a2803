// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#pragma once

#include <Quenor/syncstatestore.h>

#include <QHash>
#include <QMap>
#include <QSet>

class Database;

/*
 * What the sync engine knew at the last sync, in the sync_* tables of the
 * same file as the items. The engine asks often and cheaply, so the state
 * is held in memory; changes are written at the next commit point. A
 * journaled change is a commit point of its own: in a database the
 * transaction is the journal.
 */
class SqliteStateStore : public Quenor::SyncStateStore
{
public:
    explicit SqliteStateStore(Database &db);

    bool load(QString *errorText) override;
    // Writes what changed since the last commit point and commits it, with
    // whatever else the open transaction holds.
    bool save(QString *errorText) override;

    QString source() const override { return m_source; }
    void setSource(const QString &source) override;
    bool readOnly() const override { return m_readOnly; }
    void setReadOnly(bool readOnly) override;
    Quenor::SyncHomeSets homeSets(Quenor::Protocol protocol) const override;
    void setHomeSets(Quenor::Protocol protocol, const Quenor::SyncHomeSets &homeSets) override;

    QStringList collectionKeys() const override { return m_collections.keys(); }
    bool collection(const QString &key, Quenor::SyncCollectionState *collection) const override;
    void setCollection(const Quenor::SyncCollectionState &collection) override;
    void removeCollection(const QString &key) override;

    QList<Quenor::SyncItemState> items(const QString &key) const override;
    bool setItem(const QString &key, const Quenor::SyncItemState &item, Durability durability,
        QString *errorText) override;
    bool removeItem(
        const QString &key, const QString &href, Durability durability, QString *errorText) override;

private:
    bool writeChanges(QString *errorText);

    Database &m_db;
    QString m_source;
    bool m_readOnly = false;
    QMap<int, Quenor::SyncHomeSets> m_homeSets;
    QMap<QString, Quenor::SyncCollectionState> m_collections;
    QHash<QString, QMap<QString, Quenor::SyncItemState>> m_items;

    // What save() has to write.
    bool m_metaChanged = false;
    QSet<QString> m_changedCollections;
    QSet<std::pair<QString, QString>> m_changedItems; // (collection key, href)
};
