// Replication into the target's Holdfast store between the two servers of
// tests/e2e/pair.sh, phase "protect": the source's folder protected by a
// dynamic-replication policy whose destination is the target's Holdfast
// store. Files written through the mount, then changed through it, become
// objects of the store's catalog (vm\Dir on the target's console, with
// their sizes) whose cache files hold their bytes; a target killed and
// started again is brought into step by a new run of the policy.
// Phase "versions": the target has a tape library, and every version
// tape protection has stored comes back by a restore at its time.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nettle/sha2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/e2e/pairtest.h"
#include "tests/e2e/tapepair.h"
#include "tests/e2e/tree.h"
#include "tests/support/krbase_env.h"

namespace {

namespace fs = std::filesystem;
using e2e::within;
using krtest::has;
using e2etree::randomBytes;

// Name and size of each file, and the folders, of a tree; in the store's
// listing also the names listed without properties.
struct Listing {
    std::multiset<std::pair<std::string, int64_t>> Files;
    std::multiset<std::string> Folders;
    std::multiset<std::string> Bare;
};

// A name as the console shows it: each UTF-16 unit's low byte.
std::string consoleName(const fs::path& name) {
    std::string out;
    for (char16_t c : name.filename().u16string()) out += static_cast<char>(c & 0xFF);
    return out;
}

std::string sha256Of(const std::string& bytes) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string sha256(const fs::path& file) { return sha256Of(e2e::readAll(file.string())); }

class HoldfastPair : public e2e::PairTest {
protected:
    // Settings both services add to their own, and the target's tape
    // library (none by default).
    virtual std::string settings() { return ""; }
    virtual std::string library() { return ""; }
    // The target's service program ("" for the product's).
    virtual std::string target() { return ""; }
    void SetUp() override {
        pairUp("hxe2e", settings(), library(), target());
        if (!pairIsUp()) return;
        jobs_ = pair_->watch("SRC", "Execution Control - Job Control");
        ASSERT_TRUE(jobs_) << "the source's job-control screen cannot be watched";
    }

    // The policy into the Holdfast store, run now; returns once the
    // source has heard that the target's synchronization is complete and
    // the store is in step.
    void protectedInStep() {
        std::string said;
        policy_ = pair_->protect("--store holdfast --schedule off", &said);
        ASSERT_NE(policy_, 0u) << said;
        pair_->runNow(policy_);
        ASSERT_TRUE(jobs_->waitFor("dest synch complete event set", 120000)) << jobs_->text();
        ASSERT_TRUE(inStep(60)) << differences();
    }

    // The target's catalog of the protected folder: vm\Dir of its
    // system-rooted path with subfolders and properties (0x900), whose
    // lines are "\t<name>  " and then "\tAttribs:<hex>  StoreInfo:<hex>
    // Size:<n>" (or "\tNULL Attributes").
    static inline const std::string kTab = "    ";
    Listing stored(std::string* shown = nullptr) {
        const std::string out =
            pair_->dst->type("vm\\Dir \"\\\\\\\\" + pair_->env("SRC_HOST") + "\\\\C:\\\\prot\" 0x900", 30000);
        if (shown) *shown = out;
        Listing l;
        std::istringstream lines(out);
        std::string name;
        for (std::string line; std::getline(lines, line);) {
            // The screen shows a tab as four blanks.
            if (!line.starts_with(kTab) || (!line.ends_with("  ") && !has(line, "Attribs:"))) continue;
            line.erase(0, kTab.size());
            unsigned attributes = 0;
            long long size = 0;
            if (std::sscanf(line.c_str(), "Attribs:%x  StoreInfo:%*x  Size:%lld", &attributes, &size) == 2) {
                if (attributes & 0x10) l.Folders.insert(name);
                else l.Files.emplace(name, size);
            } else if (line == "NULL Attributes") {
                l.Bare.insert(name);
            } else {
                name = line.substr(0, line.size() - 2);
            }
        }
        return l;
    }
    Listing source() {
        Listing l;
        for (const auto& e : fs::recursive_directory_iterator(prot_)) {
            if (e.is_directory()) l.Folders.insert(consoleName(e.path()));
            else l.Files.emplace(consoleName(e.path()), static_cast<int64_t>(e.file_size()));
        }
        return l;
    }
    // The SHA-256 of every file in the target's disk cache.
    std::set<std::string> cached() {
        std::set<std::string> all;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(pair_->env("DST_ROOT") + "/cache", ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->is_regular_file()) all.insert(sha256(it->path()));
        return all;
    }
    // "" when the store holds every source file with its size and every
    // source folder, nothing more, and every non-empty file's bytes in a
    // cache file; else what differs.
    std::string differences() {
        std::string shown;
        const Listing want = source(), got = stored(&shown);
        std::ostringstream out;
        if (want.Files != got.Files) out << "the files listed differ\n";
        for (const auto& f : want.Folders)
            if (!got.Folders.count(f)) out << "folder not listed: " << f << "\n";
        for (const auto& f : got.Folders)
            if (!want.Folders.count(f)) out << "folder only in the store: " << f << "\n";
        for (const auto& f : got.Bare) out << "listed without properties: " << f << "\n";
        if (!out.str().empty()) return out.str() + shown;
        const std::set<std::string> hashes = cached();
        for (const auto& e : fs::recursive_directory_iterator(prot_))
            if (e.is_regular_file() && e.file_size() > 0 && !hashes.count(sha256(e.path())))
                out << "no cache file holds " << e.path() << "\n";
        return out.str();
    }
    bool inStep(int seconds) {
        return within(seconds, [&] { return differences().empty(); }, 1000);
    }
    // After a restart of the target the source registers again by itself:
    // the pair comes Up, and then a new run of the policy brings the store
    // into step. `synchronized`: the synchronizations seen before the
    // restart.
    void ranAgainAfterRestart(size_t synchronized) {
        std::string said;
        EXPECT_TRUE(within(60, [&] {
            said = pair_->dst->ok("ps\\PPDisplayAll");
            return has(said, "name='" + pair_->env("SRC_HOST") + "', state=Up");
        }, 500)) << said;
        EXPECT_TRUE(within(60, [&] { return !has(said = pair_->dst->type("jspm\\PolicyRunNow " + std::to_string(policy_)), "Error"); },
                           1000))
            << said;
        ASSERT_TRUE(within(120, [&] { return jobs_->count("dest synch complete event set") > synchronized; }, 500))
            << jobs_->text();
        EXPECT_TRUE(inStep(60)) << differences();
    }

