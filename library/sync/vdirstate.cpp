// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#include "vdirstate_p.h"

#include <Quenor/davitem.h>

#include <Orvel/orveli18n.h>

#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace Quenor::Vdir {

namespace {

// Reads and writes the sync state: a header with the source, discoveries and credential schemes,
// and one file per collection in a folder beside it. State::load() takes in both, and save() or
// saveCollection() writes back what differs from the SHA-1 hashes kept of the content last read or
// written. Between saves, Journal appends one record per changed item, and replayAll() puts those
// records onto a loaded state. Replay has to follow load(), which resets the state, and must come
// before removeAll(), which deletes the journals unread. Collection files are written before the
// header, since the header replaces the single file in which older versions kept everything.
constexpr quint32 magic = 0x514e5253; // "QNRS"
// Raising this needs a matching branch in readItem(), readCollection() or load(), so that files
// with a lower number still parse. A number above it is refused by knownVersion().
constexpr quint32 version = 11; // 3 added the content hash, 4 sync tokens and home sets, 5 items as key,
                                // etag, file name and hash, 6 keys below the collection and a file name
                                // only where it is not the key, 7 the mode and file stamps, 8 their
                                // change time, 9 the UID and intents, 10 uploads not yet shown back and
                                // refused versions, 11 a file per collection and
                                // the origins that asked for the credentials
constexpr quint32 collectionMagic = 0x514e5243; // "QNRC": one collection's file
// Each record layout has its own magic, because a journal has no file header to carry a version.
// replayFile() maps the three to item layouts 8, 9 and 10.
constexpr quint32 recordMagic = 0x514e524a; // "QNRJ": without UID and intent
constexpr quint32 recordMagic2 = 0x514e524b; // "QNRK": without the upload's confirmation
constexpr quint32 recordMagic3 = 0x514e524c; // "QNRL"

// The star stands for the collection's hash, so one pattern finds the journals of every collection
// in a root, but neither the state file nor its ".d" folder.
QString journalPattern()
{
    return u".quenor-sync.*.journal"_s;
}

QString damaged(const QString &path)
{
    return orvelI18nd("libquenor6", "%1 is damaged: it ends early or has bytes after its end")
        .subs(path)
        .toString();
}

// The field order must match what the readers expect: the etag first, then the fields of
// readItem() up to the inode. The UID, intent and confirmation fields are left to the callers,
// which append them right after.
void writeItem(QDataStream &out, const Item &item)
{
    out << item.etag << item.fileName << item.contentHash << item.stamp.size << item.stamp.modifiedNs
        << item.stamp.changedNs << item.stamp.inode;
}

// Reads the fields after the etag as layout `v` has them; the caller reads the etag, whose form
// differs before version 5. Fields that `v` lacks keep the values `item` came with. With 8, for
// example, reading stops after the inode, and uid, pending, unconfirmed and refused stay
// untouched.
void readItem(QDataStream &in, Item &item, quint32 v)
{
    in >> item.fileName;
    if (v >= 3)
        in >> item.contentHash;
    if (v >= 7) {
        in >> item.stamp.size >> item.stamp.modifiedNs;
        if (v >= 8)
            in >> item.stamp.changedNs;
        in >> item.stamp.inode;
    }
    if (v >= 9)
        in >> item.uid >> item.pending;
    if (v >= 10)
        in >> item.unconfirmed >> item.refused;
}

// One journal record: magic, payload size, checksum, payload. A null `item` is written as "not
// present", which makes the replay remove the key. The item is stored whole rather than as a
// difference, so replaying a record twice gives the same state as replaying it once.
QByteArray encodeRecord(const QString &collectionKey, const QString &itemKey, const Item *item)
{
    QByteArray payload;
    {
        QDataStream out(&payload, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_6_4);
        out << collectionKey << itemKey << bool(item);
        if (item) {
            // The file name is written even where it equals the key, unlike in a collection file,
            // as replayFile() doesn't fill in an empty one.
            writeItem(out, *item);
            out << item->uid << item->pending << item->unconfirmed << item->refused;
        }
    }
    QByteArray record;
    QDataStream out(&record, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_4);
    // The stream puts its own length before the payload too, so the size is there twice; replay
    // compares the explicit one with the bytes it really got. The 16-bit checksum is widened to 32
    // bits on both sides.
    out << recordMagic3 << quint32(payload.size()) << quint32(qChecksum(payload)) << payload;
    return record;
}

// Applies one journal's records in the order they were appended, so the last record for a key
// wins. A journal that can't be opened counts as empty. `any` is set when a record is applied and
// is otherwise left alone, so one flag can serve several files.
void replayFile(const QString &path, State &state, bool *any)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    QDataStream in(&file);
    in.setVersion(QDataStream::Qt_6_4);
    while (!in.atEnd()) {
        quint32 m = 0;
        quint32 size = 0;
        quint32 checksum = 0;
        QByteArray payload;
        in >> m >> size >> checksum >> payload;
        // A record the kill cut off, and whatever follows it, is not applied.
        if (in.status() != QDataStream::Ok || (m != recordMagic && m != recordMagic2 && m != recordMagic3)
            || quint32(payload.size()) != size || quint32(qChecksum(payload)) != checksum)
            return;
        QDataStream record(payload);
        record.setVersion(QDataStream::Qt_6_4);
        QString collectionKey;
        QString key;
        bool present = false;
        Item item;
        record >> collectionKey >> key >> present;
        if (present) {
            record >> item.etag;
            // The record's magic chooses the layout: the first kind ends at the inode (8), the
            // second adds uid and pending (9), the third unconfirmed and refused (10).
            readItem(record, item, m == recordMagic ? 8 : m == recordMagic2 ? 9 : 10);
        }
        if (record.status() != QDataStream::Ok)
            return;
        // The state holds no such collection, so there is nothing to attach the item to. The
        // records after this one are still read.
        const auto collection = state.collections.find(collectionKey);
        if (collection == state.collections.end())
            continue;
        if (present)
            collection->items.insert(key, item);
        else
            collection->items.remove(key);
        *any = true;
    }
}

