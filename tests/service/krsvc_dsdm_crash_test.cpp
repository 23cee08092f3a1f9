// The record database survives a crash of the real service: krsvc is
// killed with SIGKILL while changes in two datasets are written to their
// files but not committed (a third dataset keeps a record write-locked, so
// no commit can happen), and the next start shows the dataset and index
// files byte for byte as at the last commit, and records, packages, free
// clusters and key indexes as the script saw them then. Everything is
// typed on the command screen of a loopback terminal, one line per prompt.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/console.h"
#include "tests/support/svc.h"

namespace {

namespace fs = std::filesystem;

using krtest::Console;
using krtest::has;

// Files beneath a folder: their paths below the folder and their bytes.
using Files = std::map<std::string, std::string>;

// Only the test's own datasets and whatever the file layer leaves behind
// (saved copies): other modules' datasets may change at a start.
Files filesOf(const std::string& folder) {
    Files out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        const bool ours = name.starts_with("A.DSS") || name.starts_with("B.DSS") || name.starts_with("C.DSS");
        if (e.is_regular_file() && (ours || name.find("-DEL") != std::string::npos))
            out[fs::relative(e.path(), folder).string()] = krtest::readAll(e.path().string());
    }
    return out;
}

// How two sets of files differ, one line per file ("" when equal).
std::string difference(const Files& expected, const Files& actual) {
    std::string out;
    for (const auto& [name, bytes] : expected) {
        auto it = actual.find(name);
        if (it == actual.end()) {
            out += name + ": missing\n";
        } else if (it->second != bytes) {
            size_t at = 0;
            while (at < bytes.size() && at < it->second.size() && bytes[at] == it->second[at]) ++at;
            out += name + ": " + std::to_string(bytes.size()) + " bytes expected, " + std::to_string(it->second.size()) +
                   " found, first difference at " + std::to_string(at) + "\n";
        }
    }
    for (const auto& [name, bytes] : actual)
        if (!expected.count(name)) out += name + ": not expected (" + std::to_string(bytes.size()) + " bytes)\n";
    return out;
}

uint32_t le32(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | uint8_t(bytes[at + i]);
    return v;
}

// The first journal entry's type (0: none, an empty journal) and file name;
// type -1 when the journal has no whole first entry.
std::pair<int64_t, std::string> firstJournalEntry(const std::string& journal) {
    if (journal.size() < 548) return {-1, ""};
    const uint32_t size = le32(journal, 0);
    if (size < 548 || size > journal.size()) return {-1, ""};
    std::string name;
    for (size_t k = 20; k + 1 < 540 && (journal[k] || journal[k + 1]); k += 2) name += journal[k];
    return {le32(journal, size - 8), name};
}

// Whether an entry of the journal, up to its first empty one, names a
// file of `names`: other datasets (the alerts of the service's own start)
// may be journalled before the transaction a test looks for.
bool journalNames(const std::string& journal, const std::vector<std::string>& names) {
    if (journal.size() < 548) return false;
    const uint32_t size = le32(journal, 0);
    if (size < 548) return false;
    for (size_t at = 0; at + size <= journal.size(); at += size) {
        if (le32(journal, at + size - 8) == 0) break;
        const auto [type, name] = firstJournalEntry(journal.substr(at, size));
        for (const std::string& n : names)
            if (type > 0 && name.find(n) != std::string::npos) return true;
    }
    return false;
}

// The lines of consistency checks that report a fault (the others count
// clusters, list the free ones and close the check).
std::string checkFindings(const std::string& checks) {
    std::string out;
    std::istringstream in(checks);
    for (std::string l; std::getline(in, l);)
        if (l.rfind("Dataset scan found ", 0) && l.rfind("Clusters correctly deleted: ", 0) &&
            l != "Dataset consistency check completed" && !l.empty())
            out += l + "\n";
    return out;
}

// A dump with the package addresses taken out (they differ between runs).
std::string addressless(const std::string& dump) {
    return std::regex_replace(dump, std::regex("Package [0-9a-f]+ of"), "Package of");
}

class SvcCrash : public krtest::Svc {
protected:
    void SetUp() override {
        Svc::SetUp();
        // Short passes and an early forced commit, so that changes reach
        // the files quickly; a small journal that has to grow. The
        // terminal's outbound buffer is made large: the console drops what a
        // slow terminal cannot take, and the test must see every line.
        std::ofstream(root_ + "/etc/QBSVC.INI", std::ios::app)
            << "OutboundBufferSize=4194304\n"
               "[Dataset Manager]\nGarbageCollectionFrequency=100\nMaximumTimeBetweenTransactions=300\n"
               "MaximumDirtyBuffersPerDataset=1\nLRUScreen=0\n"
               "[File Journal]\nJournalInitialEntries=4\nJournalInitialSize=0\nJournalExtendEntries=4\n"
               "JournalExtendSize=0\n";
    }
    std::string data() { return root_ + "/data"; }
    std::string journal() { return root_ + "/journal/JOURNAL.DAT"; }

