#include "syncstate.h"

#include "mirrorfiles.h"

#include <QDataStream>
#include <QFile>
#include <QFileInfo>

#include <cstring>

using namespace Qt::StringLiterals;

namespace {
// Compares what is written to it with the content of a file, so that an
// unchanged state is neither written nor hashed.
class ComparingDevice : public QIODevice
{
public:
    explicit ComparingDevice(QFile *old) : m_old(old) { open(QIODevice::WriteOnly); }
    // Whether everything written matched and the old file ended there too.
    bool same() { return m_same && m_old->read(1).isEmpty() && m_old->error() == QFileDevice::NoError; }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 size) override
    {
        for (qint64 done = 0; done < size;) {
            const qint64 n = m_old->read(m_buffer, qMin<qint64>(size - done, sizeof m_buffer));
            if (n <= 0 || std::memcmp(m_buffer, data + done, size_t(n)) != 0) {
                // Failing the write stops the stream: the rest need not be made.
                m_same = false;
                return -1;
            }
            done += n;
        }
        return size;
    }

private:
    QFile *m_old;
    bool m_same = true;
    char m_buffer[16384];
};

constexpr quint32 magic = 0x514e5253; // "QNRS"
constexpr quint32 version = 8; // 3 added the content hash, 4 sync tokens and home sets, 5 items as key,
                               // etag, file name and hash, 6 keys below the collection and a file name
                               // only where it is not the key, 7 the mode and file stamps, 8 their
                               // change time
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

QString SyncState::fileName()
{
    return u".quenor-sync"_s;
}

bool SyncState::load(const QString &path, QString *error)
{
    collections.clear();
    discoveries.clear();
    source.clear();
    readOnly = false;
    if (MirrorFiles::kindOf(path) == MirrorFiles::Kind::Missing)
        return true;
    // Read as it is parsed: a big mirror's state is not held twice.
    QFile file;
    if (!MirrorFiles::openFile(path, &file)) {
        *error = u"cannot read %1"_s.arg(path);
        return false;
    }
    QDataStream in(&file);
    in.setVersion(QDataStream::Qt_6_4);
    quint32 m = 0;
    quint32 v = 0;
    in >> m >> v;
    if (m != magic || v < 2) {
        *error = u"%1 is damaged: it is no sync state"_s.arg(path);
        return false;
    }
    if (v > version) {
        *error = u"%1 was written by a newer quenor (state version %2)"_s.arg(path, QString::number(v));
        return false;
    }
    QString loadedSource;
    bool loadedReadOnly = true;
    quint32 collectionCount = 0;
    in >> loadedSource;
    if (v >= 7)
        in >> loadedReadOnly;
    in >> collectionCount;
    QMap<QString, SyncedCollection> loaded;
    for (quint32 c = 0; c < collectionCount && in.status() == QDataStream::Ok; ++c) {
        SyncedCollection collection;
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
            SyncedItem item;
            in >> itemKey;
            if (v < 6)
                itemKey = ::itemKey(itemKey, prefix, otherPrefix);
            if (v >= 5) {
                in >> item.etag;
            } else {
                Quenor::DavItem old;
                in >> old;
                item.etag = old.etag().toUtf8();
                item.etag.squeeze();
            }
            in >> item.fileName;
            // One text for both where they are the same.
            if (item.fileName.isEmpty() || item.fileName == itemKey)
                item.fileName = itemKey;
            if (v >= 3)
                in >> item.contentHash;
            if (v >= 7) {
                in >> item.stamp.size >> item.stamp.modifiedNs;
                if (v >= 8)
                    in >> item.stamp.changedNs;
                in >> item.stamp.inode;
            }
            collection.items.insert(itemKey, item);
        }
        loaded.insert(key, collection);
    }
    QMap<int, SyncedDiscovery> loadedDiscoveries;
    if (v >= 4) {
        quint32 discoveryCount = 0;
        in >> discoveryCount;
        for (quint32 i = 0; i < discoveryCount && in.status() == QDataStream::Ok; ++i) {
            qint32 protocol = 0;
            SyncedDiscovery discovery;
            in >> protocol >> discovery.user >> discovery.homeSets;
            loadedDiscoveries.insert(protocol, discovery);
        }
    }
    if (in.status() != QDataStream::Ok || !in.atEnd()) {
        *error = u"%1 is damaged: it ends early or has bytes after its end"_s.arg(path);
        return false;
    }
    source = loadedSource;
    readOnly = loadedReadOnly;
    collections = loaded;
    discoveries = loadedDiscoveries;
    return true;
}

bool SyncState::save(const QString &path, QString *error) const
{
    // Streamed to the file: a big mirror's state is not held twice.
    const auto write = [this](QIODevice *device) {
        QDataStream out(device);
        out.setVersion(QDataStream::Qt_6_4);
        out << magic << version << source << readOnly << quint32(collections.size());
        for (auto it = collections.cbegin(); it != collections.cend(); ++it) {
            const SyncedCollection &c = it.value();
            out << it.key() << c.url << c.folder << c.displayName << c.ctag << c.color << c.syncToken
                << quint32(c.items.size());
            for (auto item = c.items.cbegin(); item != c.items.cend(); ++item) {
                out << item.key() << item->etag << (item->fileName == item.key() ? QString() : item->fileName)
                    << item->contentHash << item->stamp.size << item->stamp.modifiedNs
                    << item->stamp.changedNs << item->stamp.inode;
            }
        }
        out << quint32(discoveries.size());
        for (auto it = discoveries.cbegin(); it != discoveries.cend(); ++it)
            out << qint32(it.key()) << it->user << it->homeSets;
        return out.status() == QDataStream::Ok;
    };
    // A state that did not change is not written again: no disk commit
    // for a sync that changed nothing.
    QFile old;
    if (MirrorFiles::openFile(path, &old)) {
        ComparingDevice comparing(&old);
        if (write(&comparing) && comparing.same())
            return true;
    }
    const QFileInfo info(path);
    if (!MirrorFiles::writeFileFrom(info.absolutePath(), info.fileName(), write, error)) {
        if (error->isEmpty())
            *error = u"cannot write %1"_s.arg(path);
        return false;
    }
    return true;
}
