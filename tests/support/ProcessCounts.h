// What the tests count of the process to see that a call, a stream or a session gave back what it
// took: its sockets and events, and the engine's threads. The process's own lasting resources stay
// out of the counts: the rtkit client's connection to the system bus, made once a thread asked for
// real time and kept for the process's life, and the real-time watchdog, which stays once started.
#pragma once

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace testsupport {

// The process's sockets and events, less its Unix-domain sockets (the system bus connection; the
// engine's calls use UDP sockets and events only). Plain files are not counted: another thread (the
// real-time watchdog reading a thread's status) may hold one open for a moment.
inline size_t ownDescriptors() {
    size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) {
            char target[64] = {};
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            if (e->d_name[0] == '.' || ::readlink(link.c_str(), target, sizeof target - 1) <= 0)
                continue;
            if (std::strncmp(target, "anon_inode:", 11) == 0) {
                ++n;
            } else if (std::strncmp(target, "socket:", 7) == 0) {
                const int fd = std::atoi(e->d_name);
                int domain = 0;
                socklen_t length = sizeof domain;
                // A socket closed since it was listed counts as it was.
                if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_UNIX)
                    ++n;
            }
        }
        ::closedir(d);
    }
    return n;
}

// The process's threads, less the real-time watchdog.
inline size_t engineThreads() {
    size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d)) {
            std::string name;
            if (e->d_name[0] != '.' &&
                !(std::getline(std::ifstream(std::string("/proc/self/task/") + e->d_name + "/comm"), name) &&
                  name == "rt watchdog"))
                ++n;
        }
        ::closedir(d);
    }
    return n;
}

} // namespace testsupport
