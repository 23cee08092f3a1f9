// The transmit side's reads of an object's blocks, on a thread of the
// connection's own: while the transmit thread sends one run of blocks (a
// copy into the connection) the pipe's thread already reads the next runs
// from the store (a copy out of its file). One after the other on one
// thread, the two copies of every byte bound an object to half a
// processor's speed and left the receiver idle while the sender read.
//
// The runs leave in the order read, with the same blocks and bytes; a run
// that ends the object, by its end or by a failed read, is the last one
// read, so the blocks read before a failure still leave before it is
// passed on. The transmit thread waits for each run, sends it and gives its
// buffer back; a few runs ahead of it the pipe's thread waits for room.
// Both sides watch for each other briefly before they sleep, as the
// receiver's put pipe does.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "service/cs/csffxwatch.h"

#include "base/gs/gsea.h"

// The most 64 KiB blocks of an object that leave together; a run's buffer
// holds that many, each behind room for its block header.
constexpr uint32_t csFFXRunBlocks = 8;
constexpr uint32_t csFFXXmtBufferSize = csFFXRunBlocks * 0x10000;

// One run of an object's blocks as they leave: each block's 8-byte header
// and then its data, back to back in `data`.
struct csFFXRun {
    std::vector<uint8_t> data;
    uint32_t counts[csFFXRunBlocks] = {};
    uint32_t blocks = 0;
    size_t used = 0;      // bytes of `data` that leave, headers included
    bool last = false;    // the object ended with this run, or its reads failed
    uint32_t failure = 0;  // the failure after the run's good blocks (0: none)
    __gseaEAInfoStruct failureInfo{};
};

class csFFXGetPipe {
public:
    // Reads the next run of the object into `run` (emptied first): sets
    // `last` when the object ended with it, and `failure` with its
    // information when a read failed after the run's good blocks. Must not
    // throw.
    using Fill = std::function<void(csFFXRun& run)>;

    // Starts the pipe's thread; throws as pitThreadBegin does.
    csFFXGetPipe();
    // Stops any object and ends the thread.
    ~csFFXGetPipe();
    csFFXGetPipe(const csFFXGetPipe&) = delete;
    csFFXGetPipe& operator=(const csFFXGetPipe&) = delete;

    // Starts reading an object (the pipe is idle): `fill` runs on the
    // pipe's thread, run after run, until a run is the last.
    void start(Fill fill);
    // Waits for the next run read, in order.
    const csFFXRun& next();
    // The run from next() has left: its buffer may be read into again.
    void release();
    // Ends the object: returns once no fill runs and none will start; the
    // runs not taken are dropped and the pipe is idle.
    void stop();

    static constexpr uint32_t kRuns = 3;

private:
    static void threadMain(void* pipe);
    void run();

    csFFXRun runs_[kRuns];
    Fill fill_;
    std::atomic<uint64_t> filled_{0};    // the pipe's thread's count
    std::atomic<uint64_t> released_{0};  // the transmit thread's count
    std::atomic<bool> active_{false};    // an object is being read (set by start, cleared by its last run or stop)
    std::atomic<bool> filling_{false};   // the pipe's thread is in a fill
    std::atomic<bool> quit_{false};
    csFFXWatch watch_;
};
