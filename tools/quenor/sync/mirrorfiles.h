#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QIODevice;

/*
 * The mirror's files on disk. Nothing here follows a symbolic link: a link,
 * a folder or a device where an item file should be is the user's, never
 * ours to write through or replace.
 *
 * Durability: new contents are written to hidden temporary files in the
 * target's folder (for new names: unnamed files there; for a folder not
 * there yet: a hidden folder beside it), made durable together (one syncfs
 * for a whole batch rather than a disk commit per item), then renamed or
 * linked into place, and the folder itself is synced. A failure at any
 * step removes the temporary files and leaves every target as it was;
 * unnamed ones vanish even when the run dies.
 */
namespace MirrorFiles {

enum class Kind { Missing, File, Other };

// What is at `path`, without following a link. `Other` is anything but a
// regular file: a link, a folder, a device, a pipe.
Kind kindOf(const QString &path);

// Whether `path` is a folder itself, not a link to one.
bool isFolder(const QString &path);

// The hash the state keeps of a file's content (SHA-256).
QByteArray contentHash(const QByteArray &data);
// The hash of the regular file at `path`; nothing when there is none or it
// cannot be read.
std::optional<QByteArray> fileHash(const QString &path);
std::optional<QByteArray> readFile(const QString &path);
// The regular file at `path` opened for reading, without following a link;
// false when there is none or it cannot be opened.
bool openFile(const QString &path, QFile *file);

// Creates the folder `path` (one level) unless it is there; false with the
// reason when it cannot be made or something other than a folder is there.
bool ensureFolder(const QString &path, QString *error);

// Removes the regular file at `path` if its content still hashes to
// `expectedHash`. False when it was left alone (changed, not a file, gone).
bool removeIfUnchanged(const QString &path, const QByteArray &expectedHash);

// Removes temporary files that a run which died left in `folder`.
void removeLeftovers(const QString &folder);
// Removes the hidden folders for new collection folders (see
// Batch::stageIntoNewFolder) that a run which died left in `root`.
void removeLeftoverFolders(const QString &root);

class Batch
{
public:
    enum Durability {
        SyncTogether, // one syncfs for the batch at commit: for many files
        SyncEach, // fsync of each file as it is staged: for one or two
    };
    explicit Batch(Durability durability = SyncTogether);
    Batch(const Batch &) = delete;
    Batch &operator=(const Batch &) = delete;
    ~Batch(); // removes whatever was staged and not committed

    // How a staged file takes its place.
    enum Target {
        Replace, // whatever regular file is there (one the caller checked is its own)
        NewName, // only where nothing is: anything there by then fails the commit
    };
    // `folder` is not there yet (a collection synced for the first time):
    // what is staged for it is written under its own names into a hidden
    // folder beside it, which the commit renames into place as a whole, so
    // readers see the whole folder or none. Staged first, before anything
    // else, in a batch synced together. False with the reason when that
    // folder cannot be made.
    bool stageIntoNewFolder(const QString &folder, QString *error);
    // Writes `data` to a temporary file beside `folder/name`. False with the
    // system's reason (the batch is then abandoned: nothing of it is
    // committed). A batch synced together writes on a thread of its own
    // while the caller goes on: a failure then shows at a later stage() or
    // at commit().
    bool stage(const QString &folder, const QString &name, const QByteArray &data, QString *error,
        Target target = Replace);
    // Makes every staged file durable, renames it into place and syncs the
    // folders. On failure nothing that was not yet renamed is left behind;
    // `committed` tells which targets were replaced.
    bool commit(QString *error);
    // How many of the staged files were renamed into place, in the order
    // staged.
    qsizetype committed() const { return m_committed; }
    qsizetype size() const { return m_size; }
    // After a failed stage() or commit(): the names (in their folders) of
    // the staged files that did not reach their place.
    QStringList notCommitted() const;
    void abandon();

private:
    // Kept small (one per item of a streamed answer until its end): paths
    // are put together when needed, `name` is usually shared with the
    // caller's string, the folder is an index into m_folders.
    struct Staged
    {
        QString name;
        quint64 temporary = 0;
        int folder = 0;
        Target target = Replace;
        int unnamed = -1; // the descriptor of a file without a name yet
        bool inNewFolder = false; // written under its name in m_stagingFolder
    };
    bool placeNewFolder(QString *error);
    QByteArray temporaryPath(const Staged &staged) const;
    QByteArray nativeTarget(const Staged &staged) const;
    QString target(const Staged &staged) const;
    class Writer;
    // Takes what the writer wrote into m_staged; false with its error.
    bool collectWritten(QString *error);

    Durability m_durability = SyncTogether;
    std::unique_ptr<Writer> m_writer;
    qsizetype m_size = 0;
    QStringList m_folders;
    QList<QByteArray> m_nativeFolders; // each with a '/' at its end
    QList<Staged> m_staged;
    QString m_newFolder; // made by the commit from m_stagingFolder
    QString m_stagingFolder;
    QByteArray m_nativeStagingFolder; // with a '/' at its end
    QStringList m_notCommitted;
    qsizetype m_committed = 0;
};

// One file replaced on its own, the same way (for the state and metadata).
// Writes nothing when the file already holds exactly `data`.
bool writeFile(const QString &folder, const QString &name, const QByteArray &data, QString *error);
// The same with the content written by `write` as it is produced, for
// files too big to hold twice in memory. `write` returns false when it
// could not produce all of it; the file then stays as it was.
bool writeFileFrom(const QString &folder, const QString &name, const std::function<bool(QIODevice *)> &write,
    QString *error);

} // namespace MirrorFiles
