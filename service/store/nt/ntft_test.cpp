// Whole objects sent by a self-replicating task into its own target half:
// a folder's contents one file after another, the objects a queue-cache
// transfer names one by one, and a renamed branch under one grouped
// transfer; the synchronization journal's groups around each object; the
// target half's end while an object is on its way into it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <thread>

#include "service/jm/jm_test_env.h"
#include "service/store/nt/nt.h"
#include "service/store/nt/nt_internal.h"
#include "service/store/nt/ntds.h"
#include "service/store/nt/ntdsplay.h"
#include "service/store/nt/ntfot.h"
#include "service/store/nt/ntft.h"
#include "service/store/nt/ntms.h"
#include "service/store/nt/ntrec.h"
#include "service/store/nt/ntss.h"
#include "service/store/sc/scss.h"
#include "service/store/sf/sfsp.h"

namespace {

using krtest::thrownBy;

class NtTransfer : public jmtest::JournalTest {
protected:
    void SetUp() override {
        JournalTest::SetUp();
        src_ = root() + "/s";
        dst_ = root() + "/t";
        std::filesystem::create_directories(src_ + "/DATA");
        std::filesystem::create_directories(dst_ + "/REPLICA");
        kr::fs::volumeSet(u'S', src_);
        kr::fs::volumeSet(u'T', dst_);
        // The NT store's memory on both halves, nothing else of its start.
        table_ = *sfStoreTableGet(sfNTFileStore);
        table_.PolicyMemInit = ntPolicyMemInit;
        table_.PolicyMemDeinit = ntPolicyMemDeinit;
        sfStoreTableSet(sfNTFileStore, &table_);
        hold();
        source_ = start(1, true, u"SOURCE");
        target_ = start(1, false, u"SOURCE");
        // The job's rules name C:, which holds the journals: the objects
        // lie on S:, where a task without rules takes everything.
        qual_ = std::exchange(source_->QualHandle, nullptr);
        pairs_ = {sfspStorePathCreate(NTVolumeRooted, u"S:\\", nullptr, nullptr),
                  sfspStorePathCreate(NTVolumeRooted, u"T:\\REPLICA\\", nullptr, nullptr)};
        mapping_.NumStorePaths = 2;
        mapping_.StorePaths[0] = pairs_[0];
        mapping_.StorePaths[1] = pairs_[1];
        target_->ComponentMemory.Replication.MappingObject = ntmsMappingObjectCreate(&mapping_);
        if (!IsSkipped()) {
            ASSERT_EQ(thrownBy([&] { ntssSyncJournalGet(source_); }), 0u);
        }
    }
    void TearDown() override {
        ntssSyncJournalCancelRelease(source_);
        if (target_) ntmsMappingObjectDestroy(std::exchange(target_->ComponentMemory.Replication.MappingObject, nullptr));
        for (auto p : pairs_) sfspStorePathFree(p);
        source_->QualHandle = qual_;
        JournalTest::TearDown();
        kr::fs::volumesReset();
    }

