// The receive side's store writes of an object's blocks (whole or restored), on a
// thread of the connection's own: while it puts one block into the store
// (a copy into its file) the receiving thread already copies the
// next ones off the connection. One after the other on one thread, the two
// copies of every byte bound an object to half a processor's speed.
//
// One receiving thread fills and queues the blocks; the pipe's thread puts
// them in the order queued. Both sides watch for each other briefly before
// they sleep: a sleeping thread woken for every 64 KiB block costs more than
// the block.
//
// A receiving thread that found every buffer queued waits until half of
// them are free again, not just one: each wait costs the waiter its turn on
// a processor, which on a busy machine is a whole time slice, and a wait
// for every block made the connection go at the pace of the slices.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "service/cs/csffxwatch.h"

class csFFXPutPipe {
public:
    using Put = std::function<void(const uint8_t* data, uint32_t length)>;

    // Starts the pipe's thread; throws as pitThreadBegin does.
    csFFXPutPipe();
    // Waits for every queued put and ends the thread.
    ~csFFXPutPipe();
    csFFXPutPipe(const csFFXPutPipe&) = delete;
    csFFXPutPipe& operator=(const csFFXPutPipe&) = delete;

    // TRUE while every buffer is queued (roomWait would wait).
    bool full() const { return queued_.load() - done_.load() >= kBuffers; }
    // Waits until half of the buffers are free.
    void roomWait();
    // The free buffer the next block is read into (room first when full).
    uint8_t* buffer();
    // Queues the block read into buffer(): `put` runs on the pipe's thread
    // with it, after every block queued before; it must not throw. The pipe
    // keeps its share of `put` until that block's put has returned, and lets
    // go of it before drain() learns of the return.
    void queue(uint32_t length, std::shared_ptr<const Put> put);
    // TRUE while a queued put has not returned (drain would wait).
    bool busy() const { return done_.load() != queued_.load(); }
    // Waits until every queued put has returned.
    void drain();

    static constexpr uint32_t kBuffers = 16;
    static constexpr uint32_t kBufferSize = 0x10000;
    // The buffers a wait for room waits to have free.
    static constexpr uint32_t kRefill = kBuffers / 2;

private:
    struct Block {
        std::vector<uint8_t> data;
        uint32_t length = 0;
        std::shared_ptr<const Put> put;
    };

    static void threadMain(void* pipe);
    void run();

    Block blocks_[kBuffers];
    std::atomic<uint64_t> queued_{0};  // the receiving thread's count
    std::atomic<uint64_t> done_{0};    // the pipe's thread's count
    std::atomic<bool> stop_{false};
    csFFXWatch watch_;
};
