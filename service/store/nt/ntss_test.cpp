// The synchronization support's test hooks at every place they name, and
// the deletion of an object the target has and the source does not.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/cp/cp_standin.h"
#include "base/krle.h"
#include "base/pi/pism.h"
#include "driver/krjnl_fake.h"
#include "driver/krjnlio.h"
#include "platform/root/krroot.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"
#include "service/cs/cs.h"
#include "service/cs/csprocs_samples.h"
#include "service/cs/csproto.h"
#include "service/jm/jmfile.h"
#include "service/jm/jmrec.h"
#include "service/store/nt/nt_test_env.h"
#include "service/store/nt/ntds.h"
#include "service/store/nt/ntdsplay.h"
#include "service/store/nt/nt_internal.h"
#include "service/store/nt/ntss.h"
#include "service/store/nt/ntssync_test_support.h"
#include "service/store/sc/scplay.h"
#include "service/store/sc/scss.h"
#include "service/store/sc/sssc.h"
#include "service/store/sf/sforda.h"

namespace {

using krtest::thrownBy;

// The task's synchronization journal as the entry writers see it: a file
// with room enough that it never grows, and the entry types written to it.
class SyncJournal {
public:
    // The header view is a heap block of its own, not the file's first page, so the write position
    // lives in memory while the entries go to the file. The file is cut to nothing and then
    // extended to its full length, which CurrentLength reports as well.
    explicit SyncJournal(const std::string& path) : header_(4096) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_EQ(::ftruncate(fd_, kLength), 0);
        kr::u16copy(h_.FileName, 260, kr::fs::fromOs(path));
        h_.FileMutex = pismMutexOpen(nullptr, FALSE);
        h_.FileHandle = fd_;
        h_.HeaderView = header_.data();
        h_.JournalType = jmSyncJournal;
        h_.CurrentLength = kLength;
        // The write position starts at kStart, so until a writer moves it entries() sees equal
        // start and end and returns an empty list.
        kr::le::put32(header_.data() + jmWritePositionOffset, kStart);
    }
    ~SyncJournal() {
        pismMutexClose(h_.FileMutex);
        ::close(fd_);
    }
    // The pointer leads into this object, and its HeaderView into header_, so whoever stores it
    // must drop it before the journal is destroyed.
    __jmJournalHandleStruct* handle() { return &h_; }
    // "type name" of every synchronization entry written so far.
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        const uint32_t end = kr::le::get32(header_.data() + jmWritePositionOffset);
        std::vector<uint8_t> bytes(end);
        // Reading from file offset 0 keeps each index in the buffer equal to the entry's position
        // in the file, so the write position can be used as it is.
        EXPECT_EQ(::pread(fd_, bytes.data(), end, 0), static_cast<ssize_t>(end));
        for (uint32_t at = kStart; at + jmEntryHeaderSize <= end;) {
            const uint32_t size = kr::le::get32(bytes.data() + at);
            // A size below the header's would keep the walk from moving on (0 would loop forever),
            // and one past the write position would read outside the buffer. Either ends the walk
            // with what was gathered so far.
            if (size < jmEntryHeaderSize || at + size > end) break;
            scssSyncEntry s;
            const jmEntryView view{at, kr::le::get32(bytes.data() + at + 4), size, bytes.data() + at};
            // An entry that does not decode is passed over, and the walk goes on. One without a
            // name still gets the separating space, which is why the tests expect strings such as
            // "80000006 ".
            if (scssSyncEntryDecode(view, &s)) out.push_back(kr::toOs(kr::format(u"%x %s", s.EntryType, s.Name)));
            // Entries start on 8-byte boundaries: a size of 45 gives 52, masked to 48, so the next
            // header is looked for 48 bytes on.
            at += (size + 7) & ~7u;
        }
        return out;
    }

private:
    static constexpr uint32_t kLength = 1u << 20, kStart = 4096;
    __jmJournalHandleStruct h_{};
    std::vector<uint8_t> header_;
    int fd_ = -1;
};

