// Internals of the HID facility, shared by the library (hid.cpp), the descriptor parser
// (hid_descriptor.cpp) and the two back ends (hid_hidraw.cpp, hid_sim.cpp): the parsed report
// descriptor, the open device handle with its queue of input reports, and the back end interface.
#pragma once

#include "core/internal.h"
#include "plat/hid.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plat {
namespace hidimpl {

struct UsageRange {
    uint16_t page;
    uint16_t min;
    uint16_t max;
};

// One main item (Input, Output or Feature) of a report: reportCount entries of reportSize bits from
// bitOffset, counted from the first byte after the report id byte.
struct Field {
    HIDP_REPORT_TYPE type;
    uint8_t reportId;
    uint32_t bitOffset;
    uint32_t reportSize;
    uint32_t reportCount;
    uint16_t flags; // the main item's data bits (bit 0 Constant, 1 Variable, 2 Relative, 6 Null state)
    bool isArray;
    bool isConstant;
    int32_t logicalMin;
    int32_t logicalMax;
    int32_t physicalMin;
    int32_t physicalMax;
    uint16_t usagePage; // the global usage page when the item was declared
    std::vector<UsageRange> usages;
    uint16_t linkCollection;

    // A button field is an array or one-bit variables; a value field wider variables. Constant fields
    // (padding) are neither.
    bool isButton() const { return !isConstant && (isArray || reportSize == 1); }
    bool isValue() const { return !isConstant && !isArray && reportSize > 1; }
    // The usage of the field at position i (variable) or of array index i; page 0 when there is none.
    UsageRange usageAt(uint32_t i) const;
    // The usages of all ranges together.
    uint32_t usageCount() const;
};

struct LinkCollection {
    uint16_t usagePage;
    uint16_t usage;
    int parent; // index of the enclosing collection; -1 for the top-level one
};

// One top-level collection: what the platform shows as one device interface.
struct TopLevel {
    uint16_t usagePage = 0;
    uint16_t usage = 0;
    bool hasReportIds = false;
    std::vector<Field> fields;
    std::vector<LinkCollection> collections; // [0] is the top-level collection itself
    // Per report type, the longest report in bytes with its id byte (counted also without report ids,
    // as Windows does); 0 when there is no such report.
    uint16_t reportLength[3] = {0, 0, 0};

    // Whether a field of the type has that report id.
    bool carriesReport(HIDP_REPORT_TYPE type, uint8_t reportId) const;
};

// The longest report, with its report id byte, that a device may have (the Linux HID core's largest
// report buffer); hidraw never passes a longer one.
constexpr uint32_t kMaxReportBytes = 16384;

// Parses a report descriptor into its top-level collections; false with the reason for a descriptor
// that is malformed or beyond the layer's limits.
bool parseDescriptor(const uint8_t* data, size_t length, std::vector<TopLevel>& out, std::string& error);

// Reads bitCount bits (at most 32) at bitOffset of a report (byte 0 the id, not counted); bits beyond
// the report read as 0.
uint32_t extractBits(const uint8_t* report, size_t length, uint32_t bitOffset, uint32_t bitCount);

// The input reports that reach one open handle, and its one pending overlapped read. A back end
// delivers from its own thread; the handle's reads complete as Windows completes them (OVERLAPPED
// Internal and InternalHigh filled in, the event set). Thread safe.
class ReadQueue {
public:
    // Reports kept while no read is pending; beyond it the oldest is dropped, as a full HID input
    // buffer on Windows does (32 is its default number of buffers).
    static constexpr size_t kMaxQueued = 32;

