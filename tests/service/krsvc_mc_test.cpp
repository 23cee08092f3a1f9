// The road of a media compaction in the real service (krsvc_direct, whose
// djtest\ Holdfast commands write objects of the store to tape through
// tape protection and the tape writer) on an sdbridge changer in a test
// host: two active tapes of objects, most of those on the first one later
// rewritten or deleted; at the next start the check starts the direct job
// "Tape Compaction", which reads the first tape, writes what is still
// current to the newer tape and retires the first one to History.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/hostchanger.h"

namespace {

using krtest::has;
using krtest::canonical;

// What the store says of an object's current instance.
struct Current {
    std::string stamp;
    bool deleted = false;
    std::vector<int> tapes;  // on-line tapes holding a copy of it
    bool cached = false;     // a copy in the disk cache
};

// An object of the store: its name, and its size and text when written.
struct Object {
    std::string name;
    uint32_t size;
    std::string text;
    std::string bytes() const {
        std::string out(size, '\0');
        for (uint32_t i = 0; i < size; ++i) out[i] = text[i % text.size()];
        return out;
    }
};

class KrsvcMC : public krtest::HostChanger {
protected:
    KrsvcMC() : HostChanger("kmc", {0, 1, 2}) {}
    void SetUp() override {
        HostChanger::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The compaction's messages reach its screen.
        std::ofstream(svc_.root_ + "/etc/QBSVC.INI", std::ios::app) << "VolumeLevel=3\n";
    }
    // The object's name as the console reads it (a quoted C string).
    static std::string path(const std::string& name) { return R"("\\\\KMC\\C:\\mc\\)" + name + "\""; }
    // The command's answer, which must hold `expect`.
    std::string ok(const std::string& command, const std::string& expect) {
        const std::string out = console_->ok(command, 120000);
        EXPECT_TRUE(has(out, expect)) << command << "\n" << out;
        return out;
    }
    // A new active tape in `slot` holding what `write` queues; its id.
    template <class Write>
    int activeTape(int slot, Write write) {
        std::smatch m;
        const std::string out = ok("djtest\\ActiveTapeNew " + std::to_string(slot), "tape ");
        write();
        ok("djtest\\ActiveTapeWrite", "written");
        return std::regex_search(out, m, std::regex("tape ([0-9]+)")) ? std::stoi(m[1].str()) : -1;
    }
    void put(const Object& o) {
        ok("djtest\\HoldfastPut " + path(o.name) + " " + std::to_string(o.size) + " \"" + o.text + "\"", "queued");
    }
    Current current(const std::string& name) {
        const std::string out = ok("djtest\\HoldfastShow " + path(name), "stamp ");
        Current c;
        std::smatch m;
        if (std::regex_search(out, m, std::regex("stamp ([0-9]+) deleted ([01])"))) {
            c.stamp = m[1].str();
            c.deleted = m[2].str() == "1";
        }
        c.cached = has(out, "\ncached\n");
        const std::regex copy("copy ([0-9]+)");
        for (auto it = std::sregex_iterator(out.begin(), out.end(), copy); it != std::sregex_iterator(); ++it)
            c.tapes.push_back(std::stoi((*it)[1].str()));
        return c;
    }
    int tapeType(int tape) {
        std::smatch m;
        const std::string out = ok("djtest\\TapeShow " + std::to_string(tape), "type ");
        return std::regex_search(out, m, std::regex("type ([0-9]+)")) ? std::stoi(m[1].str()) : -1;
    }
};

bool holds(const std::vector<int>& tapes, int tape) { return std::find(tapes.begin(), tapes.end(), tape) != tapes.end(); }

