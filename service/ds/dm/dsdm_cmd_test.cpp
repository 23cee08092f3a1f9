// The "ds" console commands, typed as script lines into a real shell: a
// dataset driven by hand, the refused keys, the performance test, the
// consistency check on a sound and on a damaged dataset, and handles,
// package pointers and detach records that the commands did not hand out.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/cp/cp_standin.h"
#include "base/cp/cptest_support.h"
#include "base/gs/gsda.h"
#include "service/ds/dm/dsdm.h"
#include "service/ds/dm/dsdm_internal.h"
#include "service/ds/dm/dsdm_test_env.h"

namespace {

// Each test runs against a database started fresh below the test's own root, on top of the shell
// that CpTest sets up. Script lines go through line() or value(), which compile and run them and
// keep the result in `last`, while standIn() calls a command directly with chosen arguments. The
// database is started after the shell and stopped before it. A test that calls restart() closes
// its handles first and opens the dataset again afterwards.
class DsCommands : public CpTest {
protected:
    std::string settings() override { return dsdmtest::settingsText("LRUScreen=0\n"); }
    void SetUp() override {
        CpTest::SetUp();
        dsdmHostServicesSet({});
        dsdmtest::foldersSet(root());
        // The three folders are made before the start, below the root that foldersSet() has just
        // been given.
        for (const char* d : {"/protected", "/unprotected", "/journal"})
            std::filesystem::create_directories(root() + d);
        dsdmInitialize();
        // Set only once the start has returned, so TearDown() does not stop a database that never
        // came up. It precedes the assertion below, so a failure there still stops the database.
        started_ = true;
        ASSERT_TRUE(cpStandInSyntaxGet(u"ds/Check")) << "ds commands not registered\n" << transcript();
    }
    void TearDown() override {
        if (started_) dsdmDeinitialize();
        CpTest::TearDown();
    }

    // Runs one script line; gives what it printed. `code` receives the
    // error that ended the statement (0 when none).
    std::string line(const char16_t* text, uint32_t* code = nullptr) {
        krtest::ScreenCapture capture;
        // An error expected by an earlier line would otherwise still be in the shell and fail this
        // one.
        shell->ErrorCode = 0;
        last = eval(text);
        EXPECT_EQ(last.compiled, cpccCompiled) << cptest::narrow(text) << "\n" << transcript();
        // A caller that passes no `code` expects success, so an error then fails the test. A
        // caller that passes one has to check it itself.
        if (code) {
            *code = shell->ErrorCode;
        } else {
            EXPECT_EQ(shell->ErrorCode, 0u) << cptest::narrow(text);
        }
        return capture.text();
    }
    // Goes through line(), so an error fails the test here too, and the printed text is dropped.
    // Pointers come back as plain numbers, which the callers cast.
    uintptr_t value(const char16_t* text) {
        line(text);
        return last.value;
    }
    // Runs a command by its registered name, written with a slash, from a map of named arguments
    // and without a script line. This lets a test pass addresses that no script variable holds.
    std::string standIn(std::u16string_view name, const std::map<std::u16string, cpStandInValue>& args) {
        krtest::ScreenCapture capture;
        cpStandInRun(name, args);
        return capture.text();
    }
    std::string protectedFile(const std::string& name) { return root() + "/protected/" + name; }
    // `started_` is false between the two calls, so if the new start fails, TearDown() does not
    // stop the database a second time.
    void restart() {
        dsdmDeinitialize();
        started_ = false;
        dsdmInitialize();
        started_ = true;
    }

