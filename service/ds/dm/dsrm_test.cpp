// The cluster manager on real files: the layout of new files, refused
// shapes and headers, the cut of a longer file, records that fill their
// clusters exactly, numbers that name no record, corrupt chains, and the
// files of a create that fails, a rename and a delete.
#include <chrono>
#include <functional>
#include <thread>

#include "service/ds/dm/dsbm_test_env.h"

namespace {

bool exists(const std::string& p) { return std::filesystem::exists(p); }

// Offsets inside a cluster header.
constexpr size_t kType = 4, kNext = 12, kPrev = 16, kClusterCount = 24;

}  // namespace

// Shared steps for the tests below. The 64-byte clusters keep the arithmetic small: a record fits
// one cluster up to 32 bytes of payload and needs a second one from the 33rd byte on.
class Dsrm : public DsStoreTest {
protected:
    // Record 1 of "R" holds a number key and one package of `data` bytes
    // filled with 0x5A, in a dataset of 64-byte clusters (32 bytes of
    // payload each).
    _dsbmBufferInfo* recordWithPackage(_dsdmDatasetSharedObject* shared, uint32_t data) {
        uint32_t key = 7;
        const void* keys[] = {&key, nullptr};
        _dsbmBufferInfo* b = nullptr;
        EXPECT_EQ(0u, thrownBy([&] {
            b = _dsbmRecordNew(shared, keys);
            // The 8 bytes beside the data are the 4-byte package header in front and 4 zero bytes
            // behind. The key is not counted here, although it takes 4 bytes of the record's
            // payload.
            _dsbmBufferResize(shared, b, data + 8);
        }));
        const __dsdmPackageHeader header = __dsdmPackageHeader::make(dsdmPackageGeneric, data);
        std::memcpy(b->DataArea, &header, 4);
        std::memset(b->DataArea + 4, 0x5A, data);
        // Four zero bytes end the list of packages. They count towards the payload, so they too
        // can push a record into another cluster.
        std::memset(b->DataArea + 4 + data, 0, 4);
        _dsbmRecordModified(shared, b);
        _dsbmRecordRelease(b);
        return b;
    }
    // "R" with record 1 of two clusters (1 and 2), written and closed.
    void twoClusterFile() {
        ASSERT_EQ(0u, create("R", 64, {{1, 0, 0}}));
        _dsdmDatasetSharedObject* shared = open("R");
        recordWithPackage(shared, 21);  // 4 + 8 + 21 = 33 bytes
        flush(shared);
        close(shared);
    }
};

// Reads the raw bytes of a dataset created with the default keys. The two check fields frame the
// 80-byte header at offsets 0 and 76; between them, the key descriptions start at offset 36 and
// take 8 bytes each.
TEST_F(Dsrm, NewFileIsExactlyItsHeaderBesideItsKeyIndexes) {
    ASSERT_EQ(0u, create("A", 100));
    const std::string b = bytes("A");
    ASSERT_EQ(dsrmHeaderBytes, b.size());
    EXPECT_EQ(dsrmCheckfield, u32(b, 0));
    EXPECT_EQ(dsrmCheckfield, u32(b, 76));
    EXPECT_EQ(512u, u32(b, 4));
    // An empty dataset has no clusters yet, so the head of the free chain at offset 12 and the
    // cluster count at offset 16 are among these zeros.
    for (size_t at : {8, 12, 16, 20, 24}) EXPECT_EQ(0u, u32(b, at)) << at;
    EXPECT_EQ(100u, u32(b, 28));
    EXPECT_EQ(2u, u32(b, 32));
    EXPECT_EQ(1u, u32(b, 36));            // key 0: number
    EXPECT_EQ(0u, u32(b, 44));            // key 1: string
    EXPECT_EQ(64u, u32(b, 48) & 0xFFFF);  // of 64 bytes
    // The three unused key slots are zero. Five slots of 8 bytes fill offsets 36 to 75, so a sixth
    // would run into the second check field.
    for (size_t at = 52; at < 76; at += 4) EXPECT_EQ(0u, u32(b, at)) << at;
    EXPECT_TRUE(exists(os("A") + "000"));
    EXPECT_TRUE(exists(os("A") + "001"));
    EXPECT_FALSE(exists(os("A") + "002"));
    EXPECT_EQ(dsdmErrorExists, create("A", 100));
}

