// The counter data object of the process: start-up, counter addresses and
// instance slots.
//
// Start-up runs before memory, error frames and threads of the library
// exist, so nothing here throws or uses them; failures are errno values.
// Counter values are updated in place without a lock; the shared lock
// guards only the claim and release of instance slots, which readers copy
// under the same lock.
#include "base/prf/prf.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "base/pi/pie.h"
#include "base/prf/prf_internal.h"
#include "platform/fs/krfs.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"

namespace {

// What every counter is while the block is not mapped.
uint64_t dummyCounter;

struct CounterData {
    std::mutex Guard;  // start-up and shutdown against each other
    std::u16string ServiceName = _prfServiceNameDefault();
    // Pairs detached at shutdown: their counter blocks stay mapped so that
    // addresses handed out earlier never point at unmapped memory.
    std::vector<_prfSharedBlock*> Retired;
};

// Never destroyed: late counter updates may come from static destructors.
CounterData& counterData() {
    static auto* d = new CounterData;
    return *d;
}

// The pair while mapped; readers of the pointer never outlive shutdown,
// which runs when no other library thread does.
std::atomic<_prfSharedBlock*> current{nullptr};

uint8_t* mappedBlock() {
    _prfSharedBlock* s = current.load(std::memory_order_acquire);
    return s ? s->data() : nullptr;
}

kr::reg::Hive machineHive() { return kr::reg::Hive(kr::reg::Root::LocalMachine); }

void objectNotInList(int line) {
    kr::debugOutput(kr::format8("Assertion Failed: File %hs, line %d : %hs\n", "prf\\prfData", line,
                                "Object ID Not in list"));
    pitBreakpointNT(__FILE__, line, pitBreakpointNoStackTrace);
}

uint64_t* slotAddress(uint32_t counterId, uint32_t instanceSlot) {
    uint8_t* block = mappedBlock();
    if (!block) return &dummyCounter;
    uint32_t position = 0;
    const _prfObjectLayout* o = _prfLayoutGet().counterById(counterId, &position);
    // An unknown counter or slot would otherwise reach into another
    // counter's slot or past the block.
    if (!o) return &dummyCounter;
    uint32_t slot = 0;
    if (o->MaxInstances >= 0) {
        if (instanceSlot >= o->slots()) return &dummyCounter;
        slot = instanceSlot;
    }
    return reinterpret_cast<uint64_t*>(block + o->Offset + o->counterBlock(slot) + 4 + 8 * position);
}

// Claims the first free slot: by name (name non-null) or by unique ID.
int32_t addInstance(uint32_t objectId, const char16_t* name, uint32_t uniqueId, int line) {
    _prfSharedBlock* shared = current.load(std::memory_order_acquire);
    if (!shared) return -1;
    const _prfObjectLayout* o = _prfLayoutGet().objectById(objectId);
    if (!o) {
        objectNotInList(line);
        return -1;
    }
    std::u16string_view text;
    if (name) {
        // The first character marks the slot used, so an empty name cannot
        // hold one; a longer name is cut, never a surrogate pair in two.
        text = std::u16string_view(name, kr::u16nlen(name, o->NameLength));
        if (o->NameLength < 2 || text.empty()) return -1;
        if (text.size() > o->NameLength - 1) text = text.substr(0, o->NameLength - 1);
        if (text.back() >= 0xD800 && text.back() <= 0xDBFF) text.remove_suffix(1);
        if (text.empty()) return -1;
    }
    _prfBlockLock lock(*shared);
    if (!lock.ok()) return -1;
    uint8_t* obj = shared->data() + o->Offset;
    for (uint32_t k = 0; k < o->slots(); ++k) {
        uint8_t* slotName = obj + o->nameSlot(k);
        if (_prfGet16(slotName) != 0) continue;
        std::memset(slotName, 0, 2 * o->NameLength);
        if (name) {
            for (std::size_t i = 0; i < text.size(); ++i) _prfPut16(slotName + 2 * i, text[i]);
        } else {
            _prfPut16(slotName, 1);
        }
        // A reused slot must not show its previous instance's values.
        uint8_t* counters = obj + o->counterBlock(k);
        std::memset(counters, 0, o->counterBlockLength());
        _prfPut32(counters, o->counterBlockLength());
        uint8_t* def = obj + o->instanceDefinition(k);
        std::memset(def, 0, _prfInstanceDefSize);
        _prfPut32(def + _prfIdUniqueID, name ? UINT32_MAX : uniqueId);
        if (name) {
            _prfPut32(def + _prfIdNameOffset, _prfInstanceDefSize);
            _prfPut32(def + _prfIdNameLength, static_cast<uint32_t>((text.size() + 1) * 2));
        }
        return static_cast<int32_t>(k);
    }
    return -1;
}

// Any address inside this library.
void ownAddress() {}

}  // namespace

