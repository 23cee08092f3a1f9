// A hive's round trip in one process: the protection thread saves the
// machine keys under the backup folder and sends each as a hive object to
// a target half with a registry mapping, where it lands at the mapping's
// root under the key's own name; a restore sends the landed file back
// into the backup folder, rgLoadKeys schedules it and the next start puts
// it in force.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/fs/krfs.h"
#include "platform/registry/krregistry.h"
#include "service/rg/rg_internal.h"
#include "service/store/nt/nt_test_env.h"
#include "service/store/nt/ntfot.h"
#include "service/store/sc/sssc.h"

namespace fs = std::filesystem;
using kr::reg::Hive;
using kr::reg::Root;
using kr::reg::Value;

namespace {

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Packages the object in the send buffers' size into a receiving entry.
void carry(ssscftEntry out, ssscftEntry in) {
    std::vector<uint8_t> buffer(65528);
    uint32_t status = sfFOTProcessingStatusMoreData, put = 0;
    for (int rounds = 0; status != sfFOTProcessingStatusEnd && rounds < 1000; ++rounds) {
        uint32_t used = 0;
        ssscftObjectDataGet(out, buffer.data(), static_cast<uint32_t>(buffer.size()), &used, &status);
        if (used) ssscftObjectDataPut(in, buffer.data(), used, &put);
    }
    ASSERT_EQ(put, uint32_t{sfFOTProcessingStatusEnd});
    ASSERT_EQ(in->State, uint32_t{__ssscftStateXfrComplete});
}

class HiveRoundTrip : public NtStoreTest {
protected:
    void SetUp() override {
        NtStoreTest::SetUp();
        // The installation's registry folder is on the source volume S:.
        std::ofstream(root() + "/etc/QBSVC.INI")
            << "[Registry Service]\nTempDir=" << src_ << "/WINNT/$KRRegistryBackup$\nSaveDir=" << src_
            << "/WINNT/$KRRegistrySaved$\n";
        rgInitialize();
        registry_ = sfspStorePathCreate(NTVolumeRooted, u"T:\\HIVES\\", nullptr, nullptr);
        mapped_.RegistryMapping = registry_;
        source_ = spec(TRUE);
        target_ = spec(FALSE);
        ntmsMappingObjectDestroy(target_->ComponentMemory.Replication.MappingObject);
        target_->ComponentMemory.Replication.MappingObject = ntmsMappingObjectCreate(&mapped_);
        transfers_ = {};
        transfers_.TransferObject = send;
        source_->StoreTable = &transfers_;
        current = this;
    }
    void TearDown() override {
        current = nullptr;
        rgDeinitialize();
        NtStoreTest::TearDown();
        sfspStorePathFree(registry_);
    }
    // The store's transfer of one object to the target half, placed where
    // the play puts a completed object: the mapped source path.
    static void send(sfPolicySpec spec, KRsfStorePath object, uint32_t type, uint32_t) {
        static uint32_t fileID = 0;
        const std::u16string path = sfspVolumePathGet(object);
        ++fileID;
        ssscftObjectSendEntryCreate(spec, fileID, type, path.c_str(), FALSE);
        ssscftEntry out = ssscftObjectOpen(spec, fileID, nullptr, nullptr);
        ssscftEntry in = ssscftObjectCreate(current->target_, fileID, type, path.c_str(), nullptr, 0, FALSE, FALSE, 0);
        carry(out, in);
        std::u16string placed;
        ntmsPathMapText(path, static_cast<const ntmsMappingObject*>(
                                  current->target_->ComponentMemory.Replication.MappingObject),
                        &placed, nullptr);
        ssscftStagedObjectPlace(in, placed);
        ssscftObjectClose(out);
        ssscftObjectClose(in);
    }

    static inline HiveRoundTrip* current = nullptr;
    KRsfStorePath registry_ = nullptr;
    KRpsStorepathMappingTableStruct mapped_{};
    sfStoreTableStruct transfers_{};
    __tmpmPolicySpec source_ = nullptr, target_ = nullptr;
};

TEST_F(HiveRoundTrip, SavedSentRestoredAndInForceAtTheNextStart) {
    Hive machine(Root::LocalMachine);
    ASSERT_EQ(machine.setValue(u"SOFTWARE\\Vendor", u"Colour", Value::sz(u"blue"), true), kr::reg::Status::Ok);
    const std::string exported = root() + "/software.export";
    ASSERT_EQ(machine.exportKey(u"SOFTWARE", exported), kr::reg::Status::Ok);

    // Save and send: the protection thread against the transfer above.
    rgPolicyMemInitialize(source_, TRUE);
    rgProtectStart(source_);
    krtest::within(10000, [&] { return fs::exists(dst_ + "/HIVES/WINNT/SOFTWARE"); });
    rgProtectCancel(source_);
    const std::string landed = dst_ + "/HIVES/WINNT/SOFTWARE";
    ASSERT_TRUE(fs::exists(landed));
    EXPECT_EQ(fileText(landed), fileText(exported));
    EXPECT_TRUE(fs::is_empty(rgTempDirGet()));

    // The live key changes; the restore brings the landed copy back into
    // the backup folder under a unique name, as a save would name it.
    ASSERT_EQ(machine.setValue(u"SOFTWARE\\Vendor", u"Colour", Value::sz(u"red"), true), kr::reg::Status::Ok);
    __tmpmPolicySpec restore = spec(FALSE);
    ssscftObjectSendEntryCreate(target_, 99, sfTTypeHive, u"T:\\HIVES\\WINNT\\SOFTWARE", FALSE);
    ssscftEntry out = ssscftObjectOpen(target_, 99, nullptr, nullptr);
    ssscftEntry in = ssscftObjectCreate(restore, 99, sfTTypeHive, u"T:\\HIVES\\WINNT\\SOFTWARE",
                                        u"S:\\WINNT\\$KRRegistryBackup$\\SOFTWAREq1w2e3", 0, FALSE, TRUE, 0);
    carry(out, in);
    ssscftObjectClose(out);
    rgLoadKeys(restore);
    EXPECT_EQ(ssscftQueueLength(&ssscPolicyMemGet(restore)->FOT), 0u);

    Value v;
    ASSERT_EQ(machine.getValue(u"SOFTWARE\\Vendor", u"Colour", v), kr::reg::Status::Ok);
    EXPECT_EQ(v.text, u"red");  // not before the next start
    rgDeinitialize();
    rgPendingReplacementsApply();
    ASSERT_EQ(machine.getValue(u"SOFTWARE\\Vendor", u"Colour", v), kr::reg::Status::Ok);
    EXPECT_EQ(v.text, u"blue");
}

}  // namespace
