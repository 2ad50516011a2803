// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#pragma once

#include "vdirfiles_p.h"
#include "vdirstate_p.h"

#include <Quenor/displaytext.h>
#include <Quenor/syncstatestore.h>

#include <QHash>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>
#include <unordered_map>

namespace Quenor {

// The names and contents of a collection folder's metadata files: the
// store's own ".collection.json" and the vdir files "displayname" and
// "color" that khal, khard and vdirsyncer read.
namespace VdirLayout {

inline QString metadataFile()
{
    return QStringLiteral(".collection.json");
}

// How a one-line vdir metadata file holds `value`: one line without control
// characters, as programs that print it show it on a terminal.
inline QByteArray metaFileContent(const QString &value)
{
    return value.isEmpty() ? QByteArray() : DisplayText::singleLine(value).toUtf8() + '\n';
}

inline QString protocolName(Protocol protocol)
{
    return protocol == CalDav ? QStringLiteral("caldav")
        : protocol == CardDav ? QStringLiteral("carddav")
                              : QStringLiteral("groupdav");
}

inline std::optional<QByteArray> readSmall(const QString &path)
{
    QByteArray data;
    VdirFiles::Stamp stamp;
    QString error;
    if (VdirFiles::readStable(path, &data, &stamp, &error) != VdirFiles::ReadResult::Done)
        return std::nullopt;
    return data;
}

} // namespace VdirLayout

class VdirStorePrivate;

// The state kept beside the folders, as the engine sees it.
class VdirStateStore : public SyncStateStore
{
public:
    explicit VdirStateStore(VdirStorePrivate *d) : d(d) { }

    bool load(QString *errorText) override;
    bool save(QString *errorText) override;
    // Writes only the collection's own file (and its journal goes).
    bool saveCollection(const QString &key, QString *errorText) override;
    QMap<QString, QString> credentialSchemes() const override;
    void setCredentialSchemes(const QMap<QString, QString> &schemes) override;
    QString source() const override;
    void setSource(const QString &source) override;
    bool readOnly() const override;
    void setReadOnly(bool readOnly) override;
    SyncHomeSets homeSets(Protocol protocol) const override;
    void setHomeSets(Protocol protocol, const SyncHomeSets &homeSets) override;
    QStringList collectionKeys() const override;
    bool collection(const QString &key, SyncCollectionState *collection) const override;
    void setCollection(const SyncCollectionState &collection) override;
    void removeCollection(const QString &key) override;
    QList<SyncItemState> items(const QString &key) const override;
    bool setItem(
        const QString &key, const SyncItemState &item, Durability durability, QString *errorText) override;
    bool removeItem(
        const QString &key, const QString &href, Durability durability, QString *errorText) override;
    // Kept in a small file of its own beside the state (vdirlastrun.cpp).
    SyncRunRecord lastRun() const override;
    bool setLastRun(const SyncRunRecord &run, QString *errorText) override;

private:
    VdirStorePrivate *d;
    mutable std::optional<SyncRunRecord> m_lastRun; // read at the first ask
};

class VdirStorePrivate
{
public:
    explicit VdirStorePrivate(const QString &path) : root(path), stateStore(this) { }
    ~VdirStorePrivate();

    QString statePath() const;
    // The folder of the collection `key`, empty when the state has none.
    QString folderOf(const QString &key) const;
    QString pathOf(const QString &key, const QString &id) const;
    // The hash of the regular file at `path` (stamp cache first); nothing
    // when there is none or it cannot be read.
    std::optional<QByteArray> hashOf(const QString &key, const QString &path);
    // What the engine's href becomes as the state keys it, and back.
    static QString keyOfHref(const QString &collectionKey, const QString &href);
    static QString hrefOfKey(const QString &collectionKey, const QString &itemKey);
    Vdir::Journal &journal(const QString &key);
    // A folder name for a new collection.
    QString folderFor(const QString &key, const DavUrl &url);
    void indexFolders();
    // Forgets everything a run kept in memory, the lock aside (reopen()).
    void forgetRun();
    // What open() does once the folder is locked: the state loaded (or
    // started afresh with `rebuildState`), leftovers of a run that died removed.
    bool load(bool rebuildState, QString *errorText);
    bool writeMetadata(const QString &folder, const QString &key, const DavUrl &url,
        const QString &displayName, const QString &color, const QString &oldDisplayName,
        const QString &oldColor, QString *error);

    struct Seen
    {
        VdirFiles::Stamp stamp;
        QByteArray hash;
    };

    QString root;
    bool readOnly = false; // opened for a dry run
    int lockFd = -1;
    Vdir::State state;
    VdirStateStore stateStore;
    std::unordered_map<std::string, std::unique_ptr<Vdir::Journal>> journals;
    VdirFiles::Batch batch;
    QHash<QString, QByteArray> stagedHashes; // target path -> hash
    QHash<QString, QString> stagedIds; // "folder/name" -> id
    QSet<QString> stagedNames; // target paths
    QSet<QString> removedIn; // folders that lost a file since the last commit
    QSet<QString> notPlaced; // paths whose files a commit could not put in place
    // The case-folded file names the collection's items have or were given
    // in this run, for new names that clash with none.
    QSet<QString> &namesInUse(const QString &key);
    QHash<QString, QSet<QString>> usedNames;
    // The name of an item file in `folder` that the state does not know and
    // that holds content hashing to `hash` (each taken once); empty if none.
    QString untrackedWith(const QString &key, const QString &folder, const QByteArray &hash);
    QHash<QString, QHash<QByteArray, QString>> untracked; // by collection key: hash -> name
    QHash<QString, Seen> seen; // path -> what it held when last read or written
    QSet<QString> unnamable; // paths of files whose names are not UTF-8
    // Collections first synced by this run: their folders appear whole,
    // renamed into place from a hidden one at a commit.
    struct NewFolder
    {
        QString folder; // the name it will have
        QString staging; // the hidden folder its files go to meanwhile; empty before the first
        DavUrl url;
        QString displayName;
        QString color;
        bool settled = false; // its sync ended: it appears even when empty
        // A folder of that name was there already (the state lost, a user's
        // folder): its files go straight in, its metadata once it settled.
        bool existing = false;
    };
    QHash<QString, NewFolder> newFolders; // by collection key
    // The new collections whose sync has not ended: no save records them
    // yet, as a state that named their items while their folders are not
    // there would take them for deleted here after a kill. (One that ended
    // either appeared or lost what the state learnt of it.)
    QSet<QString> waitingCollections() const;
    // Drops what a new folder's staging folder holds, and what the state
    // learnt of it: none of it reached its place.
    void discardNewFolder(const QString &key);
    // Where files of the collection `key` are written now (a new folder's
    // staging folder), made if need be; empty with the reason.
    QString writingFolder(const QString &key, QString *error);
    // Renames the staging folders into place.
    bool placeNewFolders(QString *error);
    bool foldersIndexed = false;
    QSet<QString> usedFolders; // case-folded
    QHash<QString, QString> untrackedFolders; // collection URL -> folder
};

} // namespace Quenor
