#include "syncstate.h"

#include "mirrorfiles.h"

#include <QDataStream>
#include <QFileInfo>

using namespace Qt::StringLiterals;

namespace {
constexpr quint32 magic = 0x514e5253; // "QNRS"
constexpr quint32 version = 4; // 3 added the content hash, 4 sync tokens and home sets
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
    const std::optional<QByteArray> data = MirrorFiles::readFile(path);
    if (!data) {
        *error = u"cannot read %1"_s.arg(path);
        return false;
    }
    QDataStream in(*data);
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
            in >> itemKey >> item.item >> item.fileName;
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
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_4);
    out << magic << version << source << quint32(collections.size());
    for (auto it = collections.cbegin(); it != collections.cend(); ++it) {
        const SyncedCollection &c = it.value();
        out << it.key() << c.url << c.folder << c.displayName << c.ctag << c.color << c.syncToken
            << quint32(c.items.size());
        for (auto item = c.items.cbegin(); item != c.items.cend(); ++item)
            out << item.key() << item->item << item->fileName << item->contentHash;
    }
    out << quint32(discoveries.size());
    for (auto it = discoveries.cbegin(); it != discoveries.cend(); ++it)
        out << qint32(it.key()) << it->user << it->homeSets;
    const QFileInfo info(path);
    if (out.status() != QDataStream::Ok
        || !MirrorFiles::writeFile(info.absolutePath(), info.fileName(), data, error)) {
        if (error->isEmpty())
            *error = u"cannot write %1"_s.arg(path);
        return false;
    }
    return true;
}
