// Objects sent whole into a Holdfast task (Fast Object Transfer into
// protection slots) and the play's entries that store them.
#include <gtest/gtest.h>

#include <filesystem>

#include "service/store/hx/hxplay_test_env.h"
#include "service/store/hx/hxxfer.h"
#include "service/store/nt/ntds.h"
#include "service/store/nt/ntfot.h"

namespace {

// The transfer code reached as the NT store's start would register it.
class HxXfer : public HxPlay {
protected:
    void SetUp() override {
        HxPlay::SetUp();
        ntdsEntryPointsSet(&points);
    }
    void TearDown() override {
        ntdsEntryPointsSet(nullptr);
        HxPlay::TearDown();
    }
    static constexpr ntdsEntryPointsStruct points{nullptr, nullptr, nullptr, nullptr, ntfotXfrCompletePlay, nullptr,
                                                  ssscftObjectClose, ntfotAbandonedRelease, ntfotObjectAwaited};
};

// Objects sent whole: each is received straight into a new protection
// slot, which becomes the object's data when the play takes it (the
// synchronization's transferred entry, a rename into the policy); a failed
// one gives its slot back and the store keeps what it had.
TEST_F(HxXfer, ReceivedObjectsGoIntoSlotsAndBecomeTheirObjects) {
    const auto record = [](uint32_t type, std::u16string name, std::string data) {
        std::string r(12 + (name.empty() ? 0 : (name.size() + 1) * 2) + data.size(), '\0');
        auto* b = reinterpret_cast<uint8_t*>(r.data());
        kr::le::put32(b, type);
        kr::le::put32(b + 4, uint32_t(data.size()));
        kr::le::put32(b + 8, name.empty() ? 0 : uint32_t((name.size() + 1) * 2));
        for (size_t i = 0; i < name.size(); ++i) kr::le::put16(b + 12 + 2 * i, name[i]);
        std::copy(data.begin(), data.end(), r.end() - data.size());
        return r;
    };
    const uint64_t written = nt::fileTimeFromUnix(1650000000, 0);
    const auto object = [&](const std::string& data) {
        std::string p(ssscftPropertiesLength, '\0');
        auto* b = reinterpret_cast<uint8_t*>(p.data());
        kr::le::put32(b, 0x80);  // normal: archive once stored
        kr::le::put64(b + 24, written);
        kr::le::put64(b + 40, data.size());
        return record(1, {}, p) + record(3, u":", data) + record(3, u":", "") + record(8, {}, "") + record(9, {}, "");
    };
    const auto put = [&](ssscftEntry in, const std::string& bytes) {
        uint32_t status = 0;
        return thrownBy([&] { ssscftObjectDataPut(in, bytes.data(), uint32_t(bytes.size()), &status); });
    };
    const auto sync = [](uint32_t type, uint32_t id, std::u16string name) {
        scssSyncEntry e{};
        e.FileID = id;
        e.EntryTime = 5;
        e.EntryType = type;
        e.Name = std::move(name);
        return J::make(jmEntryTypeNTSync, scssSyncEntryData(e));
    };

    // Synchronization: the object's data and properties come with it.
    playAll({sync(_scssObjectOpen, 9, u"C:\\x\\recv.txt")});
    ssscftEntry in = ssscftObjectCreate(spec_, 9, sfTTypeFile, u"C:\\x\\recv.txt", nullptr, 0, FALSE, FALSE, 0);
    ASSERT_NE(in, nullptr);
    EXPECT_TRUE(in->DestPath.starts_with(dcCachePathGet())) << kr::fs::toOs(in->DestPath);
    const std::string slot = kr::fs::toOs(in->DestPath);
    EXPECT_FALSE(play(sync(_scssObjectTransfered, 9, u"")));  // not arrived yet
    ASSERT_EQ(put(in, object("received")), 0u);
    ntfotXfrCompletePlay(in);
    playAll({sync(_scssObjectTransfered, 9, u""), sync(_scssObjectClose, 9, u"")});
    Stored s = stored(u"\\\\SRV\\C:\\x\\recv.txt");
    EXPECT_EQ(s.Data, "received");
    EXPECT_EQ(s.Properties.DefaultStreamSize, 8);
    EXPECT_EQ(s.Properties.Attributes, 0x80u);
    EXPECT_EQ(uint64_t(s.Properties.LastWrittenTime.dwHighDateTime) << 32 | s.Properties.LastWrittenTime.dwLowDateTime,
              written);
    EXPECT_TRUE(std::filesystem::exists(slot));  // the object's own now

    // A failed object gives its slot back; the object keeps its data.
    playAll({sync(_scssObjectOpen, 10, u"C:\\x\\recv.txt")});
    in = ssscftObjectCreate(spec_, 10, sfTTypeFile, u"C:\\x\\recv.txt", nullptr, 0, FALSE, FALSE, 0);
    const std::string lost = kr::fs::toOs(in->DestPath);
    ASSERT_EQ(put(in, record(3, u":", "partial")), 0u);
    EXPECT_TRUE(std::filesystem::exists(lost));
    EXPECT_EQ(put(in, record(17, {}, "")), ssscftErrorRecord);
    EXPECT_FALSE(std::filesystem::exists(lost));
    ntfotXfrCompletePlay(in);
    playAll({sync(_scssObjectTransfered, 10, u""), sync(_scssObjectClose, 10, u"")});
    EXPECT_EQ(stored(u"\\\\SRV\\C:\\x\\recv.txt").Data, "received");

    // A rename into the policy waits for the object sent with it.
    const J::Entry rename = J::op(kID, 6, {0, nt::FileRenameInformation, 0, 0},
                                  J::text(u"D:\\out\\moved.txt") + J::text(u"C:\\x\\moved.txt"), jmContextMarked);
    EXPECT_FALSE(play(rename));
    in = ssscftObjectCreate(spec_, 11, sfTTypeFile, u"C:\\x\\moved.txt", nullptr, 0, TRUE, FALSE, 11);
    ASSERT_EQ(put(in, object("moved in")), 0u);
    ntfotGroupEnd(spec_, 11);
    playAll({rename, J::close(kID)});
    EXPECT_EQ(scOFTEntryByName(spec_, u"C:\\x\\moved.txt"), nullptr);
    EXPECT_EQ(stored(u"\\\\SRV\\C:\\x\\moved.txt").Data, "moved in");
    EXPECT_EQ(ssscftFirstEntryGet(spec_), nullptr);

    // A rename the synchronization never saw, sent again with its object:
    // nothing changes until the object arrives; then the rename is played
    // and the object (not what the open cache file held) is stored under
    // the new name, its slot the object's own and none left queued.
    const auto resent = [](uint32_t id, std::u16string from, std::u16string to) {
        return J::op(id, 6, {0, nt::FileRenameInformation, 0, 0}, J::text(from) + J::text(to), jmContextResent);
    };
    playAll({J::create(kID + 1, u"C:\\x\\old.txt", 2), J::write(kID + 1, 0, "first ")});
    const J::Entry renamed = resent(kID + 1, u"C:\\x\\old.txt", u"C:\\x\\new.txt");
    EXPECT_FALSE(play(renamed));
    EXPECT_EQ(std::u16string(scOFTEntryByID(spec_, kID + 1)->FileName->Name), u"C:\\x\\old.txt");
    in = ssscftObjectCreate(spec_, 12, sfTTypeFile, u"C:\\x\\new.txt", nullptr, 0, TRUE, FALSE, 12);
    const std::string sent = kr::fs::toOs(in->DestPath);
    ASSERT_EQ(put(in, object("first, then more")), 0u);
    ntfotGroupEnd(spec_, 12);
    playAll({renamed, J::cleanup(kID + 1), J::close(kID + 1)});
    s = stored(u"\\\\SRV\\C:\\x\\new.txt");
    EXPECT_EQ(s.Data, "first, then more");
    EXPECT_EQ(s.Properties.DefaultStreamSize, 16);
    EXPECT_TRUE(std::filesystem::exists(sent));
    EXPECT_EQ(scOFTEntryByName(spec_, u"C:\\x\\old.txt"), nullptr);
    EXPECT_EQ(ssscftFirstEntryGet(spec_), nullptr);
    // One whose file the play does not have open: stored by its path.
    const J::Entry unopened = resent(kID + 2, u"C:\\x\\a.txt", u"C:\\x\\b.txt");
    in = ssscftObjectCreate(spec_, 13, sfTTypeFile, u"C:\\x\\b.txt", nullptr, 0, TRUE, FALSE, 13);
    ASSERT_EQ(put(in, object("bee")), 0u);
    ntfotGroupEnd(spec_, 13);
    playAll({unopened});
    EXPECT_EQ(stored(u"\\\\SRV\\C:\\x\\b.txt").Data, "bee");
    EXPECT_EQ(scOFTEntryByName(spec_, u"C:\\x\\b.txt"), nullptr);
    EXPECT_EQ(ssscftFirstEntryGet(spec_), nullptr);
}


}  // namespace
