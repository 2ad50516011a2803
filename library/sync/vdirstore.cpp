// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#include <Quenor/vdirstore.h>

#include "itemcontent_p.h"
#include "vdirnames_p.h"
#include "vdirstore_p.h"

#include <Orvel/orveli18n.h>

#include <QDir>
#include <QFile>

#include <algorithm>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace Quenor {

namespace {

bool isItemName(const QString &name, Protocol protocol)
{
    const bool ics = name.endsWith(u".ics"_s, Qt::CaseInsensitive);
    const bool vcf = name.endsWith(u".vcf"_s, Qt::CaseInsensitive);
    return protocol == CalDav ? ics : protocol == CardDav ? vcf : ics || vcf;
}

} // namespace

bool VdirStore::entries(const QString &key, QList<LocalEntry> *entries, QString *errorText)
{
    entries->clear();
    const auto collection = d->state.collections.constFind(key);
    if (collection == d->state.collections.cend())
        return true;
    const QString folder = d->folderOf(key);
    if (VdirFiles::kindOf(folder) == VdirFiles::Kind::Missing)
        return true;
    if (!VdirFiles::isFolder(folder)) {
        *errorText
            = orvelI18nd("libquenor6", "%1 is not a folder (a link or a file is in the way); left alone")
                  .subs(folder)
                  .toString();
        return false;
    }
    // What the state knows of each file: while its stamp is the one taken
    // when it was last hashed, it is not read again.
    QHash<QString, Vdir::Item *> tracked;
    for (Vdir::Item &item : d->state.collections[key].items)
        tracked.insert(item.fileName, &item);
    const QDir dir(folder);
    DIR *listing = ::opendir(QFile::encodeName(folder).constData());
    if (!listing) {
        *errorText = orvelI18nd("libquenor6", "cannot read %1").subs(folder).toString();
        return false;
    }
    while (const struct dirent *entry = ::readdir(listing)) {
        const QByteArray raw(entry->d_name);
        if (raw.startsWith('.'))
            continue;
        // A name that is not UTF-8 would come back from a QString as another one.
        const QString name = QFile::decodeName(raw);
        Vdir::Item *known = tracked.value(name);
        if (!known && !isItemName(name, collection->url.protocol()))
            continue;
        if (QFile::encodeName(name) != raw) {
            // Listed, so that it is named as not sent rather than missed.
            d->unnamable.insert(dir.filePath(name));
            entries->append({ name, QByteArray("unnamable"), QString() });
            continue;
        }
        const QString path = dir.filePath(name);
        VdirFiles::Stamp stamp;
        const VdirFiles::Kind kind = VdirFiles::kindOf(path, &stamp);
        if (kind == VdirFiles::Kind::Other) {
            // A link or folder in an item's place is the user's: neither an
            // edit to send nor a deletion.
            if (known)
                entries->append({ name, known->contentHash, QString() });
            continue;
        }
        if (kind != VdirFiles::Kind::File)
            continue;
        if (known && known->stamp.isValid() && known->stamp == stamp && !known->contentHash.isEmpty()) {
            d->seen.insert(path, { stamp, known->contentHash });
            entries->append({ name, known->contentHash, QString() });
            continue;
        }
        const std::optional<QByteArray> hash = d->hashOf(key, path);
        if (!hash)
            continue;
        // Still what was synced: its stamp now, so that the next run need not read it.
        if (known && *hash == known->contentHash)
            known->stamp = d->seen.value(path).stamp;
        entries->append({ name, *hash, QString() });
    }
    ::closedir(listing);
    // States of older versions kept no content hashes: what is on disk now is
    // taken as what was written.
    for (const LocalEntry &entry : std::as_const(*entries)) {
        Vdir::Item *known = tracked.value(entry.id);
        if (known && known->contentHash.isEmpty())
            known->contentHash = entry.revision;
    }
    return true;
}

LocalStore::Outcome VdirStore::read(
    const QString &key, const QString &id, QByteArray *data, QByteArray *revision, QString *errorText)
{
    const QString path = d->pathOf(key, id);
    if (path.isEmpty())
        return Missing;
    if (d->unnamable.contains(path)) {
        *errorText = orvelI18nd("libquenor6", "its name is not UTF-8, so the state cannot keep it; rename it")
                         .toString();
        return Failed;
    }
    VdirFiles::Stamp stamp;
    switch (VdirFiles::readStable(path, data, &stamp, errorText)) {
    case VdirFiles::ReadResult::Done:
        *revision = VdirFiles::contentHash(*data);
        d->seen.insert(path, { stamp, *revision });
        return Done;
    case VdirFiles::ReadResult::Missing:
        return Missing;
    case VdirFiles::ReadResult::NotOurs:
        *errorText = orvelI18nd("libquenor6", "%1 is not a plain file; left alone").subs(path).toString();
        return NotOurs;
    case VdirFiles::ReadResult::Failed:
        break;
    }
    return Failed;
}

