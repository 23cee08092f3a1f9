// Fast Object Transfer on the NT store: the records of a packaged object,
// buffers that end inside it, round trips into staged files, refused
// records, the water marks and sources that are not available.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "base/krle.h"
#include "base/pi/pim.h"
#include "platform/fs/krfs.h"
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"
#include "service/store/nt/ntdsplay.h"
#include "service/store/nt/ntfot.h"
#include "service/store/nt/ntms.h"
#include "service/store/nt/ntss.h"
#include "service/store/sc/scplay.h"
#include "service/store/sc/scss.h"
#include "service/store/sc/sssc.h"
#include "service/store/sf/sfsp.h"
#include "service/tm/tmpm.h"
#include "service/store/nt/nt_test_env.h"

namespace {

using krtest::thrownBy;

struct Record {
    uint32_t Type, Length, NameLength;
    std::u16string Name;
    std::string Data;
    uint32_t Size() const { return 12 + NameLength + Length; }
};

std::vector<Record> recordsOf(const std::vector<uint8_t>& b, uint32_t used) {
    std::vector<Record> out;
    for (uint32_t at = 0; at + 12 <= used;) {
        Record r{kr::le::get32(&b[at]), kr::le::get32(&b[at + 4]), kr::le::get32(&b[at + 8]), {}, {}};
        for (uint32_t i = 0; i + 2 < r.NameLength; i += 2) r.Name.push_back(kr::le::get16(&b[at + 12 + i]));
        r.Data.assign(reinterpret_cast<const char*>(&b[at + 12 + r.NameLength]), r.Length);
        out.push_back(r);
        at += r.Size();
    }
    return out;
}

class NtFot : public NtStoreTest {
protected:
    void SetUp() override {
        NtStoreTest::SetUp();
        source_ = spec(TRUE);
        target_ = spec(FALSE);
        ssscftPauseResumeClientSet([](__tmpmPolicySpecStruct*, KRtmTaskIDStruct*, BOOLEAN pause) {
            (pause ? pauses : resumes)++;
        });
        pauses = resumes = 0;
    }
    void TearDown() override {
        ssscftPauseResumeClientSet(nullptr);
        NtStoreTest::TearDown();
    }
    // The source entry of a file, opened.
    ssscftEntry open(const std::string& name, uint32_t id, uint32_t type = sfTTypeFile) {
        const std::u16string path = u"S:\\" + kr::u16(name);
        ssscftObjectSendEntryCreate(source_, id, type, path.c_str(), FALSE);
        return ssscftObjectOpen(source_, id, nullptr, nullptr);
    }
    // Packages the whole object in buffers of `size` bytes.
    std::vector<std::vector<uint8_t>> package(ssscftEntry e, uint32_t size) {
        std::vector<std::vector<uint8_t>> buffers;
        for (uint32_t status = sfFOTProcessingStatusMoreData, rounds = 0;
             status != sfFOTProcessingStatusEnd && rounds < 100; ++rounds) {
            std::vector<uint8_t> b(size);
            uint32_t used = 0;
            ssscftObjectDataGet(e, b.data(), size, &used, &status);
            b.resize(used);
            buffers.push_back(b);
        }
        return buffers;
    }

