// The device requests: every code through the device's states and its
// buffer sizes in one table, the pending requests, and handle open and
// close with the control processes.
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include "driver/krjnl_test.h"
#include "platform/fs/krfs.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The bytes are little-endian, so u32(65) is 41 00 00 00. The same helper builds request inputs
// and the outputs they are compared with.
Bytes u32(uint32_t v) {
    Bytes b(4);
    kr::le::put32(b.data(), v);
    return b;
}
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes wide(const std::u16string& p, bool terminated = true) { return KrJnlTextBytes(p, terminated); }
Bytes fileRequest(uint32_t index, const std::u16string& name) {
    // The length counts the name in bytes without its terminator, though the terminator follows in
    // the request. For "C:\elsewhere\f", 14 characters, it is 28, which is what the "object
    // request uncovered" row expects back.
    return cat(KrJnlRecordBytes(KR_FILE_REQUEST_INFO{index, static_cast<uint32_t>(2 * name.size())}), wide(name));
}

// Each state contains the one before it: an open handle, then the primary process, then journaling
// enabled, then one set. Enter relies on this order and stops at the step it was asked for.
enum class State { Fresh, Primary, Enabled, WithSet };

class Requests : public KrJnlTest {
public:
    // Brings a new host up to the state, leaving the handle in service_. It returns void because
    // ASSERT_EQ needs that; a failed assertion leaves Enter but not the test that called it.
    void Enter(State s) {
        if (s == State::Fresh) {
            service_ = host().Open(100);
            return;
        }
        service_ = host().Open(100);
        // The byte 1 claims the primary role, while 0 registers a secondary. Without this step
        // enabling is refused with STATUS_ACCESS_DENIED, as the "enable not primary" row expects.
        const uint8_t primary = 1;
        host().Request(service_, IOCTL_KRJNL_LOCK_BYPASS, {&primary, 1}, 0);
        if (s == State::Primary) return;
        // The three numbers are the journal timer, the high water mark and the allocation units to
        // grow by, in that order; RepeatedEnableTakesTheSettings reads them back from the device.
        ASSERT_EQ(host().Request(service_, IOCTL_KRJNL_ENABLE, KrJnlWriterInfoBytes(1, 1, 1), 0).Status,
                  STATUS_SUCCESS);
        if (s == State::WithSet) set_ = Set({u"C:\\data\\*"});
    }
    // Journal index of the set made by Enter, used to look up the set's identity in ids_. It means
    // something in state WithSet alone: the other states leave the value of an earlier row in
    // place.
    uint32_t set_ = 0;
};

struct Row {
    const char* what;
    State state;
    uint32_t code;
    // A function and not plain bytes, because some inputs need what exists only after Enter has
    // run: the identity of the set, or a file in the test's folder.
    std::function<Bytes(Requests&)> input;
    uint32_t outputLength;
    NTSTATUS status;
    // Checked for failures too. Some codes report 0 when they refuse a request, while others still
    // report their reply size, such as 4 for the write-opened query and 8 for markers.
    uint32_t information;
    Bytes output = {};  // checked when not empty
};