// `error` must not be null: it is tested to see whether readStable() gave a reason, and a general
// message is filled in if it is empty.
bool readWhole(const QString &path, QByteArray *data, QString *error)
{
    VdirFiles::Stamp stamp;
    if (VdirFiles::readStable(path, data, &stamp, error) == VdirFiles::ReadResult::Done)
        return true;
    if (error->isEmpty())
        *error = orvelI18nd("libquenor6", "cannot read %1").subs(path).toString();
    return false;
}

// A higher number may mean fields this code can't place, so the file is refused rather than read
// in part.
bool knownVersion(const QString &path, quint32 v, QString *error)
{
    if (v <= version)
        return true;
    *error = orvelI18nd("libquenor6", "%1 was written by a newer quenor (state version %2)")
                 .subs(path)
                 .subs(int(v))
                 .toString();
    return false;
}

// One collection as version `v` lays it out.
void readCollection(QDataStream &in, quint32 v, QString *key, Collection *collection)
{
    // The loop below also checks the stream's status, so a count that promises more items than the
    // data holds ends at the first failed read.
    quint32 itemCount = 0;
    in >> *key >> collection->url >> collection->folder >> collection->displayName >> collection->ctag
        >> collection->color;
    if (v >= 4)
        in >> collection->syncToken;
    else
        collection->ctag.clear(); // kept even after incomplete runs then: no proof of anything
    in >> itemCount;
    // Before version 6 items were kept by their whole URL.
    const QString prefix = v < 6 ? itemKeyPrefix(*key) : QString();
    // The collection's key and its URL may spell the same address differently, so old item URLs
    // are tried against both.
    const QString otherPrefix = v < 6 ? itemKeyPrefix(collection->url.toDisplayString()) : QString();
    for (quint32 i = 0; i < itemCount && in.status() == QDataStream::Ok; ++i) {
        QString itemKey;
        Item item;
        in >> itemKey;
        // An old item URL "/cal/work/a.ics" in the collection "/cal/work" becomes the key "a.ics".
        if (v < 6)
            itemKey = Vdir::itemKey(itemKey, prefix, otherPrefix);
        if (v >= 5) {
            in >> item.etag;
        } else {
            // Before version 5 a whole DavItem was stored. It has to be read in full to reach the
            // fields behind it, though just its etag is kept.
            DavItem old;
            in >> old;
            item.etag = old.etag().toUtf8();
        }
        readItem(in, item, v);
        // Restores what collectionFile() leaves out: an empty name means the file is named like
        // the key.
        if (item.fileName.isEmpty())
            item.fileName = itemKey;
        collection->items.insert(itemKey, item);
    }
}