// A 32-byte cluster would be all header with no room for payload, and six keys do not fit the five
// slots of the file header.
TEST_F(Dsrm, ShapesTheFileCannotHoldAreRefused) {
    struct Case {
        uint32_t cluster;
        size_t keys;
    } cases[] = {{32, 1}, {0, 1}, {64, 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cluster);
        EXPECT_EQ(dsdmErrorHandle, create("S", c.cluster, std::vector<_dsrmKeyInfo>(c.keys, {1, 0, 0})));
        EXPECT_FALSE(exists(os("S")));
        // Refused arguments are the caller's error and must not put the manager into its failure
        // state, unlike the corruption cases further down.
        EXPECT_FALSE(_dsdmGlobal.FailureEncountered);
    }
}

TEST_F(Dsrm, AFailedThirdIndexLeavesNoFileBehind) {
    // A string key of one byte cannot hold even its zero character.
    EXPECT_NE(0u, create("F", 64, {{1, 0, 0}, {0, 64, 0}, {0, 1, 0}}));
    // The empty suffix stands for the dataset file itself, the numbered ones for its key indexes.
    // The two valid keys must leave nothing behind either.
    for (const char* suffix : {"", "000", "001", "002"}) EXPECT_FALSE(exists(os("F") + suffix)) << suffix;
}

TEST_F(Dsrm, AMissingFileIsAnOpenError) {
    uint32_t code = 0;
    open("Nothing", &code);
    // The file layer's own code reaches the caller unchanged; a missing file is not reported as
    // corruption.
    EXPECT_EQ(dsfjErrorOpen, code);
    EXPECT_FALSE(_dsdmGlobal.FailureEncountered);
}

struct HeaderCase {
    const char* name;
    std::function<void(std::string&)> spoil;
};

class DsrmHeader : public Dsrm, public ::testing::WithParamInterface<HeaderCase> {};

// Each case spoils one header field of a good file. Open must refuse it and must not repair, cut
// or rewrite anything, which the last comparison checks byte by byte.
TEST_P(DsrmHeader, IsCorruptionAndLeavesTheFileAlone) {
    ASSERT_EQ(0u, create("H", 64));
    std::string b = bytes("H");
    GetParam().spoil(b);
    bytesPut("H", b);
    uint32_t code = 0;
    open("H", &code);
    EXPECT_EQ(dsdmErrorCorrupt, code);
    EXPECT_TRUE(_dsdmGlobal.FailureEncountered);
    EXPECT_EQ(b, bytes("H"));
}