    std::unique_ptr<krtest::ScreenWatch> jobs_;
    uint32_t policy_ = 0;
};

// A tree of files from 0 bytes to 3 MiB, with a blank and a non-ASCII
// name.
void seed(const fs::path& top) {
    std::mt19937_64 random(51);
    const uint64_t sizes[] = {0, 1, 4095, 65536, 65537, 1 << 20, 3 << 20};
    const char* names[] = {"plain", "with blank", "ünïcødé"};
    for (const char* folder : {"one", "one/deeper", "two words"}) {
        fs::create_directories(top / folder);
        int n = 0;
        for (uint64_t size : sizes)
            for (const char* name : names)
                if (size < (1u << 20) || n++ % 3 == 0)
                    e2etree::put(top / folder / (std::string(name) + " " + std::to_string(size)), size, random);
    }
}

void append(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::app) << bytes;
}

// Seeded before the policy's first run, then changed while its job runs:
// every state reaches the store.
TEST_F(HoldfastPair, SeedAndChangesReachTheStore) {
    seed(prot_);
    ASSERT_NO_FATAL_FAILURE(protectedInStep());
    std::mt19937_64 random(52);
    using Step = std::pair<const char*, std::function<void()>>;
    const std::vector<Step> steps = {
        {"append", [&] { append(prot_ + "/one/plain 4095", std::string(5000, 'a')); }},
        {"truncate", [&] { fs::resize_file(prot_ + "/one/deeper/plain 65537", 1000); }},
        {"rename a file", [&] { fs::rename(prot_ + "/one/plain 1", prot_ + "/one/renamed"); }},
        {"rename a folder", [&] { fs::rename(prot_ + "/one/deeper", prot_ + "/one/moved"); }},
        {"delete a file", [&] { fs::remove(prot_ + "/two words/with blank 65536"); }},
        {"delete a folder tree", [&] { fs::remove_all(prot_ + "/one/moved"); }},
        {"a 20 MiB file", [&] { e2etree::put(prot_ + "/twenty", 20 << 20, random); }},
        {"a new file in a new folder",
         [&] {
             fs::create_directories(prot_ + "/new");
             e2etree::put(prot_ + "/new/ünï new", 70000, random);
         }},
    };
    for (const Step& s : steps) {
        s.second();
        ASSERT_TRUE(inStep(60)) << s.first << "\n" << differences();
    }
}

