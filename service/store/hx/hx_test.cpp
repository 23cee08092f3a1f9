// The Holdfast store type in one process over a scratch catalog: its table
// and settings, the task memory's refusal of a source side, and the finds
// over objects in memory (result sizes, properties, security checksum,
// container status, the store's root, refusals).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/pi/pim.h"
#include "platform/text/krtext.h"
#include "service/store/hx/hx.h"
#include "service/store/sc/sssc.h"
#include "service/tm/tmpm.h"
#include "service/vm/vmao_test_env.h"
#include "tests/support/krbase_env.h"

namespace {

using krtest::thrownBy;

struct Found {
    uint32_t used, flags, attributes, checksum;
    uint64_t size;
    bool security;
};

class HxStore : public VmObjects {
protected:
    void SetUp() override {
        VmObjects::SetUp();
        ssscInitialize();
        ASSERT_EQ(thrownBy([] { hxInitialize(); }), 0u);
    }
    void TearDown() override {
        hxDeinitialize();
        ssscDeinitialize();
        VmObjects::TearDown();
    }
    // An object with properties (size `size`) and, when given, a descriptor.
    void object(const char16_t* path, int64_t size, const std::string& security = {},
                vmObjectType type = vmObjectTypeOrdinary) {
        _vmObjectHandle h = open(path, type);
        ASSERT_TRUE(vmaoReserve(h, vmReserveTypeModify, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
        KRsfPropertiesPackage p{};
        p.Attributes = type == vmObjectTypeContainer ? 0x10 : 0x20;
        p.DefaultStreamSize = size;
        p.LastWrittenTime.dwLowDateTime = 77;
        p.StoreInfo = 1;
        vmaoObjectDataSet(h, &p, security.empty() ? nullptr : security.data(), uint32_t(security.size()));
        vmaoRelease(h);
    }
    // Every result of a find below `path` by name.
    std::map<std::u16string, Found> find(const char16_t* path, sfFindOptions options, uint32_t* code = nullptr) {
        std::map<std::u16string, Found> out;
        KRsfStorePath p = sfspStorePathCreate(NTSystemRooted, path, nullptr, nullptr);
        sfFindHandle f = hxsmFindOpen(p, nullptr, options, cmStampLatest, nullptr, nullptr);
        std::vector<uint8_t> buffer(4096);
        auto* r = reinterpret_cast<sfFindResults*>(buffer.data());
        const uint32_t thrown = thrownBy([&] {
            uint32_t used = 0, budget = 1000;
            for (BOOLEAN more = hxsmFindFirst(f, r, uint32_t(buffer.size()), &used, &budget); more;
                 more = hxsmFindNext(f, r, uint32_t(buffer.size()), &used, &budget)) {
                if (used == 0) continue;
                out[r->LongName.Name] = {used, r->Flags, r->Attributes, r->SecInfoChecksum, r->Size,
                                         (r->Flags & sfFindSecurityInfo) != 0};
            }
        });
        hxsmFindClose(f);
        sfspStorePathFree(p);
        if (code) *code = thrown;
        else EXPECT_EQ(thrown, 0u);
        return out;
    }
};

TEST_F(HxStore, TableSettingsAndTaskMemory) {
    sfStoreTable t = sfStoreTableGet(sfHXFileStore);
    EXPECT_EQ(t->PolicyMemInit, hxPolicyMemInit);
    EXPECT_EQ(t->FindNext, hxsmFindNext);
    EXPECT_EQ(t->MappingObjectCreate(nullptr), nullptr);
    EXPECT_EQ(thrownBy([&] { t->JournalEntryPreprocess(nullptr, nullptr); }), hxErrorSourceSide);
    EXPECT_EQ(sshxSettingsGet().OLMWaitMaxTime, 3600u * 1000);
    EXPECT_EQ(sshxSettingsGet().OLMReservationWaitTime, 10u * 1000);
    EXPECT_TRUE(sshxOrphanIORestartGet());
    EXPECT_NE(hxdsScreenGet(), nullptr);
    EXPECT_NE(hxssScreenGet(), nullptr);

    // A destination, or a restore's source; never a replication source.
    struct Case {
        BOOLEAN source;
        uint32_t jobType;
        uint32_t code;
    } cases[] = {{FALSE, 1, 0}, {TRUE, 7, 0}, {TRUE, 11, 0}, {TRUE, 13, 0}, {TRUE, 1, hxErrorSourceSide}};
    for (const Case& c : cases) {
        auto* s = static_cast<__tmpmPolicySpec>(pimCalloc(1, sizeof(__tmpmPolicySpecStruct)));
        s->TaskParams.TaskID.TaskType = KRtmTaskTypeRS;
        s->TaskParams.U.Replication.SourceName = u"SRV";
        s->TaskParams.Parameters.jobtype = c.jobType;
        s->StoreTag = sfHXFileStore;
        EXPECT_EQ(thrownBy([&] { hxPolicyMemInit(s, c.source); }), c.code) << c.jobType;
        if (c.code == 0) {
            EXPECT_EQ(hxPolicyMemGet(s)->DCVolumeRoot, nullptr);
            hxPolicyMemGet(s)->DCVolumeRoot = sfspStorePathCreate(NTVolumeRooted, u"C:\\x", nullptr, nullptr);
            hxPolicyMemDeinit(s, c.source);
        }
        pimFree(s);
    }

    // The shutdown leaves the store front's common slots.
    hxDeinitialize();
    EXPECT_EQ(t->PolicyMemInit, ssscPolicyMemInit);
    EXPECT_EQ(t->FindNext, nullptr);
    hxInitialize();
}

// The file-transfer channel creates, fills and closes a received object
// through its task's table: the Holdfast table carries the common transfer
// code, which the NT store's start puts into its own table (here standing
// ready before the Holdfast store starts, in the service's order).
TEST_F(HxStore, ReceivedObjectsReachTheCommonTransferCode) {
    sfStoreTable nt = sfStoreTableGet(sfNTFileStore);
    const sfStoreTableStruct saved = *nt;
    nt->ObjectOpen = [](__csObjectIDStruct*, uint32_t*, uint32_t*) -> sfFOTEntry { return nullptr; };
    nt->ObjectCreate = [](__csObjectIDStruct*, uint32_t, const char16_t*, const char16_t*, uint32_t, BOOLEAN,
                          BOOLEAN, uint32_t) -> sfFOTEntry { return nullptr; };
    nt->ObjectDataGet = [](sfFOTEntry, void*, uint32_t, uint32_t*, uint32_t*) {};
    nt->ObjectDataPut = [](sfFOTEntry, const void*, uint32_t, uint32_t*) {};
    nt->ObjectClose = [](sfFOTEntry) {};
    nt->RegistryProtectComplete = [](sfPolicySpec) -> BOOLEAN { return TRUE; };
    nt->FOTObjectScan = [](const void*, uint32_t) -> BOOLEAN { return TRUE; };
    hxDeinitialize();
    hxInitialize();
    const sfStoreTable t = sfStoreTableGet(sfHXFileStore);
    EXPECT_NE(t->ObjectCreate, nullptr);
    EXPECT_EQ(t->ObjectOpen, nt->ObjectOpen);
    EXPECT_EQ(t->ObjectCreate, nt->ObjectCreate);
    EXPECT_EQ(t->ObjectDataGet, nt->ObjectDataGet);
    EXPECT_EQ(t->ObjectDataPut, nt->ObjectDataPut);
    EXPECT_EQ(t->ObjectClose, nt->ObjectClose);
    EXPECT_EQ(t->RegistryProtectComplete, nt->RegistryProtectComplete);
    EXPECT_EQ(t->FOTObjectScan, nt->FOTObjectScan);
    // A restore's destination check is the NT store's alone.
    EXPECT_EQ(t->RestoreValidateAndRename, nullptr);
    *nt = saved;
}

TEST_F(HxStore, FindResults) {
    object(u"\\\\SRV\\C:\\a", 0, {}, vmObjectTypeContainer);
    object(u"\\\\SRV\\C:\\a\\abcde", 12345);
    object(u"\\\\SRV\\C:\\a\\secured.txt", 9, "DESCRIPTOR");
    object(u"\\\\SRV\\C:\\a\\sub", 0, {}, vmObjectTypeContainer);
    object(u"\\\\SRV\\C:\\a\\sub\\inner", 0, {}, vmObjectTypeContainer);
    object(u"\\\\SRV\\C:\\a\\files", 0, {}, vmObjectTypeContainer);
    object(u"\\\\SRV\\C:\\a\\files\\f", 1);

    auto all = find(u"\\\\SRV\\C:\\a", 0x80 | sfGetContainerStatus);
    ASSERT_EQ(all.size(), 4u);
    // 56 + 2 x 6, no security.
    const Found& five = all[u"abcde"];
    EXPECT_EQ(five.used, 68u);
    EXPECT_EQ(five.size, 12345u);
    EXPECT_EQ(five.attributes, 0x20u);
    EXPECT_EQ(five.checksum, 0xFFFFFFFFu);
    EXPECT_EQ(five.flags, uint32_t(sfFindChecksumValid | sfFindStoreInfo));
    const Found& secured = all[u"secured.txt"];
    const char descriptor[] = "DESCRIPTOR";
    EXPECT_EQ(secured.checksum, ~0u ^ [&] {
        uint32_t crc = 0xFFFFFFFF;
        for (size_t i = 0; i < 10; ++i) {
            crc ^= uint8_t(descriptor[i]);
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
        }
        return crc;
    }());
    EXPECT_FALSE(secured.security);
    EXPECT_EQ(all[u"sub"].flags & (sfFindContainer | sfFindHasContents), uint32_t(sfFindContainer | sfFindHasContents));
    // As on the NT store, "has contents" means sub-folders.
    EXPECT_EQ(all[u"files"].flags & (sfFindContainer | sfFindHasContents), uint32_t(sfFindContainer));

    // The descriptor behind the name, 4-aligned.
    all = find(u"\\\\SRV\\C:\\a", sfGetSecurityInfo);
    EXPECT_TRUE(all[u"secured.txt"].security);
    EXPECT_EQ(all[u"secured.txt"].used, ((56u + 2 * 12 + 3) & ~3u) + 10);
    EXPECT_EQ(all[u"abcde"].used, 68u);

    // The store's root: the protected systems, names only.
    all = find(u"", 0x80 | sfGetSecurityInfo | sfGetContainerStatus);
    ASSERT_EQ(all.count(u"SRV"), 1u);
    EXPECT_EQ(all[u"SRV"].flags, uint32_t(sfFindRootEntry | sfFindContainer | sfFindHasContents));
    EXPECT_FALSE(all[u"SRV"].security);
}

TEST_F(HxStore, FindRefusals) {
    object(u"\\\\SRV\\C:\\a\\abcde", 1);
    uint32_t code = 0;
    {
        // A path the synchronization of a new policy scans first: refused
        // plainly, no assertion of the error layer.
        krtest::ScreenCapture capture;
        find(u"\\\\SRV\\C:\\nothere", 0, &code);
        EXPECT_EQ(capture.text().find("WITHIN A CATCH"), std::string::npos) << capture.text();
    }
    EXPECT_EQ(code, hxErrorNotInCatalog);

    // A buffer a byte short: the size needed rides with the error.
    KRsfStorePath p = sfspStorePathCreate(NTSystemRooted, u"\\\\SRV\\C:\\a", nullptr, nullptr);
    sfFindHandle f = hxsmFindOpen(p, nullptr, 0, cmStampLatest, nullptr, nullptr);
    std::vector<uint8_t> buffer(67);
    uint32_t used = 1, budget = 1000, needed = 0;
    TRY {
        hxsmFindFirst(f, reinterpret_cast<sfFindResults*>(buffer.data()), 67, &used, &budget);
    } CATCH {
        code = CATCH_CODE;
        needed = krtest::attachedNumber<uint32_t>(KRgseaBytes);
    } END
    EXPECT_EQ(code, hxErrorBufferSize);
    EXPECT_EQ(needed, 68u);
    hxsmFindClose(f);
    sfspStorePathFree(p);

    // Only system-rooted paths are walked.
    p = sfspStorePathCreate(NTVolumeRooted, u"C:\\a", nullptr, nullptr);
    EXPECT_EQ(thrownBy([&] { hxsmFindOpen(p, nullptr, 0, cmStampLatest, nullptr, nullptr); }), hxErrorScanPathType);
    sfspStorePathFree(p);
}

// A restore's object: nothing queued while the task is being cancelled;
// a request the file-transfer layer cannot send takes its entry off the
// queue again and fails.
TEST_F(HxStore, RestoreObjectQueuesOnlyWhatIsSent) {
    auto* spec = static_cast<__tmpmPolicySpec>(pimCalloc(1, sizeof(__tmpmPolicySpecStruct)));
    spec->TaskParams.TaskID.TaskType = KRtmTaskTypeRS;
    spec->TaskParams.Parameters.jobtype = 7;
    spec->StoreTag = sfHXFileStore;
    hxPolicyMemInit(spec, TRUE);
    KRsfStorePath from = sfspStorePathCreate(NTSystemRooted, u"C:\\r.txt", u"SRV", nullptr);
    KRsfStorePath to = sfspStorePathCreate(NTVolumeRooted, u"C:\\r.txt", nullptr, nullptr);
    KRsfPropertiesPackage p{};
    sfStoreTable t = sfStoreTableGet(sfHXFileStore);
    // With a caller that does not wait, the end it hears of: at once with
    // 0 when nothing is sent, never when the call throws.
    static std::vector<uint32_t> ends;
    ends.clear();
    const sfRestoreDoneFunc done = [](void*, uint32_t code, __gseaEAInfoStruct*) { ends.push_back(code); };
    for (const sfRestoreDoneFunc d : {sfRestoreDoneFunc{}, done}) {
        spec->CurrentStatus = tmpmPolicyStatusCanceling;
        EXPECT_EQ(thrownBy([&] { t->RestoreObject(spec, from, to, 0, &p, nullptr, d, nullptr); }), 0u);
        EXPECT_EQ(ssscftFirstEntryGet(spec), nullptr);
        spec->CurrentStatus = 0;
        // No partner to send it.
        EXPECT_NE(thrownBy([&] { t->RestoreObject(spec, from, to, 0, &p, nullptr, d, nullptr); }), 0u);
        EXPECT_EQ(ssscftFirstEntryGet(spec), nullptr);
    }
    EXPECT_EQ(ends, (std::vector<uint32_t>{0}));
    sfspStorePathFree(from);
    sfspStorePathFree(to);
    hxPolicyMemDeinit(spec, TRUE);
    pimFree(spec);
}

}  // namespace
