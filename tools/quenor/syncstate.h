#pragma once

#include <Quenor/davitem.h>
#include <Quenor/davurl.h>

#include <QMap>
#include <QString>

// One item of the local mirror: its URL (without user information), etag
// and content type as last fetched, and the file it was written to.
struct SyncedItem
{
    Quenor::DavItem item; // no data kept
    QString fileName;
};

// One collection of the local mirror and its folder.
struct SyncedCollection
{
    Quenor::DavUrl url; // without user information
    QString folder;
    QString displayName;
    QString ctag;
    QString color;
    QMap<QString, SyncedItem> items; // by item key (DavUrl::toDisplayString())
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

    // A missing file is an empty state. A damaged one is reported and
    // leaves the state empty, so the next sync fetches everything again.
    bool load(const QString &path, QString *error);
    bool save(const QString &path, QString *error) const;

    QString source; // the URL synced from, without user information
    QMap<QString, SyncedCollection> collections; // by collection key
};
