// The queue types and their arbitration values: the defaults, registry
// values over them, the write side's and the HSM type's elevation, and the
// msq\ commands that read and set them.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

#include "service/ms/ms/ms_test_env.h"
#include "service/ms/q/msq.h"

namespace {

using namespace mstest;

bool same(const __msqArbValueStruct& a, const __msqArbValueStruct& b) {
    return a.RunPref == b.RunPref && a.AIAction == b.AIAction && a.MTBL == b.MTBL && a.MTKL == b.MTKL &&
           a.KeepLoadedTime == b.KeepLoadedTime && a.Delay == b.Delay && a.KeepInDrive == b.KeepInDrive;
}

class Msq : public MsTest {
protected:
    void SetUp() override {
        MsTest::SetUp();
        regSet(u"UseAutoloaders", kr::reg::Value::binary({1}));
    }
    __msqArbValueStruct* table() { return msGlobalGet()->ArbTable; }
};

TEST_F(Msq, QueueTypesTheirThreadNamesAndClasses) {
    const struct {
        uint32_t type;
        const char16_t* name;
        bool write, cacheRead;
    } cases[] = {
        {msqQueueTypeUserInventory, u"msq user inventory", false, false},
        {msqQueueTypeHSM, u"msq hsm", false, true},
        {msqQueueTypeUserRestore, u"msq restore", false, true},
        {msqQueueTypeHighActive, u"msq high active", true, false},
        {msqQueueTypeActive, u"msq online", true, false},
        {msqQueueTypeOffsite, u"msq offsite", true, false},
        {msqQueueTypeCompaction, u"msq compaction", false, false},
        {msqQueueTypeMigrateIn, u"msq migrate in", false, true},
        {msqQueueTypeRecommitOffsite, u"msq recommit offsite", true, false},
        {msqQueueTypeNone, nullptr, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const char16_t* name = msqQueueTypeName(c.type);
        if (c.name)
            EXPECT_EQ(std::u16string(name), c.name);
        else
            EXPECT_EQ(name, nullptr);
        EXPECT_EQ(msqQueueTypeIsWrite(c.type), c.write ? TRUE : FALSE);
        EXPECT_EQ(msqQueueTypeIsCacheRead(c.type), c.cacheRead ? TRUE : FALSE);
    }
}

TEST_F(Msq, RegistryValuesOverTheDefaults) {
    start();
    for (uint32_t type = 0; type < msqQueueTypeCount; ++type)
        EXPECT_TRUE(same(table()[type], msqArbitrationDefault(type))) << type;
    EXPECT_EQ(msGlobalGet()->UnusedMax, 5);
    EXPECT_EQ(table()[msqQueueTypeIntInventory].Delay, 7200);
    msDeinitialize();

    regSet(u"msARBVAL12MTBL", kr::reg::Value::dword(70000));
    regSet(u"msARBVAL3KEEPINDRIVE", kr::reg::Value::dword(0x100));
    regSet(u"msARBVAL4AIACTION", kr::reg::Value::dword(0));
    regSet(u"UNUSEDMAX", kr::reg::Value::dword(9));
    start();
    EXPECT_EQ(table()[msqQueueTypeIntInventory].MTBL, 4464);  // the low 16 bits
    EXPECT_EQ(table()[msqQueueTypeHSM].KeepInDrive, 0);        // the low byte
    EXPECT_EQ(table()[msqQueueTypeUserRestore].AIAction, __msqAIActionAbort);
    EXPECT_EQ(msGlobalGet()->UnusedMax, 9);
}

TEST_F(Msq, WriteSideAndHSMElevation) {
    start();
    msqArbitrationValuesLoad(TRUE);
    EXPECT_EQ(table()[msqQueueTypeOffsite].MTBL, 15);
    EXPECT_EQ(table()[msqQueueTypeOffsite].MTKL, 120);
    EXPECT_EQ(table()[msqQueueTypeOffsite].Delay, 10);
    EXPECT_EQ(table()[msqQueueTypeActive].MTKL, 60);
    EXPECT_EQ(table()[msqQueueTypeHighActive].RunPref, __msqRunPrefOldest);
    EXPECT_EQ(table()[msqQueueTypeHighOffsite].AIAction, __msqAIActionNone);
    EXPECT_EQ(table()[msqQueueTypeCompaction].Delay, 65535);
    msqArbitrationValuesLoad(FALSE);
    for (uint32_t type = 5; type <= 9; ++type) EXPECT_TRUE(same(table()[type], msqArbitrationDefault(type))) << type;

    // HSM: elevated once the oldest request waited HSMElevateDelay, back
    // when it is served; an elevated value from the registry counts.
    regSet(u"msARBELEVATEVAL3AIACTION", kr::reg::Value::dword(__msqAIActionAbort));
    _msMigrationHandle g = msGlobalGet();
    g->OldestHSMRequest = int32_t(std::time(nullptr)) - 100;
    msqArbitrationElevationCheck();
    EXPECT_FALSE(g->HSMElevated);
    g->OldestHSMRequest = int32_t(std::time(nullptr)) - 7200;
    msqArbitrationElevationCheck();
    EXPECT_TRUE(g->HSMElevated);
    EXPECT_EQ(table()[msqQueueTypeHSM].RunPref, __msqRunPrefHighest);
    EXPECT_EQ(table()[msqQueueTypeHSM].AIAction, __msqAIActionAbort);
    table()[msqQueueTypeHSM].AIAction = __msqAIActionNone;
    msqArbitrationElevationCheck();  // no change: nothing read again
    EXPECT_EQ(table()[msqQueueTypeHSM].AIAction, __msqAIActionNone);
    g->OldestHSMRequest = 0;
    msqArbitrationElevationCheck();
    EXPECT_FALSE(g->HSMElevated);
    EXPECT_TRUE(same(table()[msqQueueTypeHSM], msqArbitrationDefault(msqQueueTypeHSM)));
}

TEST_F(Msq, TheCommandsKeepToTheTable) {
    start();
    EXPECT_EQ(run(u"msq\\ArbValGet", {{u"QueueType", uint64_t(3)}}), reinterpret_cast<uintptr_t>(&table()[3]));
    EXPECT_EQ(run(u"msq\\ArbValGet", {{u"QueueType", uint64_t(15)}}), 0u);
    const auto set = [](uint64_t type) {
        return run(u"msq\\ArbValSet", {{u"QueueType", type},
                                        {u"RunPref", uint64_t(1)},
                                        {u"AIAction", uint64_t(2)},
                                        {u"MTBL", uint64_t(11)},
                                        {u"MTKL", uint64_t(12)},
                                        {u"KeepLoadedTime", uint64_t(13)},
                                        {u"Delay", uint64_t(14)},
                                        {u"KeepInDrive", uint64_t(1)}});
    };
    __msqArbValueStruct before[msqQueueTypeCount];
    std::memcpy(before, table(), sizeof before);
    set(15);
    for (uint32_t type = 0; type < msqQueueTypeCount; ++type) EXPECT_TRUE(same(table()[type], before[type])) << type;
    set(0);
    const __msqArbValueStruct& v = table()[0];
    EXPECT_EQ(v.RunPref, 1);
    EXPECT_EQ(v.AIAction, 2);
    EXPECT_EQ(v.MTBL, 11);
    EXPECT_EQ(v.MTKL, 12);
    EXPECT_EQ(v.KeepLoadedTime, 13);
    EXPECT_EQ(v.Delay, 14);
    EXPECT_EQ(v.KeepInDrive, 1);
}

}  // namespace
