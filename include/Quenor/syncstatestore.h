// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#pragma once

#include <Quenor/davurl.h>
#include <Quenor/enums.h>
#include <Quenor/quenor_export.h>

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

namespace Quenor {

/*
 * What the engine knew of one item when it last synced it: a plain struct,
 * copied freely.
 *
 * An item with `pending` set is an intent: the engine chose `href` for a new
 * local item and is about to send it there (or sent it and lost the answer).
 * The next run finds it again and sends to the same URL, so a lost answer
 * never makes a second copy on the server.
 */
struct SyncItemState
{
    // The item's URL, as DavUrl::toDisplayString() gives it (without user
    // information).
    QString href;
    // The local store's id of the item (LocalEntry::id).
    QString localId;
    // The etag the server gave for the content both sides had, exactly as
    // sent (quotes kept); empty for an intent.
    QByteArray etag;
    // The local store's revision of that content (LocalEntry::revision).
    QByteArray revision;
    // The item's UID; empty where it was not learnt (states of older versions).
    QString uid;
    // An intent: chosen, not confirmed by the server.
    bool pending = false;
    // Sent, and answered with `etag`, but no listing (or GET) has shown the
    // item since: until one does, its absence or other content there is not
    // taken for a change made on the server.
    bool unconfirmed = false;
    // The local revision the server refused (a 4xx other than a conflict);
    // it is not sent again until the content changes. Empty when none was.
    QByteArray refused = {};
};

/*
 * What the engine knew of one collection: a plain struct, copied freely.
 */
struct SyncCollectionState
{
    // The collection's key: its URL's DavUrl::toDisplayString().
    QString key;
    // Its URL, without user information.
    DavUrl url;
    // Where the local store keeps it (LocalCollection::location).
    QString location;
    // Its metadata as last synced.
    QString displayName;
    QString color; // as the server gave it, or empty
    // The CTag and sync token the collection had when both sides last
    // matched completely; empty when a run left anything out, so that the
    // next one lists again.
    QString ctag; // the CTag, or empty
    QString syncToken; // the sync token, or empty
};

/*
 * The home sets a discovery found for one protocol, and as whom: a plain
 * struct. A later run lists below them directly while it syncs as the same
 * user.
 */
struct SyncHomeSets
{
    QString user; // the user name of the URL synced from
    QStringList homeSets; // absolute URLs without user information
};

/*
 * How the last sync of an account ended, for a user who asks later without
 * contacting the server: a plain struct, copied freely.
 */
struct SyncRunRecord
{
    // The outcome of the run as a whole.
    enum Result {
        Complete = 0, // every chosen collection was synced whole
        Incomplete = 1, // some collections, items or discoveries failed or were left out
        Failed = 2, // the run failed as a whole (see errorText)
    };
    QDateTime finished; // when it ended, UTC; invalid when no run was recorded
    Result result = Complete; // how it ended
    int collections = 0; // collections synced or removed
    int conflicts = 0; // items changed on both sides
    int skipped = 0; // items left out
    int failed = 0; // items that failed
    QString errorText; // Failed: why; translated
};

/*
 * Where the sync engine keeps what it knew at the last sync (etags, CTags,
 * sync tokens, home sets, the local revisions of the items) and its journal.
 * VdirStore brings one kept in a file beside the folders; an application
 * that keeps its items in a database may keep this in the same database,
 * in the same transaction as its items.
 *
 * Changes are made in memory and kept at save(). A change made with
 * Journaled is also appended at once to a journal that survives a kill of
 * the process (and save() need not come): the engine journals every change
 * the server confirmed and every intent before its request goes out, so a
 * run killed in between neither sends a change twice nor forgets one it
 * made. load() applies what the journal holds.
 *
 * All functions run on the thread of the sync job, one at a time.
 */
class QUENOR_EXPORT SyncStateStore
{
public:
    // When a change is kept.
    enum Durability {
        AtSave = 0, // at the next save()
        Journaled = 1, // at once, in the journal (and at the next save())
    };

    SyncStateStore();
    virtual ~SyncStateStore();
    SyncStateStore(const SyncStateStore &) = delete;
    SyncStateStore &operator=(const SyncStateStore &) = delete;

    // Reads the state and applies the journal. A store that holds nothing
    // yet is an empty state; a damaged one is an error (taken for empty it
    // would leave every item untracked). False with the reason.
    virtual bool load(QString *errorText) = 0;
    // Keeps every change made since the last save(); the journal's records
    // may go once it holds them. False with the reason.
    virtual bool save(QString *errorText) = 0;

    ///@{
    // The URL synced from, without user information; empty before a first
    // sync.
    virtual QString source() const = 0;
    virtual void setSource(const QString &source) = 0;
    ///@}
    ///@{
    // Whether local changes stay unsent (a one-way copy of the server).
    virtual bool readOnly() const = 0;
    virtual void setReadOnly(bool readOnly) = 0;
    ///@}

    // The home sets last found for `protocol`; empty when none were.
    virtual SyncHomeSets homeSets(Protocol protocol) const = 0;
    // Replaces them; an empty list forgets them.
    virtual void setHomeSets(Protocol protocol, const SyncHomeSets &homeSets) = 0;

    // The keys of the collections synced before.
    virtual QStringList collectionKeys() const = 0;
    // The collection `key`; false when it was not synced before.
    virtual bool collection(const QString &key, SyncCollectionState *collection) const = 0;
    // Adds or replaces the collection (its items stay).
    virtual void setCollection(const SyncCollectionState &collection) = 0;
    // Forgets the collection and its items.
    virtual void removeCollection(const QString &key) = 0;

    // The items of the collection `key` synced before, intents included.
    virtual QList<SyncItemState> items(const QString &key) const = 0;
    // Adds or replaces the item with `item.href`. False with the reason when
    // a Journaled change could not be journaled (the change is then not
    // made: the engine stops sending).
    virtual bool setItem(
        const QString &key, const SyncItemState &item, Durability durability, QString *errorText)
        = 0;
    // Forgets the item `href`; false as for setItem().
    virtual bool removeItem(
        const QString &key, const QString &href, Durability durability, QString *errorText)
        = 0;

    ///@{
    // How the last run ended; the engine records it as a run ends, once
    // nothing more is saved (a dry run records nothing). Kept at once and
    // apart from save(), so recording it never rewrites the whole state. A
    // store that keeps no record returns an invalid `finished` and accepts
    // the record without keeping it.
    virtual SyncRunRecord lastRun() const;
    virtual bool setLastRun(const SyncRunRecord &run, QString *errorText);
    ///@}

    // Keeps the changes made to the collection `key` (its record, its items,
    // or its removal) as durably as save() would; the engine calls it as
    // each collection's sync ends, and save() once a run ends. A store that
    // keeps collections apart need write only this one. The default calls
    // save(). False with the reason.
    virtual bool saveCollection(const QString &key, QString *errorText);

    ///@{
    // The origins that asked for the credentials in earlier runs, so that a
    // run sends them with its first request there: by origin
    // ("scheme://host:port"), the scheme asked for ("basic" or "digest"),
    // as OrvelIO::credentialSchemes() gives them. Never a secret. Kept at
    // save(). A store that keeps none returns an empty map and accepts a
    // new one without keeping it.
    virtual QMap<QString, QString> credentialSchemes() const;
    virtual void setCredentialSchemes(const QMap<QString, QString> &schemes);
    ///@}
};

} // namespace Quenor