    __tmpmPolicySpec source_ = nullptr, target_ = nullptr;
    static inline int pauses = 0, resumes = 0;
};

TEST_F(NtFot, SmallFilesPackageAsDesigned) {
    krtest::writeFile(src_ + "/empty", "");
    krtest::writeFile(src_ + "/five", "12345");
    for (auto [file, data] : {std::pair<std::string, std::string>{"empty", ""}, {"five", "12345"}}) {
        SCOPED_TRACE(file);
        ssscftEntry e = open(file, file == "empty" ? 1 : 2);
        auto buffers = package(e, 65528);
        ASSERT_EQ(buffers.size(), 1u);
        auto records = recordsOf(buffers[0], static_cast<uint32_t>(buffers[0].size()));
        const uint32_t nameBytes = static_cast<uint32_t>((3 + file.size() + 1) * 2);
        std::vector<uint32_t> types, sizes;
        for (auto& r : records) types.push_back(r.Type), sizes.push_back(r.Size());
        if (data.empty()) {
            EXPECT_EQ(types, (std::vector<uint32_t>{1, 2, 3, 8, 9}));
            EXPECT_EQ(records[2].Length, 0u);
        } else {
            EXPECT_EQ(types, (std::vector<uint32_t>{1, 2, 3, 3, 8, 9}));
            EXPECT_EQ(sizes[0], 12 + nameBytes + 48);
            EXPECT_EQ(sizes[2], 21u);
            EXPECT_EQ(records[2].Data, "12345");
            EXPECT_EQ(sizes[3], 16u);
            EXPECT_EQ(sizes[4], 12u);
            EXPECT_EQ(sizes[5], 12u);
        }
        EXPECT_EQ(records[0].Name, u"S:\\" + kr::u16(file));
        EXPECT_EQ(records[2].Name, u":");
        EXPECT_EQ(sizes[1], 12 + records[1].Length);
        ssscftObjectClose(e);
    }
}

// The security record: owner, group and mode, then the object's ACLs as
// its file system keeps them (a folder's default ACL too), empty parts
// when it has none; a named stream beside an ACL is still sent.
TEST_F(NtFot, TheSecurityRecordCarriesTheObjectsOwnACLs) {
    auto acl = [](uint16_t userPerm) {
        std::string v;
        auto put16 = [&](uint16_t x) { v.append({char(x), char(x >> 8)}); };
        auto entry = [&](uint16_t tag, uint16_t perm, uint32_t id) {
            put16(tag), put16(perm), put16(uint16_t(id)), put16(uint16_t(id >> 16));
        };
        v.append({2, 0, 0, 0});
        entry(0x01, 6, 0xFFFFFFFF), entry(0x02, userPerm, 65534), entry(0x04, 4, 0xFFFFFFFF);
        entry(0x10, 7, 0xFFFFFFFF), entry(0x20, 4, 0xFFFFFFFF);
        return v;
    };
    std::filesystem::create_directories(src_ + "/plaindir");
    std::filesystem::create_directories(src_ + "/acldir");
    krtest::writeFile(src_ + "/plain", "p");
    krtest::writeFile(src_ + "/acl", "a");
    const std::string access = acl(4), def = acl(6);
    if (::setxattr((src_ + "/acl").c_str(), "system.posix_acl_access", access.data(), access.size(), 0) != 0 ||
        ::setxattr((src_ + "/acldir").c_str(), "system.posix_acl_default", def.data(), def.size(), 0) != 0)
        GTEST_SKIP() << "the file system under the test's root keeps no POSIX ACLs";
    const bool note = ::setxattr((src_ + "/acl").c_str(), "user.note", "n", 1, 0) == 0;
    auto kept = [&](const std::string& name, const char* attribute) {
        std::string v(4096, '\0');
        const ssize_t n = ::getxattr((src_ + "/" + name).c_str(), attribute, v.data(), v.size());
        v.resize(n > 0 ? size_t(n) : 0);
        return v;
    };
    struct Case {
        const char* name;
        uint32_t type;
        std::string access, def;
        bool stream;
    } cases[] = {
        {"plain", sfTTypeFile, "", "", false},
        {"acl", sfTTypeFile, kept("acl", "system.posix_acl_access"), "", note},
        {"plaindir", sfTTypeDirectory, "", "", false},
        {"acldir", sfTTypeDirectory, kept("acldir", "system.posix_acl_access"),
         kept("acldir", "system.posix_acl_default"), false},
    };
    uint32_t id = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set up as meant: the ACL objects' ACLs were read back.
        EXPECT_EQ(c.access.empty() && c.def.empty(), std::string(c.name).find("acl") == std::string::npos);
        ssscftEntry e = open(c.name, ++id, c.type);
        ASSERT_NE(e, nullptr);
        const auto b = package(e, 65528);
        ASSERT_FALSE(b.empty());
        const auto records = recordsOf(b[0], static_cast<uint32_t>(b[0].size()));
        ASSERT_GE(records.size(), 2u);
        ASSERT_EQ(records[1].Type, 2u);
        const std::string& blob = records[1].Data;
        ASSERT_GE(blob.size(), 28u);
        auto u32 = [&](size_t at) { return kr::le::get32(reinterpret_cast<const uint8_t*>(blob.data()) + at); };
        struct stat st{};
        ASSERT_EQ(::stat((src_ + "/" + c.name).c_str(), &st), 0);
        EXPECT_EQ(u32(8), st.st_uid);
        EXPECT_EQ(u32(12), st.st_gid);
        EXPECT_EQ(u32(16), st.st_mode & 07777);
        EXPECT_EQ(u32(20), c.access.size());
        EXPECT_EQ(u32(24), c.def.size());
        EXPECT_EQ(blob.substr(28), c.access + c.def);
        bool streamSent = false;
        for (const Record& r : records) streamSent = streamSent || (r.Type == 4 && r.Name == u":user.note" && r.Data == "n");
        EXPECT_EQ(streamSent, c.stream);
        ssscftObjectClose(e);
    }
}

