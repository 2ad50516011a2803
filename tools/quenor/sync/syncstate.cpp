#include "syncstate.h"

#include "mirrorfiles.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QFile>
#include <QFileInfo>

using namespace Qt::StringLiterals;

namespace {
// Takes in what is written to it, for its hash only.
class HashingDevice : public QIODevice
{
public:
    HashingDevice() { open(QIODevice::WriteOnly); }
    QByteArray result() const { return m_hash.result(); }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 size) override
    {
        m_hash.addData(QByteArrayView(data, size));
        return size;
    }

private:
    QCryptographicHash m_hash { QCryptographicHash::Sha256 };
};

constexpr quint32 magic = 0x514e5253; // "QNRS"
constexpr quint32 version = 5; // 3 added the content hash, 4 sync tokens and home sets, 5 items as key,
                               // etag, file name and hash
} // namespace

QString SyncState::fileName()
{
    return u".quenor-sync"_s;
}

bool SyncState::load(const QString &path, QString *error)
{
    collections.clear();
    discoveries.clear();
    source.clear();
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
        *error = u"%1 was written by a newer quenor (state version %2)"_s.arg(path).arg(v);
        return false;
    }
    QString loadedSource;
    quint32 collectionCount = 0;
    in >> loadedSource >> collectionCount;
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
        for (quint32 i = 0; i < itemCount && in.status() == QDataStream::Ok; ++i) {
            QString itemKey;
            SyncedItem item;
            in >> itemKey;
            if (v >= 5) {
                in >> item.etag;
            } else {
                Quenor::DavItem old;
                in >> old;
                item.etag = old.etag().toUtf8();
                item.etag.squeeze();
            }
            in >> item.fileName;
            if (v >= 3)
                in >> item.contentHash;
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
        out << magic << version << source << quint32(collections.size());
        for (auto it = collections.cbegin(); it != collections.cend(); ++it) {
            const SyncedCollection &c = it.value();
            out << it.key() << c.url << c.folder << c.displayName << c.ctag << c.color << c.syncToken
                << quint32(c.items.size());
            for (auto item = c.items.cbegin(); item != c.items.cend(); ++item)
                out << item.key() << item->etag << item->fileName << item->contentHash;
        }
        out << quint32(discoveries.size());
        for (auto it = discoveries.cbegin(); it != discoveries.cend(); ++it)
            out << qint32(it.key()) << it->user << it->homeSets;
        return out.status() == QDataStream::Ok;
    };
    // A state that did not change is not written again: no disk commit
    // for a sync that changed nothing.
    HashingDevice hashing;
    write(&hashing);
    QFile old;
    if (MirrorFiles::openFile(path, &old)) {
        QCryptographicHash hash(QCryptographicHash::Sha256);
        if (hash.addData(&old) && hash.result() == hashing.result())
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
