// Fuzz target for the tape read engine: arbitrary bytes as raw tape
// buffers, each parsed for its transfer buffer as the read thread parses
// what it reads, then walked record by record and object by object as a
// tape stream walks them, every object's data handed to a callback that
// touches each byte.
//
// Byte 0 picks the block size (512 << (b & 7), at most 65536), byte 1 the
// callback's answers (bit 0: more data, bit 1: a new object after the
// first piece); the rest is the tape, cut into raw buffers of 64 KiB.
// Every bad length must end as an error code; any crash, hang, leak or
// sanitizer report is a fault.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/pi/pie.h"
#include "fuzz/fuzz_base.h"
#include "service/ms/ae/msae.h"
#include "service/ms/ae/msae_internal.h"

namespace {

constexpr uint32_t kBufferSize = 65536;
constexpr uint32_t kBuffers = 4;

struct Answers {
    uint8_t Mode;
    uint64_t Sum;
};

void touch(void* context, msObjectData* d, uint32_t* status, uint32_t* action) {
    auto* a = static_cast<Answers*>(context);
    for (uint32_t i = 0; i < d->BytesAvail; ++i) a->Sum += d->Buffer[i];
    if (*status) {
        *status = 0;
        return;
    }
    if ((a->Mode & 2) && d->Context == 0)
        *action = msObjActionNewObject;
    else
        *action = (a->Mode & 1) ? msObjActionMoreData : msObjActionComplete;
    ++d->Context;
}

void walk(_msDevHandle drive, uint8_t mode) {
    Answers answers{mode, 0};
    TRY {
        __msaeBufferNextGet(drive);
        __msaeRecordGet(drive);
        // Bounded: each pass consumes a record or throws at the end.
        for (int n = 0; n < 100000; ++n) {
            msObjectData d{};
            uint32_t status = 0;
            const uint32_t action = __msaeObjectWalk(drive, &d, &status, touch, &answers);
            if (drive->AE->CurFullBuff && drive->AE->CurFullBuff->Status) break;
            if (action != msObjActionNewObject) __msaeRecordSkip(drive);
        }
    } CATCH {
    } END
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    krfuzz::baseStart("msae_fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    _msDeviceStruct drive;
    auto ae = std::make_unique<_msaeDeviceStateStruct>();
    drive.AE = ae.get();
    drive.BlockSize = std::min<uint32_t>(512u << (data[0] & 7), kBufferSize);
    // No read thread: the walk ends when the parsed buffers are used up.
    drive.ThreadState = _msDevThreadStateExit;
    ae->WantedType = 0xFFFFFFFF;
    ae->ReadErrorStart = 0xFFFFFFFF;
    for (uint32_t i = 0; i < kBuffers; ++i) {
        auto b = std::make_unique<_msXferBufferInfoStruct>();
        b->Size = kBufferSize;
        b->Data = std::make_unique<uint8_t[]>(b->Size);
        b->Buffer = b->Data.get();
        b->ControlBlock = &b->Control;
        ae->FreeBuffList.pushBack(b.get());
        ae->Pool.push_back(std::move(b));
    }
    const uint8_t* tape = data + 2;
    size_t left = size - 2;
    uint32_t block = 0;
    for (uint32_t i = 0; i < kBuffers && left > 0; ++i) {
        const uint32_t bytes = uint32_t(std::min<size_t>(left, kBufferSize));
        _msXferBuffer b = ae->Pool[i].get();
        std::memset(b->Buffer, 0, b->Size);
        std::memcpy(b->Buffer, tape, bytes);
        b->Status = 0;
        b->SkippedBlocks = 0;
        int32_t at = -1;
        TRY {
            at = __msaeBufferParse(&drive, b, bytes);
        } CATCH {
            at = -1;
        } END
        if (at >= 0) {
            b->TapeBlock = block + uint32_t(at);
            msae::bufferQueueRead(&drive, b);
        }
        tape += bytes;
        left -= bytes;
        block += bytes / drive.BlockSize;
    }
    walk(&drive, data[1]);
    drive.AE = nullptr;
    return 0;
}
