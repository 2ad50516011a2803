#pragma once

#include "localchanges.h"
#include "syncreport.h"
#include "syncstate.h"

#include "../jobrunner.h"

#include <Quenor/davcollection.h>
#include <Quenor/davitem.h>
#include <Quenor/davitemcreatejob.h>
#include <Quenor/davitemdeletejob.h>
#include <Quenor/davitemfetchjob.h>
#include <Quenor/davitemmodifyjob.h>

#include <QList>
#include <QSet>
#include <QString>
#include <QUrl>

#include <functional>

class SyncJournal;

/*
 * The upload half of a two-way sync of one collection: local edits go out
 * with If-Match of the etag the state holds, new files with
 * If-None-Match: *, deletions with If-Match; one request at a time. A 412
 * is never answered with an overwrite: the version that loses is saved
 * under .conflicts first, whichever side keeps its own. Every change the
 * server confirmed goes into the state and the journal at once.
 */
class CollectionUpload
{
public:
    enum class Policy {
        Server, // the server's version stays, the local one is kept aside
        Local, // the local version is sent over the server's
    };
    struct Settings
    {
        QString root; // the sync folder
        QString folder; // the collection's, relative to root
        Policy policy = Policy::Server;
        bool forceDelete = false;
        // The state's key of the item at a URL, and the URL of a key.
        std::function<QString(const QUrl &)> keyOfUrl;
        std::function<QUrl(const QString &)> urlOfKey;
    };

    CollectionUpload(const Quenor::DavCollection &collection, SyncedCollection &synced,
        CollectionReport &report, SyncJournal &journal, Settings settings);

    // Sends `changes`; `done` is called from the event loop once all went.
    // False (and nothing sent) when the deletion guard stops the
    // collection; the reason is then the report's error.
    bool start(const LocalChanges &changes, std::function<void()> done);

    // Whether the server confirmed any change (its listing moved on).
    bool sentAny() const { return m_sentAny; }
    // Deleted here without the server's deletion: not to be fetched again.
    const QSet<QString> &unsentDeletions() const { return m_unsentDeletions; }
    // The journal could not be written: nothing more may be sent or changed.
    bool broken() const { return m_broken; }

private:
    struct Task
    {
        enum Kind { Edit, Delete, Create } kind;
        QString key; // Edit, Delete
        QString fileName; // Create
    };
    void next();
    void edit(const QString &key);
    void editDone(const QString &key, const QByteArray &data, const FileStamp &stamp);
    // Sends the local version over the server's, whose copy is kept in `copy`.
    void sendOver(const QString &key, const QByteArray &data, const FileStamp &stamp,
        const Quenor::DavItem &server, const QString &copy);
    void remove(const QString &key);
    void removeDone(const QString &key);
    // Sends a new item to `url` (`again`: the edited item `key`, gone
    // there); at a place taken, looks whether it is this one, and else
    // offers a fresh place unless `lastPlace`.
    void create(const QString &fileName, const QString &key, const QUrl &url, const QByteArray &data,
        const FileStamp &stamp, bool again, bool lastPlace);
    void createRefused(const QString &fileName, const QUrl &url, const QByteArray &data,
        const FileStamp &stamp, bool lastPlace);

    // The local file, checked for upload; false when it was not (counted).
    bool readForUpload(const QString &fileName, QByteArray *data, FileStamp *stamp);
    QString contentType(const QString &fileName) const;
    QUrl newItemUrl(const QString &fileName, bool unique) const;
    // Records the item's new state; false (and the run stopped) when the
    // journal cannot be written.
    bool confirm(const QString &key, const SyncedItem *item);
    // The server's version into the mirror file; false with a problem noted.
    bool placeServerVersion(
        const QString &fileName, const Quenor::DavItem &server, bool replace, const QByteArray &expectedHash);
    // Records that the item `key` is now `content` in `fileName`, as the
    // server has it at `etag`.
    void keep(const QString &key, const QString &fileName, const QString &etag, const QByteArray &content,
        const FileStamp &stamp);
    QString keepAside(const QString &fileName, const QByteArray &data);
    void failed(const QString &what, const QString &why);
    QString path(const QString &fileName) const;
    QString shown(const QString &fileName) const; // folder/name, for the user

    Quenor::DavCollection m_collection;
    SyncedCollection &m_synced;
    CollectionReport &m_report;
    SyncJournal &m_journal;
    Settings m_settings;
    QString m_folderPath;
    QList<Task> m_tasks;
    qsizetype m_next = 0;
    std::function<void()> m_done;
    bool m_inNext = false;
    bool m_again = false;
    bool m_sentAny = false;
    bool m_broken = false;
    QSet<QString> m_unsentDeletions;
    JobPtr<Quenor::DavItemModifyJob> m_modify;
    JobPtr<Quenor::DavItemCreateJob> m_create;
    JobPtr<Quenor::DavItemDeleteJob> m_delete;
    JobPtr<Quenor::DavItemFetchJob> m_fetch;
};
