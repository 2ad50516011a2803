#include "mirrorfiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSet>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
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
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

std::optional<QByteArray> readFile(const QString &path)
{
    const int fd = ::open(native(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return std::nullopt;
    }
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

Batch::~Batch()
{
    abandon();
}

void Batch::abandon()
{
    for (const Staged &staged : std::as_const(m_staged))
        ::unlink(native(staged.temporary).constData());
    m_staged.clear();
}

bool Batch::stage(const QString &folder, const QString &name, const QByteArray &data, QString *error)
{
    const QString target = QDir(folder).filePath(name);
    // Hidden, so that programs reading the folder skip it while it exists.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const QString temporary = QDir(folder).filePath(
            u".quenor-tmp-%1"_s.arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0')));
        const int fd = ::open(
            native(temporary).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            *error = u"cannot write %1: %2"_s.arg(target, systemError(errno));
            abandon();
            return false;
        }
        m_staged.append({ folder, temporary, target });
        bool written = writeAll(fd, data);
        if (written && m_durability == SyncEach)
            written = ::fsync(fd) == 0;
        const int writeError = errno;
        // close() reports late write errors on some file systems.
        const bool closed = ::close(fd) == 0;
        if (!written || !closed) {
            *error = u"cannot write %1: %2"_s.arg(target, systemError(written ? errno : writeError));
            abandon();
            return false;
        }
        return true;
    }
    *error = u"cannot find a free temporary name in %1"_s.arg(folder);
    abandon();
    return false;
}

bool Batch::commit(QString *error)
{
    m_committed.clear();
    if (m_staged.isEmpty())
        return true;
    QSet<QString> folders;
    for (const Staged &staged : std::as_const(m_staged))
        folders.insert(staged.folder);
    // One flush of the file system for the whole batch.
    int why = 0;
    for (const QString &folder : std::as_const(folders)) {
        if (m_durability == SyncTogether && !syncPath(folder, true, &why)) {
            *error = u"cannot make the files in %1 durable: %2"_s.arg(folder, systemError(why));
            abandon();
            return false;
        }
    }
    while (!m_staged.isEmpty()) {
        const Staged staged = m_staged.first();
        if (::rename(native(staged.temporary).constData(), native(staged.target).constData()) != 0) {
            *error = u"cannot write %1: %2"_s.arg(staged.target, systemError(errno));
            abandon();
            return false;
        }
        m_staged.removeFirst();
        m_committed.append(staged.target);
    }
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

} // namespace MirrorFiles
