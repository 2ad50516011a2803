#pragma once

#include <Quenor/davitem.h>
#include <Quenor/davurl.h>

#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>

// What a file looked like when its content was last hashed: while size,
// modification and change times and inode are the same, it still holds that
// content, and a run need not read it to tell whether it was edited. (The
// change time, which no program can set back, catches a write that kept the
// modification time.)
struct FileStamp
{
    qint64 size = -1; // -1: none taken yet
    qint64 modifiedNs = 0;
    qint64 changedNs = 0;
    quint64 inode = 0;

    bool isValid() const { return size >= 0; }
    friend bool operator==(const FileStamp &, const FileStamp &) = default;
};

// One item of the local mirror (kept by its itemKey()): the etag as last
// fetched or stored, the file it is kept in and a hash of what the server
// has of it (the file is unchanged, and ours, only while it holds that).
// Kept small: a mirror holds one of these per item in memory.
struct SyncedItem
{
    QByteArray etag; // UTF-8: half the size of the text for the ASCII that etags are
    QString fileName; // usually the key itself, and then sharing its text
    QByteArray contentHash; // raw SHA-256; empty in states of older versions until checked
    FileStamp stamp; // of the file when it last held contentHash
};

// The key an item is kept by in its collection: its name when its URL lies
// directly below the collection's (as nearly all do), else the whole URL
// (which has a '/', so the two never clash). `url` is the item's
// DavUrl::toDisplayString(); `prefix` and `otherPrefix` the collection's
// as item URLs may spell it (with and without user name), ending in '/'.
QString itemKey(const QString &url, const QString &prefix, const QString &otherPrefix = QString());
// The prefix itemKey() strips: `collectionUrl` ending in '/'.
QString itemKeyPrefix(const QString &collectionUrl);

// One collection of the local mirror and its folder.
struct SyncedCollection
{
    Quenor::DavUrl url; // without user information
    QString folder;
    QString displayName;
    // The CTag and sync token the collection had when its files last
    // matched the server completely; empty when a run left anything out, so
    // that the next one lists again.
    QString ctag;
    QString syncToken;
    QString color;
    QMap<QString, SyncedItem> items; // by itemKey()
};

// A URL as the state keeps it: without user information.
inline Quenor::DavUrl withoutUserInfo(const Quenor::DavUrl &url)
{
    return Quenor::DavUrl(url.url().adjusted(QUrl::RemoveUserInfo), url.protocol());
}

// Where a protocol's collections were found: a later run lists below the
// home sets directly, as long as it syncs as the same user.
struct SyncedDiscovery
{
    QString user;
    QStringList homeSets; // absolute URLs without user information
};

/*
 * What the last sync left in the folder, so the next one fetches only what
 * changed. Stored next to the collection folders in a hidden file (item and
 * folder names are never hidden, so it cannot clash), written atomically.
 */
class SyncState
{
public:
    static QString fileName(); // ".quenor-sync"

    // A missing file is an empty state. A damaged or unreadable one is an
    // error: taken for empty, it would leave every file untracked.
    bool load(const QString &path, QString *error);
    // Written under a temporary name, made durable, then renamed.
    bool save(const QString &path, QString *error) const;

    QString source; // the URL synced from, without user information
    // A one-way mirror: local edits are never sent. States of versions
    // before two-way sync were all one-way mirrors.
    bool readOnly = false;
    QMap<QString, SyncedCollection> collections; // by collection key
    QMap<int, SyncedDiscovery> discoveries; // by Quenor::Protocol
};
