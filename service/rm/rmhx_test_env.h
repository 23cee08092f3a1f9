// Test support for restores through the Holdfast store's own transfer
// slots and a real file-transfer connection on loopback, in one process:
// cached objects of a scratch catalog (VmObjects), the restore manager
// sending them under the restore job's other half, and as the receiving
// side either the channel's recording store (HxRestore) or this server's
// own restore path writing real files (HxRestoreToFiles).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

#include "base/krle.h"
#include "base/pi/pim.h"
#include "driver/krjnl_fake.h"
#include "platform/fs/krnt.h"
#include "platform/root/krroot.h"
#include "service/cs/csffx_test_env.h"
#include "service/im/iminit_rows.h"
#include "service/rm/rm_internal.h"
#include "service/store/hx/hx.h"
#include "service/store/nt/nt.h"
#include "service/store/nt/ntfot.h"
#include "service/store/sc/sssc.h"
#include "service/tm/tm.h"
#include "service/tm/tm_test_env.h"
#include "service/vm/vmao_test_env.h"

namespace {

__tmpmPolicySpec theSpec = nullptr;
std::mutex errorsMutex;
std::vector<uint32_t> errors;  // what the restore reported to its job
std::map<std::u16string, uint64_t> writtenTimes;  // the last-written time each restore named, by destination

// Whether `t` is the sending half; without the task manager, which may
// have been started and stopped by an earlier test of the process.
bool isSender(const KRtmTaskIDStruct* t) {
    if (!theSpec) return false;
    const KRtmTaskIDStruct& s = theSpec->TaskParams.TaskID;
    return t->TaskType == s.TaskType && std::memcmp(&t->U, &s.U, sizeof s.U) == 0;
}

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
                         [](KRtmTaskID, uint32_t, BOOLEAN) {}, [](KRtmTaskID) { return theSpec; }, nullptr, nullptr};
        csInit1();
        ffxtest::storeInstall();
        // The restore task sends from the Holdfast store's queue; every
        // other task is the recording receiver's.
        csHooks.tmPolicySpecGet = [](KRtmTaskIDStruct* t) -> void* {
            static int receiver = 0;
            if (isSender(t)) return theSpec;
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
    // Runs the restore; false when it has not ended within `seconds`.
    bool run(int seconds = 20) {
        _rmroROLStruct* rol = spec_->ComponentMemory.Holdfast.RestoreMemory.ROLHandle;
        rmroRestoreProcessingStart(spec_);
        for (int i = 0; i < seconds * 50; ++i)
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

// The receiving side is this server's own: the task manager's hooks, the
// target half of a restore job and the NT store's transfer code, which
// write each object at its destination.
void jobNothing(KRtmTaskID) {}
void jobSync(KRtmTaskID, const uint8_t*) {}
std::vector<uint32_t> receiverErrors;  // what the receiving task reported to its job
void jobError(KRtmTaskID, uint32_t code, __gseaInfo*) {
    std::lock_guard g(errorsMutex);
    receiverErrors.push_back(code);
}
const ecjfCallbackTable kCallbacks{jobNothing, jobSync, jobError};
constexpr uint32_t kRestoring = 0x90271963, kFileRestored = 0x90271966, kFolderRestored = 0x90271967;

// Where a restore puts the objects: under a redirection with or without
// their folders, or back at their own paths (objects of a scratch volume).
struct Placement {
    const char* what;
    const char16_t* redirection;
    uint32_t flags;
    char16_t volume;     // the objects' volume on the server they came from
    const char* folder;  // where the objects of Data land, in the scratch volume T:
    bool keepsFolders;   // sub\big.bin keeps its folder
};

class HxRestoreToFiles : public HxRestore {
protected:
    virtual Placement placement() const = 0;
    void SetUp() override {
        HxRestore::SetUp();
        if (HasFatalFailure()) return;
        receiverErrors.clear();
        ssscInitialize();
        tmpmInitialize();
        tmInitialize();
        device_ = std::make_unique<KrJnlFakeServer>(kr::rootPath());
        ntStoreInitialize();
        std::filesystem::create_directories(root() + "/restored");
        kr::fs::volumeSet(u'T', root() + "/restored");
        KRpsRestoreParamsStruct& r = spec_->TaskParams.Parameters.U.restore;
        kr::u16copy(r.RedirectionPath, 260, placement().redirection);
        r.Flags = placement().flags;
        half_->TaskParams.Parameters = spec_->TaskParams.Parameters;
        job_ = tmtest::jobMake(7, FALSE, 100);
        job_->jobHistDescriptor.jobParams.U.restore.Flags = 0x104;  // overwrite, keep the structure
        task_ = tmtest::idOf(job_);
        tmDestinationPrepare(&task_, job_.get(), &kCallbacks);
        // The store's slots send under the job's other half.
        half_->TaskParams.TaskID = task_;
        half_->TaskParams.TaskID.U.Replication.InstanceInfo ^= 1;
        csHooks.tmPolicySpecGet = [](KRtmTaskIDStruct* t) -> void* {
            return isSender(t) ? theSpec : tmPolicySpecGet(t);
        };
        csHooks.tmPolicySpecGetRegardless = csHooks.tmPolicySpecGet;
        csHooks.policyStoreTable = [](void* spec) {
            return spec == theSpec ? &sender_ : static_cast<__tmpmPolicySpec>(spec)->StoreTable;
        };
    }
    void TearDown() override {
        // The connection ends before the receiving task and its store go.
        if (spec_) {
            rmroRestoreCancel(spec_);
            rmroTaskMemoryFree(&spec_->ComponentMemory.Holdfast.RestoreMemory);
            pimFree(spec_);
            spec_ = nullptr;
        }
        ffxtest::partnerEnd(pair_.a);
        ffxtest::partnerEnd(pair_.b);
        TRY { tmCancel(&task_); }
        CATCH {}
        END
        tmDeinitialize();
        tmpmDeinitialize();
        ntStoreDeinitialize();
        device_.reset();
        sfStoreTableSet(sfNTFileStore, nullptr);
        ssscDeinitialize();
        job_.reset();
        kr::fs::volumesReset();
        HxRestore::TearDown();
    }
    // Gives the cached object at `path` the properties and the security
    // (owner, group, mode) the journal would have brought.
    // A folder (`folder`) is described as the Holdfast play keeps one.
    void describe(const char16_t* path, uint64_t size, uint64_t written, uint32_t mode, bool folder = false) {
        _vmObjectHandle h = open(path, folder ? vmObjectTypeContainer : vmObjectTypeOrdinary);
        ASSERT_TRUE(vmaoReserve(h, vmReserveTypeModify, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
        KRsfPropertiesPackage p{};
        p.Attributes = folder ? 0x30 : 0x20;
        p.DefaultStreamSize = int64_t(size);
        p.LastWrittenTime = {uint32_t(written), uint32_t(written >> 32)};
        p.CreationTime = p.LastAccessedTime = p.ChangedTime = p.LastWrittenTime;
        std::vector<uint8_t> blob(kr::nt::kSecurityBlobHead);
        kr::le::put32(blob.data(), kr::nt::kSecurityBlobVersion);
        kr::le::put32(blob.data() + 4, 7);
        kr::le::put32(blob.data() + 8, ::getuid());
        kr::le::put32(blob.data() + 12, ::getgid());
        kr::le::put32(blob.data() + 16, mode);
        vmaoObjectDataSet(h, &p, blob.data(), uint32_t(blob.size()));
        vmaoRelease(h);
    }

    std::unique_ptr<KrJnlFakeServer> device_;
    tmtest::Job job_;
    KRtmTaskIDStruct task_{};
};

}  // namespace
