// What the tests count of the process to see that a call, a stream or a session gave back what it
// took: its sockets and events, and the engine's threads. The process's own lasting resources stay
// out of the counts: the rtkit client's connection to the system bus, made once a thread asked for
// real time and kept for the process's life (that one socket alone), and the real-time watchdog,
// which stays once started.
#pragma once

#include "../../platform/sched/rtkit.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace testsupport {

// The process's sockets and events, less the socket with descriptor bus (the system bus
// connection, -1 where none). Plain files are not counted: another thread (the real-time watchdog
// reading a thread's status) may hold one open for a moment.
inline size_t descriptorsBesides(int bus) {
    size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) {
            char target[64] = {};
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            if (e->d_name[0] == '.' || ::readlink(link.c_str(), target, sizeof target - 1) <= 0)
                continue;
            if (std::strncmp(target, "anon_inode:", 11) == 0 ||
                (std::strncmp(target, "socket:", 7) == 0 && std::atoi(e->d_name) != bus))
                ++n;
        }
        ::closedir(d);
    }
    return n;
}

// The process's sockets (of every kind: a Unix-domain socket of the engine's left open counts) and
// events, less the system bus connection. Counted while the rtkit client makes or drops no
// connection, so that one being made meanwhile is neither counted half made nor taken for a leak
// once made.
inline size_t ownDescriptorsOnce() {
    size_t n = 0;
    // Another thread's exchange with the bus may keep the connection for the client's time budget.
    for (int attempt = 0; attempt < 50; ++attempt)
        if (plat::detail::rtkit::withBusDescriptor([&](int bus) { n = descriptorsBesides(bus); }))
            return n;
    return descriptorsBesides(-1);
}

// The least of three readings a few ms apart: a lookup in another thread (an address with
// AI_ADDRCONFIG, a user through NSS) holds a socket of its own for a moment, which is no call's; a
// socket left open is in every reading.
inline size_t ownDescriptors() {
    size_t least = ownDescriptorsOnce();
    for (int reading = 1; reading < 3; ++reading) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        least = std::min(least, ownDescriptorsOnce());
    }
    return least;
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
