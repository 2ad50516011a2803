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

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace Quenor::Vdir {

namespace {

constexpr quint32 magic = 0x514e5253; // "QNRS"
constexpr quint32 version = 10; // 3 added the content hash, 4 sync tokens and home sets, 5 items as key,
                                // etag, file name and hash, 6 keys below the collection and a file name
                                // only where it is not the key, 7 the mode and file stamps, 8 their
                                // change time, 9 the UID and intents, 10 uploads not yet shown back and
                                // refused versions
constexpr quint32 recordMagic = 0x514e524a; // "QNRJ": without UID and intent
constexpr quint32 recordMagic2 = 0x514e524b; // "QNRK": without the upload's confirmation
constexpr quint32 recordMagic3 = 0x514e524c; // "QNRL"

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

void writeItem(QDataStream &out, const Item &item)
{
    out << item.etag << item.fileName << item.contentHash << item.stamp.size << item.stamp.modifiedNs
        << item.stamp.changedNs << item.stamp.inode;
}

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

QByteArray encodeRecord(const QString &collectionKey, const QString &itemKey, const Item *item)
{
    QByteArray payload;
    {
        QDataStream out(&payload, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_6_4);
        out << collectionKey << itemKey << bool(item);
        if (item) {
            writeItem(out, *item);
            out << item->uid << item->pending << item->unconfirmed << item->refused;
        }
    }
    QByteArray record;
    QDataStream out(&record, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_4);
    out << recordMagic3 << quint32(payload.size()) << quint32(qChecksum(payload)) << payload;
    return record;
}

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
            readItem(record, item, m == recordMagic ? 8 : m == recordMagic2 ? 9 : 10);
        }
        if (record.status() != QDataStream::Ok)
            return;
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

} // namespace

QString itemKeyPrefix(const QString &collectionUrl)
{
    return collectionUrl.endsWith(u'/') ? collectionUrl : collectionUrl + u'/';
}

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

bool State::load(const QString &path, QString *error)
{
    *this = State();
    if (VdirFiles::kindOf(path) == VdirFiles::Kind::Missing)
        return true;
    QByteArray data;
    VdirFiles::Stamp stamp;
    if (VdirFiles::readStable(path, &data, &stamp, error) != VdirFiles::ReadResult::Done) {
        if (error->isEmpty())
            *error = orvelI18nd("libquenor6", "cannot read %1").subs(path).toString();
        return false;
    }
    QDataStream in(data);
    in.setVersion(QDataStream::Qt_6_4);
    quint32 m = 0;
    quint32 v = 0;
    in >> m >> v;
    if (m != magic || v < 2) {
        *error = orvelI18nd("libquenor6", "%1 is damaged: it is no sync state").subs(path).toString();
        return false;
    }
    if (v > version) {
        *error = orvelI18nd("libquenor6", "%1 was written by a newer quenor (state version %2)")
                     .subs(path)
                     .subs(int(v))
                     .toString();
        return false;
    }
    State loaded;
    loaded.readOnly = true; // states before two-way sync were all one-way mirrors
    quint32 collectionCount = 0;
    in >> loaded.source;
    if (v >= 7)
        in >> loaded.readOnly;
    in >> collectionCount;
    for (quint32 c = 0; c < collectionCount && in.status() == QDataStream::Ok; ++c) {
        Collection collection;
        QString key;
        quint32 itemCount = 0;
        in >> key >> collection.url >> collection.folder >> collection.displayName >> collection.ctag
            >> collection.color;
        if (v >= 4)
            in >> collection.syncToken;
        else
            collection.ctag.clear(); // kept even after incomplete runs then: no proof of anything
        in >> itemCount;
        // Before version 6 items were kept by their whole URL.
        const QString prefix = v < 6 ? itemKeyPrefix(key) : QString();
        const QString otherPrefix = v < 6 ? itemKeyPrefix(collection.url.toDisplayString()) : QString();
        for (quint32 i = 0; i < itemCount && in.status() == QDataStream::Ok; ++i) {
            QString itemKey;
            Item item;
            in >> itemKey;
            if (v < 6)
                itemKey = Vdir::itemKey(itemKey, prefix, otherPrefix);
            if (v >= 5) {
                in >> item.etag;
            } else {
                DavItem old;
                in >> old;
                item.etag = old.etag().toUtf8();
            }
            readItem(in, item, v);
            if (item.fileName.isEmpty())
                item.fileName = itemKey;
            collection.items.insert(itemKey, item);
        }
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
    if (in.status() != QDataStream::Ok || !in.atEnd()) {
        *error = damaged(path);
        return false;
    }
    *this = loaded;
    return true;
}

bool State::save(const QString &path, QString *error) const
{
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_4);
    out << magic << version << source << readOnly << quint32(collections.size());
    for (auto it = collections.cbegin(); it != collections.cend(); ++it) {
        const Collection &c = it.value();
        out << it.key() << c.url << c.folder << c.displayName << c.ctag << c.color << c.syncToken
            << quint32(c.items.size());
        for (auto item = c.items.cbegin(); item != c.items.cend(); ++item) {
            Item kept = item.value();
            // A file name only where it is not the key.
            if (kept.fileName == item.key())
                kept.fileName.clear();
            out << item.key();
            writeItem(out, kept);
            out << kept.uid << kept.pending << kept.unconfirmed << kept.refused;
        }
    }
    out << quint32(discoveries.size());
    for (auto it = discoveries.cbegin(); it != discoveries.cend(); ++it)
        out << qint32(it.key()) << it->user << it->homeSets;
    const QFileInfo info(path);
    return VdirFiles::writeFile(info.absolutePath(), info.fileName(), data, error);
}

Journal::Journal(const QString &root, const QString &collectionKey)
    : m_path(QDir(root).filePath(u".quenor-sync.%1.journal"_s.arg(QString::fromLatin1(
        QCryptographicHash::hash(collectionKey.toUtf8(), QCryptographicHash::Sha256).toHex().left(16)))))
    , m_collectionKey(collectionKey)
{ }

Journal::~Journal()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool Journal::record(const QString &itemKey, const Item *item, QString *error)
{
    const auto failed = [&] {
        *error = orvelI18nd("libquenor6", "cannot write %1: %2")
                     .subs(m_path)
                     .subs(QString::fromLocal8Bit(std::strerror(errno)))
                     .toString();
        return false;
    };
    if (m_fd < 0) {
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

void Journal::remove()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
        QFile::remove(m_path);
    }
}

bool Journal::replayAll(const QString &root, State &state)
{
    bool any = false;
    QDirIterator it(root, { journalPattern() }, QDir::Files | QDir::Hidden);
    while (it.hasNext())
        replayFile(it.next(), state, &any);
    return any;
}

void Journal::removeAll(const QString &root)
{
    QDirIterator it(root, { journalPattern() }, QDir::Files | QDir::Hidden);
    while (it.hasNext())
        QFile::remove(it.next());
}

} // namespace Quenor::Vdir