    // A report arrives (byte 0 the report id): it completes the pending read, or is queued.
    void deliver(const uint8_t* data, size_t length);
    // The device is gone or broken: the pending read and every later one fail with code.
    void fail(DWORD code);
    // Starts an overlapped read: TRUE when a queued report completed it at once, else FALSE with the
    // last error set (ERROR_IO_PENDING when it waits for a report). One read at a time per handle.
    BOOL startRead(uint8_t* buffer, DWORD length, OVERLAPPED* overlapped);
    // A read on a handle opened without FILE_FLAG_OVERLAPPED: waits up to 10 s for a report; FALSE with
    // the last error on failure (ERROR_TIMEOUT when none came).
    BOOL readBlocking(uint8_t* buffer, DWORD length, DWORD* bytesRead);
    // Completes the pending read, if any, with ERROR_OPERATION_ABORTED.
    void cancel();
    // Whether a read is pending.
    bool reading();
    // Whether the queue has failed, and with which code.
    bool failed(DWORD* code);

private:
    void complete(const uint8_t* data, size_t length, DWORD code);

    std::mutex lock;
    std::condition_variable arrived;
    std::deque<std::vector<uint8_t>> reports;
    DWORD error = 0;
    uint8_t* buffer = nullptr;
    DWORD length = 0;
    OVERLAPPED* overlapped = nullptr;
};

// A back end's side of one open handle. The methods return 0 or a Win32 error code; reports carry
// their report id in byte 0.
class DeviceLink {
public:
    virtual ~DeviceLink() = default;
    // WriteFile: sends an output report through the interrupt pipe. pending set: the write stays
    // pending and never completes (a hung device).
    virtual DWORD write(const uint8_t* data, size_t length, bool& pending) = 0;
    // HidD_SetOutputReport.
    virtual DWORD setOutputReport(const uint8_t* data, size_t length) = 0;
    // HidD_GetFeature: buffer[0] holds the report id on entry, the report on return.
    virtual DWORD getFeature(uint8_t* buffer, size_t length) = 0;
    // Before each ReadFile: 0, or the error the read fails with at once.
    virtual DWORD startingRead() { return 0; }
    // HidD_GetAttributes on an overlapped handle (the simulated bus can hold the caller here).
    virtual void attributesAsked() {}
    // Called once when the handle closes, before the link is destroyed.
    virtual void close() = 0;
};

// One interface as an enumeration found it.
struct InterfaceInfo {
    std::string path;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t version = 0;
    int topLevel = 0;            // index of its top-level collection in the parsed descriptor
    std::shared_ptr<const std::vector<TopLevel>> parsed; // null when the descriptor did not parse
};

// An open interface: the HANDLE CreateFileA gives. The queue is shared with the back end, which
// delivers into it. close() runs once, from the destructor (after CloseHandle, when no call in
// progress holds the object any more): it ends the pending read, fails later ones with
// ERROR_INVALID_HANDLE and closes the link.
struct FileObject : HandleObject {
    FileObject() : HandleObject(Kind::File) {}
    ~FileObject() override;
    InterfaceInfo info;
    bool overlapped = false;
    std::shared_ptr<ReadQueue> queue;
    std::unique_ptr<DeviceLink> link;
    std::once_flag closed;
    void close();
};

// A back end: lists its interfaces and opens one by path. Its methods may be called from any thread.
class Backend {
public:
    virtual ~Backend() = default;
    virtual std::vector<InterfaceInfo> enumerate() = 0;
    // The interface of one path as enumerate() would give it; false when there is none.
    virtual bool lookup(const std::string& path, InterfaceInfo& out);
    // Connects an open handle to the interface; the last error and false when it cannot.
    virtual bool open(FileObject& file) = 0;
};

Backend& simBackend();
Backend& hidrawBackend();
// The back end in use: hidraw unless KBR_HID is "sim" or a test forces one.
Backend& currentBackend();

// Splits an enumerated descriptor into one InterfaceInfo per top-level collection; key names the
// device instance in the interface path (the hidraw node, or the simulated device and its plugging).
// A descriptor the layer refuses gives one interface without parsed data and, when reportRefusal is
// set, one line on standard error the first time that key shows it (the machine's devices; the
// simulated bus stays quiet). The result is kept per key (the last 64 keys), so a device enumerated
// again is not parsed again.
std::vector<InterfaceInfo> interfacesOf(const std::string& key, uint16_t vendorId, uint16_t productId,
                                        uint16_t version, const std::vector<uint8_t>& descriptor,
                                        bool reportRefusal);

} // namespace hidimpl

} // namespace plat
