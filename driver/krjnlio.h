// The journal writer's device requests: codes, statuses and the byte
// layouts of their buffers, shared by the journal writer library, the
// kr-jnl daemon's socket and the NT data source's client.
//
// Every buffer is little-endian with the offsets below; records are read
// and written field by field (KrJnlRecordGet / KrJnlRecordPut), never by
// casting bytes to a structure. Each record names its fields once, in
// order, in its Fields function; the encoders walk that list.
//
//   KR_JNL_WRITER_INFO     12 bytes   input of enable
//   KR_JNL_INPUT_SET_INFO  24 bytes   input of create set, then Length bytes of rules
//   KR_JNL_SET_INFO         8 bytes   output of create set, input of delete set
//   KR_JNL_FILE_INFO        8 bytes   input of journal file (the handle word is ignored:
//                                     the journal file travels as a descriptor)
//   KR_FILE_REQUEST_INFO    8 bytes   input of the object requests, then the name
//   KR_JNL_STATS_INFO   14596 bytes   output of state get
//   KR_NOTIFY_EVENT        20 bytes   output of event notify, then the name and a zero
//                                     character (information is 24 + Length)
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/krle.h"
#include "platform/fs/krnt.h"

using NTSTATUS = kr::nt::NTSTATUS;

// A set of journals: bit i stands for journal i (0 to 63).
typedef uint64_t KR_JNLSET;
inline constexpr uint32_t KR_JNL_JOURNALS = 64;
// The own bit of journal `index`; the empty set for 64 (a shift by 64 is
// undefined, so it is spelled out).
constexpr KR_JNLSET KrJnlSetOf(uint32_t index) { return index < KR_JNL_JOURNALS ? KR_JNLSET{1} << index : 0; }

// --- Request codes (device type 0x8D07, buffered) ----------------------------
inline constexpr uint32_t IOCTL_KRJNL_ENABLE = 0x8D07A004;
inline constexpr uint32_t IOCTL_KRJNL_CREATE_SET = 0x8D072008;
inline constexpr uint32_t IOCTL_KRJNL_JOURNAL_FILE = 0x8D07A00C;
inline constexpr uint32_t IOCTL_KRJNL_DELETE_SET = 0x8D07A014;
inline constexpr uint32_t IOCTL_KRJNL_DISABLE = 0x8D072018;
inline constexpr uint32_t IOCTL_KRJNL_STATE_GET = 0x8D07201C;
inline constexpr uint32_t IOCTL_KRJNL_LOCK_BYPASS = 0x8D072020;
inline constexpr uint32_t IOCTL_KRJNL_EVENT_NOTIFY = 0x8D072024;
inline constexpr uint32_t IOCTL_KRJNL_IS_WRITE_OPENED = 0x8D072030;
inline constexpr uint32_t IOCTL_KRJNL_TRANSACTION_MARKER = 0x8D072034;
inline constexpr uint32_t IOCTL_KRJNL_OBJECT_REQUEST = 0x8D072038;
inline constexpr uint32_t IOCTL_KRJNL_SYNC_COMPLETE = 0x8D07203C;
inline constexpr uint32_t IOCTL_KRJNL_SUSPECTS_RELOAD = 0x8D072040;
inline constexpr uint32_t IOCTL_KRJNL_OBJECT_REQUEST2 = 0x8D072044;

// The warning of an enable that finds journaling already on (the settings
// are taken all the same; information 0).
inline constexpr NTSTATUS KR_JNL_STATUS_ENABLED_AGAIN = kr::nt::status(0x80000024);

// --- Events ---------------------------------------------------------------
enum KR_EVENT_TYPE : uint32_t {
    KR_EVENT_TYPE_RENAME = 101,  // never posted
    KR_EVENT_TYPE_MULTIPLE_POLICY = 102,
    KR_EVENT_TYPE_JOURNAL_ERROR = 103,
    KR_EVENT_TYPE_VOLUME_MOUNT = 104,
};

// --- Records -----------------------------------------------------------------
struct KR_JNL_WRITER_INFO {
    uint32_t JournalTimer;     // 100-ns units
    uint32_t HighWaterMark;    // bytes
    uint32_t AllocationUnits;  // units of 256 KiB
    template <class F> constexpr void Fields(F&& f) { f(JournalTimer), f(HighWaterMark), f(AllocationUnits); }
};

struct KR_JNL_INPUT_SET_INFO {
    uint64_t StartingTickCount;  // the service's 64-bit millisecond clock
    uint32_t DestIPAddrs;
    uint32_t DestStore;
    uint32_t Length;    // bytes of rules after this head
    uint32_t ShortOfs;  // 0, or where the short-name rules begin within them
    template <class F> constexpr void Fields(F&& f) { f(StartingTickCount), f(DestIPAddrs), f(DestStore), f(Length), f(ShortOfs); }
};

struct KR_JNL_SET_INFO {
    uint32_t JournalSetId;  // opaque: the journal and the generation of its set
    uint32_t JournalIndex;
    template <class F> constexpr void Fields(F&& f) { f(JournalSetId), f(JournalIndex); }
};