TEST_F(NtFot, BuffersThatEndInsideAnObjectGoOnWhereTheyStopped) {
    krtest::writeFile(src_ + "/five", "12345");
    ssscftEntry whole = open("five", 1);
    const auto all = package(whole, 65528)[0];
    ssscftObjectClose(whole);
    const auto records = recordsOf(all, static_cast<uint32_t>(all.size()));

    // Too small for the properties: nothing, and the next call starts there.
    ssscftEntry e = open("five", 2);
    std::vector<uint8_t> b(20);
    uint32_t used = 1, status = 0;
    ssscftObjectDataGet(e, b.data(), 20, &used, &status);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(status, sfFOTProcessingStatusMoreData);
    // Room for the empty data record but not for the end of stream: it
    // comes first in the next buffer.
    const uint32_t upToEmpty = records[0].Size() + records[1].Size() + 21 + 16;
    b.assign(upToEmpty + 5, 0);
    ssscftObjectDataGet(e, b.data(), upToEmpty + 5, &used, &status);
    EXPECT_EQ(used, upToEmpty);
    EXPECT_EQ(status, sfFOTProcessingStatusMoreData);
    b.assign(100, 0);
    ssscftObjectDataGet(e, b.data(), 100, &used, &status);
    auto rest = recordsOf(b, used);
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].Type, 8u);
    EXPECT_EQ(rest[1].Type, 9u);
    EXPECT_EQ(status, sfFOTProcessingStatusEnd);
    ssscftObjectClose(e);
}

// A received file's bytes are written in large pieces at multiples of their
// size whatever the records' sizes: the file ends whole, whether it ends
// inside a piece, on a piece's end or in its first record, and whatever
// the size of the buffers it came in.
TEST_F(NtFot, ObjectsRoundTripThroughAStagedFile) {
    const std::string file = src_ + "/dir/f";
    std::filesystem::create_directories(src_ + "/dir");
    uint32_t id = 7;
    for (const size_t size : {size_t{200000}, size_t{0x80000}, size_t{0x80000 + 12345}, size_t{3000}}) {
        for (const uint32_t buffer : {65528u, 10000u}) {
            SCOPED_TRACE(std::to_string(size) + " bytes in buffers of " + std::to_string(buffer));
            std::string content(size, 'x');
            for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7 + size) % 26);
            krtest::writeFile(file, content);
            const bool xattr = ::setxattr(file.c_str(), "user.note", "hello", 5, 0) == 0;
            ++id;
            ssscftEntry out = open("dir\\f", id);
            ssscftEntry in = ssscftObjectCreate(target_, id, sfTTypeFile, u"S:\\dir\\f", nullptr, 0, FALSE, FALSE, 0);
            EXPECT_NE(in->DestPath.find(u"$KRStagingArea$"), std::u16string::npos);
            uint32_t status = 0;
            for (auto& b : package(out, buffer))
                ssscftObjectDataPut(in, b.data(), static_cast<uint32_t>(b.size()), &status);
            EXPECT_EQ(status, sfFOTProcessingStatusEnd);
            EXPECT_EQ(in->State, __ssscftStateXfrComplete);
            ntfotXfrCompletePlay(in);
            EXPECT_EQ(ssscftCompletedEntryFind(target_, id), in);
            EXPECT_FALSE(std::filesystem::exists(dst_ + "/REPLICA/dir/f"));  // staged only
            ssscftStagedObjectPlace(in, u"T:\\REPLICA\\dir\\f");
            EXPECT_TRUE(krtest::readFile(dst_ + "/REPLICA/dir/f") == content) << "the placed file differs";
            struct stat a{}, b{};
            ::stat(file.c_str(), &a);
            ::stat((dst_ + "/REPLICA/dir/f").c_str(), &b);
            EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
            EXPECT_EQ(a.st_mtim.tv_nsec / 100, b.st_mtim.tv_nsec / 100);
            if (xattr) {
                char value[16] = {};
                EXPECT_EQ(::getxattr((dst_ + "/REPLICA/dir/f").c_str(), "user.note", value, sizeof value), 5);
                EXPECT_STREQ(value, "hello");
            }
            ssscftObjectClose(out);
            ssscftObjectClose(in);
            std::filesystem::remove(dst_ + "/REPLICA/dir/f");
        }
    }
}

