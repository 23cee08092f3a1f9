// The enumeration protocol with a fake scan, and the server's role check.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/text/krtext.h"
#include "service/cs/cs.h"
#include "service/im/imglobal.h"
#include "service/ti/ti_internal.h"
#include "service/ws/wsreg.h"
#include "tests/support/krbase_env.h"

namespace {

using krtest::thrownBy;

// A scan of `total` records numbered 1..total: each record is one u32 (an
// array kind) or `size` bytes holding its number (a byte kind). It counts
// its closes, and can be made to fail at a record.
struct Trace {
    int opened = 0;
    int closed = 0;
    int detached = 0;
    int attached = 0;
};

class FakeScan : public tiEnumScan {
public:
    FakeScan(Trace& t, uint32_t total, uint32_t size = 4, uint32_t failAt = 0)
        : t_(t), total_(total), size_(size), failAt_(failAt) {
        ++t_.opened;
    }
    Fetch next(tiEnumOut& out) override {
        if (next_ > total_) return End;
        if (next_ == failAt_) THROW(0x90000809);
        uint8_t* at = out.reserve(size_);
        if (!at) return Full;
        std::memcpy(at, &next_, 4);
        ++next_;
        return Record;
    }
    bool more() override { return next_ <= total_; }
    void attach() override { ++t_.attached; }
    void detach() override { ++t_.detached; }
    void close() override { ++t_.closed; }

private:
    Trace& t_;
    uint32_t total_;
    uint32_t size_;
    uint32_t failAt_;
    uint32_t next_ = 1;
};

tiEnumKind ppKind() {
    tiEnumKind k;
    k.Type = __tiHandleTypePP;
    k.BatchMax = 5;
    k.NewZeroIsNothing = true;
    return k;
}

struct Call {
    uint32_t handle = 0;
    std::vector<uint32_t> records;
    uint32_t code = 0;
};

// One call of an array kind with room for `count` records.
Call call(__tiClientState& s, uint32_t handle, const tiEnumKind& kind, uint32_t count, Trace& t, uint32_t total = 7,
          uint32_t failAt = 0) {
    Call c;
    std::vector<uint32_t> slots(count + 1);
    tiEnumOut out(slots.data(), count * 4, 4);
    c.code = thrownBy([&] {
        c.handle = tiEnumerate(&s, handle, kind, count, out, [&](tiEnumOut&) {
            return std::unique_ptr<tiEnumScan>(new FakeScan(t, total, 4, failAt));
        });
    });
    c.records.assign(slots.begin(), slots.begin() + out.count());
    return c;
}

class TiEnum : public ::testing::Test {
protected:
    krtest::BaseLibrary base_;
    __tiClientState a_, b_;
};

TEST_F(TiEnum, BatchesHandlesAndTheirSessions) {
    Trace t;
    // 7 asked, 5 given and a handle; the handle closes with a request for 0.
    Call first = call(a_, 0, ppKind(), 7, t);
    EXPECT_EQ(first.records, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    ASSERT_NE(first.handle, 0u);
    EXPECT_EQ(t.detached, 1);

    // Another session, another kind, or a handle never given: refused, and
    // the scan is left as it was.
    EXPECT_EQ(call(b_, first.handle, ppKind(), 5, t).code, tiErrorHandle);
    tiEnumKind policies = ppKind();
    policies.Type = __tiHandleTypePolicy;
    EXPECT_EQ(call(a_, first.handle, policies, 5, t).code, tiErrorHandle);
    EXPECT_EQ(call(a_, first.handle + 1, ppKind(), 5, t).code, tiErrorHandle);
    EXPECT_EQ(t.closed, 0);

    Call closing = call(a_, first.handle, ppKind(), 0, t);
    EXPECT_EQ(closing.code, 0u);
    EXPECT_EQ(closing.handle, 0u);
    EXPECT_TRUE(closing.records.empty());
    EXPECT_EQ(t.closed, 1);
    EXPECT_TRUE(a_.ListEnumHandles.empty());
    EXPECT_EQ(call(a_, first.handle, ppKind(), 5, t).code, tiErrorHandle);

    // Read to the end: the second batch ends the scan and its handle.
    Call one = call(a_, 0, ppKind(), 5, t);
    Call rest = call(a_, one.handle, ppKind(), 5, t);
    EXPECT_EQ(rest.records, (std::vector<uint32_t>{6, 7}));
    EXPECT_EQ(rest.handle, 0u);
    EXPECT_EQ(t.attached, 1);
    EXPECT_EQ(t.closed, 2);
    // Handles are never reused while open, and never 0.
    Call h1 = call(a_, 0, ppKind(), 1, t);
    Call h2 = call(a_, 0, ppKind(), 1, t);
    EXPECT_NE(h1.handle, h2.handle);
    EXPECT_NE(h1.handle, 0u);
    // Without a handle, 0 asked opens nothing.
    const int opened = t.opened;
    EXPECT_EQ(call(a_, 0, ppKind(), 0, t).handle, 0u);
    EXPECT_EQ(t.opened, opened);
}

TEST_F(TiEnum, KindsRules) {
    struct Case {
        const char* name;
        tiEnumKind kind;
        uint32_t keptAfterZero;  // 1: a request for 0 keeps the handle
    };
    tiEnumKind online;
    online.Type = __tiHandleTypeOnline;
    online.ZeroKeepsHandle = true;
    tiEnumKind report;
    report.Type = __tiHandleTypeReport;
    report.ZeroKeepsHandle = true;
    tiEnumKind tapes;
    tapes.Type = __tiHandleTypeTape;
    for (const Case& c : {Case{"online", online, 1}, Case{"report", report, 1}, Case{"tapes", tapes, 0}}) {
        SCOPED_TRACE(c.name);
        Trace t;
        Call first = call(a_, 0, c.kind, 3, t);
        ASSERT_NE(first.handle, 0u);
        Call zero = call(a_, first.handle, c.kind, 0, t);
        EXPECT_EQ(zero.handle, c.keptAfterZero ? first.handle : 0u);
        EXPECT_EQ(t.closed, c.keptAfterZero ? 0 : 1);
        if (c.keptAfterZero) {
            EXPECT_EQ(call(a_, first.handle, c.kind, 3, t).records, (std::vector<uint32_t>{4, 5, 6}));
        }
    }

    // Rotation bins: the handle outlives the end until 0 is asked.
    tiEnumKind bins;
    bins.Type = __tiHandleTypeRotbin;
    bins.EndKeepsHandle = true;
    Trace t;
    Call all = call(a_, 0, bins, 10, t);
    EXPECT_EQ(all.records.size(), 7u);
    ASSERT_NE(all.handle, 0u);
    EXPECT_EQ(call(a_, all.handle, bins, 10, t).handle, all.handle);
    EXPECT_EQ(t.closed, 0);
    EXPECT_EQ(call(a_, all.handle, bins, 0, t).handle, 0u);
    EXPECT_EQ(t.closed, 1);

    // Libraries look ahead after a full batch: none left ends it.
    tiEnumKind libraries;
    libraries.Type = __tiHandleTypeLibrary;
    libraries.PeekWhenFull = true;
    Trace l;
    EXPECT_EQ(call(a_, 0, libraries, 7, l).handle, 0u);
    EXPECT_EQ(l.closed, 1);
}

// The job history's first batch: the system-log entry counts against the
// count lowered by one, but the first job always comes with it.
TEST_F(TiEnum, TheJobHistorysFirstBatch) {
    constexpr uint32_t kSystemLog = 0xFFFFFFFF;
    tiEnumKind history;
    history.Type = __tiHandleTypeJob;
    history.Limit = [](uint32_t count, bool first) { return std::min(first ? count - 1 : count, 10u); };
    auto list = [&](uint32_t count, Trace& t, uint32_t handle = 0) {
        Call c;
        if (handle == 0 && count == 1) {
            c.code = 0x90211004;  // the entry's own refusal
            return c;
        }
        std::vector<uint32_t> slots(count + 1);
        tiEnumOut out(slots.data(), count * 4, 4);
        c.code = thrownBy([&] {
            c.handle = tiEnumerate(&a_, handle, history, count, out, [&](tiEnumOut& o) {
                *o.slot<uint32_t>() = kSystemLog;
                return std::unique_ptr<tiEnumScan>(new FakeScan(t, 20));
            });
        });
        c.records.assign(slots.begin(), slots.begin() + out.count());
        return c;
    };
    struct Case {
        uint32_t count;
        uint32_t jobs;  // after the system-log entry
    };
    for (const Case& c : {Case{10, 8}, Case{12, 9}, Case{2, 1}, Case{3, 1}}) {
        SCOPED_TRACE(c.count);
        Trace t;
        Call first = list(c.count, t);
        ASSERT_EQ(first.records.size(), c.jobs + 1);
        EXPECT_EQ(first.records[0], kSystemLog);
        EXPECT_EQ(first.records[1], 1u);
        // Later batches: min(count, 10) jobs.
        Call next = list(c.count, t, first.handle);
        EXPECT_EQ(next.records.size(), std::min(c.count, 10u));
        EXPECT_EQ(next.records[0], c.jobs + 1);
        list(0, t, next.handle);
    }
    Trace t;
    EXPECT_EQ(list(1, t).code, 0x90211004u);
}

// A byte kind: records only while the kind's room remains, whole or not at
// all; a record that does not fit waits for the next call.
TEST_F(TiEnum, ByteRecordsFitWholeOrWait) {
    tiEnumKind store;
    store.RoomMin = 300;
    Trace t;
    auto call = [&](uint32_t handle, uint32_t count, uint32_t size, uint32_t recordSize, Call& c) {
        std::vector<uint8_t> buffer(size);
        tiEnumOut out(buffer.data(), size, 0);
        c.code = thrownBy([&] {
            c.handle = tiEnumerate(&a_, handle, store, count, out, [&](tiEnumOut&) {
                return std::unique_ptr<tiEnumScan>(new FakeScan(t, 5, recordSize));
            });
        });
        c.records.clear();
        for (uint32_t at = 0; at < out.bytes(); at += recordSize) {
            uint32_t n;
            std::memcpy(&n, buffer.data() + at, 4);
            c.records.push_back(n);
        }
        return out.bytes();
    };
    Call c;
    // 700 bytes of 250-byte records: two, then the room is under 300.
    EXPECT_EQ(call(0, 10, 700, 250, c), 500u);
    EXPECT_EQ(c.records, (std::vector<uint32_t>{1, 2}));
    // 450-byte records in 800 bytes: the second does not fit and waits.
    Call d;
    EXPECT_EQ(call(0, 10, 800, 450, d), 450u);
    EXPECT_EQ(d.records, (std::vector<uint32_t>{1}));
    Call e;
    call(d.handle, 10, 800, 450, e);
    EXPECT_EQ(e.records, (std::vector<uint32_t>{2}));
    // A record larger than the whole buffer: refused, the scan kept.
    Call f;
    call(e.handle, 10, 400, 450, f);
    EXPECT_EQ(f.code, tiErrorBufferSize);
    Call g;
    call(e.handle, 10, 1000, 450, g);
    EXPECT_EQ(g.records, (std::vector<uint32_t>{3, 4}));
    // A new scan refused the same way is closed.
    const int closed = t.closed;
    Call h;
    call(0, 10, 400, 450, h);
    EXPECT_EQ(h.code, tiErrorBufferSize);
    EXPECT_EQ(t.closed, closed + 1);
}

TEST_F(TiEnum, AFailureKeepsAKeptScanAndClosesANewOne) {
    Trace t;
    Call failed = call(a_, 0, ppKind(), 5, t, 7, 3);
    EXPECT_EQ(failed.code, 0x90000809u);
    EXPECT_EQ(t.closed, 1);
    EXPECT_TRUE(a_.ListEnumHandles.empty());

    Call first = call(a_, 0, ppKind(), 5, t, 7, 6);
    ASSERT_NE(first.handle, 0u);
    EXPECT_EQ(call(a_, first.handle, ppKind(), 5, t).code, 0x90000809u);
    EXPECT_EQ(t.closed, 1);
    // Still there and usable by the next call.
    EXPECT_EQ(call(a_, first.handle, ppKind(), 0, t).handle, 0u);
    EXPECT_EQ(t.closed, 2);
}

// ---- Roles ---------------------------------------------------------------------------------

TEST(TiRole, MasksRolesAndModes) {
    krtest::BaseLibrary base;
    constexpr uint32_t pass = 0, noRole = tiErrorNotStorageServer, dr = tiErrorDRMode, notDr = tiErrorNotDRMode;
    struct Case {
        uint32_t mask;
        uint32_t expected[4];  // role, normal; role, recovery; none, normal; none, recovery
    };
    const Case cases[] = {
        {1, {pass, pass, pass, pass}},    {2, {pass, pass, noRole, noRole}}, {4, {pass, dr, pass, pass}},
        {5, {pass, dr, pass, pass}},      {6, {pass, dr, noRole, noRole}},   {8, {notDr, pass, noRole, noRole}},
    };
    for (const Case& c : cases) {
        int i = 0;
        for (bool role : {true, false})
            for (uint32_t runMode : {0u, 1u}) {
                EXPECT_EQ(thrownBy([&] { tiServerRoleCheckFor(c.mask, role, runMode); }), c.expected[i])
                    << "mask " << c.mask << " role " << role << " RunMode " << runMode;
                ++i;
            }
    }
}

TEST(TiRole, UseAutoloadersGivesTheRole) {
    krtest::BaseLibrary base;
    EXPECT_TRUE(imStorageServerGet());
    const struct {
        const char* what;
        wsValueTypeEnum type;
        uint32_t value;
        uint32_t size;
        bool role;
    } cases[] = {
        {"one byte 00", TypeBinary, 0, 1, false},
        {"one byte 01", TypeBinary, 1, 1, true},
        {"DWORD 0", TypeDWord, 0, 4, false},
        {"DWORD 0x100 (low byte 0)", TypeDWord, 0x100, 4, false},
        {"DWORD 1", TypeDWord, 1, 4, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A binary value is given by the address of its bytes' pointer.
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&c.value);
        const void* data = c.type == TypeBinary ? static_cast<const void*>(&bytes) : &c.value;
        wsRegValueSet(imRegRootKeyNameGet(), imValueUseAutoloaders, c.type, MultiReplace, data, c.size);
        EXPECT_EQ(imStorageServerGet(), c.role ? TRUE : FALSE);
        EXPECT_EQ(thrownBy([] { tiServerRoleCheck(2); }), c.role ? 0u : tiErrorNotStorageServer);
        // Without the role, the recovery start mode still passes mask 4.
        if (!c.role) {
            EXPECT_EQ(thrownBy([] { tiServerRoleCheckFor(4, imStorageServerGet(), 1); }), 0u);
        }
    }
}

// ---- The status block ------------------------------------------------------------------

TEST(TiDiscover, HostNameAndTheSystemsThatFit) {
    krtest::BaseLibrary base;
    char16_t host[129] = {};
    csHostNameGet(host);
    const auto hostLength = static_cast<uint32_t>(kr::u16len(host));
    const uint32_t items = 72 + 2 * (hostLength + 1);
    {
        std::lock_guard lock(__tiGlobal.MutexListSystems);
        __tiGlobal.ListSystems = {{u"SRV1", false}, {u"SERVER-TWO", true}};
    }
    auto block = [](uint32_t version, uint32_t size, std::vector<uint8_t>& b) {
        b.assign(size, 0xEE);
        uint32_t length = 0xFFFF;
        EXPECT_EQ(tiDiscoverInfoGet(version, size, &length, b.data()), 0u);
        b.resize(length);
        return length;
    };
    auto word = [](const std::vector<uint8_t>& b, uint32_t at) {
        return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
    };
    auto text = [](const std::vector<uint8_t>& b, uint32_t at) {
        std::u16string t;
        for (; at + 1 < b.size() && (b[at] | b[at + 1]); at += 2) t += static_cast<char16_t>(b[at] | b[at + 1] << 8);
        return t;
    };
    std::vector<uint8_t> b;
    // Every name fits: no closing empty name.
    ASSERT_EQ(block(0x80000001, 1000, b), items + 10 + 22);
    EXPECT_EQ(word(b, 0), 0x80000001u);
    EXPECT_EQ(word(b, 4), 0u);
    EXPECT_EQ(word(b, 56), 72u);
    EXPECT_EQ(word(b, 60), 2u);
    EXPECT_EQ(word(b, 64), 2u);
    EXPECT_EQ(word(b, 68), items);
    EXPECT_EQ(text(b, 72), std::u16string(host));
    EXPECT_EQ(text(b, items), u"SRV1");
    EXPECT_EQ(text(b, items + 10), u"SERVER-TWO");
    // Room for the first and a closing empty name only.
    ASSERT_EQ(block(0x80000001, items + 10 + 2, b), items + 12);
    EXPECT_EQ(word(b, 60), 2u);
    EXPECT_EQ(word(b, 64), 1u);
    EXPECT_EQ(text(b, items), u"SRV1");
    EXPECT_EQ(b[items + 10] | b[items + 11], 0);
    // Just the host name; not the evaluation set-up's version; too small.
    EXPECT_EQ(block(0x80000001, items, b), items);
    EXPECT_EQ(word(b, 64), 0u);
    EXPECT_EQ(block(1, 1000, b), 0u);
    EXPECT_EQ(block(2, 1000, b), 0u);
    EXPECT_EQ(block(0x80000001, items - 1, b), 0u);
    std::lock_guard lock(__tiGlobal.MutexListSystems);
    __tiGlobal.ListSystems.clear();
}

}  // namespace