struct KR_JNL_FILE_INFO {
    uint32_t NewJournalHandle;
    uint32_t JournalSetId;
    template <class F> constexpr void Fields(F&& f) { f(NewJournalHandle), f(JournalSetId); }
};

struct KR_FILE_REQUEST_INFO {
    uint32_t JournalIndex;    // 0 to 63, or 0xFFFFFFFF for every journal that covers the name
    uint32_t FileNameLength;  // bytes, without the terminator
    template <class F> constexpr void Fields(F&& f) { f(JournalIndex), f(FileNameLength); }
};
inline constexpr uint32_t KR_JNL_EVERY_JOURNAL = 0xFFFFFFFF;

inline constexpr uint32_t KR_JNL_MAJORS = 28;
struct KR_JNL_JOB_STATS {
    uint32_t JournalSetId;
    uint32_t BytesProcessed[KR_JNL_MAJORS];
    uint32_t IrpsProcessed[KR_JNL_MAJORS];
    template <class F> constexpr void Fields(F&& f) { f(JournalSetId), f(BytesProcessed), f(IrpsProcessed); }
};

struct KR_JNL_STATS_INFO {
    uint32_t NumberJobs;
    KR_JNL_JOB_STATS Statistics[KR_JNL_JOURNALS];
    template <class F> constexpr void Fields(F&& f) { f(NumberJobs), f(Statistics); }
};

// The fixed head of KR_NOTIFY_EVENT; the name follows at offset 20.
struct KR_NOTIFY_EVENT {
    uint32_t Type;
    uint32_t Reserved;  // not written by the device
    KR_JNLSET Sets;
    uint32_t Length;    // bytes of the name, without its terminator
    template <class F> constexpr void Fields(F&& f) { f(Type), f(Reserved), f(Sets), f(Length); }
};
inline constexpr uint32_t KR_NOTIFY_EVENT_NAME = 20;
inline constexpr uint32_t KR_NOTIFY_EVENT_MINIMUM = 24;

// --- Encoding ---------------------------------------------------------------
namespace krjnl_io {

struct Walker {
    uint8_t* out = nullptr;
    const uint8_t* in = nullptr;
    uint32_t at = 0;
    constexpr void operator()(uint32_t& v) {
        if (out) kr::le::put32(out + at, v);
        if (in) v = kr::le::get32(in + at);
        at += 4;
    }
    constexpr void operator()(uint64_t& v) {
        if (out) kr::le::put64(out + at, v);
        if (in) v = kr::le::get64(in + at);
        at += 8;
    }
    template <class T, std::size_t N>
    constexpr void operator()(T (&a)[N]) {
        for (T& v : a) (*this)(v);
    }
    template <class T>
    constexpr void operator()(T& record) requires requires { record.Fields(*this); } {
        record.Fields(*this);
    }
};

}  // namespace krjnl_io

// Bytes of a record's fixed layout.
template <class R>
constexpr uint32_t KrJnlRecordSize() {
    R r{};
    krjnl_io::Walker w;
    r.Fields(w);
    return w.at;
}

// Writes the record at `out` (KrJnlRecordSize<R>() bytes).
template <class R>
void KrJnlRecordPut(const R& record, uint8_t* out) {
    R copy = record;
    krjnl_io::Walker w;
    w.out = out;
    copy.Fields(w);
}
template <class R>
std::vector<uint8_t> KrJnlRecordBytes(const R& record) {
    std::vector<uint8_t> out(KrJnlRecordSize<R>());
    KrJnlRecordPut(record, out.data());
    return out;
}

// Reads the record from the start of `in`; false when `in` is shorter.
template <class R>
bool KrJnlRecordGet(std::span<const uint8_t> in, R& record) {
    if (in.size() < KrJnlRecordSize<R>()) return false;
    krjnl_io::Walker w;
    w.in = in.data();
    record.Fields(w);
    return true;
}

static_assert(KrJnlRecordSize<KR_JNL_WRITER_INFO>() == 12);
static_assert(KrJnlRecordSize<KR_JNL_INPUT_SET_INFO>() == 24);
static_assert(KrJnlRecordSize<KR_JNL_SET_INFO>() == 8);
static_assert(KrJnlRecordSize<KR_JNL_FILE_INFO>() == 8);
static_assert(KrJnlRecordSize<KR_FILE_REQUEST_INFO>() == 8);
static_assert(KrJnlRecordSize<KR_JNL_JOB_STATS>() == 228);
static_assert(KrJnlRecordSize<KR_JNL_STATS_INFO>() == 14596);
static_assert(KrJnlRecordSize<KR_NOTIFY_EVENT>() == KR_NOTIFY_EVENT_NAME);

// A whole event-notify output: the head and the name (Length bytes).
struct KrJnlNotifyEventDecoded {
    KR_NOTIFY_EVENT Head;
    std::u16string Name;  // empty when the output held only the head
};
bool KrJnlNotifyEventDecode(std::span<const uint8_t> out, KrJnlNotifyEventDecoded& event);

// Wide text as UTF-16LE bytes, with a terminator when asked.
std::vector<uint8_t> KrJnlTextBytes(std::u16string_view text, bool terminator = true);