// A staging area that fills up in the middle of a write gets a short count
// with no error first: the object is still reported as having no room (the
// report that leaves it out once), not as a failed write (a job restart).
TEST_F(NtFot, AStagingAreaFullInTheMiddleOfAWriteIsNoRoom) {
    if (::geteuid() != 0) GTEST_SKIP() << "a small file system needs root";
    const std::string staging = dst_ + "/$KRStagingArea$";
    std::filesystem::create_directories(staging);
    // Room for one and a bit of the receiver's 256 KiB writes.
    if (::mount("tmpfs", staging.c_str(), "tmpfs", 0, "size=300k") != 0)
        GTEST_SKIP() << "no tmpfs: " << std::strerror(errno);
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{staging};
    krtest::writeFile(src_ + "/big", std::string(0x80000, 'b'));
    ssscftEntry out = open("big", 41);
    ssscftEntry in = ssscftObjectCreate(target_, 41, sfTTypeFile, u"S:\\big", nullptr, 0, FALSE, FALSE, 0);
    ASSERT_NE(in->DestPath.find(u"$KRStagingArea$"), std::u16string::npos);
    uint32_t status = 0, thrown = 0;
    for (auto& b : package(out, 65528u)) {
        thrown = thrownBy([&] { ssscftObjectDataPut(in, b.data(), static_cast<uint32_t>(b.size()), &status); });
        if (thrown) break;
    }
    EXPECT_EQ(thrown, uint32_t{ntdsErrorDiskFull});
    EXPECT_EQ(in->ErrorCode, uint32_t{ntdsErrorDiskFull});
    EXPECT_EQ(in->State, __ssscftStateInvalid);
    EXPECT_TRUE(std::filesystem::is_empty(staging)) << "the partial staged copy stays";
    ssscftObjectClose(out);
    ssscftObjectClose(in);
}

// The receiver still touches an object's entry after its last buffer (to
// report its end): a play woken meanwhile by something else must not find
// it complete and release it under the receiver.
TEST_F(NtFot, APlayTakesAnObjectOnlyOnceItsReceiverIsDoneWithIt) {
    krtest::writeFile(src_ + "/five", "12345");
    ssscftEntry out = open("five", 8);
    ssscftEntry in = ssscftObjectCreate(target_, 8, sfTTypeFile, u"S:\\five", nullptr, 0, FALSE, FALSE, 0);
    uint32_t status = 0;
    for (auto& b : package(out, 65528)) ssscftObjectDataPut(in, b.data(), static_cast<uint32_t>(b.size()), &status);
    ssscftObjectClose(out);
    ASSERT_EQ(status, sfFOTProcessingStatusEnd);
    EXPECT_EQ(in->State, __ssscftStateXfrComplete);
    scssSyncEntry transferred{};
    transferred.FileID = 8;
    transferred.EntryType = _scssObjectTransfered;
    EXPECT_FALSE(ntssTransferredEntryProcess(target_, &transferred));
    EXPECT_EQ(ssscftCompletedEntryByPath(target_, u"S:\\five"), nullptr);
    EXPECT_EQ(ssscftEndedEntryByPath(target_, u"S:\\five"), nullptr);
    ntfotXfrCompletePlay(in);  // the receiver's last touch
    EXPECT_TRUE(ntssTransferredEntryProcess(target_, &transferred));
    EXPECT_EQ(krtest::readFile(replica("five")), "12345");
    EXPECT_EQ(ssscftQueueLength(&ssscPolicyMemGet(target_)->FOT), 0u);
}

