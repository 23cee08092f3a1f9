// The remote-call layer without a server: the transport seam stands in
// for the call wrappers, so that a call can block, fail or be counted.
#include "ob/obrpc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "ob/obexception.h"
#include "ob/obops.h"
#include "tests/support/krbase_env.h"

namespace {

constexpr uint32_t kFailed = 0x90200E29;

// What the seam does: operation 29 waits until released (when asked to),
// operation 2 fails with a field attached, the others count themselves.
std::atomic<bool> holdGlobal{false};
std::atomic<bool> released{false};
std::atomic<bool> globalRunning{false};
std::atomic<int> inFlight{0}, mostInFlight{0}, served{0};

bool seam(__obRpcSlotStruct* slot) {
    const int now = ++inFlight;
    for (int seen = mostInFlight; now > seen && !mostInFlight.compare_exchange_weak(seen, now);) {
    }
    ++served;
    if (slot->Operation == 29 && holdGlobal) {
        globalRunning = true;
        for (int i = 0; i < 20000 && !released; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else if (slot->Operation == 58) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    --inFlight;
    if (slot->Operation == 2) {
        gseaAttachText(KRgseaServerName, u"kra");
        THROW(kFailed);
    }
    return true;
}

class ObRpc : public KrBaseTest {
protected:
    void SetUp() override {
        KrBaseTest::SetUp();
        holdGlobal = false;
        released = false;
        globalRunning = false;
        inFlight = mostInFlight = served = 0;
        obRpcTransportSeamSet(seam);
        __gseaInfo eas;
        obEASInfoInit(eas);
        ASSERT_EQ(obRpcStart(&eas), 0u);
    }
    void TearDown() override {
        __gseaInfo eas;
        obEASInfoInit(eas);
        EXPECT_EQ(obRpcStop(&eas), 0u);
        obRpcTransportSeamSet(nullptr);
        obRpcPumpHookSet(nullptr, nullptr);
        obRpcTraceSet(0);
        KrBaseTest::TearDown();
    }
    static uint32_t global(__gseaInfo* eas) {
        KRtiGlobalInfoStruct info{};
        return objkGlobalInfoGet(nullptr, &info, eas);
    }
    static uint32_t cacheFree(__gseaInfo* eas) {
        uint32_t mb = 0;
        return objkHXCacheFreeGet(nullptr, &mb, eas);
    }
};

TEST_F(ObRpc, ResultsErrorInformationAndTheTrace) {
    __gseaInfo eas;
    obEASInfoInit(eas);
    EXPECT_EQ(global(&eas), 0u);
    EXPECT_EQ(objkPPDelete(nullptr, 7, &eas), kFailed);
    EXPECT_NE(gseaInfoFieldIDGet(&eas, TRUE, KRgseaServerName), nullptr);
    EXPECT_EQ(gseaThreadEASInfoGet()->AttachedInfoSize, 0u);
    // The same from another thread, through the background slot.
    std::async(std::launch::async, [] {
        __gseaInfo other;
        obEASInfoInit(other);
        EXPECT_EQ(objkPPDelete(nullptr, 7, &other), kFailed);
        EXPECT_NE(gseaInfoFieldIDGet(&other, TRUE, KRgseaServerName), nullptr);
    }).get();

    ::testing::internal::CaptureStderr();
    obRpcTraceSet(1);
    EXPECT_EQ(global(&eas), 0u);
    EXPECT_EQ(objkGetRotationInfo(nullptr, nullptr, nullptr, nullptr, &eas), 0u);
    obRpcTraceSet(0);
    EXPECT_EQ(global(&eas), 0u);
    const std::string trace = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(trace, std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2} RPC: KRtiGlobalInfoGet\n"
                                                   "[0-9]{2}:[0-9]{2}:[0-9]{2} RPC: KRtiGetRotationInfo\n")))
        << trace;
}

// A program's loop on the window thread: events run in order until one
// asks to quit. The pump hook runs the events queued meanwhile and leaves
// the quit to the loop.
struct Loop {
    std::deque<std::function<void()>> events;
    bool quit = false;
    void runPending() {
        while (!events.empty() && !quit) {
            auto e = std::move(events.front());
            events.pop_front();
            e();
        }
    }
};

