// The stored forms of policy services' records: one description per
// record, walked by a writer and by a reader.
#include "service/ps/psrec.h"

#include <cstring>

#include "base/krle.h"

namespace psrec {
namespace {

// Writes the fields it is shown, in order, from `p`.
struct Writer {
    // The cursor: each call leaves it just past the bytes it wrote, and put measures the distance
    // travelled once the walk is over.
    uint8_t* p;
    void u32(uint32_t v) {
        kr::le::put32(p, v);
        p += 4;
    }
    void u16(uint16_t v) {
        kr::le::put16(p, v);
        p += 2;
    }
    void u64(uint64_t v) {
        kr::le::put64(p, v);
        p += 8;
    }
    template <size_t N>
    void text(const char16_t (&s)[N]) {
        // All N units are stored, including those after the terminator, so the field takes 2 * N
        // bytes whatever the text's length.
        for (size_t i = 0; i < N; ++i) u16(s[i]);
    }
    template <class T, size_t N>
    void array(const T (&a)[N]) {
        for (const T& v : a) word(v);
    }
    // The overloads let array choose the stored width from the element type: four bytes for
    // uint32_t, eight for uint64_t.
    void word(uint32_t v) { u32(v); }
    void word(uint64_t v) { u64(v); }
    // Bytes the stored form has and the record does not: zero.
    void pad(uint32_t n) {
        std::memset(p, 0, n);
        p += n;
    }
};

// Reads them back into a record.
struct Reader {
    const uint8_t* p;
    void u32(uint32_t& v) {
        v = kr::le::get32(p);
        p += 4;
    }
    void u16(uint16_t& v) {
        v = kr::le::get16(p);
        p += 2;
    }
    // A char16_t cannot bind to the uint16_t reference above, so text needs this overload; the
    // writer takes values and manages with one.
    void u16(char16_t& v) {
        v = char16_t(kr::le::get16(p));
        p += 2;
    }
    void u64(uint64_t& v) {
        v = kr::le::get64(p);
        p += 8;
    }
    template <size_t N>
    void text(char16_t (&s)[N]) {
        for (size_t i = 0; i < N; ++i) u16(s[i]);
        // A stored text that fills the whole field still ends in a terminator, at the cost of its
        // last unit. The cursor has passed all N units by then.
        s[N - 1] = 0;
    }
    template <class T, size_t N>
    void array(T (&a)[N]) {
        for (T& v : a) word(v);
    }
    void word(uint32_t& v) { u32(v); }
    void word(uint64_t& v) { u64(v); }
    void pad(uint32_t n) { p += n; }
};

// The records. R is the record, const for the writer.
template <class C, class R>
void common(C& c, R& r) {
    // The order of these calls is the stored layout. Swapping two of them still round-trips, but
    // misreads records stored earlier.
    c.u32(r.Flags);
    c.u32(r.DestStore);
    c.u32(r.setting);
    c.u32(r.netCapacity);
    c.u32(r.netPercent);
    c.u32(r.hoursBetweenCommit);
    c.array(r.Reserved);
}

template <class C, class R>
void restoreHead(C& c, R& r) {
    c.u32(r.ViewTime);
    c.u32(r.Flags);
    c.u32(r.netCapacity);
    c.u32(r.netPercent);
    c.text(r.RedirectionPath);
    c.text(r.OriginalServer);
}

// What is left after the four bytes of jobtype: 816 - 4 = 812.
constexpr uint32_t kUnionBytes = kJobParamsBytes - 4;

// The member of the union that the job type names; a type without one
// (0, 13, unknown) stores zeros. Active directory replication (12) keeps
// the replication kinds' common part, as psRepCommonParamsGet reads it.
template <class C, class U>
uint32_t member(C& c, U& u, uint32_t jobtype) {
    // Members differ in length, so the distance from here tells jobParams how much of the union
    // area is still to be filled.
    const auto* start = c.p;
    switch (jobtype) {
    case 1: case 2: case 12:
        common(c, u.scanRep.common);
        c.array(u.scanRep.Reserved);
        break;
    case 3: case 10:
        common(c, u.scanIntRep.common);
        c.u32(u.scanIntRep.interval);
        c.array(u.scanIntRep.Reserved);
        break;
    case 4:
        c.u32(u.script.Flags);
        c.text(u.script.cmd);
        c.array(u.script.Reserved);
        break;
    case 5:
        c.u32(u.janitor.DaysToKeepStatus);
        c.array(u.janitor.Reserved);
        break;
    case 6:
        c.u32(u.test.Flags);
        c.u32(u.test.nSecs);
        c.array(u.test.Param32);
        c.array(u.test.Reserved);
        break;
    case 7:
        restoreHead(c, u.restore);
        c.array(u.restore.Reserved);
        break;
    case 11:
        restoreHead(c, u.regRestore);
        c.u32(u.regRestore.RegFlags);
        c.array(u.regRestore.Reserved);
        break;
    case 8:
        c.u32(u.import.Type);
        c.u16(u.import.TapeID);
        // Type takes four bytes and TapeID two; the two added here make Reserved start at byte 8
        // of the member.
        c.pad(2);
        c.array(u.import.Reserved);
        break;
    case 9:
        c.array(u.mediaCompact.Reserved);
        break;
    default:
        break;
    }
    return uint32_t(c.p - start);
}

template <class C, class R>
void jobParams(C& c, R& r) {
    // This must come before the union: when reading, the call fills r.jobtype, which then selects
    // the member.
    c.u32(r.jobtype);
    const uint32_t used = member(c, r.U, r.jobtype);
    // Brings each job type to the same length: type 0 uses no bytes, so all 812 are padded. The
    // subtraction is unsigned, so no member may be longer than kUnionBytes.
    c.pad(kUnionBytes - used);
}

template <class C, class R>
void pair(C& c, R& r) {
    c.u32(r.idPP);
    c.text(r.PSName);
    c.u32(r.timLastUpdated);
    c.u32(r.State);
    c.u32(r.IPAddr);
    // The fields above take 272 bytes, leaving 36 of the 308 for Reserved and the padding after
    // it.
    c.array(r.Reserved);
    // The stored record's reserved field is four bytes longer.
    c.pad(kPPRecordBytes - 272 - sizeof r.Reserved);
}

template <class C, class R>
void policy(C& c, R& r) {
    c.u32(r.idPolicy);
    c.u32(r.idPP);
    c.text(r.PolicyName);
    c.u32(r.idSched);
    c.u32(r.idRules);
    c.u32(r.Flags);
    // Takes 816 bytes for any job type, which keeps the fields after it at fixed offsets.
    jobParams(c, r.JobParams);
    c.u32(r.timLastUpdated);
    c.u32(r.Priority);
    c.array(r.Reserved);
}

template <class C, class R>
void sched(C& c, R& r) {
    c.u32(r.idSched);
    for (auto& b : r.aEnableTimes) {
        // The choice is made at compile time because neither branch compiles for the other
        // visitor: the reader's cursor points to const bytes, and the writer's record is const.
        if constexpr (std::is_same_v<C, Writer>) {
            *c.p++ = b;
        } else {
            b = *c.p++;
        }
    }
    c.u32(r.timLastUpdated);
    c.array(r.Reserved);
}

template <class C, class R>
void rules(C& c, R& r) {
    c.u32(r.idRules);
    c.u32(r.timLastUpdated);
    c.array(r.Reserved);
}

template <class C, class R>
void lastRun(C& c, R& r) {
    // The 32-bit values are stored together ahead of the 64-bit ones; the two arrays must add up
    // to kLastRunBytes.
    c.array(r.uint32Value);
    c.array(r.uint64Value);
}

// Runs a description over `at`, checking that it covers exactly `bytes`.
template <class R, class F>
void put(uint8_t* at, const R& r, uint32_t bytes, F describe) {
    Writer w{at};
    describe(w, r);
    // A field added to a record's description without changing its size constant stops the process
    // at the first use, instead of shifting what follows in the package.
    if (uint32_t(w.p - at) != bytes) __builtin_trap();
}
template <class R, class F>
void get(const uint8_t* at, R& r, uint32_t bytes, F describe) {
    // Clears what the walk does not reach, such as the union bytes beyond the member that the job
    // type selects.
    std::memset(&r, 0, sizeof r);
    Reader rd{at};
    describe(rd, r);
    if (uint32_t(rd.p - at) != bytes) __builtin_trap();
}

}  // namespace

// Generates both directions from one description. The lambdas are needed because fn is a template,
// whose bare name cannot be deduced as F; calling it inside them fixes the visitor and the
// constness of the record.
#define PSREC_CODEC(name, Record, bytes, fn)                                                         \
    void name##Put(uint8_t* at, const Record& r) {                                                   \
        put(at, r, bytes, [](Writer& w, const Record& x) { fn(w, x); });                           \
    }                                                                                                \
    void name##Get(const uint8_t* at, Record& r) {                                                   \
        get(at, r, bytes, [](Reader& rd, Record& x) { fn(rd, x); });                               \
    }

