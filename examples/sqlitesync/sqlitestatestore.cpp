// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#include "sqlitestatestore.h"

#include "database.h"

#include <QSqlQuery>
#include <QVariant>

using namespace Qt::StringLiterals;
using namespace Quenor;

// Mirrors the sync tables in memory: load() fills the maps, the getters answer from them, and the
// setters change them and note what is unsaved. Those notes are a flag for source, read-only and
// home sets, plus sets of collection keys and (key, href) pairs. save() turns them into SQL
// through writeChanges() and then commits, so the state and the item rows written in the same
// transaction land together. load() must run before the first setter, since it adds to the maps
// without clearing them and marks nothing as changed.
SqliteStateStore::SqliteStateStore(Database &db) : m_db(db) { }

bool SqliteStateStore::load(QString *errorText)
{
    // An empty database is an empty state: a first sync.
    QSqlQuery meta(m_db.connection());
    meta.prepare(u"SELECT name, value FROM sync_meta"_s);
    if (!m_db.exec(meta, errorText))
        return false;
    // A name without a row keeps the member's initial value: an empty source, and read-only off.
    // Names not matched here are skipped.
    while (meta.next()) {
        if (meta.value(0).toString() == "source"_L1)
            m_source = meta.value(1).toString();
        else if (meta.value(0).toString() == "read-only"_L1)
            m_readOnly = meta.value(1).toString() == "1"_L1;
    }

    QSqlQuery homes(m_db.connection());
    // The table has one row per home set, so two rows for the same protocol become one entry with
    // a list of two. The order matters because setHomeSets() compares whole lists, and a reordered
    // list would count as a change.
    homes.prepare(u"SELECT protocol, user, home_set FROM sync_home_sets ORDER BY rowid"_s);
    if (!m_db.exec(homes, errorText))
        return false;
    while (homes.next()) {
        SyncHomeSets &sets = m_homeSets[homes.value(0).toInt()];
        sets.user = homes.value(1).toString();
        sets.homeSets.append(homes.value(2).toString());
    }

    QSqlQuery collections(m_db.connection());
    collections.prepare(u"SELECT key, url, protocol, location, display_name, color, ctag, sync_token"
                        " FROM sync_collections"_s);
    if (!m_db.exec(collections, errorText))
        return false;
    while (collections.next()) {
        SyncCollectionState c;
        c.key = collections.value(0).toString();
        c.url = DavUrl(QUrl(collections.value(1).toString()), Protocol(collections.value(2).toInt()));
        c.location = collections.value(3).toString();
        c.displayName = collections.value(4).toString();
        c.color = collections.value(5).toString();
        c.ctag = collections.value(6).toString();
        c.syncToken = collections.value(7).toString();
        m_collections.insert(c.key, c);
    }

    QSqlQuery items(m_db.connection());
    items.prepare(u"SELECT collection, href, local_id, etag, revision, uid, pending FROM sync_items"_s);
    if (!m_db.exec(items, errorText))
        return false;
    while (items.next()) {
        SyncItemState item;
        item.href = items.value(1).toString();
        item.localId = items.value(2).toString();
        item.etag = items.value(3).toByteArray();
        item.revision = items.value(4).toByteArray();
        item.uid = items.value(5).toString();
        item.pending = items.value(6).toBool();
        // Grouped by the full collection key, then by href, the same pair that m_changedItems uses
        // to find an item again.
        m_items[items.value(0).toString()].insert(item.href, item);
    }
    return true;
}

bool SqliteStateStore::save(QString *errorText)
{
    // The commit runs even when writeChanges() had nothing to write, because the open transaction
    // may hold item rows from the store.
    return writeChanges(errorText) && m_db.commit(errorText);
}

