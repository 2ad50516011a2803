// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#pragma once

#include <Quenor/collectionsyncjob.h>

#include <QString>
#include <QStringList>

// What a run did to one collection, as the tool prints it: the closing
// lines, --json, and the lines of a dry run's plan.
struct CollectionReport
{
    QString url;
    QString folder;
    QString displayName;
    int added = 0;
    int changed = 0;
    int deleted = 0;
    int skipped = 0;
    int failed = 0;
    int serverNew = 0;
    int serverChanged = 0;
    int serverDeleted = 0;
    int conflicts = 0;
    QStringList conflictCopies; // relative to the sync folder
    QStringList notices; // what the user should know of that is no failure
    QStringList plan; // a dry run's "would ..." lines
    QString error; // why the collection as a whole was left as it was
    QStringList problems; // one line per skipped or failed group of items
    int requests = 0;
    qint64 bytesReceived = 0;

    bool complete() const { return error.isEmpty() && skipped == 0 && failed == 0; }
};

// The tool's words for what the library did to a collection.
CollectionReport reportOf(const Quenor::CollectionSyncResult &result, bool dryRun);