TEST_F(Requests, EveryCodeThroughStatesAndSizes) {
    const Bytes none;
    // Wraps fixed bytes as a row input. The bytes are captured by value, so a row does not depend
    // on the temporary it was built from.
    auto in = [](Bytes b) { return [b](Requests&) { return b; }; };
    // Names the current set with its identity shifted by tweak and its index left right. With 0
    // the request is valid; with 64 the identity is wrong, so the refusal shows that a correct
    // index is not enough.
    auto setId = [](uint32_t tweak) {
        return [tweak](Requests& t) { return KrJnlRecordBytes(KR_JNL_SET_INFO{t.ids_[t.set_] + tweak, t.set_}); };
    };
    const Bytes rules = KrJnlRulesBytes({u"C:\\data\\*"});
    const Bytes setInfo = KrJnlSetInfoBytes(0, 1, 1, rules);
    Bytes damaged = setInfo;
    // The request's own Length stays correct here, so the row is refused for the offset inside the
    // rules and not for the size of the request.
    kr::le::put32(damaged.data() + 24 + 8, 0x7FFFFFF0);  // the exclude array's offset points outside
    Bytes overlong = setInfo;
    // One byte too many is the smallest overrun, so this row catches a bound that is off by one.
    kr::le::put32(overlong.data() + 16, static_cast<uint32_t>(rules.size() + 1));  // Length past the input
    // Sizes come in pairs around each limit, such as 14595 and 14596 for the state or 23 and 24
    // for events. Marker replies are a 64-bit mask of journals: index 0 gives 1, index 3 gives 1
    // << 3 = 8, and index 64 is accepted but names no journal, so the mask is 0. Index 65 is
    // refused. Object requests already refuse 64, and take 0xFFFFFFFF to mean that the name
    // chooses the journals.
    const Row rows[] = {
        {"enable short", State::Primary, IOCTL_KRJNL_ENABLE, in(Bytes(11)), 0, STATUS_INVALID_PARAMETER, 0},
        {"enable not primary", State::Fresh, IOCTL_KRJNL_ENABLE, in(KrJnlWriterInfoBytes(1, 1, 1)), 0,
         STATUS_ACCESS_DENIED, 0},
        {"enable", State::Primary, IOCTL_KRJNL_ENABLE, in(KrJnlWriterInfoBytes(1, 1, 1)), 12, STATUS_SUCCESS, 12},
        {"enable no units", State::Primary, IOCTL_KRJNL_ENABLE, in(KrJnlWriterInfoBytes(1, 1, 0)), 0,
         STATUS_INVALID_PARAMETER, 0},
        {"enable again", State::Enabled, IOCTL_KRJNL_ENABLE, in(KrJnlWriterInfoBytes(7, 9, 3)), 12,
         KR_JNL_STATUS_ENABLED_AGAIN, 0},
        {"create set disabled", State::Primary, IOCTL_KRJNL_CREATE_SET, in(setInfo), 8, STATUS_INVALID_PARAMETER, 0},
        {"create set short output", State::Enabled, IOCTL_KRJNL_CREATE_SET, in(setInfo), 7, STATUS_INVALID_PARAMETER,
         0},
        {"create set short input", State::Enabled, IOCTL_KRJNL_CREATE_SET, in(Bytes(31)), 8,
         STATUS_INVALID_PARAMETER, 0},
        {"create set", State::Enabled, IOCTL_KRJNL_CREATE_SET, in(setInfo), 8, STATUS_SUCCESS, 8,
         KrJnlRecordBytes(KR_JNL_SET_INFO{64 + 0, 0})},
        {"create set damaged rules", State::Enabled, IOCTL_KRJNL_CREATE_SET, in(damaged), 8, STATUS_INVALID_PARAMETER,
         0},
        {"create set rules past input", State::Enabled, IOCTL_KRJNL_CREATE_SET, in(overlong), 8,
         STATUS_INVALID_PARAMETER, 0},
        {"journal file short", State::WithSet, IOCTL_KRJNL_JOURNAL_FILE, in(Bytes(7)), 0, STATUS_INVALID_PARAMETER,
         0},
        {"journal file no descriptor", State::WithSet, IOCTL_KRJNL_JOURNAL_FILE,
         [](Requests& t) { return KrJnlRecordBytes(KR_JNL_FILE_INFO{0, t.ids_[t.set_]}); }, 0,
         STATUS_INVALID_PARAMETER, 0},
        {"journal file unknown set", State::WithSet, IOCTL_KRJNL_JOURNAL_FILE,
         [](Requests& t) { return KrJnlRecordBytes(KR_JNL_FILE_INFO{0, t.ids_[t.set_] + 1}); }, 0,
         STATUS_INVALID_PARAMETER, 0},
        {"delete set short", State::WithSet, IOCTL_KRJNL_DELETE_SET, in(Bytes(7)), 0, STATUS_INVALID_PARAMETER, 0},
        {"delete set unknown", State::WithSet, IOCTL_KRJNL_DELETE_SET, setId(64), 8, STATUS_INVALID_PARAMETER, 0},
        {"delete set disabled", State::Primary, IOCTL_KRJNL_DELETE_SET, in(KrJnlRecordBytes(KR_JNL_SET_INFO{64, 0})),
         8, STATUS_INVALID_PARAMETER, 0},
        {"delete set", State::WithSet, IOCTL_KRJNL_DELETE_SET, setId(0), 8, STATUS_SUCCESS, 8},
        {"disable", State::WithSet, IOCTL_KRJNL_DISABLE, in(none), 0, STATUS_SUCCESS, 0},
        {"disable disabled", State::Fresh, IOCTL_KRJNL_DISABLE, in(none), 0, STATUS_SUCCESS, 0},
        {"state get short", State::WithSet, IOCTL_KRJNL_STATE_GET, in(none), 14595, STATUS_INVALID_PARAMETER, 0},
        {"state get", State::WithSet, IOCTL_KRJNL_STATE_GET, in(none), 14596, STATUS_SUCCESS, 14596, u32(1)},
        {"lock bypass 2 bytes", State::Fresh, IOCTL_KRJNL_LOCK_BYPASS, in(Bytes(2)), 0, STATUS_INVALID_BUFFER_SIZE, 0},
        {"lock bypass none", State::Fresh, IOCTL_KRJNL_LOCK_BYPASS, in(none), 0, STATUS_INVALID_BUFFER_SIZE, 0},
        {"lock bypass secondary", State::Fresh, IOCTL_KRJNL_LOCK_BYPASS, in(Bytes(1)), 0, STATUS_SUCCESS, 0},
        {"event notify short", State::Enabled, IOCTL_KRJNL_EVENT_NOTIFY, in(none), 23, STATUS_BUFFER_TOO_SMALL, 0},
        {"event notify disabled", State::Primary, IOCTL_KRJNL_EVENT_NOTIFY, in(none), 24, STATUS_UNSUCCESSFUL, 0},
        {"event notify", State::Enabled, IOCTL_KRJNL_EVENT_NOTIFY, in(none), 24, STATUS_PENDING, 0},
        {"is write opened short output", State::Fresh, IOCTL_KRJNL_IS_WRITE_OPENED, in(wide(u"C:\\")), 3,
         STATUS_INVALID_PARAMETER, 4},
        {"is write opened unterminated", State::Fresh, IOCTL_KRJNL_IS_WRITE_OPENED, in(wide(u"C:\\x", false)), 4,
         STATUS_INVALID_PARAMETER, 4},
        {"is write opened missing", State::Fresh, IOCTL_KRJNL_IS_WRITE_OPENED,
         in(wide(u"C:\\no\\such\\file-krjnl")), 4, STATUS_OBJECT_NAME_NOT_FOUND, 4},
        {"is write opened folder", State::Fresh, IOCTL_KRJNL_IS_WRITE_OPENED,
         [](Requests& t) { return wide(kr::fs::fromOs(t.dir_)); }, 4, STATUS_FILE_IS_A_DIRECTORY, 4},
        {"is write opened closed file", State::Fresh, IOCTL_KRJNL_IS_WRITE_OPENED,
         [](Requests& t) {
             // The file has to exist before the request is sent, or the answer would be
             // STATUS_OBJECT_NAME_NOT_FOUND as in the "missing" row. Nothing opens it through the
             // host, so the expected reply is 0.
             krtest::writeFile(t.path("closed"), "x");
             return wide(kr::fs::fromOs(t.path("closed")));
         },
         4, STATUS_SUCCESS, 4, u32(0)},
        {"marker short output", State::WithSet, IOCTL_KRJNL_TRANSACTION_MARKER, in(u32(0)), 7,
         STATUS_INVALID_BUFFER_SIZE, 8},
        {"marker index 65", State::WithSet, IOCTL_KRJNL_TRANSACTION_MARKER, in(u32(65)), 8, STATUS_INVALID_PARAMETER,
         8},
        {"marker index 64", State::WithSet, IOCTL_KRJNL_TRANSACTION_MARKER, in(u32(64)), 8, STATUS_SUCCESS, 8,
         Bytes(8)},
        {"marker index 0", State::WithSet, IOCTL_KRJNL_TRANSACTION_MARKER, in(u32(0)), 8, STATUS_SUCCESS, 8,
         cat(u32(1), u32(0))},
        {"marker path", State::WithSet, IOCTL_KRJNL_TRANSACTION_MARKER, in(wide(u"C:\\data\\f")), 8, STATUS_SUCCESS,
         8, cat(u32(1), u32(0))},
        {"marker path unterminated", State::WithSet, IOCTL_KRJNL_TRANSACTION_MARKER, in(wide(u"C:\\data\\f", false)),
         8, STATUS_INVALID_PARAMETER, 8},
        {"marker disabled", State::Fresh, IOCTL_KRJNL_TRANSACTION_MARKER, in(u32(3)), 8, STATUS_SUCCESS, 8,
         cat(u32(8), u32(0))},
        {"sync complete index 65", State::WithSet, IOCTL_KRJNL_SYNC_COMPLETE, in(u32(65)), 8,
         STATUS_INVALID_PARAMETER, 8},
        {"sync complete short output", State::WithSet, IOCTL_KRJNL_SYNC_COMPLETE, in(u32(0)), 4,
         STATUS_INVALID_BUFFER_SIZE, 8},
        {"sync complete", State::WithSet, IOCTL_KRJNL_SYNC_COMPLETE, in(u32(0)), 8, STATUS_SUCCESS, 8,
         cat(u32(1), u32(0))},
        {"object request index 64", State::WithSet, IOCTL_KRJNL_OBJECT_REQUEST, in(fileRequest(64, u"C:\\data\\f")),
         8, STATUS_INVALID_PARAMETER, 8},
        {"object request uncovered", State::WithSet, IOCTL_KRJNL_OBJECT_REQUEST,
         in(fileRequest(0xFFFFFFFF, u"C:\\elsewhere\\f")), 8, STATUS_SUCCESS, 8,
         KrJnlRecordBytes(KR_FILE_REQUEST_INFO{0xFFFFFFFF, 2 * 14})},
        {"object request covered", State::WithSet, IOCTL_KRJNL_OBJECT_REQUEST,
         in(fileRequest(0xFFFFFFFF, u"C:\\data\\f")), 8, STATUS_SUCCESS, 8, cat(u32(1), u32(0))},
        {"object request short output", State::WithSet, IOCTL_KRJNL_OBJECT_REQUEST, in(fileRequest(0, u"C:\\f")), 7,
         STATUS_INVALID_BUFFER_SIZE, 8},
        {"object request name past input", State::WithSet, IOCTL_KRJNL_OBJECT_REQUEST,
         in(cat(KrJnlRecordBytes(KR_FILE_REQUEST_INFO{0, 0xFFFFFFFE}), wide(u"C:\\f"))), 8, STATUS_INVALID_PARAMETER,
         8},
        {"object request unterminated", State::WithSet, IOCTL_KRJNL_OBJECT_REQUEST2,
         in(cat(KrJnlRecordBytes(KR_FILE_REQUEST_INFO{0, 6}), wide(u"C:\\f", false))), 8, STATUS_INVALID_PARAMETER, 8},
        {"delete request index 0", State::WithSet, IOCTL_KRJNL_OBJECT_REQUEST2, in(fileRequest(0, u"C:\\data\\g")), 8,
         STATUS_SUCCESS, 8, cat(u32(1), u32(0))},
        {"suspects reload", State::Fresh, IOCTL_KRJNL_SUSPECTS_RELOAD, in(none), 0, STATUS_SUCCESS, 0},
        {"code 0x8D072028", State::WithSet, 0x8D072028, in(Bytes(8)), 8, STATUS_INVALID_PARAMETER, 0},
        {"code 0x8D07202C", State::WithSet, 0x8D07202C, in(Bytes(8)), 8, STATUS_INVALID_PARAMETER, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A new host for each row keeps an enabled device, a set or a pending request from
        // reaching the next row. The new host is built before the assignment destroys the old one,
        // so both exist for a moment.
        host_ = std::make_unique<KrJnlTestHost>();
        // The identities belonged to the previous host's sets and would name nothing in the new
        // one.
        ids_.clear();
        Enter(row.state);
        // Has to come after Enter, which fills the set_ and ids_ that the input functions read.
        const Bytes input = row.input(*this);
        // Start hands back the first result without waiting for completion, which lets the "event
        // notify" row expect STATUS_PENDING.
        KrJnlTestHost::Call call = host().Start(service_, row.code, input, row.outputLength);
        EXPECT_EQ(static_cast<uint32_t>(call.First.Status), static_cast<uint32_t>(row.status));
        EXPECT_EQ(call.First.Information, row.information);
        if (!row.output.empty()) {
            // The comparison below builds a range of row.output.size() bytes, which would run past
            // the end of a shorter reply.
            ASSERT_GE(call.First.Output.size(), row.output.size());
            // Only a prefix is compared: "state get" returns 14596 bytes, and the row checks the
            // first four.
            EXPECT_EQ(Bytes(call.First.Output.begin(), call.First.Output.begin() + row.output.size()), row.output);
        }
        // NT_ERROR is true when the top two bits of the status are both set. STATUS_PENDING and
        // the warning for a repeated enable therefore do not come under this rule.
        if (NT_ERROR(row.status)) {
            EXPECT_TRUE(call.First.Output.empty());
        }
    }
}

// The table checks the reply to a repeated enable; this test checks its effect. The request
// answers with a warning and no information, yet the new settings replace the old ones.
TEST_F(Requests, RepeatedEnableTakesTheSettings) {
    Start();
    const KR_JNL_IO_RESULT again =
        host().Request(service_, IOCTL_KRJNL_ENABLE, KrJnlWriterInfoBytes(70, 90, 3), 12);
    // The top two bits of 0x80000024 are 10, the warning severity, so the caller can tell this
    // from an error.
    EXPECT_EQ(static_cast<uint32_t>(again.Status), 0x80000024u);
    EXPECT_EQ(again.Information, 0u);
    EXPECT_EQ(device()->JournalTimer, 70u);
    EXPECT_EQ(device()->HighWaterMark, 90u);
    EXPECT_EQ(device()->AllocationUnitsGrow, 3u);
}

TEST_F(Requests, SixtyFifthSetAndReuseOfJournals) {
    Start();
    const Bytes in = KrJnlSetInfoBytes(0, 1, 1, KrJnlRulesBytes({u"C:\\data\\*"}));
    std::vector<KR_JNL_SET_INFO> sets;
    // Fills the 64 journals, indexes 0 to 63. Indexes are handed out in ascending order, which the
    // reuse check further down depends on.
    for (int i = 0; i < 64; ++i) {
        KR_JNL_IO_RESULT r = host().Request(service_, IOCTL_KRJNL_CREATE_SET, in, 8);
        ASSERT_EQ(r.Status, STATUS_SUCCESS);
        KR_JNL_SET_INFO info{};
        KrJnlRecordGet(r.Output, info);
        EXPECT_EQ(info.JournalIndex, static_cast<uint32_t>(i));
        sets.push_back(info);
    }
    // With no journal left the request fails with STATUS_INSUFFICIENT_RESOURCES, 0xC000009A, even
    // though its input is the one that has just succeeded 64 times.
    EXPECT_EQ(static_cast<uint32_t>(host().Request(service_, IOCTL_KRJNL_CREATE_SET, in, 8).Status), 0xC000009Au);
    // Journal 0 freed and taken again: the old identity names nothing.
    ASSERT_EQ(host().Request(service_, IOCTL_KRJNL_DELETE_SET, KrJnlRecordBytes(sets[0]), 0).Status, STATUS_SUCCESS);
    ids_[0] = sets[0].JournalSetId;
    // A proper journal file, so that the refusals below come from the old set identity and not
    // from the descriptor.
    const int fd = KrJnlJournalFileCreate(path("old"), 1);
    const Bytes file = KrJnlRecordBytes(KR_JNL_FILE_INFO{0, sets[0].JournalSetId});
    EXPECT_EQ(host().Request(service_, IOCTL_KRJNL_JOURNAL_FILE, file, 0, fd).Status, STATUS_INVALID_PARAMETER);
    KR_JNL_IO_RESULT again = host().Request(service_, IOCTL_KRJNL_CREATE_SET, in, 8);
    KR_JNL_SET_INFO reused{};
    KrJnlRecordGet(again.Output, reused);
    // Journal 0 is the one free slot, so the new set must land there. Its identity must differ, or
    // requests that still carry the old one would reach the new set.
    EXPECT_EQ(reused.JournalIndex, 0u);
    EXPECT_NE(reused.JournalSetId, sets[0].JournalSetId);
    // The same request as before, now with journal 0 in use again. It must still fail, since the
    // slot belongs to another set.
    EXPECT_EQ(host().Request(service_, IOCTL_KRJNL_JOURNAL_FILE, file, 0, fd).Status, STATUS_INVALID_PARAMETER);
    // The record holds index 0, which is valid again, with the old identity. If the index alone
    // decided, this would delete the new set.
    EXPECT_EQ(host().Request(service_, IOCTL_KRJNL_DELETE_SET, KrJnlRecordBytes(sets[0]), 0).Status,
              STATUS_INVALID_PARAMETER);
    ::close(fd);
}

TEST_F(Requests, JournalFileDescriptorsAreChecked) {
    Start();
    const uint32_t j = Set({u"C:\\data\\*"});
    // The set identity is valid in each case, which leaves the descriptor as the one reason for a
    // refusal.
    const Bytes info = KrJnlRecordBytes(KR_JNL_FILE_INFO{0, ids_[j]});
    struct Case {
        const char* what;
        int fd;
        NTSTATUS status;
    };
    const int good = KrJnlJournalFileCreate(path("good"), 1);
    // Opens the same well-formed file as above, so this case differs from an accepted one in its
    // access mode alone.
    const int readOnly = ::open(path("good").c_str(), O_RDONLY);
    const int folder = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // A regular file opened for reading and writing, so neither its type nor its mode explains the
    // refusal; what is left is the missing journal header.
    krtest::writeFile(path("bare"), std::string(600, '\0'));
    const int bare = ::open(path("bare").c_str(), O_RDWR);
    const Case cases[] = {
        {"read only", readOnly, STATUS_ACCESS_DENIED},
        {"folder", folder, STATUS_INVALID_PARAMETER},
        {"pipe", pipeFds[0], STATUS_INVALID_PARAMETER},
        {"no header", bare, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(host().Request(service_, IOCTL_KRJNL_JOURNAL_FILE, info, 0, c.fd).Status, c.status);
    }
    // The journal keeps writing into the file it has.
    const uint32_t before = KrJnlWritePositionRead(JournalPath(j));
    ASSERT_EQ(host().Request(service_, IOCTL_KRJNL_TRANSACTION_MARKER, u32(j), 8).Status, STATUS_SUCCESS);
    // A transaction marker takes 24 bytes, so exactly one entry was added. The position is polled
    // because the file may be written after the request has been answered.
    EXPECT_TRUE(WaitFor([&] { return KrJnlWritePositionRead(JournalPath(j)) == before + 24; }));
    // The caller's descriptor stays the caller's.
    KrJnlTestHost::Call taken = host().Start(service_, IOCTL_KRJNL_JOURNAL_FILE, info, 0, good);
    // Unlike the refused descriptors, a good one is not settled at once: the request stays pending
    // and completes later.
    EXPECT_EQ(taken.First.Status, STATUS_PENDING);
    EXPECT_TRUE(taken.Wait());
    // fcntl returns -1 for a closed descriptor, so this shows both that it is still open and that
    // its close-on-exec flag is as it was.
    EXPECT_EQ(fcntl(good, F_GETFD), FD_CLOEXEC);
    // The test closes each descriptor itself, including the one the journal accepted.
    for (int fd : {good, readOnly, folder, pipeFds[0], pipeFds[1], bare}) ::close(fd);
}

TEST_F(Requests, SecondEventNotifyIsRefused) {
    Start();
    // The output size of 100 is above the minimum of 24, so size cannot be why the second request
    // is refused.
    KrJnlTestHost::Call first = host().Start(service_, IOCTL_KRJNL_EVENT_NOTIFY, {}, 100);
    EXPECT_EQ(first.First.Status, STATUS_PENDING);
    const KR_JNL_IO_RESULT second = host().Request(service_, IOCTL_KRJNL_EVENT_NOTIFY, {}, 100);
    EXPECT_EQ(static_cast<uint32_t>(second.Status), 0xC000009Au);
    // Refusing the second request must not complete or replace the first, which goes on waiting
    // for an event.
    EXPECT_FALSE(first.Done());
}

// That nothing was written cannot be shown by waiting. The test therefore writes a later entry,
// the sync complete, and checks that it is the journal's only one; a marker would stand before it.
TEST_F(Requests, MarkerOfIndex64WritesNothing) {
    Start();
    const uint32_t j = Set({u"C:\\data\\*"});
    const uint32_t before = KrJnlWritePositionRead(JournalPath(j));
    const KR_JNL_IO_RESULT r = host().Request(service_, IOCTL_KRJNL_TRANSACTION_MARKER, u32(64), 8);
    EXPECT_EQ(r.Status, STATUS_SUCCESS);
    EXPECT_EQ(r.Output, Bytes(8));
    ASSERT_EQ(host().Request(service_, IOCTL_KRJNL_SYNC_COMPLETE, u32(j), 8).Status, STATUS_SUCCESS);
    // Waits for the sync complete to reach the file, since reading the entries sooner could find
    // none.
    ASSERT_TRUE(WaitFor([&] { return KrJnlWritePositionRead(JournalPath(j)) > before; }));
    const std::vector<KrJnlEntry> e = Entries(j);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].Type, uint32_t{jmEntryTypeSyncComplete});
}