// Brings the sync tables in line with memory but leaves the transaction open; save() commits it.
// On a failed statement it returns at once with the change notes still in place.
bool SqliteStateStore::writeChanges(QString *errorText)
{
    if (!m_metaChanged && m_changedCollections.isEmpty() && m_changedItems.isEmpty())
        return true;
    // The item store may already have begun the transaction when it calls save(), so this has to
    // work with one that is open.
    if (!m_db.begin(errorText))
        return false;
    const QSqlDatabase db = m_db.connection();
    if (m_metaChanged) {
        const std::pair<QString, QString> values[]
            = { { u"source"_s, m_source }, { u"read-only"_s, m_readOnly ? u"1"_s : u"0"_s } };
        for (const auto &[name, value] : values) {
            QSqlQuery meta(db);
            meta.prepare(u"INSERT OR REPLACE INTO sync_meta(name, value) VALUES (?, ?)"_s);
            meta.addBindValue(name);
            meta.addBindValue(value);
            if (!m_db.exec(meta, errorText))
                return false;
        }
        // Home sets are replaced as a whole, so ones that are gone from memory need no tracking.
        // This also happens when only the source or the read-only flag changed.
        if (!m_db.exec(u"DELETE FROM sync_home_sets"_s, errorText))
            return false;
        for (auto it = m_homeSets.cbegin(); it != m_homeSets.cend(); ++it) {
            for (const QString &homeSet : it->homeSets) {
                QSqlQuery home(db);
                home.prepare(u"INSERT INTO sync_home_sets(protocol, user, home_set) VALUES (?, ?, ?)"_s);
                home.addBindValue(it.key());
                home.addBindValue(it->user);
                home.addBindValue(homeSet);
                if (!m_db.exec(home, errorText))
                    return false;
            }
        }
    }
    // The set holds keys, not operations: whether the key is still in memory now decides between
    // delete and replace. A collection set and then removed before a save costs one DELETE.
    for (const QString &key : std::as_const(m_changedCollections)) {
        QSqlQuery query(db);
        const auto found = m_collections.constFind(key);
        if (found == m_collections.cend()) {
            query.prepare(u"DELETE FROM sync_collections WHERE key = ?"_s);
            query.addBindValue(key);
        } else {
            query.prepare(u"INSERT OR REPLACE INTO sync_collections(key, url, protocol, location,"
                          " display_name, color, ctag, sync_token) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"_s);
            for (const QVariant &value :
                { QVariant(key), QVariant(found->url.url().toString()), QVariant(int(found->url.protocol())),
                    QVariant(found->location), QVariant(found->displayName), QVariant(found->color),
                    QVariant(found->ctag), QVariant(found->syncToken) })
                query.addBindValue(value);
        }
        if (!m_db.exec(query, errorText))
            return false;
    }
    for (const auto &[key, href] : std::as_const(m_changedItems)) {
        const auto items = m_items.constFind(key);
        const bool present = items != m_items.cend() && items->contains(href);
        QSqlQuery query(db);
        if (!present) {
            query.prepare(u"DELETE FROM sync_items WHERE collection = ? AND href = ?"_s);
            query.addBindValue(key);
            query.addBindValue(href);
            if (!m_db.exec(query, errorText))
                return false;
            continue;
        }
        const SyncItemState item = items->value(href);
        query.prepare(u"INSERT OR REPLACE INTO sync_items(collection, href, local_id, etag, revision, uid,"
                      " pending) VALUES (?, ?, ?, ?, ?, ?, ?)"_s);
        for (const QVariant &value : { QVariant(key), QVariant(item.href), QVariant(item.localId),
                 QVariant(QString::fromUtf8(item.etag)), QVariant(QString::fromUtf8(item.revision)),
                 QVariant(item.uid), QVariant(item.pending ? 1 : 0) })
            query.addBindValue(value);
        if (!m_db.exec(query, errorText))
            return false;
        // A pending item is recorded in sync_items, but its row in items keeps the href and etag
        // it had.
        if (item.pending)
            continue;
        // The item's row shows where it is on the server and at which etag.
        QSqlQuery row(db);
        row.prepare(u"UPDATE items SET href = ?, etag = ? WHERE id = ? AND collection = ?"_s);
        row.addBindValue(pathOf(item.href));
        row.addBindValue(QString::fromUtf8(item.etag));
        row.addBindValue(item.localId.toLongLong());
        // Rows in items name their collection by path, while sync_items uses the full key. If the
        // row no longer exists, the UPDATE matches nothing and is not an error.
        row.addBindValue(pathOf(key));
        if (!m_db.exec(row, errorText))
            return false;
    }
    m_metaChanged = false;
    m_changedCollections.clear();
    m_changedItems.clear();
    return true;
}

void SqliteStateStore::setSource(const QString &source)
{
    // The old flag is kept in the test: setting a new source twice compares equal the second time,
    // and must not drop the first, unsaved change.
    m_metaChanged = m_metaChanged || source != m_source;
    m_source = source;
}

void SqliteStateStore::setReadOnly(bool readOnly)
{
    m_metaChanged = m_metaChanged || readOnly != m_readOnly;
    m_readOnly = readOnly;
}

SyncHomeSets SqliteStateStore::homeSets(Protocol protocol) const
{
    return m_homeSets.value(int(protocol));
}

// An empty list removes the entry, which matches what load() would find, since a protocol without
// home sets has no rows.
void SqliteStateStore::setHomeSets(Protocol protocol, const SyncHomeSets &homeSets)
{
    const SyncHomeSets before = m_homeSets.value(int(protocol));
    if (homeSets.homeSets.isEmpty())
        m_homeSets.remove(int(protocol));
    else
        m_homeSets.insert(int(protocol), homeSets);
    m_metaChanged = m_metaChanged || before.user != homeSets.user || before.homeSets != homeSets.homeSets;
}

// Returns false for an unknown key and leaves the output as it was.
bool SqliteStateStore::collection(const QString &key, SyncCollectionState *collection) const
{
    const auto found = m_collections.constFind(key);
    if (found == m_collections.cend())
        return false;
    *collection = *found;
    return true;
}

// Marks the collection as changed without comparing, so setting equal values still rewrites its
// row at the next save.
void SqliteStateStore::setCollection(const SyncCollectionState &collection)
{
    m_collections.insert(collection.key, collection);
    m_changedCollections.insert(collection.key);
}

void SqliteStateStore::removeCollection(const QString &key)
{
    m_collections.remove(key);
    m_changedCollections.insert(key);
    // The hrefs must be noted before the items are dropped, or their rows would stay in
    // sync_items. A collection with two items leads to three DELETEs: one for itself and two for
    // its items.
    for (const QString &href : m_items.value(key).keys())
        m_changedItems.insert({ key, href });
    m_items.remove(key);
}

// Ordered by href, as the inner map is; an unknown key gives an empty list.
QList<SyncItemState> SqliteStateStore::items(const QString &key) const
{
    return m_items.value(key).values();
}

// With AtSave this only changes memory and returns true. Any other durability saves at once, which
// also commits the item rows and other state changes waiting in the transaction.
bool SqliteStateStore::setItem(
    const QString &key, const SyncItemState &item, Durability durability, QString *errorText)
{
    m_items[key].insert(item.href, item);
    m_changedItems.insert({ key, item.href });
    // After a failed commit the database takes nothing more, so what is
    // left in memory is never written.
    return durability == AtSave || save(errorText);
}

bool SqliteStateStore::removeItem(
    const QString &key, const QString &href, Durability durability, QString *errorText)
{
    // Removing an unknown href is harmless: it is still noted, and the later DELETE matches no
    // row.
    m_items[key].remove(href);
    m_changedItems.insert({ key, href });
    return durability == AtSave || save(errorText);
}
