// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

/*
 * The file calls of the folder store. Nothing here follows a symbolic link:
 * a link, a folder or a device where an item file should be is the user's,
 * never written through or replaced.
 */
namespace Quenor::VdirFiles {

// What a file looked like when its content was last hashed: while size,
// modification and change times and inode are the same, it still holds that
// content. (The change time, which no program can set back, catches a write
// that kept the modification time.)
struct Stamp
{
    qint64 size = -1; // -1: none taken
    qint64 modifiedNs = 0;
    qint64 changedNs = 0;
    quint64 inode = 0;

    bool isValid() const { return size >= 0; }
    friend bool operator==(const Stamp &, const Stamp &) = default;
};

// QDir(folder).filePath(name), without the cost of making a QDir: called
// for every item.
QString filePath(const QString &folder, const QString &name);

enum class Kind { Missing, File, Other };

// What is at `path`, without following a link; the stamp of a regular file.
Kind kindOf(const QString &path, Stamp *stamp = nullptr);
// Whether `path` is a folder itself, not a link to one.
bool isFolder(const QString &path);

// The hash the state keeps of a file's content (raw SHA-256).
QByteArray contentHash(const QByteArray &data);

enum class ReadResult { Done, Missing, NotOurs, Failed };
// Reads the regular file at `path` with the stamp that belongs to exactly
// the bytes read: taken before and after the read, and the read done again
// while the two differ (a file being saved meanwhile).
ReadResult readStable(const QString &path, QByteArray *data, Stamp *stamp, QString *error);

// Creates the folder `path` (one level) unless it is there.
bool ensureFolder(const QString &path, QString *error);
// Removes temporary files that a run which died left in `folder`.
void removeLeftovers(const QString &folder);

// A hidden folder in `root` for the files of a folder that is not there
// yet; its path, or empty with the reason.
QString makeStagingFolder(const QString &root, QString *error);
// Renames the staging folder to `target`, which must not be there, and
// syncs `target`'s parent.
bool placeFolder(const QString &staging, const QString &target, QString *error);
// Removes the staging folders a run which died left in `root`.
void removeLeftoverFolders(const QString &root);

// Writes one small file on its own, durably: temporary file, fsync, rename,
// folder fsync. Writes nothing when it already holds exactly `data`.
bool writeFile(const QString &folder, const QString &name, const QByteArray &data, QString *error);

/*
 * Files written to hidden temporary files beside their targets, made
 * durable together (one syncfs for the batch rather than a disk commit per
 * item), then renamed into place, and their folders synced. A failure
 * removes the temporary files and leaves every target as it was.
 */
class Batch
{
public:
    Batch() = default;
    Batch(const Batch &) = delete;
    Batch &operator=(const Batch &) = delete;
    ~Batch(); // removes whatever was staged and not committed

    // `newName`: only where nothing is by then (else that file fails).
    // `privateFolder`: `folder` is a hidden folder only this run writes to
    // (a new collection's, renamed into place later): the file gets its
    // name there at once, as nothing else reads or writes it.
    // There `stamp`, if given, gets the file's stamp as written.
    bool stage(const QString &folder, const QString &name, const QByteArray &data, bool newName,
        QString *error, bool privateFolder = false, Stamp *stamp = nullptr);
    // Removes what was staged in `folder` and not committed.
    void drop(const QString &folder);
    // Makes everything durable and puts it in place, but for what was
    // staged in the folders `held` (it stays staged). The names (in their
    // folders, "folder/name") that did not reach their place go to
    // `notCommitted`; their stamps as placed to placed().
    bool commit(QStringList *notCommitted, QString *error, const QSet<QString> &held = {});
    bool isEmpty() const { return m_staged.isEmpty(); }
    // Removes whatever was staged and not committed, and forgets the stamps.
    void discard();
    // The stamp of each file committed, by its path.
    QList<std::pair<QString, Stamp>> placed() const { return m_placed; }

private:
    struct Staged
    {
        QString folder;
        QString name;
        QString temporary; // the target itself in a private folder
        bool newName = false;
        bool inPlace = false; // written in a private folder under its name
        Stamp stamp; // with inPlace: as written
    };
    QList<Staged> m_staged;
    QList<std::pair<QString, Stamp>> m_placed;
};

} // namespace Quenor::VdirFiles
