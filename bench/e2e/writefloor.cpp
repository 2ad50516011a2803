// SPDX-FileCopyrightText: 2027 The Quenor developers
// SPDX-License-Identifier: MIT

// The write floor of a sync: the files a sync produced, written the cheapest
// durable way. Every file goes to a temporary name first, one syncfs() makes
// all of them durable at once, the renames put them in place, and one fsync()
// per folder makes the renames durable. A client that fetches only (curl, the
// Python peer) is charged this on top of its own cost.
//
// usage: quenor-write-floor LIST DIR
//   LIST: one "SIZE RELATIVE-PATH" per line; DIR: an empty or absent folder
//   on the file system under test. Prints one JSON line with the figures of
//   the writing itself (no process start-up).
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Entry
{
    long size = 0;
    std::string path;
};

double nowMs()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double cpuMs(double *user, double *system)
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    *user = usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3;
    *system = usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3;
    return *user + *system;
}

[[noreturn]] void fail(const std::string &what)
{
    std::fprintf(stderr, "quenor-write-floor: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

void makeFolders(const std::string &path)
{
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        if (::mkdir(path.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST) {
            fail("mkdir " + path.substr(0, slash));
        }
    }
}

void syncFolder(const std::string &folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        fail("fsync " + folder);
    }
    ::close(fd);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s LIST DIR\n", argv[0]);
        return 2;
    }
    std::vector<Entry> entries;
    long maxSize = 0;
    {
        std::ifstream list(argv[1]);
        std::string line;
        while (std::getline(list, line)) {
            std::istringstream fields(line);
            Entry entry;
            fields >> entry.size;
            fields.ignore(1);
            std::getline(fields, entry.path);
            if (!entry.path.empty()) {
                maxSize = std::max(maxSize, entry.size);
                entries.push_back(entry);
            }
        }
    }
    const std::string root = argv[2];
    const std::string content(static_cast<std::size_t>(maxSize), 'x');
    std::vector<std::string> finals;
    std::vector<std::string> temporaries;
    std::set<std::string> folders { root };
    for (const Entry &entry : entries) {
        finals.push_back(root + '/' + entry.path);
        const std::size_t slash = finals.back().rfind('/');
        folders.insert(finals.back().substr(0, slash));
        temporaries.push_back(finals.back().substr(0, slash + 1) + ".tmp-" + finals.back().substr(slash + 1));
    }

    double user0 = 0, system0 = 0, user1 = 0, system1 = 0;
    const double cpu0 = cpuMs(&user0, &system0);
    const double start = nowMs();
    for (const std::string &folder : folders) {
        makeFolders(folder + '/');
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const int fd = ::open(temporaries[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            fail("open " + temporaries[i]);
        }
        if (::write(fd, content.data(), static_cast<std::size_t>(entries[i].size)) != entries[i].size) {
            fail("write " + temporaries[i]);
        }
        ::close(fd);
    }
    if (!entries.empty()) {
        const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || ::syncfs(fd) != 0) {
            fail("syncfs " + root);
        }
        ::close(fd);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (::rename(temporaries[i].c_str(), finals[i].c_str()) != 0) {
                fail("rename " + finals[i]);
            }
        }
        for (const std::string &folder : folders) {
            syncFolder(folder);
        }
    }
    const double wall = nowMs() - start;
    const double cpu = cpuMs(&user1, &system1) - cpu0;

    long bytes = 0;
    for (const Entry &entry : entries) {
        bytes += entry.size;
    }
    std::printf("{\"files\": %zu, \"bytes\": %ld, \"folders\": %zu, \"wallMs\": %.3f, \"cpuMs\": %.3f, "
                "\"userMs\": %.3f, \"sysMs\": %.3f}\n",
        entries.size(), bytes, folders.size(), wall, cpu, user1 - user0, system1 - system0);
    return 0;
}
