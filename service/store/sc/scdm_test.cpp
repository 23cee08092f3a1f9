// The prescan's classification of dynamic entries through the open file
// table, and the dispatch of store slots 20 to 25: counters, the version
// check and the NT store's reservation bits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "base/pi/pii.h"
#include "base/prf/prf_test_env.h"
#include "service/im/imseam.h"
#include "service/store/sc/sc_test_store.h"
#include "service/store/sf/oq/oq.h"

namespace {

// These are the NT major function codes that dynamic() stores in MajorFunction. The next line
// holds NT's non-directory create option and its rename information class.
constexpr uint8_t kCreate = 0, kClose = 2, kWrite = 4, kSetInformation = 6;
constexpr uint32_t kNonDirectory = 0x40, kClassRename = 10;

// Low byte first, then a two-byte terminator, so "f" gives 66 00 00 00. The terminator is what
// lets two texts stand one after the other in rename().
std::string textBytes(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
    }
    return out.append(2, '\0');
}

// The parameters mean what the major function makes of them. For a write or a set-information p0
// is the data length, and p1 is the information class of the latter; p2 is the low half of a
// write's offset. Parameters[3], the high half, stays zero, so offsets here are below 4 GB.
std::string dynamic(uint8_t major, uint32_t id, std::string_view data = {}, uint32_t p0 = 0, uint32_t p1 = 0,
                    uint32_t p2 = 0) {
    KR_JNL_DATA_AREA area{};
    area.FileID = id;
    area.Time = 1000;
    area.MajorFunction = major;
    area.Parameters[0] = p0;
    area.Parameters[1] = p1;
    area.Parameters[2] = p2;
    return sctest::journalEntry(jmEntryTypeNTDynamic, jmDynamicEntryData(area, data));
}
// A create that opens the file or makes it (FILE_OPEN_IF).
std::string create(uint32_t id, std::u16string_view name) {
    // The disposition goes in the top byte and the options in the low 24 bits, as
    // DynamicFiles::create takes them apart. With FILE_OPEN_IF being 3, the parameter is
    // 0x03000040.
    return dynamic(kCreate, id, jmCreateData({}, "", "", "", name), 0, kNonDirectory | kr::nt::FILE_OPEN_IF << 24);
}
std::string close(uint32_t id) { return dynamic(kClose, id); }
std::string write(uint32_t id, std::string_view data = "data", uint32_t offset = 0) {
    return dynamic(kWrite, id, data, static_cast<uint32_t>(data.size()), 0, offset);
}
// The old name comes first: the file store's setInformation skips one text and takes the second as
// the target.
std::string rename(uint32_t id, std::u16string_view from, std::u16string_view to) {
    const std::string data = textBytes(from) + textBytes(to);
    return dynamic(kSetInformation, id, data, static_cast<uint32_t>(data.size()), kClassRename);
}

// Gives each test a task whose rules cover C:\DATA, with prf counters running. Handler table,
// journal hooks and play settings are process-wide, so TearDown must put back whatever a test
// changed.
class StorePlay : public PrfCountersOn {
protected:
    StorePlay() : PrfCountersOn(kr::u16("KRscdm" + std::to_string(::getpid()))) {}
    void SetUp() override {
        PrfCountersOn::SetUp();
        ssscInitialize();
        imSeamReset();
        // The task's rules: C:\DATA and below.
        KRoqRuleArray array = static_cast<KRoqRuleArray>(pimCalloc(1, sizeof(KRoqRuleArrayStruct)));
        array->nRules = 1;
        array->RuleArray[0] = oqRuleCreate(u"C:\\DATA\\*", oqRuleSubdirectories);
        KRoqRuleset rules = static_cast<KRoqRuleset>(pimCalloc(1, sizeof(KRoqRulesetStruct)));
        rules->nRuleArrays = 1;
        rules->ppRuleArrays = static_cast<KRoqRuleArray*>(pimCalloc(1, sizeof(KRoqRuleArray)));
        rules->ppRuleArrays[0] = array;
        qual_ = oqQualHandleCreate(rules, FALSE);
        // The ruleset serves only to build qual_, which the fixture keeps for every task it makes.
        oqRulesetFree(rules, FALSE);
        specNew();
    }
    void TearDown() override {
        // The task goes before the qualification handle it points to. A null table then makes
        // scStoreTypeOpsGet fetch the NT store's own handlers at the next use, and null hooks
        // clear the object walk.
        specDrop();
        oqQualHandleFree(qual_);
        scStoreTypeOpsSet(sfNTFileStore, nullptr);
        scJournalHooksSet(nullptr);
        piiProfileStringWrite(u"Store Common", u"OrphanIORestart", u"1");
        scPlaySettingsRead();
        ssscDeinitialize();
        PrfCountersOn::TearDown();
    }
    // A fresh close-setting task (ungrouped) past its synchronization.
    void specNew() {
        spec_ = sctest::specMake();
        spec_->TaskParams.Parameters.jobtype = KRecjcDynamicReplicationType;
        psRepCommonParamsGet(&spec_->TaskParams.Parameters)->setting = KRpsXActionSettingClose;
        spec_->QualHandle = qual_;
        ssscPolicyMemGet(spec_)->Info.Dest.LastSyncEntryPlayed = TRUE;
    }
    void specDrop() {
        // The task only borrows the handle. It is detached before the free because specNew gives
        // the same one to the next task and TearDown frees it.
        spec_->QualHandle = nullptr;
        sctest::specFree(spec_);
        spec_ = nullptr;
    }
    // The classification of one entry by store slot 22, or the code it
    // threw (99: none given).
    uint32_t prePlay(const std::string& bytes, uint32_t* object = nullptr) {
        const jmEntryView view = sctest::viewOf(bytes);
        uint32_t kind = 99, handle = 0;
        // The BOOLEAN answer is dropped; what counts is the kind or the thrown code. A thrown code
        // wins over a kind, and 99 remains when the slot returns without classifying, which
        // differs from a kind of 0.
        const uint32_t code = krtest::thrownBy([&] { scdmJournalEntryPrePlay(spec_, &view, &kind, &handle); });
        if (object) *object = handle;
        return code ? code : kind;
    }
    __ssscOpenFileTableEntry named(const char16_t* name) { return scOFTEntryByName(spec_, name); }

