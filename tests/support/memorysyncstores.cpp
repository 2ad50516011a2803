// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#include "memorysyncstores.h"

using namespace Qt::StringLiterals;
using namespace Quenor;

namespace QuenorTest {

// Keeps a local store and a state store in memory. The local store stamps edit() and write() with
// a new counter revision, and write() and remove() check the caller's expected revision before
// changing anything. The state store works on m_live: save() copies it to m_saved and empties the
// journal, while item changes marked Journaled also go to m_journal. After crash(), load()
// rebuilds m_live from m_saved plus that journal.
QByteArray MemoryLocalStore::nextRevision()
{
    return QByteArray::number(++m_counter);
}

void MemoryLocalStore::edit(const QString &key, const QString &id, const QByteArray &data)
{
    m_items[key][id] = { data, nextRevision() };
}

void MemoryLocalStore::drop(const QString &key, const QString &id)
{
    m_items[key].remove(id);
}

QList<LocalCollection> MemoryLocalStore::collections() const
{
    return m_collections.values();
}

bool MemoryLocalStore::addCollection(const LocalCollection &collection, LocalCollection *added, QString *)
{
    LocalCollection kept = collection;
    // Only a collection without a location gets a generated one: with two stored, the next is
    // collection-3. The caller learns it through added.
    if (kept.location.isEmpty())
        kept.location = u"collection-%1"_s.arg(m_collections.size() + 1);
    m_collections.insert(kept.key, kept);
    *added = kept;
    return true;
}

bool MemoryLocalStore::removeCollection(const QString &key, QString *)
{
    // A collection that still holds items stays, and the call returns true all the same.
    if (m_items.value(key).isEmpty()) {
        m_collections.remove(key);
        m_items.remove(key);
    }
    return true;
}

bool MemoryLocalStore::entries(const QString &key, QList<LocalEntry> *entries, QString *)
{
    entries->clear();
    const auto items = m_items.value(key);
    for (auto it = items.cbegin(); it != items.cend(); ++it)
        entries->append({ it.key(), it->revision, QString() });
    return true;
}

LocalStore::Outcome MemoryLocalStore::read(
    const QString &key, const QString &id, QByteArray *data, QByteArray *revision, QString *)
{
    const auto items = m_items.value(key);
    const auto found = items.constFind(id);
    if (found == items.cend())
        return Missing;
    *data = found->data;
    *revision = found->revision;
    return Done;
}

LocalStore::Outcome MemoryLocalStore::write(const QString &key, QString *id, const QString &nameHint,
    const QByteArray &data, const QByteArray &expectedRevision, QByteArray *revision, QString *)
{
    if (id->isEmpty()) {
        QString name = nameHint.isEmpty() ? u"item"_s : nameHint;
        // A taken name gets underscores in front until it is free: with item and _item stored, the
        // new id is __item.
        while (m_items.value(key).contains(name))
            name.prepend(u'_');
        *id = name;
    }
    // The hook runs before the lookup, so the checks below see an edit() or drop() made in it. The
    // reference into m_items is taken afterwards because the hook may change that hash.
    if (beforeWrite)
        beforeWrite(key, *id);
    auto &items = m_items[key];
    const auto found = items.constFind(*id);
    // An empty expected revision means the item must not exist yet. Stored revisions count up from
    // 1, so none of them is empty.
    if (expectedRevision.isEmpty() && found != items.cend())
        return RevisionMismatch;
    if (!expectedRevision.isEmpty()) {
        if (found == items.cend())
            return Missing;
        if (found->revision != expectedRevision)
            return RevisionMismatch;
    }
    *revision = nextRevision();
    items.insert(*id, { data, *revision });
    return Done;
}

LocalStore::Outcome MemoryLocalStore::remove(
    const QString &key, const QString &id, const QByteArray &expectedRevision, QString *)
{
    if (beforeWrite)
        beforeWrite(key, id);
    auto &items = m_items[key];
    const auto found = items.constFind(id);
    if (found == items.cend())
        return Missing;
    if (found->revision != expectedRevision)
        return RevisionMismatch;
    items.remove(id);
    return Done;
}

QString MemoryLocalStore::keepConflictCopy(
    const QString &key, const QString &id, const QByteArray &data, QString *)
{
    m_copies[key].append(data);
    // The number counts the collection's copies, not those of the id: a copy of a and then one of
    // b give conflicts/a/1 and conflicts/b/2.
    return u"conflicts/%1/%2"_s.arg(id).arg(m_copies[key].size());
}

bool MemoryLocalStore::commit(QStringList *, QString *)
{
    ++m_commits;
    return true;
}

void MemoryStateStore::crash()
{
    m_live = m_saved;
    QString ignored;
    load(&ignored);
}

bool MemoryStateStore::load(QString *)
{
    m_live = m_saved;
    // Replayed in the order of the changes, so the last record for an href wins. The journal is
    // kept, and loading again gives the same state.
    for (const Record &record : std::as_const(m_journal)) {
        if (record.present)
            m_live.items[record.key].insert(record.href, record.item);
        else
            m_live.items[record.key].remove(record.href);
    }
    return true;
}

bool MemoryStateStore::save(QString *)
{
    m_saved = m_live;
    // m_live already holds the journaled changes. Old records left here would be replayed over the
    // newer saved state by the next load().
    m_journal.clear();
    return true;
}

SyncHomeSets MemoryStateStore::homeSets(Protocol protocol) const
{
    return m_live.homeSets.value(int(protocol));
}

void MemoryStateStore::setHomeSets(Protocol protocol, const SyncHomeSets &homeSets)
{
    if (homeSets.homeSets.isEmpty())
        m_live.homeSets.remove(int(protocol));
    else
        m_live.homeSets.insert(int(protocol), homeSets);
}

QStringList MemoryStateStore::collectionKeys() const
{
    return m_live.collections.keys();
}

bool MemoryStateStore::collection(const QString &key, SyncCollectionState *collection) const
{
    const auto found = m_live.collections.constFind(key);
    if (found == m_live.collections.cend())
        return false;
    *collection = *found;
    return true;
}

void MemoryStateStore::setCollection(const SyncCollectionState &collection)
{
    m_live.collections.insert(collection.key, collection);
}

void MemoryStateStore::removeCollection(const QString &key)
{
    m_live.collections.remove(key);
    m_live.items.remove(key);
}

QList<SyncItemState> MemoryStateStore::items(const QString &key) const
{
    return m_live.items.value(key).values();
}

bool MemoryStateStore::setItem(
    const QString &key, const SyncItemState &item, Durability durability, QString *)
{
    m_live.items[key].insert(item.href, item);
    // Without Journaled the change is in m_live alone until save(), and crash() loses it.
    if (durability == Journaled)
        m_journal.append({ key, item.href, true, item });
    return true;
}

bool MemoryStateStore::removeItem(const QString &key, const QString &href, Durability durability, QString *)
{
    m_live.items[key].remove(href);
    if (durability == Journaled)
        m_journal.append({ key, href, false, {} });
    return true;
}

} // namespace QuenorTest
