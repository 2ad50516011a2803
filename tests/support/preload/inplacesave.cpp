// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// Preloaded into the tool (LD_PRELOAD) to land a user's in-place save at an
// exact point: right after a read() of one file. Without it the window
// between a program reading a file and looking at its stamp is a few
// microseconds wide, and a test could never hit it on purpose.
//
//   QUENOR_TEST_SAVE_FILE     the file's name (the last part of its path)
//   QUENOR_TEST_SAVE_AT       N: the save follows the first read() that
//                             returns data after the Nth time the file is
//                             opened for reading; 0 only counts the opens
//   QUENOR_TEST_SAVE_CONTENT  a file with the bytes the save writes; the
//                             file keeps its inode (opened with O_TRUNC)
//   QUENOR_TEST_SAVE_LOG      gets "open N" per open and "saved" once
//
// It knows only the C library's calls: a program that reads the file some
// other way (mmap, io_uring) never gets the save, and the log says so.

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

using OpenFn = int (*)(const char *, int, ...);
using OpenatFn = int (*)(int, const char *, int, ...);
using ReadFn = ssize_t (*)(int, void *, size_t);
using PreadFn = ssize_t (*)(int, void *, size_t, off_t);
using WriteFn = ssize_t (*)(int, const void *, size_t);
using CloseFn = int (*)(int);

pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
int opens = 0;
bool done = false;
int armedFd = -1;

template<typename T> T next(const char *name)
{
    return reinterpret_cast<T>(dlsym(RTLD_NEXT, name));
}

const char *env(const char *name)
{
    const char *value = getenv(name);
    return value && *value ? value : nullptr;
}

void note(const char *line)
{
    const char *path = env("QUENOR_TEST_SAVE_LOG");
    if (!path)
        return;
    static const OpenFn realOpen = next<OpenFn>("open");
    static const WriteFn realWrite = next<WriteFn>("write");
    static const CloseFn realClose = next<CloseFn>("close");
    const int fd = realOpen(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    if (realWrite(fd, line, strlen(line)) < 0) {
        // nothing to do: the test sees the line missing
    }
    realClose(fd);
}

bool watched(const char *path)
{
    const char *name = env("QUENOR_TEST_SAVE_FILE");
    if (!name || !path)
        return false;
    const char *slash = strrchr(path, '/');
    return strcmp(slash ? slash + 1 : path, name) == 0;
}

int opened(int fd, const char *path, int flags)
{
    if (fd < 0 || (flags & O_ACCMODE) != O_RDONLY || (flags & O_PATH) || !watched(path))
        return fd;
    const int errnoWas = errno;
    pthread_mutex_lock(&mutex);
    ++opens;
    char line[32];
    snprintf(line, sizeof line, "open %d\n", opens);
    note(line);
    const char *at = env("QUENOR_TEST_SAVE_AT");
    if (!done && at && atoi(at) == opens)
        armedFd = fd;
    pthread_mutex_unlock(&mutex);
    errno = errnoWas;
    return fd;
}

// The user's editor saving in place: same inode, new bytes.
void save(int fd)
{
    static const OpenFn realOpen = next<OpenFn>("open");
    static const ReadFn realRead = next<ReadFn>("read");
    static const WriteFn realWrite = next<WriteFn>("write");
    static const CloseFn realClose = next<CloseFn>("close");
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t size = readlink(link, target, sizeof target - 1);
    const char *content = env("QUENOR_TEST_SAVE_CONTENT");
    if (size <= 0 || !content) {
        note("no save: no target\n");
        return;
    }
    target[size] = '\0';
    const int in = realOpen(content, O_RDONLY | O_CLOEXEC);
    const int out = realOpen(target, O_WRONLY | O_TRUNC | O_CLOEXEC);
    bool ok = in >= 0 && out >= 0;
    char buffer[65536];
    ssize_t got = 0;
    while (ok && (got = realRead(in, buffer, sizeof buffer)) > 0)
        ok = realWrite(out, buffer, size_t(got)) == got;
    if (in >= 0)
        realClose(in);
    if (out >= 0)
        ok = realClose(out) == 0 && ok;
    note(ok && got == 0 ? "saved\n" : "no save: write failed\n");
}

ssize_t afterRead(int fd, ssize_t got)
{
    if (got <= 0)
        return got;
    const int errnoWas = errno;
    pthread_mutex_lock(&mutex);
    const bool now = !done && fd == armedFd;
    if (now) {
        done = true;
        armedFd = -1;
        save(fd);
    }
    pthread_mutex_unlock(&mutex);
    errno = errnoWas;
    return got;
}

int modeOf(int flags, va_list args)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, int) : 0;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int open(const char *path, int flags, ...)
{
    static const OpenFn real = next<OpenFn>("open");
    va_list args;
    va_start(args, flags);
    const int mode = modeOf(flags, args);
    va_end(args);
    return opened(real(path, flags, mode), path, flags);
}