PSREC_CODEC(pp, KRpsPlatformPairStruct, kPPRecordBytes, pair)
PSREC_CODEC(policy, KRpsPolicyStruct, kPolicyRecordBytes, policy)
PSREC_CODEC(jobParams, KRpsJobParamsStruct, kJobParamsBytes, jobParams)
PSREC_CODEC(sched, KRpsSchedStruct, kSchedRecordBytes, sched)
PSREC_CODEC(rules, KRpsRulesStruct, kRulesRecordBytes, rules)
PSREC_CODEC(lastRun, KRpsLastRunDataStruct, kLastRunBytes, lastRun)

#undef PSREC_CODEC

void userPut(uint8_t* at, std::u16string_view user) {
    // Clears all 520 bytes first, so the units after the name are zero and nothing of an earlier,
    // longer name remains.
    std::memset(at, 0, 2 * kUserChars);
    // At most 259 units are copied, which leaves the last one as the terminator: a name of 300
    // keeps its first 259.
    const size_t n = std::min<size_t>(user.size(), kUserChars - 1);
    for (size_t i = 0; i < n; ++i) kr::le::put16(at + 2 * i, user[i]);
}

std::u16string userGet(const uint8_t* at) {
    std::u16string user;
    // The field's width bounds the scan, so a field with no terminator yields 260 units and the
    // bytes after it are not read.
    for (uint32_t i = 0; i < kUserChars; ++i) {
        const char16_t c = char16_t(kr::le::get16(at + 2 * i));
        if (!c) break;
        user += c;
    }
    return user;
}

}  // namespace psrec
