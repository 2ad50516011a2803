#pragma once

#include "syncstate.h"

#include <Quenor/davcollection.h>
#include <Quenor/enums.h>

#include <QDir>
#include <QList>
#include <QSet>
#include <QString>
#include <QUrl>

/*
 * Mirrors the collections below a URL into a folder: one folder per
 * collection with a metadata file, one file per item, and the state file
 * with the etags. Each run lists every collection once and fetches only new
 * and changed items (multiget in batches; single GETs where the dialect has
 * no multiget); items gone on the server are removed locally. Files are
 * written under a temporary name and renamed, and the state is saved after
 * each collection, so an interrupted run loses nothing.
 */
class Syncer
{
public:
    struct CollectionReport
    {
        QString url;
        QString folder;
        QString displayName;
        int added = 0;
        int changed = 0;
        int deleted = 0;
        QString error; // empty when the collection synced
    };

    Syncer(const QUrl &url, const QList<Quenor::Protocol> &protocols, const QString &dir);

    // False when the whole sync could not start (folder, discovery); the
    // reason is in errorText(). Per-collection failures are in reports().
    bool run();

    QString errorText() const { return m_error; }
    QList<CollectionReport> reports() const { return m_reports; }

    static constexpr int batchSize = 200;

private:
    bool syncCollection(
        const Quenor::DavCollection &collection, SyncedCollection &synced, CollectionReport &report);
    QList<Quenor::DavItem> fetchItems(
        const Quenor::DavUrl &collectionUrl, const QList<Quenor::DavItem> &wanted, QString *error);
    bool writeItem(SyncedCollection &synced, QSet<QString> &usedNames,
        const Quenor::DavCollection &collection, const Quenor::DavItem &listed,
        const Quenor::DavItem &fetched, QString *error);
    void removeItem(SyncedCollection &synced, const QString &key);
    void removeCollection(const QString &key, CollectionReport &report);
    QString folderFor(const QString &key, const QUrl &url);
    bool writeMetadata(
        const SyncedCollection &synced, const Quenor::DavCollection &collection, QString *error);
    bool saveState(QString *error);
    void showProgress(int done, int total);

    QUrl m_url;
    QList<Quenor::Protocol> m_protocols;
    QDir m_dir;
    SyncState m_state;
    QString m_error;
    QList<CollectionReport> m_reports;
    int m_collectionIndex = 0;
    int m_collectionCount = 0;
};