// The target killed while files change, started again: once the source
// is registered again, a new run of the policy brings the store into
// step, changes made while the target was down included. A folder renamed
// just before the kill stays renamed; a folder tree removed while the
// target is down goes from the store.
TEST_F(HoldfastPair, ATargetKilledIsBroughtIntoStepByANewRun) {
    seed(prot_);
    std::mt19937_64 random(53);
    fs::create_directories(prot_ + "/doomed/inner");
    e2etree::put(prot_ + "/doomed/inner/f", 1000, random);
    ASSERT_NO_FATAL_FAILURE(protectedInStep());
    fs::rename(prot_ + "/one/deeper", prot_ + "/one/deeper moved");
    ASSERT_TRUE(inStep(60)) << differences();
    // The record database commits at most once a minute and a crash undoes
    // what came after its last commit: the pair and policy made a moment
    // ago are saved first, as a protection of the datasets does.
    pair_->dst->ok("ds\\Protect 1", 60000);
    pair_->dst->ok("ds\\Protect 0");
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        fs::create_directories(prot_ + "/outage");
        for (int i = 0; i < 300 && !stop; ++i)
            e2etree::put(prot_ + "/outage/f" + std::to_string(i % 30), 100 + i * 37, random);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(std::stoi(pair_->env("DST_PID")), SIGKILL);
    writer.join();
    append(prot_ + "/one/plain 4095", "while the target is down");
    fs::remove(prot_ + "/two words/plain 0");
    fs::remove_all(prot_ + "/doomed");
    const size_t synchronized = jobs_->count("dest synch complete event set");
    const krtest::Shell restarted = pair_->restartTarget();
    ASSERT_EQ(restarted.status, 0) << restarted.out;
    pair_->dst = pair_->console("DST");
    ASSERT_TRUE(pair_->dst);
    ASSERT_NO_FATAL_FAILURE(ranAgainAfterRestart(synchronized));
}

// The grouped store and the catalog commands on the target's console:
// objects pruned from memory go to "GroupedStore" and are still listed
// whole; a rename needs system-rooted paths; a deleted object is listed
// only with deleted ones; a new start deletes the dataset.
TEST_F(HoldfastPair, TheGroupedStoreAndCatalogCommandsOnTheTarget) {
    seed(prot_);
    ASSERT_NO_FATAL_FAILURE(protectedInStep());
    krtest::Console& dst = *pair_->dst;
    const fs::path grouped = pair_->env("DST_ROOT") + "/data/GroupedStore.DSS";
    EXPECT_TRUE(has(dst.ok("vm\\PruneObjects 0", 60000), "Pruner has run."));
    const std::string counters = dst.ok("vm\\Counters");
    long held = 0;
    const size_t at = counters.find("In GroupedStore:");
    ASSERT_NE(at, std::string::npos) << counters;
    held = std::strtol(counters.c_str() + at + 16, nullptr, 10);
    EXPECT_GT(held, 0) << counters;
    EXPECT_TRUE(fs::exists(grouped));
    EXPECT_EQ(differences(), "");

    const std::string system = "\\\\\\\\" + pair_->env("SRC_HOST") + "\\\\C:\\\\prot\\\\";
    const std::string file = "one\\\\plain 4095";
    EXPECT_TRUE(has(dst.type("vm\\ObjectRename \"C:\\\\prot\\\\" + file + "\" \"" + system + "renamed\" 0"),
                    "ObjectRename: Paths must be system-rooted"));
    const std::string deleted = dst.ok("vm\\Delete \"" + system + file + "\" 0");
    EXPECT_TRUE(has(deleted, "Deleted \\\\" + pair_->env("SRC_HOST") + "\\C:\\prot\\one\\plain 4095")) << deleted;
    const std::string live = dst.ok("vm\\Dir \"" + system + "one\" 0x800"), all = dst.ok("vm\\Dir \"" + system + "one\" 0xA00");
    EXPECT_FALSE(has(live, "plain 4095")) << live;
    EXPECT_TRUE(has(all, "plain 4095  (Deleted)")) << all;
    EXPECT_TRUE(has(all, "plain 65537  \n")) << all;

    const krtest::Shell restarted = pair_->restartTarget();
    ASSERT_EQ(restarted.status, 0) << restarted.out;
    EXPECT_FALSE(fs::exists(grouped));
}

// Phase "versions": tape protection stores each version of a file once it
// has been quiet for the modified-object manager's commit interval.
class VersionsPair : public HoldfastPair {
protected:
    std::string settings() override { return e2e::kTapeSettings; }
    std::string library() override { return e2e::tapeLibrary(); }
    std::string screens() override { return jobs_ ? jobs_->text() : ""; }