    // What the script sees of the datasets: each record with its packages,
    // the consistency check, and the record each key value leads to (0:
    // none).
    struct View {
        std::string dumps, checks;
        std::map<std::string, int64_t> keys;
    };
    View view(Console& c) {
        View v;
        for (const char* h : {"a", "b", "c"}) {
            v.dumps += addressless(c.ok(std::string("ds\\DatasetDumpAll ") + h));
            v.checks += c.ok(std::string("ds\\Check ") + h);
        }
        // One line per key: a missing key ends the line's first statement
        // with 0x90060A07, and the others find no current record.
        for (const std::string& key : kKeys) {
            const std::string h(1, key[0]);
            const std::string out = c.type("ds\\RecordLocateByKey " + key + "; OUTPUT ds\\RecordNumberGet " + h +
                                           "; ds\\RecordRelease " + h);
            std::smatch m;
            if (has(out, "code 0x90060a07"))
                v.keys[key] = 0;
            else if (!has(out, "**") && std::regex_search(out, m, std::regex("\\((-?[0-9]+)\\)")))
                v.keys[key] = std::stoll(m[1]);
            else
                ADD_FAILURE() << key << "\n" << out;
        }
        return v;
    }
    void declareAndOpen(Console& c) {
        c.ok("DECLARE a : __dsdmDatasetHandle; DECLARE b : __dsdmDatasetHandle");
        c.ok("DECLARE c : __dsdmDatasetHandle; DECLARE p : VOIDP");
        c.ok("a = ds\\Open \"A\" 1; b = ds\\Open \"B\" 0; c = ds\\Open \"C\" 0");
    }

    // Handle, key number and value of every key the test ever gives.
    const std::vector<std::string> kKeys = {
        "a 0 \"a1\"", "a 1 1", "a 0 \"a2\"", "a 1 2", "a 0 \"a3\"", "a 0 \"a4\"", "a 1 4", "a 0 \"a5\"", "a 1 5",
        "a 0 \"a7\"", "a 1 7", "a 1 8", "b 0 11", "b 0 12", "b 0 13", "b 0 14", "b 0 16", "c 0 \"c1\""};
};

