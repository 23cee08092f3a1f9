// Test support of the counters: the base library started with its
// counters on, under a service name of the test's own.
#pragma once

#include <stdlib.h>

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/prf/prf.h"
#include "platform/root/krroot.h"
#include "tests/support/krbase_env.h"

// LIBBaseInit starts the counters before every other family; so does
// SetUp, ahead of it, so that the families that look up their counters
// while starting (memory, console) find the block mapped whichever way
// the start-up is wired.
class PrfCountersOn : public KrBaseTest {
protected:
    explicit PrfCountersOn(std::u16string service) : service_(std::move(service)) {}
    void SetUp() override {
        prfServiceNameSet(service_.c_str());
        prfRoot_ = krtest::freshDir("prfroot");
        setenv("KR_ROOT", prfRoot_.c_str(), 1);
        kr::rootSet(prfRoot_);
        ASSERT_EQ(prfStartup(), 0u);
        KrBaseTest::SetUp();
    }
    void TearDown() override {
        KrBaseTest::TearDown();
        prfShutdown();
    }
    std::string settings() override { return "[PerfMon]\nEnableCounters=1\n"; }
    // The root whose registry holds the counters' registration (the
    // library itself then starts in a root of its own).
    const std::string& prfRoot() const { return prfRoot_; }

private:
    std::u16string service_;
    std::string prfRoot_;
};
