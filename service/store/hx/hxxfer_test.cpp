// Objects sent whole into a Holdfast task (Fast Object Transfer into
// protection slots) and the play's entries that store them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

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
    static constexpr ntdsEntryPointsStruct points{
        nullptr,           nullptr,          nullptr,           nullptr,           ntfotXfrCompletePlay,
        nullptr,           ssscftObjectClose, ntfotAbandonedRelease, ntfotObjectAwaited, ssscftPackagingOpen,
        ssscftObjectDataGet, ssscftObjectDataPut, nullptr};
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

// Packaging for tape: a cache file with a named stream goes into records
// of its streams' data only, in buffers of any size, and comes back whole
// into a new file; a missing object opens as none; a record that cannot
// be written is thrown after the put.
TEST_F(HxXfer, PackagingCopiesACacheFileThroughTapeRecords) {
    const sfStoreTableStruct* t = sfStoreTableGet(sfHXFileStore);
    ASSERT_TRUE(t->ObjectOpenForPackaging && t->ObjectCloseForPackaging);
    std::string data(100000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char('a' + i % 23);
    cachedFile(u"\\\\SRV\\C:\\t\\f", data);
    _vmObjectHandle h = open(u"\\\\SRV\\C:\\t\\f");
    ASSERT_TRUE(vmaoReserve(h, vmReserveTypeRead, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
    KRsfStorePath cache = vmaoObjectDiskCachePathGet(h, nullptr);
    vmaoRelease(h);
    const std::string cacheOs = kr::fs::toOs(cache->Name);
    const std::u16string beside = cache->Name;  // new files go next to it
    ASSERT_EQ(::setxattr(cacheOs.c_str(), "user.note", "remark", 6, 0), 0);

    sfPackagingEntry out = t->ObjectOpenForPackaging(sfTTypeFile, cache);
    sfspStorePathFree(cache);
    ASSERT_TRUE(out);
    std::vector<std::string> buffers;
    uint32_t status = sfFOTProcessingStatusMoreData;
    for (int i = 0; i < 1000 && status != sfFOTProcessingStatusEnd; ++i) {
        std::string b(7000, '\0');
        uint32_t used = 0;
        ASSERT_EQ(thrownBy([&] { t->ObjectDataGetForPackaging(out, b.data(), uint32_t(b.size()), &used, &status); }), 0u);
        b.resize(used);
        buffers.push_back(b);
    }
    t->ObjectCloseForPackaging(out);
    ASSERT_EQ(status, sfFOTProcessingStatusEnd);
    // Data, end-of-stream and end-of-object records only: no properties, no security.
    for (const std::string& b : buffers)
        for (size_t at = 0; at + 12 <= b.size();) {
            const auto* r = reinterpret_cast<const uint8_t*>(b.data() + at);
            const uint32_t type = kr::le::get32(r);
            EXPECT_TRUE(type == 3 || type == 4 || type == 8 || type == 9) << type;
            at += 12 + kr::le::get32(r + 4) + kr::le::get32(r + 8);
        }

    const std::string back = cacheOs + ".back";
    KRsfStorePath into = sfspStorePathCreate(NTSystemRooted, (beside + u".back").c_str(), nullptr, nullptr);
    sfPackagingEntry in = t->ObjectCreateForPackaging(sfTTypeFile, into);
    sfspStorePathFree(into);
    for (const std::string& b : buffers)
        ASSERT_EQ(thrownBy([&] { t->ObjectDataPutForPackaging(in, b.data(), uint32_t(b.size()), &status); }), 0u);
    t->ObjectCloseForPackaging(in);
    std::ifstream f(back, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), data);
    char note[16] = {};
    EXPECT_EQ(::getxattr(back.c_str(), "user.note", note, sizeof note), 6);
    EXPECT_STREQ(note, "remark");
    struct stat st{};
    ASSERT_EQ(::stat(back.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);  // a cache file read back from tape is the service's own too

    KRsfStorePath missing = sfspStorePathCreate(NTSystemRooted, (beside + u".none").c_str(), nullptr, nullptr);
    EXPECT_EQ(t->ObjectOpenForPackaging(sfTTypeFile, missing), nullptr);
    sfspStorePathFree(missing);
    // Under a regular file nothing can be made.
    KRsfStorePath blocked = sfspStorePathCreate(NTSystemRooted, (beside + u".back\\x").c_str(), nullptr, nullptr);
    sfPackagingEntry bad = t->ObjectCreateForPackaging(sfTTypeFile, blocked);
    sfspStorePathFree(blocked);
    EXPECT_EQ(thrownBy([&] { t->ObjectDataPutForPackaging(bad, buffers[0].data(), uint32_t(buffers[0].size()), &status); }),
              ssscftErrorOpen);
    t->ObjectCloseForPackaging(bad);
}
