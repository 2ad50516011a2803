#pragma once

#include "collectionupload.h"
#include "syncreport.h"
#include "syncstate.h"

#include <Quenor/davcollection.h>
#include <Quenor/davcollectionsfetchjob.h>
#include <Quenor/enums.h>

#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QUrl>

/*
 * Mirrors the collections below a URL into a folder: one folder per
 * collection with a metadata file, one file per item, and the state file
 * with etags and content hashes (see CollectionSync for one collection).
 *
 * The home sets a discovery found are kept in the state: a later run lists
 * below them directly (one request each) and discovers afresh only when
 * that fails, the user changed, or --rediscover asks for it.
 *
 * Up to four collections are synced side by side; the state is saved
 * after each one that ends.
 *
 * A collection folder goes only when a discovery of its protocol completed
 * without error and no longer names it; a run never touches collections of
 * protocols it was not asked for. A run that would remove every collection
 * of a protocol stops and asks for --force-delete.
 */
class Syncer
{
public:
    struct Options
    {
        enum class Direction { Recorded, ReadOnly, TwoWay };
        bool forceDelete = false;
        bool rebuildState = false;
        bool rediscover = false; // look the home sets up again
        // What the state recorded unless given; a new folder is two-way.
        Direction direction = Direction::Recorded;
        bool dryRun = false;
        CollectionUpload::Policy policy = CollectionUpload::Policy::Server;
    };

    Syncer(const QUrl &url, const QList<Quenor::Protocol> &protocols, const QString &dir,
        const Options &options);

    // False when the sync could not start or could not finish its own
    // bookkeeping (lock, state, discovery of every protocol); the reason is
    // in errorText(). What happened to each collection is in reports().
    bool run();

    QString errorText() const { return m_error; }
    QList<CollectionReport> reports() const { return m_reports; }
    // Whether the run sent local changes (the folder's recorded mode, or
    // the one given).
    bool twoWay() const { return !m_state.readOnly; }
    // Problems of the run beyond single collections (a protocol's discovery).
    QStringList problems() const { return m_problems; }

private:
    bool prepare();
    QList<Quenor::DavCollection> discover(QList<Quenor::Protocol> *complete);
    QStringList knownHomeSets(Quenor::Protocol protocol) const;
    // Which of CTag and sync token the discovery asks for.
    Quenor::DavCollectionsFetchJob::ChangeMarkers changeMarkers() const;
    // Whether any was removed.
    bool removeGoneCollections(const QSet<QString> &seen, const QList<Quenor::Protocol> &complete);
    void removeCollection(const QString &key, CollectionReport &report);
    void indexFolders();
    QString folderFor(const Quenor::DavCollection &collection);
    void adoptMissingHashes();
    bool saveState();
    void showProgress(int index, int done, int total);
    QElapsedTimer m_progressShown;

    QUrl m_url;
    QList<Quenor::Protocol> m_protocols;
    QDir m_dir;
    Options m_options;
    SyncState m_state;
    QString m_error;
    QStringList m_problems;
    QList<CollectionReport> m_reports;
    QSet<QString> m_usedFolders; // case-folded folder names taken
    QHash<QString, QString> m_untrackedFolders; // collection URL -> folder the state does not know
    int m_collectionCount = 0;
    // Collections synced side by side: each has at most one request in
    // flight, so this bounds the requests to the server too. Two, not more:
    // Xandikos gains up to 1.9x from two and nothing from four, while
    // Radicale, which serves one request at a time, slows down by a third
    // to two thirds with four. Of those, only one at a time waits for the
    // server to begin its answer (see run()).
    static constexpr int maxParallel = 2;
};
