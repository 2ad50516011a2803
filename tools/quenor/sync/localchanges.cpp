#include "localchanges.h"

#include "mirrorfiles.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QSet>

#include <cerrno>

#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace {

FileStamp fromStat(const struct stat &st)
{
    return { qint64(st.st_size), qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
        quint64(st.st_ino) };
}

} // namespace

std::optional<FileStamp> stampOf(const QString &path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return fromStat(st);
}

std::optional<FileStamp> stampOf(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return fromStat(st);
}

LocalChanges findLocalChanges(const QString &folder, SyncedCollection &synced, const QString &extension)
{
    LocalChanges changes;
    changes.tracked = int(synced.items.size());
    const QDir dir(folder);
    QSet<QString> trackedNames;
    trackedNames.reserve(synced.items.size());
    for (auto it = synced.items.begin(); it != synced.items.end(); ++it) {
        trackedNames.insert(it->fileName);
        const QString path = dir.filePath(it->fileName);
        struct stat st;
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
            if (errno == ENOENT)
                changes.deleted.append(it.key());
            continue;
        }
        // A link or folder in an item's place is the user's: neither an
        // edit to send nor a deletion.
        if (!S_ISREG(st.st_mode))
            continue;
        const FileStamp stamp = fromStat(st);
        if (it->stamp.isValid() && stamp == it->stamp)
            continue;
        const std::optional<QByteArray> hash = MirrorFiles::fileHash(path);
        if (!hash)
            continue;
        if (*hash == it->contentHash)
            it->stamp = stamp;
        else
            changes.edited.append(it.key());
    }

    QDirIterator files(folder, QDir::Files | QDir::NoDotAndDotDot);
    while (files.hasNext()) {
        files.next();
        const QString name = files.fileName();
        if (trackedNames.contains(name) || name.startsWith(u'.'))
            continue;
        const bool item = extension.isEmpty()
            ? name.endsWith(u".ics"_s, Qt::CaseInsensitive) || name.endsWith(u".vcf"_s, Qt::CaseInsensitive)
            : name.endsWith(extension, Qt::CaseInsensitive);
        if (item && MirrorFiles::kindOf(files.filePath()) == MirrorFiles::Kind::File)
            changes.added.append(name);
    }
    changes.added.sort();

    // A file moved to another name holds what the state knows under its
    // old one: the item stays where it is on the server, under the new name
    // here, with no request at all.
    if (!changes.deleted.isEmpty() && !changes.added.isEmpty()) {
        QHash<QByteArray, QString> deletedByHash;
        for (const QString &key : std::as_const(changes.deleted))
            deletedByHash.insert(synced.items.value(key).contentHash, key);
        for (qsizetype i = 0; i < changes.added.size();) {
            const QString path = dir.filePath(changes.added.at(i));
            const std::optional<QByteArray> hash = MirrorFiles::fileHash(path);
            const QString key = hash ? deletedByHash.take(*hash) : QString();
            const std::optional<FileStamp> stamp = stampOf(path);
            if (key.isEmpty() || !stamp) {
                ++i;
                continue;
            }
            SyncedItem &item = synced.items[key];
            item.fileName = changes.added.takeAt(i);
            item.stamp = *stamp;
            changes.deleted.removeOne(key);
            changes.moved.append(key);
        }
    }
    return changes;
}
