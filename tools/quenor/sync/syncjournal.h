#pragma once

#include "syncstate.h"

#include <QString>

/*
 * What a collection's uploads changed, recorded the moment the server
 * confirmed each change, before the collection's run ends and the state is
 * saved: a run killed in between neither sends a change twice nor forgets
 * one it made. One append-only file per collection beside the state file;
 * a record torn by the kill is dropped whole. Applied to the state by the
 * next run, and removed once the state holds it.
 *
 * Records are written, not synced: after a kill the kernel still has them.
 * What a power failure takes back the next run meets as a change on both
 * sides, which it keeps both of.
 */
class SyncJournal
{
public:
    SyncJournal(const QString &root, const QString &collectionKey);
    ~SyncJournal();
    SyncJournal(const SyncJournal &) = delete;
    SyncJournal &operator=(const SyncJournal &) = delete;

    // The item is now `item` (nullptr: gone). False with the reason when it
    // could not be recorded.
    bool record(const QString &itemKey, const SyncedItem *item, QString *error);
    // The state holds everything recorded: the file goes.
    void remove();

    // Applies the records every journal in `root` holds to `state`; whether
    // there were any (the state must then be saved, and removeAll() called).
    static bool replayAll(const QString &root, SyncState &state);
    static void removeAll(const QString &root);

private:
    QString m_path;
    QString m_collectionKey;
    int m_fd = -1;
};