    Result last;

private:
    bool started_ = false;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The lines of a check that are not among its normal lines.
std::vector<std::string> checkFindings(const std::string& text) {
    std::vector<std::string> out;
    // rfind(prefix, 0) gives 0 only when the line begins with the prefix, so a non-zero result
    // means that it does not. Findings such as the header's record count therefore stay in the
    // list.
    for (const std::string& l : linesOf(text))
        if (l.rfind("Dataset scan found ", 0) && l.rfind("Clusters correctly deleted: ", 0) &&
            l != "Dataset consistency check completed")
            out.push_back(l);
    return out;
}

// Copies the numbers out of the current record's buffer, so the list stays usable after the record
// is released. The handle must have a current record when this is called. Entry 0 is the record's
// first cluster, which is also its record number.
std::vector<uint32_t> clustersOf(__dsdmDatasetHandle h) {
    std::vector<uint32_t> out;
    __gsdaArrayHandle table = h->RecordBuffer->ClusterTable;
    for (uint32_t i = 0; i < gsdaRecordCountGet(table); ++i)
        out.push_back(*static_cast<uint32_t*>(gsdaRecordPointerGet(table, i)));
    return out;
}

}  // namespace

TEST_F(DsCommands, ScriptDrivesADatasetByHand) {
    declare(u"h", u"__dsdmDatasetHandle");
    declare(u"p", u"VOIDP");
    declare(u"q", u"VOIDP");
    // After the protection flag and the cluster size of 600 come pairs of key type and length: "0
    // 20" is a text key and "1 0" a UINT32 key. The dataset therefore has key 0 and key 1, and
    // both must be given for a new record.
    line(u"ds\\Create \"Hand\" 1 600 0 20 1 0");
    ASSERT_TRUE(std::filesystem::exists(protectedFile("Hand.DSS")));
    ASSERT_NE(value(u"h = ds\\Open \"Hand\" 1"), 0u);

    EXPECT_EQ(line(u"ds\\RecordDump h"), "Dataset handle not associated with a locked record\n");
    // Keys count from 0, so the missing second key is #1. The empty dump that follows shows that
    // the refused command left no record behind.
    EXPECT_EQ(line(u"ds\\RecordNew h \"abc\""), "Missing key #1 (type UINT32)\n");
    EXPECT_EQ(line(u"ds\\DatasetDumpAll h"), "Dataset is empty\n");

    line(u"ds\\RecordNew h \"abc\" 7");
    ASSERT_NE(value(u"p = ds\\PackageAdd h 0 20 8"), 0u);
    // Passing p puts the new package before it, so the order is now type 21 with 4 bytes, then
    // type 20 with 8 bytes. The step from q to the next package below relies on this and must find
    // the 8 bytes.
    ASSERT_NE(value(u"q = ds\\PackageAdd h p 21 4"), 0u);  // in front of the first
    EXPECT_EQ(value(u"ds\\PackageCountGet h"), 2u);
    EXPECT_EQ(value(u"ds\\PackageTypeGet q"), 21u);
    EXPECT_EQ(value(u"ds\\PackageDataSizeGet ds\\PackageDataPtrGetNext q"), 8u);
    std::string dump = line(u"ds\\RecordDump h");
    EXPECT_TRUE(has(dump, "Record 1 has 2 pkgs in ")) << dump;
    // A new record stays write locked until its release, and nothing has written it back yet,
    // hence dirty.
    EXPECT_TRUE(has(dump, "; write locked, and dirty.\n")) << dump;
    EXPECT_TRUE(has(dump, " of type 21 contains 4 bytes\n")) << dump;
    EXPECT_TRUE(has(dump, " of type 20 contains 8 bytes\n")) << dump;
    std::string buffers = line(u"ds\\DatasetBuffers h");
    EXPECT_TRUE(has(buffers, "Total clusters=")) << buffers;
    EXPECT_TRUE(has(buffers, "00: Record 1, Handles 01, Key 0=\"abc\", Key 1=7 (DIRTY)\n")) << buffers;
    EXPECT_TRUE(has(buffers, "RAM free clusters: ")) << buffers;
    // The dump of the whole dataset is refused while the handle holds a record, so the release has
    // to come first.
    EXPECT_EQ(line(u"ds\\DatasetDumpAll h"), "Dataset handle associated with a locked record\n");
    line(u"ds\\RecordRelease h");

    line(u"ds\\RecordLocateByKey h 0 \"abc\"");
    EXPECT_EQ(value(u"ds\\RecordNumberGet h"), 1u);
    EXPECT_EQ(value(u"ds\\RecordKeyValueGet h 1"), 7u);
    EXPECT_EQ(line(u"ds\\RecordKeyValueGet h 2"), "Invalid key number (must be between 0 and 1)\n");
    uint32_t code = 0;
    // Ten handles are more than the command takes. It must refuse before it touches any of them,
    // which the read lock still shown by the next dump proves.
    EXPECT_EQ(line(u"ds\\TransactionBegin 1 h h h h h h h h h h", &code), "Too many dataset handles specified\n");
    EXPECT_EQ(code, 9999u);
    EXPECT_TRUE(has(line(u"ds\\RecordDump h"), "; read locked, and ")) << "no transaction begun";
    // With one handle the same command turns the read lock of the located record into a write
    // lock.
    line(u"ds\\TransactionBegin 0 h");
    EXPECT_TRUE(has(line(u"ds\\RecordDump h"), "; write locked, and ")) << "transaction begun";
    line(u"ds\\RecordRelease h");
    EXPECT_TRUE(has(line(u"ds\\DatasetDumpAll h"), "Record 1 has 2 pkgs in ")) << "read back";

    // No record has 8 as its second key, so the locate ends with an error code. The next line
    // finds the record by that key's real value, 7.
    line(u"ds\\RecordLocateByKey h 1 8", &code);
    EXPECT_EQ(code, dsdmErrorNoRecord);
    line(u"ds\\RecordLocateByKey h 1 7");
    line(u"ds\\RecordDelete h");
    EXPECT_EQ(line(u"ds\\DatasetDumpAll h"), "Dataset is empty\n");
    EXPECT_TRUE(checkFindings(line(u"ds\\Check h")).empty());
    line(u"ds\\Close h");
    // The script variable still holds the old address after the close. The command must refuse it
    // by looking it up among the open handles, not by reading what it points to.
    EXPECT_TRUE(has(line(u"ds\\RecordDump h"), "is not an open dataset handle")) << "closed handle";
    line(u"ds\\Delete \"Hand\" 1");
    EXPECT_FALSE(std::filesystem::exists(protectedFile("Hand.DSS")));
}

TEST_F(DsCommands, CreateTakesAtMostFiveKeys) {
    // Five pairs "0 20" and one "1 0" make six keys. The refusal must come before the file is
    // created.
    EXPECT_EQ(line(u"ds\\Create \"Six\" 1 600 0 20 0 20 0 20 0 20 0 20 1 0"),
              "Too many keys specified (maximum of 5 allowed)\n");
    EXPECT_FALSE(std::filesystem::exists(protectedFile("Six.DSS")));
    // Four text keys and one UINT32 key are exactly the maximum, so the last one lands in
    // KeySpecs[4].
    EXPECT_EQ(line(u"ds\\Create \"Five\" 1 600 0 20 0 20 0 20 0 20 1 0"), "");
    declare(u"h", u"__dsdmDatasetHandle");
    auto h = reinterpret_cast<__dsdmDatasetHandle>(value(u"h = ds\\Open \"Five\" 1"));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->SharedDatasetArea->DatasetHeader.KeyCount, 5u);
    EXPECT_EQ(h->SharedDatasetArea->DatasetHeader.KeySpecs[4].KeyType, uint32_t(dsdmKeyUINT32));
    line(u"ds\\Close h");
    // A cluster's header takes 32 bytes, as a 64-byte cluster holds 32 of payload. A size of 32
    // would leave no room for data and is the largest one refused.
    EXPECT_TRUE(has(line(u"ds\\Create \"Small\" 1 32"), "too small")) << "cluster size";
    EXPECT_FALSE(std::filesystem::exists(protectedFile("Small.DSS")));
}

