// Test support: a fresh installation root per test and the base library's
// families started in their designed order (memory, mutexes, error
// information, frames, threads, then texts, time and locks).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/gs/gsea.h"
#include "base/pi/pidt.h"
#include "base/pi/pie.h"
#include "base/pi/pim.h"
#include "base/pi/pism.h"
#include "base/pi/pici.h"
#include "base/pi/pilib.h"
#include "base/pi/pit.h"
#include <unistd.h>
#include <iterator>
#include "platform/root/krroot.h"
#include "tests/support/scratch.h"

namespace krtest {

// The code of the error that `f` throws, 0 when it throws none.
template <class F>
uint32_t thrownBy(F f) {
    uint32_t code = 0;
    TRY {
        f();
    } CATCH {
        code = CATCH_CODE;
    } END
    return code;
}

// Polls `ready` every 10 ms for at most `ms` milliseconds.
template <class P>
bool within(int ms, P ready) {
    for (int i = 0; i < ms / 10; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready();
}

// Fields attached to the error being handled: call inside CATCH. The
// first occurrence of `id`, or `absent` when none is attached.
template <class T = int32_t>
T attachedNumber(KRgseaFieldID id, T absent = T{}) {
    static_assert(sizeof(T) == 4, "numbers are attached as 4 bytes");
    if (void* v = gseaInfoFieldIDGet(nullptr, TRUE, id)) std::memcpy(&absent, v, sizeof(T));
    return absent;
}
inline std::u16string attachedText(KRgseaFieldID id) {
    void* v = gseaInfoFieldIDGet(nullptr, TRUE, id);
    return v ? std::u16string(static_cast<const char16_t*>(v)) : std::u16string();
}

// Starts the library (LIBBaseInit) under a fresh root whose settings
// file holds `ini` (no file when empty). "Default Output" is logged to
// log/DefaultOutput.log so that tests can read what was printed. The
// console server listens only when `ini` names its port: tests side by
// side would all want the default one.
class BaseLibrary {
public:
    explicit BaseLibrary(const std::string& ini = "") {
        root_ = freshDir("krroot");
        setenv("KR_ROOT", root_.c_str(), 1);
        kr::rootSet(root_);
        if (!ini.empty()) writeFile(kr::rootSub("etc") + "/QBSVC.INI", ini);
        piciServerWantedSet(ini.find("ServiceName=") != std::string::npos);
        started_ = LIBBaseInit() == TRUE;
        EXPECT_TRUE(started_) << "LIBBaseInit failed";
        if (started_) piciLogStart(nullptr, u"DefaultOutput.log", TRUE);
    }
    ~BaseLibrary() {
        if (started_) LIBBaseDeinit();
        piciServerWantedSet(TRUE);
        // A passing test's root goes with it: thousands of runs by hand
        // filled the disk, and a full disk trips the journal's high water
        // in later tests. A failing test keeps its root to be looked at.
        if (!root_.empty() && !::testing::Test::HasFailure()) {
            std::error_code ec;
            std::filesystem::remove_all(root_, ec);
        }
    }
    BaseLibrary(const BaseLibrary&) = delete;
    BaseLibrary& operator=(const BaseLibrary&) = delete;

    const std::string& root() const { return root_; }

private:
    std::string root_;
    bool started_ = false;
};

// What "Default Output" printed from the moment of construction.
class ScreenCapture {
public:
    ScreenCapture() : start_(size()) {}
    std::string text() const {
        std::ifstream in(path(), std::ios::binary);
        in.seekg(static_cast<std::streamoff>(start_));
        std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return out;
    }

private:
    static std::string path() { return kr::rootPath() + "/log/DefaultOutput.log"; }
    static size_t size() {
        std::error_code ec;
        auto n = std::filesystem::file_size(path(), ec);
        return ec ? 0 : static_cast<size_t>(n);
    }
    size_t start_;
};

}  // namespace krtest

// A fixture that starts the base library for every test. Override
// settings() to give the test its QBSVC.INI content.
class KrBaseTest : public ::testing::Test {
protected:
    void SetUp() override { lib_ = new krtest::BaseLibrary(settings()); }
    void TearDown() override { delete lib_; }
    virtual std::string settings() { return ""; }
    const std::string& root() const { return lib_->root(); }

private:
    krtest::BaseLibrary* lib_ = nullptr;
};
