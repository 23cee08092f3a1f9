// Tests of the file layer's console commands, run through the command
// processor's table.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>

#include "base/cp/cp_standin.h"
#include "base/cp/cpcore.h"
#include "platform/fs/krfs.h"
#include "platform/text/krtext.h"
#include "service/ds/fj/dsfj.h"
#include "service/ds/fj/dsfj_internal.h"
#include "tests/support/krbase_env.h"

namespace {

using Args = std::map<std::u16string, cpStandInValue>;

// Reads in binary mode so that the bytes compare exactly. A file that can't be opened gives an
// empty string, so absence is tested separately with std::filesystem::exists.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Fixture that gives each test a running file layer over its own root folder: the journal goes in
// root()/journal, the managed files in data_. The tests drive the layer by command name through
// run or output, then compare the printed text, the layer's own functions and the bytes on disk.
class DsfjCommands : public KrBaseTest {
protected:
    std::string settings() override {
        return "[File Journal]\nJournalInitialEntries=16\nJournalInitialSize=0\n"
               "JournalExtendEntries=2\nJournalExtendSize=0\n";
    }
    void SetUp() override {
        KrBaseTest::SetUp();
        data_ = root() + "/data";
        std::filesystem::create_directories(data_);
        // A fatal failure here returns from SetUp before the commands are registered, and gtest
        // then leaves out the test body.
        ASSERT_EQ(0u, krtest::thrownBy([&] {
            dsfjInitializeAt({kr::u16(root() + "/journal"), {kr::u16(data_)}});
        }));
        dsfjCommandRegister();
        ASSERT_TRUE(cpStandInSyntaxGet(u"dsfj/Open")) << "__dsfjHandle is not in the type dictionary";
    }
    // Undoes SetUp in reverse order: the layer stops before the base environment under it goes
    // away.
    void TearDown() override {
        dsfjDeinitialize();
        KrBaseTest::TearDown();
    }
    // path gives the UTF-16 form for command arguments, os the byte form for std::filesystem and
    // the streams; both name the same file in data_.
    std::u16string path(const std::string& name) { return kr::u16(data_ + "/" + name); }
    std::string os(const std::string& name) { return data_ + "/" + name; }
    // A file's name as the layer shows it (its canonical form).
    std::string shown(const std::string& name) { return kr::toOs(kr::fs::canonical(path(name))); }
    // The command's result comes back as a plain integer: a handle from dsfj/Open, a number from
    // dsfj/JournalSize. Exceptions pass through, so a test that expects one wraps this call in
    // krtest::thrownBy.
    uintptr_t run(std::u16string_view name, const Args& args) { return cpStandInRun(name, args); }
    // What the command printed.
    std::string output(std::u16string_view name, const Args& args) {
        // The capture lives just for this one call, so the text holds nothing from earlier
        // commands. A throw counts as a failure here, which means that a command checked through
        // output must report its refusals as text.
        krtest::ScreenCapture capture;
        EXPECT_EQ(0u, krtest::thrownBy([&] { run(name, args); }));
        return capture.text();
    }
    // The flag is turned into uint64_t because the argument variant stores numbers in that type;
    // the other numeric arguments in these tests are spelled uint64_t{...} for the same reason.
    void* open(const std::string& name, bool create) {
        return reinterpret_cast<void*>(run(u"dsfj/Open", {{u"Path", path(name)}, {u"Create", uint64_t{create}}}));
    }
    // Creates a test file and returns an open handle to it. The open passes Create as 0, so it
    // relies on dsfj/TestFileCreate having made the file. The size is a 32-byte header plus the
    // records: 16-byte records, 3 of them, give 32 + 48 = 80 bytes.
    void* testFile(const std::string& name, uint64_t recordSize, uint64_t records) {
        run(u"dsfj/TestFileCreate", {{u"Name", path(name)}, {u"RecordSize", recordSize}, {u"InitialRecords", records}});
        return open(name, false);
    }
    std::string data_;
};

// Walks one file through open, write, read, copy, rename, unlink and commit, then checks the
// refusal of a foreign handle and the lasting stop after a failed write. The order matters: the
// failure part comes last because the layer accepts no further open after it.
TEST_F(DsfjCommands, FileOperationsAndListing) {
    krtest::writeFile(os("old.dss"), "0123456789");
    void* h = open("old.dss", false);
    ASSERT_NE(nullptr, h);
    // Buffers are command processor memory, as a script's are.
    auto* bytes = static_cast<char*>(_cpvdMalloc(2));
    std::memcpy(bytes, "ab", 2);
    // Writing "ab" at offset 4 turns 0123456789 into 0123ab6789; the size stays 10 because 4 + 2
    // is within the file.
    run(u"dsfj/PositionSet", {{u"Handle", h}, {u"Offset", uint64_t{4}}});
    run(u"dsfj/Write", {{u"Handle", h}, {u"Buffer", static_cast<void*>(bytes)}, {u"Count", uint64_t{2}}});
    auto* back = static_cast<char*>(_cpvdMalloc(3));
    // The write has moved the position, so it is set again. Reading 3 bytes from offset 3 gives
    // the old "3" and the new "ab", and leaves the position at 6, the first number in the dump
    // line below.
    run(u"dsfj/PositionSet", {{u"Handle", h}, {u"Offset", uint64_t{3}}});
    run(u"dsfj/Read", {{u"Handle", h}, {u"Buffer", static_cast<void*>(back)}, {u"Count", uint64_t{3}}});
    EXPECT_EQ("3ab", std::string(back, 3));
    // Compared whole, not searched: the dump must hold exactly one line, for the one file in use.
    EXPECT_EQ("XO+ O       6 S      10 " + shown("old.dss") + "\n",
              output(u"dsfj/ManagedFilesDump", {}));
    run(u"dsfj/Close", {{u"Handle", h}});
    EXPECT_EQ(dsfjJournalSizeGet(), run(u"dsfj/JournalSize", {}));

    // The copy is taken from a file whose change is not yet committed, and must carry that change:
    // new.dss ends up as 0123ab6789. None of the three steps is committed until dsfj/Commit below.
    run(u"dsfj/Copy", {{u"Source", path("old.dss")}, {u"Destination", path("copy.dss")}});
    run(u"dsfj/Rename", {{u"OldName", path("copy.dss")}, {u"NewName", path("new.dss")}});
    run(u"dsfj/Unlink", {{u"Name", path("old.dss")}});
    std::string list = output(u"dsfj/ManagedFilesDump", {});
    // The deleted file is still listed before the commit, with its last position 6 and size 10.
    EXPECT_TRUE(contains(list, "DC+ O       6 S      10 " + shown("old.dss") + "\n")) << list;
    EXPECT_TRUE(contains(list, "NC")) << list;
    run(u"dsfj/Commit", {});
    // The disk is looked at after the commit: the new name holds the bytes, and both the unlinked
    // name and the intermediate copy name are gone.
    EXPECT_EQ("0123ab6789", readAll(os("new.dss")));
    EXPECT_FALSE(std::filesystem::exists(os("old.dss")));
    EXPECT_FALSE(std::filesystem::exists(os("copy.dss")));

    // A handle the layer never gave out is refused with a line.
    int junk = 0;
    // The address of a local is a valid pointer but no handle of the layer. Since output also
    // expects no exception, the refusal has to be the printed line alone.
    EXPECT_TRUE(contains(output(u"dsfj/Close", {{u"Handle", static_cast<void*>(&junk)}}), "is not a file of dsfj/Open"));

    // Any value but 0 fills the disk; a write then fails and the layer stops.
    run(u"dsfj/DiskFull", {{u"Full", uint64_t{5}}});
    // The open must still work with the disk marked full; the write is the call that has to fail.
    h = open("new.dss", false);
    EXPECT_EQ(dsErrorFJWrite, krtest::thrownBy([&] {
        run(u"dsfj/Write", {{u"Handle", h}, {u"Buffer", static_cast<void*>(bytes)}, {u"Count", uint64_t{2}}});
    }));
    // Clearing the flag does not bring the layer back: the failed write has stopped it, so the
    // next open throws dsErrorFJFailure although there is room again.
    run(u"dsfj/DiskFull", {{u"Full", uint64_t{0}}});
    EXPECT_EQ(dsErrorFJFailure, krtest::thrownBy([&] { open("other.dss", true); }));
}

TEST_F(DsfjCommands, FailureStopsTheLayer) {
    // The command itself returns normally; the effect shows in the next call. That call asks to
    // create the file, so a missing x.dss cannot be the cause of the error.
    run(u"dsfj/Failure", {});
    EXPECT_EQ(dsErrorFJFailure, krtest::thrownBy([&] { open("x.dss", true); }));
}

// Checks the journal's dump and verify commands on an empty transaction, on one with each counted
// kind of entry, and on a journal with two bad entries written straight into its file.
TEST_F(DsfjCommands, JournalDumpAndVerify) {
    std::string dump = output(u"dsfj/JournalDump", {});
    EXPECT_TRUE(contains(dump, "TID 0000 ACTIVE \n")) << dump;
    EXPECT_TRUE(contains(dump, "Journal scan ended by NONE entry\nManaged files in journal: 0\n"
                               "Signficant entries: 0 (Ovr 0 Del 0 Sz 0 Crt 0)\n"))
        << dump;

    // Sets up the counts expected below. Writing 200 bytes over the 100 of a.dss needs one
    // overwrite entry for the old bytes and one size entry for the growth; creating n.dss and
    // deleting gone.dss add one each. That is 4 entries for 3 files.
    krtest::writeFile(os("a.dss"), std::string(100, 'a'));
    krtest::writeFile(os("gone.dss"), "gone");
    void* a = open("a.dss", false);
    auto* bytes = static_cast<char*>(_cpvdMalloc(200));
    std::memset(bytes, 'b', 200);
    run(u"dsfj/Write", {{u"Handle", a}, {u"Buffer", static_cast<void*>(bytes)}, {u"Count", uint64_t{200}}});
    run(u"dsfj/Close", {{u"Handle", a}});
    void* n = open("n.dss", true);
    run(u"dsfj/Close", {{u"Handle", n}});
    run(u"dsfj/Unlink", {{u"Name", path("gone.dss")}});
    dump = output(u"dsfj/JournalDump", {});
    EXPECT_TRUE(contains(dump, "Managed files in journal: 3\nSignficant entries: 4 (Ovr 1 Del 1 Sz 1 Crt 1)\n"))
        << dump;
    std::string verify = output(u"dsfj/JournalVerify", {});
    // An exact match, so the transaction's own entries must produce no "***" line.
    EXPECT_EQ("Journal scan ended by NONE entry\nEntries processed: 4\n", verify);

    // Entries that break the rules, put behind the transaction's own: one
    // after the deletion, one for a file the layer does not manage.
    const uint32_t e = dsfjJournalEntrySizeGet();
    std::string raw;
    for (const char* name : {"gone.dss", "stranger.dss"}) {
        dsfjJournalEntry entry;
        kr::u16copy(entry.Prefix.FileName, dsfjNameChars, kr::fs::canonical(path(name)));
        // The current transaction's ID makes the scan take the entry as part of the active
        // transaction. Both entries are of the size kind; what makes them wrong is the file they
        // name.
        entry.Suffix = {JournalEntrySIZE, dsfjGlobal.TransactionID};
        std::vector<uint8_t> b = dsfjEntryEncode(entry, e);
        raw.append(b.begin(), b.end());
    }
    {
        // Opening with both in and out keeps the journal's present contents, where out alone would
        // truncate it. The enclosing block closes the stream, so the bytes have reached the file
        // before the verify command reads it.
        std::fstream j(root() + "/journal/JOURNAL.DAT", std::ios::in | std::ios::out | std::ios::binary);
        // The next free offset is where the layer's own entries end. It is not moved on
        // afterwards, so the layer's state knows nothing of the two added entries and verify can
        // find them just by scanning the file.
        j.seekp(dsfjGlobal.JournalOffsetNextEntry);
        j.write(raw.data(), static_cast<std::streamsize>(raw.size()));
    }
    verify = output(u"dsfj/JournalVerify", {});
    EXPECT_TRUE(contains(verify, "*** 2 entry after delete for '" + shown("gone.dss") + "' ***\n")) << verify;
    EXPECT_TRUE(contains(verify, "*** Entry for unmanaged file '" + shown("stranger.dss") + "' ***\n")) << verify;
    // 4 real entries plus the 2 added ones: a reported entry is still counted, and the scan goes
    // on past it.
    EXPECT_TRUE(contains(verify, "Entries processed: 6\n")) << verify;
}

// Covers the test-file commands on two files of equal shape: first both intact, then one byte
// changed in u, then u one byte too long. The steps build on each other, since t stays intact as
// the master throughout.
TEST_F(DsfjCommands, TestFilesCreateVerifyCompare) {
    // 15 is the largest refused record size. The refusal must come before the file is made, which
    // the next check confirms.
    EXPECT_EQ("Record size of 15 is too small (must be >= 16)\n",
              output(u"dsfj/TestFileCreate", {{u"Name", path("t")}, {u"RecordSize", uint64_t{15}},
                                              {u"InitialRecords", uint64_t{3}}}));
    EXPECT_FALSE(std::filesystem::exists(os("t")));
    void* t = testFile("t", 16, 3);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(80u, std::filesystem::file_size(os("t")));
    EXPECT_EQ("Verify '" + shown("t") + "' - VERIFIED (3 records)\n", output(u"dsfj/TestFileVerify", {{u"Handle", t}}));
    EXPECT_EQ("Test file '" + shown("t") + "'\n    File: 80 bytes, Record: 16 bytes, Records: 3\n",
              output(u"dsfj/TestFileDetails", {{u"Handle", t}}));

    void* u = testFile("u", 16, 3);
    EXPECT_EQ("Compare '" + shown("t") + "' to '" + shown("u") + "' - EQUIVALENT (3 records)\n",
              output(u"dsfj/TestFileCompare", {{u"Master", t}, {u"Compare", u}}));
    // One byte of record 1 changed: verify and a verbose compare name it.
    auto* x = static_cast<char*>(_cpvdMalloc(1));
    *x = 'x';
    // 32 + 16 + 5 = 53 skips the header and record 0 and lands on byte 5 of record 1. The 'x'
    // written there is 0x78, the value that the messages below show.
    run(u"dsfj/PositionSet", {{u"Handle", u}, {u"Offset", uint64_t{32 + 16 + 5}}});
    run(u"dsfj/Write", {{u"Handle", u}, {u"Buffer", static_cast<void*>(x)}, {u"Count", uint64_t{1}}});
    EXPECT_EQ("Verify '" + shown("u") + "' - FAILS\nRecord 1 byte 5 of 16 (is 0x78 not 0x01)\n(3 records)\n",
              output(u"dsfj/TestFileVerify", {{u"Handle", u}}));
    // Without Verbose the command says just that the files differ; the place of the difference
    // needs Verbose.
    EXPECT_EQ("Compare '" + shown("t") + "' to '" + shown("u") + "' - DIFFER (3 records)\n",
              output(u"dsfj/TestFileCompare", {{u"Master", t}, {u"Compare", u}}));
    // The value after "is" comes from the master and the one after "not" from the compared file,
    // so 0x01 and 0x78 stand the other way round than in the verify message.
    EXPECT_EQ("Compare '" + shown("t") + "' to '" + shown("u") +
                  "' - NOT EQUAL\nRecord 1 byte 5 of 16 (is 0x01 not 0x78)\n(3 records)\n",
              output(u"dsfj/TestFileCompare", {{u"Master", t}, {u"Compare", u}, {u"Verbose", uint64_t{1}}}));

    // One byte more than whole records.
    run(u"dsfj/PositionSet", {{u"Handle", u}, {u"Offset", uint64_t{80}}});
    run(u"dsfj/Write", {{u"Handle", u}, {u"Buffer", static_cast<void*>(x)}, {u"Count", uint64_t{1}}});
    // Record 1 still holds the wrong byte, yet just the size is reported: the length check comes
    // before the contents, here and in the compare below.
    EXPECT_EQ("Verify '" + shown("u") + "' - FAILS\nRecords not integral (S 81 H 32 R 16)\n",
              output(u"dsfj/TestFileVerify", {{u"Handle", u}}));
    EXPECT_EQ("Compare '" + shown("t") + "' to '" + shown("u") + "' - NOT EQUAL\nMaster 80 bytes Compare 81 bytes\n",
              output(u"dsfj/TestFileCompare", {{u"Master", t}, {u"Compare", u}}));
}

// The numbers of an activity's result line.
struct Counts {
    uint32_t reads = 0, writes = 0, extends = 0, commits = 0;
};
// Takes the last "Reads: " in the text, so that for several activities the closing total counts.
// Text without such a line leaves the numbers at 0.
Counts resultOf(const std::string& text) {
    Counts c;
    size_t at = text.rfind("Reads: ");
    if (at != std::string::npos)
        std::sscanf(text.c_str() + at, "Reads: %u Writes: %u Extends: %u Commits: %u", &c.reads, &c.writes,
                    &c.extends, &c.commits);
    return c;
}

// Runs the random activity at its two extremes, where the factor 1000 makes the outcome of each
// cycle certain, so that exact counts can be expected for 200 cycles.
TEST_F(DsfjCommands, ActivityKeepsTestFilesValid) {
    struct Case {
        const char* name;
        uint64_t modify, extend, commitAt;
    } cases[] = {
        {"every read rewritten, forced commits", 1000, 0, 2},
        {"only extends, no commits", 0, 1000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases run under one fixture and their files stay, hence the separate names act-m
        // and act-x.
        void* t = testFile(std::string("act-") + (c.extend ? "x" : "m"), 16, 10);
        std::string text = output(u"dsfj/TestFileActivity", {{u"Handle", t}, {u"Cycles", uint64_t{200}},
                                                              {u"ModifyFactor", c.modify},
                                                              {u"ExtendFactor", c.extend}, {u"CommitAt", c.commitAt}});
        Counts n = resultOf(text);
        if (c.extend) {
            EXPECT_EQ(0u, n.reads);
            EXPECT_EQ(200u, n.extends);
            // 10 initial records plus 200 extends make 210, so 32 + 3360 = 3392 bytes. The size is
            // asked of the layer through the open handle, as nothing was committed in this case.
            EXPECT_EQ(32u + 210u * 16u, dsfjFileSizeGet(static_cast<__dsfjHandle>(t)));
        } else {
            EXPECT_EQ(200u, n.reads);
            EXPECT_EQ(n.reads, n.writes);
        }
        if (c.commitAt == 0) {
            EXPECT_FALSE(contains(text, "Commit at")) << text;
        }
        EXPECT_TRUE(contains(output(u"dsfj/TestFileVerify", {{u"Handle", t}}), " - VERIFIED ")) << text;
    }
}

// Runs a command whose arguments repeat (the named stand-in keeps one
// value per name): each argument with its repeat index.
using Repeated = std::vector<std::tuple<std::u16string, int32_t, cpStandInValue>>;
// Calls the handler directly with a hand-built shell, as the map of run can hold a name just once.
// The name comes without its group, which is added here. Values must be pointers or uint64_t:
// std::get throws for a string.
std::string runRepeated(std::u16string_view name, const Repeated& args) {
    __cpcdData* command = _cpcdFindTyped(nullptr, std::u16string(u"DSFJ\\") + std::u16string(name));
    EXPECT_NE(nullptr, command);
    // The function returns a value, so gtest's fatal ASSERT macros cannot be used; the plain
    // return keeps the null command from being called.
    if (!command) return "";
    krtest::ScreenCapture capture;
    __cpShellData* shell = _cpShellCreate(u"StandIn", u"\\");
    shell->InputSource = InputSourceLaunch;
    shell->CommandData = command;
    _cpasSectionPush(shell);
    for (const auto& [arg, index, value] : args) {
        __cpOperand op;
        if (auto p = std::get_if<void*>(&value)) {
            _cpOperandInit(&op, arg, OriginArgument, RepresentationPointer);
            op.Value = reinterpret_cast<uintptr_t>(*p);
        } else {
            _cpOperandInit(&op, arg, OriginArgument, RepresentationIntegral);
            op.Value = static_cast<uintptr_t>(std::get<uint64_t>(value));
        }
        // The index tells repeats of one name apart and ties the arguments of one group together.
        op.Index = index;
        _cpasPush(shell, &op);
    }
    // thrownBy catches what the command throws, so the shell is destroyed in that case too.
    EXPECT_EQ(0u, krtest::thrownBy([&] { command->Callback(nullptr, Execute, shell); }));
    _cpShellDestroy(shell);
    return capture.text();
}

// Checks the limit of ten files from both sides, the summed counts of ten parallel activities, and
// the run without a file.
TEST_F(DsfjCommands, StressRunsOneThreadPerFileUpToTen) {
    std::vector<void*> files;
    for (int i = 0; i < 11; ++i) files.push_back(testFile("s" + std::to_string(i), 16, 4));
    // Argument i of each of the four names describes file i, while CommitAt is given once for the
    // whole run. A count of 0 leaves CommitAt as the sole argument.
    auto groups = [&](int count, uint64_t commitAt = 3) {
        Repeated args{{u"CommitAt", 0, commitAt}};
        for (int i = 0; i < count; ++i) {
            args.emplace_back(u"Handle", i, files[static_cast<size_t>(i)]);
            args.emplace_back(u"Cycles", i, uint64_t{50});
            args.emplace_back(u"ModifyFactor", i, uint64_t{500});
            args.emplace_back(u"ExtendFactor", i, uint64_t{100});
        }
        return args;
    };
    EXPECT_EQ("Too many files specified (10 maximum)\n", runRepeated(u"Stress", groups(11)));
    std::string text = runRepeated(u"Stress", groups(10));
    EXPECT_TRUE(contains(text, "Start 10 activity threads\n")) << text;
    Counts total = resultOf(text);
    // Each cycle either reads or extends, so 10 files with 50 cycles give 500. Writes are left out
    // because they follow a read and would count a cycle twice.
    EXPECT_EQ(500u, total.reads + total.extends) << text;
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(contains(output(u"dsfj/TestFileVerify", {{u"Handle", files[static_cast<size_t>(i)]}}),
                             " - VERIFIED "));
    text = runRepeated(u"Stress", groups(0, 0));
    EXPECT_TRUE(contains(text, "Start 0 activity threads\nIn 0:00 Reads: 0 Writes: 0 Extends: 0 Commits: 0\n"))
        << text;
}

TEST_F(DsfjCommands, GroupWritesSurviveACrash) {
    // Each round writes the same content: 20 blocks of 4096 bytes, block k filled with the byte k,
    // 81920 bytes in all.
    EXPECT_EQ(0u, krtest::thrownBy([&] { run(u"dsfj/TestGroupWrites", {{u"Path", path("g")}, {u"Loops", uint64_t{3}}}); }));
    std::string want;
    for (int k = 0; k < 20; ++k) want += std::string(4096, static_cast<char>(k));
    EXPECT_EQ(want, readAll(os("g")));
    // The file must not exist.
    EXPECT_EQ(dsfjErrorOpen,
              krtest::thrownBy([&] { run(u"dsfj/TestGroupWrites", {{u"Path", path("g")}, {u"Loops", uint64_t{1}}}); }));
    // The last round is not committed: a crash undoes it to the committed
    // round's identical bytes.
    dsfjAbandon();
    // Uses the same two folders as SetUp, so that the start finds the journal which the abandoned
    // layer left behind.
    ASSERT_EQ(0u, krtest::thrownBy([&] {
        dsfjInitializeAt({kr::u16(root() + "/journal"), {kr::u16(data_)}});
    }));
    EXPECT_EQ(want, readAll(os("g")));
}

}  // namespace
