// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#pragma once

#include <Quenor/davurl.h>
#include <Quenor/quenor_export.h>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace Quenor {

/*
 * One item as a local store holds it: a plain struct, copied freely.
 */
struct LocalEntry
{
    // The store's own name for the item (a file name, a row id): the same for
    // as long as the item stays where it is.
    QString id;
    // Changes whenever the item's content changes (a content hash, a row
    // version); empty only for an entry that could not be looked at.
    QByteArray revision;
    // The item's UID (iCalendar UID, vCard UID) where the store knows it
    // cheaply; empty otherwise, and the engine reads the item to learn it
    // when it needs it.
    QString uid;
};

/*
 * A collection as a local store keeps it, with the metadata it shows the
 * user: a plain struct, copied freely.
 */
struct LocalCollection
{
    // The collection's key: its URL's DavUrl::toDisplayString(), the URL
    // without user information.
    QString key;
    // The server's URL of the collection, without user information.
    DavUrl url;
    // Where the store keeps it, for the user: a folder name, a table row.
    QString location;
    // The collection's display name and colour as the server gave them.
    QString displayName;
    QString color; // "#rrggbb" or "#rrggbbaa", or empty
};

/*
 * Where an application keeps its items: the sync engine reads and writes
 * items only through this interface and never touches a file or a database
 * itself. VdirStore is the one for a folder of files; an application that
 * keeps its items elsewhere subclasses this.
 *
 * Every change is a compare-and-swap on the revision the engine last saw,
 * so an edit another program made meanwhile is never overwritten: the store
 * answers RevisionMismatch and leaves the item as it is. Writes and
 * removals need not be durable before commit() returns; a store may stage
 * them and put them in place there.
 *
 * All functions run on the thread of the sync job, one at a time. Texts
 * put in `errorText` are shown to the user as they are.
 */
class QUENOR_EXPORT LocalStore
{
public:
    // The outcome of a change.
    enum Outcome {
        Done = 0, // carried out (for a staged change: once commit() returns true)
        RevisionMismatch = 1, // the item is not at the revision expected: changed meanwhile, left alone
        Missing = 2, // the item is not there (deleted meanwhile), nothing was written
        NotOurs = 3, // what is in the item's place is no item of the store (a link, a folder), left alone
        Failed = 4, // the store could not do it (full disk, no permission); see the error text
    };

    LocalStore();
    virtual ~LocalStore();
    LocalStore(const LocalStore &) = delete;
    LocalStore &operator=(const LocalStore &) = delete;

    // The collections the store holds.
    virtual QList<LocalCollection> collections() const = 0;
    // Adds `collection`, or updates the metadata of the one with its key.
    // When it is new and `collection.location` is empty, the store chooses
    // one; the collection as kept goes to `added`. False with the reason.
    virtual bool addCollection(const LocalCollection &collection, LocalCollection *added, QString *errorText)
        = 0;
    // Removes the collection `key` once it holds no items the engine
    // did not remove; anything else in it stays. False with the reason.
    virtual bool removeCollection(const QString &key, QString *errorText) = 0;

    // Every entry of the collection `key`, with its revision. False with the
    // reason when the collection cannot be listed (the engine then changes
    // nothing there).
    virtual bool entries(const QString &key, QList<LocalEntry> *entries, QString *errorText) = 0;
    // Reads the item `id` of the collection `key`: its bytes and the revision
    // that belongs to exactly those bytes (an item edited while it was read
    // is read again or reported Failed, never given with another revision).
    virtual Outcome read(
        const QString &key, const QString &id, QByteArray *data, QByteArray *revision, QString *errorText)
        = 0;
    // Writes `data` as the item `id`, only if it is at `expectedRevision`;
    // an empty `expectedRevision` writes only where no item is. An empty `id`
    // is a new item: the store chooses its id from `nameHint` (the last
    // segment of the item's URL) and gives it back in `id`. The new revision
    // goes to `revision`.
    virtual Outcome write(const QString &key, QString *id, const QString &nameHint, const QByteArray &data,
        const QByteArray &expectedRevision, QByteArray *revision, QString *errorText)
        = 0;
    // Removes the item `id` only if it is at `expectedRevision`.
    virtual Outcome remove(
        const QString &key, const QString &id, const QByteArray &expectedRevision, QString *errorText)
        = 0;
    // Keeps `data`, the version of the item `id` that lost a conflict, where
    // the user finds it and no reader takes it for an item; never replaces an
    // earlier copy. Where it was kept, for the user, or empty with the reason.
    virtual QString keepConflictCopy(
        const QString &key, const QString &id, const QByteArray &data, QString *errorText)
        = 0;

    // Makes every change since the last commit durable and visible. False
    // with the reason when that failed; `notCommitted` then names the ids of
    // the changes that did not take place (they count as not done).
    virtual bool commit(QStringList *notCommitted, QString *errorText) = 0;

    // Whether the writes to the collection `key` stay out of sight, and can
    // be dropped with discardWrites(), until the engine records the end of
    // the collection's sync (SyncStateStore::setCollection()) and commits,
    // whatever other collections commit meanwhile. Then the engine writes
    // the items of a first listing while the listing still arrives, drops
    // them if it fails, and commits them once at the end. VdirStore says so
    // for a collection new to it (its folder appears whole). The default is
    // false: the engine then writes only once the whole listing was read,
    // and commits in batches.
    virtual bool canDiscardWrites(const QString &key) const;
    // Drops every write to the collection `key` not yet committed, as if it
    // had never been asked for; other collections' writes stay. Called only
    // where canDiscardWrites() said so. The default does nothing.
    virtual void discardWrites(const QString &key);
};

} // namespace Quenor