TEST_F(KrsvcMC, TheStartUpCheckCompactsTheSparseFirstTapeOntoTheNewerOne) {
    ASSERT_NO_FATAL_FAILURE(start());
    ok("djtest\\OffsiteNone", "offsite none");
    const std::vector<Object> first = {{"a", 30000, "alpha"},  {"b", 20000, "bravo"}, {"c", 90000, "charlie"},
                                       {"d", 12000, "delta"},  {"e", 40000, "echo"},  {"f", 150000, "foxtrot"}};
    const int tape1 = activeTape(1, [&] {
        for (const Object& o : first) put(o);
    });
    ASSERT_GT(tape1, 0);
    const std::vector<Object> rewritten = {{"a", 31000, "ALPHA"}, {"b", 5000, "BRAVO"}, {"c", 70000, "CHARLIE"}};
    const int tape2 = activeTape(2, [&] {
        for (const Object& o : rewritten) put(o);
        ok("djtest\\HoldfastDelete " + path("d"), "queued");
    });
    ASSERT_GT(tape2, tape1);
    // "f" is read back from the first tape by the compaction: its data is
    // on no disk.
    ok("djtest\\HoldfastUncache " + path("f"), "uncached");
    std::map<std::string, Current> before;
    for (const char* n : {"a", "b", "c", "d", "e", "f"}) before[n] = current(n);
    for (const char* n : {"e", "f"}) ASSERT_TRUE(holds(before[n].tapes, tape1)) << n;
    for (const char* n : {"a", "b", "c"}) ASSERT_TRUE(holds(before[n].tapes, tape2)) << n;
    EXPECT_TRUE(before["d"].deleted);
    EXPECT_TRUE(before["e"].cached);
    EXPECT_FALSE(before["f"].cached);
    stop();

    // Two active tapes count as many here: the next start's check finds
    // the set sparse.
    std::ofstream(svc_.root_ + "/etc/QBSVC.INI", std::ios::app) << "[MediaSetManager]\nNumberActiveForDensity=1\n";
    ASSERT_NO_FATAL_FAILURE(start());
    // The compaction's own account of each object, for a failure's message.
    std::unique_ptr<krtest::ScreenWatch> told;
    hosts_.inHost("kmc", [&] {
        told = std::make_unique<krtest::ScreenWatch>(svc_.port_);
        told->open("pmmsDebugScreen");
    });
    ASSERT_TRUE(told);
    const std::regex ended("\njob ([0-9a-f-]+) state ([0-9]+) [A-Za-z]+ type 9 MediaCompact started [^\n]* name Tape Compaction\n");
    std::smatch m;
    std::string history;
    // The list holds the job from its start; it ends in a state of its
    // end.
    ASSERT_TRUE(within(180, [&] {
        history = "\n" + calls({"jobenum", "history"}).out;
        return std::regex_search(history, m, ended) && m[2].str() != "1" && m[2].str() != "2" && m[2].str() != "17";
    })) << history << told->text();
    EXPECT_EQ(m[2].str(), "12") << history << told->text();
    // Its statuses: started for the set's density, the tape's read queued.
    const std::string statuses = calls({"statuscodes", m[1].str()}).out;
    for (const char* code : {"status 0x90342C0A", "status 0x90342C0F"}) EXPECT_TRUE(has(statuses, code)) << statuses;

    EXPECT_EQ(tapeType(tape1), 2);  // History
    EXPECT_EQ(tapeType(tape2), 1);
    // What was current on the first tape is queued for the active tape by
    // the read; media services write it there after the job's end.
    const auto newer = [&](const Current& c) {
        return std::any_of(c.tapes.begin(), c.tapes.end(), [&](int t) { return t != tape1 && tapeType(t) == 1; });
    };
    for (const char* n : {"a", "b", "c", "d", "e", "f"}) {
        SCOPED_TRACE(n);
        Current now = current(n);
        EXPECT_EQ(now.stamp, before[n].stamp);
        if (!holds(before[n].tapes, tape1)) continue;
        EXPECT_TRUE(within(120, [&] { return newer(now = current(n)); }))
            << ::testing::PrintToString(now.tapes) << told->text();
    }

    // The copy the compaction read back from the first tape is given up
    // once it is safe on the newer one.
    EXPECT_TRUE(within(60, [&] { return !current("f").cached; }));

    // A restore from the store into another folder, the objects keeping
    // their whole path: the latest bytes, "f" read from the newer tape.
    const krtest::Output run = calls({"restoreflags", "0x10", "jobrun", "restore", "kmc", "latest",
                                      canonical(svc_.root_ + "/restored"), "C:\\mc\\*"});
    ASSERT_TRUE(has(run.out, "jobrun 0x00000000")) << run.out << run.err;
    const std::regex restored("\njob [0-9a-f-]+ state ([0-9]+) [A-Za-z]+ type 7 Restore started [^\n]* name restore\n");
    ASSERT_TRUE(within(180, [&] {
        history = "\n" + calls({"jobenum", "history"}).out;
        return std::regex_search(history, m, restored) && m[1].str() != "1" && m[1].str() != "2" && m[1].str() != "17";
    })) << history;
    EXPECT_EQ(m[1].str(), "12") << history;
    for (const Object& o : {rewritten[0], rewritten[1], rewritten[2], first[4], first[5]})
        EXPECT_TRUE(krtest::readAll(svc_.root_ + "/restored/mc/" + o.name) == o.bytes()) << o.name;
    EXPECT_FALSE(std::filesystem::exists(svc_.root_ + "/restored/mc/d"));
}

}  // namespace