TEST_F(ObRpc, TheWindowThreadPumpsWhileItsCallIsInFlight) {
    Loop loop;
    obRpcPumpHookSet([](void* l) { static_cast<Loop*>(l)->runPending(); }, &loop);
    CObNetCalls hooks;
    struct Counts {
        int before = 0, after = 0;
    } counts;
    hooks.SetRpcCallbacks([](uintptr_t c) { return ++reinterpret_cast<Counts*>(c)->before, 1; },
                          [](uintptr_t c) { ++reinterpret_cast<Counts*>(c)->after; },
                          reinterpret_cast<uintptr_t>(&counts));
    holdGlobal = true;
    uint32_t first = 1, nested = 1;
    std::u16string nestedText;
    std::future<void> background;
    bool quitSeenAfterCall = false;
    loop.events.push_back([&] {
        __gseaInfo eas;
        obEASInfoInit(eas);
        ASSERT_EQ(obNetCallsBefore(), 1);
        first = global(&eas);
        obNetCallsAfter();
        quitSeenAfterCall = loop.quit;
    });
    // The "timer": runs from the pump while the first call is blocked.
    std::function<void()> timer = [&] {
        if (!globalRunning) {
            loop.events.push_back(timer);
            return;
        }
        __gseaInfo eas;
        obEASInfoInit(eas);
        nested = cacheFree(&eas);
        if (nested == OB_TEXT_BUSY) nestedText = CObLibException(nested).GetErrorMessage();
        // Two background calls meanwhile: they complete, one at a time.
        background = std::async(std::launch::async, [] {
            auto other = std::async(std::launch::async, [] {
                __gseaInfo e;
                obEASInfoInit(e);
                return cacheFree(&e);
            });
            __gseaInfo e;
            obEASInfoInit(e);
            EXPECT_EQ(cacheFree(&e), 0u);
            EXPECT_EQ(other.get(), 0u);
            released = true;
        });
        loop.quit = true;
    };
    loop.events.push_back(timer);
    for (int i = 0; i < 1000 && !loop.quit; ++i) loop.runPending();
    background.get();
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(nested, OB_TEXT_BUSY);
    EXPECT_EQ(nestedText, u"Server is busy; please wait for the previous action to finish");
    EXPECT_EQ(counts.before, 1);
    EXPECT_EQ(counts.after, 1);
    // The quit asked during the call ended the loop after it.
    EXPECT_TRUE(loop.quit);
    EXPECT_TRUE(quitSeenAfterCall);
    EXPECT_EQ(served.load(), 3);
    // The window call and one background call at once, never two
    // background calls.
    EXPECT_EQ(mostInFlight.load(), 2);
}

TEST_F(ObRpc, HooksOfTheCallingThread) {
    EXPECT_EQ(obNetCallsBefore(), 1);
    obNetCallsAfter();
    auto first = std::make_unique<CObNetCalls>();
    CObNetCalls second;
    EXPECT_EQ(obNetCallsBefore(), 1);  // no functions: as if none
    first->SetRpcCallbacks([](uintptr_t) { return 0; }, nullptr, 0);
    second.SetRpcCallbacks([](uintptr_t) { return 1; }, nullptr, 0);
    EXPECT_EQ(obNetCallsBefore(), 0);
    std::async(std::launch::async, [] { EXPECT_EQ(obNetCallsBefore(), 1); }).get();
    first.reset();
    EXPECT_EQ(obNetCallsBefore(), 1);
}

TEST_F(ObRpc, AfterTheStopCallsAreRefusedAtOnce) {
    __gseaInfo eas;
    obEASInfoInit(eas);
    holdGlobal = true;
    auto inFlightCall = std::async(std::launch::async, [] {
        __gseaInfo e;
        obEASInfoInit(e);
        return global(&e);
    });
    ASSERT_TRUE(krtest::within(5000, [] { return globalRunning.load(); }));
    auto stop = std::async(std::launch::async, [] {
        __gseaInfo e;
        obEASInfoInit(e);
        return obRpcStop(&e);
    });
    // Refused while the stop waits for the call in flight, and after it.
    ASSERT_TRUE(krtest::within(5000, [] { return !obRpcRunning(); }));
    EXPECT_EQ(global(&eas), 0x90200E1Au);
    released = true;
    EXPECT_EQ(inFlightCall.get(), 0u);
    EXPECT_EQ(stop.get(), 0u);
    EXPECT_EQ(global(&eas), 0x90200E1Au);
    EXPECT_EQ(std::async(std::launch::async, [] {
                  __gseaInfo e;
                  obEASInfoInit(e);
                  return global(&e);
              }).get(),
              0x90200E1Au);
    ASSERT_EQ(obRpcStart(&eas), 0u);
    EXPECT_EQ(global(&eas), 0u);
}

}  // namespace
