// LoadLibraryA and the stand-in libraries: the DLL-name map, the search order, the qWAVE stand-in's
// marking and failure driver, and the avrt task record.
#include "plat/dl.h"
#include "plat/net.h"
#include "plat/qos.h"
#include "plat/sync.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <netinet/ip.h>
#include <string>
#include <unistd.h>

using namespace plat;

namespace {

// Looks up an export by name and casts it to the function-pointer type the caller names; the
// result is null when GetProcAddress finds nothing, so every caller checks each bound pointer
// before calling it.
template <typename Fn> Fn bind(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(GetProcAddress(module, name));
}

// Finds the folder of the shared object that holds LoadLibraryA by asking dladdr for the file
// behind that function's address, then cutting the path at its last slash, e.g.
// "/build/lib/libplat.so" gives "/build/lib".
std::string platformLibraryFolder() {
    Dl_info info{};
    EXPECT_NE(0, dladdr(reinterpret_cast<void*>(&LoadLibraryA), &info));
    const std::string path = info.dli_fname;
    return path.substr(0, path.rfind('/'));
}

// A private folder holding a copy of one of the built stand-in libraries under another name.
class LibraryFolder {
public:
    // mkdtemp fills in the XXXXXX with a unique suffix and creates the folder, then the built
    // library is copied byte for byte from the platform library's folder into it under copyName,
    // so a test can make a library appear under a name or in a folder the loader would not
    // otherwise search.
    LibraryFolder(const std::string& builtName, const std::string& copyName) {
        // The pattern must be a writable array because mkdtemp rewrites it in place.
        char pattern[] = "/tmp/plat_dl_XXXXXX";
        folder_ = mkdtemp(pattern);
        copy_ = folder_ + "/" + copyName;
        std::ifstream in(platformLibraryFolder() + "/" + builtName, std::ios::binary);
        std::ofstream out(copy_, std::ios::binary);
        // Streaming rdbuf copies the whole file; both streams close when the constructor returns,
        // so the copy is complete before any test loads it.
        out << in.rdbuf();
    }
    // The copy is removed first because rmdir only removes an empty folder.
    ~LibraryFolder() {
        unlink(copy_.c_str());
        rmdir(folder_.c_str());
    }
    const std::string& folder() const { return folder_; }

private:
    // Path of the created folder, handed to the search-path settings by the tests.
    std::string folder_;
    // Full path of the copied library, kept so the destructor can unlink it.
    std::string copy_;
};

// A ".dll" name in any letter case becomes "lib" + base + ".so", a name already ending in ".so" is
// kept, and in a relative path the backslashes become slashes with the prefix added only to the
// last part, e.g. "bin\\server\\jvm.dll" gives "bin/server/libjvm.so".
TEST(Dl, DllNamesMapToTheStandIns) {
    struct Case {
        const char* dll;
        const char* file;
    } const cases[] = {
        {"qwave.dll", "libqwave.so"}, {"QWAVE.DLL", "libqwave.so"},
        {"avrt.dll", "libavrt.so"},   {"jabra.dll", "libjabra.so"},
        {"libfoo.so", "libfoo.so"},   {"bin\\server\\jvm.dll", "bin/server/libjvm.so"},
    };
    for (const Case& c : cases) {
        // Streaming c.dll labels whichever case fails.
        EXPECT_STREQ(c.file, mappedLibraryName(c.dll)) << c.dll;
    }
}

// Exports resolve, an unknown name sets ERROR_PROC_NOT_FOUND, a second load returns the same
// handle, and that handle stays usable until FreeLibrary has been called once per load.
TEST(Dl, LoadBindAndFree) {
    HMODULE qwave = LoadLibraryA("qwave.dll");
    ASSERT_NE(nullptr, qwave) << GetLastError();
    for (const char* name : {kQosCreateHandleName, kQosAddSocketToFlowName, kQosCloseHandleName}) {
        EXPECT_NE(nullptr, GetProcAddress(qwave, name)) << name;
    }
    // Clearing the last error first proves that the failing lookup itself set it.
    SetLastError(0);
    EXPECT_EQ(nullptr, GetProcAddress(qwave, "NoSuchFunction"));
    EXPECT_EQ(ERROR_PROC_NOT_FOUND, GetLastError());

    // The same handle comes back, so the module is now held by two loads.
    HMODULE again = LoadLibraryA("qwave.dll");
    EXPECT_EQ(qwave, again);
    EXPECT_EQ(TRUE, FreeLibrary(again));
    EXPECT_NE(nullptr, GetProcAddress(qwave, kQosCreateHandleName)) << "still loaded once";
    // This free drops the last load; a third free of the same handle fails with
    // ERROR_INVALID_HANDLE and lookups through it give null.
    EXPECT_EQ(TRUE, FreeLibrary(qwave));
    SetLastError(0);
    EXPECT_EQ(FALSE, FreeLibrary(qwave));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_EQ(nullptr, GetProcAddress(qwave, kQosCreateHandleName));
}

// A name that resolves to no file and a library marked missing through the testing hook both fail
// with ERROR_MOD_NOT_FOUND.
TEST(Dl, MissingLibrariesFailWithModuleNotFound) {
    SetLastError(0);
    EXPECT_EQ(nullptr, LoadLibraryA("no_such_library_kbr.dll"));
    EXPECT_EQ(ERROR_MOD_NOT_FOUND, GetLastError());

    // The mark is set as "qwave.dll" but hides "QWave.dll", so it matches without regard to letter
    // case; it is cleared again so later tests can load the library.
    plat::testing::setLibraryMissing("qwave.dll", true);
    SetLastError(0);
    EXPECT_EQ(nullptr, LoadLibraryA("QWave.dll"));
    EXPECT_EQ(ERROR_MOD_NOT_FOUND, GetLastError());
    plat::testing::setLibraryMissing("qwave.dll", false);
    HMODULE qwave = LoadLibraryA("qwave.dll");
    EXPECT_NE(nullptr, qwave);
    FreeLibrary(qwave);
}

TEST(Dl, DllDirectoryIsSearchedFirstThenTheEnvironmentFolder) {
    // A library only in a private folder: found once the folder is named.
    LibraryFolder extra("libavrt.so", "libkbr_dl_extra.so");
    // Before the folder is named anywhere, the copied name resolves nowhere.
    EXPECT_EQ(nullptr, LoadLibraryA("kbr_dl_extra.dll"));
    // The variable is unset right after the one load that needs it and before any assert, so a
    // failing assert cannot leave it set for later tests.
    ASSERT_EQ(0, setenv("KBR_PLATFORM_LIBDIR", extra.folder().c_str(), 1));
    HMODULE fromEnvironment = LoadLibraryA("kbr_dl_extra.dll");
    unsetenv("KBR_PLATFORM_LIBDIR");
    ASSERT_NE(nullptr, fromEnvironment);
    // The copy is the avrt library under another name, so finding avrt's export proves which file
    // was loaded.
    EXPECT_NE(nullptr, GetProcAddress(fromEnvironment, "plat_avrt_current_task"));
    FreeLibrary(fromEnvironment);

    // The DLL directory comes before the platform library's own folder: a "qwave" there wins.
    LibraryFolder shadow("libavrt.so", "libqwave.so");
    // The DLL directory is reset to null right after the load, before any assert can leave the
    // test early.
    ASSERT_EQ(TRUE, SetDllDirectoryA(shadow.folder().c_str()));
    HMODULE shadowed = LoadLibraryA("qwave.dll");
    SetDllDirectoryA(nullptr);
    ASSERT_NE(nullptr, shadowed);
    EXPECT_NE(nullptr, GetProcAddress(shadowed, "plat_avrt_current_task"));
    // The missing qWAVE export shows the copy in the DLL directory was loaded instead of the
    // library beside the platform library.
    EXPECT_EQ(nullptr, GetProcAddress(shadowed, kQosCreateHandleName));
    FreeLibrary(shadowed);
}

// The qWAVE stand-in loaded as the engine loads it, with a bound UDP socket.
class QwaveTest : public ::testing::Test {
protected:
    // Winsock is started before any socket is made; the three QoS exports and three testing hooks
    // are bound, and the open-handle count is recorded so TearDown can check that each test closed
    // every handle it created.
    void SetUp() override {
        WSADATA data{};
        ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
        module_ = LoadLibraryA("qwave.dll");
        ASSERT_NE(nullptr, module_);
        create_ = bind<QOSCreateHandleFn>(module_, kQosCreateHandleName);
        add_ = bind<QOSAddSocketToFlowFn>(module_, kQosAddSocketToFlowName);
        close_ = bind<QOSCloseHandleFn>(module_, kQosCloseHandleName);
        failCreate_ = bind<void (*)(DWORD)>(module_, "plat_qwave_fail_create");
        failAdd_ = bind<void (*)(DWORD)>(module_, "plat_qwave_fail_add");
        openHandles_ = bind<int (*)()>(module_, "plat_qwave_open_handle_count");
        ASSERT_TRUE(create_ && add_ && close_ && failCreate_ && failAdd_ && openHandles_);
        handlesBefore_ = openHandles_();

        // The socket is bound to loopback with port 0 so the system picks a free port, while
        // destination_ keeps loopback port 9 as the flow's target.
        socket_ = plat::socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_NE(INVALID_SOCKET, socket_);
        destination_.sin_family = AF_INET;
        destination_.sin_port = htons(9);
        destination_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        SOCKADDR_IN local = destination_;
        local.sin_port = 0;
        ASSERT_EQ(0, plat::bind(socket_, reinterpret_cast<SOCKADDR*>(&local), sizeof local));
    }
    // Both failure routes, hook and environment, are cleared so a failing test cannot affect the
    // next; the handle count is compared before the library is freed, and cleanup runs in reverse
    // of SetUp.
    void TearDown() override {
        failCreate_(0);
        failAdd_(0);
        unsetenv("PLAT_QWAVE_FAIL_CREATE");
        unsetenv("PLAT_QWAVE_FAIL_ADD");
        closesocket(socket_);
        EXPECT_EQ(handlesBefore_, openHandles_());
        FreeLibrary(module_);
        WSACleanup();
    }
    // Reads the socket's IP_TOS byte; tos starts at -1, a value no TOS byte can have, so an
    // unfilled read cannot pass as a real value.
    int typeOfService() {
        int tos = -1;
        int len = sizeof tos;
        EXPECT_EQ(0, plat::getsockopt(socket_, IPPROTO_IP, IP_TOS, reinterpret_cast<char*>(&tos), &len));
        return tos;
    }
    // Adds the given socket to a voice flow aimed at destination_ with QOS_NON_ADAPTIVE_FLOW, the
    // one flow setup these tests use.
    BOOL addVoice(HANDLE h, SOCKET s, QOS_FLOWID* flow) {
        return add_(h, s, reinterpret_cast<SOCKADDR*>(&destination_), QOSTrafficTypeVoice,
                    QOS_NON_ADAPTIVE_FLOW, flow);
    }

