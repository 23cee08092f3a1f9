// The frame of the job types that run on a worker thread of their own
// (script, janitor, test): a private block hung on the half's record, a
// worker that holds a reference on the record from Start to its end, the
// wait of a restart for the previous worker, and the end of the job by the
// state the worker left. The Expire and Cancel slots only set the block's
// events; the worker alone changes the job's state and ends it.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/pi/pism.h"
#include "service/ec/jc/ecjc_internal.h"

namespace ecjfthread {

struct Kind;

// The block every type's private block begins with.
struct Block {
    explicit Block(const Kind& kind, bool expires);
    virtual ~Block();
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    const Kind& kind;
    __pismEvent expireEvent = nullptr;  // null for a type that ignores expiry
    __pismEvent cancelEvent = nullptr;
    std::atomic<uint8_t> bThreadDone{FALSE};
    // Whether Start ran for a restart: job control clears the record's
    // flag once Start returns, before the worker reports its start.
    bool restart = false;
};

// What one type brings to the frame.
struct Kind {
    const char16_t* threadName;
    const char16_t* restartWaiting;  // "Attempting to restart ... - %s, but must wait ..."
    const char16_t* restartProceeds;
    const char* startRef;    // the worker's reference, taken by Start
    const char* startError;  // its drop when the worker cannot start
    const char* threadEnd;   // its drop at the worker's end
    // The lines of the end of a job, by the state the worker left; no
    // `expired` line: the type has no expired end.
    const char16_t* completed;
    const char16_t* canceled;
    const char16_t* restarting;
    const char16_t* expired;
    const char16_t* aborted;
    // The job itself, on the worker; it leaves Running, Canceling,
    // Expiring or Aborting in the record and throws nothing.
    void (*work)(ecjcActiveJobDescriptor record, Block& block);
    // After the final state is set (null: nothing).
    void (*ended)(ecjcActiveJobDescriptor record);
};

inline Block* block(ecjcActiveJobDescriptor r) { return static_cast<Block*>(r->pPrivateJobState); }

// Start's wait, on a restart, for the previous block's worker to end.
void restartWait(ecjcActiveJobDescriptor r, const Kind& kind);
// Hangs `fresh` on the record (the previous block goes), takes the
// worker's reference and starts it; on failure undoes all and throws.
void launch(ecjcActiveJobDescriptor r, Block* fresh);

// The events, set by the Expire and Cancel slots.
void expireSet(ecjcActiveJobDescriptor r);
void cancelSet(ecjcActiveJobDescriptor r);
enum class Signal { None, Expire, Cancel };
// Waits up to `ms` (0: a look) for the cancel, and for the expiry too
// when `expiry` is set.
Signal wait(Block& b, uint32_t ms, bool expiry = true);

// The worker's state changes, under the record's lock.
void stateSet(ecjcActiveJobDescriptor r, KRecjcJobState state);
// 0x90242135 (restarted) or 0x90242106 (started, with alert), the job's
// name attached.
void startedStatus(ecjcActiveJobDescriptor r);
// A running status with one number attached, made the job's main type
// when `main` is set.
void runningStatus(ecjcActiveJobDescriptor r, uint32_t code, KRgseaFieldID field, uint64_t value, bool main = false);

}  // namespace ecjfthread