    // The synchronization journal's entries so far, one line each:
    // "open <name> <dir>", "transferred", "close <notSent>".
    std::vector<std::string> groups() {
        __jmJournalHandleStruct* j = ntPolicyMemGet(source_)->Source.SyncJournal;
        std::ifstream in(kr::fs::toOs(j->FileName), std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const uint32_t end = jmi::writePositionGet(j);
        jmEntryReader reader(bytes.data(), 0, std::min<uint64_t>(end, bytes.size()), j->FileName);
        std::vector<std::string> out;
        for (jmEntryView e{}; reader.Next(e);) {
            scssSyncEntry s{};
            if (e.Type != 6 || !scssSyncEntryDecode(e, &s)) continue;
            if (s.EntryType == _scssObjectOpen) out.push_back("open " + kr::toOs(s.Name) + (s.IsDirectory ? " dir" : ""));
            if (s.EntryType == _scssObjectClose) out.push_back(s.NotSent ? "close notsent" : "close");
            if (s.EntryType == _scssObjectTransfered) out.push_back("transferred");
        }
        return out;
    }
    // The source paths of the target's received objects, in queue order,
    // each complete.
    std::vector<std::string> received() {
        std::vector<std::string> out;
        for (ssscftEntry e : ssscftEntriesGet(target_)) {
            EXPECT_EQ(e->State, __ssscftStateXfrComplete) << kr::toOs(e->SrcPath);
            out.push_back(kr::toOs(e->SrcPath));
        }
        return out;
    }
    std::string staged(const std::string& source) {
        for (ssscftEntry e : ssscftEntriesGet(target_))
            if (kr::toOs(e->SrcPath) == source) return krtest::readFile(kr::fs::toOs(e->DestPath));
        return "<none>";
    }
    void clearReceived() {
        for (ssscftEntry e : ssscftEntriesGet(target_)) ssscftObjectClose(e);
    }
    // The target maps the source to a volume this server lacks: every
    // received object fails.
    void replicaOnMissingVolume() {
        ntmsMappingObjectDestroy(target_->ComponentMemory.Replication.MappingObject);
        sfspStorePathSet(pairs_[1], NTVolumeRooted, u"U:\\REPLICA\\");
        target_->ComponentMemory.Replication.MappingObject = ntmsMappingObjectCreate(&mapping_);
    }
    // The target's play of a reprotect request for `name`.
    BOOLEAN reprotect(const char16_t* name) {
        const std::string data = jmRequestEntryData(1, name);
        std::vector<uint8_t> bytes(jmEntryHeaderSize + data.size());
        jmEntryHeaderPut(bytes.data(), static_cast<uint32_t>(bytes.size()), jmEntryTypeReprotectRequest);
        std::memcpy(bytes.data() + jmEntryHeaderSize, data.data(), data.size());
        __ssscOpenFileTableEntry worked = nullptr;
        const jmEntryView view{0, jmEntryTypeReprotectRequest, static_cast<uint32_t>(bytes.size()), bytes.data()};
        return _ntdsReProtectRequestProcess(target_, &view, &worked);
    }
    static KRsfStorePath path(const char16_t* name) { return sfspStorePathCreate(NTVolumeRooted, name, nullptr, nullptr); }
    void tree() {
        std::filesystem::create_directories(src_ + "/DATA/dir/sub/deeper");
        std::filesystem::create_directories(src_ + "/DATA/empty");
        krtest::writeFile(src_ + "/DATA/dir/a", "alpha");
        krtest::writeFile(src_ + "/DATA/dir/sub/b", "beta");
        krtest::writeFile(src_ + "/DATA/dir/sub/deeper/c", "gamma");
    }

    std::string src_, dst_;
    sfStoreTableStruct table_{};
    __tmpmPolicySpec source_ = nullptr, target_ = nullptr;
    oqQualHandle qual_ = nullptr;
    std::vector<KRsfStorePath> pairs_;
    KRpsStorepathMappingTableStruct mapping_{};
};

TEST_F(NtTransfer, AFoldersContentsGoOneAfterAnother) {
    tree();
    krtest::writeFile(src_ + "/DATA/dir/z", "zeta");
    struct Case {
        const char16_t* folder;
        uint32_t type;
        std::vector<std::string> sent;
    } cases[] = {
        // Files only: the sub-folder has a transfer of its own.
        {u"S:\\DATA\\dir", sfTTypeDirectoryContents, {"S:\\DATA\\dir", "S:\\DATA\\dir\\a", "S:\\DATA\\dir\\z"}},
        {u"S:\\DATA\\dir", sfTTypeContentsOnly, {"S:\\DATA\\dir\\a", "S:\\DATA\\dir\\z"}},
        {u"S:\\DATA\\empty", sfTTypeDirectoryContents, {"S:\\DATA\\empty"}},
        {u"S:\\DATA\\empty", sfTTypeContentsOnly, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(kr::toOs(c.folder) + " " + std::to_string(c.type));
        const size_t before = groups().size();
        KRsfStorePath p = path(c.folder);
        EXPECT_EQ(thrownBy([&] { ssntftTransferObject(source_, p, c.type, 0); }), 0u);
        sfspStorePathFree(p);
        std::vector<std::string> got = received();
        std::sort(got.begin() + (c.type == sfTTypeDirectoryContents ? 1 : 0), got.end());
        EXPECT_EQ(got, c.sent);
        std::vector<std::string> expected;
        for (const auto& s : c.sent)
            for (std::string line : {"open " + s + (s == c.sent[0] && c.type == sfTTypeDirectoryContents ? " dir" : ""),
                                     std::string("transferred"), std::string("close")})
                expected.push_back(line);
        std::vector<std::string> written = groups();
        written.erase(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(before));
        // Each object's group is whole before the next one opens.
        ASSERT_EQ(written.size(), expected.size());
        for (size_t i = 0; i < written.size(); i += 3) {
            EXPECT_EQ(written[i].rfind("open ", 0), 0u) << written[i];
            EXPECT_EQ(written[i + 1], "transferred");
            EXPECT_EQ(written[i + 2], "close");
        }
        clearReceived();
    }
    // A target that cannot take the first file ends the chain: the error
    // comes back to the sender, the file's group is closed as not sent, and
    // nothing more goes.
    replicaOnMissingVolume();
    const size_t before = groups().size();
    KRsfStorePath dir = path(u"S:\\DATA\\dir");
    const uint32_t code = thrownBy([&] { ssntftTransferObject(source_, dir, sfTTypeContentsOnly, 0); });
    sfspStorePathFree(dir);
    EXPECT_NE(code, 0u);
    EXPECT_NE(code, ssscftErrorNotAvailable);
    std::vector<std::string> written = groups();
    written.erase(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[1], "close notsent");
    EXPECT_TRUE(received().empty());

    EXPECT_EQ(thrownBy([&] {
                  KRsfStorePath p = path(u"S:\\DATA\\dir");
                  TRY { ssntftTransferObject(source_, p, sfTTypeContentsOnly, 1); }
                  CATCH {
                      sfspStorePathFree(p);
                      THROW_LAST;
                  }
                  END
              }),
              ssscftErrorRIPParent);
}

// The pipeline's side of a queue-cache transfer: a list of objects, and
// what it was told after each.
struct Pipeline {
    explicit Pipeline(std::vector<std::pair<std::u16string, BOOLEAN>> list) : objects(std::move(list)) {}
    std::vector<std::pair<std::u16string, BOOLEAN>> objects;
    size_t next = 0;
    KRsfStorePath current = nullptr;
    std::vector<std::string> told;
    ~Pipeline() { sfspStorePathFree(current); }
    KRsfStorePath advance(BOOLEAN* isContainer) {
        if (next == objects.size()) return nullptr;
        sfspStorePathFree(current);
        current = sfspStorePathCreate(NTVolumeRooted, objects[next].first.c_str(), nullptr, nullptr);
        *isContainer = objects[next++].second;
        return current;
    }
    static KRsfStorePath callback(void* context, BOOLEAN cont, uint32_t error, __gseaEAInfoStruct*, BOOLEAN* isContainer) {
        auto* p = static_cast<Pipeline*>(context);
        p->told.push_back(std::string(cont ? "continue " : "stop ") + std::to_string(error));
        return cont ? p->advance(isContainer) : nullptr;
    }
};

TEST_F(NtTransfer, AQueueCacheSendsWhatThePipelineNames) {
    tree();
    Pipeline p({{u"S:\\DATA\\dir\\a", FALSE}, {u"S:\\DATA\\dir\\gone", FALSE}, {u"S:\\DATA\\dir\\sub", TRUE}});
    BOOLEAN container = FALSE;
    KRsfStorePath first = p.advance(&container);
    ssntftTransferQCache(source_, first, container ? sfTTypeDirectory : sfTTypeFile, Pipeline::callback, &p);
    // A file that went before it was sent is no error; its group is closed
    // as not sent.
    EXPECT_EQ(p.told, (std::vector<std::string>{"continue 0", "continue 0", "continue 0"}));
    EXPECT_EQ(received(), (std::vector<std::string>{"S:\\DATA\\dir\\a", "S:\\DATA\\dir\\sub"}));
    EXPECT_EQ(staged("S:\\DATA\\dir\\a"), "alpha");
    EXPECT_TRUE(std::filesystem::is_directory(dst_ + "/REPLICA/DATA/dir/sub"));
    EXPECT_EQ(groups(), (std::vector<std::string>{"open S:\\DATA\\dir\\a", "transferred", "close",
                                                  "open S:\\DATA\\dir\\gone", "close notsent",
                                                  "open S:\\DATA\\dir\\sub dir", "transferred", "close"}));
    clearReceived();

    // A task being cancelled sends nothing more and stops the pipeline once.
    Pipeline stopped({{u"S:\\DATA\\dir\\a", FALSE}});
    first = stopped.advance(&container);
    const auto status = source_->CurrentStatus;
    source_->CurrentStatus = tmpmPolicyStatusCanceling;
    ssntftTransferQCache(source_, first, sfTTypeFile, Pipeline::callback, &stopped);
    source_->CurrentStatus = status;
    EXPECT_EQ(stopped.told, (std::vector<std::string>{"stop 0"}));
    EXPECT_TRUE(received().empty());

    // A failed object is the pipeline's to report; the transfer goes on.
    replicaOnMissingVolume();
    Pipeline failing({{u"S:\\DATA\\dir\\a", FALSE}, {u"S:\\DATA\\dir\\sub\\b", FALSE}});
    first = failing.advance(&container);
    ssntftTransferQCache(source_, first, sfTTypeFile, Pipeline::callback, &failing);
    ASSERT_EQ(failing.told.size(), 2u);
    for (const auto& told : failing.told) {
        EXPECT_NE(told, "continue 0");
        EXPECT_EQ(told.rfind("continue ", 0), 0u) << told;
    }
    std::vector<std::string> written = groups();
    EXPECT_EQ(std::vector<std::string>(written.end() - 2, written.end()),
              (std::vector<std::string>{"open S:\\DATA\\dir\\sub\\b", "close notsent"}));
}

// More queue caches under way than the task's window of objects holds:
// the chains past it wait for slots, and still every object goes, every
// group is closed (a file gone before its send as not sent), and each
// pipeline hears of each of its objects once. The other chains start from
// within the first one's end, so that their objects queue behind it as
// they would in the channel.
namespace {
__tmpmPolicySpec gManySource = nullptr;
std::vector<std::unique_ptr<Pipeline>>* gManyRest = nullptr;
KRsfStorePath startingCallback(void* context, BOOLEAN cont, uint32_t error, __gseaEAInfoStruct* info,
                               BOOLEAN* isContainer) {
    if (auto* rest = std::exchange(gManyRest, nullptr)) {
        for (auto& p : *rest) {
            BOOLEAN container = FALSE;
            KRsfStorePath first = p->advance(&container);
            ssntftTransferQCache(gManySource, first, sfTTypeFile, Pipeline::callback, p.get());
        }
    }
    return Pipeline::callback(context, cont, error, info, isContainer);
}
}  // namespace

TEST_F(NtTransfer, MoreQueueCachesThanTheWindowStillSendEverything) {
    constexpr int chains = 100;  // past the window, and its 200 objects under the target's high-water mark
    std::filesystem::create_directories(src_ + "/DATA/many");
    std::vector<std::unique_ptr<Pipeline>> pipelines;
    std::vector<std::string> expected;
    for (int i = 0; i < chains; ++i) {
        const std::string name = "f" + std::to_string(i);
        krtest::writeFile(src_ + "/DATA/many/" + name, name);
        krtest::writeFile(src_ + "/DATA/many/" + name + "x", name + "x");
        const std::string at = "S:\\DATA\\many\\" + name;
        pipelines.push_back(std::make_unique<Pipeline>(std::vector<std::pair<std::u16string, BOOLEAN>>{
            {kr::fromOs(at), FALSE}, {kr::fromOs(at + "gone"), FALSE}, {kr::fromOs(at + "x"), FALSE}}));
        expected.push_back(at);
        expected.push_back(at + "x");
    }
    std::vector<std::unique_ptr<Pipeline>> rest;
    for (int i = 1; i < chains; ++i) rest.push_back(std::move(pipelines[i]));
    gManySource = source_;
    gManyRest = &rest;
    BOOLEAN container = FALSE;
    KRsfStorePath first = pipelines[0]->advance(&container);
    ssntftTransferQCache(source_, first, sfTTypeFile, startingCallback, pipelines[0].get());
    ASSERT_EQ(gManyRest, nullptr);
    rest.insert(rest.begin(), std::move(pipelines[0]));
    for (const auto& p : rest) EXPECT_EQ(p->told, (std::vector<std::string>{"continue 0", "continue 0", "continue 0"}));
    std::vector<std::string> got = received();
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
    std::map<std::string, int> kinds;
    for (const std::string& g : groups()) ++kinds[g.rfind("open", 0) == 0 ? "open" : g];
    EXPECT_EQ(kinds, (std::map<std::string, int>{
                         {"open", 3 * chains}, {"transferred", 2 * chains}, {"close", 2 * chains}, {"close notsent", chains}}));
    clearReceived();
}

// A read of the source that fails is tried again before the object is
// reported: the pipeline takes a reported object as settled, so the
// synchronization would complete without it.
std::atomic<int> readFailuresLeft{0};
ssize_t failingRead(int fd, void* buffer, size_t length, off_t at) {
    if (readFailuresLeft.fetch_sub(1) > 0) {
        errno = EIO;
        return -1;
    }
    return ::pread(fd, buffer, length, at);
}

TEST_F(NtTransfer, AQueueCacheObjectWhoseReadFailsIsSentAgain) {
    tree();
    const std::string failed = "continue " + std::to_string(ssscftErrorRead);
    struct Case {
        int failures;
        std::vector<std::string> told, received;
    } const cases[] = {
        {1, {"continue 0", "continue 0"}, {"S:\\DATA\\dir\\a", "S:\\DATA\\dir\\sub\\b"}},
        {2, {"continue 0", "continue 0"}, {"S:\\DATA\\dir\\a", "S:\\DATA\\dir\\sub\\b"}},
        // A read that keeps failing is reported, and the next object goes.
        {3, {failed, "continue 0"}, {"S:\\DATA\\dir\\sub\\b"}},
    };
    ntinternal::ntftSourceRead = failingRead;
    for (const Case& t : cases) {
        readFailuresLeft = t.failures;
        Pipeline p({{u"S:\\DATA\\dir\\a", FALSE}, {u"S:\\DATA\\dir\\sub\\b", FALSE}});
        BOOLEAN container = FALSE;
        KRsfStorePath first = p.advance(&container);
        ssntftTransferQCache(source_, first, sfTTypeFile, Pipeline::callback, &p);
        EXPECT_EQ(p.told, t.told) << t.failures;
        std::vector<std::string> got;
        for (ssscftEntry e : ssscftEntriesGet(target_))
            if (e->State == __ssscftStateXfrComplete) got.push_back(kr::toOs(e->SrcPath));
        EXPECT_EQ(got, t.received) << t.failures;
        if (t.failures < 3) {
            EXPECT_EQ(staged("S:\\DATA\\dir\\a"), "alpha");
        }
        clearReceived();
    }
    ntinternal::ntftSourceRead = ::pread;
}

// A registry replication into the Holdfast store journals a hive under
// the hidden volume "Registry" with its path below the volume; a hive for
// a replica, and a file into Holdfast, keep their volume path.
TEST_F(NtTransfer, AHiveForHoldfastIsJournaledUnderRegistry) {
    std::filesystem::create_directories(src_ + "/DATA/backup");
    krtest::writeFile(src_ + "/DATA/backup/SOFTWAREab12cd", "hive");
    struct Case {
        uint32_t jobType, store, objectType;
        const char* journaled;
    } cases[] = {
        {10, sfHXFileStore, sfTTypeHive, "open Registry\\DATA\\backup\\SOFTWAREab12cd"},
        {10, sfNTFileStore, sfTTypeHive, "open S:\\DATA\\backup\\SOFTWAREab12cd"},
        {1, sfHXFileStore, sfTTypeFile, "open S:\\DATA\\backup\\SOFTWAREab12cd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.journaled);
        source_->TaskParams.Parameters.jobtype = c.jobType;
        source_->TaskParams.Parameters.U.regRep.common.DestStore = c.store;
        const size_t before = groups().size();
        KRsfStorePath p = path(u"S:\\DATA\\backup\\SOFTWAREab12cd");
        EXPECT_EQ(thrownBy([&] { ssntftTransferObject(source_, p, c.objectType, 0); }), 0u);
        sfspStorePathFree(p);
        const std::vector<std::string> written = groups();
        ASSERT_EQ(written.size(), before + 3);
        EXPECT_EQ(written[before], c.journaled);
        clearReceived();
    }
}

TEST_F(NtTransfer, ABranchGoesWholeUnderOneGroupedTransfer) {
    tree();
    ::mkfifo((src_ + "/DATA/dir/sub/fifo").c_str(), 0600);
    KRsfStorePath p = path(u"S:\\DATA\\dir");
    EXPECT_EQ(thrownBy([&] { ssntftRIPBranchSend(source_, p, sfTTypeDirectory); }), 0u);
    sfspStorePathFree(p);
    // No journal entries of its own: the branch arrives as one object.
    EXPECT_TRUE(groups().empty());
    std::vector<ssscftEntry> entries = ssscftEntriesGet(target_);
    ASSERT_EQ(entries.size(), 1u);
    ssscftEntry parent = entries[0];
    EXPECT_EQ(parent->State, __ssscftStateXfrComplete);
    EXPECT_EQ(kr::toOs(parent->SrcPath), "S:\\DATA\\dir");
    std::vector<std::string> branch;
    for (ssscftEntry b : parent->BranchList) {
        EXPECT_EQ(b->State, __ssscftStateXfrComplete);
        branch.push_back(kr::toOs(b->SrcPath));
    }
    // Every folder comes before what it holds; the FIFO is passed over.
    ASSERT_EQ(branch.size(), 5u);
    auto at = [&](const std::string& s) { return std::find(branch.begin(), branch.end(), s) - branch.begin(); };
    EXPECT_LT(at("S:\\DATA\\dir\\sub"), at("S:\\DATA\\dir\\sub\\b"));
    EXPECT_LT(at("S:\\DATA\\dir\\sub\\deeper"), at("S:\\DATA\\dir\\sub\\deeper\\c"));
    EXPECT_LT(at("S:\\DATA\\dir\\sub"), at("S:\\DATA\\dir\\sub\\deeper"));
    EXPECT_LT(at("S:\\DATA\\dir\\a"), 5);
    EXPECT_EQ(ssscPolicyMemGet(source_)->FOT.FOTRIPParentFileID, 0u);

    // The reprotect request of the renamed folder puts the whole branch in
    // place.
    EXPECT_TRUE(reprotect(u"S:\\DATA\\dir"));
    EXPECT_EQ(krtest::readFile(dst_ + "/REPLICA/DATA/dir/a"), "alpha");
    EXPECT_EQ(krtest::readFile(dst_ + "/REPLICA/DATA/dir/sub/deeper/c"), "gamma");
    EXPECT_TRUE(ssscftEntriesGet(target_).empty());
}

// A self-replicating task's synchronization sender and its rename sender
// run side by side: an object of the synchronization that arrives between
// two objects of a grouped transfer leaves the group one object, which its
// reprotect request puts in place whole.
TEST_F(NtTransfer, AnObjectArrivingInsideAGroupLeavesTheGroupWhole) {
    tree();
    krtest::writeFile(src_ + "/DATA/other", "synchronized");
    std::vector<KRsfStorePath> paths;
    for (const char16_t* name : {u"S:\\DATA\\dir", u"S:\\DATA\\dir\\a", u"S:\\DATA\\other", u"S:\\DATA\\dir\\sub",
                                 u"S:\\DATA\\dir\\sub\\b"})
        paths.push_back(path(name));
    EXPECT_EQ(thrownBy([&] {
                  ssntftRIPOpen(source_, u"S:\\DATA\\dir");
                  ssntftObjectSend(source_, paths[0], sfTTypeDirectory, TRUE, FALSE);
                  ssntftObjectSend(source_, paths[1], sfTTypeFile, TRUE, FALSE);
                  ssntftTransferObject(source_, paths[2], sfTTypeFile, 0);
                  ssntftObjectSend(source_, paths[3], sfTTypeDirectory, TRUE, FALSE);
                  ssntftObjectSend(source_, paths[4], sfTTypeFile, TRUE, FALSE);
                  ssntftRIPClose(source_);
              }),
              0u);
    for (KRsfStorePath p : paths) sfspStorePathFree(p);
    ASSERT_EQ(received(), (std::vector<std::string>{"S:\\DATA\\dir", "S:\\DATA\\other"}));
    std::vector<std::string> branch;
    for (ssscftEntry b : ssscftEntriesGet(target_).front()->BranchList) branch.push_back(kr::toOs(b->SrcPath));
    EXPECT_EQ(branch, (std::vector<std::string>{"S:\\DATA\\dir\\a", "S:\\DATA\\dir\\sub", "S:\\DATA\\dir\\sub\\b"}));

    EXPECT_TRUE(reprotect(u"S:\\DATA\\dir"));
    EXPECT_EQ(krtest::readFile(dst_ + "/REPLICA/DATA/dir/sub/b"), "beta");
    // Nothing of the group is left waiting on the target.
    EXPECT_EQ(received(), (std::vector<std::string>{"S:\\DATA\\other"}));
}

// The target half ends (its cancel, or the service's stop ending the halves
// one after the other) while the source half is inside an object's transfer
// into it: the end waits until the object is through. Before, the entry,
// its file and the queue's mutex were freed under the sender, whose next
// write failed ("A transferred object cannot be written") and whose release
// of the freed mutex ended the service.
TEST_F(NtTransfer, TheTargetHalfEndsOnlyOnceTheObjectInsideItIsThrough) {
    krtest::writeFile(src_ + "/DATA/big", std::string(3 * 65536 + 7, 'b'));
    const KRtmTaskIDStruct targetID = target_->TaskParams.TaskID;
    // The target's end releases all of it but the fixture's mapping.
    auto* mapping = target_->ComponentMemory.Replication.MappingObject;
    // The sender stops at its first count of bytes sent, once the target
    // has its entry and before any data is written there.
    __pismMutex counted = ssscPolicyMemGet(source_)->FOT.FOTBytesTransferredMutex;
    pismMutexWait(counted);
    std::atomic<bool> released{false};
    uint32_t sent = 1;
    std::thread sender([&] {
        KRsfStorePath p = path(u"S:\\DATA\\big");
        sent = thrownBy([&] { ssntftTransferObject(source_, p, sfTTypeFile, 0); });
        sfspStorePathFree(p);
    });
    for (int i = 0; i < 1000 && ssscftEntriesGet(target_).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool inside = !ssscftEntriesGet(target_).empty();
    std::atomic<bool> endedWhileInside{false};
    std::thread ender([&] {
        if (!inside) return;
        KRtmTaskIDStruct id = targetID;
        TRY { tmCancel(&id); }
        CATCH {}
        END
        endedWhileInside = !released;
    });
    // The end has begun: the target can no longer be held.
    for (int i = 0; inside && i < 1000; ++i) {
        KRtmTaskIDStruct id = targetID;
        __tmpmPolicySpec held = tmpmPolicyHold(&id);
        if (!held) break;
        tmpmPolicyRelease(held);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    released = true;
    pismMutexSignal(counted);
    sender.join();
    ender.join();
    ASSERT_TRUE(inside) << "the object never reached the target: 0x" << std::hex << sent;
    target_ = nullptr;
    if (!table_.MappingObjectDestroy) ntmsMappingObjectDestroy(mapping);
    EXPECT_FALSE(endedWhileInside);
    EXPECT_EQ(sent, 0u);
}

}  // namespace
