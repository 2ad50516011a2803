// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
// What the folder store's parts share: where things are, the stamps seen,
// the metadata files and the folders new to it.
#include "vdirstore_p.h"

#include "vdirnames_p.h"

#include <Orvel/orveli18n.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <unistd.h>

using namespace Qt::StringLiterals;

namespace Quenor {

// Maps collection keys and item ids to paths under the root, caches file hashes, and gives new
// collections their folders. For a new collection, folderFor() chooses a name, writingFolder()
// hands out a staging folder while the collection is being filled, and placeNewFolders() moves it
// to that name once it is settled. discardNewFolder() undoes the staging instead. The lookups of
// names and unknown files are built on first use and then kept, so they reflect the state and disk
// at that moment plus what these methods add or take.
QString VdirStorePrivate::folderOf(const QString &key) const
{
    const auto found = state.collections.constFind(key);
    if (found == state.collections.cend() || found->folder.isEmpty())
        return QString();
    return VdirFiles::filePath(root, found->folder);
}

QString VdirStorePrivate::pathOf(const QString &key, const QString &id) const
{
    const QString folder = folderOf(key);
    return folder.isEmpty() ? QString() : VdirFiles::filePath(folder, id);
}

// A file whose stamp equals the cached one is not read again; its earlier hash is returned.
// Anything that is not a plain file, or cannot be read stably, gives nullopt rather than an empty
// hash.
std::optional<QByteArray> VdirStorePrivate::hashOf(const QString &key, const QString &path)
{
    VdirFiles::Stamp stamp;
    if (VdirFiles::kindOf(path, &stamp) != VdirFiles::Kind::File)
        return std::nullopt;
    const auto known = seen.constFind(path);
    if (known != seen.cend() && known->stamp == stamp)
        return known->hash;
    Q_UNUSED(key);
    QByteArray data;
    QString error;
    if (VdirFiles::readStable(path, &data, &stamp, &error) != VdirFiles::ReadResult::Done)
        return std::nullopt;
    const QByteArray hash = VdirFiles::contentHash(data);
    // The stamp stored is the one readStable() was handed to fill, not a fresh look at the file,
    // so that it belongs to the bytes hashed.
    seen.insert(path, { stamp, hash });
    return hash;
}

VdirStorePrivate::~VdirStorePrivate()
{
    // A negative descriptor means there is none to close.
    if (lockFd >= 0)
        ::close(lockFd);
}

// Files of a new collection go to its staging folder, made on the first call and reused
// afterwards. Known collections and folders that existed before are written in place. An empty
// result means there is nowhere to write; when it comes from folderOf(), error is left untouched.
QString VdirStorePrivate::writingFolder(const QString &key, QString *error)
{
    const auto fresh = newFolders.find(key);
    if (fresh == newFolders.end() || fresh->existing)
        return folderOf(key);
    if (fresh->staging.isEmpty()) {
        fresh->staging = VdirFiles::makeStagingFolder(root, error);
        if (fresh->staging.isEmpty())
            return QString();
    }
    return fresh->staging;
}

// One failing folder does not stop the others: the loop goes on and the result is false if any
// step failed. Entries not yet settled stay for a later call.
bool VdirStorePrivate::placeNewFolders(QString *error)
{
    bool ok = true;
    for (auto it = newFolders.begin(); it != newFolders.end();) {
        if (!it->settled) {
            ++it;
            continue;
        }
        // The folder is already at its final place, so only its metadata is written. The entry is
        // erased even if that fails; the result alone reports it.
        if (it->existing) {
            if (!writeMetadata(QDir(root).filePath(it->folder), it.key(), it->url, it->displayName, it->color,
                    QString(), QString(), error))
                ok = false;
            it = newFolders.erase(it);
            continue;
        }
        // Settled without a single file written, as for an empty collection: it still gets a
        // folder with metadata.
        if (it->staging.isEmpty()) {
            it->staging = VdirFiles::makeStagingFolder(root, error);
            if (it->staging.isEmpty()) {
                ok = false;
                ++it;
                continue;
            }
        }
        const QString target = QDir(root).filePath(it->folder);
        // Metadata is written before the move, so the folder never appears under its final name
        // without it. If writing fails, the move is not tried.
        if (!writeMetadata(
                it->staging, it.key(), it->url, it->displayName, it->color, QString(), QString(), error)
            || !VdirFiles::placeFolder(it->staging, target, error)) {
            ok = false;
            // The key is copied before the iterator advances, because it.key() would then name the
            // next entry. The failed entry stays in newFolders with its staging path cleared.
            const QString key = it.key();
            ++it;
            discardNewFolder(key);
            continue;
        }
        // What was read or written there is where it is now.
        const QString prefix = it->staging + u'/';
        // Collected apart, since inserting into seen during the walk could invalidate the
        // iterator. With staging "/r/tmp" and target "/r/work", "/r/tmp/a.ics" becomes
        // "/r/work/a.ics"; the slash in the prefix keeps "/r/tmp2/a.ics" out.
        QHash<QString, Seen> moved;
        for (auto s = seen.begin(); s != seen.end();) {
            if (s.key().startsWith(prefix)) {
                moved.insert(target + u'/' + s.key().mid(prefix.size()), s.value());
                s = seen.erase(s);
            } else {
                ++s;
            }
        }
        seen.insert(moved);
        it = newFolders.erase(it);
    }
    return ok;
}

// Folders that existed before are left out, because their files are written straight to the final
// place.
QSet<QString> VdirStorePrivate::waitingCollections() const
{
    QSet<QString> waiting;
    for (auto it = newFolders.cbegin(); it != newFolders.cend(); ++it) {
        if (!it->existing && !it->settled)
            waiting.insert(it.key());
    }
    return waiting;
}

void VdirStorePrivate::discardNewFolder(const QString &key)
{
    const auto fresh = newFolders.find(key);
    // A folder that was there already is the user's: nothing of it goes.
    if (fresh == newFolders.end() || fresh->staging.isEmpty() || fresh->existing)
        return;
    const QDir staging(fresh->staging);
    // rmdir() removes only empty folders, so hidden and system entries have to go first.
    for (const QString &file : staging.entryList(QDir::Files | QDir::Hidden | QDir::System))
        QFile::remove(staging.filePath(file));
    QDir(root).rmdir(QFileInfo(fresh->staging).fileName());
    // With the path cleared, the next writingFolder() call makes a new staging folder instead of
    // using the removed one.
    fresh->staging.clear();
    // A new collection had no items before this run.
    const auto collection = state.collections.find(key);
    if (collection != state.collections.end())
        collection->items.clear();
}

void VdirStorePrivate::indexFolders()
{
    if (foldersIndexed)
        return;
    foldersIndexed = true;
    // Names are compared case-folded, so "Work" and "work" count as one folder, as they are on
    // file systems that ignore case.
    for (const Vdir::Collection &c : std::as_const(state.collections))
        usedFolders.insert(c.folder.toCaseFolded());
    // Folders the state does not know, by the URL in their metadata: a
    // collection whose state was lost keeps its folder.
    QDirIterator it(root, QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        const QString path = it.next();
        if (usedFolders.contains(it.fileName().toCaseFolded()) || !VdirFiles::isFolder(path))
            continue;
        const auto metadata = VdirLayout::readSmall(QDir(path).filePath(VdirLayout::metadataFile()));
        const QString url
            = metadata ? QJsonDocument::fromJson(*metadata).object().value(u"url"_s).toString() : QString();
        // Missing, unreadable or malformed metadata all end as an empty URL, and such a folder is
        // not offered for reuse.
        if (!url.isEmpty())
            untrackedFolders.insert(url, it.fileName());
    }
}

QString VdirStorePrivate::folderFor(const QString &key, const DavUrl &url)
{
    indexFolders();
    // take() removes the entry, so a rediscovered folder is handed out once.
    QString name = untrackedFolders.take(key);
    if (name.isEmpty() || usedFolders.contains(name.toCaseFolded())) {
        // A folder of the user's own that bears the name is no copy of the
        // collection: its files must not be taken for the collection's.
        const auto taken = [this](const QString &candidate) {
            return usedFolders.contains(candidate.toCaseFolded())
                || VdirFiles::kindOf(QDir(root).filePath(candidate)) != VdirFiles::Kind::Missing;
        };
        QString segment = VdirNames::lastSegment(url.url());
        if (segment.isEmpty())
            segment = u"collection"_s;
        name = VdirNames::sanitise(segment);
        // Servers that end a calendar and an address book alike (Cyrus:
        // ".../Default/") get folders a reader can tell apart.
        if (taken(name)) {
            // If "Default" is taken, a CalDav collection tries "Default-calendar"; if that is
            // taken too, the key is used to tell them apart.
            const QString kind = url.protocol() == CardDav ? u"contacts"_s
                : url.protocol() == CalDav                 ? u"calendar"_s
                                                           : u"groupdav"_s;
            name = VdirNames::sanitise(name + u'-' + kind);
        }
        if (taken(name))
            name = VdirNames::disambiguate(name, key);
    }
    // Reserved at once, because the folder may not exist on disk yet and the next call must not
    // choose the same name.
    usedFolders.insert(name.toCaseFolded());
    return name;
}

// The one place the collection's metadata files are written.
bool VdirStorePrivate::writeMetadata(const QString &folder, const QString &key, const DavUrl &url,
    const QString &displayName, const QString &color, const QString &oldDisplayName, const QString &oldColor,
    QString *error)
{
    QJsonObject o;
    // The key is stored as "url"; indexFolders() reads it back to match a folder to its collection
    // after the state is lost.
    o[u"url"_s] = key;
    o[u"protocol"_s] = VdirLayout::protocolName(url.protocol());
    o[u"displayName"_s] = displayName;
    o[u"color"_s] = color;
    const QString json = QDir(folder).filePath(VdirLayout::metadataFile());
    if (VdirFiles::kindOf(json) == VdirFiles::Kind::Other) {
        *error = orvelI18nd("libquenor6", "%1 is not a plain file; left alone").subs(json).toString();
        return false;
    }
    if (!VdirFiles::writeFile(
            folder, VdirLayout::metadataFile(), QJsonDocument(o).toJson(QJsonDocument::Indented), error))
        return false;
    // The vdir files follow the server, unless someone else wrote them: a
    // file that no longer holds what the last sync put there is theirs.
    for (const auto &[name, previous, current] :
        { std::tuple { u"displayname"_s, oldDisplayName, displayName },
            std::tuple { u"color"_s, oldColor, color } }) {
        const QString path = QDir(folder).filePath(name);
        const VdirFiles::Kind kind = VdirFiles::kindOf(path);
        // With previous "Work" and current "Team", a file holding "Work" is rewritten, one holding
        // "Mine" is kept, and a missing one is created. A file that cannot be read also counts as
        // someone else's.
        if (kind == VdirFiles::Kind::Other
            || (kind == VdirFiles::Kind::File
                && VdirLayout::readSmall(path) != VdirLayout::metaFileContent(previous)))
            continue;
        // An empty value is expressed by having no file, not by an empty one.
        if (current.isEmpty()) {
            if (kind == VdirFiles::Kind::File)
                QFile::remove(path);
        } else if (!VdirFiles::writeFile(folder, name, VdirLayout::metaFileContent(current), error)) {
            return false;
        }
    }
    return true;
}

QString VdirStorePrivate::statePath() const
{
    return QDir(root).filePath(Vdir::State::fileName());
}

QString VdirStorePrivate::keyOfHref(const QString &collectionKey, const QString &href)
{
    return Vdir::itemKey(href, Vdir::itemKeyPrefix(collectionKey));
}

// The reverse of keyOfHref(): a key without a slash lies right below the collection. With prefix
// "/cal/", "a.ics" gives "/cal/a.ics", while "/other/b.ics" is already a whole href.
QString VdirStorePrivate::hrefOfKey(const QString &collectionKey, const QString &itemKey)
{
    return itemKey.contains(u'/') ? itemKey : Vdir::itemKeyPrefix(collectionKey) + itemKey;
}

// Created on first use and then shared by later calls for the same key; the store keeps ownership.
Vdir::Journal &VdirStorePrivate::journal(const QString &key)
{
    auto &journal = journals[key.toStdString()];
    if (!journal)
        journal = std::make_unique<Vdir::Journal>(root, key);
    return *journal;
}

// Finds a file by content, so an item already on disk can be recognised without state. Each match
// is taken out of the index and so given once; no match gives an empty string. Of several files
// with equal content, only the last one listed is kept.
QString VdirStorePrivate::untrackedWith(const QString &key, const QString &folder, const QByteArray &hash)
{
    auto found = untracked.find(key);
    if (found == untracked.end()) {
        // Indexed once per run: the folder's item files the state does not know.
        QHash<QByteArray, QString> index;
        const QSet<QString> &names = namesInUse(key);
        const QDir dir(folder);
        for (const QString &name : dir.entryList(QDir::Files | QDir::NoDotAndDotDot)) {
            if (names.contains(name.toCaseFolded())
                || !(name.endsWith(u".ics"_s, Qt::CaseInsensitive)
                    || name.endsWith(u".vcf"_s, Qt::CaseInsensitive)))
                continue;
            if (const std::optional<QByteArray> fileHash = hashOf(key, dir.filePath(name)))
                index.insert(*fileHash, name);
        }
        found = untracked.insert(key, index);
    }
    return found->take(hash);
}

// Returns the cached set itself, so what a caller adds is seen by later calls. Don't hold the
// reference across a call for another key, which may insert into usedNames.
QSet<QString> &VdirStorePrivate::namesInUse(const QString &key)
{
    const auto found = usedNames.find(key);
    if (found != usedNames.end())
        return *found;
    QSet<QString> names;
    // operator[] adds an empty collection to the state when the key is unknown; folderOf() still
    // returns an empty path for it.
    for (const Vdir::Item &item : std::as_const(state.collections[key].items))
        names.insert(item.fileName.toCaseFolded());
    return *usedNames.insert(key, names);
}

} // namespace Quenor
