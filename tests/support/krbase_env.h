// Test support: a fresh installation root per test and the base library's
// families started in their designed order (memory, mutexes, error
// information, frames, threads, then texts, time and locks).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/gs/gsea.h"
#include "base/pi/pidt.h"
#include "base/pi/pie.h"
#include "base/pi/pim.h"
#include "base/pi/pism.h"
#include "base/pi/pit.h"
#include "platform/root/krroot.h"

namespace krtest {

// A new empty folder under $KR_TEST_TMP (set by ctest) or /tmp.
inline std::string freshDir(const std::string& name) {
    const char* base = std::getenv("KR_TEST_TMP");
    std::string parent = base && *base ? base : "/tmp";
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    std::string templ = parent + "/" + name + "-XXXXXX";
    if (!mkdtemp(templ.data())) return "";
    return templ;
}

inline void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Starts the families under a fresh root whose settings file holds `ini`.
class BaseLibrary {
public:
    explicit BaseLibrary(const std::string& ini = "") {
        root_ = freshDir("krroot");
        setenv("KR_ROOT", root_.c_str(), 1);
        kr::rootSet(root_);
        if (!ini.empty()) writeFile(kr::rootSub("etc") + "/QBSVC.INI", ini);
        pimInitialize();
        pismMutexInitialize();
        gseaInitialize();
        pieInitialize();
        pitInitialize();
        gseaErrorTextLoad();
        pidtInitialize();
        pismLockInitialize();
        pismMutexCommandRegister();
        pitCommandRegister();
        gseaCommandRegister();
    }
    ~BaseLibrary() {
        pismLockDeinitialize();
        pidtDeinitialize();
        gseaErrorTextFree();
        pitDeinitialize();
        gseaDeinitialize();
        pismMutexDeinitialize();
        pimDeinitialize();
    }
    BaseLibrary(const BaseLibrary&) = delete;
    BaseLibrary& operator=(const BaseLibrary&) = delete;

    const std::string& root() const { return root_; }

private:
    std::string root_;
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
