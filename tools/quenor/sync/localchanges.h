#pragma once

#include "syncstate.h"

#include <QString>
#include <QStringList>

#include <optional>

/*
 * What changed in a collection's folder since the last sync: tracked files
 * edited or gone, item files the state does not know. Files are read only
 * where their stamp (size, modification time, inode) moved since they were
 * last hashed, so an untouched mirror costs one stat per item and one
 * listing per folder. A file moved to a new name is no deletion and new
 * item, but the same item under another name.
 */
struct LocalChanges
{
    QStringList edited; // item keys
    QStringList deleted; // item keys
    QStringList added; // file names
    QStringList moved; // item keys whose files took another name (the state has it already)
    QStringList unnamable; // new item files whose names are not UTF-8 (as shown), which cannot be kept
    int tracked = 0; // items the state knows

    bool isEmpty() const
    {
        return edited.isEmpty() && deleted.isEmpty() && added.isEmpty() && unnamable.isEmpty();
    }
};

// `extension` is what a new item file of the collection ends in (".ics",
// ".vcf"); empty: either. Stamps of files found unchanged, and the names of
// moved ones, are brought up to date in `synced`.
LocalChanges findLocalChanges(const QString &folder, SyncedCollection &synced, const QString &extension);

// The stamp of the regular file at `path`, or nothing (gone, a link, a folder).
std::optional<FileStamp> stampOf(const QString &path);
std::optional<FileStamp> stampOf(int fd);
