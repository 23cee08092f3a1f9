// Test support for the console's host tests: krsvc -noservice in test host
// kra (a storage server with a simulated library when the test gives one),
// the console's user profile and runtime folder of the test's own, its
// "TSList" stored, and the console's driver and the management test
// client (csuiclient) run as root in the service's host.
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/registry/krregistry.h"
#include "platform/text/krtext.h"
#include "tests/support/axhost.h"
#include "tests/support/medialib.h"
#include "tests/support/run.h"

namespace qbtest {

inline constexpr char16_t kSettings[] = u"Software\\Korrind Systems\\Management Console\\Settings";

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Copies a picture for review when a review folder is given.
inline void review(const std::string& png, const std::string& name) {
    if (const char* dir = std::getenv("KR_REVIEW_DIR"))
        std::filesystem::copy_file(png, std::string(dir) + "/" + name, std::filesystem::copy_options::overwrite_existing);
}

// Each picture taken and not empty, copied for review under its name.
inline void keep(const std::vector<std::pair<std::string, std::string>>& shots) {
    for (const auto& [file, name] : shots) {
        EXPECT_TRUE(std::filesystem::exists(file) && std::filesystem::file_size(file) > 0) << file;
        if (std::filesystem::exists(file)) review(file, name);
    }
}

// The console's setting `name` in the current user's hive, "<none>" when
// it has none.
inline std::string setting(const std::u16string& name) {
    kr::reg::Value v;
    if (kr::reg::Hive(kr::reg::Root::CurrentUser).getValue(kSettings, name, v) != kr::reg::Status::Ok) return "<none>";
    return kr::toOs(v.text);
}

class ConsoleFixture : public axtest::AxServiceHost {
protected:
    // The test's scratch folder is named `scratch`; its programs are
    // bounded by `seconds` unless told otherwise.
    explicit ConsoleFixture(std::string scratch, int seconds = 120) : scratch_(std::move(scratch)), seconds_(seconds) {}

    void SetUp() override {
        startService(hostNames_, scratch_.c_str(), KR_JNL_FAKE, options_);
        if (IsSkipped() || HasFatalFailure()) return;
        user_ = dir_ + "/user";
        std::filesystem::create_directories(dir_ + "/run");
        std::filesystem::permissions(dir_ + "/run", std::filesystem::perms::owner_all);
        kr::reg::rootDirSet(kr::reg::Root::CurrentUser, user_ + "/korrind/registry");
        if (!tsList_.empty()) {
            ASSERT_EQ(kr::reg::Hive(kr::reg::Root::CurrentUser)
                          .setValue(kSettings, u"TSList", kr::reg::Value::sz(tsList_), true),
                      kr::reg::Status::Ok);
        }
    }
    void TearDown() override {
        kr::reg::rootDirSet(kr::reg::Root::CurrentUser, "");
        AxServiceHost::TearDown();
    }
    void prepareRoot() override {
        if (library_) std::ofstream(svc_.root_ + "/etc/DUREDER.INI") << library_->ini();
    }
    // A storage server keeps its autoloaders, and a library with tapes in
    // these slot indices (0 slots or drives: the library's own number).
    void giveLibrary(const std::vector<uint32_t>& tapes, uint32_t slots = 0, uint32_t drives = 0) {
        krtest::MediaLibrary library;
        library.tapes = tapes;
        if (slots > 0) library.slots = slots;
        if (drives > 0) library.drives = drives;
        library_ = library;
        options_.autoloaders = true;
    }

    // `program` as root in `host`, headless and bounded (`seconds`, 0 for
    // the fixture's limit), with the service's root and the user's folders.
    krtest::Output inHost(const std::string& host, const std::string& program, const std::vector<std::string>& args,
                          int seconds = 0) {
        std::vector<std::string> command{std::to_string(seconds > 0 ? seconds : seconds_)};
        for (const std::string& l : hosts_.launcher(host)) command.push_back(l);
        command.push_back(program);
        command.insert(command.end(), args.begin(), args.end());
        return krtest::runProgram("/usr/bin/timeout", command,
                                  {"KR_ROOT=" + svc_.root_, "XDG_CONFIG_HOME=" + user_, "XDG_RUNTIME_DIR=" + dir_ + "/run",
                                   "QT_QPA_PLATFORM=offscreen", "LC_ALL=C.UTF-8"});
    }
    krtest::Output inKra(const std::string& program, const std::vector<std::string>& args, int seconds = 0) {
        return inHost(host_, program, args, seconds);
    }
    // The console's driver with `steps`.
    krtest::Output drive(std::vector<std::string> steps) {
        steps.insert(steps.begin(), "--");
        return inKra(QB_DRIVE, steps);
    }
    // An administrator's session on kra's service with `steps`.
    krtest::Output admin(const std::vector<std::string>& steps) {
        std::vector<std::string> args{"calls", "kra"};
        args.insert(args.end(), steps.begin(), steps.end());
        return inKra(CS_UICLIENT, args, 30);
    }
    // The same with the steps as words of one line; what it wrote.
    std::string session(const std::string& steps) {
        std::vector<std::string> words;
        std::string word;
        for (char c : steps + " ") {
            if (c != ' ') word += c;
            else if (!word.empty()) words.push_back(std::move(word)), word.clear();
        }
        return admin(words).out;
    }
    // The service killed and started again on the same root.
    void killService() {
        svc_.stop(SIGKILL);
        svc_.start({"-noservice"});
        ASSERT_TRUE(svc_.ready()) << svc_.err() << svc_.log();
    }

    // What else differs between the tests, set by their constructors: the
    // hosts (the service in the first), the service's options, its
    // library and the servers the console lists (none stored when empty).
    std::string scratch_;
    std::vector<std::string> hostNames_{"kra"};
    axtest::AxServiceOptions options_;
    std::optional<krtest::MediaLibrary> library_;
    std::u16string tsList_ = u"kra";
    int seconds_;
    std::string user_;
};

} // namespace qbtest
