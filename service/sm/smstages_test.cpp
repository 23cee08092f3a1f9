// The stages' procedure bodies and work under a self-replicating task
// whose two halves run here: offers refused only when a list is full, the
// QCache checksum, the merge's deletions and settled entries, the
// target's messages when a changed object cannot be described, and the
// source's objects sent one after another when some fail.
#include <gtest/gtest.h>

#include "service/sm/sm_test_env.h"
#include "service/sm/smanalysis.h"
#include "service/sm/smstages.h"
#include "service/cs/cs.h"
#include "service/store/sf/sforda.h"

namespace {

using namespace smtest;

// A stage's threads held at their entries until the test lets them go.
std::atomic<int> entered{0};
std::atomic<bool> released{false};
void held(_smStagePass&) {
    ++entered;
    for (int i = 0; i < 500 && !released; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// What the message manager sent, by type.
std::mutex sentMutex;
std::vector<__rummMessageQueueEntryStruct> sent;
void sendCapture(__tmpmPolicySpecStruct*, const __gsdaArrayHeader* queue) {
    auto* q = const_cast<__gsdaArrayHeader*>(queue);
    std::lock_guard lock(sentMutex);
    for (uint32_t i = 0; i < gsdaRecordCountGet(q); ++i)
        sent.push_back(*static_cast<__rummMessageQueueEntryStruct*>(gsdaRecordPointerGet(q, i)));
}
size_t sentOf(uint32_t type) {
    std::lock_guard lock(sentMutex);
    size_t n = 0;
    for (auto& m : sent) n += m.Message == type;
    return n;
}

std::atomic<int> deletes{0};
void objectDeleteCount(sfPolicySpec, KRsfStorePath) { ++deletes; }
uint32_t ordaFailure = 0;
KRsfORDA ordaBuildFailing(sfPolicySpec, KRsfStorePath, sfFindResults*, KRsfORDA, sfRegionStruct*) { THROW(ordaFailure); }

KRsfStorePath pathOf(const std::u16string& name) {
    return sfspStorePathCreate(NTVolumeRooted, name.c_str(), nullptr, nullptr);
}

class Stages : public SyncTest {
protected:
    void SetUp() override {
        SyncTest::SetUp();
        entered = 0;
        released = false;
        deletes = 0;
        {
            std::lock_guard lock(sentMutex);
            sent.clear();
        }
        rummSendHookSet(sendCapture);
        smStagesInstall();
        target_ = start(1, false, u"SOURCE");
        source_ = start(1, true, u"SOURCE");
        ASSERT_TRUE(tmpmLocalHalves(source_));
    }
    void TearDown() override {
        released = true;
        SyncTest::TearDown();
    }
    __tmpmPolicySpec target_ = nullptr;
    __tmpmPolicySpec source_ = nullptr;
};

TEST_F(Stages, ContainerOffersAreRefusedOnlyWhenTheTasksShareIsFull) {
    _smStageWorkSet(_smContainerToObjectStage, held);
    const _smStage& st = _smGlobals.Stages[_smContainerToObjectStage];
    KRsfStorePath path = pathOf(u"C:\\DATA");
    for (uint32_t i = 0; i < st.ListMaxSize; ++i) EXPECT_TRUE(_smContainerToObject_c(source_, i, path, 0));
    ASSERT_TRUE(waitFor([&] { return entered == int(std::min(st.ThreadsToStart, st.ListMaxSize)); }));
    // Entries taken by a thread no longer count against the task.
    for (int i = 0; i < entered; ++i) EXPECT_TRUE(_smContainerToObject_c(source_, 100 + i, path, 0));
    EXPECT_FALSE(_smContainerToObject_c(source_, 200, path, 0));
    KRtmTaskIDStruct unknown = source_->TaskParams.TaskID;
    unknown.U.Replication.JobID = 999;
    EXPECT_TRUE(_smContainerToObject_s(nullptr, &unknown, 1, path, 0));
    sfspStorePathFree(path);
}

TEST_F(Stages, PairOffersAreRefusedWhenStageFourIsFull) {
    _smStageWorkSet(_smObjectToRegionStage, held);
    const _smStage& st = _smGlobals.Stages[_smObjectToRegionStage];
    for (uint32_t i = 0; i < st.ListMaxSize; ++i) EXPECT_TRUE(_smObjectToRegion_c(source_, 1, i, 2, i));
    ASSERT_TRUE(waitFor([&] { return entered == int(std::min(st.ThreadsToStart, st.ListMaxSize)); }));
    for (int i = 0; i < entered; ++i) EXPECT_TRUE(_smObjectToRegion_c(source_, 1, 100 + i, 2, 100 + i));
    EXPECT_FALSE(_smObjectToRegion_c(source_, 1, 200, 2, 200));
}

TEST_F(Stages, TheQCacheChecksumFoldsEveryEntryInIndexOrder) {
    KRruqmQCacheHandle q = ruqmQCacheCreate(nullptr, source_);
    EXPECT_EQ(__smQCacheChecksumGenerate(q), smQCacheChecksumEmpty);
    entryAdd(q, u"b.txt", 5);
    entryAdd(q, u"a.txt", 7);
    uint32_t expected = smQCacheChecksumEmpty;
    for (uint32_t id : {0u, 1u})
        expected = __smQCacheEntryChecksumAdd(expected, static_cast<sfFindResults*>(ruqmQCacheEntryGet(q, id)), FALSE);
    EXPECT_EQ(__smQCacheChecksumGenerate(q), expected);
    ruqmQCacheSort(q, __smQCacheEntryNameCompare);
    EXPECT_NE(__smQCacheChecksumGenerate(q), expected);
    ruqmQCacheDestroy(q);
}

// Source empty, target with three entries: three deletions and three
// settled target entries; the empty source QCache goes.
TEST_F(Stages, AnEmptySourceDeletesEveryTargetObjectAndSettlesItsEntries) {
    source_->StoreTable->ObjectDelete = objectDeleteCount;
    KRsfStorePath folder = pathOf(u"C:\\DATA");
    KRruqmQCacheHandle s = ruqmQCacheCreate(_smQCacheFreeFunc, source_);
    ruqmQCacheContainerSet(s, folder);
    KRruqmQCacheHandle d = ruqmQCacheCreate(_smQCacheFreeFunc, target_);
    ruqmQCacheContainerSet(d, folder);
    for (const char16_t* n : {u"a", u"b", u"c"}) entryAdd(d, n);
    _smObjectsAnalyze_c(target_, &target_->TaskParams.TaskID, s->ContainerID, d->ContainerID, d);
    EXPECT_TRUE(waitFor([] { return deletes == 3; }));
    EXPECT_TRUE(waitFor([] { return sentOf(rummMessageObjectUnchanged) == 3; }));
    EXPECT_TRUE(waitFor([&] { return !ruqmQCacheIsLive(s); }));
    EXPECT_EQ(occurrences(screen("Synchronization Management"), "Deleting empty source QCache"), 1u);
    ruqmQCacheDestroy(d);
    sfspStorePathFree(folder);
}

// A target object gone after the pair was queued, and one the store
// cannot describe: a message each in place of descriptors.
TEST_F(Stages, ATargetObjectThatCannotBeDescribedBecomesAMessage) {
    target_->StoreTable->ORDABuild = ordaBuildFailing;
    KRsfStorePath folder = pathOf(u"C:\\DATA");
    for (auto [code, type] : {std::pair{0x90271948u, uint32_t(rummMessageObjectDeleted)},
                              std::pair{0x9027195Eu, uint32_t(rummMessageTransferObject)}}) {
        ordaFailure = code;
        KRruqmQCacheHandle d = ruqmQCacheCreate(_smQCacheFreeFunc, target_);
        ruqmQCacheContainerSet(d, folder);
        entryAdd(d, u"big.bin", 3 << 20);
        entryAdd(d, u"other");
        EXPECT_TRUE(_smObjectToRegion_c(source_, 4, 6, d->ContainerID, 0));
        EXPECT_TRUE(waitFor([&] { return sentOf(type) == 1; })) << std::hex << code;
        EXPECT_EQ(thrownBy([&] { ruqmQCacheEntryGet(d, 0); }), uint32_t(ruqmErrorDeleted));
        ruqmQCacheDestroy(d);
    }
    std::lock_guard lock(sentMutex);
    for (auto& m : sent) EXPECT_EQ(m.Container, 4u);
    sfspStorePathFree(folder);
}

// A pass whose work leaves the received QCache or ORDA in its entry (as a
// cancelled task's pass does): the entry's release frees them (the asan
// preset's leak check sees any that is left).
void counted(_smStagePass&) { ++entered; }
TEST_F(Stages, ReceivedRecordsLeftInAnEntryAreFreedWithIt) {
    _smStageWorkSet(_smRegionAnalysisStage, counted);
    _smStageWorkSet(_smObjectAnalysisStage, counted);
    KRsfORDA orda = sfORDAAlloc();
    for (uint32_t i = 0; i < 3; ++i) _smRegionsAnalyze_c(target_, &target_->TaskParams.TaskID, 1, i, orda);
    sfORDAFree(orda);
    KRsfStorePath folder = pathOf(u"C:\\DATA");
    KRruqmQCacheHandle d = ruqmQCacheCreate(_smQCacheFreeFunc, target_);
    ruqmQCacheContainerSet(d, folder);
    entryAdd(d, u"a");
    _smObjectsAnalyze_c(target_, &target_->TaskParams.TaskID, 7, d->ContainerID, d);
    EXPECT_TRUE(waitFor([] { return entered == 4; }));
    ruqmQCacheDestroy(d);
    sfspStorePathFree(folder);
}

// A store without a queue-cache transfer, sending object by object: a
// name the channel cannot carry is refused as the file-transfer channel
// refuses it, naming the object; a file whose read fails fails as a read.
std::vector<std::u16string> transferred;
void transferRefusing(sfPolicySpec, KRsfStorePath object, uint32_t, uint32_t) {
    const std::u16string name = sfspVolumePathGet(object);
    transferred.push_back(name);
    if (name.size() > 259) {
        gseaAttachText(KRgseaFileName, name);
        THROW(csErrorNameTooLong);
    }
    if (name.ends_with(u"unread")) THROW(0x902F2505);
}

// The source's objects sent one after another, one of them with a name no
// transfer carries and one whose read fails: every object is tried once
// and the QCache is settled (the synchronization goes on); the long name
// is a status of the job, once, with the name, and no error of the task
// (which would restart the job, only to meet it again); the failed read
// is the task's error, whose restart sends it again.
TEST_F(Stages, AnObjectNoTransferCarriesIsAStatusOfTheJobAndTheRestGoOn) {
    transferred.clear();
    source_->StoreTable->TransferQCache = nullptr;
    source_->StoreTable->TransferObject = transferRefusing;
    KRsfStorePath folder = pathOf(u"C:\\DATA");
    KRruqmQCacheHandle s = ruqmQCacheCreate(_smQCacheFreeFunc, source_);
    ruqmQCacheContainerSet(s, folder);
    const std::u16string longName(260, u'n');
    for (const std::u16string& n : {std::u16string(u"a"), longName, std::u16string(u"unread"), std::u16string(u"z")})
        entryAdd(s, n);
    __smoaQCacheTransferStart(source_, s, FALSE);
    EXPECT_FALSE(ruqmQCacheIsLive(s));
    const std::u16string longPath = u"C:\\DATA\\" + longName;
    EXPECT_EQ(transferred, (std::vector<std::u16string>{u"C:\\DATA\\a", longPath, u"C:\\DATA\\unread", u"C:\\DATA\\z"}));

    ASSERT_TRUE(waitFor([] { return reports.errors(0x902E241A) >= 1; }));
    EXPECT_EQ(reports.krError(0x902E241A), 0x902F2505u);
    const KRecJobDescriptorStruct* job = &source_->TaskParams.U.Replication.JobDescriptor;
    EXPECT_EQ(ecsmtest::storedCount(job, csErrorNameTooLong), 1u);
    ecsmtest::Status left = ecsmtest::newestStored(job, csErrorNameTooLong);
    const std::u16string said = gseaErrorStringGet(left.code, &left.info);
    EXPECT_NE(said.find(longPath + u" was not sent: its name is longer than the 259 characters"), std::u16string::npos)
        << kr::toOs(said);
    // The report of the task's error has run: nothing else came.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(reports.errors(0x902E241A), 1u);
    EXPECT_EQ(reports.errors(csErrorNameTooLong), 0u);
    sfspStorePathFree(folder);
}

}  // namespace

namespace {

// What the container processor's listing found of its folder's scan record
// when it opened (0: none), and the time just before the pass began.
uint64_t scanSeenAtListing = 0;
bool listingOpened = false;
sfFindHandle findOpenSeeingScanRecord(KRsfStorePath scanPath, oqQualHandle, sfFindOptions, uint32_t, BOOLEAN*,
                                      sfPolicySpec spec) {
    // The task's own walk lists its roots meanwhile: only the folder of
    // the test's pass counts.
    const char16_t* folder = sfspVolumePathGet(scanPath);
    if (!folder || std::u16string_view(folder) != u"C:\\DATA") THROW(0x90271912);
    listingOpened = true;
    // The record is looked up by a path inside the folder, as the data
    // source looks up a renamed object's new folder.
    const std::u16string inside = std::u16string(folder) + u"\\renamed";
    KRsfStorePath child = pathOf(inside);
    __ssscDirScannedTableEntry node = nullptr;
    if (scDirScannedFind(static_cast<__tmpmPolicySpec>(spec), child, &node) && node) scanSeenAtListing = node->ScanTime;
    sfspStorePathFree(child);
    THROW(0x90271912);
}

}  // namespace

// A rename within a folder while the folder is listed can leave both of
// the object's names out of the listing; the data source then sends the
// object with its rename only if the folder counts as listed from before
// the rename. So the folder's scan record, with the time its listing
// began, is there before the listing is read.
TEST_F(Stages, AFoldersScanRecordIsThereBeforeItsListingIsRead) {
    scanSeenAtListing = 0;
    listingOpened = false;
    source_->StoreTable->FindOpen = findOpenSeeingScanRecord;
    const std::u16string name = u"C:\\DATA";
    const uint16_t chars = static_cast<uint16_t>(name.size() + 1);
    std::vector<uint8_t> container(sfFindResultsSize(chars));
    auto* r = reinterpret_cast<sfFindResults*>(container.data());
    r->LongName.Type = NTVolumeRooted;
    r->LongName.NameLength = chars;
    r->LongName.MaximumLength = chars;
    std::memcpy(r->LongName.Name, name.c_str(), 2 * chars);
    _smListEntry* e = smListEntryMake(_smContainerWalkStage, _smListEntryWork, source_, 0, container.data(),
                                      static_cast<uint16_t>(container.size()));
    e->U.ContainerWalk.Container = reinterpret_cast<sfFindResults*>(e + 1);  // as a stage thread takes it
    uint64_t before = 0;
    pidt64BitTimeGet(&before);
    _smStagePass pass{_smContainerWalkStage, 0, e, source_, smMemoryOf(source_),
                      ruqmQCacheCreate(_smQCacheFreeFunc, source_), false};
    const _smStageWorkFunc work = _smStageWorkGet(_smContainerWalkStage);
    ASSERT_NE(work, nullptr);
    EXPECT_EQ(thrownBy([&] { work(pass); }), 0x90271912u);
    EXPECT_TRUE(listingOpened);
    EXPECT_GE(scanSeenAtListing, before) << "the folder had no scan record when its listing opened";
    smListEntryRelease(_smContainerWalkStage, e);
}