// A file renamed on the source while the synchronization read it: the
// play renamed its table entry and what it had made on the replica (a
// stand-in of the bytes a writer appended), and the object goes under
// the new name over that stand-in, not back under the old one.
TEST_F(NtFot, AnObjectRenamedWhileItWasReadIsPlacedUnderItsNewName) {
    krtest::writeFile(src_ + "/five", "12345");
    ssscftEntry out = open("five", 9);
    scssSyncEntry opened{};
    opened.FileID = 9;
    opened.EntryType = _scssObjectOpen;
    opened.Name = u"S:\\five";
    ASSERT_TRUE(ntssOpenEntryProcess(target_, &opened));
    krtest::writeFile(replica("six"), std::string(4, '\0') + "5");
    scOFTEntryRename(target_, scOFTEntryByID(target_, 9), u"S:\\six");
    ssscftEntry in = ssscftObjectCreate(target_, 9, sfTTypeFile, u"S:\\five", nullptr, 0, FALSE, FALSE, 0);
    uint32_t status = 0;
    for (auto& b : package(out, 65528)) ssscftObjectDataPut(in, b.data(), static_cast<uint32_t>(b.size()), &status);
    ssscftObjectClose(out);
    ASSERT_EQ(status, sfFOTProcessingStatusEnd);
    ntfotXfrCompletePlay(in);
    scssSyncEntry transferred{};
    transferred.FileID = 9;
    transferred.EntryType = _scssObjectTransfered;
    EXPECT_TRUE(ntssTransferredEntryProcess(target_, &transferred));
    EXPECT_EQ(krtest::readFile(replica("six")), "12345");
    EXPECT_FALSE(std::filesystem::exists(replica("five")));
    scssSyncEntry closed{};
    closed.FileID = 9;
    closed.EntryType = _scssObjectClose;
    EXPECT_TRUE(ntssCloseEntryProcess(target_, &closed));
}

TEST_F(NtFot, RefusedRecordsInvalidateTheEntryAndDropTheStagedCopy) {
    ssscftEntry in = ssscftObjectCreate(target_, 3, sfTTypeFile, u"S:\\f", nullptr, 0, FALSE, FALSE, 0);
    auto record = [](uint32_t type, std::u16string name, std::string data) {
        std::vector<uint8_t> r(12 + (name.empty() ? 0 : (name.size() + 1) * 2) + data.size());
        kr::le::put32(r.data(), type);
        kr::le::put32(r.data() + 4, static_cast<uint32_t>(data.size()));
        kr::le::put32(r.data() + 8, name.empty() ? 0 : static_cast<uint32_t>((name.size() + 1) * 2));
        for (size_t i = 0; i < name.size(); ++i) kr::le::put16(r.data() + 12 + 2 * i, name[i]);
        std::copy(data.begin(), data.end(), r.end() - data.size());
        return r;
    };
    uint32_t status = 0;
    auto ok = record(3, u":", "abc");
    ssscftObjectDataPut(in, ok.data(), static_cast<uint32_t>(ok.size()), &status);
    const std::string staged = kr::fs::toOs(in->DestPath);
    EXPECT_TRUE(std::filesystem::exists(staged));
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"unknown type", record(17, {}, "")},
        {"length past the buffer", [&] { auto r = record(3, u":", "abc"); kr::le::put32(r.data() + 4, 99); return r; }()},
        {"odd name length", [&] { auto r = record(4, u":user.x", ""); kr::le::put32(r.data() + 8, 3); return r; }()},
        {"stream with a separator", record(4, u":user.a/..", "x")},
        {"stream outside the namespaces", record(4, u":security.x", "x")},
        {"properties of 40 bytes", record(1, {}, std::string(40, '\0'))},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ssscftEntry e = ssscftObjectCreate(target_, 4, sfTTypeFile, u"S:\\g", nullptr, 0, FALSE, FALSE, 0);
        EXPECT_EQ(thrownBy([&] { ssscftObjectDataPut(e, c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), &status); }),
                  ssscftErrorRecord);
        EXPECT_EQ(e->State, __ssscftStateInvalid);
        ssscftObjectClose(e);
    }
    auto bad = record(17, {}, "");
    EXPECT_EQ(thrownBy([&] { ssscftObjectDataPut(in, bad.data(), static_cast<uint32_t>(bad.size()), &status); }),
              ssscftErrorRecord);
    EXPECT_FALSE(std::filesystem::exists(staged));
    EXPECT_EQ(ssscftCompletedEntryFind(target_, 3), nullptr);

    // The object's later buffers are consumed only: its tail is not written
    // as a whole object, and the failure outlives its end.
    scssSyncEntry transferred{};
    transferred.FileID = 3;
    transferred.EntryType = _scssObjectTransfered;
    EXPECT_FALSE(ntssTransferredEntryProcess(target_, &transferred));  // its records still come
    std::vector<uint8_t> rest;
    for (auto r : {record(3, u":", "def"), record(3, u":", ""), record(8, {}, ""), record(9, {}, "")})
        rest.insert(rest.end(), r.begin(), r.end());
    status = 0;
    EXPECT_EQ(thrownBy([&] { ssscftObjectDataPut(in, rest.data(), static_cast<uint32_t>(rest.size()), &status); }), 0u);
    EXPECT_EQ(status, sfFOTProcessingStatusEnd);
    EXPECT_FALSE(std::filesystem::exists(staged));
    EXPECT_EQ(in->State, __ssscftStateInvalid);
    EXPECT_EQ(in->ErrorCode, ssscftErrorRecord);
    EXPECT_EQ(ssscftCompletedEntryFind(target_, 3), nullptr);
    EXPECT_FALSE(ntssTransferredEntryProcess(target_, &transferred));  // the receiver may still hold it
    // Once the receiver is done with it, the synchronization's transferred
    // entry takes the failure (the task heard of it) instead of waiting for
    // the object for ever.
    ntfotXfrCompletePlay(in);
    EXPECT_TRUE(ntssTransferredEntryProcess(target_, &transferred));
    EXPECT_EQ(ssscftEntryByFileID(target_, 3), nullptr);
}

