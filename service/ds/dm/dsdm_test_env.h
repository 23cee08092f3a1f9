// Test support for the record database: a fresh installation root whose
// registry names temporary dataset and journal folders, short flush-thread
// settings, and small helpers for records with one counter package.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "base/pi/pici.h"
#include "base/pi/pilib.h"
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"
#include "service/ds/dm/dsdm.h"
#include "service/ds/dm/dsdm_host.h"
#include "service/ds/dm/dsdm_internal.h"
#include "service/ws/wsreg.h"
#include "tests/support/krbase_env.h"

namespace dsdmtest {

using krtest::thrownBy;

inline constexpr uint32_t kLockTimeout = 0x90000819;

// Flush thread passes every 20 ms, a commit at least every 100 ms. The
// lines of `extra` come first, so they win over the defaults.
inline std::string settingsText(const std::string& extra = "") {
    return "[Dataset Manager]\n" + extra +
           "GarbageCollectionFrequency=20\n"
           "MaximumTimeBetweenTransactions=100\n"
           "MinimumAgeBeforePurge=200\n"
           "TransactionTimeout=20\n"
           "GlobalTimeout=30\n"
           "DatasetTimeout=30\n"
           "BufferTimeout=30\n";
}

// Names the folders of a root in its registry.
inline void foldersSet(const std::string& root) {
    const std::u16string p = kr::fromOs(root + "/protected"), u = kr::fromOs(root + "/unprotected"),
                         j = kr::fromOs(root + "/journal");
    const char16_t* values[] = {p.c_str(), u.c_str(), j.c_str()};
    const char16_t* names[] = {u"ProtectedDatasetDirectory", u"UnprotectedDatasetDirectory", u"JournalRoot"};
    for (int i = 0; i < 3; ++i) wsRegValueSet(dsdmDefaultRootKey, names[i], TypeString, MultiUnused, &values[i], 0);
}

// Waits (bounded) until `done` holds; false after the limit.
inline bool waitFor(const std::function<bool()>& done, int seconds = 30) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs the (disabled) tests that `filter` names of this test program in a
// process of its own, with the environment variable `rootVariable` naming
// `root`; once the child has written the file "ready" there (bounded) it
// is killed with SIGKILL. False when it never got ready.
inline bool childRunAndKill(const std::string& root, const char* rootVariable, const std::string& filter) {
    setenv(rootVariable, root.c_str(), 1);
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::string filterArgument = "--gtest_filter=" + filter;
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {self.data(), filterArgument.data(), disabled.data(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ);
    unsetenv(rootVariable);
    if (spawned != 0) return false;
    const bool ready = waitFor([&] { return std::filesystem::exists(root + "/ready"); }, 60);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    return ready;
}

// In such a child: the base library and the record database started in
// the root that `rootVariable` names; empty when the test does not run as
// a child (or cannot start).
inline std::string childStart(const char* rootVariable) {
    const char* root = std::getenv(rootVariable);
    if (!root) return "";
    setenv("KR_ROOT", root, 1);
    kr::rootSet(root);
    piciServerWantedSet(FALSE);  // the parent's console, if any, is not the child's
    if (!LIBBaseInit()) return "";
    dsdmInitialize();
    return root;
}

// A commit has happened once a protect window is granted; the flush
// thread goes on once it has opened the next journal transaction.
inline void commitWait() {
    dsdmProtectStart();
    dsdmProtectComplete();
    waitFor([] { return _dsdmGlobal.TActionInProgress.load() != FALSE; });
}

// The record's first package holds a 32-bit value.
inline uint32_t valueGet(__dsdmDatasetHandle h) {
    void* data = dsdmPackageDataPtrGet(h);
    if (!data) return 0xFFFFFFFF;
    uint32_t v;
    std::memcpy(&v, data, sizeof v);
    return v;
}
inline void valueSet(__dsdmDatasetHandle h, uint32_t v) {
    void* data = dsdmPackageDataPtrGet(h);
    if (!data) data = dsdmPackageAdd(h, nullptr, dsdmPackageGeneric, sizeof v);
    std::memcpy(data, &v, sizeof v);
}

// A dataset with one number key; records are keyed 1, 2, ...
inline void numberDatasetCreate(const char16_t* name) {
    dsdmDatasetCreate(name, TRUE, 512, 128, {{dsdmKeyUINT32, 0}});
}
inline void numberRecordNew(__dsdmDatasetHandle h, uint32_t key, uint32_t value) {
    dsdmRecordNew(h, &key);
    valueSet(h, value);
    dsdmRecordRelease(h);
}
inline uint32_t valueByKey(__dsdmDatasetHandle h, uint32_t key) {
    dsdmRecordLocateByKey(h, 0, &key);
    const uint32_t v = valueGet(h);
    dsdmRecordRelease(h);
    return v;
}

}  // namespace dsdmtest

// The base library under a fresh root and the record database started in
// it. Override extraSettings() for more lines of the section.
class DsdmTest : public KrBaseTest {
protected:
    std::string settings() override { return dsdmtest::settingsText(extraSettings()); }
    virtual std::string extraSettings() { return ""; }
    virtual bool startDatabase() { return true; }
    void SetUp() override {
        KrBaseTest::SetUp();
        dsdmHostServicesSet({});
        dsdmtest::foldersSet(root());
        if (startDatabase()) start();
    }
    void TearDown() override {
        stop();
        KrBaseTest::TearDown();
    }
    void start() {
        ASSERT_EQ(dsdmtest::thrownBy([] { dsdmInitialize(); }), 0u);
        up_ = true;
    }
    void stop() {
        if (up_) dsdmDeinitialize();
        up_ = false;
    }
    void restart() {
        stop();
        start();
    }
    std::string protectedDir() { return root() + "/protected"; }

private:
    bool up_ = false;
};