// The bytes of one collection's file, in the order load() and readCollection() read them. The same
// bytes are hashed to decide whether the file needs writing at all.
QByteArray collectionFile(const QString &key, const Collection &c)
{
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_4);
    out << collectionMagic << version << key << c.url << c.folder << c.displayName << c.ctag << c.color
        << c.syncToken << quint32(c.items.size());
    for (auto item = c.items.cbegin(); item != c.items.cend(); ++item) {
        Item kept = item.value();
        // A file name only where it is not the key.
        if (kept.fileName == item.key())
            kept.fileName.clear();
        out << item.key();
        writeItem(out, kept);
        out << kept.uid << kept.pending << kept.unconfirmed << kept.refused;
    }
    return data;
}

// A file that is already gone counts as removed, so a save that stopped midway can be repeated.
bool removeFile(const QString &path, QString *error)
{
    if (::unlink(QFile::encodeName(path).constData()) == 0 || errno == ENOENT)
        return true;
    *error = orvelI18nd("libquenor6", "cannot remove %1: %2")
                 .subs(path)
                 .subs(QString::fromLocal8Bit(std::strerror(errno)))
                 .toString();
    return false;
}

// Makes removals in the folder durable: an unlink changes the folder's entries, and those reach
// the disk for certain with an fsync of the folder itself.
bool syncFolder(const QString &folder, QString *error)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    const bool ok = fd >= 0 && ::fsync(fd) == 0;
    // Kept before close(), which may change errno.
    const int why = errno;
    if (fd >= 0)
        ::close(fd);
    if (!ok)
        *error = orvelI18nd("libquenor6", "cannot make the folder %1 durable: %2")
                     .subs(folder)
                     .subs(QString::fromLocal8Bit(std::strerror(why)))
                     .toString();
    return ok;
}

} // namespace

// The closing slash keeps "/cal/work" from matching "/cal/work2/a.ics".
QString itemKeyPrefix(const QString &collectionUrl)
{
    return collectionUrl.endsWith(u'/') ? collectionUrl : collectionUrl + u'/';
}

// Shortens an item's URL to its name below the collection. It stays whole if it matches neither
// prefix, if nothing follows the prefix, or if the rest has a slash: below "/cal/work/", "a.ics"
// is a name but "x/a.ics" is not.
QString itemKey(const QString &url, const QString &prefix, const QString &otherPrefix)
{
    for (const QString *p : { &prefix, &otherPrefix }) {
        if (p->isEmpty() || url.size() <= p->size() || !url.startsWith(*p))
            continue;
        const QStringView name = QStringView(url).sliced(p->size());
        if (!name.contains(u'/'))
            return name.toString();
    }
    return url;
}

QString State::fileName()
{
    return u".quenor-sync"_s;
}

QString State::collectionsFolder(const QString &path)
{
    return path + u".d"_s;
}