TEST_F(NtFot, AFailedCreateIsTakenByItsTransferredEntry) {
    // A source path that the task's mapping leaves out.
    EXPECT_EQ(thrownBy([&] { ssscftObjectCreate(target_, 5, sfTTypeFile, u"Q:\\f", nullptr, 0, FALSE, FALSE, 0); }),
              ntmsErrorPathCreate);
    scssSyncEntry transferred{};
    transferred.FileID = 5;
    transferred.EntryType = _scssObjectTransfered;
    EXPECT_TRUE(ntssTransferredEntryProcess(target_, &transferred));
    EXPECT_EQ(ssscftQueueLength(&ssscPolicyMemGet(target_)->FOT), 0u);
    transferred.FileID = 6;  // one that has not arrived yet is waited for
    EXPECT_FALSE(ntssTransferredEntryProcess(target_, &transferred));
}

TEST_F(NtFot, HighWaterPausesOnceAndOnlyBelowLowWaterResumes) {
    std::vector<ssscftEntry> entries;
    for (uint32_t i = 1; i <= 260; ++i)
        entries.push_back(ssscftObjectCreate(target_, i, sfTTypeFile, u"S:\\f", nullptr, 0, FALSE, FALSE, 0));
    EXPECT_EQ(pauses, 1);
    while (entries.size() > 50) {
        ssscftObjectClose(entries.back());
        entries.pop_back();
    }
    EXPECT_EQ(resumes, 0);
    ssscftObjectClose(entries.back());
    entries.pop_back();
    EXPECT_EQ(resumes, 1);
    for (auto e : entries) ssscftObjectClose(e);
    EXPECT_EQ(resumes, 1);
}

