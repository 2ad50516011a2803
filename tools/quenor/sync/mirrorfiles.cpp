#include "mirrorfiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace MirrorFiles {

namespace {

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

QString systemError(int number)
{
    return QString::fromLocal8Bit(std::strerror(number));
}

// Loops over short writes and interruptions.
bool writeAll(int fd, const QByteArray &data)
{
    const char *p = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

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

} // namespace

Kind kindOf(const QString &path)
{
    struct stat st;
    if (::lstat(native(path).constData(), &st) != 0)
        return errno == ENOENT ? Kind::Missing : Kind::Other;
    return S_ISREG(st.st_mode) ? Kind::File : Kind::Other;
}

bool isFolder(const QString &path)
{
    struct stat st;
    return ::lstat(native(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

QByteArray contentHash(const QByteArray &data)
{
    // OpenSSL's SHA-256 (with the processor's SHA instructions where it has
    // them) is several times as fast as Qt's own: one hash per item synced.
    static EVP_MD *const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    thread_local const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> context(
        EVP_MD_CTX_new(), EVP_MD_CTX_free);
    QByteArray hash(32, Qt::Uninitialized);
    unsigned int size = 0;
    if (sha256 && context && EVP_DigestInit_ex2(context.get(), sha256, nullptr) == 1
        && EVP_DigestUpdate(context.get(), data.constData(), size_t(data.size())) == 1
        && EVP_DigestFinal_ex(context.get(), reinterpret_cast<unsigned char *>(hash.data()), &size) == 1
        && size == 32)
        return hash;
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

bool openFile(const QString &path, QFile *file)
{
    const int fd = ::open(native(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    if (!file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

std::optional<QByteArray> readFile(const QString &path)
{
    QFile file;
    if (!openFile(path, &file))
        return std::nullopt;
    const QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    return data;
}

std::optional<QByteArray> fileHash(const QString &path)
{
    const std::optional<QByteArray> data = readFile(path);
    if (!data)
        return std::nullopt;
    return contentHash(*data);
}

bool ensureFolder(const QString &path, QString *error)
{
    struct stat st;
    if (::lstat(native(path).constData(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return true;
        *error = u"%1 is not a folder (a link or a file is in the way); left alone"_s.arg(path);
        return false;
    }
    if (::mkdir(native(path).constData(), 0700) != 0 && errno != EEXIST) {
        *error = u"cannot create %1: %2"_s.arg(path, systemError(errno));
        return false;
    }
    return true;
}

bool removeIfUnchanged(const QString &path, const QByteArray &expectedHash)
{
    const std::optional<QByteArray> hash = fileHash(path);
    if (!hash || *hash != expectedHash)
        return false;
    return ::unlink(native(path).constData()) == 0;
}

void removeLeftovers(const QString &folder)
{
    const QStringList names
        = QDir(folder).entryList({ u".quenor-tmp-*"_s }, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : names)
        ::unlink(native(QDir(folder).filePath(name)).constData());
}

void removeLeftoverFolders(const QString &root)
{
    // Only what a staging folder can hold: the files written into it.
    static const QRegularExpression staging(u"^\\.quenor-tmp-[0-9a-f]{16}$"_s);
    const QStringList names = QDir(root).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        const QString path = QDir(root).filePath(name);
        if (!staging.match(name).hasMatch() || !isFolder(path))
            continue;
        const QStringList files = QDir(path).entryList(QDir::Files | QDir::Hidden | QDir::System);
        for (const QString &file : files) {
            if (kindOf(QDir(path).filePath(file)) == Kind::File)
                ::unlink(native(QDir(path).filePath(file)).constData());
        }
        ::rmdir(native(path).constData());
    }
}

namespace {

QString temporaryName(quint64 number)
{
    // Hidden, so that programs reading the folder skip it while it exists.
    return u".quenor-tmp-%1"_s.arg(number, 16, 16, QLatin1Char('0'));
}

// `folder` as a native path ending in '/', for appending names to.
QByteArray nativeFolder(const QString &folder)
{
    QByteArray path = native(folder.isEmpty() ? u"."_s : folder);
    if (!path.endsWith('/'))
        path += '/';
    return path;
}

QByteArray nativeTemporary(const QByteArray &folder, quint64 number)
{
    return folder + ".quenor-tmp-" + QByteArray::number(number, 16).rightJustified(16, '0');
}

// Creates a new temporary file in `folder` (native, ending in '/'); -1 with
// errno set when none can be made.
int createTemporary(const QByteArray &folder, quint64 *number)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        *number = QRandomGenerator::global()->generate64();
        const int fd = ::open(nativeTemporary(folder, *number).constData(),
            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

int createTemporary(const QString &folder, quint64 *number)
{
    return createTemporary(nativeFolder(folder), number);
}

// Renames `from` to `to` unless something is at `to`, then failing with
// EEXIST. On a file system without the atomic form the check comes first.
int renameNoReplace(const char *from, const char *to)
{
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    struct stat st;
    if (::lstat(to, &st) == 0 || errno != ENOENT) {
        errno = EEXIST;
        return -1;
    }
    return ::rename(from, to);
}

// Writes `data` to the file just created at `path` as `fd` and closes it;
// false with the reason for `folder/name`, the file then removed again.
bool fillNewFile(int fd, const QByteArray &path, const QByteArray &data, bool syncEach, const QString &folder,
    const QString &name, QString *error)
{
    if (fd < 0) {
        *error = u"cannot write %1: %2"_s.arg(QDir(folder).filePath(name), systemError(errno));
        return false;
    }
    bool written = writeAll(fd, data);
    if (written && syncEach)
        written = ::fsync(fd) == 0;
    const int writeError = errno;
    // close() reports late write errors on some file systems.
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        *error = u"cannot write %1: %2"_s.arg(
            QDir(folder).filePath(name), systemError(written ? errno : writeError));
        ::unlink(path.constData());
        return false;
    }
    return true;
}

// Writes `data` to a new temporary file in `nativeFolder`; its number, or
// false with the reason for `folder/name`.
bool writeTemporary(const QByteArray &nativeFolder, const QString &folder, const QString &name,
    const QByteArray &data, bool syncEach, quint64 *number, QString *error)
{
    const int fd = createTemporary(nativeFolder, number);
    return fillNewFile(fd, nativeTemporary(nativeFolder, *number), data, syncEach, folder, name, error);
}

// Unnamed files (O_TMPFILE), held open until the commit links them into
// place: a new file then costs the kernel one directory entry, where a
// named temporary costs two and a rename. Each holds a descriptor until
// the commit; all batches together stay below the process's limit with
// room left for everything else, and files past that are named
// temporaries as before.
std::atomic<int> heldUnnamed = 0;

// How many unnamed files may be held; 0 where they cannot be linked.
int unnamedLimit()
{
    // Linking an unnamed file by its descriptor alone needs a privilege;
    // through /proc it needs none.
    if (::access("/proc/self/fd", X_OK) != 0)
        return 0;
    constexpr rlim_t wanted = 1 << 16;
    constexpr rlim_t reserve = 512;
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    // The soft limit guards programs that use select(); this one polls.
    if (limit.rlim_cur < wanted && limit.rlim_cur < limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = std::min(limit.rlim_max, wanted);
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur > reserve ? int(std::min(limit.rlim_cur, wanted) - reserve) : 0;
}

void closeUnnamed(int fd)
{
    ::close(fd);
    heldUnnamed.fetch_sub(1, std::memory_order_relaxed);
}

// An unnamed file in `folder`; -1 when none is to be had (no room, or the
// file system has none: then `unsupported` is set).
int openUnnamed(const QByteArray &folder, int limit, bool *unsupported)
{
    if (heldUnnamed.fetch_add(1, std::memory_order_relaxed) >= limit) {
        heldUnnamed.fetch_sub(1, std::memory_order_relaxed);
        return -1;
    }
    const int fd = ::open(folder.constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Kernels without it open the folder and refuse to write it.
        *unsupported = errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL;
        heldUnnamed.fetch_sub(1, std::memory_order_relaxed);
    }
    return fd;
}

// Gives the unnamed file `fd` the name `to`, unless something is there
// (then failing with EEXIST).
int linkUnnamed(int fd, const char *to)
{
    // By the descriptor itself where the kernel lets its opener do that
    // (Linux 6.10): resolving the /proc link costs as much again.
    static std::atomic<bool> byDescriptor = true;
    if (byDescriptor.load(std::memory_order_relaxed)) {
        if (::linkat(fd, "", AT_FDCWD, to, AT_EMPTY_PATH) == 0)
            return 0;
        if (errno != ENOENT && errno != EPERM && errno != EINVAL)
            return -1;
        byDescriptor.store(false, std::memory_order_relaxed);
    }
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return ::linkat(AT_FDCWD, path, AT_FDCWD, to, AT_SYMLINK_FOLLOW);
}

// Writes `data` to the new file `name` in `nativeFolder` (a staging folder
// only this run writes to); false with the reason for `folder/name`.
bool writeNamed(const QByteArray &nativeFolder, const QString &folder, const QString &name,
    const QByteArray &data, QString *error)
{
    const QByteArray path = nativeFolder + native(name);
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    return fillNewFile(fd, path, data, false, folder, name, error);
}

} // namespace

// Creating files is mostly the kernel's work: done here, it overlaps with
// the caller reading and checking the next items. In the order given; after
// the first failure nothing more is written. Files are handed over a
// handful at a time, so that neither side waits for the other's lock.
class Batch::Writer
{
public:
    Writer()
        : m_thread([this] {
            run();
        })
    { }
    ~Writer() { stop(nullptr); }

    // False with the error once a write failed (noticed a handful late).
    bool add(const QString &folder, const QByteArray &nativeFolder, int folderIndex, const QString &name,
        const QByteArray &data, Target target, bool inNewFolder, QString *error)
    {
        m_handful.push_back({ folder, nativeFolder, name, data, folderIndex, target, inNewFolder });
        m_handfulBytes += data.size();
        if (m_handful.size() < handfulSize && m_handfulBytes < maxQueuedBytes / 4)
            return true;
        return handOver(error);
    }

    // Waits until everything given was written or a write failed; hands
    // over what was written, and on failure the targets of what was not.
    bool drain(QList<Staged> *written, QStringList *notWritten, QString *error)
    {
        handOver(error);
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] {
            return m_queue.empty() && !m_busy;
        });
        written->append(std::exchange(m_written, {}));
        notWritten->append(std::exchange(m_notWritten, {}));
        if (m_failed)
            *error = m_error;
        return !m_failed;
    }

    // Drops what is not written yet and ends the thread; hands over what
    // was written and the targets of what was not.
    QList<Staged> stop(QStringList *notWritten)
    {
        m_stopping.store(true, std::memory_order_relaxed);
        {
            const std::lock_guard lock(m_mutex);
            m_stop = true;
            for (const Job &job : m_queue)
                m_notWritten.append(QDir(job.folder).filePath(job.name));
            m_queue.clear();
            for (const Job &job : m_handful)
                m_notWritten.append(QDir(job.folder).filePath(job.name));
        }
        m_handful.clear();
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
        if (notWritten)
            notWritten->append(std::exchange(m_notWritten, {}));
        return std::exchange(m_written, {});
    }

private:
    struct Job
    {
        QString folder;
        QByteArray nativeFolder;
        QString name;
        QByteArray data;
        int folderIndex = 0;
        Target target = Replace;
        bool inNewFolder = false; // `nativeFolder` is the staging folder
    };
    // Bounded: the caller holds no more than about this much unwritten.
    static constexpr qsizetype maxQueuedBytes = 512 << 10;
    static constexpr size_t handfulSize = 64;

    bool handOver(QString *error)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] {
            return m_queuedBytes < maxQueuedBytes || m_failed;
        });
        if (m_failed) {
            for (const Job &job : m_handful)
                m_notWritten.append(QDir(job.folder).filePath(job.name));
            m_handful.clear();
            m_handfulBytes = 0;
            *error = m_error;
            return false;
        }
        for (Job &job : m_handful)
            m_queue.push_back(std::move(job));
        m_queuedBytes += m_handfulBytes;
        m_handful.clear();
        m_handfulBytes = 0;
        m_wake.notify_one();
        return true;
    }

    void run()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] {
                return m_stop || !m_queue.empty();
            });
            if (m_stop)
                return;
            std::deque<Job> jobs = std::exchange(m_queue, {});
            m_busy = true;
            lock.unlock();
            QList<Staged> written;
            QStringList notWritten;
            QString error;
            qsizetype bytes = 0;
            for (const Job &job : jobs) {
                bytes += job.data.size();
                if (!error.isEmpty() || m_stopping.load(std::memory_order_relaxed)) {
                    notWritten.append(QDir(job.folder).filePath(job.name));
                    continue;
                }
                if (job.inNewFolder) {
                    if (writeNamed(job.nativeFolder, job.folder, job.name, job.data, &error))
                        written.append({ job.name, 0, job.folderIndex, job.target, -1, true });
                    else
                        notWritten.append(QDir(job.folder).filePath(job.name));
                    continue;
                }
                if (job.target == NewName && m_unnamedLimit > 0) {
                    bool unsupported = false;
                    const int fd = openUnnamed(job.nativeFolder, m_unnamedLimit, &unsupported);
                    if (unsupported)
                        m_unnamedLimit = 0;
                    if (fd >= 0) {
                        if (writeAll(fd, job.data)) {
                            written.append({ job.name, 0, job.folderIndex, job.target, fd });
                        } else {
                            error = u"cannot write %1: %2"_s.arg(
                                QDir(job.folder).filePath(job.name), systemError(errno));
                            closeUnnamed(fd);
                            notWritten.append(QDir(job.folder).filePath(job.name));
                        }
                        continue;
                    }
                }
                quint64 number = 0;
                if (!writeTemporary(
                        job.nativeFolder, job.folder, job.name, job.data, false, &number, &error)) {
                    notWritten.append(QDir(job.folder).filePath(job.name));
                    continue;
                }
                written.append({ job.name, number, job.folderIndex, job.target });
            }
            lock.lock();
            m_busy = false;
            m_written.append(written);
            m_notWritten.append(notWritten);
            m_queuedBytes -= bytes;
            if (!error.isEmpty() && !m_failed) {
                m_failed = true;
                m_error = error;
                for (const Job &job : m_queue)
                    m_notWritten.append(QDir(job.folder).filePath(job.name));
                m_queue.clear();
                m_queuedBytes = 0;
            }
            m_changed.notify_all();
        }
    }

    // The caller's, not yet handed over.
    std::vector<Job> m_handful;
    qsizetype m_handfulBytes = 0;

    std::mutex m_mutex;
    std::condition_variable m_wake; // for the thread: work or stop
    std::condition_variable m_changed; // for the caller: room, the end, failure
    std::deque<Job> m_queue;
    qsizetype m_queuedBytes = 0;
    bool m_busy = false;
    bool m_stop = false;
    std::atomic<bool> m_stopping = false;
    bool m_failed = false;
    QString m_error;
    int m_unnamedLimit = unnamedLimit(); // the thread's own
    QList<Staged> m_written;
    QStringList m_notWritten;
    std::thread m_thread; // last: started once the rest is there
};

Batch::Batch(Durability durability) : m_durability(durability) { }

QByteArray Batch::temporaryPath(const Staged &staged) const
{
    if (staged.inNewFolder)
        return m_nativeStagingFolder + native(staged.name);
    return nativeTemporary(m_nativeFolders.at(staged.folder), staged.temporary);
}

QByteArray Batch::nativeTarget(const Staged &staged) const
{
    return m_nativeFolders.at(staged.folder) + native(staged.name);
}

QString Batch::target(const Staged &staged) const
{
    return QDir(m_folders.at(staged.folder)).filePath(staged.name);
}

Batch::~Batch()
{
    abandon();
}

QStringList Batch::notCommitted() const
{
    return m_notCommitted;
}

bool Batch::collectWritten(QString *error)
{
    if (m_writer && !m_writer->drain(&m_staged, &m_notCommitted, error)) {
        abandon();
        return false;
    }
    return true;
}

void Batch::abandon()
{
    if (m_writer) {
        m_staged.append(m_writer->stop(&m_notCommitted));
        m_writer.reset();
    }
    m_size = 0;
    for (const Staged &staged : std::as_const(m_staged)) {
        if (staged.unnamed >= 0)
            closeUnnamed(staged.unnamed);
        else if (!staged.inNewFolder || !m_stagingFolder.isEmpty()) // not once it is in place
            ::unlink(temporaryPath(staged).constData());
        m_notCommitted.append(target(staged));
    }
    m_staged = {};
    m_folders.clear();
    m_nativeFolders.clear();
    if (!m_stagingFolder.isEmpty())
        ::rmdir(native(m_stagingFolder).constData());
    m_stagingFolder.clear();
    m_nativeStagingFolder.clear();
    m_newFolder.clear();
}

bool Batch::stageIntoNewFolder(const QString &folder, QString *error)
{
    const QString parent = QFileInfo(folder).path();
    for (int attempt = 0; attempt < 16; ++attempt) {
        const QString staging
            = QDir(parent).filePath(temporaryName(QRandomGenerator::global()->generate64()));
        if (::mkdir(native(staging).constData(), 0700) == 0) {
            m_newFolder = folder;
            m_stagingFolder = staging;
            m_nativeStagingFolder = nativeFolder(staging);
            return true;
        }
        if (errno != EEXIST)
            break;
    }
    *error = u"cannot create %1: %2"_s.arg(folder, systemError(errno));
    return false;
}

bool Batch::placeNewFolder(QString *error)
{
    // Everything in it is durable by now; the rename makes it visible.
    if (renameNoReplace(native(m_stagingFolder).constData(), native(m_newFolder).constData()) != 0) {
        *error = errno == EEXIST ? u"%1 appeared while the sync ran; left alone"_s.arg(m_newFolder)
                                 : u"cannot create %1: %2"_s.arg(m_newFolder, systemError(errno));
        return false;
    }
    m_stagingFolder.clear();
    return true;
}

bool Batch::stage(
    const QString &folder, const QString &name, const QByteArray &data, QString *error, Target target)
{
    // Nearly always the folder of the file staged before.
    if (m_folders.isEmpty() || m_folders.constLast() != folder) {
        m_folders.append(folder);
        m_nativeFolders.append(nativeFolder(folder));
    }
    const int folderIndex = int(m_folders.size() - 1);
    if (m_durability == SyncTogether) {
        if (!m_writer)
            m_writer = std::make_unique<Writer>();
        const bool inNewFolder = !m_newFolder.isEmpty() && folder == m_newFolder;
        if (!m_writer->add(m_folders.constLast(),
                inNewFolder ? m_nativeStagingFolder : m_nativeFolders.constLast(), folderIndex, name, data,
                target, inNewFolder, error)) {
            abandon();
            return false;
        }
        ++m_size;
        return true;
    }
    quint64 number = 0;
    if (!writeTemporary(
            m_nativeFolders.constLast(), folder, name, data, m_durability == SyncEach, &number, error)) {
        abandon();
        return false;
    }
    m_staged.append({ name, number, folderIndex, target });
    ++m_size;
    return true;
}

bool Batch::commit(QString *error)
{
    m_committed = 0;
    m_notCommitted.clear();
    if (!collectWritten(error))
        return false;
    m_size = 0;
    if (m_staged.isEmpty()) {
        // A new folder with nothing in it is still made.
        if (m_newFolder.isEmpty())
            return true;
        if (!placeNewFolder(error)) {
            abandon();
            return false;
        }
        const QString parent = QFileInfo(std::exchange(m_newFolder, {})).path();
        int why = 0;
        if (!syncPath(parent, false, &why)) {
            *error = u"cannot make the folder %1 durable: %2"_s.arg(parent, systemError(why));
            return false;
        }
        return true;
    }
    QSet<QString> folders(m_folders.cbegin(), m_folders.cend());
    const QString staging = m_stagingFolder;
    if (!m_newFolder.isEmpty()) {
        folders.remove(m_newFolder);
        folders.insert(staging);
    }
    // One flush of the file system for the whole batch.
    int why = 0;
    for (const QString &folder : std::as_const(folders)) {
        if (m_durability == SyncTogether && !syncPath(folder, true, &why)) {
            *error = u"cannot make the files in %1 durable: %2"_s.arg(folder, systemError(why));
            abandon();
            return false;
        }
    }
    // Renamed in the order staged; the list is released at the end, not
    // shifted per file.
    for (const Staged &staged : std::as_const(m_staged)) {
        int rc = 0;
        if (staged.inNewFolder) {
            // All of the new folder at once, with its first file.
            if (!m_stagingFolder.isEmpty() && !placeNewFolder(error)) {
                m_staged.remove(0, m_committed);
                abandon();
                return false;
            }
        } else if (staged.unnamed >= 0) {
            rc = linkUnnamed(staged.unnamed, nativeTarget(staged).constData());
            if (rc == 0)
                closeUnnamed(staged.unnamed);
        } else {
            const QByteArray from = temporaryPath(staged);
            const QByteArray to = nativeTarget(staged);
            rc = staged.target == NewName ? renameNoReplace(from.constData(), to.constData())
                                          : ::rename(from.constData(), to.constData());
        }
        if (rc != 0) {
            *error = staged.target == NewName && errno == EEXIST
                ? u"%1 appeared while the sync ran; left alone"_s.arg(target(staged))
                : u"cannot write %1: %2"_s.arg(target(staged), systemError(errno));
            m_staged.remove(0, m_committed);
            abandon();
            return false;
        }
        ++m_committed;
    }
    m_staged = {};
    m_folders.clear();
    m_nativeFolders.clear();
    // The new folder took its place by a rename in its parent.
    if (!staging.isEmpty()) {
        folders.remove(staging);
        folders.insert(QFileInfo(m_newFolder).path());
    }
    m_stagingFolder.clear();
    m_newFolder.clear();
    for (const QString &folder : std::as_const(folders)) {
        if (!syncPath(folder, false, &why)) {
            *error = u"cannot make the folder %1 durable: %2"_s.arg(folder, systemError(why));
            return false;
        }
    }
    return true;
}

bool writeFile(const QString &folder, const QString &name, const QByteArray &data, QString *error)
{
    if (readFile(QDir(folder).filePath(name)) == data)
        return true;
    Batch batch(Batch::SyncEach);
    return batch.stage(folder, name, data, error) && batch.commit(error);
}

bool writeFileFrom(
    const QString &folder, const QString &name, const std::function<bool(QIODevice *)> &write, QString *error)
{
    const QString target = QDir(folder).filePath(name);
    quint64 number = 0;
    const int fd = createTemporary(folder, &number);
    if (fd < 0) {
        *error = u"cannot write %1: %2"_s.arg(target, systemError(errno));
        return false;
    }
    const QString temporary = QDir(folder).filePath(temporaryName(number));
    bool written = false;
    {
        QFile file;
        if (file.open(fd, QIODevice::WriteOnly, QFileDevice::DontCloseHandle))
            written = write(&file) && file.flush() && file.error() == QFileDevice::NoError;
    }
    int why = errno;
    if (written && ::fsync(fd) != 0) {
        written = false;
        why = errno;
    }
    // close() reports late write errors on some file systems.
    if (::close(fd) != 0 && written) {
        written = false;
        why = errno;
    }
    if (!written) {
        *error = u"cannot write %1: %2"_s.arg(target, systemError(why));
        ::unlink(native(temporary).constData());
        return false;
    }
    if (::rename(native(temporary).constData(), native(target).constData()) != 0) {
        *error = u"cannot write %1: %2"_s.arg(target, systemError(errno));
        ::unlink(native(temporary).constData());
        return false;
    }
    if (!syncPath(folder, false, &why)) {
        *error = u"cannot make the folder %1 durable: %2"_s.arg(folder, systemError(why));
        return false;
    }
    return true;
}

} // namespace MirrorFiles