// The first 16 hex digits of the key's SHA-256, which gives a name of fixed length without slashes
// whatever the key holds. load() and listCollectionFiles() recognise the files by exactly this
// form.
QString State::collectionFileName(const QString &key)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
}

// Fills a local state and assigns it at the very end, so a failure at any point leaves this object
// empty rather than half loaded. A missing state file is no error.
bool State::load(const QString &path, QString *error)
{
    *this = State();
    State loaded;
    if (VdirFiles::kindOf(path) != VdirFiles::Kind::Missing) {
        QByteArray data;
        if (!readWhole(path, &data, error))
            return false;
        QDataStream in(data);
        in.setVersion(QDataStream::Qt_6_4);
        quint32 m = 0;
        quint32 v = 0;
        in >> m >> v;
        if (m != magic || v < 2) {
            *error = orvelI18nd("libquenor6", "%1 is damaged: it is no sync state").subs(path).toString();
            return false;
        }
        if (!knownVersion(path, v, error))
            return false;
        loaded.readOnly = true; // states before two-way sync were all one-way mirrors
        quint32 collectionCount = 0;
        in >> loaded.source;
        if (v >= 7)
            in >> loaded.readOnly;
        in >> collectionCount;
        // From version 11 on writeHeader() stores a count of zero here, so this loop has work only
        // for older files.
        for (quint32 c = 0; c < collectionCount && in.status() == QDataStream::Ok; ++c) {
            QString key;
            Collection collection;
            readCollection(in, v, &key, &collection);
            loaded.collections.insert(key, collection);
        }
        if (v >= 4) {
            quint32 discoveryCount = 0;
            in >> discoveryCount;
            for (quint32 i = 0; i < discoveryCount && in.status() == QDataStream::Ok; ++i) {
                qint32 protocol = 0;
                Discovery discovery;
                in >> protocol >> discovery.user >> discovery.homeSets;
                loaded.discoveries.insert(protocol, discovery);
            }
        }
        if (v >= 11)
            in >> loaded.credentialSchemes;
        // Bytes left over are refused like missing ones: either way the fields read may not be the
        // ones written.
        if (in.status() != QDataStream::Ok || !in.atEnd()) {
            *error = damaged(path);
            return false;
        }
        loaded.loadedVersion = v;
        // Makes the next saveCollection() a full save, as the collections read above don't have
        // files of their own yet.
        loaded.m_wholeSave = v < version;
        // Written by an older version, it is written again in full.
        if (v == version)
            loaded.m_writtenHeader = QCryptographicHash::hash(data, QCryptographicHash::Sha1);
    }
    // The collections' own files, also where the file above is missing (a
    // first sync stopped before its end).
    const QString folder = collectionsFolder(path);
    if (VdirFiles::isFolder(folder)) {
        static const QRegularExpression name(u"^[0-9a-f]{16}$"_s);
        const QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
        for (const QString &file : names) {
            if (!name.match(file).hasMatch())
                continue;
            const QString filePath = QDir(folder).filePath(file);
            QByteArray data;
            if (!readWhole(filePath, &data, error))
                return false;
            QDataStream in(data);
            in.setVersion(QDataStream::Qt_6_4);
            quint32 m = 0;
            quint32 v = 0;
            in >> m >> v;
            if (m != collectionMagic || v < 11) {
                *error = orvelI18nd("libquenor6", "%1 is damaged: it is no sync state")
                             .subs(filePath)
                             .toString();
                return false;
            }
            if (!knownVersion(filePath, v, error))
                return false;
            QString key;
            Collection collection;
            readCollection(in, v, &key, &collection);
            if (in.status() != QDataStream::Ok || !in.atEnd()) {
                *error = damaged(filePath);
                return false;
            }
            // Replaces a collection of the same key from the state file. This matters when a move
            // from an older version stopped partway: the collection's own file is the later one.
            loaded.collections.insert(key, collection);
            // An empty hash matches no content. A file whose name doesn't belong to its key is
            // thus still listed, and save() removes it once the collection is written under its
            // proper name.
            loaded.m_written.insert(file,
                file == collectionFileName(key) ? QCryptographicHash::hash(data, QCryptographicHash::Sha1)
                                                : QByteArray());
        }
    }
    *this = loaded;
    return true;
}

