// Test support of the journal writer's tests: the base library, a host,
// a scratch folder for journal files and the service's usual calls.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "driver/krjnl_host.h"
#include "driver/krjnl_internal.h"
#include "service/jm/jmfile.h"
#include "tests/support/krbase_env.h"

using namespace kr::nt;

// The base library, started once for the whole program: the journal
// writer keeps nothing in it between tests.
class KrJnlBaseEnvironment : public ::testing::Environment {
public:
    void SetUp() override { library_ = std::make_unique<krtest::BaseLibrary>(); }
    void TearDown() override { library_.reset(); }

private:
    std::unique_ptr<krtest::BaseLibrary> library_;
};
inline ::testing::Environment* const krjnlBaseEnvironment =
    ::testing::AddGlobalTestEnvironment(new KrJnlBaseEnvironment);

class KrJnlTest : public ::testing::Test {
public:
    void SetUp() override {
        dir_ = krtest::freshDir("krjnl");
        host_ = std::make_unique<KrJnlTestHost>();
    }
    void TearDown() override { host_.reset(); }

    KrJnlTestHost& host() { return *host_; }
    KR_JNL_DEVICE_EXTENSION* device() { return host_->Device(); }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // The service: primary control process 100, journaling enabled.
    void Start(uint32_t allocationUnits = 1, uint32_t journalTimer = 1, uint32_t highWaterMark = 1) {
        service_ = host_->ServiceStart(100, journalTimer, highWaterMark, allocationUnits);
    }

    // A set over `includes`, with its first journal file; its journal index.
    uint32_t Set(const std::vector<std::u16string>& includes, uint32_t destIPAddrs = 0x0100007F,
                 uint32_t destStore = 1, bool file = true) {
        KR_JNL_SET_INFO info{};
        EXPECT_EQ(host_->SetCreate(service_, KrJnlRulesBytes(includes), &info, destIPAddrs, destStore), STATUS_SUCCESS);
        ids_[info.JournalIndex] = info.JournalSetId;
        if (file) NewFile(info.JournalIndex);
        return info.JournalIndex;
    }
    // Hands the set a new journal file; with timer and high-water mark 1
    // the request completes at once.
    KrJnlTestHost::Call NewFile(uint32_t index, bool wait = true) {
        const std::string p = path("j" + std::to_string(index) + "-" + std::to_string(++files_));
        files_of_[index] = p;
        KrJnlTestHost::Call call = host_->JournalFile(service_, ids_[index], p);
        EXPECT_EQ(call.First.Status, STATUS_PENDING);
        if (wait) {
            EXPECT_TRUE(call.Wait());
        }
        return call;
    }
    const std::string& JournalPath(uint32_t index) { return files_of_[index]; }
    std::vector<KrJnlEntry> Entries(uint32_t index) { return KrJnlEntriesRead(files_of_[index]); }
    // The dynamic entries (type 4) of a journal.
    std::vector<KrJnlEntry> Dynamic(uint32_t index) {
        std::vector<KrJnlEntry> out;
        for (KrJnlEntry& e : Entries(index)) {
            if (e.Type == jmEntryTypeNTDynamic) out.push_back(std::move(e));
        }
        return out;
    }
    // Waits (at most 5 s) until `done` holds.
    static bool WaitFor(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    static std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 1) {
        std::vector<uint8_t> out(n);
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
        return out;
    }

    std::string dir_;
    std::unique_ptr<KrJnlTestHost> host_;
    KrJnlHandle service_ = 0;
    std::map<uint32_t, uint32_t> ids_;
    std::map<uint32_t, std::string> files_of_;
    int files_ = 0;
};
