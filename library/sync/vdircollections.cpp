// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#include <Quenor/vdirstore.h>

#include "vdirnames_p.h"
#include "vdirstore_p.h"

#include <Orvel/orveli18n.h>

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace Quenor {

namespace {

QString metadataFile()
{
    return u".collection.json"_s;
}

// How a one-line vdir metadata file ("displayname", "color") holds `value`.
QByteArray metaFileContent(const QString &value)
{
    return value.isEmpty() ? QByteArray() : value.toUtf8() + '\n';
}

QString protocolName(Protocol protocol)
{
    return protocol == CalDav ? u"caldav"_s : protocol == CardDav ? u"carddav"_s : u"groupdav"_s;
}

std::optional<QByteArray> readSmall(const QString &path)
{
    QByteArray data;
    VdirFiles::Stamp stamp;
    QString error;
    if (VdirFiles::readStable(path, &data, &stamp, &error) != VdirFiles::ReadResult::Done)
        return std::nullopt;
    return data;
}

} // namespace

VdirStorePrivate::~VdirStorePrivate()
{
    if (lockFd >= 0)
        ::close(lockFd);
}

VdirStore::VdirStore(const QString &path) : d(std::make_unique<VdirStorePrivate>(path)) { }

VdirStore::~VdirStore() = default;

QString VdirStore::path() const
{
    return d->root;
}

SyncStateStore *VdirStore::stateStore() const
{
    return &d->stateStore;
}

bool VdirStore::open(OpenMode mode, bool rebuildState, bool *busy, QString *errorText)
{
    *busy = false;
    d->readOnly = mode == ReadOnly;
    // A dry run makes nothing, not even the folder.
    if (!d->readOnly && !QDir(d->root).mkpath(u"."_s)) {
        *errorText = orvelI18nd("libquenor6", "cannot create the folder %1").subs(d->root).toString();
        return false;
    }
    d->root = QDir(d->root).absolutePath();
    // flock(2): a run that dies leaves no stale lock behind.
    const QString lockPath = QDir(d->root).filePath(Vdir::State::fileName() + u".lock"_s);
    if (!d->readOnly || VdirFiles::kindOf(lockPath) == VdirFiles::Kind::File) {
        d->lockFd = ::open(QFile::encodeName(lockPath).constData(),
            (d->readOnly ? O_RDONLY : O_RDWR | O_CREAT) | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (d->lockFd < 0) {
            *errorText = orvelI18nd("libquenor6", "cannot open %1: %2")
                             .subs(lockPath)
                             .subs(QString::fromLocal8Bit(std::strerror(errno)))
                             .toString();
            return false;
        }
        if (::flock(d->lockFd, LOCK_EX | LOCK_NB) != 0) {
            *busy = errno == EWOULDBLOCK;
            *errorText
                = orvelI18nd("libquenor6", "another sync is already using %1").subs(d->root).toString();
            ::close(d->lockFd);
            d->lockFd = -1;
            return false;
        }
    }
    if (!rebuildState && !d->stateStore.load(errorText))
        return false;
    if (rebuildState) {
        d->state = Vdir::State();
        if (!d->readOnly)
            Vdir::Journal::removeAll(d->root);
    }
    // Under our lock, temporary files can only be left from a run that died.
    if (!d->readOnly) {
        for (const Vdir::Collection &collection : std::as_const(d->state.collections))
            VdirFiles::removeLeftovers(QDir(d->root).filePath(collection.folder));
        VdirFiles::removeLeftoverFolders(d->root);
    }
    return true;
}

QString VdirStore::proposedId(const QString &key, const QString &nameHint) const
{
    Q_UNUSED(key);
    return VdirNames::sanitise(nameHint);
}

QString VdirStorePrivate::writingFolder(const QString &key, QString *error)
{
    const auto fresh = newFolders.find(key);
    if (fresh == newFolders.end())
        return folderOf(key);
    if (fresh->staging.isEmpty()) {
        fresh->staging = VdirFiles::makeStagingFolder(root, error);
        if (fresh->staging.isEmpty())
            return QString();
    }
    return fresh->staging;
}

bool VdirStorePrivate::placeNewFolders(QString *error)
{
    bool ok = true;
    for (auto it = newFolders.begin(); it != newFolders.end();) {
        if (!it->settled) {
            ++it;
            continue;
        }
        if (it->staging.isEmpty()) {
            it->staging = VdirFiles::makeStagingFolder(root, error);
            if (it->staging.isEmpty()) {
                ok = false;
                ++it;
                continue;
            }
        }
        const QString target = QDir(root).filePath(it->folder);
        if (!writeMetadata(
                it->staging, it.key(), it->url, it->displayName, it->color, QString(), QString(), error)
            || !VdirFiles::placeFolder(it->staging, target, error)) {
            ok = false;
            const QString key = it.key();
            ++it;
            discardNewFolder(key);
            continue;
        }
        // What was read or written there is where it is now.
        const QString prefix = it->staging + u'/';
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

void VdirStorePrivate::discardNewFolder(const QString &key)
{
    const auto fresh = newFolders.find(key);
    if (fresh == newFolders.end() || fresh->staging.isEmpty())
        return;
    const QDir staging(fresh->staging);
    for (const QString &file : staging.entryList(QDir::Files | QDir::Hidden | QDir::System))
        QFile::remove(staging.filePath(file));
    QDir(root).rmdir(QFileInfo(fresh->staging).fileName());
    fresh->staging.clear();
    // A new collection had no items before this run.
    const auto collection = state.collections.find(key);
    if (collection != state.collections.end())
        collection->items.clear();
}

QList<LocalCollection> VdirStore::collections() const
{
    QList<LocalCollection> collections;
    for (auto it = d->state.collections.cbegin(); it != d->state.collections.cend(); ++it)
        collections.append({ it.key(), it->url, it->folder, it->displayName, it->color });
    return collections;
}

void VdirStorePrivate::indexFolders()
{
    if (foldersIndexed)
        return;
    foldersIndexed = true;
    for (const Vdir::Collection &c : std::as_const(state.collections))
        usedFolders.insert(c.folder.toCaseFolded());
    // Folders the state does not know, by the URL in their metadata: a
    // collection whose state was lost keeps its folder.
    QDirIterator it(root, QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        const QString path = it.next();
        if (usedFolders.contains(it.fileName().toCaseFolded()) || !VdirFiles::isFolder(path))
            continue;
        const auto metadata = readSmall(QDir(path).filePath(metadataFile()));
        const QString url
            = metadata ? QJsonDocument::fromJson(*metadata).object().value(u"url"_s).toString() : QString();
        if (!url.isEmpty())
            untrackedFolders.insert(url, it.fileName());
    }
}

QString VdirStorePrivate::folderFor(const QString &key, const DavUrl &url)
{
    indexFolders();
    QString name = untrackedFolders.take(key);
    if (name.isEmpty() || usedFolders.contains(name.toCaseFolded())) {
        QString segment = VdirNames::lastSegment(url.url());
        if (segment.isEmpty())
            segment = u"collection"_s;
        name = VdirNames::sanitise(segment);
        // Servers that end a calendar and an address book alike (Cyrus:
        // ".../Default/") get folders a reader can tell apart.
        if (usedFolders.contains(name.toCaseFolded())) {
            const QString kind = url.protocol() == CardDav ? u"contacts"_s
                : url.protocol() == CalDav                 ? u"calendar"_s
                                                           : u"groupdav"_s;
            name = VdirNames::sanitise(name + u'-' + kind);
        }
        if (usedFolders.contains(name.toCaseFolded()))
            name = VdirNames::disambiguate(name, key);
    }
    usedFolders.insert(name.toCaseFolded());
    return name;
}

// The one place the collection's metadata files are written.
bool VdirStorePrivate::writeMetadata(const QString &folder, const QString &key, const DavUrl &url,
    const QString &displayName, const QString &color, const QString &oldDisplayName, const QString &oldColor,
    QString *error)
{
    QJsonObject o;
    o[u"url"_s] = key;
    o[u"protocol"_s] = protocolName(url.protocol());
    o[u"displayName"_s] = displayName;
    o[u"color"_s] = color;
    const QString json = QDir(folder).filePath(metadataFile());
    if (VdirFiles::kindOf(json) == VdirFiles::Kind::Other) {
        *error = orvelI18nd("libquenor6", "%1 is not a plain file; left alone").subs(json).toString();
        return false;
    }
    if (!VdirFiles::writeFile(
            folder, metadataFile(), QJsonDocument(o).toJson(QJsonDocument::Indented), error))
        return false;
    // The vdir files follow the server, unless someone else wrote them: a
    // file that no longer holds what the last sync put there is theirs.
    for (const auto &[name, previous, current] :
        { std::tuple { u"displayname"_s, oldDisplayName, displayName },
            std::tuple { u"color"_s, oldColor, color } }) {
        const QString path = QDir(folder).filePath(name);
        const VdirFiles::Kind kind = VdirFiles::kindOf(path);
        if (kind == VdirFiles::Kind::Other
            || (kind == VdirFiles::Kind::File && readSmall(path) != metaFileContent(previous)))
            continue;
        if (current.isEmpty()) {
            if (kind == VdirFiles::Kind::File)
                QFile::remove(path);
        } else if (!VdirFiles::writeFile(folder, name, metaFileContent(current), error)) {
            return false;
        }
    }
    return true;
}

bool VdirStore::addCollection(const LocalCollection &collection, LocalCollection *added, QString *errorText)
{
    const auto known = d->state.collections.constFind(collection.key);
    QString oldDisplayName;
    QString oldColor;
    QString folder = collection.location;
    if (known != d->state.collections.cend()) {
        oldDisplayName = known->displayName;
        oldColor = known->color;
        folder = known->folder;
    }
    if (folder.isEmpty())
        folder = d->folderFor(collection.key, collection.url);
    *added = collection;
    added->location = folder;
    const QString path = QDir(d->root).filePath(folder);
    if (d->readOnly)
        return true;
    if (known == d->state.collections.cend() && VdirFiles::kindOf(path) == VdirFiles::Kind::Missing) {
        // Made whole at a commit: a run that dies before leaves no folder.
        Vdir::Collection fresh;
        fresh.url = collection.url;
        fresh.folder = folder;
        d->state.collections.insert(collection.key, fresh);
        // Its hidden folder from the start: what arrives goes there.
        const QString staging = VdirFiles::makeStagingFolder(d->root, errorText);
        if (staging.isEmpty())
            return false;
        d->newFolders.insert(
            collection.key, { folder, staging, collection.url, collection.displayName, collection.color });
        return true;
    }
    if (!VdirFiles::ensureFolder(path, errorText))
        return false;
    if (known == d->state.collections.cend()) {
        // Known to the state from now on, so that its items can be recorded.
        Vdir::Collection fresh;
        fresh.url = collection.url;
        fresh.folder = folder;
        d->state.collections.insert(collection.key, fresh);
        // A folder the state lost keeps its files: none of them is known,
        // and what arrives with the same content takes them over.
    }
    return d->writeMetadata(path, collection.key, collection.url, collection.displayName, collection.color,
        oldDisplayName, oldColor, errorText);
}

bool VdirStore::removeCollection(const QString &key, QString *errorText)
{
    Q_UNUSED(errorText);
    // One that never reached its place leaves nothing.
    if (d->newFolders.contains(key)) {
        d->discardNewFolder(key);
        d->newFolders.remove(key);
        return true;
    }
    const auto known = d->state.collections.constFind(key);
    if (known == d->state.collections.cend() || d->readOnly)
        return true;
    const QDir folder(QDir(d->root).filePath(known->folder));
    if (VdirFiles::isFolder(folder.path())) {
        QFile::remove(folder.filePath(metadataFile()));
        for (const auto &[name, value] :
            { std::pair { u"displayname"_s, known->displayName }, std::pair { u"color"_s, known->color } }) {
            if (readSmall(folder.filePath(name)) == metaFileContent(value))
                QFile::remove(folder.filePath(name));
        }
        // Only an empty folder goes: anything else in it is the user's.
        QDir(d->root).rmdir(known->folder);
    }
    return true;
}

QString VdirStore::keepConflictCopy(
    const QString &key, const QString &id, const QByteArray &data, QString *errorText)
{
    // Below .conflicts/, at the item's path, with the time it was saved
    // before the extension: hidden from readers, and never replaced.
    const QString folder = d->state.collections.value(key).folder;
    const QString conflicts = QDir(d->root).filePath(u".conflicts"_s);
    const QString target = QDir(conflicts).filePath(folder);
    if (!VdirFiles::ensureFolder(conflicts, errorText) || !VdirFiles::ensureFolder(target, errorText))
        return QString();
    const qsizetype dot = id.lastIndexOf(u'.');
    const QString stem = dot > 0 ? id.left(dot) : id;
    const QString extension = dot > 0 ? id.mid(dot) : QString();
    const QString stamp = QDateTime::currentDateTimeUtc().toString(u"yyyyMMdd'T'HHmmss'Z'"_s);
    for (int attempt = 1; attempt < 1000; ++attempt) {
        const QString name
            = stem + u'.' + stamp + (attempt > 1 ? u'-' + QString::number(attempt) : QString()) + extension;
        if (VdirFiles::kindOf(QDir(target).filePath(name)) != VdirFiles::Kind::Missing)
            continue;
        VdirFiles::Batch batch;
        QStringList failed;
        if (!batch.stage(target, name, data, true, errorText) || !batch.commit(&failed, errorText))
            return QString();
        return u".conflicts/"_s + folder + u'/' + name;
    }
    *errorText
        = orvelI18nd("libquenor6", "no free name for a copy of %1 in %2").subs(id).subs(target).toString();
    return QString();
}

} // namespace Quenor