// Forgets the content but lists the files still on disk. The next save then goes through save(),
// which deletes those that no collection claims.
void State::clear(const QString &path)
{
    *this = State();
    listCollectionFiles(path);
    m_wholeSave = true;
}

void State::listCollectionFiles(const QString &path)
{
    static const QRegularExpression name(u"^[0-9a-f]{16}$"_s);
    const QStringList names
        = QDir(collectionsFolder(path)).entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &file : names) {
        if (name.match(file).hasMatch())
            m_written.insert(file, QByteArray());
    }
}

// Writes the state file unless its bytes are those last read or written. The fields must keep the
// order in which load() reads them.
bool State::writeHeader(const QString &path, QString *error)
{
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_4);
    // The layout of the versions before, with no collection in it.
    out << magic << version << source << readOnly << quint32(0);
    out << quint32(discoveries.size());
    for (auto it = discoveries.cbegin(); it != discoveries.cend(); ++it)
        out << qint32(it.key()) << it->user << it->homeSets;
    out << credentialSchemes;
    const QByteArray hash = QCryptographicHash::hash(data, QCryptographicHash::Sha1);
    if (hash == m_writtenHeader)
        return true;
    const QFileInfo info(path);
    VdirFiles::Batch batch;
    QStringList failed;
    if (!batch.stage(info.absolutePath(), info.fileName(), data, false, error)
        || !batch.commit(&failed, error))
        return false;
    m_writtenHeader = hash;
    return true;
}

// Writes changed collections, removes the files of vanished ones, then writes the header. The
// collections in `withheld` are not written, and a file they already have stays as it is.
bool State::save(const QString &path, QString *error, const QSet<QString> &withheld)
{
    const QString folder = collectionsFolder(path);
    VdirFiles::Batch batch;
    QHash<QString, QByteArray> staged;
    QSet<QString> present;
    for (auto it = collections.cbegin(); it != collections.cend(); ++it) {
        const QString file = collectionFileName(it.key());
        // Noted before the check for withheld ones, so that the removal below spares their files
        // too.
        present.insert(file);
        if (withheld.contains(it.key()))
            continue;
        const QByteArray data = collectionFile(it.key(), it.value());
        const QByteArray hash = QCryptographicHash::hash(data, QCryptographicHash::Sha1);
        if (m_written.value(file) == hash)
            continue;
        // The folder is made at the first file that needs writing; a save without changes doesn't
        // create it.
        if (staged.isEmpty() && !VdirFiles::ensureFolder(folder, error))
            return false;
        if (!batch.stage(folder, file, data, false, error))
            return false;
        staged.insert(file, hash);
    }
    QStringList failed;
    if (!batch.commit(&failed, error))
        return false;
    // The hashes are taken over after the commit. If that failed, the old ones remain and the next
    // save tries the same files again.
    m_written.insert(staged);
    // Collections gone: their files go once the others are in place.
    bool removed = false;
    for (auto it = m_written.begin(); it != m_written.end();) {
        if (present.contains(it.key())) {
            ++it;
            continue;
        }
        if (!removeFile(QDir(folder).filePath(it.key()), error))
            return false;
        removed = true;
        it = m_written.erase(it);
    }
    // One sync covers all the removals above.
    if (removed && !syncFolder(folder, error))
        return false;
    if (!writeHeader(path, error))
        return false;
    // Cleared last, so after any failure above a full save is still due.
    m_wholeSave = false;
    return true;
}

