// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT
#include "vdirfiles_p.h"

#include <Orvel/orveli18n.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace Quenor::VdirFiles {

namespace {

// Moves file content onto disk in steps so that a crash or another program never meets a
// half-written file under a name in use. Data goes into a hidden temporary file in the destination
// folder, is flushed, is linked or renamed to its name, and then the folder is flushed so the name
// lasts too. writeFile() does this at once for one file, while Batch splits it into stage() and
// commit() so many files share the flushing. Files for a staging folder skip the temporary name,
// as placeFolder() later renames the whole folder. Reads compare a Stamp taken before and after to
// notice concurrent writers.
QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

// Takes the number rather than reading errno, so that a caller can save it before close() or
// unlink() changes it.
QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The change time is kept beside the modification time because a program can set the latter back
// but not the former; the inode differs once another file was renamed over the name.
Stamp fromStat(const struct stat &st)
{
    const auto ns = [](const struct timespec &t) {
        // 2 s and 5 ns give 2000000005; the cast comes first so that the product is computed in 64
        // bits.
        return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
    };
    return { qint64(st.st_size), ns(st.st_mtim), ns(st.st_ctim), quint64(st.st_ino) };
}

QString cannotWrite(const QString &path, int error)
{
    return orvelI18nd("libquenor6", "cannot write %1: %2").subs(path).subs(systemError(error)).toString();
}

// write() may take fewer bytes than offered: of 10 bytes it may take 4, and the next round offers
// the 6 from offset 4. Empty data succeeds without a call. On false, errno holds the reason.
bool writeAll(int fd, const QByteArray &data)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        // Interrupted before anything was written, so the same bytes are offered again.
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as a failure too, or the loop could turn forever without progress.
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// Writes `data` to a new hidden temporary file in `folder`; its name, or
// empty with the reason.
QString writeTemporary(const QString &folder, const QByteArray &data, bool sync, QString *error)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Padded to 16 hex digits, so 255 ends in 00000000000000ff. removeLeftovers() looks for
        // this prefix and removeLeftoverFolders() for the full pattern; all of them must change
        // together.
        const QString name
            = u".quenor-tmp-%1"_s.arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'));
        const QString path = QDir(folder).filePath(name);
        // O_EXCL refuses a name that is taken, even by a link; only that case is tried again with
        // another name.
        const int fd
            = ::open(native(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0) {
            *error = cannotWrite(path, errno);
            return QString();
        }
        // Without `sync` the bytes may still be in memory only; Batch::commit() flushes them
        // before placing the file.
        const bool ok = writeAll(fd, data) && (!sync || ::fsync(fd) == 0);
        const int why = errno;
        ::close(fd);
        if (!ok) {
            ::unlink(native(path).constData());
            *error = cannotWrite(path, why);
            return QString();
        }
        return path;
    }
    *error = cannotWrite(folder, EEXIST);
    return QString();
}

// Creates `path`, which must not be there, holding `data`; false with the
// reason (and nothing left there) when that fails.
bool writeNew(const QString &path, const QByteArray &data, Stamp *stamp, QString *error)
{
    const int fd
        = ::open(native(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = cannotWrite(path, errno);
        return false;
    }
    struct stat st;
    // Asked of the open descriptor, so the stamp belongs to the file just written, whatever
    // happens to its path.
    const bool written = writeAll(fd, data) && ::fstat(fd, &st) == 0;
    const int why = errno;
    // close() reports late write errors on some file systems.
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        ::unlink(native(path).constData());
        *error = cannotWrite(path, written ? errno : why);
        return false;
    }
    *stamp = fromStat(st);
    return true;
}