// Holds both halves of one task: the entry writers run on source_ against the journal above, while
// play() and ordaBuild() run on target_. Store operations and hook state are shared by the whole
// process, so what SetUp replaces has to be put back.
class NtSyncSupport : public NtStoreTest {
protected:
    void SetUp() override {
        NtStoreTest::SetUp();
        ssscInitialize();
        ntssInitialize();
        // The call hands back the operations it replaced, and TearDown installs them again so that
        // later tests find the store as it was.
        previous_ = scStoreTypeOpsSet(sfNTFileStore, ntdsReplayHandlersGet());
        source_ = spec(TRUE);
        target_ = spec(FALSE);
        ntPolicyMemGet(source_)->Source.SyncJournalMutex = pismMutexOpen(nullptr, FALSE);
        journal_ = std::make_unique<SyncJournal>(root() + "/sync.jnl");
        ntPolicyMemGet(source_)->Source.SyncJournal = journal_->handle();
    }
    void TearDown() override {
        // Cleared before journal_ is reset, because the handle it points to is a member of that
        // object.
        ntPolicyMemGet(source_)->Source.SyncJournal = nullptr;
        pismMutexClose(ntPolicyMemGet(source_)->Source.SyncJournalMutex);
        journal_.reset();
        scStoreTypeOpsSet(sfNTFileStore, previous_);
        ssscDeinitialize();
        NtStoreTest::TearDown();
    }
    static uint32_t inject(uint64_t source) {
        // The result tells only that the command ran: it is 0 for a source outside the table too,
        // so a test has to look at the table or at the next step to learn whether anything was
        // armed.
        return static_cast<uint32_t>(cpStandInRun(u"ntss\\ErrorInject", {{u"Source", source}}));
    }
    // Plays one synchronization entry on the target; the code it threw.
    uint32_t play(const scssSyncEntry& s) {
        // The entry is built as it would lie in a journal, the header followed by the encoded
        // data, with the header's size covering both. The view only points into the buffer, which
        // therefore has to live until the play returns.
        const std::string data = scssSyncEntryData(s);
        std::vector<uint8_t> bytes(jmEntryHeaderSize + data.size());
        jmEntryHeaderPut(bytes.data(), static_cast<uint32_t>(bytes.size()), jmEntryTypeNTSync);
        std::copy(data.begin(), data.end(), bytes.begin() + jmEntryHeaderSize);
        const jmEntryView view{0, jmEntryTypeNTSync, static_cast<uint32_t>(bytes.size()), bytes.data()};
        return thrownBy([&] { _scssSyncEntryPlay(target_, &view, nullptr); });
    }
    static scssSyncEntry entry(uint32_t type, uint32_t fileID, uint32_t streamID = 0, std::u16string name = {}) {
        scssSyncEntry s{};
        s.EntryType = type;
        s.FileID = fileID;
        s.StreamID = streamID;
        s.EntryTime = 1000;
        s.Name = std::move(name);
        return s;
    }
    // An object of the source's S:\ opened on the target, with its data
    // stream open when `stream`.
    void opened(uint32_t id, bool stream) {
        // The replica starts out empty, so whatever it holds at the end of a test was put there by
        // the entries played on it.
        krtest::writeFile(replica("o" + std::to_string(id)), "");
        // ASSERT_EQ returns from the function it stands in, so this helper has to stay void.
        ASSERT_EQ(play(entry(_scssObjectOpen, id, 0, u"S:\\o" + kr::u16(std::to_string(id)))), 0u);
        if (stream) {
            // The object's identity serves as its stream's identity too, so later entries for
            // object 12 name stream 12.
            ASSERT_EQ(play(entry(_scssObjectOpenStream, id, id, u":")), 0u);
        }
    }
    // The region descriptors of the replica of S:\name.
    uint32_t ordaBuild(const std::u16string& name) {
        sfFindResults object{};
        std::copy(name.begin(), name.end(), object.LongName.Name);
        // NameLength counts the terminating null, which the zeroed structure supplies: "o.bin" has
        // 5 characters and gets 6, and objectPath takes the 1 off again.
        object.LongName.NameLength = static_cast<uint16_t>(name.size() + 1);
        KRsfORDA orda = sfORDAAlloc();
        sfRegion region = sfRegionBufferAlloc();
        // A throw is caught here and turned into its code, so the region buffer and the
        // descriptors are released on the failing path as well.
        const uint32_t code = thrownBy([&] { ntssORDABuild(target_, pairs_[0], &object, orda, region); });
        sfRegionBufferRelease(region);
        sfORDAFree(orda);
        return code;
    }
    // The comparison of S:\c.bin with a target that has nothing of it.
    uint32_t compare(ntsstest::Recorder& sink) {
        ntsstest::Orda none;
        std::vector<uint8_t> region;
        return thrownBy([&] {
            // The listed length, 70000, has to match the file the tests write at S:\c.bin. The
            // entries go to the recorder and not to the task's journal.
            ntssObjectCompare(u"S:\\c.bin", FALSE, {{u":", 70000}}, none.get(), sink, {}, region);
        });
    }

    __tmpmPolicySpec source_ = nullptr;
    __tmpmPolicySpec target_ = nullptr;
    std::unique_ptr<SyncJournal> journal_;
    scStoreTypeOps previous_ = nullptr;
};

