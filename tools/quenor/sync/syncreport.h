#pragma once

#include <QString>
#include <QStringList>

// What a run did to one collection, for the closing lines and --json.
struct CollectionReport
{
    QString url;
    QString folder;
    QString displayName;
    int added = 0;
    int changed = 0;
    int deleted = 0;
    int skipped = 0; // left alone on purpose: the user's files, links, other servers
    int failed = 0; // could not be fetched, checked, written or sent
    // Sent to the server (two-way sync).
    int serverNew = 0;
    int serverChanged = 0;
    int serverDeleted = 0;
    int conflicts = 0; // changed on both sides: one version kept in place, the other under .conflicts
    QStringList conflictCopies; // saved losing versions, relative to the sync folder
    QStringList notices; // what the user should know of that is no failure (conflicts, items sent again)
    QStringList plan; // a dry run's "would ..." lines
    // Why the collection as a whole was left as it was (listing failed,
    // deletion guard); empty when it was synced.
    QString error;
    QStringList problems; // one line per skipped or failed group of items
    int requests = 0; // sent for this collection
    qint64 bytesReceived = 0; // answer bodies, as received

    bool complete() const { return error.isEmpty() && skipped == 0 && failed == 0; }
};