// Past the high-water mark a pause that cannot be had (the partner's
// answer lost) costs no object: each one is taken whole and found by its
// identity, and every new entry asks again until a pause holds.
TEST_F(NtFot, APauseThatFailsLosesNoObjectAndIsAskedAgain) {
    static bool refuse;
    refuse = true;
    ssscftPauseResumeClientSet([](__tmpmPolicySpecStruct*, KRtmTaskIDStruct*, BOOLEAN pause) {
        if (!pause) return void(++resumes);
        ++pauses;
        if (refuse) THROW(0x90200E0D);
    });
    krtest::writeFile(src_ + "/five", "12345");
    std::vector<ssscftEntry> entries;
    for (uint32_t i = 1; i <= 250; ++i)
        entries.push_back(ssscftObjectCreate(target_, i, sfTTypeFile, u"S:\\f", nullptr, 0, FALSE, FALSE, 0));
    EXPECT_EQ(pauses, 0);
    for (uint32_t id = 251; id <= 253; ++id) {
        SCOPED_TRACE(id);
        ssscftEntry in = nullptr;
        EXPECT_EQ(thrownBy([&] {
                      in = ssscftObjectCreate(target_, id, sfTTypeFile, u"S:\\five", nullptr, 0, FALSE, FALSE, 0);
                  }),
                  0u);
        ASSERT_NE(in, nullptr);
        entries.push_back(in);
        ssscftEntry out = open("five", id);
        uint32_t status = 0;
        for (auto& b : package(out, 65528)) ssscftObjectDataPut(in, b.data(), static_cast<uint32_t>(b.size()), &status);
        ssscftObjectClose(out);
        ntfotXfrCompletePlay(in);
        EXPECT_EQ(ssscftCompletedEntryFind(target_, id), in);
        EXPECT_EQ(pauses, static_cast<int>(id - 250));
    }
    refuse = false;
    entries.push_back(ssscftObjectCreate(target_, 254, sfTTypeFile, u"S:\\f", nullptr, 0, FALSE, FALSE, 0));
    entries.push_back(ssscftObjectCreate(target_, 255, sfTTypeFile, u"S:\\f", nullptr, 0, FALSE, FALSE, 0));
    EXPECT_EQ(pauses, 4);
    for (auto e : entries) ssscftObjectClose(e);
    EXPECT_EQ(resumes, 1);
}

// A grouped transfer (an object renamed into the policy) sends its objects
// under the group's identity: closing a sent object's entry leaves the
// sender's group open for its end, while a receiver's group ends with its
// parent's entry.
TEST_F(NtFot, OnlyAReceiversGroupEndsWithItsParentsEntry) {
    krtest::writeFile(src_ + "/five", "12345");
    _ssscftTaskMemory& sender = ssscPolicyMemGet(source_)->FOT;
    _ssscftTaskMemory& receiver = ssscPolicyMemGet(target_)->FOT;
    sender.FOTRIPParentFileID = 9;
    ssscftObjectClose(open("five", 9));
    EXPECT_EQ(sender.FOTRIPParentFileID, 9u);
    ssscftEntry in = ssscftObjectCreate(target_, 9, sfTTypeFile, u"S:\\five", nullptr, 0, TRUE, FALSE, 9);
    EXPECT_EQ(receiver.FOTRIPParentFileID, 9u);
    ssscftObjectClose(in);
    EXPECT_EQ(receiver.FOTRIPParentFileID, 0u);
}

// Entries sharing an identity are found in queue order, whichever was given
// the identity first; an identity given again, a removal and a take leave
// no entry behind under its old identity.
TEST_F(NtFot, LookUpsByIdentityFollowTheQueueOrder) {
    _ssscftTaskMemory* queue = &ssscPolicyMemGet(target_)->FOT;
    ssscftEntry a = __ssscftEntryCreate(queue), b = __ssscftEntryCreate(queue), c = __ssscftEntryCreate(queue);
    ssscftEntryFileIDSet(queue, c, 5);
    ssscftEntryFileIDSet(queue, b, 6);
    ssscftEntryFileIDSet(queue, a, 5);
    EXPECT_EQ(ssscftEntryByFileID(target_, 5), a);
    EXPECT_EQ(ssscftEntryByFileID(target_, 0), nullptr);
    ssscftEntryFileIDSet(queue, a, 7);
    EXPECT_EQ(ssscftEntryByFileID(target_, 5), c);
    EXPECT_EQ(ssscftEntryByFileID(target_, 7), a);

    // b is ahead of c in the queue, though c had the identity first; of
    // the two whole objects, the first the play can take.
    for (ssscftEntry e : {b, c}) e->State = __ssscftStateXfrComplete;
    ssscftEntryFileIDSet(queue, b, 5);
    EXPECT_EQ(ssscftEntryByFileID(target_, 5), b);
    EXPECT_EQ(ssscftEntryByFileID(target_, 6), nullptr);
    EXPECT_EQ(ssscftCompletedEntryFind(target_, 5), b);
    b->ReceiverHolds = true;
    EXPECT_EQ(ssscftCompletedEntryFind(target_, 5), c);

    c->State = __ssscftStateInvalid;
    c->Abandoned = true;
    EXPECT_EQ(ssscftAbandonedEntryTake(target_, 5), c);
    EXPECT_EQ(ssscftAbandonedEntryTake(target_, 5), nullptr);
    __ssscftEntryFree(c);

    EXPECT_TRUE(__ssscftEntryRemove(queue, a));
    EXPECT_EQ(ssscftEntryByFileID(target_, 7), nullptr);
    EXPECT_FALSE(__ssscftEntryRemove(queue, a));  // gone: not read again
    EXPECT_EQ(ssscftEntryByFileID(target_, 5), b);
    EXPECT_TRUE(__ssscftEntryRemove(queue, b));
    EXPECT_EQ(ssscftEntryByFileID(target_, 5), nullptr);
    EXPECT_EQ(ssscftQueueLength(queue), 0u);
}

