// One server replicating itself into its own Holdfast store, in one
// process: file operations reported by the journal writer's stand-in,
// journalled by the source half, sent to the destination half and played
// into Holdfast objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "base/krle.h"
#include "platform/fs/krnt.h"
#include "service/im/imseam.h"
#include "tests/support/hxselfrep.h"

namespace {

namespace nt = kr::nt;

std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> b(size);
    for (size_t i = 0; i < size; ++i) b[i] = uint8_t(i * 7 + i / 251);
    return b;
}

using HxSelfReplication = SelfReplicatingServer;

// Opens `path` on the source as the file system reports it: created
// (result 2) or an existing file opened (1).
uint64_t sourceOpen(KrJnlTestHost& host, const char16_t* path, uint64_t result) {
    KrJnlTestHost::OpenOptions o{};
    o.Result = result;
    return host.OpenFile(path, o);
}

// A file created, written, given its times and attributes and closed on
// the source becomes one Holdfast object: its cache file holds the bytes,
// its properties the size, times and attributes, and its closes mark
// transaction-safe points at the entries' times.
TEST_F(HxSelfReplication, AFileWrittenOnTheSourceBecomesOneHoldfastObject) {
    const Pair p = pairStart(1, sfHXFileStore);
    ASSERT_NE(p.Target, nullptr);
    imSeamCallsClear();
    const int64_t before =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    KrJnlTestHost& host = device_->Host();
    const std::vector<uint8_t> data = pattern(3 * 4096 + 123);
    const uint64_t fo = sourceOpen(host, u"C:\\DATA\\one.bin", 2);
    ASSERT_TRUE(host.Write(fo, 0, {data.begin(), data.begin() + 8192})->Wait());
    ASSERT_TRUE(host.Write(fo, 8192, {data.begin() + 8192, data.end()})->Wait());
    const uint64_t written = nt::fileTimeFromUnix(1700000000, 0), creation = nt::fileTimeFromUnix(1600000000, 0);
    std::vector<uint8_t> basic(nt::kBasicInformationSize);
    kr::le::put64(basic.data(), creation);
    kr::le::put64(basic.data() + 16, written);
    kr::le::put32(basic.data() + 32, 0x21);  // read-only, archive
    ASSERT_TRUE(host.SetInformation(fo, nt::FileBasicInformation, basic)->Wait());
    host.Release(fo);

    // The object's dynamic notices go the same way as the transaction-safe
    // points, with the stamp of the current instance (0xFFFFFFFF); the
    // points carry the entries' times: the basic information's and the
    // last cleanup's, played last.
    const auto points = [] {
        std::vector<int64_t> stamps;
        for (const std::string& c : imSeamCallsGet()) {
            if (c.rfind("pmmomObjectXActionSafe ", 0) != 0) continue;
            const int64_t stamp = std::stoll(c.substr(c.rfind(' ') + 1));
            if (stamp != cmStampLatest) stamps.push_back(stamp);
        }
        return stamps;
    };
    Held h;
    const bool arrived = krtest::within(30000, [&] {
        return points().size() >= 2 && held(u"\\\\SOURCE\\C:\\DATA\\one.bin", &h) && h.Data.size() == data.size();
    });
    const int64_t after =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(arrived) << played(p) << " entries played; " << h.Data.size() << " bytes held";
    EXPECT_TRUE(h.HasCache);
    EXPECT_TRUE(h.Data == std::string(data.begin(), data.end()));
    EXPECT_EQ(h.Properties.Attributes, 0x21u);
    size_t cacheFiles = 0;
    for (const auto& f : std::filesystem::recursive_directory_iterator(kr::fs::toOs(dcCachePathGet())))
        cacheFiles += f.is_regular_file();
    EXPECT_EQ(cacheFiles, 1u);
    EXPECT_EQ(h.Properties.DefaultStreamSize, int64_t(data.size()));
    const auto time = [](const pidtFILETIME& t) { return uint64_t(t.dwHighDateTime) << 32 | t.dwLowDateTime; };
    EXPECT_EQ(time(h.Properties.LastWrittenTime), written);
    EXPECT_EQ(time(h.Properties.CreationTime), creation);

    // A stamp is the journal's start, in whole seconds, plus the entry's
    // whole seconds after it: up to two seconds short of the clock.
    for (const int64_t stamp : points()) {
        EXPECT_GE(stamp, before - 2);
        EXPECT_LE(stamp, after);
    }
}

// A file renamed on the source is the object under its new name only,
// with its data; deleted there, it is no longer an object.
TEST_F(HxSelfReplication, RenamesAndDeletesOnTheSourceReachTheStore) {
    const Pair p = pairStart(2, sfHXFileStore);
    ASSERT_NE(p.Target, nullptr);
    KrJnlTestHost& host = device_->Host();
    const std::vector<uint8_t> data = pattern(5000);
    uint64_t fo = sourceOpen(host, u"C:\\DATA\\a.bin", 2);
    ASSERT_TRUE(host.Write(fo, 0, data)->Wait());
    host.Release(fo);
    const std::string bytes(data.begin(), data.end());
    Held h;
    ASSERT_TRUE(krtest::within(30000, [&] { return held(u"\\\\SOURCE\\C:\\DATA\\a.bin", &h) && h.Data == bytes; }))
        << played(p) << " entries played";
    EXPECT_FALSE(gone(u"\\\\SOURCE\\C:\\DATA\\a.bin"));

    fo = sourceOpen(host, u"C:\\DATA\\a.bin", 1);
    ASSERT_TRUE(host.Rename(fo, u"C:\\DATA\\b.bin")->Wait());
    host.Release(fo);
    EXPECT_TRUE(krtest::within(30000,
                               [&] {
                                   return held(u"\\\\SOURCE\\C:\\DATA\\b.bin", &h) && h.Data == bytes &&
                                          gone(u"\\\\SOURCE\\C:\\DATA\\a.bin");
                               }))
        << played(p) << " entries played; " << h.Data.size() << " bytes under the new name";

    fo = sourceOpen(host, u"C:\\DATA\\b.bin", 1);
    ASSERT_TRUE(host.SetInformation(fo, nt::FileDispositionInformation, {1})->Wait());
    host.Release(fo);
    EXPECT_TRUE(krtest::within(30000, [&] { return gone(u"\\\\SOURCE\\C:\\DATA\\b.bin"); }))
        << played(p) << " entries played";
}

}  // namespace