LocalStore::Outcome VdirStore::write(const QString &key, QString *id, const QString &nameHint,
    const QByteArray &data, const QByteArray &expectedRevision, QByteArray *revision, QString *errorText)
{
    const QString folder = d->readOnly ? QString() : d->writingFolder(key, errorText);
    if (folder.isEmpty()) {
        if (errorText->isEmpty())
            *errorText = orvelI18nd("libquenor6", "the collection %1 has no folder").subs(key).toString();
        return Failed;
    }
    // A new collection's hidden folder is this run's alone: nothing is in it
    // but what the run named, and its files get their names at once.
    const auto fresh = d->newFolders.constFind(key);
    const bool privateFolder = fresh != d->newFolders.cend() && !fresh->existing && fresh->staging == folder;
    if (!privateFolder && !VdirFiles::ensureFolder(folder, errorText))
        return NotOurs;
    const QByteArray hash = VdirFiles::contentHash(data);
    bool newName = expectedRevision.isEmpty();
    if (id->isEmpty()) {
        // A file the user put there holding exactly this item is taken as its
        // file; any other name in use gets a name of its own.
        const QString extension = ItemContent::extension(data, ItemContent::Kind::Either);
        // A file of the user's (a state lost or rebuilt, a folder restored)
        // that holds exactly this item, whatever its name, is its file.
        const QString same = d->untrackedWith(key, folder, hash);
        if (!same.isEmpty()) {
            d->namesInUse(key).insert(same.toCaseFolded());
            *id = same;
            *revision = hash;
            return Done;
        }
        QString name = VdirNames::sanitise(nameHint, extension);
        for (int attempt = 0; attempt < 100; ++attempt) {
            const QString path = VdirFiles::filePath(folder, name);
            const bool trackedName = d->namesInUse(key).contains(name.toCaseFolded());
            const bool staged = d->stagedNames.contains(path);
            const VdirFiles::Kind kind = privateFolder ? VdirFiles::Kind::Missing : VdirFiles::kindOf(path);
            if (!trackedName && !staged && kind == VdirFiles::Kind::Missing)
                break;
            if (!trackedName && !staged && kind == VdirFiles::Kind::File && d->hashOf(key, path) == hash) {
                *id = name;
                *revision = hash;
                return Done;
            }
            name = VdirNames::disambiguate(VdirNames::sanitise(nameHint, extension),
                attempt == 0 ? nameHint : nameHint + QString::number(attempt));
        }
        *id = name;
        d->namesInUse(key).insert(name.toCaseFolded());
    } else {
        const QString path = VdirFiles::filePath(folder, *id);
        switch (VdirFiles::kindOf(path)) {
        case VdirFiles::Kind::Missing:
            if (!expectedRevision.isEmpty())
                return Missing;
            break;
        case VdirFiles::Kind::Other:
            *errorText = orvelI18nd(
                "libquenor6", "%1 is not a plain file (a link or folder is in its place); left alone")
                             .subs(path)
                             .toString();
            return NotOurs;
        case VdirFiles::Kind::File: {
            if (expectedRevision.isEmpty())
                return RevisionMismatch;
            const std::optional<QByteArray> current = d->hashOf(key, path);
            if (!current || *current != expectedRevision)
                return RevisionMismatch;
            if (*current == hash) {
                *revision = hash;
                return Done;
            }
            newName = false;
            break;
        }
        }
    }
    VdirFiles::Stamp stamp;
    if (!d->batch.stage(folder, *id, data, newName, errorText, privateFolder && newName, &stamp))
        return Failed;
    const QString path = VdirFiles::filePath(folder, *id);
    // Nothing but this run touches it where it waits: the state may take
    // its stamp before the commit.
    if (stamp.isValid())
        d->seen.insert(path, { stamp, hash });
    d->stagedNames.insert(path);
    d->stagedHashes.insert(path, hash);
    d->stagedIds.insert(folder + u'/' + *id, *id);
    *revision = hash;
    return Done;
}

