// A restore through the Holdfast store's own transfer slots and a real
// file-transfer connection on loopback: cached objects of a scratch catalog
// leave their cache files, cross the channel as restore transfers and
// arrive whole at their destinations, each with its last-written time from
// the catalog; the restore's end reaches the other side after them. The
// receiving side is the channel's recording store.
#include <gtest/gtest.h>

#include <map>

#include "base/pi/pim.h"
#include "service/cs/csffx_test_env.h"
#include "service/im/iminit_rows.h"
#include "service/rm/rm_internal.h"
#include "service/store/hx/hx.h"
#include "service/store/nt/ntfot.h"
#include "service/store/sc/sssc.h"
#include "service/tm/tm.h"
#include "service/vm/vmao_test_env.h"

namespace {

__tmpmPolicySpec theSpec = nullptr;
std::mutex errorsMutex;
std::vector<uint32_t> errors;  // what the restore reported to its job
std::map<std::u16string, uint64_t> writtenTimes;  // the last-written time each restore named, by destination

class HxRestore : public VmObjects {
protected:
    std::string settings() override {
        port_ = ffxtest::freePort();
        return VmObjects::settings() + "[Communications]\nFFXPort=" + std::to_string(port_) + "\n";
    }
    void SetUp() override {
        VmObjects::SetUp();
        rmInitialize();
        hooks_ = rmReportHooks;
        errors.clear();
        rmReportHooks = {[](KRtmTaskID, uint32_t code, __gseaInfo*) {
                             std::lock_guard g(errorsMutex);
                             errors.push_back(code);
                         },
                         [](KRtmTaskID, uint32_t, BOOLEAN) {}, [](KRtmTaskID) { return theSpec; }};
        csInit1();
        ffxtest::storeInstall();
        // The restore task sends from the Holdfast store's queue; every
        // other task is the recording receiver's.
        csHooks.tmPolicySpecGet = [](KRtmTaskIDStruct* t) -> void* {
            static int receiver = 0;
            if (theSpec && tmTaskIDCompare(t, &theSpec->TaskParams.TaskID)) return theSpec;
            return &receiver;
        };
        csHooks.tmPolicySpecGetRegardless = csHooks.tmPolicySpecGet;
        csHooks.policyTaskID = [](void* spec) -> const KRtmTaskIDStruct* {
            return &static_cast<__tmpmPolicySpec>(spec)->TaskParams.TaskID;
        };
        csHooks.policyStoreTable = [](void* spec) { return spec == theSpec ? &sender_ : &receiver_; };
        receiver_ = *ffxtest::storeTable();
        writtenTimes.clear();
        receiver_.RestoreValidateAndRename = [](KRtmTaskID, char16_t* destination, uint32_t low, uint32_t high,
                                                KRpsJobParamsStruct*) -> BOOLEAN {
            std::lock_guard g(errorsMutex);
            writtenTimes[destination] = uint64_t{high} << 32 | low;
            return TRUE;
        };
        sender_ = {};
        sender_.ObjectOpen = [](__csObjectIDStruct* object, uint32_t* flags, uint32_t* type) -> sfFOTEntry {
            return ssscftObjectOpen(theSpec, object->FileID, flags, type);
        };
        sender_.ObjectDataGet = ssscftObjectDataGet;
        sender_.ObjectClose = ssscftObjectClose;
        piscListen(kr::u16(std::to_string(port_)).c_str(), __csFileReceiveThread);
        pair_ = ffxtest::selfPairMake();
        ASSERT_TRUE(ffxtest::transmitStart(pair_.a));
        ASSERT_TRUE(ffxtest::transmitStart(pair_.b));
        ASSERT_TRUE(ffxtest::within(
            5000, [&] { return pair_.a.sc->bIsReceiveThreadAlive && pair_.b.sc->bIsReceiveThreadAlive; }));

        spec_ = static_cast<__tmpmPolicySpec>(pimCalloc(1, sizeof(__tmpmPolicySpecStruct)));
        spec_->TaskParams.TaskID.TaskType = KRtmTaskTypeDS;
        spec_->TaskParams.TaskID.U.Holdfast.PolicyID = 7;
        spec_->TaskParams.Parameters.jobtype = KRecjcRestoreType;
        spec_->StoreTag = sfHXFileStore;
        KRpsRestoreParamsStruct& r = spec_->TaskParams.Parameters.U.restore;
        r.ViewTime = cmStampLatest;
        kr::u16copy(r.OriginalServer, 128, u"SRV");
        restored_ = kr::fs::fromOs(root() + "/restored");
        kr::u16copy(r.RedirectionPath, 260, restored_.c_str());
        r.Flags = 0x10;
        // The store's own restore slots, not stand-ins.
        table_.RestoreObject = sshxftRestoreObject;
        table_.RestoreComplete = sshxftRestoreComplete;
        spec_->StoreTable = &table_;
        spec_->TaskCompleteFunc = [](KRtmTaskID) {};
        rmroTaskMemoryInit(&spec_->ComponentMemory.Holdfast.RestoreMemory);
        // The half of the job that talks to the server being restored: the
        // store's slots queue and send under its identity.
        half_ = static_cast<__tmpmPolicySpec>(pimCalloc(1, sizeof(__tmpmPolicySpecStruct)));
        half_->TaskParams.TaskID = ffxtest::task(41);
        half_->TaskParams.Parameters = spec_->TaskParams.Parameters;
        half_->StoreTag = sfHXFileStore;
        half_->StoreTable = &table_;
        hxPolicyMemInit(half_, TRUE);
        half_->TaskParams.U.Replication.PartnerHandle = &pair_.a.session;
        theSpec = half_;
    }
    void TearDown() override {
        if (spec_) {
            rmroRestoreCancel(spec_);
            rmroTaskMemoryFree(&spec_->ComponentMemory.Holdfast.RestoreMemory);
        }
        ffxtest::partnerEnd(pair_.a);
        ffxtest::partnerEnd(pair_.b);
        piscListenStop(kr::u16(std::to_string(port_)).c_str());
        EXPECT_EQ(cmtest::thrownBy([] { csDeInit1(); }), 0u);
        ffxtest::hooksClear();
        theSpec = nullptr;
        if (half_) {
            hxPolicyMemDeinit(half_, TRUE);
            pimFree(half_);
        }
        if (spec_) pimFree(spec_);
        rmReportHooks = hooks_;
        rmDeinitialize();
        VmObjects::TearDown();
    }
    // A file of the Holdfast store with its data in a disk-cache slot.
    void file(const char16_t* path, const std::string& data) {
        cachedFile(path, data);
    }
    bool run() {
        _rmroROLStruct* rol = spec_->ComponentMemory.Holdfast.RestoreMemory.ROLHandle;
        rmroRestoreProcessingStart(spec_);
        for (int i = 0; i < 1000; ++i)
            if (rol->ProcessingDone.waitFor(std::chrono::milliseconds(20))) return true;
        return false;
    }

