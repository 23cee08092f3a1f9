// Status management inside: the log descriptors and what the module's
// files share.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pidt.h"
#include "service/ec/sm/ecsm.h"

namespace ecsm {

// One running status: its time, code and error information.
struct RunningStatus {
    int32_t time = 0;
    uint32_t code = 0;
    std::vector<uint8_t> info;
};
struct RunningType {
    uint32_t statusID = 0;
    uint32_t keepCount = 1;
    std::list<RunningStatus> statuses;  // oldest first
};

// The in-memory state of one log: a job's (or, all zero, the server's).
struct LogDescriptor {
    KRecJobDescriptorStruct job{};
    std::u16string datasetName;  // "S%08x-%08x-%08x"; empty for the fixed ones
    __dsdmDatasetHandle dataset = nullptr;
    uint32_t mainType = 0;
    std::list<RunningType> running;
};

enum DatasetType : uint32_t { DatasetAlert = 0, DatasetSystem = 1, DatasetJob = 2 };

}  // namespace ecsm

// One open enumeration: its own handle on the dataset and the key read
// last.
struct __ecsmFindInfoStruct {
    ecsm::DatasetType dataType = ecsm::DatasetSystem;
    __dsdmDatasetHandle dataset = nullptr;
    uint32_t lastKey = 0;
};

namespace ecsm {

struct Global {
    std::atomic<bool> started{false};
    __piciScreenHandle screen = nullptr;
    // The status mutex: descriptors, their running lists, main types and
    // datasets, the enumerations and the closing list.
    std::recursive_mutex mutex;
    LogDescriptor system;
    LogDescriptor alerts;
    std::list<std::unique_ptr<LogDescriptor>> jobs;
    std::list<std::unique_ptr<__ecsmFindInfoStruct>> finds;
    std::list<__dsdmDatasetHandle> closing;
    ecsmHostServices host;
};
Global& global();

template <class... A>
void print(std::u16string_view format, const A&... args) {
    if (global().screen) piciPrintf(global().screen, format, args...);
}
void printError(const char16_t* prefix, uint32_t code);
bool verbose(uint32_t level);

std::u16string shortText(const KRecJobDescriptorStruct& job);
std::u16string longText(const KRecJobDescriptorStruct& job);
std::u16string templateText(uint32_t code);
KRecJobDescriptorStruct jobOf(const void* job);

// Opens a status dataset (creating it when allowed and missing).
__dsdmDatasetHandle datasetOpen(const std::u16string& name, bool create);
// Appends a stored status to the descriptor's dataset; returns its key.
uint32_t statusStore(LogDescriptor& log, uint32_t code, const __gseaInfo& info);
// The packed KRecsmStatusInfo of one status at `out`; 0x90242109 when it
// does not fit `size`. Returns the rounded size.
uint32_t statusInfoCopy(uint8_t* out, uint32_t size, uint32_t key, int32_t time, uint32_t code, const uint8_t* info,
                        uint32_t infoSize);
inline uint32_t round8(uint32_t n) { return (n + 7) & ~7u; }

void commandsRegister();

}  // namespace ecsm