TEST_F(DsCommands, RefusesWhatItDidNotHandOut) {
    declare(u"h", u"__dsdmDatasetHandle");
    declare(u"d", u"_dsdmDetachInfo*");
    declare(u"p", u"VOIDP");
    // No key pairs follow the size, so RecordNew below needs nothing but the handle.
    line(u"ds\\Create \"Refuse\" 0 100");
    auto h = reinterpret_cast<void*>(value(u"h = ds\\Open \"Refuse\" 0"));
    line(u"ds\\RecordNew h");
    auto p = reinterpret_cast<uint8_t*>(value(u"p = ds\\PackageAdd h 0 5 10"));
    ASSERT_NE(p, nullptr);

    // An address that no command has handed out. The commands must turn it down without reading
    // from it.
    void* bogus = reinterpret_cast<void*>(uintptr_t{0x1234});
    // The addresses near p probe the exact match: p + 1 lies inside the data, p - 4 is the
    // package's header, and p + 10 is the first byte after its 10 data bytes. Only p itself names
    // the package. The PackageAdd case has a good handle, so its type 0 is what gets refused.
    struct Case {
        const char16_t* command;
        std::map<std::u16string, cpStandInValue> args;
        // A part of the expected message, not all of it, since the message begins with the address
        // that was passed.
        const char* says;
    } cases[] = {
        {u"ds/Close", {{u"DatasetHandle", bogus}}, "is not an open dataset handle"},
        {u"ds/RecordDump", {{u"DatasetHandle", uint64_t{0}}}, "is not an open dataset handle"},
        {u"ds/PackageTypeGet", {{u"DataPointer", bogus}}, "is not a package of a current record"},
        {u"ds/PackageDataSizeGet", {{u"DataPointer", static_cast<void*>(p + 1)}}, "is not a package of a current"},
        {u"ds/PackageDataPtrGetNext", {{u"DataPointer", static_cast<void*>(p - 4)}}, "is not a package of a"},
        {u"ds/PackageDelete", {{u"DatasetHandle", h}, {u"DataPointer", static_cast<void*>(p + 10)}},
         "is not a package of the dataset handle's current record"},
        {u"ds/PackageResize", {{u"DatasetHandle", h}, {u"DataPtr", bogus}, {u"DataSize", uint64_t{3}}},
         "is not a package of the dataset handle's current record"},
        {u"ds/PackageAdd",
         {{u"DatasetHandle", h}, {u"DataPointer", uint64_t{0}}, {u"PackageType", uint64_t{0}}, {u"DataSize", uint64_t{1}}},
         "Invalid package type 0 (must be between 1 and 255)"},
        {u"ds/RecordAttach", {{u"DatasetHandle", h}, {u"DetachHandle", bogus}}, "is not a detach handle"},
        {u"ds/TransactionBegin", {{u"IgnoreStamps", uint64_t{1}}, {u"DatasetHandle", bogus}}, "is not an open dataset"},
    };
    for (const Case& c : cases) {
        std::string out = standIn(c.command, c.args);
        EXPECT_TRUE(has(out, c.says)) << cptest::narrow(c.command) << ": " << out;
    }
    // Nothing was changed by the refused commands.
    EXPECT_EQ(value(u"ds\\PackageCountGet h"), 1u);
    // With the count still 1 and the size still 10, the refused delete, resize and add have had no
    // effect.
    EXPECT_EQ(value(u"ds\\PackageDataSizeGet p"), 10u);

    // A detach record is good for one attach.
    std::string detached = line(u"d = ds\\RecordDetach h");
    EXPECT_TRUE(has(detached, "Detached record 1, stamp 0x")) << detached;
    // A successful attach uses up the detach record. The variable d keeps its address, and the
    // second attach below must be refused for it.
    EXPECT_EQ(line(u"ds\\RecordAttach h d"), "Record 1 reattached\n");
    line(u"ds\\RecordRelease h");
    EXPECT_TRUE(has(line(u"ds\\RecordAttach h d"), "is not a detach handle")) << "attached twice";
    // The package pointer died with the record.
    EXPECT_TRUE(has(line(u"ds\\PackageTypeGet p"), "is not a package of a current record")) << "released";
    line(u"ds\\Close h");
}

