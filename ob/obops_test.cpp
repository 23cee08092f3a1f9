// The jackets' own work before a call is opsSent: rule sets are flattened on
// the caller's thread and refused there when they do not fit a call.
#include "ob/obops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "ob/obexception.h"
#include "ob/oblocal.h"
#include "tests/support/krbase_env.h"
#include "tests/support/oqrules.h"

namespace {

std::atomic<uint32_t> opsSentSize{0};
std::atomic<int> opsSent{0};

bool opsSeam(__obRpcSlotStruct* slot) {
    ++opsSent;
    const auto* flat = reinterpret_cast<const KRoqRulesetBufferStruct*>(slot->Args[1]);
    opsSentSize = flat ? flat->nBufferSize : 0;
    return true;
}

class ObOps : public KrBaseTest {
protected:
    void SetUp() override {
        KrBaseTest::SetUp();
        obRpcTransportSeamSet(opsSeam);
        __gseaInfo eas;
        obEASInfoInit(eas);
        ASSERT_EQ(obRpcStart(&eas), 0u);
    }
    void TearDown() override {
        __gseaInfo eas;
        obEASInfoInit(eas);
        obRpcStop(&eas);
        obRpcTransportSeamSet(nullptr);
        obRpcTraceSet(0);
        KrBaseTest::TearDown();
    }
};

// One include rule whose path makes the flattened rule set the smallest
// size at or above `want`.
krtest::Ruleset rulesetOf(uint32_t want, uint32_t& size) {
    auto make = [](uint32_t length) {
        std::u16string path = u"C:\\" + std::u16string(length, u'a');
        return krtest::Ruleset(krtest::rulesetBuild({}, {{{path.c_str(), 0}}}));
    };
    // A character is two bytes: start a little below the size wanted.
    const uint32_t base = oqRulesetFlatSize(make(1).get());
    const uint32_t from = (want + oqRulesetBufferHeadSize - base) / 2 - 8;
    for (uint32_t length = from; length < from + 32; ++length) {
        krtest::Ruleset r = make(length);
        size = oqRulesetFlatSize(r.get());
        if (size >= want + oqRulesetBufferHeadSize) {
            size -= oqRulesetBufferHeadSize;
            return r;
        }
    }
    return nullptr;
}

TEST_F(ObOps, RuleSetsAboveTheLimitAreNotSent) {
    // Flattened sizes go in steps of 4: the largest at or below the limit,
    // and the smallest above it.
    uint32_t at = 0, above = 0;
    krtest::Ruleset fits = rulesetOf(OB_RULESET_MAX - 3, at);
    krtest::Ruleset big = rulesetOf(OB_RULESET_MAX + 1, above);
    ASSERT_TRUE(fits && big);
    ASSERT_LE(at, OB_RULESET_MAX);
    ASSERT_GT(above, OB_RULESET_MAX);
    // The wire carries no more: the limit is the record's.
    EXPECT_EQ(OB_RULESET_MAX, KRoqRulesetMaxBytes);

    __gseaInfo eas;
    obEASInfoInit(eas);
    KRpsPolicyStruct policy{};
    ::testing::internal::CaptureStderr();
    obRpcTraceSet(1);
    EXPECT_EQ(objkPolicyCreate(nullptr, &policy, fits.get(), &eas), 0u);
    EXPECT_EQ(opsSentSize.load(), at);
    EXPECT_EQ(objkPolicyCreate(nullptr, &policy, big.get(), &eas), OB_ERROR_RULESET_TOO_LARGE);
    EXPECT_EQ(objkRulesetSizeCheck(big.get(), &eas), OB_ERROR_RULESET_TOO_LARGE);
    EXPECT_EQ(objkRulesetSizeCheck(fits.get(), &eas), 0u);
    // No rule set: none opsSent.
    EXPECT_EQ(objkPolicyCreate(nullptr, &policy, nullptr, &eas), 0u);
    EXPECT_EQ(opsSentSize.load(), 0u);
    obRpcTraceSet(0);
    const std::string trace = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(opsSent.load(), 2);
    size_t lines = 0;
    for (size_t at = trace.find("RPC: KRtiPolicyCreate"); at != std::string::npos;
         at = trace.find("RPC: KRtiPolicyCreate", at + 1))
        ++lines;
    EXPECT_EQ(lines, 2u) << trace;
}

}  // namespace
