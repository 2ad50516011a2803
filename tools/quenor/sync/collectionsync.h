#pragma once

#include "syncreport.h"
#include "syncstate.h"

#include <Quenor/davcollection.h>

#include <QDir>
#include <QHash>
#include <QList>
#include <QSet>

#include <functional>

namespace MirrorFiles {
class Batch;
}

/*
 * One collection's part of a sync: list it, fetch what is new or changed,
 * check each body, write it, remove what the server no longer lists.
 *
 * The mirror changes only on the strength of a listing that was read
 * completely: a failed listing changes nothing. Only files the state says
 * the tool wrote, still with the content it wrote, are replaced or removed;
 * anything else in the way is the user's and left alone. `synced` is
 * updated with exactly what reached the disk.
 */
class CollectionSync
{
public:
    using Progress = std::function<void(int done, int total)>;

    CollectionSync(const QDir &root, const Quenor::DavCollection &collection, SyncedCollection &synced,
        CollectionReport &report, bool forceDelete, Progress progress);

    void run();

    static constexpr int batchSize = 200;

private:
    struct Pending
    {
        QString key;
        SyncedItem entry;
        bool isNew = false;
    };

    QList<Quenor::DavItem> fetch(const QList<Quenor::DavItem> &wanted, QString *error);
    void store(const Quenor::DavItem &listed, const Quenor::DavItem &fetched);
    bool chooseName(
        const QString &key, const QString &wanted, const QByteArray &hash, QString *name, bool *alreadyThere);
    void flush();
    void removeGone(const QStringList &gone);
    void indexUntrackedFiles();
    void writeMetadata();
    void problem(const QString &text);

    QDir m_root;
    Quenor::DavCollection m_collection;
    SyncedCollection &m_synced;
    CollectionReport &m_report;
    bool m_forceDelete = false;
    Progress m_progress;

    QString m_folder; // full path
    QSet<QString> m_usedNames;
    QHash<QByteArray, QString> m_untracked; // content hash -> file name, for adopting files
    std::unique_ptr<MirrorFiles::Batch> m_batch;
    QList<Pending> m_pending;
    bool m_writesFailed = false;
    int m_notWritten = 0;
};