// Beyond4GiB claims 0x4000000 clusters of 64 bytes, which is exactly 2^32 bytes and more than a
// 32-bit file offset can reach. Short leaves 79 bytes, one less than the header needs.
INSTANTIATE_TEST_SUITE_P(
    Cases, DsrmHeader,
    ::testing::Values(HeaderCase{"Checkfield1", [](std::string& b) { u32Put(b, 0, 0x1A2B3C4E); }},
                      HeaderCase{"Checkfield2", [](std::string& b) { u32Put(b, 76, 0); }},
                      HeaderCase{"Cluster32", [](std::string& b) { u32Put(b, 28, 32); }},
                      HeaderCase{"SixKeys", [](std::string& b) { u32Put(b, 32, 6); }},
                      HeaderCase{"KeyType2", [](std::string& b) { u32Put(b, 36, 2); }},
                      HeaderCase{"Beyond4GiB", [](std::string& b) { u32Put(b, 16, 0x4000000); }},
                      HeaderCase{"Short", [](std::string& b) { b.resize(79); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Dsrm, ALongerFileIsCutToItsClusters) {
    twoClusterFile();
    // Ten clusters, the last one (empty) written up to its header only.
    const std::string before = bytes("R");
    ASSERT_EQ(at(10, 64) + 32, before.size());
    // The file ends 32 bytes into cluster 10, so of the 100 added bytes the first 32 fall inside
    // that cluster and the other 68 lie past its end.
    bytesPut("R", before + std::string(100, 'x'));
    _dsdmDatasetSharedObject* shared = open("R");
    const std::string after = bytes("R");
    EXPECT_EQ(at(11, 64), after.size());
    // The cut may only touch what follows the old end; every byte written before has to survive
    // it.
    EXPECT_EQ(before, after.substr(0, before.size()));
    EXPECT_FALSE(_dsdmGlobal.FailureEncountered);
    close(shared);
}

// With 20 data bytes the payload is 4 + 4 + 20 + 4 = 32, exactly one cluster. With 21 it is 33,
// and the last byte needs a second cluster.
TEST_F(Dsrm, APayloadOfOneClusterAndOneByteMoreTakesTwo) {
    struct Case {
        uint32_t data;  // package data: payload = 4 key + 4 + data + 4 end
        uint32_t clusters;
    } cases[] = {{20, 1}, {21, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        const std::string name = "P" + std::to_string(c.data);
        ASSERT_EQ(0u, create(name, 64, {{1, 0, 0}}));
        _dsdmDatasetSharedObject* shared = open(name);
        _dsbmBufferInfo* b = recordWithPackage(shared, c.data);
        EXPECT_EQ(c.clusters, _dsbmClusterCount(b));
        flush(shared);
        close(shared);
        const std::string raw = bytes(name);
        EXPECT_EQ(c.clusters, u32(raw, at(1, 64) + kClusterCount));
        // The two clusters must be linked both ways: 1 names 2 as next, 2 names 1 as previous, and
        // a next of 0 ends the chain.
        if (c.clusters == 2) {
            EXPECT_EQ(2u, u32(raw, at(1, 64) + kNext));
            EXPECT_EQ(uint32_t(SecondaryCluster), u32(raw, at(2, 64) + kType));
            EXPECT_EQ(1u, u32(raw, at(2, 64) + kPrev));
            EXPECT_EQ(0u, u32(raw, at(2, 64) + kNext));
        }
        // Opened again so that the record is put together from its clusters in the file and not
        // taken from a buffer.
        shared = open(name);
        EXPECT_EQ(0u, thrownBy([&] { b = _dsbmRecordLocateByRecordNumber(shared, 1); }));
        // The size covers the 4 key bytes as well as the package header, the data and the end,
        // hence 12 more than the data.
        EXPECT_EQ(c.data + 12, b->BufferDataSize);
        EXPECT_EQ(std::string(c.data, 'Z'), std::string(reinterpret_cast<char*>(b->DataArea) + 4, c.data));
        _dsbmRecordRelease(b);
        close(shared);
    }
}

// Record 1 takes clusters 1 and 2, so 2 names the inside of a record and 3 a free cluster, while 0
// and 10 name no record.
TEST_F(Dsrm, NumbersThatNameNoRecordGiveTheirOwnErrors) {
    ASSERT_EQ(0u, create("R", 64, {{1, 0, 0}}));
    _dsdmDatasetSharedObject* shared = open("R");
    recordWithPackage(shared, 21);
    struct Case {
        uint32_t number;
        uint32_t code;
    } cases[] = {{2, dsdmErrorSecondary}, {3, dsdmErrorFreeCluster}, {0, dsdmErrorNoRecord}, {10, dsdmErrorNoRecord}};
    // First from the buffers and the free list in memory, then from the file.
    for (int fromFile = 0; fromFile < 2; ++fromFile) {
        if (fromFile) {
            flush(shared);
            close(shared);
            shared = open("R");
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.number << (fromFile ? " file" : " memory"));
            EXPECT_EQ(c.code, thrownBy([&] { _dsbmRecordLocateByRecordNumber(shared, c.number); }));
        }
    }
    // Asking for a wrong number is an ordinary error; the dataset stays usable and no failure is
    // recorded.
    EXPECT_FALSE(_dsdmGlobal.FailureEncountered);
}

struct ChainCase {
    const char* name;
    std::function<void(std::string&)> spoil;
    bool byNewRecord;  // noticed when a new record takes a free cluster
};

class DsrmChain : public Dsrm, public ::testing::WithParamInterface<ChainCase> {};

// Each case damages one link or field of a good file. Open still succeeds, since the damage shows
// only when a record is read or a free cluster is taken.
TEST_P(DsrmChain, IsCorruption) {
    twoClusterFile();
    std::string raw = bytes("R");
    GetParam().spoil(raw);
    bytesPut("R", raw);
    _dsdmDatasetSharedObject* shared = open("R");
    ASSERT_TRUE(shared);
    uint32_t code = 0;
    if (GetParam().byNewRecord) {
        // Differs from record 1's key 7, so that a clash of keys cannot be the error seen.
        uint32_t key = 8;
        const void* keys[] = {&key, nullptr};
        code = thrownBy([&] { _dsbmRecordNew(shared, keys); });
    } else {
        code = thrownBy([&] { _dsbmRecordLocateByRecordNumber(shared, 1); });
    }
    EXPECT_EQ(dsdmErrorCorrupt, code);
    EXPECT_TRUE(_dsdmGlobal.FailureEncountered);
}

// CountAgainstSize claims 3 clusters where 33 bytes need 2. Cycle leads from cluster 2 back to 1.
// UsedClusterOnFreeChain makes cluster 1, which holds the record, the head of the free chain, and
// FreeChainCycle makes cluster 4 point back to 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, DsrmChain,
    ::testing::Values(
        ChainCase{"Checkfield", [](std::string& b) { u32Put(b, at(1, 64), 7); }, false},
        ChainCase{"UnknownType", [](std::string& b) { u32Put(b, at(1, 64) + kType, 9); }, false},
        ChainCase{"CountAgainstSize", [](std::string& b) { u32Put(b, at(1, 64) + kClusterCount, 3); }, false},
        ChainCase{"NextBeyondFile", [](std::string& b) { u32Put(b, at(1, 64) + kNext, 99); }, false},
        ChainCase{"BackLink", [](std::string& b) { u32Put(b, at(2, 64) + kPrev, 5); }, false},
        ChainCase{"Cycle", [](std::string& b) { u32Put(b, at(2, 64) + kNext, 1); }, false},
        ChainCase{"PackageBeyondRecord",
                  [](std::string& b) {
                      // Offset 36 is the 32-byte cluster header plus the 4-byte key, so this
                      // replaces the package header with one claiming 65535 bytes in a record of
                      // 33.
                      u32Put(b, at(1, 64) + 36, __dsdmPackageHeader::make(20, 0xFFFF).Bits);
                  },
                  false},
        ChainCase{"UsedClusterOnFreeChain", [](std::string& b) { u32Put(b, 12, 1); }, true},
        ChainCase{"FreeChainCycle", [](std::string& b) { u32Put(b, at(4, 64) + kNext, 3); }, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Dsrm, AFreeClusterThatCannotBeReadIsCorruptionNamingTheReadError) {
    ASSERT_EQ(0u, create("E", 64, {{1, 0, 0}}));
    _dsdmDatasetSharedObject* shared = open("E");
    recordNew(shared, 1);
    // Has to come before the failure is set: in failure mode the file layer drops pending writes
    // instead of writing them.
    flush(shared);
    dsfjFailureSet();  // every read of the file layer now fails
    krtest::ScreenCapture capture;
    uint32_t code = 0;
    std::u16string text;
    TRY {
        _dsrmEmptyClusterRead(shared, 1);
    } CATCH {
        code = CATCH_CODE;
        if (const void* t = gseaInfoFieldIDGet(nullptr, TRUE, KRgseaDatasetText))
            text = static_cast<const char16_t*>(t);
    } END
    EXPECT_EQ(code, dsdmErrorCorrupt);
    // The message must begin with this phrase; the bracket opens the part that names the
    // underlying read error.
    EXPECT_EQ(text.find(u"unable to read cluster 1 ["), 0u) << kr::toOs(text);
    EXPECT_TRUE(_dsdmGlobal.FailureEncountered);
    // An expected outcome of a failed read, not a fault of the error layer.
    EXPECT_EQ(capture.text().find("ATTEMPTING TO THROW"), std::string::npos);
}

TEST_F(Dsrm, ANestedTransactionBracketIsCorruption) {
    // The fixture already holds a transaction bracket open, so this begin is the second one.
    EXPECT_EQ(dsdmErrorCorrupt, thrownBy([] { _dsrmTransactionBegin(); }));
    EXPECT_TRUE(_dsdmGlobal.FailureEncountered);
}

// Between a commit and the next transaction begin nothing is written: a
// create waits, says so, and goes on when the bracket opens.
TEST_F(Dsrm, AWriteWaitsForTheBracketAndSaysSo) {
    krtest::ScreenCapture screen;
    // Closes the bracket the fixture opened. From here until the begin below, a create has to
    // wait.
    ASSERT_EQ(0u, thrownBy([] { _dsrmTransactionEnd(); }));
    // Starts as 1 so that the 0 checked at the end can only come from a create that finished.
    uint32_t code = 1;
    std::thread writer([&] { code = create("Late", 64); });
    const std::string first = "_dsrmDatasetCreate: waiting for a transaction to complete\n";
    // Polls for at most 2000 times 5 ms, about ten seconds, so that a missing message fails the
    // test instead of hanging it.
    for (int i = 0; i < 2000 && screen.text().find(first) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Not an ASSERT: returning early would destroy a thread that is still joinable, which ends the
    // whole program.
    EXPECT_NE(std::string::npos, screen.text().find(first));
    EXPECT_FALSE(exists(os("Late")));
    EXPECT_EQ(0u, thrownBy([] { _dsrmTransactionBegin(); }));
    // The writer sets the code from its own thread, so it may be read only after the join.
    writer.join();
    EXPECT_EQ(0u, code);
    EXPECT_TRUE(exists(os("Late")));
    EXPECT_NE(std::string::npos, screen.text().find("_dsrmDatasetCreate: Done waiting for a transaction to complete "));
}

TEST_F(Dsrm, RenameAndDeleteMoveEveryFile) {
    ASSERT_EQ(0u, create("Old", 64));
    ASSERT_EQ(0u, create("Other", 64));
    // A refused rename must leave Old whole, which the successful rename on the next line relies
    // on.
    EXPECT_EQ(dsdmErrorExists, thrownBy([&] { _dsrmDatasetRename(path("Old").c_str(), path("Other").c_str()); }));
    EXPECT_EQ(0u, thrownBy([&] { _dsrmDatasetRename(path("Old").c_str(), path("New").c_str()); }));
    // The default dataset has two keys, so the dataset file and two index files have to move
    // together.
    for (const char* suffix : {"", "000", "001"}) {
        EXPECT_FALSE(exists(os("Old") + suffix)) << suffix;
        EXPECT_TRUE(exists(os("New") + suffix)) << suffix;
    }
    EXPECT_EQ(0u, thrownBy([&] { _dsrmDatasetDelete(path("New").c_str()); }));
    for (const char* suffix : {"", "000", "001"}) EXPECT_FALSE(exists(os("New") + suffix)) << suffix;
}
