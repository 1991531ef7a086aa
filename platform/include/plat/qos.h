// The types and call shapes of qWAVE (qos2.h) and of the multimedia class scheduler (avrt.h). The
// functions are not in the platform library: they live in the stand-in libraries that
// LoadLibraryA("qwave.dll") and LoadLibraryA("avrt.dll") load, and are bound by name with
// GetProcAddress. Adding a socket to a flow marks its packets with the type of service of the
// flow's traffic type (a voice flow: 0xB8, DSCP 46 expedited forwarding).
#pragma once

#include "plat/net.h"
#include "plat/types.h"

namespace plat {

struct QOS_VERSION {
    uint16_t MajorVersion;
    uint16_t MinorVersion;
};
enum QOS_TRAFFIC_TYPE {
    QOSTrafficTypeBestEffort = 0,
    QOSTrafficTypeBackground = 1,
    QOSTrafficTypeExcellentEffort = 2,
    QOSTrafficTypeAudioVideo = 3,
    QOSTrafficTypeVoice = 4,
    QOSTrafficTypeControl = 5,
};
using QOS_FLOWID = uint32_t;
constexpr DWORD QOS_NON_ADAPTIVE_FLOW = 0x00000002;

using QOSCreateHandleFn = BOOL (*)(QOS_VERSION* version, HANDLE* handle);
using QOSCloseHandleFn = BOOL (*)(HANDLE handle);
using QOSAddSocketToFlowFn = BOOL (*)(HANDLE handle, SOCKET socket, SOCKADDR* destination,
                                      QOS_TRAFFIC_TYPE trafficType, DWORD flags, QOS_FLOWID* flowId);

// The exported C names in the qwave stand-in.
constexpr const char* kQosCreateHandleName = "QOSCreateHandle";
constexpr const char* kQosCloseHandleName = "QOSCloseHandle";
constexpr const char* kQosAddSocketToFlowName = "QOSAddSocketToFlow";

// The multimedia class scheduler (the avrt stand-in): the registered thread is scheduled as its
// task asks (plat/sync.h).
using AvSetMmThreadCharacteristicsAFn = HANDLE (*)(LPCSTR taskName, DWORD* taskIndex);
using AvRevertMmThreadCharacteristicsFn = BOOL (*)(HANDLE avrtHandle);
constexpr const char* kAvSetMmThreadCharacteristicsAName = "AvSetMmThreadCharacteristicsA";
constexpr const char* kAvRevertMmThreadCharacteristicsName = "AvRevertMmThreadCharacteristics";

} // namespace plat