    // Waits until the target's catalog has `n` instances of the file, each
    // with an on-line tape copy; gives them, newest first.
    std::vector<e2e::Instance> storedOnTape(const std::string& name, size_t n) {
        std::string dump;
        std::vector<e2e::Instance> instances;
        const bool stored = within(120, [&] {
            instances = e2e::catalogDump(*pair_, &dump)[name];
            return e2e::onTape(instances) >= n;
        }, 1000);
        EXPECT_TRUE(stored) << name << " " << n << "\n" << dump << screens();
        EXPECT_EQ(instances.size(), n) << dump;
        return instances;
    }
    void write(const std::string& name, const std::string& bytes) {
        std::ofstream(prot_ + "/" + name, std::ios::binary | std::ios::trunc) << bytes;
    }
    // A restored file of the source, under a redirection folder that kept
    // the whole path.
    std::string restoredFile(const std::string& redirection, const std::string& name) {
        return e2e::readAll(pair_->dir() + "/src/" + redirection + "/prot/" + name);
    }
};

// A version's time is its instance's, as the catalog lists it (and a
// historic scan reports it): the time of the source's journal transaction
// that made it, which may come a little before the change itself.
TEST_F(VersionsPair, EveryVersionComesBackFromTape) {
    const std::string versions[] = {randomBytes(300000, 1), randomBytes(200000, 2), randomBytes(250000, 3)};
    const std::string gone = randomBytes(70000, 4);
    write("versioned", versions[0]);
    write("gone", gone);
    ASSERT_NO_FATAL_FAILURE(protectedInStep());
    storedOnTape("versioned", 1);
    storedOnTape("gone", 1);
    for (size_t v = 1; v < 3; ++v) {
        // Quiet for longer than the commit interval.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        write("versioned", versions[v]);
        storedOnTape("versioned", v + 1);
    }
    const std::vector<e2e::Instance> stored = storedOnTape("versioned", 3);
    ASSERT_EQ(stored.size(), 3u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    fs::remove(prot_ + "/gone");
    ASSERT_TRUE(inStep(60)) << differences();

    // Each version by a restore at its time, byte for byte; the deleted
    // file from before its deletion with deleted objects included.
    for (int v = 0; v < 3; ++v) {
        const std::string folder = "v" + std::to_string(v + 1), time = std::to_string(stored[2 - v].Stamp);
        ASSERT_NO_FATAL_FAILURE(restored(folder, time, "C:\\" + folder, v == 2 ? "0x210" : "0x10"));
        const std::string got = restoredFile(folder, "versioned");
        std::string dump;
        EXPECT_TRUE(got == versions[v]) << folder << " at " << time << " holds " << got.size() << " bytes, version "
                                        << (std::find(versions, versions + 3, got) - versions + 1) << "\n"
                                        << (e2e::catalogDump(*pair_, &dump), dump) << screens();
    }
    EXPECT_TRUE(restoredFile("v3", "gone") == gone);
    pair_->unsched(policy_);
}

// `make run`'s library (two drives, ten tapes of 64 GiB) on the target:
// 20 MiB of files go to the active tape, and the server's datasets follow
// them there once the tape's queue has been idle for its KeepLoadedTime,
// although the active tape stays in its drive. The datasets lost with the
// target killed, a start in the recovery mode and a Fast restore bring
// every one of them back, with the catalog's tape copies.
class RecoveredPair : public VersionsPair {
protected:
    std::string library() override { return "run"; }
};

TEST_F(RecoveredPair, TheDatasetsReachTapeByThemselvesAndADisasterRecoveryBringsThemBack) {
    std::unique_ptr<krtest::ScreenWatch> media = pair_->watch("DST", "msErrorScreen");
    ASSERT_TRUE(media);
    std::mt19937_64 random(71);
    fs::create_directories(prot_ + "/big");
    for (int i = 0; i < 20; ++i) e2etree::put(prot_ + "/big/f" + std::to_string(i), 1 << 20, random);
    write("kept", randomBytes(300000, 72));
    ASSERT_NO_FATAL_FAILURE(protectedInStep());
    std::string dump;
    ASSERT_TRUE(within(180, [&] {
        const auto all = e2e::catalogDump(*pair_, &dump);
        size_t taped = 0;
        for (const auto& [name, instances] : all) taped += e2e::onTape(instances) > 0;
        return taped >= 21;
    }, 2000)) << dump << screens();
    // Nobody asks for them: the idle end of the active tape's session
    // writes them.
    ASSERT_TRUE(media->waitFor("Completed the Data Base Write", 240000)) << media->text();
    EXPECT_FALSE(has(media->text(), "__msaeISDataSetsBackup caught")) << media->text();
    media.reset();

    const std::string root = pair_->env("DST_ROOT"), datasets = root + "/data/protected";
    ::kill(std::stoi(pair_->env("DST_PID")), SIGKILL);
    std::set<std::string> lost;
    for (const auto& e : fs::directory_iterator(datasets))
        if (e.is_regular_file() && fs::remove(e.path())) lost.insert(e.path().filename().string());
    ASSERT_FALSE(lost.empty());
    const krtest::Shell mode = krtest::shell(krtest::shellQuoted(KR_KRREG) + " --root " +
                                          krtest::shellQuoted(root) +
                                          " set 'Software\\Korrind Systems\\Quillbank\\2.0' RunMode dword 1");
    ASSERT_EQ(mode.status, 0) << mode.out;
    const krtest::Shell restarted = pair_->restartTarget();
    ASSERT_EQ(restarted.status, 0) << restarted.out;
    const std::string recovery = admin("drstart 1 1 await 15 awaitstate 1");
    ASSERT_TRUE(has(recovery, "drcomplete 1")) << recovery;
    // The normal mode follows by itself; the console is the new start's.
    pair_->dst = pair_->console("DST");
    ASSERT_TRUE(pair_->dst);
    std::string listed;
    // The tapes' objects after the copy come back by the recovery import.
    const std::regex imported("\njob [0-9a-f-]+ state 12 Completed type 8 Import started [^\n]* name Import Recovery\n");
    ASSERT_TRUE(within(180, [&] { return std::regex_search(listed = admin("jobenum history"), imported); }, 1000))
        << listed;
    std::set<std::string> back;
    for (const auto& e : fs::directory_iterator(datasets))
        if (e.is_regular_file()) back.insert(e.path().filename().string());
    for (const std::string& name : lost) EXPECT_TRUE(back.count(name)) << name << " did not come back";
    // The recovered catalog knows the files and their tape copies.
    EXPECT_TRUE(within(60, [&] { return e2e::onTape(e2e::catalogDump(*pair_, &dump)["kept"]) > 0; }, 1000)) << dump;
    pair_->unsched(policy_);
}

// The target killed with SIGKILL right after its first start, and again
// once versions are on tape: each start after it runs, and no start
// writes an assertion into the event log. The first kill comes before the
// record database's first commit, which undoes the disk cache's new slot
// dataset with all its records but not the cache files written meanwhile
// (a file is placed as protection would have left one): the start after
// it removes them and says how many. The second kill comes while the
// library's slot map still shows the tape that protection labelled as a
// blank: the start finds the tape again, and once the policy has run again
// the next version goes to tape.
TEST_F(VersionsPair, ATargetKilledStartsAgain) {
    const std::string root = pair_->env("DST_ROOT"), events = root + "/log/EventLog.log";
    const auto restart = [&](const char* when) {
        const krtest::Shell restarted = pair_->restartTarget();  // start-dst kills with SIGKILL first
        ASSERT_EQ(restarted.status, 0) << when << "\n" << restarted.out << e2e::readAll(events);
        pair_->dst = pair_->console("DST");
        ASSERT_TRUE(pair_->dst) << when;
        EXPECT_FALSE(has(e2e::readAll(events), "Assertion in")) << when << "\n" << e2e::readAll(events);
    };
    std::ofstream(root + "/cache/0/1.4242") << randomBytes(70000, 7);
    ASSERT_NO_FATAL_FAILURE(restart("right after the first start"));
    EXPECT_FALSE(fs::exists(root + "/cache/0/1.4242"));
    EXPECT_TRUE(has(e2e::readAll(events), "removed 1 slot files that no kept slot record names"))
        << e2e::readAll(events);

    write("versioned", randomBytes(300000, 8));
    ASSERT_NO_FATAL_FAILURE(protectedInStep());
    storedOnTape("versioned", 1);
    // The record database commits at most once a minute and a crash undoes
    // what came after its last commit: the tape's record and the media set
    // that makes it the active tape are saved first, as a protection of the
    // datasets does. The library's slot map, media services' own, is
    // written every few minutes and does not know the tape yet.
    pair_->dst->ok("ds\\Protect 1", 60000);
    pair_->dst->ok("ds\\Protect 0");
    const size_t synchronized = jobs_->count("dest synch complete event set");
    ASSERT_NO_FATAL_FAILURE(restart("after a version went to tape"));
    ASSERT_NO_FATAL_FAILURE(ranAgainAfterRestart(synchronized));
    // Quiet for longer than the commit interval.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    write("versioned", randomBytes(250000, 9));
    storedOnTape("versioned", 2);
    pair_->unsched(policy_);
}

// A side killed with SIGKILL and started again, with no commit asked for
// before the kill: what tape protection had stored stays listed, the store
// comes into step with the source, new versions reach tape and restores
// bring back what was stored.
class KilledPair : public VersionsPair {
protected:
    // The instance of the file with `size` bytes once it has an on-line
    // tape copy (within a minute); Stamp 0 when none came.
    e2e::Instance onTapeWithSize(const std::string& name, uint32_t size) {
        e2e::Instance found;
        std::string dump;
        EXPECT_TRUE(within(60, [&] {
            const std::vector<e2e::Instance> instances = e2e::catalogDump(*pair_, &dump)[name];
            for (const e2e::Instance& i : instances)
                if (i.Size == size && i.Online && !i.Deleted) found = i;
            return found.Stamp != 0;
        }, 1000)) << name << " " << size << "\n" << dump << screens();
        return found;
    }
    // Every instance of `was` is listed now with its time and its tape copy.
    void stillListed(const std::string& name, const std::vector<e2e::Instance>& was, const char* when) {
        std::string dump;
        const std::vector<e2e::Instance> now = e2e::catalogDump(*pair_, &dump)[name];
        for (const e2e::Instance& w : was) {
            if (!w.Online) continue;
            const bool kept = std::any_of(now.begin(), now.end(), [&](const e2e::Instance& i) {
                return i.Stamp == w.Stamp && i.Deleted == w.Deleted && i.Online;
            });
            EXPECT_TRUE(kept) << when << ": " << name << " at " << w.Stamp << (w.Deleted ? " (deleted)" : "")
                              << " is no longer listed on tape\n" << dump;
        }
    }
    // The target's catalog validates and its disk cache's verification
    // has ended.
    void consistent(const char* when) {
        const std::string validation = pair_->dst->ok("cm\\ValidateObjectDS 0 0", 60000);
        EXPECT_FALSE(has(validation, "***")) << when << "\n" << validation;
        std::string globals;
        EXPECT_TRUE(within(60, [&] { return has(globals = pair_->dst->ok("dc\\globalsdump"), "VerifyComplete: TRUE"); },
                           1000))
            << when << "\n" << globals;
    }
    void targetKilled(const char* when) {
        const std::string events = pair_->env("DST_ROOT") + "/log/EventLog.log";
        ::kill(std::stoi(pair_->env("DST_PID")), SIGKILL);
        const krtest::Shell restarted = pair_->restartTarget();
        ASSERT_EQ(restarted.status, 0) << when << "\n" << restarted.out << e2e::readAll(events);
        pair_->dst = pair_->console("DST");
        ASSERT_TRUE(pair_->dst) << when;
        EXPECT_FALSE(has(e2e::readAll(events), "Assertion in")) << when << "\n" << e2e::readAll(events);
        consistent(when);
    }
    // Quiet for longer than the modified-object manager's commit interval.
    static void quiet() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }
    // Every code both services logged has its text, and none asserted.
    void TearDown() override {
        if (pair_) {
            for (const char* side : {"SRC_ROOT", "DST_ROOT"}) {
                const std::string events = e2e::readAll(pair_->env(side) + "/log/EventLog.log");
                EXPECT_FALSE(has(events, "Undocumented error")) << side << "\n" << events;
                EXPECT_FALSE(has(events, "Assertion in")) << side << "\n" << events;
            }
        }
        VersionsPair::TearDown();
    }
};

