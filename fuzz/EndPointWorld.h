// What the SIP fuzz targets share: a phone without audio or headset that owns the real end point,
// a loopback sink that swallows everything the engine sends, and the helpers to feed datagrams.
#pragma once

#include "Phone.h"
#include "SipEndPoint.h"
#include "SipInviteDialog.h"
#include "SipLine.h"
#include "kmt/socket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fuzzworld {

class NoDevice : public PhoneDeviceCreatorBase {
public:
    void create(PhoneDeviceInterface*& device, kbrphone::Phone*) override { device = nullptr; }
};

class FuzzPhone : public kbrphone::Phone {
public:
    explicit FuzzPhone(PhoneDeviceCreatorBase& creator) : Phone(nullptr, creator) {}
    void registrationStateChanged(int, const std::string&) override {}
    void lineStateChanged(kbrphone::Line*, bool) override {}
};

inline kmt::SocketAddress loopback(uint16_t port) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return kmt::SocketAddress(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
}

struct World {
    World() {
        kmt::ipMode = 1;
        // Everything the engine sends (SIP and RTP) lands here and is thrown away.
        sink = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(sink, reinterpret_cast<sockaddr*>(&a), &len);
        sinkPort = ntohs(a.sin_port);
        phone.reset(new FuzzPhone(creator));
        endPoint = static_cast<sip::SipEndPoint*>(phone->getProtocol());
    }
    void drain() {
        char buffer[70000];
        while (::recv(sink, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
    }

    NoDevice creator;
    std::unique_ptr<FuzzPhone> phone;
    sip::SipEndPoint* endPoint = nullptr;
    int sink = -1;
    uint16_t sinkPort = 0;
};

// The log writes to the console at level 1; keep the fuzzer's output readable (and its memory flat).
inline void quietConsole() {
    struct NullBuffer : std::streambuf {
        int overflow(int c) override { return c; }
    };
    static NullBuffer discard;
    std::cout.rdbuf(&discard);
}

inline void replaceAll(std::string& text, const std::string& token, const std::string& value) {
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size()))
        text.replace(at, token.size(), value);
}

inline void dispatch(sip::SipEndPoint* endPoint, const std::string& text, const kmt::SocketAddress& source) {
    std::istringstream stream(text);
    try {
        endPoint->dispatch(stream, source);
    } catch (const std::exception&) {
        // The receive path catches and logs these per datagram; here they are an accepted outcome.
    }
}

// The process's threads by task id. A thread is listed until the kernel has removed it, after its last
// instruction, the sanitizer's teardown of it included.
inline std::set<long> taskIds() {
    std::set<long> ids;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                ids.insert(std::strtol(e->d_name, nullptr, 10));
        ::closedir(d);
    }
    return ids;
}

inline std::string threadName(long tid) {
    std::string name;
    std::getline(std::ifstream("/proc/self/task/" + std::to_string(tid) + "/comm"), name);
    return name;
}

// The threads an input starts (a call's RTP thread, which its stream lets run on detached when the
// call ends) must be gone before the input returns: libFuzzer's leak check after an input and
// LeakSanitizer's at exit stop every thread and read its stacks and thread-local storage, and
// clang 14's LeakSanitizer crashes on a thread still being torn down ("Tracer caught signal 11" in
// ScanRangeForPointers, on that thread's dynamic TLS; "LeakSanitizer has encountered a fatal
// error"). So no check meets a thread that is exiting, whatever the machine's load. The real-time
// watchdog is left out: started once, it stays for the process's life and never exits. A thread
// that outlives its input by 5 s is a finding (the input's calls have all been released by then).
class InputThreads {
public:
    InputThreads() : before(taskIds()) {}

    void awaitEnd() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            std::set<long> left;
            for (long tid : taskIds())
                if (!before.count(tid) && threadName(tid) != "rt watchdog")
                    left.insert(tid);
            if (left.empty())
                return;
            if (std::chrono::steady_clock::now() > deadline) {
                for (long tid : left)
                    std::fprintf(stderr, "thread %ld (%s) started by the input still runs 5 s after its calls\n",
                                 tid, threadName(tid).c_str());
                std::abort();
            }
            ::usleep(1000);
        }
    }

private:
    std::set<long> before;
};

// Calls would otherwise live on until their transactions end: they go at once, with their lines.
inline void releaseCalls(sip::SipEndPoint* endPoint) {
    std::vector<sip::SipInviteDialog*> calls;
    for (const auto& entry : endPoint->dialogs)
        if (auto* call = dynamic_cast<sip::SipInviteDialog*>(entry.second))
            calls.push_back(call);
    std::vector<sip::SipRefusedInvite*> refused;
    for (const auto& entry : endPoint->dialogs)
        if (auto* r = dynamic_cast<sip::SipRefusedInvite*>(entry.second))
            refused.push_back(r);
    for (sip::SipInviteDialog* call : calls) {
        sip::SipLine* line = call->line;
        delete call;
        delete line;
    }
    for (sip::SipRefusedInvite* r : refused)
        delete r;
}

} // namespace fuzzworld
