// The disk cache's upkeep on a scratch root: the day counters' rating, the
// verification pass, and the disk-use notices with the modules they call
// recorded through the hooks.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "base/pi/pidt.h"
#include "service/dc/dc.h"
#include "service/dc/dc_internal.h"
#include "service/dc/dc_test_env.h"

namespace {

using krtest::thrownBy;

std::mutex callsMutex;
std::vector<std::string> calls;
bool eval = false;

void record(const std::string& c) {
    std::lock_guard lock(callsMutex);
    calls.push_back(c);
}
size_t count(const std::string& c) {
    std::lock_guard lock(callsMutex);
    return size_t(std::count(calls.begin(), calls.end(), c));
}

class Upkeep : public DcTest {
protected:
    void SetUp() override {
        DcTest::SetUp();
        calls.clear();
        eval = false;
        dcHooks = {};
        dcHooks.pmtpCacheSlotVerify = [](__dcCacheSlot s, __cmCatalogID, uint32_t, uint32_t) {
            record("pm " + std::to_string(s));
        };
        dcHooks.jmHoldfastPause2 = [] { record("pause"); };
        dcHooks.jmHoldfastResume2 = [] { record("resume"); };
        dcHooks.jmScanAheadReset = [] { record("scan-ahead reset"); };
        dcHooks.mstmCacheHighWaterSet = [](BOOLEAN above) { record(above ? "ms above" : "ms below"); };
        dcHooks.ecsmStatusSet = [](const void*, uint32_t code, BOOLEAN) { record("status " + std::to_string(code)); };
        dcHooks.imShutdownRequest = [](uint32_t code) { record("shutdown " + std::to_string(code)); };
        dcHooks.imEvalGet = []() -> BOOLEAN { return eval ? TRUE : FALSE; };
        level_ = piciVolumeLevelGet();
        piciVolumeLevelSet(1);
        start();
    }
    void TearDown() override {
        stop();
        piciVolumeLevelSet(level_);
        dcHooks = {};
        DcTest::TearDown();
    }
    void start() {
        ASSERT_EQ(thrownBy([] { dcInitialize(); }), 0u);
        piciLogStart(dc::globals().DebugScreen, kr::u16(logPath()).c_str(), TRUE);
    }
    void stop() {
        if (dc::globals().DebugScreen) piciLogStop(dc::globals().DebugScreen);
        dcDeinitialize();
    }
    std::string logPath() { return root() + "/log/dc.log"; }
    std::string cacheLog() {
        std::ifstream in(logPath(), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    static bool compacting() { return dc::globals().CompactionRunning; }
    uint32_t level_ = 0;
};

// Three compactions today rate the cache Borderline, five Bad, four over
// four days Borderline; more days read the last column and more than ten
// compactions the last row.
TEST(CacheState, TheDayCountersRateTheCache) {
    struct Case {
        std::vector<uint32_t> days;
        __dcCacheState want;
    };
    const Case cases[] = {
        {{0, 0, 0, 0, 0}, __dcCacheStateGood},       {{2, 0, 0, 0, 0}, __dcCacheStateGood},
        {{3, 0, 0, 0, 0}, __dcCacheStateBorderline}, {{5, 0, 0, 0, 0}, __dcCacheStateBad},
        {{1, 1, 1, 1, 0}, __dcCacheStateBorderline}, {{0, 0, 0, 0, 4}, __dcCacheStateGood},
        {{0, 3, 0, 0, 0}, __dcCacheStateGood},       {{0, 0, 0, 0, 0, 0, 0, 7}, __dcCacheStateBad},
        {{0, 0, 0, 0, 0, 0, 5}, __dcCacheStateBorderline}, {{11}, __dcCacheStateBad},
    };
    for (const Case& c : cases) EXPECT_EQ(dc::stateOf(c.days), c.want) << ::testing::PrintToString(c.days);
}

// Slots of an earlier run are verified once; a second pass in the same run
// returns at once; this run's slots are neither dispatched nor counted.
TEST_F(Upkeep, VerificationDispatchesEarlierSlotsOnce) {
    const __dcCacheSlot old = dcCacheSlotAllocate(dcProtectionSlot, 1, 5, dcStatusNotSafe);
    stop();
    start();
    const __dcCacheSlot fresh = dcCacheSlotAllocate(dcProtectionSlot, 1, 6, dcStatusNotSafe);
    EXPECT_TRUE(dcCacheVerifyPending());
    dcCacheVerify(nullptr);
    EXPECT_FALSE(dcCacheVerifyPending());
    EXPECT_EQ(count("pm " + std::to_string(old)), 1u);
    EXPECT_EQ(count("pm " + std::to_string(fresh)), 0u);
    EXPECT_NE(cacheLog().find("__dcCacheVerify: Complete"), std::string::npos) << cacheLog();
    dcCacheVerify(nullptr);
    EXPECT_EQ(count("pm " + std::to_string(old)), 1u);
}

class UpkeepNoVerify : public Upkeep {
    std::string cacheSettings() override { return "EnableVerify=0\n"; }
};

TEST_F(UpkeepNoVerify, AVerificationTurnedOffLeavesTheRunUnverified) {
    dcCacheVerify(nullptr);
    EXPECT_TRUE(dcCacheVerifyPending());
    EXPECT_NE(cacheLog().find("__dcCacheVerify: verify aborted due to INI setting"), std::string::npos);
}

// High water during a pro-active compaction turns it aggressive without a
// second compaction-started status; play pauses and resumes with it; low
// water stops the compaction.
TEST_F(Upkeep, HighWaterTurnsCompactionAggressiveAndPausesPlay) {
    const std::string started = "status " + std::to_string(0x90312908u);
    dcTriggerNotify(gsdmTransitionBELOW, 0, 0, 0, 0);
    ASSERT_TRUE(krtest::within(20000, [] { return compacting(); }));
    EXPECT_EQ(count(started), 1u);
    dcHighWaterNotify(gsdmTransitionBELOW, 0, 0, 0, 0);
    EXPECT_EQ(count(started), 1u);
    EXPECT_EQ(count("pause"), 1u);
    EXPECT_EQ(count("ms above"), 1u);
    ASSERT_TRUE(krtest::within(20000, [&] { return cacheLog().find("Starting compaction in Aggressive mode") != std::string::npos; }));
    EXPECT_NE(cacheLog().find("Disk use increasing, above high water"), std::string::npos);
    EXPECT_TRUE(krtest::within(20000, [] { return dc::globals().DayCompactions[0] == 2; }));
    dcHighWaterNotify(gsdmTransitionABOVE, 0, 0, 0, 0);
    EXPECT_EQ(count("resume"), 1u);
    EXPECT_EQ(count("ms below"), 1u);
    EXPECT_NE(cacheLog().find("Disk use decreasing, below high water"), std::string::npos);
    ASSERT_TRUE(krtest::within(20000, [] { return compacting(); }));
    dcLowWaterNotify(gsdmTransitionABOVE, 0, 0, 0, 0);
    EXPECT_EQ(count("status " + std::to_string(0x90312909u)), 1u);
    EXPECT_TRUE(krtest::within(20000, [] { return !compacting(); }));
    EXPECT_NE(cacheLog().find("__dcCacheCompaction: Compaction complete"), std::string::npos);
}

// A high-water notice right behind the trigger's, before the pro-active
// thread has begun: that compaction already counts as running, so it is
// stopped and one aggressive compaction follows; no second start.
TEST_F(Upkeep, HighWaterRightBehindTheTriggerStartsOneCompactionAfterTheOther) {
    dcTriggerNotify(gsdmTransitionBELOW, 0, 0, 0, 0);
    dcHighWaterNotify(gsdmTransitionBELOW, 0, 0, 0, 0);
    EXPECT_EQ(count("status " + std::to_string(0x90312908u)), 1u);
    ASSERT_TRUE(krtest::within(20000, [&] { return cacheLog().find("Starting compaction in Aggressive mode") != std::string::npos; }));
    EXPECT_TRUE(compacting());
    EXPECT_EQ(dc::globals().CurrentCompactionType, 2u);
    EXPECT_EQ(cacheLog().find("already running"), std::string::npos);
    dcLowWaterNotify(gsdmTransitionABOVE, 0, 0, 0, 0);
    EXPECT_TRUE(krtest::within(20000, [] { return !compacting(); }));
}

// In the evaluation set-up the high-water point stops the service.
TEST_F(Upkeep, HighWaterInTheEvaluationSetUpShutsTheServiceDown) {
    eval = true;
    dcHighWaterNotify(gsdmTransitionBELOW, 0, 0, 0, 0);
    EXPECT_EQ(count("shutdown " + std::to_string(0x9031290Bu)), 1u);
    EXPECT_FALSE(compacting());
    EXPECT_EQ(count("pause"), 1u);
}

// In pro-active mode a safe slot newer than the cut-off survives the pass;
// the next pass halves the cut-off's distance to the start of the
// compaction and takes it.
TEST_F(Upkeep, AProActivePassSparesNewerSlotsAndTheNextHalvesTheDistance) {
    pidtTime now = 0;
    pidtTimeGet(&now);
    const uint32_t t0 = uint32_t(now);
    const __dcCacheSlot older = dcCacheSlotAllocate(dcProtectionSlot, 1, 5, dcStatusSafe);
    const __dcCacheSlot newer = dcCacheSlotAllocate(dcProtectionSlot, 1, 6, dcStatusSafe);
    dcCacheSlotModTimeSet(older, t0 - 800);
    dcCacheSlotModTimeSet(newer, t0 - 300);
    // The first pass's cut-off lies halfway between this and the start.
    dc::globals().CacheAgeReference = t0 - 1000;
    dcTriggerNotify(gsdmTransitionBELOW, 0, 0, 0, 0);
    ASSERT_TRUE(krtest::within(20000, [&] { return cacheLog().find("(loops 2)") != std::string::npos; }));
    dcLowWaterNotify(gsdmTransitionABOVE, 0, 0, 0, 0);
    EXPECT_TRUE(krtest::within(20000, [] { return !compacting(); }));
    const std::string log = cacheLog();
    const auto purged = [&](__dcCacheSlot s, size_t from, size_t to) {
        char line[64];
        std::snprintf(line, sizeof line, "Purge slot %x due to cut off", s);
        const size_t at = log.find(line, from);
        return at != std::string::npos && at < to;
    };
    const size_t first = log.find("(loops 1)"), second = log.find("(loops 2)");
    ASSERT_NE(first, std::string::npos);
    EXPECT_TRUE(purged(older, first, second)) << log;
    EXPECT_FALSE(purged(newer, first, second)) << log;
    EXPECT_TRUE(purged(newer, second, std::string::npos)) << log;
}

}  // namespace