    std::u16string restored_;  // the redirection, a folder of this server's volume
    uint16_t port_ = 0;
    ffxtest::SelfPair pair_;
    __tmpmPolicySpec spec_ = nullptr, half_ = nullptr;
    sfStoreTableStruct table_{};
    rmReportHooksStruct hooks_{};
    static inline sfStoreTableStruct sender_{}, receiver_{};
};

TEST_F(HxRestore, CachedObjectsCrossTheConnectionWholeToTheirDestinations) {
    std::string big(200000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 131) >> 3);
    const std::map<std::u16string, std::string> files = {
        {restored_ + u"\\Data\\a.txt", "alpha"},
        {restored_ + u"\\Data\\sub\\big.bin", big},
    };
    file(u"\\\\SRV\\C:\\Data\\a.txt", "alpha");
    file(u"\\\\SRV\\C:\\Data\\sub\\big.bin", big);
    ASSERT_TRUE(run());
    ffxtest::Store& s = ffxtest::store();
    ASSERT_TRUE(ffxtest::within(10000, [&] {
        std::lock_guard g(s.m);
        size_t ended = 0;
        for (const auto& r : s.received) ended += r.ended && files.count(r.destination);
        return ended == files.size();
    }));
    std::lock_guard g(s.m);
    std::map<std::u16string, std::string> arrived;
    for (const auto& r : s.received)
        if (files.count(r.destination)) arrived[r.destination] = ffxtest::unpackaged(r.bytes);
    EXPECT_EQ(arrived, files);
    EXPECT_TRUE(s.taskErrors.empty());
    // The restore's end crossed too, after its objects.
    EXPECT_EQ(s.taskCompletes, 1);
    std::lock_guard e(errorsMutex);
    EXPECT_TRUE(errors.empty());
    // Each object's last-written time from the catalog goes with it.
    EXPECT_EQ(writtenTimes, (std::map<std::u16string, uint64_t>{{restored_ + u"\\Data\\a.txt", 1234},
                                                                 {restored_ + u"\\Data\\sub\\big.bin", 1234}}));
}

}  // namespace
