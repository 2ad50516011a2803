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
    return d->load(rebuildState, errorText);
}

bool VdirStore::reopen(QString *errorText)
{
    if (d->lockFd < 0 && !d->readOnly) {
        *errorText = orvelI18nd("libquenor6", "%1 is not open").subs(d->root).toString();
        return false;
    }
    d->forgetRun();
    return d->load(false, errorText);
}

bool VdirStorePrivate::load(bool rebuildState, QString *errorText)
{
    if (!rebuildState && !stateStore.load(errorText))
        return false;
    if (rebuildState) {
        state.clear(statePath());
        if (!readOnly)
            Vdir::Journal::removeAll(root);
    }
    // Under our lock, temporary files can only be left from a run that died
    // (or, at a reopen, from one that stopped before its commit).
    if (!readOnly) {
        for (const Vdir::Collection &collection : std::as_const(state.collections))
            VdirFiles::removeLeftovers(QDir(root).filePath(collection.folder));
        VdirFiles::removeLeftoverFolders(root);
        VdirFiles::removeLeftovers(Vdir::State::collectionsFolder(statePath()));
    }
    return true;
}

void VdirStorePrivate::forgetRun()
{
    // Every member but the folder, the mode and the lock: what a fresh open()
    // starts from.
    state = Vdir::State();
    journals.clear();
    batch.discard();
    stagedHashes.clear();
    stagedIds.clear();
    stagedNames.clear();
    removedIn.clear();
    notPlaced.clear();
    usedNames.clear();
    untracked.clear();
    seen.clear();
    unnamable.clear();
    newFolders.clear();
    foldersIndexed = false;
    usedFolders.clear();
    untrackedFolders.clear();
}

QString VdirStore::proposedId(const QString &key, const QString &nameHint) const
{
    Q_UNUSED(key);
    return VdirNames::sanitise(nameHint);
}

QList<LocalCollection> VdirStore::collections() const
{
    QList<LocalCollection> collections;
    for (auto it = d->state.collections.cbegin(); it != d->state.collections.cend(); ++it)
        collections.append({ it.key(), it->url, it->folder, it->displayName, it->color });
    return collections;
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
    if (known == d->state.collections.cend() && VdirFiles::isFolder(path)) {
        // Its metadata is written once its sync went through: a listing that
        // fails leaves the folder exactly as it was.
        Vdir::Collection fresh;
        fresh.url = collection.url;
        fresh.folder = folder;
        d->state.collections.insert(collection.key, fresh);
        d->newFolders.insert(collection.key,
            { folder, QString(), collection.url, collection.displayName, collection.color, false, true });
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
        QFile::remove(folder.filePath(VdirLayout::metadataFile()));
        for (const auto &[name, value] :
            { std::pair { u"displayname"_s, known->displayName }, std::pair { u"color"_s, known->color } }) {
            if (VdirLayout::readSmall(folder.filePath(name)) == VdirLayout::metaFileContent(value))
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
