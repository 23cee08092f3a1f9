// The neighbours' find operations (platform pairs, policies, jobs,
// statuses, alerts) as scans of the enumeration protocol. Each neighbour
// offers the same six operations: open, first, next, next after a
// detach, detach and close; only the record differs: a fixed record, or
// records of any size written into the caller's bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/krtypes.h"
#include "service/ti/tienum.h"

// The operations of a find over fixed records R under a handle H.
template <class H, class R>
struct tiRecordFind {
    BOOLEAN (*First)(H, R*);
    BOOLEAN (*Next)(H, R*);
    BOOLEAN (*NextAttach)(H, R*);
    void (*Detach)(H);
    void (*Close)(H);
};

// The same for records of any size: the operation fills `buffer` of `size`
// bytes and tells the record's length.
template <class H>
struct tiByteFind {
    BOOLEAN (*First)(H, uint32_t size, uint32_t* recordSize, void* buffer);
    BOOLEAN (*Next)(H, uint32_t size, uint32_t* recordSize, void* buffer);
    BOOLEAN (*NextAttach)(H, uint32_t size, uint32_t* recordSize, void* buffer);
    void (*Detach)(H);
    void (*Close)(H);
};

// One open find. A fetched record that does not fit waits for the next
// call; the neighbour's find is detached only while it is attached (a
// find that was only resumed to be closed never was).
template <class H, class Ops, class Slot>
class tiFindScan final : public tiEnumScan {
public:
    tiFindScan(H handle, const Ops& ops, uint32_t recordMax) : handle_(handle), ops_(ops), pending_(recordMax) {}

    Fetch next(tiEnumOut& out) override {
        if (pendingSize_ == 0) {
            uint32_t size = 0;
            const BOOLEAN got = fetch(size);
            if (!got) return End;
            pendingSize_ = size;
        }
        uint8_t* at = out.reserve(pendingSize_);
        if (!at) return Full;
        std::memcpy(at, pending_.data(), pendingSize_);
        pendingSize_ = 0;
        return Record;
    }
    void attach() override { resumed_ = true; }
    void detach() override {
        if (!attached_) return;
        ops_.Detach(handle_);
        attached_ = false;
    }
    void close() override {
        H h = handle_;
        handle_ = H{};
        if (h) ops_.Close(h);
    }

private:
    BOOLEAN fetch(uint32_t& size) {
        const bool first = !started_;
        const bool resumed = resumed_;
        started_ = true;
        resumed_ = false;
        BOOLEAN got;
        if (first) {
            got = Slot::call(ops_.First, handle_, pending_, size);
        } else if (resumed) {
            got = Slot::call(ops_.NextAttach, handle_, pending_, size);
        } else {
            got = Slot::call(ops_.Next, handle_, pending_, size);
        }
        attached_ = true;
        return got;
    }

    H handle_;
    Ops ops_;
    std::vector<uint8_t> pending_;
    uint32_t pendingSize_ = 0;
    bool started_ = false;
    bool resumed_ = false;
    bool attached_ = true;  // an open find starts attached
};

// How a fetch fills the pending record: a fixed record, or bytes.
template <class R>
struct tiFixedSlot {
    template <class F, class H>
    static BOOLEAN call(F f, H h, std::vector<uint8_t>& pending, uint32_t& size) {
        R record{};
        const BOOLEAN got = f(h, &record);
        if (got) std::memcpy(pending.data(), &record, sizeof record);
        size = sizeof record;
        return got;
    }
};
struct tiBytesSlot {
    template <class F, class H>
    static BOOLEAN call(F f, H h, std::vector<uint8_t>& pending, uint32_t& size) {
        size = 0;
        const BOOLEAN got = f(h, static_cast<uint32_t>(pending.size()), &size, pending.data());
        if (size > pending.size()) size = static_cast<uint32_t>(pending.size());
        return got && size != 0;
    }
};

template <class H, class R>
std::unique_ptr<tiEnumScan> tiRecordScanMake(H handle, const tiRecordFind<H, R>& ops) {
    return std::make_unique<tiFindScan<H, tiRecordFind<H, R>, tiFixedSlot<R>>>(handle, ops, sizeof(R));
}
template <class H>
std::unique_ptr<tiEnumScan> tiByteScanMake(H handle, const tiByteFind<H>& ops, uint32_t recordMax) {
    return std::make_unique<tiFindScan<H, tiByteFind<H>, tiBytesSlot>>(handle, ops, recordMax);
}