TEST_F(NtFot, LinksFifosAndVanishedFilesAreNotAvailable) {
    ASSERT_EQ(::mkfifo((src_ + "/fifo").c_str(), 0600), 0);
    krtest::writeFile(src_ + "/real", "x");
    ASSERT_EQ(::symlink("real", (src_ + "/link").c_str()), 0);
    uint32_t id = 20;
    for (const char* name : {"fifo", "link", "gone"}) {
        SCOPED_TRACE(name);
        ++id;
        ssscftObjectSendEntryCreate(source_, id, sfTTypeFile, (u"S:\\" + kr::u16(name)).c_str(), FALSE);
        krtest::ScreenCapture capture;
        EXPECT_EQ(thrownBy([&] { ssscftObjectOpen(source_, id, nullptr, nullptr); }), ssscftErrorNotAvailable);
        EXPECT_EQ(ssscftEntryByFileID(source_, id), nullptr);
        // An expected outcome, not a fault of the error layer.
        EXPECT_EQ(capture.text().find("ATTEMPTING TO THROW WITHIN A CATCH BLOCK"), std::string::npos);
    }
}

TEST_F(NtFot, ObjectScanFindsTheEndOfAnObject) {
    krtest::writeFile(src_ + "/five", "12345");
    ssscftEntry e = open("five", 1);
    auto b = package(e, 65528)[0];
    EXPECT_TRUE(ssscftFOTObjectScan(b.data(), static_cast<uint32_t>(b.size())));
    EXPECT_FALSE(ssscftFOTObjectScan(b.data(), static_cast<uint32_t>(b.size()) - 12));
    kr::le::put32(b.data(), 77);
    EXPECT_FALSE(ssscftFOTObjectScan(b.data(), static_cast<uint32_t>(b.size())));
    ssscftObjectClose(e);
}

}  // namespace

TEST_F(NtFot, ADestinationStartsAtItsDriveAndAHiveLandsOnTheSystemDrive) {
    const std::u16string root = kr::fs::fromOs(kr::rootPath());
    ASSERT_GT(root.size(), 1u);
    ASSERT_EQ(root[1], u':');
    const std::u16string system(1, root[0]);
    struct Case {
        std::u16string in, out;  // out empty: refused
    } cases[] = {
        {u"T:\\REPLICA\\f", u"T:\\REPLICA\\f"},
        {u"\\\\?\\T:\\REPLICA\\f", u"T:\\REPLICA\\f"},
        {u"Registry\\Machine\\SAM", system + u":\\Machine\\SAM"},
        {u"\\Registry\\User\\x", system + u":\\User\\x"},
        {u"REGISTRY\\root\\$KRRegistryBackup$\\SYSTEM", system + u":\\root\\$KRRegistryBackup$\\SYSTEM"},
        {u"Machine\\SAM", u""},
        {u":\\x", u""},
        {u"", u""},
    };
    for (const Case& c : cases) {
        std::u16string d = c.in;
        const uint32_t code = thrownBy([&] { ntfotDestinationFromDrive(d); });
        if (c.out.empty()) {
            EXPECT_EQ(code, ssscftErrorRecord) << kr::toOs(c.in);
        } else {
            EXPECT_EQ(code, 0u) << kr::toOs(c.in);
            EXPECT_EQ(d, c.out) << kr::toOs(c.in);
        }
    }
}