TEST_F(SvcCrash, KillBeforeTheCommitLeavesEveryDatasetAsAtTheLastCommit) {
    start({"-noservice"});
    ASSERT_TRUE(ready()) << err();
    View committed;
    Files atCommit;
    {
        Console c(port_);
        ASSERT_TRUE(c.open());
        // A: protected, a text and a number key, records of several clusters;
        // B: unprotected, one number key; C holds the write lock later.
        c.ok("ds\\Create \"A\" 1 64 0 40 1 0");
        c.ok("ds\\Create \"B\" 0 100 1 0");
        c.ok("ds\\Create \"C\" 0 64 0 20");
        declareAndOpen(c);
        // Each line is one change: the statements of a record, ";" apart.
        for (int i = 1; i <= 5; ++i) {
            const std::string n = std::to_string(i);
            c.ok("ds\\RecordNew a \"a" + n + "\" " + n + "; p = ds\\PackageAdd a 0 20 " + std::to_string(30 * i) +
                 (i % 2 ? "; ds\\PackageAdd a p 21 7" : "") + "; ds\\RecordRelease a");
            c.ok("ds\\RecordNew b 1" + n + "; ds\\PackageAdd b 0 3" + n + " " + std::to_string(90 * i) +
                 "; ds\\RecordRelease b");
        }
        c.ok("ds\\RecordNew c \"c1\"; ds\\PackageAdd c 0 20 10; ds\\RecordRelease c");
        c.ok("ds\\RecordLocateByKey a 0 \"a3\"; ds\\RecordDelete a");
        committed = view(c);
        ASSERT_TRUE(has(committed.checks, "Dataset consistency check completed")) << committed.checks;
        ASSERT_EQ(checkFindings(committed.checks), "") << committed.checks;

        // The protect window opens right after a commit, and no dataset
        // file changes until it closes.
        c.ok("ds\\Protect 1", 20000);
        atCommit = filesOf(data());
        const auto [type, name] = firstJournalEntry(krtest::readAll(journal()));
        EXPECT_EQ(type, 0) << "the journal is not empty at a commit: " << name;
        c.ok("ds\\Protect 0");
        for (const char* f : {"protected/A.DSS", "protected/A.DSS000", "protected/A.DSS001", "B.DSS", "B.DSS000",
                              "C.DSS", "C.DSS000"})
            ASSERT_TRUE(atCommit.count(f)) << f;
        ASSERT_EQ(atCommit.size(), 7u);

        // From here on nothing can commit: C's record stays write-locked.
        c.ok("ds\\RecordLocateByKey c 0 \"c1\"; ds\\TransactionBegin 0 c; ds\\PackageAdd c 0 22 5");
        // New records, a package grown over more clusters, a further
        // package, a package shrunk, deleted records.
        c.ok("ds\\RecordNew a \"a7\" 7; ds\\PackageAdd a 0 20 300; ds\\RecordRelease a");
        c.ok("ds\\RecordNew a \"a8\" 8; ds\\RecordRelease a");
        c.ok("ds\\RecordLocateByKey a 0 \"a2\"; ds\\TransactionBegin 0 a; p = ds\\PackageDataPtrGet a");
        c.ok("ds\\PackageResize a p 400; ds\\PackageAdd a 0 23 9; ds\\RecordRelease a");
        c.ok("ds\\RecordLocateByKey a 1 4; ds\\RecordDelete a");
        c.ok("ds\\RecordNew b 16; ds\\PackageAdd b 0 24 500; ds\\RecordRelease b");
        c.ok("ds\\RecordLocateByKey b 0 13; ds\\TransactionBegin 0 b; p = ds\\PackageDataPtrGet b");
        c.ok("ds\\PackageResize b p 20; ds\\RecordRelease b");
        c.ok("ds\\RecordLocateByKey b 0 12; ds\\RecordDelete b");

        // Wait until A and B are written completely (records, free list,
        // header, indexes) and their files differ from the commit.
        const std::vector<std::string> changed = {"protected/A.DSS", "protected/A.DSS000", "protected/A.DSS001",
                                                  "B.DSS", "B.DSS000"};
        std::string state;
        bool written = false;
        for (int i = 0; i < 150 && !written; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            state = c.ok("ds\\DatasetBuffers a") + c.ok("ds\\DatasetBuffers b");
            const Files now = filesOf(data());
            written = !has(state, "header is dirty") && !has(state, "(DIRTY)");
            for (const std::string& f : changed) written = written && now.count(f) && now.at(f) != atCommit.at(f);
            if (written) state += difference(atCommit, now);
        }
        ASSERT_TRUE(written) << state << difference(atCommit, filesOf(data()));
        EXPECT_TRUE(journalNames(krtest::readAll(journal()), {"A.DSS", "B.DSS"}))
            << "the journal holds no entry of the unfinished transaction";
        EXPECT_FALSE(has(committed.dumps, addressless(c.ok("ds\\DatasetDumpAll a"))));
    }

    const int killed = stop(SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << killed;

    start({"-noservice"});
    ASSERT_TRUE(ready()) << err();
    EXPECT_EQ(difference(atCommit, filesOf(data())), "") << log();
    // The service's start records its status at once: the journal may
    // hold that, never the unfinished transaction.
    EXPECT_FALSE(journalNames(krtest::readAll(journal()), {"A.DSS", "B.DSS"})) << "the journal was not emptied by the replay";
    EXPECT_FALSE(fs::exists(journal() + "_Saved"));
    {
        Console c(port_);
        ASSERT_TRUE(c.open());
        declareAndOpen(c);
        const View after = view(c);
        EXPECT_EQ(after.dumps, committed.dumps);
        EXPECT_EQ(after.checks, committed.checks);
        EXPECT_EQ(after.keys, committed.keys);
        EXPECT_EQ(committed.keys.at("a 0 \"a7\""), 0);
        EXPECT_NE(committed.keys.at("a 0 \"a4\""), 0);

        // The recovered free list and indexes take new work, which commits.
        c.ok("ds\\RecordNew a \"a9\" 9; ds\\PackageAdd a 0 20 100; ds\\RecordRelease a");
        c.ok("ds\\Protect 1", 20000);
        c.ok("ds\\Protect 0");
        EXPECT_EQ(checkFindings(c.ok("ds\\Check a")), "");
        c.ok("ds\\RecordLocateByKey a 0 \"a9\"; ds\\RecordRelease a");
        for (const char* h : {"a", "b", "c"}) c.ok(std::string("ds\\Close ") + h);
    }
    EXPECT_EQ(krtest::exitStatus(stop(SIGTERM)), 0) << err();
    EXPECT_FALSE(fs::exists(journal())) << "a clean shutdown leaves no journal";
}

}  // namespace