TEST_F(DsCommands, PerfTestRunsEachTestOverItsScratchDataset) {
    // The name of the test is checked before the scratch dataset is created, so no PERF.DSS may
    // appear.
    EXPECT_EQ(line(u"ds\\PerfTest \"Nope\" 100000 1 1 1 1 100 0 0"), "Test Nope unknown\n");
    EXPECT_FALSE(std::filesystem::exists(protectedFile("PERF.DSS")));

    // The second and third numbers are the runs and the records of each run: "2 20" gives 40
    // records. With packages, the fourth multiplies again, so "2 3 4" gives 6 records and 24
    // packages for PackageScan, while PackageDelete counts 12 from the same numbers.
    // RecordLocateByKey counts nothing with 0 as its next to last number and 2 × 4 = 8 with 1.
    // Test names match in any case, as "recordnew" shows.
    struct Case {
        const char16_t* command;
        const char* results;
    } cases[] = {
        // Later runs create records of their own, with keys of their own.
        {u"ds\\PerfTest \"recordnew\" 100000 2 20 0 0 100 2 0", "Total of 40 records, and 0 packages"},
        {u"ds\\PerfTest \"RecordNew\" 100000 3 5 0 0 100 1 1", "Total of 15 records, and 0 packages"},
        {u"ds\\PerfTest \"RecordLocateByKey\" 100000 2 4 0 0 100 0 0", "Total of 0 records, and 0 packages"},
        {u"ds\\PerfTest \"RecordLocateByKey\" 100000 2 4 0 0 100 1 0", "Total of 8 records, and 0 packages"},
        {u"ds\\PerfTest \"RecordLocateByRecordNumber\" 100000 2 4 0 0 100 0 0", "Total of 8 records, and 0 packages"},
        // Ends at the first record that is no longer there.
        {u"ds\\PerfTest \"RecordDelete\" 100000 3 5 0 0 100 0 0", "Total of 5 records, and 0 packages"},
        {u"ds\\PerfTest \"PackageAddAppend\" 100000 1 3 2 16 100 1 1", "Total of 3 records, and 6 packages"},
        {u"ds\\PerfTest \"PackageAddPrepend\" 100000 2 3 2 16 100 1 1", "Total of 6 records, and 12 packages"},
        {u"ds\\PerfTest \"PackageScan\" 100000 2 3 4 8 64 0 0", "Total of 6 records, and 24 packages"},
        {u"ds\\PerfTest \"PackageDelete\" 100000 2 3 4 8 64 0 0", "Total of 6 records, and 12 packages"},
    };
    for (const Case& c : cases) {
        std::string out = line(c.command);
        EXPECT_TRUE(has(out, c.results)) << cptest::narrow(c.command) << "\n" << out;
        EXPECT_TRUE(has(out, "Preparing for test ")) << out;
        // Each command removes its scratch dataset at the end, so the next one can create it anew.
        EXPECT_FALSE(std::filesystem::exists(protectedFile("PERF.DSS"))) << cptest::narrow(c.command);
    }
}

