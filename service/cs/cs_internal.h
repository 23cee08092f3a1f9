// The communications layer's own state and its log, shared by the files of
// the module.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/pi/pici.h"
#include "base/pi/pism.h"
#include "base/pi/pit.h"
#include "platform/text/krfmt.h"
#include "service/cs/cs.h"
#include "service/cs/cssession.h"

struct __csGlobalStruct {
    __csLoginCredentials credentials{};
    __pismMutex outboundCreationMutex = nullptr;
    __pismMutex inboundCreationMutex = nullptr;
    std::vector<__csServerComm*> csSCList;  // under csSCMutex
    __pismMutex csSCMutex = nullptr;
    std::vector<__csServerComm*> DisconnectedSCList;  // nothing adds to it
    __pismMutex csSlotListMutex = nullptr;
    std::unordered_set<KRcsHandleStruct*> csSlots;  // the valid sessions, under csSlotListMutex
    __piciScreenHandle csScreen = nullptr;
    char16_t localHostName[128]{};
    csSettings settings{};
    std::atomic<uint8_t> bIsShutdown{0};
    __pitThreadDataHandle threadRemoteAddr = 0;
    bool threadRemoteAddrAllocated = false;
    std::atomic<int32_t> incomingRPCCnt{0};
    uint32_t sysInfoPageSize = 0;  // the allocation granularity of file mappings
    std::atomic<int32_t> nFFXThreads{0};
    __pismMutex csPolicyMutex = nullptr;
    uint32_t* FOTBytesTransferred = nullptr;
    uint32_t* FOTBytesReceived = nullptr;
    uint32_t* OutboundRPCCalls = nullptr;
    uint32_t* InboundRPCCalls = nullptr;
    uint32_t* JournalOpenCount = nullptr;
    uint32_t* JournalMemSize = nullptr;
    // The server's end of shutdown, set by the service's start (csInit2).
    void (*serverFinish)(uint32_t ms) = nullptr;
};
extern __csGlobalStruct __csGlobal;

// A line on "Communications Service" when the console's level is at least
// `level`: formatted, cut to 514 characters, ended with a line feed.
void csLogText(uint32_t level, std::u16string text);
template <class... A>
void csLog(uint32_t level, std::u16string_view format, const A&... args) {
    if (piciVolumeLevelGet() < level) return;
    csLogText(level, kr::format(format, args...));
}

// Adds to a 32-bit counter of the counter block (counters are shared by
// every thread of the process).
inline void csCounterAdd(uint32_t* counter, uint32_t value) {
    if (counter != nullptr) __atomic_fetch_add(counter, value, __ATOMIC_RELAXED);
}

// The console commands of the layer (csproto.cpp, csdump.cpp).
void csCommandsRegister();
void csDumpCommandsRegister();
