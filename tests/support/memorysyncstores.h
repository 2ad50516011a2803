// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#pragma once

#include <Quenor/localstore.h>
#include <Quenor/syncstatestore.h>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>

#include <functional>

namespace QuenorTest {

/*
 * A local store in memory, for the sync engine's tests: items by collection
 * and id, the revision a counter bumped on every change. Tests change items
 * behind the engine's back with edit()/drop(), and may hook a change in at
 * the moment the engine reads or writes (beforeWrite).
 */
class MemoryLocalStore : public Quenor::LocalStore
{
public:
    struct Item
    {
        QByteArray data;
        QByteArray revision;
    };

    // A change by "another program": a new revision.
    void edit(const QString &key, const QString &id, const QByteArray &data);
    void drop(const QString &key, const QString &id);
    QMap<QString, Item> items(const QString &key) const { return m_items.value(key); }
    QList<QByteArray> conflictCopies(const QString &key) const { return m_copies.value(key); }
    int commits() const { return m_commits; }

    // Called with the id before each write() or remove() goes ahead.
    std::function<void(const QString &key, const QString &id)> beforeWrite;

    QList<Quenor::LocalCollection> collections() const override;
    bool addCollection(const Quenor::LocalCollection &collection, Quenor::LocalCollection *added,
        QString *errorText) override;
    bool removeCollection(const QString &key, QString *errorText) override;
    bool entries(const QString &key, QList<Quenor::LocalEntry> *entries, QString *errorText) override;
    Outcome read(const QString &key, const QString &id, QByteArray *data, QByteArray *revision,
        QString *errorText) override;
    Outcome write(const QString &key, QString *id, const QString &nameHint, const QByteArray &data,
        const QByteArray &expectedRevision, QByteArray *revision, QString *errorText) override;
    Outcome remove(const QString &key, const QString &id, const QByteArray &expectedRevision,
        QString *errorText) override;
    QString keepConflictCopy(
        const QString &key, const QString &id, const QByteArray &data, QString *errorText) override;
    bool commit(QStringList *notCommitted, QString *errorText) override;

private:
    QByteArray nextRevision();
    QMap<QString, Quenor::LocalCollection> m_collections;
    QHash<QString, QMap<QString, Item>> m_items;
    QHash<QString, QList<QByteArray>> m_copies;
    quint64 m_counter = 0;
    int m_commits = 0;
};

/*
 * A state store in memory. What was journaled survives crash(), which
 * drops everything not saved or journaled, as a kill would.
 */
class MemoryStateStore : public Quenor::SyncStateStore
{
public:
    // Forgets what was neither saved nor journaled.
    void crash();
    int journaled() const { return int(m_journal.size()); }

    bool load(QString *errorText) override;
    bool save(QString *errorText) override;
    QString source() const override { return m_live.source; }
    void setSource(const QString &source) override { m_live.source = source; }
    bool readOnly() const override { return m_live.readOnly; }
    void setReadOnly(bool readOnly) override { m_live.readOnly = readOnly; }
    Quenor::SyncHomeSets homeSets(Quenor::Protocol protocol) const override;
    void setHomeSets(Quenor::Protocol protocol, const Quenor::SyncHomeSets &homeSets) override;
    QMap<QString, QString> credentialSchemes() const override { return m_live.credentialSchemes; }
    void setCredentialSchemes(const QMap<QString, QString> &schemes) override
    {
        m_live.credentialSchemes = schemes;
    }
    QStringList collectionKeys() const override;
    bool collection(const QString &key, Quenor::SyncCollectionState *collection) const override;
    void setCollection(const Quenor::SyncCollectionState &collection) override;
    void removeCollection(const QString &key) override;
    QList<Quenor::SyncItemState> items(const QString &key) const override;
    bool setItem(const QString &key, const Quenor::SyncItemState &item, Durability durability,
        QString *errorText) override;
    bool removeItem(
        const QString &key, const QString &href, Durability durability, QString *errorText) override;

private:
    struct State
    {
        QString source;
        bool readOnly = false;
        QHash<int, Quenor::SyncHomeSets> homeSets;
        QMap<QString, QString> credentialSchemes;
        QMap<QString, Quenor::SyncCollectionState> collections;
        QHash<QString, QMap<QString, Quenor::SyncItemState>> items;
    };
    struct Record
    {
        QString key;
        QString href;
        bool present = false;
        Quenor::SyncItemState item;
    };
    State m_saved;
    State m_live;
    QList<Record> m_journal;
};

} // namespace QuenorTest