    HMODULE module_ = nullptr;
    QOSCreateHandleFn create_ = nullptr;
    QOSAddSocketToFlowFn add_ = nullptr;
    QOSCloseHandleFn close_ = nullptr;
    void (*failCreate_)(DWORD) = nullptr;
    void (*failAdd_)(DWORD) = nullptr;
    int (*openHandles_)() = nullptr;
    int handlesBefore_ = 0;
    SOCKET socket_ = INVALID_SOCKET;
    SOCKADDR_IN destination_{};
};

// A new socket reads TOS 0, adding it to a voice flow gives a nonzero flow id and TOS 0xB8, and a
// handle closes successfully only once.
TEST_F(QwaveTest, VoiceFlowMarksTheSocketExpeditedForwarding) {
    QOS_VERSION version{1, 0};
    HANDLE h = nullptr;
    ASSERT_EQ(TRUE, create_(&version, &h));
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(0, typeOfService());
    QOS_FLOWID flow = 0;
    ASSERT_EQ(TRUE, addVoice(h, socket_, &flow)) << GetLastError();
    EXPECT_NE(0u, flow);
    EXPECT_EQ(0xB8, typeOfService());
    EXPECT_EQ(TRUE, close_(h));
    SetLastError(0);
    EXPECT_EQ(FALSE, close_(h));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

// Each bad call must fail with its own error, and afterwards the socket's TOS must still be 0, so
// no failing add marked it.
TEST_F(QwaveTest, BadArgumentsSetTheLastError) {
    QOS_VERSION version{1, 0};
    HANDLE h = nullptr;
    ASSERT_EQ(TRUE, create_(&version, &h));
    SOCKET closed = plat::socket(AF_INET, SOCK_DGRAM, 0);
    closesocket(closed);
    int bogus = 0;
    QOS_FLOWID flow = 0;
    QOS_VERSION two{2, 0};
    HANDLE unused = nullptr;
    // Each call runs right before its error is read.
    auto check = [](const char* name, BOOL result, DWORD error) {
        SCOPED_TRACE(name);
        EXPECT_EQ(FALSE, result);
        EXPECT_EQ(error, GetLastError());
    };
    // The address of a local int is not a handle the library created, so it is refused as an
    // invalid handle.
    check("bad handle", addVoice(reinterpret_cast<HANDLE>(&bogus), socket_, &flow), ERROR_INVALID_HANDLE);
    check("closed socket", addVoice(h, closed, &flow), ERROR_INVALID_PARAMETER);
    check("no flow id", addVoice(h, socket_, nullptr), ERROR_INVALID_PARAMETER);
    // A 2.0 version is refused as a parameter error, while 1.0 is the version every successful
    // create here uses.
    check("version 2.0", create_(&two, &unused), ERROR_INVALID_PARAMETER);
    check("close of a bad handle", close_(reinterpret_cast<HANDLE>(&bogus)), ERROR_INVALID_HANDLE);
    EXPECT_EQ(0, typeOfService());
    EXPECT_EQ(TRUE, close_(h));
}

// In each case create and then add are made to fail, through the hook functions or through
// environment variables holding the code as text, and the exact code must come back as the last
// error, even 1234.
TEST_F(QwaveTest, FailureDriverByCallAndByEnvironment) {
    QOS_VERSION version{1, 0};
    HANDLE h = nullptr;
    struct Case {
        const char* name;
        bool viaEnvironment;
        DWORD code;
    } const cases[] = {
        {"driver, not supported", false, ERROR_NOT_SUPPORTED},
        {"driver, code outside the table", false, 1234},
        {"environment, hexadecimal", true, 0x4C9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char text[16];
        // "%#x" writes the code with a 0x prefix, e.g. 1234 becomes "0x4d2"; only environment
        // cases use the text, so they show the variables accept hexadecimal.
        snprintf(text, sizeof text, "%#x", c.code);
        if (c.viaEnvironment) {
            setenv("PLAT_QWAVE_FAIL_CREATE", text, 1);
        } else {
            failCreate_(c.code);
        }
        SetLastError(0);
        EXPECT_EQ(FALSE, create_(&version, &h));
        EXPECT_EQ(c.code, GetLastError());
        // Both routes are cleared after the failure so the next create succeeds.
        failCreate_(0);
        unsetenv("PLAT_QWAVE_FAIL_CREATE");

        ASSERT_EQ(TRUE, create_(&version, &h));
        if (c.viaEnvironment) {
            setenv("PLAT_QWAVE_FAIL_ADD", text, 1);
        } else {
            failAdd_(c.code);
        }
        QOS_FLOWID flow = 0;
        SetLastError(0);
        EXPECT_EQ(FALSE, addVoice(h, socket_, &flow));
        EXPECT_EQ(c.code, GetLastError());
        // A failed add must leave the socket unmarked.
        EXPECT_EQ(0, typeOfService());
        failAdd_(0);
        unsetenv("PLAT_QWAVE_FAIL_ADD");
        EXPECT_EQ(TRUE, addVoice(h, socket_, &flow));
        EXPECT_EQ(TRUE, close_(h));
        // The successful add marked the socket, so TOS is set back to 0 because the next case's
        // failed add is checked against 0.
        int tos = 0;
        plat::setsockopt(socket_, IPPROTO_IP, IP_TOS, reinterpret_cast<char*>(&tos), sizeof tos);
    }
}

// A task set on this thread is seen here but not on another thread; revert clears it, a second
// revert fails with ERROR_INVALID_HANDLE and a null task name fails with ERROR_INVALID_PARAMETER.
TEST(Avrt, TaskIsRecordedForTheCallingThreadOnly) {
    HMODULE avrt = LoadLibraryA("avrt.dll");
    ASSERT_NE(nullptr, avrt);
    auto set = bind<AvSetMmThreadCharacteristicsAFn>(avrt, kAvSetMmThreadCharacteristicsAName);
    auto revert = bind<AvRevertMmThreadCharacteristicsFn>(avrt, kAvRevertMmThreadCharacteristicsName);
    auto current = bind<const char* (*)()>(avrt, "plat_avrt_current_task");
    ASSERT_TRUE(set && revert && current);

    EXPECT_EQ(nullptr, current());
    DWORD index = 0;
    HANDLE task = set("Pro Audio", &index);
    ASSERT_NE(nullptr, task);
    EXPECT_STREQ("Pro Audio", current());

    // Carries the bound lookup into the new thread and brings back what it saw and its kernel
    // thread id.
    struct Seen {
        const char* (*current)();
        bool sawNone = false;
        pid_t tid = 0;
    } seen{current};
    // A lambda without captures converts to the plain function pointer _beginthreadex takes; state
    // goes through the void* argument.
    auto body = [](void* p) -> unsigned {
        auto* s = static_cast<Seen*>(p);
        s->sawNone = s->current() == nullptr;
        s->tid = ::gettid();
        return 0;
    };
    HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, body, &seen, 0, nullptr));
    ASSERT_NE(nullptr, thread);
    // seen is read only after the wait succeeds, so the thread's writes are complete.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 10000));
    CloseHandle(thread);
    EXPECT_TRUE(seen.sawNone);
    // The handle is set as the thread's function returns, before the thread has left the process: the
    // leak checker's tracer at the process's exit may fault on a thread still being torn down. The
    // test ends once it has gone (at most 10 s).
    const std::string entry = "/proc/self/task/" + std::to_string(seen.tid);
    // Polls every 1 ms, at most 10000 times, while the thread's entry under /proc/self/task still
    // exists.
    for (int i = 0; i < 10000 && ::access(entry.c_str(), F_OK) == 0; ++i)
        ::usleep(1000);

    EXPECT_EQ(TRUE, revert(task));
    EXPECT_EQ(nullptr, current());
    SetLastError(0);
    EXPECT_EQ(FALSE, revert(task));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    SetLastError(0);
    EXPECT_EQ(nullptr, set(nullptr, &index));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    FreeLibrary(avrt);
}

} // namespace