// The target killed during the first synchronization, while versions go
// to tape, and while a restore runs. After each start the catalog still
// lists every version and the deletion it listed on tape, the file deleted
// on the source is not alive in the store, a version made after the start
// reaches tape, and restores of an older version and of the present are
// byte for byte the source's.
TEST_F(KilledPair, WhatReachedTapeOutlivesAKilledTarget) {
    const std::string versions[] = {randomBytes(300000, 21), randomBytes(200000, 22), randomBytes(250000, 23)};
    write("versioned", versions[0]);
    write("gone", randomBytes(70000, 24));
    std::mt19937_64 random(25);
    fs::create_directories(prot_ + "/many");
    for (int i = 0; i < 200; ++i) e2etree::put(prot_ + "/many/f" + std::to_string(i), 20000, random);
    std::string said;
    policy_ = pair_->protect("--store holdfast --schedule off", &said);
    ASSERT_NE(policy_, 0u) << said;
    pair_->runNow(policy_);
    ASSERT_TRUE(jobs_->waitFor("rep: job start", 60000)) << jobs_->text();
    ASSERT_NO_FATAL_FAILURE(targetKilled("during the first synchronization"));
    ASSERT_NO_FATAL_FAILURE(ranAgainAfterRestart(0));
    const e2e::Instance first = onTapeWithSize("versioned", 300000);
    onTapeWithSize("gone", 70000);
    quiet();
    write("versioned", versions[1]);
    onTapeWithSize("versioned", 200000);
    quiet();
    fs::remove(prot_ + "/gone");
    ASSERT_TRUE(inStep(60)) << differences();
    std::string dump;
    std::vector<e2e::Instance> gone;
    EXPECT_TRUE(within(60, [&] {
        gone = e2e::catalogDump(*pair_, &dump)["gone"];
        return std::any_of(gone.begin(), gone.end(), [](const e2e::Instance& i) { return i.Deleted && i.Online; });
    }, 1000)) << "the deletion did not reach tape\n" << dump << screens();
    const std::vector<e2e::Instance> versioned = e2e::catalogDump(*pair_)["versioned"];

    const size_t synchronized = jobs_->count("dest synch complete event set");
    ASSERT_NO_FATAL_FAILURE(targetKilled("while versions go to tape"));
    ASSERT_NO_FATAL_FAILURE(ranAgainAfterRestart(synchronized));
    stillListed("versioned", versioned, "after the kill while versions go to tape");
    stillListed("gone", gone, "after the kill while versions go to tape");
    quiet();
    write("versioned", versions[2]);
    onTapeWithSize("versioned", 250000);

    ASSERT_NO_FATAL_FAILURE(restored("older", std::to_string(first.Stamp), "C:\\older", "0x10"));
    EXPECT_TRUE(restoredFile("older", "versioned") == versions[0]);
    ASSERT_NO_FATAL_FAILURE(restored("present", "latest", "C:\\present", "0x10"));
    EXPECT_TRUE(restoredFile("present", "versioned") == versions[2]);
    EXPECT_FALSE(fs::exists(pair_->dir() + "/src/present/prot/gone"));

    const std::string run = admin("restoreflags 0x10 jobrun cut " + pair_->env("SRC_HOST") + " latest " +
                                  krtest::shellQuoted("C:\\cut") + " " + krtest::shellQuoted("C:\\prot\\*"));
    ASSERT_TRUE(has(run, "jobrun 0x00000000")) << run;
    ASSERT_NO_FATAL_FAILURE(targetKilled("while a restore runs"));
    ASSERT_NO_FATAL_FAILURE(restored("after", "latest", "C:\\after", "0x10"));
    EXPECT_TRUE(restoredFile("after", "versioned") == versions[2]);
    stillListed("versioned", versioned, "after the kill while a restore runs");
    pair_->unsched(policy_);
}

