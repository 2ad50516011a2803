#pragma once

#include <Quenor/davitem.h>
#include <Quenor/davurl.h>

#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>

// One item of the local mirror (kept by its itemKey()): the etag as last
// fetched, the file it was written to and a hash of what was written there
// (the file is ours only while it holds that). Kept small: a mirror holds
// one of these per item in memory.
struct SyncedItem
{
    QByteArray etag; // UTF-8: half the size of the text for the ASCII that etags are
    QString fileName; // usually the key itself, and then sharing its text
    QByteArray contentHash; // raw SHA-256; empty in states of older versions until checked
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
    QMap<QString, SyncedCollection> collections; // by collection key
    QMap<int, SyncedDiscovery> discoveries; // by Quenor::Protocol
};