TEST_F(Requests, IsWriteOpenedSeesOpensForChange) {
    Start();
    Set({u"C:\\data\\*"});
    krtest::writeFile(path("open"), "x");
    struct stat st{};
    ASSERT_EQ(::stat(path("open").c_str(), &st), 0);
    const std::u16string name = kr::fs::fromOs(path("open"));
    KrJnlTestHost::OpenOptions options;
    // The open carries the device and inode of the real file. The request gives just a path, so
    // both have to lead to the same stream for the open to be seen.
    options.Stream = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    // The options are left at their defaults apart from the stream, and such an open counts as one
    // for change: the reply is 1 until the release and 0 after it.
    const uint64_t fo = host().OpenFile(name, options);
    KR_JNL_IO_RESULT r = host().Request(service_, IOCTL_KRJNL_IS_WRITE_OPENED, wide(name), 4);
    EXPECT_EQ(r.Status, STATUS_SUCCESS);
    EXPECT_EQ(r.Output, u32(1));
    host().Release(fo);
    r = host().Request(service_, IOCTL_KRJNL_IS_WRITE_OPENED, wide(name), 4);
    EXPECT_EQ(r.Output, u32(0));
}

TEST_F(Requests, HandlesAndControlProcesses) {
    Start();
    // A second handle of the same process, 100. The role belongs to the process, so closing one of
    // its two handles must not end it.
    const KrJnlHandle second = host().Open(100);
    EXPECT_TRUE(KrJnlIsControlProcess(device(), 100));
    EXPECT_FALSE(KrJnlIsControlProcess(device(), 200));
    // Journaling stays on while the primary still holds a handle.
    host().Close(service_);
    EXPECT_TRUE(device()->Enabled);
    host().Close(second);
    // The last handle of the primary has gone, which turns journaling off and removes process 100
    // from the control processes.
    EXPECT_FALSE(device()->Enabled);
    EXPECT_FALSE(KrJnlIsControlProcess(device(), 100));
    // A secondary, and the last close of all.
    const KrJnlHandle other = host().Open(200);
    const uint8_t secondary = 0;
    host().Request(other, IOCTL_KRJNL_LOCK_BYPASS, {&secondary, 1}, 0);
    // A secondary counts as a control process as well, though it is not the one that keeps
    // journaling on.
    EXPECT_TRUE(KrJnlIsControlProcess(device(), 200));
    const KrJnlHandle primary = host().Open(300);
    const uint8_t one = 1;
    // The primary role is free again after process 100 has left, so another process can take it.
    host().Request(primary, IOCTL_KRJNL_LOCK_BYPASS, {&one, 1}, 0);
    ASSERT_EQ(host().Request(primary, IOCTL_KRJNL_ENABLE, KrJnlWriterInfoBytes(1, 1, 1), 0).Status, STATUS_SUCCESS);
    host().Close(other);
    // The secondary's last close leaves journaling alone; it stops when the primary closes below.
    EXPECT_TRUE(device()->Enabled);
    host().Close(primary);
    EXPECT_FALSE(device()->Enabled);
    EXPECT_FALSE(KrJnlIsControlProcess(device(), 200));
    EXPECT_FALSE(KrJnlIsControlProcess(device(), 300));
    // Each of the four handles opened in this test has been closed once, so the count must be back
    // at zero.
    EXPECT_EQ(device()->OpenCount, 0);
}

