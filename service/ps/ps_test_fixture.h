// Test support of policy services' own tests: the record database and
// policy services started on a fresh root whose volume M: is a folder of
// the root (destinations of drive mappings lie there), the module's screen logged, the seams' calls at hand, and
// small builders of drive mappings, policies and rule sets.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/krle.h"
#include "base/pi/pim.h"
#include "platform/fs/krfs.h"
#include "platform/text/krtext.h"
#include "service/ds/dm/dsdm_test_env.h"
#include "service/ec/sm/ecsm_test_env.h"
#include "service/im/imseam.h"
#include "service/im/imver.h"
#include "service/ps/ps.h"
#include "service/ps/ps_internal.h"
#include "service/store/sf/sfrec.h"

namespace pstest {

using krtest::thrownBy;

// A drive mappings buffer: entry i (0 = A:) maps to its destination.
class Mappings {
public:
    Mappings& set(uint32_t entry, std::u16string destination) {
        paths_.resize(psMappingEntries);
        paths_[entry] = std::move(destination);
        return *this;
    }
    Mappings& letter(char16_t volume, std::u16string destination) { return set(volume - u'A', std::move(destination)); }
    Mappings& time(int32_t t) {
        time_ = t;
        return *this;
    }
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> b(psMappingsHeadBytes, 0);
        kr::le::put32(b.data(), uint32_t(time_));
        for (uint32_t i = 0; i < paths_.size(); ++i) {
            if (paths_[i].empty()) continue;
            kr::le::put32(&b[4 + 4 * i], uint32_t(b.size()));
            for (char16_t c : paths_[i]) b.push_back(uint8_t(c)), b.push_back(uint8_t(c >> 8));
            b.push_back(0);
            b.push_back(0);
        }
        return b;
    }

private:
    std::vector<std::u16string> paths_;
    int32_t time_ = 0;
};

// A flattened rule set with one array of include rules (or, for the
// exclusions, an exclude array and no arrays), on the heap.
struct Rules {
    std::vector<uint8_t> block;
    const KRoqRulesetBufferStruct* get() const { return reinterpret_cast<const KRoqRulesetBufferStruct*>(block.data()); }
};
inline Rules rulesOf(std::initializer_list<const char16_t*> paths, bool exclusions = false,
                     uint32_t flags = oqRuleSubdirectories) {
    std::vector<KRoqRule> rules;
    for (const char16_t* p : paths) rules.push_back(oqRuleCreate(p, flags));
    const size_t bytes = sizeof(KRoqRuleArrayStruct) + sizeof(KRoqRule) * (rules.size() + 1);
    auto* array = static_cast<KRoqRuleArray>(pimCalloc(1, uint32_t(bytes)));
    array->nRules = uint32_t(rules.size());
    for (size_t i = 0; i < rules.size(); ++i) array->RuleArray[i] = rules[i];
    KRoqRulesetStruct set{};
    if (exclusions) {
        set.pExcludes = array;
    } else {
        set.nRuleArrays = 1;
        set.ppRuleArrays = &array;
    }
    KRoqRulesetBuffer flat = oqRulesetBufferCreate(&set);
    Rules out;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(flat);
    out.block.assign(p, p + flat->nBufferSize + oqRulesetBufferHeadSize);
    pimFree(flat);
    for (KRoqRule r : rules) pimFree(r);
    pimFree(array);
    return out;
}

// A policy record to create.
inline KRpsPolicyStruct policyOf(const char16_t* name, uint32_t jobtype, uint32_t idPP,
                                 uint32_t destStore = sfNTFileStore, uint32_t idSched = 0) {
    KRpsPolicyStruct p{};
    p.idPP = idPP;
    ps::fieldSet(p.PolicyName, name);
    p.idSched = idSched;
    p.JobParams.jobtype = jobtype;
    if (KRpsRepCommonParamsStruct* common = psRepCommonParamsGet(&p.JobParams)) common->DestStore = destStore;
    return p;
}

}  // namespace pstest

// The record database and policy services on a fresh root.
class PolicyServicesTest : public KrBaseTest {
protected:
    std::string settings() override { return dsdmtest::settingsText() + extraSettings(); }
    virtual std::string extraSettings() { return ""; }

    void SetUp() override {
        KrBaseTest::SetUp();
        imSeamReset();
        dsdmtest::foldersSet(root());
        volumeDir_ = root() + "/m";
        std::filesystem::create_directories(volumeDir_);
        ASSERT_TRUE(kr::fs::volumeSet(u'M', volumeDir_));
        uint8_t volumes[wsVolumeCount];
        wsFixedVolumesGet(volumes);
        if (volumes[u'M' - u'A'] != wsVolumeSecure) {
            skipped_ = true;
            GTEST_SKIP() << "skip: the test root's file system keeps no owners, modes and ACLs";
        }
        dsdmInitialize();
        statusLog_ = std::make_unique<ecsmtest::StatusLog>();
        screen_ = piciScreenCreate(u"Policy Services");
        piciLogStart(screen_, u"ps.log", FALSE);
        start();
    }
    void TearDown() override {
        if (!skipped_) {
            stop();
            piciLogStop(screen_);
            piciScreenDestroy(screen_);
            statusLog_.reset();
            dsdmDeinitialize();
        }
        kr::fs::volumesReset();
        imSeamReset();
        KrBaseTest::TearDown();
    }
    void start() {
        ASSERT_EQ(thrownBy([] { psInitialize(); }), 0u);
        up_ = true;
    }
    void stop() {
        if (up_) psDeinitialize();
        up_ = false;
    }
    static uint32_t thrownBy(const std::function<void()>& f) { return krtest::thrownBy(f); }

    // What the module's screen showed since the test began.
    std::string screenText() const {
        std::ifstream in(root() + "/log/ps.log");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // The seams' calls since the last look.
    static std::vector<std::string> calls() {
        std::vector<std::string> c = imSeamCallsGet();
        imSeamCallsClear();
        return c;
    }
    // The calls of one seam since the last look, all others dropped.
    static std::vector<std::string> callsOf(const std::string& prefix) {
        std::vector<std::string> out;
        for (const std::string& c : calls())
            if (c.rfind(prefix, 0) == 0) out.push_back(c);
        return out;
    }
    static void schedulingWait() {
        for (int i = 0; i < 5000 && __psGlobal.nScheduleThreads.load() != 0; ++i) pitDelay(1);
    }

    uint32_t pairMake(const char16_t* name) {
        KRpsPlatformPairStruct pp{};
        psPPCreate(name, &pp);
        return pp.idPP;
    }
    uint32_t pairUp(const char16_t* name, uint32_t address = 0x0A000002) {
        const uint32_t id = pairMake(name);
        psPPStateSet(id, KRps_STATE_UP, address);
        schedulingWait();
        return id;
    }
    void mappingsSet(uint32_t idPP, const pstest::Mappings& m, const char16_t* user = u"admin") {
        const std::vector<uint8_t> b = m.bytes();
        psPPDriveMappingsSet(user, idPP, uint32_t(b.size()), b.data());
    }
    // The Linux folder of a path under M:.
    std::string onM(const std::string& relative) const { return volumeDir_ + "/" + relative; }

    __piciScreenHandle screen_ = nullptr;
    std::string volumeDir_;
    bool up_ = false;
    bool skipped_ = false;
    // The server's statuses go to its log in the record database.
    std::unique_ptr<ecsmtest::StatusLog> statusLog_;
};
