#pragma once

#include "collectionupload.h"
#include "localchanges.h"
#include "syncreport.h"
#include "syncstate.h"

#include "../jobrunner.h"

#include <Quenor/davcollection.h>
#include <Quenor/davitemfetchjob.h>
#include <Quenor/davitemsfetchjob.h>
#include <Quenor/davitemslistjob.h>
#include <Quenor/davitemsqueryjob.h>
#include <Quenor/davsynccollectionjob.h>

#include <QDir>
#include <QHash>
#include <QList>
#include <QSet>

#include <functional>

namespace MirrorFiles {
class Batch;
}
class SyncJournal;

/*
 * One collection's part of a sync: list it, fetch what is new or changed,
 * check each body, write it, remove what the server no longer lists.
 *
 * The fewest requests that can tell: nothing at all when the sync token
 * (or, without one, the CTag) the discovery brought is the one stored after
 * the last complete run and every file is still there; one sync-collection
 * report with the stored token otherwise; for a first sync one query that
 * brings the data, written to temporary files as it arrives. The etag
 * listing with multigets (single GETs for GroupDAV) is the fallback when
 * the server refuses those.
 *
 * The mirror changes only on the strength of an answer that was read
 * completely: a failed listing changes nothing, and what a query wrote
 * before it failed is removed again. Only files the state says
 * the tool wrote, still with the content it wrote, are replaced or removed;
 * anything else in the way is the user's and left alone. `synced` is
 * updated with exactly what reached the disk.
 */
class CollectionSync
{
public:
    using Progress = std::function<void(int done, int total)>;
    struct Mode
    {
        bool forceDelete = false;
        // Local edits, new files and deletions go to the server first; only
        // for a collection synced before (its first sync only downloads).
        bool twoWay = false;
        bool knownBefore = false;
        bool dryRun = false; // the report's plan says what would happen; nothing changes
        CollectionUpload::Policy policy = CollectionUpload::Policy::Server;
    };

    CollectionSync(const QDir &root, const Quenor::DavCollection &collection, SyncedCollection &synced,
        CollectionReport &report, SyncJournal &journal, const Mode &mode, Progress progress);

    // Starts the sync; `done` is called once it ended, from the event loop.
    // At most one request of it is in flight at a time.
    void start(std::function<void()> done);

    static constexpr int batchSize = 200;

    // Whether the server is still working out this collection's first
    // answer: started, and neither a response of it arrived nor it ended.
    bool awaitingAnswer() const { return m_awaiting; }
    // Called once, when the first response of that answer arrives.
    void setAnswering(std::function<void()> answering) { m_answering = std::move(answering); }

private:
    struct Pending
    {
        QString key;
        SyncedItem entry;
        bool isNew = false;
        bool written = true; // false: the file already held it
    };
    bool unchanged() const;
    bool filesIntact() const;
    void uploaded();
    // Lists and fetches what the server changed; `afterUpload`: the
    // server's listing moved on since the discovery, by this run's changes.
    void download(bool afterUpload);
    // A dry run's plan from the server's changes (`changed`: new or
    // changed there, by key) and the local ones.
    void plan(const QList<Quenor::DavItem> &changed, const QStringList &gone);
    // Whether a listed item is one to fetch (not this run's own upload, not
    // deleted here without the server's deletion).
    bool wanted(const QString &key, const Quenor::DavItem &item) const;
    bool prepareFolder(bool *created);
    void queryAll();
    void queryDone();
    void received(const Quenor::DavItem &item);
    void syncChanges(bool withData);
    void changesDone();
    void listAll();
    void listBySync();
    void listDone();
    // Compares a full listing with the state, fetches what is new or
    // changed, removes what is gone; `token` is stored if all of it made it.
    void listed(const QList<Quenor::DavItem> &items, const QString &token);
    void storeFetched(const QList<Quenor::DavItem> &wanted, const QList<Quenor::DavItem> &fetched,
        const QString &fetchError);
    void reportLeftOut(int notFetched, const QString &fetchError);
    bool guardAgainstEmptying(int gone);
    void finish(const QString &token, const QString &tokenIfIncomplete);
    void complete();
    // Fetches `wanted` (multigets in batches, single GETs for the rest) into
    // m_fetched, then calls `then`.
    void fetch(const QList<Quenor::DavItem> &wanted, std::function<void()> then);
    void fetchNext();
    using Items = QMap<QString, SyncedItem>;
    // The key of the item at `url` in m_synced.items.
    QString keyOf(const QString &url) const;
    QString keyOfUrl(const QUrl &url) const;
    // `key` is listed's key, computed once and shared by every structure
    // that keeps it; `listedUrl` is listed.url().url(), and `known`
    // m_synced.items.lowerBound(key): the callers have them already, and
    // each is dear at one per item. False when nothing of the item was kept.
    bool store(const QString &key, const QUrl &listedUrl, const Quenor::DavItem &listed,
        const Quenor::DavItem &fetched, Items::const_iterator known);
    bool chooseName(const Quenor::DavUrl &itemUrl, const QString &wanted, const QByteArray &hash,
        QString *name, bool *alreadyThere);
    void flush();
    void flushDeferred();
    void stamp(const QDir &folder, SyncedItem &item) const;
    // Takes the items whose files did not reach their place out of the
    // state again (a streamed answer's items go there as they are staged).
    int dropNotCommitted();
    void removeGone(const QStringList &gone);
    void indexUntrackedFiles();
    void writeMetadata();
    void problem(const QString &text);

