// What the parts of media services share inside the module: the polled
// storage-device call, the printing on the media screens, registry values
// of the service's root key, and fixed-field text copies.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/pi/pici.h"
#include "base/pi/pit.h"
#include "platform/sms/krsms.h"
#include "service/ms/ms/ms.h"

namespace ms {

// Calls `call`(completion) with the completion set to pending, then polls
// it every 10 ms while it stays so. The result is the completion, or the
// call's own result when it failed without setting one.
template <class Call>
uint32_t sdiCall(Call call) {
    uint32_t completion = msSDIPending;
    const uint32_t rc = call(&completion);
    std::atomic_ref<uint32_t> done(completion);
    if (rc != 0 && done.load() == msSDIPending) return rc;
    while (done.load() == msSDIPending) pitDelay(10);
    return done.load();
}

// Lists objects of a type below `parent` (0: all) into `records`, at most
// `most`; `count` is the number of records filled. 0 or the failing result.
template <class Record>
uint32_t listObjects(uint32_t connection, uint32_t type, uint32_t parent, uint32_t rescan, uint32_t most,
                     std::vector<Record>& records, uint32_t& count) {
    records.assign(most, Record{});
    NWSMSD_OBJECT_LIST list{0, most, 0, 0, records.data()};
    const uint32_t rc =
        sdiCall([&](uint32_t* c) { return NWSMSDListObjects(connection, type, parent, rescan, 1, &list, c); });
    count = 0;
    if (rc == 0) count = list.totalCount < list.responseCount ? list.totalCount : list.responseCount;
    if (count > most) count = most;
    return rc;
}
// Translates a failing result, puts `replacement` in the place of the
// generic 0x90092770 and throws.
[[noreturn]] void failThrow(uint32_t result, uint32_t replacement);
// Reserves the object of the record; the completion (0: `handle` is set).
uint32_t reserve(uint32_t connection, const NWSMSD_OBJECT_INFO& info, uint32_t& handle);
// Releases a reserved object's handle (when set) and clears it.
void objectRelease(uint32_t connection, uint32_t& handle);

// The error screen (or the default output while it is closed), at
// verbosity 1 or more.
template <class... A>
void errorPrint(std::u16string_view format, const A&... args) {
    if (piciVolumeLevelGet() < 1) return;
    _msMigrationHandle state = msGlobalFind();
    piciPrintf(state ? state->ErrorScreen : nullptr, format, args...);
}
// The same regardless of verbosity.
template <class... A>
void errorPrintAlways(std::u16string_view format, const A&... args) {
    _msMigrationHandle state = msGlobalFind();
    piciPrintf(state ? state->ErrorScreen : nullptr, format, args...);
}
// The information screen, above verbosity `level`.
template <class... A>
void infoPrint(uint32_t level, std::u16string_view format, const A&... args) {
    if (piciVolumeLevelGet() <= level) return;
    _msMigrationHandle state = msGlobalFind();
    piciPrintf(state ? state->InfoScreen : nullptr, format, args...);
}

// Appends to the report text; the caller holds ScreenTextLock for writing.
void reportTextPutLocked(_msMigrationHandle state, std::u16string_view text);

// A 32-bit value under the service's root key, or the default.
uint32_t regU32(const char16_t* name, uint32_t defaultValue);

// Copies at most `size` - 1 units of `text` and ends it with a terminator.
void fieldCopy(char16_t* field, uint32_t size, std::u16string_view text);
// A fixed field's text up to its first terminator (never past the field).
std::u16string_view fieldText(const char16_t* field, uint32_t size);

// Attaches LineNumber and ModuleName and records `code` as the server's
// status with its alert; with `unlessProtectPending` nothing is recorded
// while the record database has a protect window pending.
void statusRaise(uint32_t code, uint32_t line, const char16_t* module, bool unlessProtectPending);

}  // namespace ms