    oqQualHandle qual_ = nullptr;
    __tmpmPolicySpec spec_ = nullptr;
};

// Plays each case's entries in order through slot 22. A step's result depends on the opens and
// closes before it, so the steps of a case cannot be reordered.
TEST_F(StorePlay, PrePlayClassifiesThroughTheOpenFileTable) {
    struct Step {
        std::string Entry;
        uint32_t Expected;  // a kind, or the code thrown
        // Runs just before the step's entry, to change the open file table between two entries.
        std::function<void()> Before = nullptr;
    };
    struct Case {
        const char* Name;
        int OrphanIORestart;
        std::vector<Step> Steps;
        std::function<void()> After = nullptr;
    };
    // The last name lies outside the task's rule, so a rename to it leaves the policy.
    const std::u16string f = u"C:\\DATA\\f", g = u"C:\\DATA\\g", out = u"C:\\OTHER\\f";
    // Expected kinds: 1 for the create that first opens a file, 4 for entries while it stays open,
    // 3 for the close of its stream, and 2 for its last close or a rename out of the policy. Two
    // creates under one identity therefore need two closes: 1, 4, 4, 2.
    const Case cases[] = {
        {"create, write, close", 1, {{create(1, f), 1}, {write(1), 4}, {close(1), 2}}},
        {"two opens under one identity", 1, {{create(1, f), 1}, {create(1, f), 4}, {close(1), 4}, {close(1), 2}}},
        {"a file and its stream, the stream closed first", 1,
         {{create(1, f), 1}, {create(2, f + u":s"), 4}, {close(2), 3}, {close(1), 2}}},
        {"an orphan write, restart", 1, {{write(9), scErrorOrphanIO}}},
        {"an orphan write, no restart", 0, {{write(9), 0}}},
        {"markers", 1,
         {{sctest::journalEntry(jmEntryTypeTransactionMarker, jmTimeEntryData(5)), 7},
          {sctest::journalEntry(jmEntryTypeSyncComplete, jmTimeEntryData(6)), 8}}},
        {"a rename out of the policy", 1, {{create(1, f), 1}, {rename(1, f, out), 2}},
         [&] {
             // Identity 1 must lead nowhere after the rename. An entry may remain under either
             // name, but not with a prescan identity.
             EXPECT_EQ(scOFTEntryByPrePlayID(spec_, 1), nullptr);
             for (const std::u16string& name : {f, out}) {
                 __ssscOpenFileTableEntry e = named(name.c_str());
                 EXPECT_EQ(e ? e->PrePlayFileID : 0u, 0u);
             }
         }},
        {"a create under another name renames the entry", 1, {{create(1, f), 1}, {create(1, g), 4}},
         [&] {
             EXPECT_EQ(named(f.c_str()), nullptr);
             ASSERT_NE(named(g.c_str()), nullptr);
             EXPECT_EQ(scOFTEntryByPrePlayID(spec_, 1), named(g.c_str()));
         }},
        {"a create under another name while open for synchronization", 1,
         {{create(1, f), 1},
          {create(1, g), scErrorRenameOpenForSync,
           [&] { scOFTEntryIDSet(spec_, named(f.c_str()), 5); }}},
         [&] { EXPECT_NE(named(f.c_str()), nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new task starts with an empty open file table, so identity 1 can be used again in
        // every case.
        specDrop();
        specNew();
        piiProfileStringWrite(u"Store Common", u"OrphanIORestart", c.OrphanIORestart ? u"1" : u"0");
        // The profile value takes effect only when the settings are read again, so this must
        // follow the write and precede the entries.
        scPlaySettingsRead();
        for (size_t i = 0; i < c.Steps.size(); ++i) {
            SCOPED_TRACE(i);
            if (c.Steps[i].Before) c.Steps[i].Before();
            EXPECT_EQ(prePlay(c.Steps[i].Entry), c.Steps[i].Expected);
        }
        if (c.After) c.After();
    }
}

// A recording store type: which handler each entry reached.
struct Recorder {
    // Static because the handlers are plain function pointers without a context; a test clears it
    // before use.
    static inline std::vector<std::string> Calls;
    static BOOLEAN write(__tmpmPolicySpecStruct*, const jmEntryView*, __ssscOpenFileTableEntry*) {
        Calls.push_back("write");
        return TRUE;
    }
    static BOOLEAN refuse(__tmpmPolicySpecStruct*, const jmEntryView*, __ssscOpenFileTableEntry*) {
        Calls.push_back("refused");
        return FALSE;
    }
};

TEST_F(StorePlay, SlotDispatchCountsWhatPlayed) {
    scStoreTypeOpsStruct ops{};
    ops.WriteIRPProcess = Recorder::write;
    ops.CloseFileIRPProcess = Recorder::refuse;
    // The table is kept by address, not copied, so ops must outlive the entries played through it.
    scStoreTypeOpsSet(sfNTFileStore, &ops);
    Recorder::Calls.clear();
    auto counter = [](uint32_t n) { return *prfGetCtr32(n, 0); };
    // Only differences are compared, so the counters' starting values do not matter.
    const uint32_t played = counter(201), synced = counter(202), prescanned = counter(203);
    auto play = [&](const std::string& bytes) {
        const jmEntryView view = sctest::viewOf(bytes);
        // Neither TRUE nor FALSE, so a result that was never assigned cannot pass for an answer.
        BOOLEAN result = 2;
        const uint32_t code = krtest::thrownBy([&] { result = scdmJournalEntryPlay(spec_, &view, nullptr); });
        return code ? code : uint32_t{result};
    };
    EXPECT_EQ(play(write(1)), 1u);
    EXPECT_EQ(play(close(1)), 0u);  // refused: not counted
    scssSyncEntry null{};
    null.EntryType = _scssNULLEntry;
    EXPECT_EQ(play(sctest::journalEntry(jmEntryTypeNTSync, scssSyncEntryData(null))), 1u);
    EXPECT_EQ(play(sctest::journalEntry(jmEntryTypeSkip, "")), 1u);
    EXPECT_EQ(play(sctest::journalEntry(12, "")), 1u);  // unknown: played, not counted
    EXPECT_EQ(Recorder::Calls, (std::vector<std::string>{"write", "refused"}));
    // Of the five entries played, only the write raises 201. The refused close returns before the
    // count, the null synchronization entry goes to 202, and the skip and unknown types count
    // nowhere.
    EXPECT_EQ(counter(201) - played, 1u);
    EXPECT_EQ(counter(202) - synced, 1u);

    uint32_t object = 0;
    EXPECT_EQ(prePlay(create(1, u"C:\\DATA\\f"), &object), 1u);
    EXPECT_EQ(prePlay(sctest::journalEntry(jmEntryTypeNTSync, "")), 99u);  // not the prescan's
    EXPECT_EQ(counter(203) - prescanned, 1u);

    // A header of another version, whichever slot reads it.
    std::string header = sctest::journalEntry(jmEntryTypeHeader, std::string(8, '\0'));
    // The version is the first four bytes after the entry header. Both slots check it before they
    // look at the type, so prePlay throws too, although the prescan otherwise ignores headers.
    kr::le::put32(reinterpret_cast<uint8_t*>(header.data()) + jmEntryHeaderSize, 6);
    EXPECT_EQ(play(header), jmErrorVersion);
    EXPECT_EQ(prePlay(header), jmErrorVersion);
    kr::le::put32(reinterpret_cast<uint8_t*>(header.data()) + jmEntryHeaderSize, jmJournalVersion);
    EXPECT_EQ(play(header), 1u);
}

// The walk of the objects of a range, as the journal manager gives it.
struct Walk {
    // Handles to give out, with At as the position of the next. first() rewinds, so the reserve
    // and the release each see the whole list; the flag for a removed object is ignored.
    static inline std::vector<uint32_t> Objects;
    static inline size_t At = 0;
    static BOOLEAN first(__tmpmPolicySpecStruct*, uint32_t* object) {
        At = 0;
        return next(nullptr, object, FALSE);
    }
    static BOOLEAN next(__tmpmPolicySpecStruct*, uint32_t* object, BOOLEAN) {
        if (At >= Objects.size()) return FALSE;
        *object = Objects[At++];
        return TRUE;
    }
};

TEST_F(StorePlay, TheNTStoreReservesByStateBits) {
    scStoreTypeOpsSet(sfNTFileStore, nullptr);  // the NT store's own
    const scJournalHooksStruct hooks{Walk::first, Walk::next, nullptr};
    scJournalHooksSet(&hooks);
    uint32_t known = 0, fresh = 0;
    // The prescan of a create makes the table entry and returns its handle, which the walk hands
    // out later.
    ASSERT_EQ(prePlay(create(1, u"C:\\DATA\\known"), &known), 1u);
    ASSERT_EQ(prePlay(create(2, u"C:\\DATA\\fresh"), &fresh), 1u);
    __ssscOpenFileTableEntry k = scOFTEntryFromHandle(spec_, known), n = scOFTEntryFromHandle(spec_, fresh);
    ASSERT_TRUE(k && n);
    n->OFTState |= ssscOFTReservationPassed;  // the play brings it in whole
    // With a reference count of 0, scdmObjectsRelease would remove both entries from the table,
    // and the checks after it could not read them.
    k->ReferenceCount = n->ReferenceCount = 1;  // held open: the release keeps them
    Walk::Objects = {known, fresh};
    EXPECT_TRUE(scdmObjectsReserve(spec_));
    // Both objects get the play bit. Only the fresh one is also held, because scdmObjectsReserve
    // passes its ReservationPassed bit on to the store's handler.
    EXPECT_EQ(k->OFTState & (ssscOFTReservedForPlay | ssscOFTHeld), uint32_t{ssscOFTReservedForPlay});
    EXPECT_EQ(n->OFTState & (ssscOFTReservedForPlay | ssscOFTHeld), uint32_t{ssscOFTReservedForPlay | ssscOFTHeld});
    scdmObjectsRelease(spec_);
    EXPECT_EQ(k->OFTState & (ssscOFTReservedForPlay | ssscOFTHeld), 0u);
    EXPECT_EQ(n->OFTState & (ssscOFTReservedForPlay | ssscOFTHeld), 0u);
}

TEST_F(StorePlay, TheFileStoreReplaysDynamicEntries) {
    const std::string volume = root() + "/volume";
    std::filesystem::create_directories(volume + "/DATA");
    ASSERT_TRUE(kr::fs::volumeSet(u'T', volume));
    scStoreTypeOpsSet(sfNTFileStore, sctest::FileStore::ops());
    sctest::DynamicFiles::Failures = 0;
    std::string eof(8, '\0');
    kr::le::put64(reinterpret_cast<uint8_t*>(eof.data()), 12);
    // The two creates share one handle with a count of 2. "hello" fills bytes 0 to 4 and "world"
    // 10 to 14, then the end of file at 12 leaves only "wo" of it. The second close brings the
    // count to 0 and closes the handle, so the last write finds no open object.
    const std::string entries[] = {
        create(1, u"C:\\DATA\\f"), create(1, u"C:\\DATA\\f"), write(1, "hello"), write(1, "world", 10),
        dynamic(kSetInformation, 1, eof, 8, kr::nt::FileEndOfFileInformation),
        rename(1, u"C:\\DATA\\f", u"C:\\DATA\\g"), close(1), close(1), write(1, "late")};
    for (const std::string& bytes : entries) {
        const jmEntryView view = sctest::viewOf(bytes);
        // The late write answers TRUE as well, since the file store counts a failure and plays on.
        // Only Failures shows it.
        EXPECT_EQ(krtest::thrownBy([&] { EXPECT_TRUE(scdmJournalEntryPlay(spec_, &view, nullptr)); }), 0u);
    }
    std::ifstream in(volume + "/DATA/g", std::ios::binary);
    // The length is given because the text contains zeros, at which a plain literal would end.
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
              std::string("hello\0\0\0\0\0wo", 12));
    EXPECT_FALSE(std::filesystem::exists(volume + "/DATA/f"));
    // A write after the last close: the object is not open any more.
    EXPECT_EQ(sctest::DynamicFiles::Failures.load(), 1u);
    kr::fs::volumesReset();
}

}  // namespace