LocalStore::Outcome VdirStore::remove(
    const QString &key, const QString &id, const QByteArray &expectedRevision, QString *errorText)
{
    const QString path = d->pathOf(key, id);
    if (path.isEmpty() || d->readOnly)
        return Failed;
    switch (VdirFiles::kindOf(path)) {
    case VdirFiles::Kind::Missing:
        return Missing;
    case VdirFiles::Kind::Other:
        *errorText = orvelI18nd("libquenor6", "%1 is not a plain file; left alone").subs(path).toString();
        return NotOurs;
    case VdirFiles::Kind::File:
        break;
    }
    const std::optional<QByteArray> current = d->hashOf(key, path);
    if (!current || *current != expectedRevision)
        return RevisionMismatch;
    if (::unlink(QFile::encodeName(path).constData()) != 0) {
        *errorText = orvelI18nd("libquenor6", "cannot remove %1").subs(path).toString();
        return Failed;
    }
    d->seen.remove(path);
    d->removedIn.insert(d->folderOf(key));
    return Done;
}

bool VdirStore::commit(QStringList *notCommitted, QString *errorText)
{
    // A new folder's files wait in its hidden folder, out of sight, until
    // its sync ended: then they are made durable together, with one disk
    // commit, and the folder appears. (The state keeps none of its items
    // before, VdirStateStore::save().)
    QSet<QString> held;
    for (const VdirStorePrivate::NewFolder &fresh : std::as_const(d->newFolders)) {
        if (!fresh.existing && !fresh.settled && !fresh.staging.isEmpty())
            held.insert(fresh.staging);
    }
    QStringList failed;
    bool ok = d->batch.commit(&failed, errorText, held);
    for (const auto &[path, stamp] : d->batch.placed()) {
        const auto hash = d->stagedHashes.constFind(path);
        if (hash != d->stagedHashes.cend())
            d->seen.insert(path, { stamp, *hash });
        d->notPlaced.remove(path);
    }
    // Another collection's commit may have carried this one's files: what
    // did not reach its place is remembered, so that the state never
    // records it, whoever asks.
    for (const QString &name : std::as_const(failed)) {
        notCommitted->append(d->stagedIds.value(name));
        d->notPlaced.insert(name);
    }
    if (held.isEmpty()) {
        d->stagedHashes.clear();
        d->stagedIds.clear();
        d->stagedNames.clear();
    } else {
        // What stays staged keeps its entries.
        const auto done = [&held](const QString &path) {
            return !held.contains(path.left(path.lastIndexOf(u'/')));
        };
        d->stagedNames.removeIf(done);
        d->stagedHashes.removeIf([&done](const auto &it) {
            return done(it.key());
        });
        d->stagedIds.removeIf([&done](const auto &it) {
            return done(it.key());
        });
    }
    if (!ok) {
        // A new folder whose files did not all get there does not appear.
        for (auto it = d->newFolders.cbegin(); it != d->newFolders.cend(); ++it) {
            const QString prefix = it->staging + u'/';
            const bool hit = !it->staging.isEmpty()
                && std::any_of(failed.cbegin(), failed.cend(), [&](const QString &name) {
                       return name.startsWith(prefix);
                   });
            if (hit)
                d->discardNewFolder(it.key());
        }
    } else if (!d->newFolders.isEmpty() && !d->placeNewFolders(errorText)) {
        ok = false;
    }
    // Removals are made durable by their folders.
    for (const QString &folder : std::exchange(d->removedIn, {})) {
        const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
        if (fd >= 0) {
            ok = ::fsync(fd) == 0 && ok;
            ::close(fd);
        }
    }
    return ok;
}

bool VdirStore::canDiscardWrites(const QString &key) const
{
    // Until it settled, nothing of a new folder is in sight.
    const auto fresh = d->newFolders.constFind(key);
    return !d->readOnly && fresh != d->newFolders.cend() && !fresh->existing && !fresh->settled;
}

void VdirStore::discardWrites(const QString &key)
{
    if (!canDiscardWrites(key))
        return;
    const QString staging = d->newFolders.value(key).staging;
    if (!staging.isEmpty()) {
        d->batch.drop(staging);
        const QString prefix = staging + u'/';
        const auto below = [&prefix](const QString &path) {
            return path.startsWith(prefix);
        };
        d->stagedNames.removeIf(below);
        d->stagedHashes.removeIf([&below](const auto &it) {
            return below(it.key());
        });
        d->stagedIds.removeIf([&below](const auto &it) {
            return below(it.key());
        });
        d->seen.removeIf([&below](const auto &it) {
            return below(it.key());
        });
    }
    // Names chosen for what was dropped are free again.
    d->usedNames.remove(key);
    d->untracked.remove(key);
    d->discardNewFolder(key);
}

} // namespace Quenor