std::u16string _prfServiceNameDefault() {
    const char* name = std::getenv("KR_PRF_SERVICE");
    if (name && *name && std::strlen(name) <= 200) return kr::fromOs(name);
    return u"KRSvc";
}

std::string _prfProviderFile() {
    Dl_info info{};
    std::string dir = ".";
    if (dladdr(reinterpret_cast<void*>(&ownAddress), &info) && info.dli_fname) {
        const std::string self = info.dli_fname;
        const auto slash = self.rfind('/');
        if (slash != std::string::npos) dir = slash == 0 ? "" : self.substr(0, slash);
    }
    return dir + "/libkrprfinfo.so";
}

uint32_t* prfGetCtr32(uint32_t counterId, uint32_t instanceSlot) {
    return reinterpret_cast<uint32_t*>(slotAddress(counterId, instanceSlot));
}

uint64_t* prfGetCtr64(uint32_t counterId, uint32_t instanceSlot) { return slotAddress(counterId, instanceSlot); }

int32_t prfAddInstanceByID(uint32_t objectId, uint32_t uniqueId) {
    return addInstance(objectId, nullptr, uniqueId, __LINE__);
}

int32_t prfAddInstanceByName(uint32_t objectId, const char16_t* name) {
    if (!name) return -1;
    return addInstance(objectId, name, 0, __LINE__);
}

void prfRemoveInstance(uint32_t objectId, int32_t slot) {
    _prfSharedBlock* shared = current.load(std::memory_order_acquire);
    if (!shared) return;
    const _prfObjectLayout* o = _prfLayoutGet().objectById(objectId);
    if (!o) {
        objectNotInList(__LINE__);
        return;
    }
    if (slot < 0 || static_cast<uint32_t>(slot) >= o->slots()) return;
    _prfBlockLock lock(*shared);
    if (!lock.ok()) return;
    _prfPut16(shared->data() + o->Offset + o->nameSlot(static_cast<uint32_t>(slot)), 0);
}

void prfServiceNameSet(const char16_t* name) {
    CounterData& d = counterData();
    std::lock_guard guard(d.Guard);
    d.ServiceName = name && *name ? std::u16string(name) : _prfServiceNameDefault();
}

const char16_t* prfServiceNameGet() {
    CounterData& d = counterData();
    std::lock_guard guard(d.Guard);
    return d.ServiceName.c_str();
}

void prfUnregister() {
    CounterData& d = counterData();
    std::lock_guard guard(d.Guard);
    _prfUnregister(machineHive(), d.ServiceName);
}

uint32_t prfRegister(const char16_t* libraryPath) {
    if (!libraryPath) return EINVAL;
    CounterData& d = counterData();
    std::lock_guard guard(d.Guard);
    return _prfRegister(machineHive(), d.ServiceName, _prfDataTable, libraryPath, nullptr);
}

uint32_t prfOpen() {
    CounterData& d = counterData();
    std::lock_guard guard(d.Guard);
    if (current.load()) return 0;
    const _prfTitles titles = _prfTitlesRead(machineHive(), d.ServiceName);
    const _prfLayout& layout = _prfLayoutGet();
    auto* shared = new (std::nothrow) _prfSharedBlock;
    if (!shared) return ENOMEM;
    const int err = shared->open(d.ServiceName, layout.BlockSize, [&](uint8_t* block) {
        _prfBlockLayOut(layout, block, titles.FirstCounter, titles.FirstHelp);
    });
    if (err != 0) {
        delete shared;
        return static_cast<uint32_t>(err);
    }
    current.store(shared, std::memory_order_release);
    return 0;
}

uint32_t prfStartup() {
    if (current.load()) return 0;
    prfUnregister();
    if (uint32_t err = prfRegister(kr::fs::fromOs(_prfProviderFile()).c_str()); err != 0) return err;
    return prfOpen();
}

void prfShutdown() {
    CounterData& d = counterData();
    std::lock_guard guard(d.Guard);
    _prfSharedBlock* shared = current.exchange(nullptr, std::memory_order_acq_rel);
    if (!shared) return;
    if (shared->created()) shared->removeNames();
    shared->closeLock();
    d.Retired.push_back(shared);
}

BOOLEAN prfIsMapped() { return current.load(std::memory_order_acquire) ? TRUE : FALSE; }
