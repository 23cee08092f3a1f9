// The administration module's tests on real sessions: the management
// program served on loopback over the policy services' fixture, a
// console's UI session to it, more consoles from other addresses, and the
// session records the server keeps. A test fixture names the entries it
// serves and the services it starts around the server.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "service/cs/cs.h"
#include "service/cs/csframe.h"
#include "service/cs/csprocs_samples.h"
#include "service/ps/ps_test_fixture.h"
#include "service/ti/ti_internal.h"
#include "tests/support/oncrpc.h"

class TiSessionTest : public PolicyServicesTest {
protected:
    std::string extraSettings() override {
        return "[Communications]\nRPCNonIdempotentTimeout=5\nRPCIdempotentTimeout=5\nAdminPort=" +
               std::to_string(krtest::loopbackFreePort()) + "\n";
    }
    // Around the server: what the entries need, started before it and
    // stopped after it.
    virtual void servicesStart() {}
    virtual void servicesStop() {}
    // The module's entries the test serves, in or out.
    virtual void entriesSet(bool on) = 0;

    void SetUp() override {
        PolicyServicesTest::SetUp();
        if (IsSkipped()) return;
        servicesStart();
        if (HasFatalFailure()) return;
        csInit1();
        tsDispatchTableSet(csProcedureTable, csProcedureCount);
        tsServerOptions options;
        options.registerWithPortmapper = false;
        options.loopbackOnly = true;
        ASSERT_TRUE(tsServerStart(options));
        serving_ = true;
        // Events stay queued where the test can see them.
        __tiGlobal.dwClientNotifyMS = 60000;
        __tiGlobal.bInited = true;
        entriesSet(true);
        ui_ = csSessionPairMake(false, transport());
    }
    void TearDown() override {
        if (serving_) {
            csSessionPairClose(ui_);
            for (csSessionPair& p : others_) csSessionPairClose(p);
            EXPECT_TRUE(krtest::within(5000, [] {
                std::lock_guard lock(__tiGlobal.MutexClientNotify);
                return __tiGlobal.ListClientNotify.empty();
            })) << "a session record outlived its session";
            EXPECT_TRUE(krtest::within(15000, [] { return __tiGlobal.nWorkerThreads.load() == 0; }))
                << "a worker of the module outlived the test";
            entriesSet(false);
            __tiGlobal.bInited = false;
            __tiGlobal.dwClientNotifyMS = 2500;
            tsServerInterrupt();
            tsServerFinish(5000);
            tsDispatchTableSet(nullptr, 0);
            csDeInit1();
        }
        servicesStop();
        PolicyServicesTest::TearDown();
    }
    static tsTransport transport() { return tsOpenTransportAt("127.0.0.1", tsServerTcpPort(), 0, 0); }

    // Another console's UI session, from another address.
    KRcsHandle console(uint32_t address) { return consolePair(address).client; }
    csSessionPair& consolePair(uint32_t address) {
        csSessionPair& p = others_.emplace_back(csSessionPairMake(false, transport()));
        p.server->serverComm->partnerAddrs = address;
        return p;
    }
    // Ends one of the other consoles' sessions before the test does.
    void consoleClose(KRcsHandle client) {
        for (csSessionPair& p : others_)
            if (p.client == client) {
                csSessionPairClose(p);
                p = csSessionPair{};
            }
    }
    // The session record the server keeps for the console's session.
    static __tiClientState* record(const csSessionPair& p) {
        return p.server ? static_cast<__tiClientState*>(csHandleMemoryGet(p.server, __csCallerMemoryID_ti)) : nullptr;
    }

    bool serving_ = false;
    csSessionPair ui_;
    std::vector<csSessionPair> others_;
};