// The source killed while its versions go to tape, and a file deleted
// while it is down: once it is started again and the policy has run
// again, the store is in step, what was on tape is still listed and a new
// version reaches tape.
TEST_F(KilledPair, WhatReachedTapeOutlivesAKilledSource) {
    write("versioned", randomBytes(300000, 31));
    write("gone", randomBytes(70000, 32));
    ASSERT_NO_FATAL_FAILURE(protectedInStep());
    onTapeWithSize("versioned", 300000);
    onTapeWithSize("gone", 70000);
    quiet();
    write("versioned", randomBytes(200000, 33));
    onTapeWithSize("versioned", 200000);
    const std::vector<e2e::Instance> versioned = e2e::catalogDump(*pair_)["versioned"];

    jobs_.reset();
    ::kill(std::stoi(pair_->env("SRC_PID")), SIGKILL);
    fs::remove(prot_ + "/gone");
    const krtest::Shell restarted = pair_->restartSource();
    ASSERT_EQ(restarted.status, 0) << restarted.out;
    pair_->src = pair_->console("SRC");
    ASSERT_TRUE(pair_->src);
    jobs_ = pair_->watch("SRC", "Execution Control - Job Control");
    ASSERT_TRUE(jobs_);
    ASSERT_NO_FATAL_FAILURE(ranAgainAfterRestart(0));
    stillListed("versioned", versioned, "after the source's kill");
    quiet();
    write("versioned", randomBytes(250000, 34));
    onTapeWithSize("versioned", 250000);
    pair_->unsched(policy_);
}

