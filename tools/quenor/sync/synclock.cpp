/*
 * Takes an exclusive flock on a file it creates if needed and keeps the descriptor open until
 * destruction, since closing it gives the lock up.
 */
#include "synclock.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

SyncLock::~SyncLock()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool SyncLock::tryLock(const QString &path, bool *busy, QString *error)
{
    *busy = false;
    // O_NOFOLLOW: a link planted in the folder must not make us create or
    // truncate a file elsewhere.
    m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_fd < 0) {
        *error
            = u"cannot open the lock file %1: %2"_s.arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because close() may overwrite errno.
        const int why = errno;
        ::close(m_fd);
        // Back to -1, or the destructor would close a number that may by then belong to another
        // file.
        m_fd = -1;
        if (why == EWOULDBLOCK) {
            *busy = true;
            return false;
        }
        *error = u"cannot lock %1: %2"_s.arg(path, QString::fromLocal8Bit(std::strerror(why)));
        return false;
    }
    return true;
}
