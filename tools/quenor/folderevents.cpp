// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

#include "folderevents.h"

#include <QDir>
#include <QFile>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>

#include <sys/inotify.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// In a collection folder: contents written (also in place, while it goes
// on: the quiet time is counted from the last), renamed in or out, removed.
constexpr uint32_t itemEvents
    = IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE;
// In the root: folders made, renamed or removed.
constexpr uint32_t rootEvents = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR;

} // namespace

// The root is made absolute at once, so the paths reported stay right if the working directory
// changes later.
FolderEvents::FolderEvents(const QString &root, QObject *parent)
    : QObject(parent), m_root(QDir(root).absolutePath())
{ }

// The notifier has to go before its descriptor is closed; left to QObject's child cleanup, it
// would be deleted only after this body. m_fd is still -1 when start() never opened one.
FolderEvents::~FolderEvents()
{
    delete m_notifier;
    if (m_fd >= 0)
        ::close(m_fd);
}

// Expects to be called once per object, since each call opens a new descriptor. After a failed
// root watch the descriptor stays open until the destructor.
bool FolderEvents::start(QString *error)
{
    m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd < 0) {
        *error
            = u"cannot watch %1 for changes: %2"_s.arg(m_root, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    m_rootWatch = ::inotify_add_watch(m_fd, QFile::encodeName(m_root).constData(), rootEvents);
    if (m_rootWatch < 0) {
        *error
            = u"cannot watch %1 for changes: %2"_s.arg(m_root, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &FolderEvents::readEvents);
    // Listed only after the root watch exists, so a folder made meanwhile is found here, by an
    // event, or both.
    const QStringList folders = QDir(m_root).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QString &folder : folders)
        watchFolder(QDir(m_root).filePath(folder));
    return true;
}

// A folder that cannot be watched, for example because it has just vanished, is passed over
// without an error. Inserting again under a known descriptor replaces the stored path.
void FolderEvents::watchFolder(const QString &path)
{
    // A watch added twice for one folder gets the same descriptor.
    const int watch = ::inotify_add_watch(
        m_fd, QFile::encodeName(path).constData(), itemEvents | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (watch >= 0)
        m_folders.insert(watch, path);
}

void FolderEvents::readEvents()
{
    alignas(struct inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t length = ::read(m_fd, buffer, sizeof buffer);
        // The descriptor is non-blocking, so an emptied queue makes read() fail and ends the loop.
        if (length <= 0)
            return;
        for (ssize_t at = 0; at < length;) {
            const auto *event = reinterpret_cast<const struct inotify_event *>(buffer + at);
            // Moves on before the event is handled, so that each continue below reaches the next
            // one. Events vary in size: len counts the name with its padding.
            at += qsizetype(sizeof(struct inotify_event)) + event->len;
            // Has to come before the lookups by descriptor, because an overflow event belongs to
            // no watch.
            if (event->mask & IN_Q_OVERFLOW) {
                // Events were lost: every folder again, and one look at all.
                const QStringList folders
                    = QDir(m_root).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
                for (const QString &folder : folders)
                    watchFolder(QDir(m_root).filePath(folder));
                Q_EMIT changed(m_root);
                continue;
            }
            // The kernel has dropped this watch, for instance because the folder was deleted, so
            // its entry goes too.
            if (event->mask & IN_IGNORED) {
                m_folders.remove(event->wd);
                continue;
            }
            const QByteArray name = event->len > 0 ? QByteArray(event->name) : QByteArray();
            // An event without a name concerns the watched folder itself.
            if (name.isEmpty() || name.startsWith('.'))
                continue;
            if (event->wd == m_rootWatch) {
                if (!(event->mask & IN_ISDIR))
                    continue;
                const QString folder = m_root + u'/' + QFile::decodeName(name);
                // Renaming folder a to b reports a, then arrives here for b: the watch follows the
                // folder, the same descriptor comes back and its path becomes b.
                if (event->mask & (IN_CREATE | IN_MOVED_TO))
                    watchFolder(folder);
                Q_EMIT changed(folder);
                continue;
            }
            const auto folder = m_folders.constFind(event->wd);
            // Skips folders nested in a collection and late events of watches already forgotten.
            if (folder == m_folders.cend() || (event->mask & IN_ISDIR))
                continue;
            Q_EMIT changed(*folder + u'/' + QFile::decodeName(name));
        }
    }
}