// The target a test build of the service whose disk cache acts as outside
// the evaluation set-up: its high-water point compacts the cache.
class CompactingPair : public VersionsPair {
protected:
    std::string target() override { return KR_SVC_CACHEWATER; }
    std::string screens() override {
        return VersionsPair::screens() + (cache_ ? cache_->text() : "") + (journal_ ? journal_->text() : "");
    }
    // The protection slot of the instance's object in the target's cache
    // (dc\CacheDump) and its status; slot 0 for none.
    std::pair<uint32_t, std::string> protectionSlot(const e2e::Instance& i) {
        char owner[64];
        std::snprintf(owner, sizeof owner, "CatalogID %x %x; Slot Type Protection; Status ", i.Catalog, i.Record);
        const std::string dump = pair_->dst->ok("dc\\CacheDump");
        const size_t at = dump.find(owner);
        if (at == std::string::npos) return {0, ""};
        const size_t line = dump.rfind("CacheSlot ", at);
        const size_t from = at + std::strlen(owner);
        return {line == std::string::npos ? 0 : uint32_t(std::strtoul(dump.c_str() + line + 10, nullptr, 16)),
                dump.substr(from, dump.find('\n', from) - from)};
    }
    std::unique_ptr<krtest::ScreenWatch> cache_, journal_;
};

