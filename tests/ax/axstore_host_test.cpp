// The storage server's views over tapes that hold data, against the real
// service (krsvc_direct, whose djtest\ commands write objects of the
// store and the server's datasets to tape as the tape writer does) on a
// simulated library in a test host: the tapes list once three tapes are
// written, the versions of an object as a version scan finds them, and,
// with the service started for a disaster recovery, the dataset copies
// its scan found on tape and the restore of a chosen one. The program
// runs itself inside the host for the part that needs out parameters.
//
// The service host, the simulated library's settings and the service's
// command screen, made before Qt's keywords come in.
#include "tests/support/axhost.h"
#include "tests/support/console.h"
#include "tests/support/medialib.h"
namespace {
krtest::MediaLibrary libraryOf(uint32_t slots, uint32_t drives, std::vector<uint32_t> tapes) {
    krtest::MediaLibrary library;
    library.slots = slots;
    library.drives = drives;
    library.tapes = std::move(tapes);
    return library;
}
} // namespace

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>

#include "ax/axserver.h"
#include "ob/obiter.h"
#include "ob/observer.h"
#include "platform/text/krtext.h"
#include "terminal/uiseam.h"
#include "tests/support/axinhost.h"

namespace {

namespace fs = std::filesystem;
using krtest::has;

// ---- inside the host ----

using axtest::Seam;

// The tape ids given by the host's side, in the order written.
std::vector<int> tapesGiven() {
    std::vector<int> tapes;
    std::istringstream in(std::getenv("AX_TAPES") ? std::getenv("AX_TAPES") : "");
    for (std::string id; std::getline(in, id, ',');)
        tapes.push_back(std::atoi(id.c_str()));
    return tapes;
}

// An exhaustive scan lists the two copies the tapes hold, newest first;
// the list is read by index until it ends, and is gone after its end. A
// tape id above 16 bits names the tape of its low 16 bits: 65537 tape 1,
// which holds no copy, and 65536 more than the older copy's tape that
// copy, whose restore starts.
TEST(AxStoreInHost, DatasetCopiesOnTape) {
    const char* host = std::getenv("AX_HOST");
    if (!host)
        GTEST_SKIP() << "runs inside a test host only";
    const std::vector<int> tapes = tapesGiven();
    ASSERT_EQ(tapes.size(), 2u);
    Seam seam;
    axtest::InHostApp app("axstore_host_test", &seam);
    CObServerIterator it;
    CObServer* server = axtest::listServer(it, kr::u16(host));
    ASSERT_NE(server, nullptr);
    CAxServer srv(server);
    EXPECT_NE(srv.DatasetRecoveryState(), 1) << "the service runs in its recovery start mode";
    srv.RunRecovery(3, 1);
    bool done = false;
    for (int i = 0; i < 600 && !done; ++i) {
        int scanned = -1, total = -1;
        done = srv.GetScanProgress(&scanned, &total);
        if (!done)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(done);

    struct Copy {
        int tape = -1;
        double date = 0;
    } copies[2];
    const struct {
        int index;
        bool found;
    } reads[] = {{0, true}, {1, true}, {2, false}, {1, false}};
    for (const auto& read : reads) {
        Copy got;
        EXPECT_EQ(srv.GetDataset(read.index, &got.tape, &got.date), read.found) << read.index;
        if (read.found)
            copies[read.index] = got;
        else
            EXPECT_EQ(got.tape, -1) << read.index << ": the outputs stay untouched";
    }
    EXPECT_EQ(copies[0].tape, tapes[1]);
    EXPECT_EQ(copies[1].tape, tapes[0]);
    EXPECT_GT(copies[0].date, copies[1].date);
    EXPECT_TRUE(seam.shown.isEmpty()) << seam.shown.join("\n").toStdString();

    srv.RestoreSpecific(65537, copies[1].date);
    EXPECT_EQ(seam.shown.size(), 1) << "tape 1 holds no copy";
    seam.shown.clear();
    srv.RestoreSpecific(65536 + copies[1].tape, copies[1].date);
    EXPECT_TRUE(seam.shown.isEmpty()) << seam.shown.join("\n").toStdString();
    it.RudelyDisconnect();
    SetUiSeam(nullptr);
}

// ---- the host ----

constexpr char16_t kRootKey[] = u"Software\\Korrind Systems\\Quillbank\\2.0";

class AxStoreHost : public axtest::AxServiceHost {
protected:
    void SetUp() override {
        if (std::getenv("AX_HOST"))
            GTEST_SKIP() << "inside the host";
        startService({"kra"}, "axstore", KR_JNL_FAKE, {.autoloaders = true});
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(consoleOpen());
    }
    void prepareRoot() override { std::ofstream(svc_.root_ + "/etc/DUREDER.INI") << library_.ini(); }
    void TearDown() override {
        console_.reset();
        AxServiceHost::TearDown();
    }

    void consoleOpen() {
        console_.reset();
        hosts_.inHost(host_, [&] { console_ = std::make_unique<krtest::Console>(svc_.port_); });
        ASSERT_TRUE(console_ && console_->open());
    }
    // The command's answer, which must hold `expect`.
    std::string ok(const std::string& command, const std::string& expect) {
        const std::string out = console_->ok(command, 120000);
        EXPECT_TRUE(has(out, expect)) << command << "\n" << out;
        return out;
    }
    static int number(const std::string& text, const std::string& pattern) {
        std::smatch m;
        return std::regex_search(text, m, std::regex(pattern)) ? std::stoi(m[1].str()) : -1;
    }
    // The service stopped and started again in the run mode `mode`.
    void restart(uint32_t mode) {
        console_.reset();
        ASSERT_EQ(krtest::exitStatus(svc_.stop(SIGTERM)), 0) << svc_.err();
        ASSERT_EQ(kr::reg::Hive(svc_.root_ + "/registry")
                      .setValue(kRootKey, u"RunMode", kr::reg::Value::dword(mode), true),
                  kr::reg::Status::Ok);
        svc_.start({"-noservice"});
        ASSERT_TRUE(svc_.ready()) << svc_.err() << svc_.log();
        ASSERT_NO_FATAL_FAILURE(consoleOpen());
    }
    uint32_t runMode() {
        kr::reg::Value v;
        if (kr::reg::Hive(svc_.root_ + "/registry").getValue(kRootKey, u"RunMode", v) != kr::reg::Status::Ok)
            return 0;
        return uint32_t(v.number);
    }
    // This program's in-host part, as root in the service's host.
    krtest::Output inHost(const char* filter, const std::vector<std::string>& env) {
        std::vector<std::string> command{"180"};
        for (const std::string& l : hosts_.launcher(host_))
            command.push_back(l);
        command.push_back(fs::read_symlink("/proc/self/exe"));
        command.push_back(std::string("--gtest_filter=") + filter);
        std::vector<std::string> all{"KR_ROOT=" + svc_.root_, "AX_HOST=" + host_, "QT_QPA_PLATFORM=offscreen"};
        all.insert(all.end(), env.begin(), env.end());
        return krtest::runProgram("/usr/bin/timeout", command, all);
    }

    krtest::MediaLibrary library_ = libraryOf(10, 2, {0, 4, 7});
    std::unique_ptr<krtest::Console> console_;
};

// Waits (bounded) until `done`.
template <class Done>
bool within(int seconds, Done done) {
    for (int i = 0; i < seconds * 4 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    return done();
}

// A DATE as the console's local calendar gives it for a time.
double localDate(int64_t time) {
    const std::time_t t = std::time_t(time);
    std::tm local{};
    localtime_r(&t, &local);
    return double(timegm(&local)) / 86400.0 + 25569.0;
}

// Three versions of an object, each written to a tape of its own: the
// tapes list shows the three tapes, each in its slot of the library; a
// version scan of the server's files under the object's folder reports
// the three versions, then its end mark.
TEST_F(AxStoreHost, TapesAndVersionsOfWrittenData) {
    const std::string object = R"("\\\\KRA\\C:\\mc\\v")";
    std::vector<int> tapes;
    std::vector<int64_t> stamps;
    for (const char* slot : {"1", "5", "8"}) {
        tapes.push_back(number(ok(std::string("djtest\\ActiveTapeNew ") + slot, "tape "), "tape ([0-9]+)"));
        ok("djtest\\HoldfastPut " + object + " 20000 \"version" + slot + "\"", "queued");
        ok("djtest\\ActiveTapeWrite", "written");
        stamps.push_back(number(ok("djtest\\HoldfastShow " + object, "stamp "), "stamp ([0-9]+)"));
    }
    ASSERT_EQ(std::set<int>(tapes.begin(), tapes.end()).size(), 3u);
    ASSERT_TRUE(stamps[0] < stamps[1] && stamps[1] < stamps[2]);

    std::vector<std::string> steps{"get", "6", "obj", "call", "3", "call", "5", "C:\\mc\\*", "1", "obj", "@1",
                                   "call", "74", "false", "KRA", "@2", "0.0", "-1.0", "0", "false",
                                   "untilarg", "GotVersion", "-1", "30",
                                   "new", "KR.AxLvwCtrl.1", "put", "1", "15", "put", "9", "@1", "get", "11"};
    for (int row = 0; row < 3; ++row)
        for (const char* column : {"0", "1"})
            steps.insert(steps.end(), {"get", "30", std::to_string(row), column});
    if (const char* dir = std::getenv("AX_PNG_DIR"))
        steps.insert(steps.end(), {"png", std::string(dir) + "/tapes-written.png", "720x140"});
    const krtest::Output r = axcall(steps);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(has(r.out, "msgbox")) << r.out;
    EXPECT_FALSE(has(r.out, "off the GUI thread")) << r.out;

    // The versions as the scan found them, then the end mark.
    std::vector<double> dates;
    const std::regex version("event GotVersion\\(8\\) ([-0-9.e+]+)\n");
    for (auto m = std::sregex_iterator(r.out.begin(), r.out.end(), version); m != std::sregex_iterator(); ++m)
        dates.push_back(std::stod((*m)[1].str()));
    ASSERT_EQ(dates.size(), 4u) << r.out;
    EXPECT_EQ(dates.back(), -1.0);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_NEAR(dates[i], localDate(stamps[2 - i]), 1e-6) << i << "\n" << r.out;

    // One row per tape: its id and its slot of the library.
    EXPECT_TRUE(has(r.out, "get 11 = 3\n")) << r.out;
    std::set<std::string> rows;
    const std::regex row("get 30 = ([0-9]+)\nget 30 = ([^\n]*)\n");
    for (auto m = std::sregex_iterator(r.out.begin(), r.out.end(), row); m != std::sregex_iterator(); ++m)
        rows.insert((*m)[1].str() + " " + (*m)[2].str());
    EXPECT_EQ(rows, (std::set<std::string>{std::to_string(tapes[0]) + " Library Slot 1",
                                           std::to_string(tapes[1]) + " Library Slot 5",
                                           std::to_string(tapes[2]) + " Library Slot 8"}))
        << r.out;
}

class AxRecoveryHost : public AxStoreHost {
protected:
    AxRecoveryHost() { library_ = libraryOf(4, 1, {0, 1}); }
    std::string markerFile() { return svc_.root_ + "/data/protected/MARKER.DAT"; }
};

// Two copies of the datasets, each with a marker file of its own, on two
// tapes; the service started for a recovery; the older copy chosen (see
// the in-host part) comes back, and the normal mode follows.
TEST_F(AxRecoveryHost, TheChosenDatasetCopyComesBack) {
    std::vector<int> tapes;
    for (const char* copy : {"1", "2"}) {
        std::ofstream(markerFile()) << "copy " << copy;
        tapes.push_back(number(ok(std::string("djtest\\DatasetsToTape ") + copy, "tape "), "tape ([0-9]+)"));
    }
    ASSERT_NE(tapes[0], tapes[1]);
    std::ofstream(markerFile()) << "lost";
    ASSERT_NO_FATAL_FAILURE(restart(1));

    const krtest::Output r = inHost("AxStoreInHost.*", {"AX_TAPES=" + std::to_string(tapes[0]) + "," +
                                                        std::to_string(tapes[1])});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(has(r.out, "[  PASSED  ] 1 test")) << r.out << r.err << svc_.log();
    EXPECT_TRUE(within(60, [&] { return (runMode() & 1) == 0; })) << runMode() << svc_.log();
    EXPECT_EQ(krtest::readAll(markerFile()), "copy 1");
}

} // namespace