TEST_F(Requests, ClosingAHandleCancelsItsPendingRequests) {
    Start();
    const uint32_t j = Set({u"C:\\data\\*"});
    // The requests are started on this handle while service_ stays open, so closing it cancels
    // them without taking the primary away.
    const KrJnlHandle second = host().Open(100);
    KrJnlTestHost::Call notify = host().Start(second, IOCTL_KRJNL_EVENT_NOTIFY, {}, 100);
    // Raises the timer and the high water mark to their largest values, relying on a repeated
    // enable taking new settings. The file request below then stays pending long enough to be
    // cancelled; in the descriptor test the same kind of request completes by itself.
    host().Request(service_, IOCTL_KRJNL_ENABLE, KrJnlWriterInfoBytes(0xFFFFFFFF, 0xFFFFFFFF, 1), 0);
    const int fd = KrJnlJournalFileCreate(path("long"), 2);
    KrJnlTestHost::Call file =
        host().Start(second, IOCTL_KRJNL_JOURNAL_FILE, KrJnlRecordBytes(KR_JNL_FILE_INFO{0, ids_[j]}), 0, fd);
    ::close(fd);
    // The caller's descriptor is already closed here, so the pending request cannot depend on it
    // staying open.
    ASSERT_EQ(file.First.Status, STATUS_PENDING);
    EXPECT_FALSE(file.Done());
    host().Close(second);
    // Cancelling may finish after Close returns, so both calls are waited for before their results
    // are read.
    ASSERT_TRUE(notify.Wait());
    ASSERT_TRUE(file.Wait());
    EXPECT_EQ(notify.Result().Status, STATUS_CANCELLED);
    EXPECT_EQ(file.Result().Status, STATUS_CANCELLED);
    EXPECT_TRUE(device()->Enabled);
}

}  // namespace
