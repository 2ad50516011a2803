#include "localchanges.h"

#include "mirrorfiles.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QSet>

#include <cerrno>

#include <dirent.h>
#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace {

FileStamp fromStat(const struct stat &st)
{
    const auto ns = [](const struct timespec &t) {
        return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
    };
    return { qint64(st.st_size), ns(st.st_mtim), ns(st.st_ctim), quint64(st.st_ino) };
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

    // Read as bytes: a name that is not UTF-8 would come back from a
    // QString as another one, and its file be missed without a word.
    if (DIR *entries = ::opendir(QFile::encodeName(folder).constData())) {
        while (const struct dirent *entry = ::readdir(entries)) {
            const QByteArray raw(entry->d_name);
            if (raw.startsWith('.'))
                continue;
            const QString name = QFile::decodeName(raw);
            if (trackedNames.contains(name))
                continue;
            const bool item = extension.isEmpty() ? name.endsWith(u".ics"_s, Qt::CaseInsensitive)
                    || name.endsWith(u".vcf"_s, Qt::CaseInsensitive)
                                                  : name.endsWith(extension, Qt::CaseInsensitive);
            if (!item)
                continue;
            const QByteArray path = QFile::encodeName(folder) + '/' + raw;
            struct stat st;
            if (::lstat(path.constData(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
            if (QFile::encodeName(name) != raw)
                changes.unnamable.append(name);
            else
                changes.added.append(name);
        }
        ::closedir(entries);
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
