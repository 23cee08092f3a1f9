// Enumerations read in batches over several calls: the one protocol every
// kind of enumeration follows, and what a kind plugs into it.
//
// A call without a handle opens a new scan and returns its first batch; a
// call with a handle continues the scan that handle keeps in the session.
// Records are copied until the kind's batch limit is reached, the
// caller's buffer is full or the scan ends. A scan that may have more is
// detached and kept under a handle (a new one gets a handle unique in the
// session, never 0); a scan that ended is closed and its handle, if any,
// removed, and the handle returned is 0. A call with a handle that asks
// for no records closes the scan, unless the kind keeps it. A failure
// leaves a kept scan as it was and closes a new one; the error goes on.
//
// A handle travels as an opaque 32-bit number, valid only in the session
// that received it. While one call works on a handle, other calls of the
// session do not find it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

struct __tiClientStateStruct;

enum __tiHandleType : uint32_t {
    __tiHandleTypeScan = 0,
    __tiHandleTypePP = 1,
    __tiHandleTypePolicy = 2,
    __tiHandleTypeJob = 3,
    __tiHandleTypeStatus = 4,
    __tiHandleTypeAlert = 5,
    __tiHandleTypeTape = 6,
    __tiHandleTypeLibrary = 7,
    __tiHandleTypeOnline = 8,
    __tiHandleTypeRotbin = 9,
    __tiHandleTypeReport = 10,
    __tiHandleTypeTapeAction = 11,
    __tiHandleTypeDRDatasets = 12,
};

// Where one call's records go: fixed-size records into an array of
// `capacity` of them, or records of any size into a byte buffer.
class tiEnumOut {
public:
    // recordSize 0: a byte buffer of `size` bytes; else an array of
    // size / recordSize records.
    tiEnumOut(void* buffer, uint32_t size, uint32_t recordSize)
        : buffer_(static_cast<uint8_t*>(buffer)), size_(size), recordSize_(recordSize) {}

    uint32_t count() const { return count_; }
    uint32_t bytes() const { return used_; }
    uint32_t remaining() const { return size_ - used_; }
    // The next record's place, zeroed and counted: n bytes (a byte buffer)
    // or one record of the array; null when it does not fit.
    uint8_t* reserve(uint32_t n);
    template <class T>
    T* slot() {
        return reinterpret_cast<T*>(reserve(sizeof(T)));
    }

private:
    uint8_t* buffer_;
    uint32_t size_;
    uint32_t recordSize_;
    uint32_t used_ = 0;
    uint32_t count_ = 0;
};

// A kind's scan between the calls of one enumeration; the kind's handle
// record of the session's handle list.
class tiEnumScan {
public:
    virtual ~tiEnumScan() = default;
    enum Fetch {
        Record,  // one record was written
        End,     // the scan has no more
        Full,    // the next record does not fit; it waits for the next call
        Later,   // none came in time; the scan goes on at the next call
    };
    virtual Fetch next(tiEnumOut& out) = 0;
    // After a full batch, for kinds that look ahead: false when nothing
    // follows.
    virtual bool more() { return true; }
    // Around the calls: taken up again, and let go so that it holds no
    // lock between them.
    virtual void attach() {}
    virtual void detach() {}
    // Closes the neighbour's scan; may throw.
    virtual void close() = 0;
};

// What distinguishes a kind in the protocol.
struct tiEnumKind {
    __tiHandleType Type = __tiHandleTypeScan;
    uint32_t BatchMax = 0;               // 0: the requested count only
    uint32_t RoomMin = 0;                // a record is read only while this much room remains
    // No handle and 0 requested: nothing at all (else a scan is opened
    // and closed again).
    bool NewZeroIsNothing = false;
    bool ZeroKeepsHandle = false;        // a handle and 0 requested: the scan is kept
    bool EndKeepsHandle = false;         // the handle outlives the scan's end until 0 is requested
    bool PeekWhenFull = false;           // a full batch asks the scan whether more follow
    // The batch limit of a call when it differs from min(count, BatchMax)
    // (the first batch of the job history).
    std::function<uint32_t(uint32_t count, bool first)> Limit;
};

// Opens a kind's new scan; may write records that come before the scan's
// own into the output (the job history's system-log entry).
using tiEnumOpen = std::function<std::unique_ptr<tiEnumScan>(tiEnumOut& out)>;

// The protocol: returns the handle for the caller (0 when the scan ended
// or nothing was opened). Refuses a first record that does not fit an
// empty buffer with 0x90211002. Without `open` a call without a handle is
// refused with 0x90211001 (a kind whose handles another entry opens).
uint32_t tiEnumerate(__tiClientStateStruct* session, uint32_t handle, const tiEnumKind& kind, uint32_t count,
                     tiEnumOut& out, const tiEnumOpen& open);

// The session's handle record of that kind, taken for the calling call
// (InUse) until tiEnumHandleDone; 0x90211001 when the session has no such
// handle of that kind (or another call works on it).
struct __tiEnumHandle;
__tiEnumHandle* __tiEnumHandleCheck(uint32_t handle, __tiClientStateStruct* session, __tiHandleType type);
// Gives a taken handle back to the session, or removes it.
void tiEnumHandleDone(__tiClientStateStruct* session, __tiEnumHandle* taken, bool remove);
// Adds a new handle record for a scan and returns its handle.
uint32_t tiEnumHandleAdd(__tiClientStateStruct* session, __tiHandleType type, std::unique_ptr<tiEnumScan> scan);