TEST_F(DsCommands, CheckFindsNothingInASoundDatasetAndReportsDamage) {
    declare(u"h", u"__dsdmDatasetHandle");
    line(u"ds\\Create \"Chk\" 1 64 1 0");  // 32 payload bytes a cluster
    auto h = reinterpret_cast<__dsdmDatasetHandle>(value(u"h = ds\\Open \"Chk\" 1"));
    std::vector<std::vector<uint32_t>> chains;
    for (uint32_t k = 1; k <= 6; ++k) {
        dsdmRecordNew(h, &k);
        // The smallest record, k = 1, has 50 data bytes, which is already more than the 32 of one
        // cluster. Each chain thus has a second entry for the cross-link below.
        dsdmPackageAdd(h, nullptr, dsdmPackageGeneric, 40 + 10 * k);  // two or more clusters each
        // Has to come before the release, while the handle still has the record's buffer.
        chains.push_back(clustersOf(h));
        dsdmRecordRelease(h);
    }
    // Deleting one of the six leaves five records and puts clusters on the free chain. The damage
    // done at the end of the test needs both.
    uint32_t gone = 3;
    dsdmRecordLocateByKey(h, 0, &gone);
    dsdmRecordDelete(h);

    std::string sound = line(u"ds\\Check h");
    EXPECT_TRUE(checkFindings(sound).empty()) << sound;
    EXPECT_TRUE(has(sound, "Clusters correctly deleted: ")) << sound;
    EXPECT_TRUE(has(sound, "Dataset consistency check completed\n")) << sound;

    // In memory, record 1's second cluster becomes record 2's: the reader
    // of the file refuses such a chain, so only a buffer can show it. The
    // records are written first, so that no flush writes the false chain
    // and the clusters left out can be read.
    dsdmtest::commitWait();
    const std::vector<uint32_t>& a = chains[0];
    const std::vector<uint32_t>& b = chains[1];
    ASSERT_GE(a.size(), 2u);
    ASSERT_GE(b.size(), 2u);
    dsdmRecordLocateByRecordNumber(h, a[0]);
    // Points into the buffer's own cluster table, so the store below changes the record's chain in
    // memory without going through the dataset manager.
    auto* second = static_cast<uint32_t*>(gsdaRecordPointerGet(h->RecordBuffer->ClusterTable, 1));
    *second = b[1];
    dsdmRecordRelease(h);
    std::string crossed = line(u"ds\\Check h");
    // The finding names b[0], the record that rightly owns the cluster, and not the one whose
    // table was changed.
    EXPECT_TRUE(has(crossed, "Record " + std::to_string(b[0]) + " uses cluster " + std::to_string(b[1]) +
                                 " that is cross-linked with another record\n"))
        << crossed;
    // The true number is put back before the close, so that the later check from the file starts
    // from a sound record.
    dsdmRecordLocateByRecordNumber(h, a[0]);
    second = static_cast<uint32_t*>(gsdaRecordPointerGet(h->RecordBuffer->ClusterTable, 1));
    *second = a[1];
    dsdmRecordRelease(h);
    line(u"ds\\Close h");

    // Written and closed: the same from the file.
    restart();
    h = reinterpret_cast<__dsdmDatasetHandle>(value(u"h = ds\\Open \"Chk\" 1"));
    std::string reread = line(u"ds\\Check h");
    EXPECT_TRUE(checkFindings(reread).empty()) << reread;
    line(u"ds\\Close h");

    // The header miscounts the records, and the first free cluster claims
    // to be a further cluster of a record.
    restart();
    // The file is changed after the restart and before the dataset is opened, so the open reads
    // the changed bytes and no buffer hides them.
    uint32_t firstFree = 0;
    {
        std::fstream f(protectedFile("Chk.DSS"), std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(f.good());
        // Byte 12 of the file header holds the number of the first free cluster, and byte 20,
        // written below, the record count.
        f.seekg(12);
        f.read(reinterpret_cast<char*>(&firstFree), 4);
        // A 0 means that no cluster is free, and firstFree - 1 in the offset below would wrap
        // around.
        ASSERT_NE(firstFree, 0u);
        uint32_t records = 7, secondary = SecondaryCluster;
        f.seekp(20);
        f.write(reinterpret_cast<const char*>(&records), 4);
        // Clusters are numbered from 1 and follow the file header, 64 bytes each. Cluster 5, for
        // example, starts at dsrmHeaderBytes + 256. The word 4 bytes into it is overwritten with
        // the mark of a further cluster.
        f.seekp(std::streamoff(dsrmHeaderBytes + (firstFree - 1) * 64 + 4));
        f.write(reinterpret_cast<const char*>(&secondary), 4);
    }
    h = reinterpret_cast<__dsdmDatasetHandle>(value(u"h = ds\\Open \"Chk\" 1"));
    std::string damaged = line(u"ds\\Check h");
    const std::string cluster = "Cluster " + std::to_string(firstFree);
    // Six records were created and one deleted, so the scan finds 5 against the 7 written into the
    // header.
    EXPECT_TRUE(has(damaged, "Dataset header counts 7 records; the scan found 5\n")) << damaged;
    // The one changed cluster gives two findings: the free chain leads to something that is not
    // empty, and no record's chain claims it.
    EXPECT_TRUE(has(damaged, cluster + " on the free chain is not a readable empty cluster\n")) << damaged;
    EXPECT_TRUE(has(damaged, cluster + " is a further cluster of no record\n")) << damaged;
    EXPECT_TRUE(has(damaged, "Dataset consistency check completed\n")) << damaged;
    line(u"ds\\Close h");
}

TEST_F(DsCommands, DebugListProtectAndRestore) {
    // The command is a switch: a name not yet on the list is added, one already there is removed.
    // Names are put in upper case first, so "chk.dss" and "Chk.DSS" are the same entry. Once both
    // are off, the list must be a null pointer again.
    EXPECT_EQ(line(u"ds\\LRUScreen \"chk.dss\""), "Dataset CHK.DSS added to debug list\n");
    ASSERT_NE(_dsdmGlobal.DebugDatasetList, nullptr);
    EXPECT_EQ(line(u"ds\\LRUScreen \"ALL\""), "Dataset ALL added to debug list\n");
    EXPECT_EQ(line(u"ds\\LRUScreen \"Chk.DSS\""), "Dataset CHK.DSS removed from debug list\n");
    EXPECT_EQ(line(u"ds\\LRUScreen \"all\""), "Dataset ALL removed from debug list\n");
    EXPECT_EQ(_dsdmGlobal.DebugDatasetList, nullptr);

    // The command's value is the address of a text, the path of the protected directory.
    auto path = reinterpret_cast<const char16_t*>(value(u"ds\\Protect 1"));
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(std::u16string(path), std::u16string(_dsdmGlobal.ProtectedDirectory));
    line(u"ds\\Protect 0");

    // A restore needs every dataset closed; the commands stay registered
    // across it.
    declare(u"h", u"__dsdmDatasetHandle");
    line(u"ds\\Create \"Kept\" 1 100");
    value(u"h = ds\\Open \"Kept\" 1");
    uint32_t code = 0;
    // "Kept" is still open, so the restore is refused. After the close the same line succeeds.
    line(u"ds\\Restore 1", &code);
    EXPECT_EQ(code, dsdmErrorRestoreOpen);
    line(u"ds\\Close h");
    EXPECT_NE(value(u"ds\\Restore 1"), 0u);
    line(u"ds\\Restore 0");
    // Opening the dataset after "Restore 0" shows that it is usable again and that its commands
    // still work.
    EXPECT_NE(value(u"h = ds\\Open \"Kept\" 1"), 0u);
    line(u"ds\\Close h");
}
