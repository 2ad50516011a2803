/*
 * Reads and writes the sync state as one binary stream: magic, version, source, then each
 * collection followed by its items. save() writes a count before each group of entries, and load()
 * uses those counts to drive its nested loops, so both must handle the same fields in the same
 * order.
 */
#include "syncstate.h"

#include <QDataStream>
#include <QFile>
#include <QSaveFile>

using namespace Qt::StringLiterals;

namespace {
constexpr quint32 magic = 0x514e5253; // "QNRS"
// load() accepts this number alone, so a change to the stored fields needs a new one; older files
// are then refused, not misread.
constexpr quint32 version = 2;
} // namespace

QString SyncState::fileName()
{
    return u".quenor-sync"_s;
}

bool SyncState::load(const QString &path, QString *error)
{
    collections.clear();
    source.clear();
    QFile file(path);
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly)) {
        *error = u"cannot read %1: %2"_s.arg(path, file.errorString());
        return false;
    }
    QDataStream in(&file);
    in.setVersion(QDataStream::Qt_6_4);
    // An empty or very short file leaves zeros here and fails the magic check, so it is reported
    // as unknown, not damaged.
    quint32 m = 0;
    quint32 v = 0;
    in >> m >> v;
    if (m != magic || v != version) {
        *error = u"%1 is not a sync state this version knows"_s.arg(path);
        return false;
    }
    QString loadedSource;
    quint32 collectionCount = 0;
    in >> loadedSource >> collectionCount;
    QMap<QString, SyncedCollection> loaded;
    // Checking the status stops the loop once data runs out: with a count of 3 and data ending in
    // the second entry, the third is never tried.
    for (quint32 c = 0; c < collectionCount && in.status() == QDataStream::Ok; ++c) {
        SyncedCollection collection;
        QString key;
        quint32 itemCount = 0;
        in >> key >> collection.url >> collection.folder >> collection.displayName >> collection.ctag
            >> collection.color >> itemCount;
        for (quint32 i = 0; i < itemCount && in.status() == QDataStream::Ok; ++i) {
            QString itemKey;
            SyncedItem item;
            in >> itemKey >> item.item >> item.fileName;
            collection.items.insert(itemKey, item);
        }
        loaded.insert(key, collection);
    }
    if (in.status() != QDataStream::Ok) {
        *error = u"%1 is damaged"_s.arg(path);
        return false;
    }
    // The members are set only after a complete read, so a partly read entry never reaches them.
    source = loadedSource;
    collections = loaded;
    return true;
}

bool SyncState::save(const QString &path, QString *error) const
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = u"cannot write %1: %2"_s.arg(path, file.errorString());
        return false;
    }
    QDataStream out(&file);
    out.setVersion(QDataStream::Qt_6_4);
    out << magic << version << source << quint32(collections.size());
    for (auto it = collections.cbegin(); it != collections.cend(); ++it) {
        const SyncedCollection &c = it.value();
        out << it.key() << c.url << c.folder << c.displayName << c.ctag << c.color << quint32(c.items.size());
        for (auto item = c.items.cbegin(); item != c.items.cend(); ++item)
            out << item.key() << item->item << item->fileName;
    }
    // A stream error skips commit(), and QSaveFile then drops its temporary file, leaving the
    // previous state in place.
    if (out.status() != QDataStream::Ok || !file.commit()) {
        *error = u"cannot write %1: %2"_s.arg(path, file.errorString());
        return false;
    }
    return true;
}