// A file whose cache slot compaction has purged, its data only on tape, is
// appended to on the source: the play's Modify reservation waits for the
// restore from tape, the append lands on the restored data, and a restore
// at the present equals the source.
TEST_F(CompactingPair, APurgedFileComesBackFromTapeWhenItIsChanged) {
    const std::string first = randomBytes(300000, 5), more = randomBytes(5000, 6);
    write("purged", first);
    ASSERT_NO_FATAL_FAILURE(protectedInStep());
    // The policy's making opened the consoles again.
    krtest::Console& dst = *pair_->dst;
    const std::vector<e2e::Instance> stored = storedOnTape("purged", 1);
    ASSERT_EQ(stored.size(), 1u);
    // The object's protection slot, safe once tape protection has stored
    // the object.
    uint32_t slot = 0;
    std::string status;
    EXPECT_TRUE(within(60, [&] {
        std::tie(slot, status) = protectionSlot(stored[0]);
        return status == "Safe";
    }, 500)) << slot << " " << status << "\n" << dst.ok("dc\\CacheDump");
    ASSERT_NE(slot, 0u);
    const std::string path = "\"\\\\\\\\" + pair_->env("SRC_HOST") + "\\\\C:\\\\prot\\\\purged\"";
    const std::string state = dst.ok("vm\\TapeStateGet " + path);
    EXPECT_TRUE(has(state, "Tape state is: In Library") || has(state, "Tape state is: In Drive")) << state;

    // The active tape's session, idle, keeps the drive against an HSM
    // restore of the same tape for the online type's keep-loaded time (two
    // minutes); a short one lets the restore have the drive at once.
    dst.ok("msq\\ArbValSet 7 1 2 120 20 2 0 1");

    cache_ = pair_->watch("DST", "Cache Debug");
    journal_ = pair_->watch("DST", "Journal Management");
    ASSERT_TRUE(cache_ && journal_);
    // Disk use above the high-water point (event code 3): play pauses and
    // an aggressive compaction purges every safe slot.
    dst.ok("dc\\highwater 0");
    EXPECT_TRUE(cache_->waitFor("Disk use increasing, above high water", 10000)) << cache_->text();
    EXPECT_TRUE(journal_->waitFor("jmHoldfastPause2: Pausing", 10000)) << journal_->text();
    char purge[64];
    std::snprintf(purge, sizeof purge, "Purge slot %x due to aggressive compaction", slot);
    EXPECT_TRUE(cache_->waitFor(purge, 30000)) << cache_->text();
    dst.ok("dc\\highwater 1");
    EXPECT_TRUE(cache_->waitFor("Disk use decreasing, below high water", 10000)) << cache_->text();
    EXPECT_TRUE(journal_->waitFor("jmHoldfastResume2: Resuming", 10000)) << journal_->text();
    dst.ok("dc\\lowwater 1");
    EXPECT_TRUE(cache_->waitFor("__dcCacheCompaction: Compaction complete", 30000)) << cache_->text();
    EXPECT_TRUE(within(30, [&] { return protectionSlot(stored[0]).first == 0; }, 500)) << dst.ok("dc\\CacheDump");
    EXPECT_FALSE(cached().count(sha256Of(first)));

    std::unique_ptr<krtest::ScreenWatch> holdfast = pair_->watch("DST", "Holdfast Manager");
    ASSERT_TRUE(holdfast);
    append(prot_ + "/purged", more);
    EXPECT_TRUE(inStep(120)) << differences() << screens();
    EXPECT_TRUE(holdfast->waitFor("HSM Restore Request for", 1000)) << holdfast->text();
    ASSERT_NO_FATAL_FAILURE(restored("present", "latest", "C:\\present", "0x10"));
    EXPECT_TRUE(restoredFile("present", "purged") == first + more) << screens();
    pair_->unsched(policy_);
}

}  // namespace

int main(int argc, char** argv) { return e2e::skipAwareMain(argc, argv); }
