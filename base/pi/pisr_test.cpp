/*
 * Drives restart requests against a registry kept under the test's own root and judges the outcome
 * by the LastRestart value alone. The value moves only when a spawn succeeded, so the second test
 * needs srvrestart next to the test executable. That test leaves the process flag set, and a later
 * test in the same process could not start a restart.
 */
#include "base/pi/pisr.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/pi/pidt.h"
#include "platform/registry/krregistry.h"
#include "tests/support/krbase_env.h"

namespace {

constexpr const char16_t* kKey = u"Software\\Korrind Systems\\krtest\\2.0";

// Gives -1 when the value cannot be read, which no recorded time in these tests equals.
int64_t lastRestart() {
    kr::reg::Value v;
    if (kr::reg::Hive(kr::reg::Root::LocalMachine).getValue(kKey, u"LastRestart", v) != kr::reg::Status::Ok) return -1;
    return static_cast<int32_t>(v.number);
}

class Restart : public KrBaseTest {
protected:
    void SetUp() override {
        KrBaseTest::SetUp();
        // The restart program must find no service to restart.
        setenv("KR_SERVICE_NAME", "kr-test-no-such-service", 1);
        kr::reg::rootDirSet(kr::reg::Root::LocalMachine, root() + "/registry");
    }
};

TEST_F(Restart, NotAServiceDoesNothing) {
    pisrRegistryLocationSet(kKey, TRUE);
    pisrServiceRestart();
    EXPECT_EQ(lastRestart(), -1);
}

TEST_F(Restart, AtMostOncePerProcessAndNotWithinTheInterval) {
    pisrRegistryLocationSet(kKey, FALSE);
    // A restart recorded a minute ago holds the next one back.
    kr::reg::Hive hive(kr::reg::Root::LocalMachine);
    hive.createKey(kKey);
    pidtTime now = pidtTimeGet(nullptr);
    hive.setValue(kKey, u"LastRestart", kr::reg::Value::dword(static_cast<uint32_t>(now - 60)));
    pisrServiceRestart();
    EXPECT_EQ(lastRestart(), now - 60);

    // Suppressed while disabled.
    hive.setValue(kKey, u"LastRestart", kr::reg::Value::dword(static_cast<uint32_t>(now - 3601)));
    pisrDisableRestart(TRUE);
    pisrServiceRestart();
    EXPECT_EQ(lastRestart(), now - 3601);
    pisrDisableRestart(FALSE);

    // 3601 seconds later it starts, once.
    pisrServiceRestart();
    int64_t first = lastRestart();
    EXPECT_GE(first, now);
    // Two hours would satisfy the interval, so an unchanged value shows that the process flag
    // stopped the request.
    hive.setValue(kKey, u"LastRestart", kr::reg::Value::dword(static_cast<uint32_t>(now - 7200)));
    pisrServiceRestart();
    EXPECT_EQ(lastRestart(), now - 7200);
}

}  // namespace
