// What the files of the access engine share: the polled device call, the
// checks and counters every session step repeats.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/pi/pie.h"
#include "service/ms/ae/msae.h"
#include "service/ms/ms/ms_internal.h"

namespace msae {

// A buffer with this little room left is handed to tape and the packing
// goes on in the next.
inline constexpr uint32_t kSwitchRoom = 200;
// How long a thread looks for the other side's next buffer before it
// sleeps for it: about what one 64 KiB buffer takes from memory, and less
// than a sleep and a wake-up cost both threads on a loaded machine.
inline constexpr uint32_t kSoonUs = 30;

// Calls `call`(status) with the status pending and waits for it with
// _msaeCompletionWait: a drive stopped meanwhile gives 0x90092726.
template <class Call>
uint32_t deviceCall(_msDevHandle drive, Call call) {
    uint32_t completion = msSDIPending;
    const uint32_t rc = call(&completion);
    if (rc != 0 && completion == msSDIPending) return rc;
    std::atomic<uint32_t> status{completion};
    _msaeCompletionWait(drive, status, msSDIPending);
    return status.load();
}

// Sets the drive's ThreadState and wakes whoever waits for it to change.
void threadStateSet(_msDevHandle drive, uint32_t state);
// Waits while ThreadState is `from`, at most `ms`: a poll step that ends
// as soon as the other side changes the state.
void threadStateWait(_msDevHandle drive, uint32_t from, uint32_t ms);

// The drive must be reserved; else the text is printed and 0x90092704 thrown.
inline void reservedCheck(_msDevHandle drive, const char16_t* text) {
    if (drive->Status != _msDevStatusReserved) {
        ms::errorPrint(text);
        THROW(msErrorDeviceNotReserved);
    }
}

// The service code of a device result, whether or not the map throws it.
inline uint32_t mapQuiet(uint32_t result, BOOLEAN write, _msDevHandle drive) {
    uint32_t code = result;
    TRY {
        code = msSDIErrorMap(result, write, drive);
    } CATCH {
        code = CATCH_CODE;
    } END
    return code;
}

// One more use of the drive's heads, unless the count is no longer trusted.
inline void headUsageCount(_msDevHandle drive) {
    if (drive->Public.HeadUsageCount != 0xFFFFFFFF) ++drive->Public.HeadUsageCount;
}

// TRUE for a tape of the active set (the On counters), FALSE for the others.
inline bool activeTape(_msDevHandle drive) {
    return drive->MediaInfo && drive->MediaInfo->Public.Media.DataType == msMediaDataTypeActive;
}

inline void counterAdd(uint32_t* counter, uint32_t value) {
    if (counter) std::atomic_ref<uint32_t>(*counter).fetch_add(value);
}
// The milliseconds a part of a session takes, added to its tick counter
// however the part ends (the counter wraps like the tick count it sums).
// A part shorter than a millisecond adds one only when a millisecond
// boundary falls inside it: summed over many parts, that is its share.
class TickSpan {
public:
    explicit TickSpan(uint32_t* counter) : counter_(counter), start_(now()) {}
    ~TickSpan() { counterAdd(counter_, now() - start_); }
    TickSpan(const TickSpan&) = delete;
    TickSpan& operator=(const TickSpan&) = delete;

private:
    static uint32_t now() {
        using namespace std::chrono;
        return uint32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    }
    uint32_t* counter_;
    uint32_t start_;
};
// The counter of the mounted tape's kind: the On field for an active tape,
// the Off field for any other.
using CounterField = uint32_t* __msMigrationStruct::*;
inline uint32_t* ofKind(_msDevHandle drive, CounterField on, CounterField off) {
    return msGlobalGet()->*(activeTape(drive) ? on : off);
}
inline void kbCount(_msDevHandle drive, uint32_t kb) {
    counterAdd(ofKind(drive, &__msMigrationStruct::KBWriteCounterOn, &__msMigrationStruct::KBWriteCounterOff), kb);
}
inline void objCount(_msDevHandle drive) {
    counterAdd(ofKind(drive, &__msMigrationStruct::ObjWriteCounterOn, &__msMigrationStruct::ObjWriteCounterOff), 1);
}
// The buffers a write session has free to fill and full to write, as
// they stand after a buffer changed hands (raw counts, not sums).
void bufferCountsShow(_msDevHandle drive);

// Media.KBytesWritten follows the block the tape thread reached.
inline void kbytesWrittenSet(_msDevHandle drive) {
    if (!drive->MediaInfo) return;
    const uint32_t blockSize = drive->BlockSize ? drive->BlockSize : 4096;
    drive->MediaInfo->Public.Media.KBytesWritten = drive->AE->BlockNumber.load() * (blockSize / 1024);
}

uint32_t connection();
inline uint16_t tapeId(_msDevHandle drive) { return drive->MediaInfo ? drive->MediaInfo->Public.Media.Id : 0xFFFF; }
inline uint32_t readBlockSize(_msDevHandle drive) { return drive->BlockSize ? drive->BlockSize : 4096; }
// The code of unreadable data on the tape in the drive.
inline uint32_t ioError(_msDevHandle drive) { return tapeId(drive) == 0xFFFF ? msErrorIoNoTapeId : msErrorIoTapeId; }

// The read thread paused (its semaphore held) and running again.
void readerPause(_msDevHandle drive);
void readerResume(_msDevHandle drive);
// A buffer read from tape handed to the consumer.
void bufferQueueRead(_msDevHandle drive, _msXferBuffer b);
inline void counterSet(uint32_t* counter, uint32_t value) {
    if (counter) std::atomic_ref<uint32_t>(*counter).store(value);
}
// The consumer's buffer back to the free list.
void bufferRelease(_msDevHandle drive);
// The position past the current record's body, and the next header read
// (from the next buffer when this one is used up).
void recordEnd(_msDevHandle drive);
void nextHeader(_msDevHandle drive);

// The running status a callback has filled in (ProcessStatusBuffer) is
// shown (copied to UserStatusBuffer) once for each refresh of the
// activity report; clearing empties the shown one.
void statusShow(_msDevHandle drive);
void statusClear(_msDevHandle drive);

}  // namespace msae