// Flushes a folder's entries, or with `wholeFilesystem` everything pending on the file system that
// holds it. `why` is set on success as well and means something only after false.
bool syncPath(const QString &path, bool wholeFilesystem, int *why)
{
    const int fd = ::open(native(path).constData(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    if (fd < 0) {
        *why = errno;
        return false;
    }
    const int rc = wholeFilesystem ? ::syncfs(fd) : ::fsync(fd);
    *why = errno;
    ::close(fd);
    return rc == 0;
}

// Puts `temporary` at `target`; with `newName` only where nothing is.
bool place(const QString &temporary, const QString &target, bool newName, int *why)
{
    if (newName) {
        // link() fails where anything is, unlike rename().
        if (::link(native(temporary).constData(), native(target).constData()) != 0) {
            *why = errno;
            return false;
        }
        ::unlink(native(temporary).constData());
        // For a moment both names lead to the same file; a run that dies in between leaves the
        // temporary one for removeLeftovers().
        return true;
    }
    // Replaces the old file in one step: a reader opens either the old content or the new. A link
    // at the target is replaced itself, not what it points to.
    if (::rename(native(temporary).constData(), native(target).constData()) != 0) {
        *why = errno;
        return false;
    }
    return true;
}

} // namespace

// Joins as QDir::filePath() does but without building a QDir for ordinary names. "/a/b/" and "x"
// give "/a/b/x".
QString filePath(const QString &folder, const QString &name)
{
    // What QDir takes for an absolute name (a colon may name a resource)
    // goes its way.
    if (name.isEmpty() || name.startsWith(u'/') || name.contains(u':') || folder.isEmpty())
        return QDir(folder).filePath(name);
    // QDir drops one trailing slash of the folder.
    const QStringView kept
        = folder.size() > 1 && folder.endsWith(u'/') ? QStringView(folder).chopped(1) : QStringView(folder);
    QString path;
    path.reserve(kept.size() + 1 + name.size());
    path.append(kept);
    // Only the root, or a folder with doubled trailing slashes, still ends in one here: "/" and
    // "x" give "/x", not "//x".
    if (!kept.endsWith(u'/'))
        path.append(u'/');
    return path.append(name);
}

// Links are not followed and count as Other. So does a path that cannot be examined, for instance
// for lack of permission: a caller that needs a free name must not take it for Missing. `stamp` is
// written only for File.
Kind kindOf(const QString &path, Stamp *stamp)
{
    struct stat st;
    if (::lstat(native(path).constData(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? Kind::Missing : Kind::Other;
    if (!S_ISREG(st.st_mode))
        return Kind::Other;
    if (stamp)
        *stamp = fromStat(st);
    return Kind::File;
}

// A link to a folder is not a folder here, so nothing is written or deleted through it.
bool isFolder(const QString &path)
{
    struct stat st;
    return ::lstat(native(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

QByteArray contentHash(const QByteArray &data)
{
    // Fetched once: looking the digest up by EVP_sha256() costs more than
    // hashing a small item.
    static EVP_MD *const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    // The 32 raw bytes of a SHA-256 digest, not hex text; EVP_Digest() fills them all, so they
    // need no clearing first.
    QByteArray hash(32, Qt::Uninitialized);
    unsigned int size = 0;
    EVP_Digest(data.constData(), size_t(data.size()), reinterpret_cast<unsigned char *>(hash.data()), &size,
        sha256 ? sha256 : EVP_sha256(), nullptr);
    return hash;
}

// `data` and `stamp` are set only with Done, and then describe the same moment. `error` is set
// only with Failed; Missing and NotOurs speak for themselves.
ReadResult readStable(const QString &path, QByteArray *data, Stamp *stamp, QString *error)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        // O_NONBLOCK keeps a named pipe from hanging the open until a writer comes; the type check
        // below then turns it away. O_NOFOLLOW makes a link fail with ELOOP.
        const int fd = ::open(native(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) {
            if (errno == ENOENT)
                return ReadResult::Missing;
            if (errno == ELOOP)
                return ReadResult::NotOurs;
            *error = orvelI18nd("libquenor6", "cannot read %1: %2")
                         .subs(path)
                         .subs(systemError(errno))
                         .toString();
            return ReadResult::Failed;
        }
        struct stat before;
        struct stat after;
        // Checked on the descriptor, so that it is the very file read below even if the path is
        // replaced meanwhile.
        if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) {
            ::close(fd);
            return ReadResult::NotOurs;
        }
        QFile file;
        // The descriptor has to outlive the QFile, as it is asked for its stamp once more after
        // the read.
        bool ok = file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle);
        QByteArray read = ok ? file.readAll() : QByteArray();
        ok = ok && file.error() == QFileDevice::NoError;
        file.close();
        ok = ok && ::fstat(fd, &after) == 0;
        ::close(fd);
        if (!ok) {
            *error = orvelI18nd("libquenor6", "cannot read %1").subs(path).toString();
            return ReadResult::Failed;
        }
        // Whether another program wrote meanwhile: then the bytes may be
        // half old, half new, and are read again.
        const Stamp first = fromStat(before);
        // If a file of 100 bytes grows to 120 during the read, the second stamp differs and the
        // next attempt starts over with a fresh open.
        if (first == fromStat(after) && qint64(read.size()) == first.size) {
            *data = read;
            *stamp = first;
            return ReadResult::Done;
        }
    }
    *error = orvelI18nd("libquenor6", "%1 kept changing while it was read").subs(path).toString();
    return ReadResult::Failed;
}

// Makes one level only: the parent must be there, which is why keepConflictCopy() ensures
// .conflicts before the folder below it.
bool ensureFolder(const QString &path, QString *error)
{
    if (isFolder(path))
        return true;
    if (::mkdir(native(path).constData(), 0755) == 0)
        return true;
    if (errno == EEXIST) {
        *error = orvelI18nd("libquenor6", "%1 is not a folder (a link or a file is in the way); left alone")
                     .subs(path)
                     .toString();
    } else {
        *error
            = orvelI18nd("libquenor6", "cannot create %1: %2").subs(path).subs(systemError(errno)).toString();
    }
    return false;
}

void removeLeftovers(const QString &folder)
{
    // By the names alone: looking at each of the folder's files (as QDir
    // would) costs more than the rest of an unchanged sync.
    const QByteArray path = native(folder);
    // A folder that is missing or cannot be listed has nothing to clear and is no error.
    DIR *listing = ::opendir(path.constData());
    if (!listing)
        return;
    // Collected first and deleted after the listing is closed, since removing entries during
    // readdir() leaves open what it still returns.
    QList<QByteArray> leftovers;
    while (const struct dirent *entry = ::readdir(listing)) {
        // 12 is the length of the prefix. Some file systems report no type, so DT_UNKNOWN passes
        // here and lstat() decides below.
        if (std::strncmp(entry->d_name, ".quenor-tmp-", 12) == 0
            && (entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN))
            leftovers.append(path + '/' + entry->d_name);
    }
    ::closedir(listing);
    for (const QByteArray &leftover : std::as_const(leftovers)) {
        // Only the plain files a run writes, never a link or a folder.
        struct stat st;
        if (::lstat(leftover.constData(), &st) == 0 && S_ISREG(st.st_mode))
            ::unlink(leftover.constData());
    }
}

// Made directly in `root`, where removeLeftoverFolders() finds it if the run dies before
// placeFolder() renames it.
QString makeStagingFolder(const QString &root, QString *error)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString path = QDir(root).filePath(
            u".quenor-tmp-%1"_s.arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0')));
        if (::mkdir(native(path).constData(), 0755) == 0)
            return path;
        // Only a taken name is worth another try; after any other error errno still holds
        // mkdir()'s reason for the message.
        if (errno != EEXIST)
            break;
    }
    *error = orvelI18nd("libquenor6", "cannot create %1: %2").subs(root).subs(systemError(errno)).toString();
    return QString();
}

bool placeFolder(const QString &staging, const QString &target, QString *error)
{
    int why = 0;
    // This flushes the names in the folder, not the files' contents, so the batch that wrote them
    // must be committed before.
    if (!syncPath(staging, false, &why)) {
        *error = orvelI18nd("libquenor6", "cannot make the folder %1 durable: %2")
                     .subs(staging)
                     .subs(systemError(why))
                     .toString();
        return false;
    }
    // Never over something that appeared meanwhile (rename() would take an empty folder).
    if (kindOf(target) != Kind::Missing) {
        *error
            = orvelI18nd("libquenor6", "%1 appeared while the sync ran; left alone").subs(target).toString();
        return false;
    }
    if (::rename(native(staging).constData(), native(target).constData()) != 0) {
        *error = orvelI18nd("libquenor6", "cannot create %1: %2")
                     .subs(target)
                     .subs(systemError(errno))
                     .toString();
        return false;
    }
    // The rename changed the parent's entries, so the parent is what needs flushing now. If that
    // fails, the result is false although the folder already stands at `target`.
    const QString parent = QFileInfo(target).absolutePath();
    if (!syncPath(parent, false, &why)) {
        *error = orvelI18nd("libquenor6", "cannot make the folder %1 durable: %2")
                     .subs(parent)
                     .subs(systemError(why))
                     .toString();
        return false;
    }
    return true;
}

void removeLeftoverFolders(const QString &root)
{
    // Only what a staging folder can hold: the files written into it.
    static const QRegularExpression staging(u"^\\.quenor-tmp-[0-9a-f]{16}$"_s);
    const QStringList names = QDir(root).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        const QString path = QDir(root).filePath(name);
        // The listing also returns links to folders; isFolder() sorts them out, so that no files
        // are deleted behind a link.
        if (!staging.match(name).hasMatch() || !isFolder(path))
            continue;
        const QStringList files = QDir(path).entryList(QDir::Files | QDir::Hidden | QDir::System);
        for (const QString &file : files) {
            // Links and subfolders stay, and rmdir() then fails on the folder that is not empty,
            // leaving it with them.
            if (kindOf(QDir(path).filePath(file)) == Kind::File)
                ::unlink(native(QDir(path).filePath(file)).constData());
        }
        ::rmdir(native(path).constData());
    }
}

bool writeFile(const QString &folder, const QString &name, const QByteArray &data, QString *error)
{
    const QString target = QDir(folder).filePath(name);
    QByteArray old;
    Stamp stamp;
    QString ignored;
    // Equal content leaves the file untouched, with its times, and costs no flush. Any other
    // outcome, a failed read included, goes on to write, so the reason is dropped.
    if (readStable(target, &old, &stamp, &ignored) == ReadResult::Done && old == data)
        return true;
    // Flushed before the rename: otherwise a crash could leave the new name on a file whose bytes
    // never reached the disk.
    const QString temporary = writeTemporary(folder, data, true, error);
    if (temporary.isEmpty())
        return false;
    int why = 0;
    if (!place(temporary, target, false, &why)) {
        ::unlink(native(temporary).constData());
        *error = cannotWrite(target, why);
        return false;
    }
    // By now the new content is in place; false here says only that it may not outlast a crash.
    if (!syncPath(folder, false, &why)) {
        *error = cannotWrite(target, why);
        return false;
    }
    return true;
}

// Whatever was staged and not committed is deleted with the batch; files already placed stay.
Batch::~Batch()
{
    discard();
}

void Batch::discard()
{
    for (const Staged &staged : std::as_const(m_staged))
        ::unlink(native(staged.temporary).constData());
    m_staged.clear();
    m_placed.clear();
}

// Writes the data now but leaves durability to commit(). `newName` asks that commit() never
// replace anything at the target. `stamp` is filled only for a private folder.
bool Batch::stage(const QString &folder, const QString &name, const QByteArray &data, bool newName,
    QString *error, bool privateFolder, Stamp *stamp)
{
    if (privateFolder) {
        const QString path = filePath(folder, name);
        Stamp written;
        if (!writeNew(path, data, &written, error))
            return false;
        // The final path doubles as the temporary one, so discard(), drop() and a failed commit()
        // delete this file just like the others.
        m_staged.append({ folder, name, path, newName, true, written });
        if (stamp)
            *stamp = written;
        return true;
    }
    const QString temporary = writeTemporary(folder, data, false, error);
    if (temporary.isEmpty())
        return false;
    // Its stamp stays empty, because placing the file will change its change time; commit() reads
    // the stamp afterwards.
    m_staged.append({ folder, name, temporary, newName, false, Stamp() });
    return true;
}

// Deletes the folder's staged files while taking them off the list. The folder must be spelled
// exactly as it was given to stage().
void Batch::drop(const QString &folder)
{
    m_staged.removeIf([&folder](const Staged &staged) {
        if (staged.folder != folder)
            return false;
        ::unlink(native(staged.temporary).constData());
        return true;
    });
}

// Flushes all contents first, then gives the files their names, then flushes the folders. Files in
// `held` folders stay staged for a later commit. Those that did not get in place are added to
// `notCommitted` as folder/name.
bool Batch::commit(QStringList *notCommitted, QString *error, const QSet<QString> &held)
{
    m_placed.clear();
    QList<Staged> staged = std::exchange(m_staged, {});
    if (!held.isEmpty()) {
        staged.removeIf([this, &held](const Staged &file) {
            if (!held.contains(file.folder))
                return false;
            // With A in folder x, B in folder y and y held, B returns to m_staged and only A goes
            // on.
            m_staged.append(file);
            return true;
        });
    }
    if (staged.isEmpty())
        return true;
    // Deletes the files from index `from` on and reports each as not committed.
    const auto abandon = [&](qsizetype from) {
        for (qsizetype i = from; i < staged.size(); ++i) {
            ::unlink(native(staged.at(i).temporary).constData());
            notCommitted->append(staged.at(i).folder + u'/' + staged.at(i).name);
        }
    };
    int why = 0;
    // One disk commit for the batch: a few files each get their own.
    bool durable = true;
    // Three files share one syncfs(), two get an fsync() each. The single call covers only the
    // first file's file system, so the folders of a batch have to lie on the same one.
    if (staged.size() > 2) {
        durable = syncPath(staged.first().folder, true, &why);
    } else {
        for (const Staged &file : staged) {
            const int fd = ::open(native(file.temporary).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            durable = durable && fd >= 0 && ::fsync(fd) == 0;
            why = errno;
            if (fd >= 0)
                ::close(fd);
        }
    }
    if (!durable) {
        *error = orvelI18nd("libquenor6", "cannot make the files in %1 durable: %2")
                     .subs(staged.first().folder)
                     .subs(systemError(why))
                     .toString();
        // Nothing has been renamed yet, so the old files all remain; new ones in private folders
        // are deleted again.
        abandon(0);
        return false;
    }
    bool ok = true;
    QSet<QString> folders;
    for (const Staged &file : staged) {
        const QString target = filePath(file.folder, file.name);
        // From here on each file stands for itself: one that cannot be placed is reported and the
        // rest still go on.
        if (!file.inPlace && !place(file.temporary, target, file.newName, &why)) {
            ::unlink(native(file.temporary).constData());
            notCommitted->append(file.folder + u'/' + file.name);
            // The first failure's text is kept; later ones show only in `notCommitted`.
            if (ok)
                *error = why == EEXIST
                    ? orvelI18nd("libquenor6", "%1 appeared while the sync ran; left alone")
                          .subs(target)
                          .toString()
                    : cannotWrite(target, why);
            ok = false;
            continue;
        }
        // Nothing but this run touches a file in a private folder.
        Stamp stamp = file.stamp;
        // Read after placing, since linking and renaming alter the change time and an earlier
        // stamp would make the file look edited. One that is gone again by now is not recorded.
        if (file.inPlace || kindOf(target, &stamp) == Kind::File)
            m_placed.append({ target, stamp });
        // A set, so that ten files in one folder cost a single flush of it.
        folders.insert(file.folder);
    }
    for (const QString &folder : std::as_const(folders)) {
        if (!syncPath(folder, false, &why)) {
            *error = orvelI18nd("libquenor6", "cannot make the folder %1 durable: %2")
                         .subs(folder)
                         .subs(systemError(why))
                         .toString();
            // The files stay in place and recorded in m_placed; false with an empty `notCommitted`
            // means that only the folder's flush failed.
            ok = false;
        }
    }
    return ok;
}

} // namespace Quenor::VdirFiles
