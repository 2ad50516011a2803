/*
 * Keeps an append-only log of item changes for each collection, so that a run that was stopped can
 * be caught up from it. Each record is framed with a magic number, size and checksum, and replay
 * applies records in file order until one does not check out. Syncer replays the journals into the
 * loaded state, saves that state and only then deletes them; deleting first would lose what only
 * the journals held.
 */
#include "syncjournal.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

constexpr quint32 recordMagic = 0x514e524a; // "QNRJ"

// Must match the names the constructor builds, or replayAll() and removeAll() miss the files.
QString journalPattern()
{
    return u".quenor-sync.*.journal"_s;
}

// A null `item` is written as a false flag with no fields after it, which replay takes as a
// removal.
QByteArray encodeRecord(const QString &collectionKey, const QString &itemKey, const SyncedItem *item)
{
    QByteArray payload;
    {
        QDataStream out(&payload, QIODevice::WriteOnly);
        // Pinned here and in replayFile(), so that a build with a newer Qt reads the same layout.
        out.setVersion(QDataStream::Qt_6_4);
        out << collectionKey << itemKey << bool(item);
        if (item) {
            out << item->etag << item->fileName << item->contentHash << item->stamp.size
                << item->stamp.modifiedNs << item->stamp.changedNs << item->stamp.inode;
        }
    }
    QByteArray record;
    QDataStream out(&record, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_4);
    // QDataStream puts its own 4-byte length before a QByteArray, so a 200-byte payload makes a
    // 216-byte record.
    out << recordMagic << quint32(payload.size()) << quint32(qChecksum(payload)) << payload;
    return record;
}

void replayFile(const QString &path, SyncState &state, bool *any)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    QDataStream in(&file);
    in.setVersion(QDataStream::Qt_6_4);
    while (!in.atEnd()) {
        quint32 magic = 0;
        quint32 size = 0;
        quint32 checksum = 0;
        QByteArray payload;
        in >> magic >> size >> checksum >> payload;
        // A record the kill cut off, and whatever follows it, is not applied.
        if (in.status() != QDataStream::Ok || magic != recordMagic || quint32(payload.size()) != size
            || quint32(qChecksum(payload)) != checksum)
            return;
        QDataStream record(payload);
        record.setVersion(QDataStream::Qt_6_4);
        QString collectionKey;
        QString itemKey;
        bool present = false;
        SyncedItem item;
        // Same order and types as in encodeRecord(); change both together.
        record >> collectionKey >> itemKey >> present;
        if (present) {
            record >> item.etag >> item.fileName >> item.contentHash >> item.stamp.size
                >> item.stamp.modifiedNs >> item.stamp.changedNs >> item.stamp.inode;
        }
        if (record.status() != QDataStream::Ok)
            return;
        // A collection the state does not hold is passed over, and the records after it still
        // count.
        const auto collection = state.collections.find(collectionKey);
        if (collection == state.collections.end())
            continue;
        if (present)
            collection->items.insert(itemKey, item);
        else
            collection->items.remove(itemKey);
        *any = true;
    }
}

} // namespace

// The first 16 hex digits of the key's SHA-256 give a valid file name that is the same in each
// run.
SyncJournal::SyncJournal(const QString &root, const QString &collectionKey)
    : m_path(QDir(root).filePath(u".quenor-sync.%1.journal"_s.arg(QString::fromLatin1(
        QCryptographicHash::hash(collectionKey.toUtf8(), QCryptographicHash::Sha256).toHex().left(16)))))
    , m_collectionKey(collectionKey)
{ }

SyncJournal::~SyncJournal()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool SyncJournal::record(const QString &itemKey, const SyncedItem *item, QString *error)
{
    // Opened on the first record, so a collection without any leaves no file.
    if (m_fd < 0) {
        m_fd = ::open(QFile::encodeName(m_path).constData(),
            O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (m_fd < 0) {
            *error = u"cannot write %1: %2"_s.arg(m_path, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
    }
    const QByteArray record = encodeRecord(m_collectionKey, itemKey, item);
    // One write: the record is there whole or, torn by a full disk, dropped
    // at replay together with all after it.
    qsizetype done = 0;
    // write() may take only part of the record; the loop goes on from `done`.
    while (done < record.size()) {
        const ssize_t n = ::write(m_fd, record.constData() + done, size_t(record.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *error = u"cannot write %1: %2"_s.arg(m_path, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        done += n;
    }
    return true;
}

void SyncJournal::remove()
{
    // Without a record from this object there is nothing to delete.
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
        QFile::remove(m_path);
    }
}

bool SyncJournal::replayAll(const QString &root, SyncState &state)
{
    bool any = false;
    // The names start with a dot, so QDir::Hidden is needed to find them.
    QDirIterator it(root, { journalPattern() }, QDir::Files | QDir::Hidden);
    while (it.hasNext())
        replayFile(it.next(), state, &any);
    return any;
}

void SyncJournal::removeAll(const QString &root)
{
    QDirIterator it(root, { journalPattern() }, QDir::Files | QDir::Hidden);
    while (it.hasNext())
        QFile::remove(it.next());
}