    QDir m_root;
    Quenor::DavCollection m_collection;
    SyncedCollection &m_synced;
    CollectionReport &m_report;
    SyncJournal &m_journal;
    Mode m_mode;
    bool m_forceDelete = false;
    LocalChanges m_localChanges;
    QSet<QString> m_deletedHere; // m_localChanges.deleted
    std::unique_ptr<CollectionUpload> m_upload;
    bool m_changesWithData = false;
    Progress m_progress;
    QUrl m_collectionUrl; // m_collection.url().url(), which is built anew each time

    QString m_folder; // full path
    QString m_keyPrefix; // what keyOf() strips, as item URLs spell it
    QString m_keyPrefixWithoutUser;
    QSet<QString> m_usedNames;
    QHash<QByteArray, QString> m_untracked; // content hash -> file name, for adopting files
    bool m_indexed = false; // the folder's names were read into m_present
    QSet<QString> m_present;
    std::unique_ptr<MirrorFiles::Batch> m_batch;
    QList<Pending> m_pending;
    bool m_writesFailed = false;
    int m_notWritten = 0;
    // While a query streams: nothing is renamed before the whole answer
    // was read. Its items go to m_synced.items (empty before, and saved only
    // after the end) as they are staged, and leave it again when their files
    // do not reach their place.
    bool m_deferred = false;
    int m_received = 0;
    int m_storedDeferred = 0;
    QSet<QString> m_receivedNotStored; // so that a repeated href counts once
    QList<Quenor::DavItem> m_withoutData; // listed by the query without a body
    QHash<QString, int> m_refused; // reason -> count
    int m_foreign = 0;

    std::function<void()> m_done;
    bool m_awaiting = false;
    std::function<void()> m_answering;
    QString m_storedToken;
    CollectionReport m_before; // to go back to when a query fails
    bool m_createdFolder = false;
    JobPtr<Quenor::DavItemsQueryJob> m_query;
    JobPtr<Quenor::DavSyncCollectionJob> m_changes;
    JobPtr<Quenor::DavItemsListJob> m_list;
    JobPtr<Quenor::DavItemsFetchJob> m_multiget;
    JobPtr<Quenor::DavItemFetchJob> m_get;
    // fetch()
    QList<Quenor::DavItem> m_wanted;
    QList<Quenor::DavItem> m_fetched;
    QList<Quenor::DavItem> m_single; // left for one GET each
    qsizetype m_nextBatch = 0;
    QString m_fetchError;
    std::function<void()> m_fetchDone;
};
