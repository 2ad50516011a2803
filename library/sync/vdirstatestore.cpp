// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#include "vdirstore_p.h"

#include <Orvel/orveli18n.h>

#include <QDir>
#include <QSet>

namespace Quenor {

// Answers the sync engine's state calls from the Vdir::State held in VdirStorePrivate, and moves
// that state to and from disk. Loading replays the journals over the saved files; after that the
// getters and setters work in memory, and setItem() and removeItem() can also append to a
// collection's journal. A save writes the state first and then drops the journals it covers.
// setItem() needs its collection in the state already, and relies on the stamps and commit
// failures that VdirStore's reads, writes and commits leave in the shared private object.
bool VdirStateStore::load(QString *errorText)
{
    if (!d->state.load(d->statePath(), errorText))
        return false;
    // What a run that was stopped had the server confirm: in the state
    // before anything else happens.
    if (Vdir::Journal::replayAll(d->root, d->state) && !d->readOnly
        && !d->state.save(d->statePath(), errorText))
        return false;
    // Only after the save above succeeded: were the journals removed first, a kill in between
    // would lose what they recorded. A dry run keeps them, as its replay exists in memory alone.
    if (!d->readOnly)
        Vdir::Journal::removeAll(d->root);
    return true;
}

bool VdirStateStore::save(QString *errorText)
{
    if (d->readOnly)
        return true;
    const QSet<QString> waiting = d->waitingCollections();
    if (!d->state.save(d->statePath(), errorText, waiting))
        return false;
    // The state holds everything recorded: the journals go.
    for (auto &[key, journal] : d->journals) {
        // A withheld collection's journal stays, since the save left its records out of the files.
        if (!waiting.contains(QString::fromStdString(key)))
            journal->remove();
    }
    return true;
}

bool VdirStateStore::saveCollection(const QString &key, QString *errorText)
{
    if (d->readOnly)
        return true;
    const QSet<QString> waiting = d->waitingCollections();
    if (!d->state.saveCollection(d->statePath(), key, errorText, waiting))
        return false;
    // Counts as success though the collection's own file was not written; its journal has to stay.
    if (waiting.contains(key))
        return true;
    // Its file holds everything its journal recorded.
    if (const auto journal = d->journals.find(key.toStdString()); journal != d->journals.end())
        journal->second->remove();
    return true;
}

QMap<QString, QString> VdirStateStore::credentialSchemes() const
{
    return d->state.credentialSchemes;
}

void VdirStateStore::setCredentialSchemes(const QMap<QString, QString> &schemes)
{
    d->state.credentialSchemes = schemes;
}

QString VdirStateStore::source() const
{
    return d->state.source;
}

void VdirStateStore::setSource(const QString &source)
{
    d->state.source = source;
}

// A field of the state, apart from d->readOnly, the dry-run mode that the saves and journal writes
// here check.
bool VdirStateStore::readOnly() const
{
    return d->state.readOnly;
}

void VdirStateStore::setReadOnly(bool readOnly)
{
    d->state.readOnly = readOnly;
}

SyncHomeSets VdirStateStore::homeSets(Protocol protocol) const
{
    const Vdir::Discovery discovery = d->state.discoveries.value(int(protocol));
    return { discovery.user, discovery.homeSets };
}

void VdirStateStore::setHomeSets(Protocol protocol, const SyncHomeSets &homeSets)
{
    // Without home sets the user is dropped too, so homeSets() then answers as for a protocol
    // never set.
    if (homeSets.homeSets.isEmpty())
        d->state.discoveries.remove(int(protocol));
    else
        d->state.discoveries.insert(int(protocol), { homeSets.user, homeSets.homeSets });
}

QStringList VdirStateStore::collectionKeys() const
{
    return d->state.collections.keys();
}

bool VdirStateStore::collection(const QString &key, SyncCollectionState *collection) const
{
    const auto found = d->state.collections.constFind(key);
    if (found == d->state.collections.cend())
        return false;
    *collection
        = { key, found->url, found->folder, found->displayName, found->color, found->ctag, found->syncToken };
    return true;
}

void VdirStateStore::setCollection(const SyncCollectionState &collection)
{
    // From here the next commit stops holding back the new folder's staged files and places it,
    // and discardWrites() no longer acts on it. Called before the sync ended, this would let a
    // half-filled folder appear.
    if (const auto fresh = d->newFolders.find(collection.key); fresh != d->newFolders.end())
        fresh->settled = true;
    // Creates an unknown collection without items; a known one keeps its items.
    Vdir::Collection &kept = d->state.collections[collection.key];
    kept.url = collection.url;
    kept.folder = collection.location;
    kept.displayName = collection.displayName;
    kept.color = collection.color;
    kept.ctag = collection.ctag;
    kept.syncToken = collection.syncToken;
}

void VdirStateStore::removeCollection(const QString &key)
{
    d->state.collections.remove(key);
}

QList<SyncItemState> VdirStateStore::items(const QString &key) const
{
    QList<SyncItemState> items;
    const Vdir::Collection collection = d->state.collections.value(key);
    items.reserve(collection.items.size());
    for (auto it = collection.items.cbegin(); it != collection.items.cend(); ++it) {
        items.append({ VdirStorePrivate::hrefOfKey(key, it.key()), it->fileName, it->etag, it->contentHash,
            it->uid, it->pending, it->unconfirmed, it->refused });
    }
    return items;
}

bool VdirStateStore::setItem(
    const QString &key, const SyncItemState &item, Durability durability, QString *errorText)
{
    const auto collection = d->state.collections.find(key);
    if (collection == d->state.collections.end()) {
        *errorText = orvelI18nd("libquenor6", "the state knows no collection %1").subs(key).toString();
        return false;
    }
    const QString itemKey = VdirStorePrivate::keyOfHref(key, item.href);
    Vdir::Item kept;
    kept.etag = item.etag;
    kept.fileName = item.localId;
    kept.contentHash = item.revision;
    kept.uid = item.uid;
    kept.pending = item.pending;
    kept.unconfirmed = item.unconfirmed;
    kept.refused = item.refused;
    const QString path = d->pathOf(key, item.localId);
    const auto fresh = d->newFolders.constFind(key);
    // A pending item is only an intent, so its file need not be in place. Any other is refused if
    // a commit failed to place its file, which for a new folder is noted under the staging path.
    if (!item.pending
        && (d->notPlaced.contains(path)
            || (fresh != d->newFolders.cend()
                && d->notPlaced.contains(fresh->staging + u'/' + item.localId)))) {
        *errorText = orvelI18nd("libquenor6", "%1 was not written").subs(path).toString();
        return false;
    }
    // The stamp that belongs to exactly this content, if the store saw one
    // (in a new folder: where its file waits; renaming the folder keeps it).
    auto seen = d->seen.constFind(path);
    if (seen == d->seen.cend() && fresh != d->newFolders.cend())
        seen = d->seen.constFind(fresh->staging + u'/' + item.localId);
    // If the file now holds H2 while the item records H1, H2's stamp beside H1 would make
    // entries() report H1 unread and miss the edit. Without a stamp it hashes the file again.
    if (seen != d->seen.cend() && seen->hash == item.revision)
        kept.stamp = seen->stamp;
    // Journal first, memory second: when recording fails, the state stays as it was.
    if (durability == Journaled && !d->readOnly && !d->journal(key).record(itemKey, &kept, errorText))
        return false;
    collection->items.insert(itemKey, kept);
    return true;
}

bool VdirStateStore::removeItem(
    const QString &key, const QString &href, Durability durability, QString *errorText)
{
    const auto collection = d->state.collections.find(key);
    // Nothing to remove is success, whereas setItem() fails on an unknown collection.
    if (collection == d->state.collections.end())
        return true;
    const QString itemKey = VdirStorePrivate::keyOfHref(key, href);
    if (durability == Journaled && !d->readOnly && !d->journal(key).record(itemKey, nullptr, errorText))
        return false;
    collection->items.remove(itemKey);
    return true;
}

} // namespace Quenor