__attribute__((visibility("default"))) int open64(const char *path, int flags, ...)
{
    static const OpenFn real = next<OpenFn>("open64");
    va_list args;
    va_start(args, flags);
    const int mode = modeOf(flags, args);
    va_end(args);
    return opened(real(path, flags, mode), path, flags);
}

__attribute__((visibility("default"))) int openat(int dir, const char *path, int flags, ...)
{
    static const OpenatFn real = next<OpenatFn>("openat");
    va_list args;
    va_start(args, flags);
    const int mode = modeOf(flags, args);
    va_end(args);
    return opened(real(dir, path, flags, mode), path, flags);
}

__attribute__((visibility("default"))) int openat64(int dir, const char *path, int flags, ...)
{
    static const OpenatFn real = next<OpenatFn>("openat64");
    va_list args;
    va_start(args, flags);
    const int mode = modeOf(flags, args);
    va_end(args);
    return opened(real(dir, path, flags, mode), path, flags);
}

// What the C library's fortified headers call instead of the above.
__attribute__((visibility("default"))) int __open_2(const char *path, int flags)
{
    static const OpenFn real = next<OpenFn>("open");
    return opened(real(path, flags), path, flags);
}

__attribute__((visibility("default"))) int __open64_2(const char *path, int flags)
{
    static const OpenFn real = next<OpenFn>("open64");
    return opened(real(path, flags), path, flags);
}

__attribute__((visibility("default"))) int __openat_2(int dir, const char *path, int flags)
{
    static const OpenatFn real = next<OpenatFn>("openat");
    return opened(real(dir, path, flags), path, flags);
}

__attribute__((visibility("default"))) int __openat64_2(int dir, const char *path, int flags)
{
    static const OpenatFn real = next<OpenatFn>("openat64");
    return opened(real(dir, path, flags), path, flags);
}

__attribute__((visibility("default"))) ssize_t read(int fd, void *buffer, size_t size)
{
    static const ReadFn real = next<ReadFn>("read");
    return afterRead(fd, real(fd, buffer, size));
}

__attribute__((visibility("default"))) ssize_t __read_chk(int fd, void *buffer, size_t size, size_t)
{
    static const ReadFn real = next<ReadFn>("read");
    return afterRead(fd, real(fd, buffer, size));
}

__attribute__((visibility("default"))) ssize_t pread(int fd, void *buffer, size_t size, off_t offset)
{
    static const PreadFn real = next<PreadFn>("pread");
    return afterRead(fd, real(fd, buffer, size, offset));
}

__attribute__((visibility("default"))) ssize_t pread64(int fd, void *buffer, size_t size, off_t offset)
{
    static const PreadFn real = next<PreadFn>("pread64");
    return afterRead(fd, real(fd, buffer, size, offset));
}

__attribute__((visibility("default"))) int close(int fd)
{
    static const CloseFn real = next<CloseFn>("close");
    pthread_mutex_lock(&mutex);
    if (fd == armedFd)
        armedFd = -1;
    pthread_mutex_unlock(&mutex);
    return real(fd);
}

} // extern "C"
