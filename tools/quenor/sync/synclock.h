#pragma once

#include <QString>

/*
 * The advisory lock that keeps a second sync out of a folder for a whole
 * run: flock(2) on a lock file, so a run that dies leaves no stale lock
 * behind (the kernel drops it with the process).
 */
class SyncLock
{
public:
    SyncLock() = default;
    SyncLock(const SyncLock &) = delete;
    SyncLock &operator=(const SyncLock &) = delete;
    ~SyncLock();

    // False when another process holds the lock (`busy` set) or the lock
    // file cannot be opened (the reason in `error`).
    bool tryLock(const QString &path, bool *busy, QString *error);

private:
    int m_fd = -1;
};