bool State::saveCollection(
    const QString &path, const QString &key, QString *error, const QSet<QString> &withheld)
{
    // A state of an older version keeps every collection in the file at
    // `path`: all of them go to their own files before that is replaced. A
    // state cleared leaves files of collections that may not come back.
    if (m_wholeSave)
        return save(path, error, withheld);
    // The header is left alone as well in this case.
    if (withheld.contains(key))
        return true;
    const QString folder = collectionsFolder(path);
    const QString file = collectionFileName(key);
    const auto found = collections.constFind(key);
    // The collection is no longer in the state: its file goes too, if one is known.
    if (found == collections.cend()) {
        if (m_written.contains(file)) {
            if (!removeFile(QDir(folder).filePath(file), error) || !syncFolder(folder, error))
                return false;
            m_written.remove(file);
        }
        return writeHeader(path, error);
    }
    const QByteArray data = collectionFile(key, *found);
    const QByteArray hash = QCryptographicHash::hash(data, QCryptographicHash::Sha1);
    if (m_written.value(file) != hash) {
        VdirFiles::Batch batch;
        QStringList failed;
        if (!VdirFiles::ensureFolder(folder, error) || !batch.stage(folder, file, data, false, error)
            || !batch.commit(&failed, error))
            return false;
        m_written.insert(file, hash);
    }
    return writeHeader(path, error);
}

// Works out the path and opens nothing: the file is created by the first record(), so a run
// without changes leaves no journal.
Journal::Journal(const QString &root, const QString &collectionKey)
    : m_path(QDir(root).filePath(u".quenor-sync.%1.journal"_s.arg(QString::fromLatin1(
        QCryptographicHash::hash(collectionKey.toUtf8(), QCryptographicHash::Sha256).toHex().left(16)))))
    , m_collectionKey(collectionKey)
{ }

// Closes the file but leaves it on disk, so its records can still be replayed. Deleting it takes
// remove() or removeAll().
Journal::~Journal()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// Appends the item's new state, or its removal if `item` is null. On failure part of a record may
// be left in the file.
bool Journal::record(const QString &itemKey, const Item *item, QString *error)
{
    // Reads errno when called, so it has to run directly after the call that failed.
    const auto failed = [&] {
        *error = orvelI18nd("libquenor6", "cannot write %1: %2")
                     .subs(m_path)
                     .subs(QString::fromLocal8Bit(std::strerror(errno)))
                     .toString();
        return false;
    };
    if (m_fd < 0) {
        // O_APPEND without O_TRUNC keeps the records of an earlier run in the file. O_NOFOLLOW
        // makes the open fail if a symbolic link has the journal's name.
        m_fd = ::open(QFile::encodeName(m_path).constData(),
            O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (m_fd < 0)
            return failed();
    }
    const QByteArray record = encodeRecord(m_collectionKey, itemKey, item);
    // One write: the record is there whole or, torn by a full disk, dropped
    // at replay together with all after it.
    qsizetype done = 0;
    while (done < record.size()) {
        const ssize_t n = ::write(m_fd, record.constData() + done, size_t(record.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return failed();
        done += n;
    }
    return true;
}

// Deletes the journal if this object opened it. One left by an earlier run, with nothing recorded
// since, stays until removeAll(). Resetting the descriptor lets a later record() start a new file.
void Journal::remove()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
        QFile::remove(m_path);
    }
}

// Returns whether any record was applied, that is, whether `state` may now differ from its files.
// The journals stay on disk, so a run that ends before the state is saved can replay them again.
bool Journal::replayAll(const QString &root, State &state)
{
    bool any = false;
    QDirIterator it(root, { journalPattern() }, QDir::Files | QDir::Hidden);
    while (it.hasNext())
        replayFile(it.next(), state, &any);
    return any;
}

// Call this once the replayed state is saved: the records are deleted whether or not they were
// applied.
void Journal::removeAll(const QString &root)
{
    QDirIterator it(root, { journalPattern() }, QDir::Files | QDir::Hidden);
    while (it.hasNext())
        QFile::remove(it.next());
}

} // namespace Quenor::Vdir
