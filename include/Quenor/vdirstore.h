// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#pragma once

#include <Quenor/localstore.h>
#include <Quenor/quenor_export.h>
#include <Quenor/syncstatestore.h>

#include <QString>

#include <memory>

namespace Quenor {

class VdirStorePrivate;

/*
 * A folder of collections as khal, khard and vdirsyncer read it: one
 * folder per collection with the files "displayname" and "color" and a
 * hidden ".collection.json" naming its URL, one ".ics" or ".vcf" file per
 * item. The state is kept in the hidden file ".quenor-sync" beside the
 * folders, with a journal per collection; states written by earlier
 * versions are read.
 *
 * Nothing here follows a symbolic link: a link, a folder or a device where
 * an item should be is the user's, never written through or replaced. An
 * item's revision is the SHA-256 of its bytes; a file is read again only
 * when its size, times or inode moved since it was last hashed, and its
 * stamp is taken before and after each read. New contents go to hidden
 * temporary files in the target's folder and are renamed into place at
 * commit(), after one syncfs for the whole batch. A folder new to the
 * store appears whole: its files are written under their names into a
 * hidden folder that is renamed into place at the commit after its sync
 * ended, so its writes can be discarded until then. Conflict copies are
 * kept below ".conflicts/", at the item's path, with the time they were
 * saved before the extension.
 *
 * open() takes an advisory lock on the folder for the store's lifetime, so a
 * second sync of the same folder is refused while this one runs.
 */
class QUENOR_EXPORT VdirStore : public LocalStore
{
public:
    // The store at `path`; nothing is read or made before open().
    explicit VdirStore(const QString &path);
    ~VdirStore() override;

    // How open() treats the folder.
    enum OpenMode {
        ReadWrite = 0, // creates the folder, locks it, applies the journal and saves the state
        ReadOnly = 1, // makes and changes nothing (a dry run); locks only where a lock file is there
    };
    // Opens the folder: locks it, removes what a run that died left and
    // loads the state (SyncStateStore::load()). With `rebuildState` a
    // state that cannot be read is ignored and rebuilt from the files and
    // the server. False with the reason; `busy` tells that another process
    // holds the lock.
    bool open(OpenMode mode, bool rebuildState, bool *busy, QString *errorText);

    // Starts afresh for another run of a store open()ed before, keeping its
    // lock: forgets what the last run left in memory and loads the state
    // again, with the journals applied and the leftovers of a run that stopped
    // removed, as open() does. For a process that syncs the folder again and
    // again without letting another sync in between. The state store stays
    // the same object. False with the reason.
    bool reopen(QString *errorText);

    // The state store kept beside the folders; valid as long as the store.
    SyncStateStore *stateStore() const;

    // The folder, as given.
    QString path() const;
    // The file name a new item of the collection `key` would get from
    // `nameHint` (the last segment of its URL), as a dry run shows it.
    QString proposedId(const QString &key, const QString &nameHint) const;

    QList<LocalCollection> collections() const override;
    bool addCollection(
        const LocalCollection &collection, LocalCollection *added, QString *errorText) override;
    bool removeCollection(const QString &key, QString *errorText) override;
    bool entries(const QString &key, QList<LocalEntry> *entries, QString *errorText) override;
    Outcome read(const QString &key, const QString &id, QByteArray *data, QByteArray *revision,
        QString *errorText) override;
    Outcome write(const QString &key, QString *id, const QString &nameHint, const QByteArray &data,
        const QByteArray &expectedRevision, QByteArray *revision, QString *errorText) override;
    Outcome remove(const QString &key, const QString &id, const QByteArray &expectedRevision,
        QString *errorText) override;
    QString keepConflictCopy(
        const QString &key, const QString &id, const QByteArray &data, QString *errorText) override;
    bool commit(QStringList *notCommitted, QString *errorText) override;
    bool canDiscardWrites(const QString &key) const override;
    void discardWrites(const QString &key) override;

private:
    std::unique_ptr<VdirStorePrivate> const d;
};

} // namespace Quenor