// Each row is prepared, armed, run once to fail with the injected error and run again to succeed.
// The second run shows that the raise disarmed its hook and left the object usable.
TEST_F(NtSyncSupport, EachSourceRaisesOnceAtItsPlace) {
    krtest::writeFile(src_ + "/c.bin", std::string(70000, 'c'));
    krtest::writeFile(replica("o.bin"), std::string(70000, 'o'));
    ntsstest::Recorder sink;
    struct Row {
        uint32_t Source;
        std::function<void()> Prepare;
        std::function<uint32_t()> Step;
        std::vector<std::string> Entries = {};  // what a raising comparison wrote
    };
    // Row 0 opens its object without a stream because opening the stream is the step under test.
    // Rows 1 to 3 need the stream open first, and row 4 deletes a stream by name, so the object
    // alone is enough.
    const Row rows[] = {
        {0, [&] { opened(10, false); }, [&] { return play(entry(_scssObjectOpenStream, 10, 10, u":")); }},
        {1, [&] { opened(11, true); }, [&] { return play(entry(_scssObjectCloseStream, 11, 11)); }},
        {2, [&] { opened(12, true); },
         [&] {
             scssSyncEntry s = entry(_scssObjectStreamRegion, 12, 12);
             s.Data = reinterpret_cast<const uint8_t*>("abc");
             s.DataLength = 3;
             return play(s);
         }},
        {3, [&] { opened(13, true); },
         [&] {
             scssSyncEntry s = entry(_scssObjectStreamSetSize, 13, 13);
             s.Length = 7;
             return play(s);
         }},
        {4, [&] { opened(14, false); }, [&] { return play(entry(_scssObjectDeleteStream, 14, 0, u":user.x")); }},
        {5, [] {}, [&] { return ordaBuild(u"o.bin"); }},
        {6, [] {}, [&] { return ordaBuild(u"o.bin"); }},
        {7, [] {}, [&] { return ordaBuild(u"o.bin"); }},
        {8, [] {}, [&] { return compare(sink); }, {}},
        {9, [] {}, [&] { return compare(sink); }, {"open 1", "close notsent"}},
        {10, [] {}, [&] { return compare(sink); }, {"open 1", "close notsent"}},
        {11, [] {}, [&] { return compare(sink); }, {"open 1", "close notsent"}},
        {12, [] {}, [&] { return thrownBy([&] { _ntssJnlEntryOpenStreamWrite(source_, 1, 1, u":"); }); }},
        {13, [] {}, [&] { return thrownBy([&] { _ntssJnlEntryCloseStreamWrite(source_, 1, 1); }); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Source);
        row.Prepare();
        sink.entries.clear();
        // Taken anew for each row, since the second run of a writer row leaves an entry behind:
        // row 13 starts with the one row 12 wrote.
        const std::vector<std::string> before = journal_->entries();
        EXPECT_EQ(inject(row.Source), 0u);
        EXPECT_EQ(row.Step(), ntssErrorInjected);
        // Only the comparisons write to the recorder. Source 8 raises before the open entry and
        // leaves nothing; 9 to 11 raise after it, and the object must then be closed as not sent.
        if (row.Source >= 8 && row.Source <= 11) {
            EXPECT_EQ(sink.entries, row.Entries);
        }
        // The raise came before the writer wrote anything.
        EXPECT_EQ(journal_->entries(), before);
        // One command fails one step: the same step goes through now.
        EXPECT_EQ(row.Step(), 0u);
    }
    // The steps that went through left what they always leave.
    EXPECT_EQ(krtest::readFile(replica("o12")), "abc");
    EXPECT_EQ(krtest::readFile(replica("o13")).size(), 7u);
    // Just the second runs of rows 12 and 13 reach this journal: comparisons go to the recorder,
    // and the entries played on the target are not journalled here.
    EXPECT_EQ(journal_->entries(), (std::vector<std::string>{"80000003 :", "80000006 "}));
}

TEST_F(NtSyncSupport, ASourceBeyondTheTableArmsNothing) {
    // 14 is the first value outside the table, whose indexes run from 0 to 13, and the last is the
    // largest a 32-bit source can hold.
    for (uint64_t source : {uint64_t{14}, uint64_t{15}, uint64_t{0xFFFFFFFF}}) {
        SCOPED_TRACE(source);
        EXPECT_EQ(inject(source), 0u);
        for (BOOLEAN armed : __ntssGlobals.ErrorInjectArray) EXPECT_FALSE(armed);
    }
    // With nothing armed every hook is quiet.
    _ntssJnlEntryOpenStreamWrite(source_, 1, 1, u":");
    ntsstest::Recorder sink;
    krtest::writeFile(src_ + "/c.bin", std::string(70000, 'c'));
    EXPECT_EQ(compare(sink), 0u);
}

// --- Objects only the target has ------------------------------------------------------------

class NtObjectDelete : public NtSyncSupport {
protected:
    void SetUp() override {
        NtSyncSupport::SetUp();
        device_ = std::make_unique<KrJnlFakeServer>(kr::rootPath());
        ntdsInitialize();
        ntPolicyMemGet(source_)->Source.DynamicJournalSetInfo.JournalIndex = 3;
        // The deletion for an older partner marks the name unsent, so the task's record of unsent
        // names has to exist before a test deletes anything; TearDown frees it before
        // ntdsDeinitialize.
        ntinternal::ntdsUnsentMake(source_);
        csInit1();
    }
    void TearDown() override {
        // PartnerHandle is the address of a member of pair_, so it is cleared before the session
        // pair is closed.
        source_->TaskParams.U.Replication.PartnerHandle = nullptr;
        csSessionPairClose(pair_);
        csDeInit1();
        ntinternal::ntdsUnsentFree(source_);
        ntdsDeinitialize();
        device_.reset();
        NtSyncSupport::TearDown();
    }
    // A partner session whose synchronization-journal protocol is `version`.
    void partner(uint32_t version) {
        pair_ = csSessionPairMake(true, 0);
        // ntssObjectDelete asks whether this version is above 1: with 2 it sends a request through
        // the dynamic journal, with 1 it writes a delete entry.
        pair_.client->serverComm->protocolVersions[KRcsPROT_SSJ] = version;
        source_->TaskParams.U.Replication.PartnerHandle = &pair_.client;
    }
    void remove(const std::u16string& path) {
        KRsfStorePath object = sfspStorePathCreate(NTVolumeRooted, path.c_str(), nullptr, nullptr);
        EXPECT_EQ(thrownBy([&] { ntssObjectDelete(source_, object); }), 0u);
        sfspStorePathFree(object);
    }
    size_t requests() const {
        size_t n = 0;
        for (uint32_t code : device_->Codes()) n += code == IOCTL_KRJNL_OBJECT_REQUEST2;
        return n;
    }

    std::unique_ptr<KrJnlFakeServer> device_;
    csSessionPair pair_;
};

TEST_F(NtObjectDelete, ARecentPartnerGetsADeleteRequestInTheDynamicJournal) {
    partner(2);
    remove(u"S:\\gone.txt");
    // Waits for the request to reach the fake driver. The synchronization journal must stay empty,
    // because the request replaces the delete entry.
    ASSERT_TRUE(device_->WaitFor(IOCTL_KRJNL_OBJECT_REQUEST2));
    EXPECT_TRUE(journal_->entries().empty());
}

// Missing may be away under another name for a moment (a rename the
// journal writer has made but not journalled yet, played after the
// deletion): for an older partner, whose deletion travels in the
// synchronization journal, the name goes whole with its next rename (a
// recent partner's request is looked at again when it is sent).
TEST_F(NtObjectDelete, AnOlderPartnersDeletedNameIsSentWholeByItsNextRename) {
    partner(1);
    remove(u"S:\\gone.txt");
    EXPECT_EQ(journal_->entries(), (std::vector<std::string>{"80000008 S:\\gone.txt"}));
    EXPECT_TRUE(ntinternal::ntdsUnsentHas(source_, u"S:\\gone.txt"));
}

TEST_F(NtObjectDelete, AnOlderPartnerGetsADeleteEntry) {
    partner(1);
    remove(u"S:\\gone.txt");
    EXPECT_EQ(journal_->entries(), (std::vector<std::string>{"80000008 S:\\gone.txt"}));
    EXPECT_EQ(requests(), 0u);
}

TEST_F(NtObjectDelete, SelfReplicationSpeaksThisEnginesVersion) {
    // No partner session is made here: with both halves local the version has to come from this
    // engine, and it must be above 1 for the request to be sent.
    source_->TaskParams.U.Replication.SelfReplication = TRUE;
    remove(u"S:\\gone.txt");
    ASSERT_TRUE(device_->WaitFor(IOCTL_KRJNL_OBJECT_REQUEST2));
    EXPECT_TRUE(journal_->entries().empty());
}

TEST_F(NtObjectDelete, AnObjectThatIsThereAgainIsLeftAlone) {
    partner(1);
    // The file lies in the directory behind S:\, so the lookup finds it and ntssObjectDelete
    // returns before it considers any protocol version.
    krtest::writeFile(src_ + "/back.txt", "x");
    remove(u"S:\\back.txt");
    // The second pass repeats the deletion with both halves local, so neither the delete entry nor
    // the driver request is made for an object that is present.
    source_->TaskParams.U.Replication.SelfReplication = TRUE;
    source_->TaskParams.U.Replication.PartnerHandle = nullptr;
    remove(u"S:\\back.txt");
    EXPECT_TRUE(journal_->entries().empty());
    EXPECT_EQ(requests(), 0u);
}

}  // namespace
