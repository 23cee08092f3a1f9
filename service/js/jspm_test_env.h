// The policy job manager's tests in one process: policy services on a test
// root, the real job control with a recording row in place of the job
// types, the status log, and the communications layer for starts at a
// server that cannot be reached.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "service/cs/cs.h"
#include "service/cs/cs_internal.h"
#include "service/ec/jc/ecjc_test_env.h"
#include "service/ec/jc/ecjc_test_row.h"
#include "service/ec/sm/ecsm.h"
#include "service/js/jspm_internal.h"
#include "service/js/jssm_internal.h"
#include "service/ps/ps_test_fixture.h"

class JobServicesTest : public PolicyServicesTest {
protected:
    void SetUp() override {
        PolicyServicesTest::SetUp();
        if (IsSkipped()) return;
        csInit1();
        ecsmInitialize();
        ecsmHostServicesSet({ecjcActiveJobLookup, nullptr});
        ecjctest::fixtureRowsSet();
        ecjctest::rowCallsTake();
        jc_ = std::make_unique<ecjctest::JobControl>(root(), false);
        jspmInitialize();
        piciLogStart(__jspmGlobal.Screen, u"jspm.log", FALSE);
    }
    void TearDown() override {
        if (!IsSkipped()) {
            idle();
            piciLogStop(__jspmGlobal.Screen);
            jspmDeinitialize();
            jc_.reset();
            jssmDeinitialize1();
            ecjctest::fixtureRowsSet(false);
            ecsmDeinitialize();
            csDeInit1();
        }
        PolicyServicesTest::TearDown();
    }
    // A schedule whose every slot is `state` ('1' on, '0' off).
    uint32_t schedMake(char state) {
        KRpsSchedStruct s{};
        std::fill_n(s.aEnableTimes, jssmSlotsPerWeek, uint8_t(state));
        psSchedCreate(u"test", &s);
        return s.idSched;
    }
    // Until the module's threads have ended (bounded).
    static void idle() {
        for (int i = 0; i < 3000 && __jspmGlobal.nThreads.load() != 0; ++i) pitDelay(5);
    }
    std::string log() const {
        std::ifstream in(root() + "/log/jspm.log");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // The jobs job control started since the last look.
    static std::vector<std::string> starts() {
        std::vector<std::string> out;
        for (const std::string& c : ecjctest::rowCallsTake())
            if (c.rfind("Start ", 0) == 0) out.push_back(c);
        return out;
    }

    std::unique_ptr<ecjctest::JobControl> jc_;
};
