// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#pragma once

#include "vdirfiles_p.h"

#include <Quenor/davurl.h>

#include <QHash>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

/*
 * The folder store's state (what the last sync left, so that the next one
 * fetches only what changed) and its journals (what the server confirmed
 * since the state was saved). The file ".quenor-sync" holds what belongs to
 * the whole account, and each collection has a file of its own in
 * ".quenor-sync.d/", so that a run writes only the collections that
 * changed. Versions 2 to 10 kept the collections in ".quenor-sync" as well;
 * they are read, 11 is written.
 */
namespace Quenor::Vdir {

// One item, kept by its item key (see itemKey()).
struct Item
{
    QByteArray etag; // UTF-8
    QString fileName;
    QByteArray contentHash; // raw SHA-256; empty in states of old versions until checked
    VdirFiles::Stamp stamp; // of the file when it last held contentHash
    QString uid;
    bool pending = false; // an intent: the URL chosen for a new item, not confirmed
    bool unconfirmed = false; // sent, not yet shown back by a listing
    QByteArray refused = {}; // the content hash of a version the server refused
};

struct Collection
{
    DavUrl url; // without user information
    QString folder;
    QString displayName;
    QString ctag;
    QString syncToken;
    QString color;
    QMap<QString, Item> items; // by item key
};

struct Discovery
{
    QString user;
    QStringList homeSets;
};

// The key an item is kept by: its name when its URL lies directly below
// the collection's (as nearly all do), else the whole URL (which has a '/',
// so the two never clash). `prefix` and `otherPrefix` end in '/'.
QString itemKey(const QString &url, const QString &prefix, const QString &otherPrefix = QString());
// `collectionUrl` ending in '/'.
QString itemKeyPrefix(const QString &collectionUrl);

struct State
{
    static QString fileName(); // ".quenor-sync"
    // The folder beside it ("<path>.d") that holds one file per collection.
    static QString collectionsFolder(const QString &path);
    // The name of the file of collection `key` in that folder.
    static QString collectionFileName(const QString &key);

    // A missing file is an empty state; a damaged or unreadable one an error.
    bool load(const QString &path, QString *error);
    // Writes what differs from the files as they were read or last written
    // (each under a temporary name, made durable, then renamed): the
    // collections' files first, then the file at `path`. Nothing is written
    // when nothing changed. The collections `withheld` are left out (their
    // files, if any, stay as they are): their folders are not in place yet.
    bool save(const QString &path, QString *error, const QSet<QString> &withheld = {});
    // The same for the collection `key` alone (its file, or its removal),
    // and the file at `path` where that changed.
    bool saveCollection(
        const QString &path, const QString &key, QString *error, const QSet<QString> &withheld = {});
    // Forgets everything; the files found at `path` are replaced or removed
    // at the next save.
    void clear(const QString &path);

    QString source;
    bool readOnly = false;
    QMap<QString, Collection> collections; // by collection key
    QMap<int, Discovery> discoveries; // by protocol
    // The origins that asked for the credentials: origin -> scheme, no secret.
    QMap<QString, QString> credentialSchemes;
    quint32 loadedVersion = 0; // of the file read; 0 when there was none

private:
    bool writeHeader(const QString &path, QString *error);
    void listCollectionFiles(const QString &path);

    // What lies on disk, by the hash of its bytes: the collections' files
    // by file name, and the file at `path`. Compared with at each save.
    QHash<QString, QByteArray> m_written;
    QByteArray m_writtenHeader;
    bool m_wholeSave = false; // the next save of a collection saves everything
};

/*
 * What the server confirmed for one collection since the state was saved:
 * one append-only file per collection beside the state file; a record torn
 * by a kill is dropped whole. Records are written, not synced: after a kill
 * the kernel still has them.
 */
class Journal
{
public:
    Journal(const QString &root, const QString &collectionKey);
    ~Journal();
    Journal(const Journal &) = delete;
    Journal &operator=(const Journal &) = delete;

    // The item is now `item` (nullptr: gone).
    bool record(const QString &itemKey, const Item *item, QString *error);
    // The state holds everything recorded: the file goes.
    void remove();

    // Applies every journal in `root` to `state`; whether there were any.
    static bool replayAll(const QString &root, State &state);
    static void removeAll(const QString &root);

private:
    QString m_path;
    QString m_collectionKey;
    int m_fd = -1;
};

} // namespace Quenor::Vdir
