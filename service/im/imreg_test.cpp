// The target-server list in one process: its stored form, the operations
// the administration calls use, the console commands, and registration
// attempts against names that do not resolve (counted, not thrown).
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/cp/cp_standin.h"
#include "platform/registry/krregistry.h"
#include "platform/text/krtext.h"
#include "service/cs/cs.h"
#include "service/ds/dm/dsdm.h"
#include "service/ec/sm/ecsm_test_env.h"
#include "service/im/imglobal.h"
#include "service/im/imreg.h"
#include "service/ws/wsconfig.h"
#include "tests/support/commands.h"
#include "tests/support/krbase_env.h"

namespace {

std::string run(const char16_t* command, const std::map<std::u16string, cpStandInValue>& args = {}) {
    return krtest::CommandRunner::output(command, args);
}

class ImRegTest : public KrBaseTest {
protected:
    void SetUp() override {
        KrBaseTest::SetUp();
        // The folder and its registry value come first, so that they are in place when the
        // services below start.
        const std::string folder = root() + "/protected";
        std::filesystem::create_directories(folder);
        ASSERT_EQ(kr::reg::Hive(kr::reg::Root::LocalMachine)
                      .setValue(imRegRootKeyNameGet(), imValueProtectedDatasetDirectory,
                                kr::reg::Value::sz(kr::fromOs(folder)), true),
                  kr::reg::Status::Ok);
        imInitialize();
        csInit1();
        imCommandsRegister();
        // Kept apart from the set-up above so that a test can stop and start these services again
        // over the same stored data.
        start();
    }
    void TearDown() override {
        stop();
        csDeInit1();
        imDeinitialize();
        KrBaseTest::TearDown();
    }
    void start() {
        // The order matters: imregInitialize reads the list through the configuration, and its
        // threads may set statuses as soon as they run, so the database and the status log must be
        // up before it.
        dsdmInitialize();
        statusLog_ = std::make_unique<ecsmtest::StatusLog>();
        wsConfigInitialize();
        imregInitialize();
    }
    void stop() {
        // Goes first because it waits for the registration threads, which may still be writing
        // statuses to the log that is closed below.
        imregDeinitialize();
        wsConfigDeinitialize();
        statusLog_.reset();
        dsdmDeinitialize();
    }
    // The server's statuses go to its log in the record database.
    std::unique_ptr<ecsmtest::StatusLog> statusLog_;
    static std::u16string stored() {
        char16_t buffer[512] = {};
        // Sizes are in bytes. Four are held back so that two zero characters remain at the end;
        // after the read, size gives the length of the value, terminators included.
        uint32_t size = sizeof buffer - 4;
        const char16_t none[2] = {};
        wsConfigValueGet(imTSListValueName, buffer, &size, none, sizeof none);
        std::u16string out(buffer, size / 2);
        return out;
    }
};

TEST_F(ImRegTest, TheListIsStoredKeptOverARestartAndGivenBack) {
    EXPECT_EQ(run(u"im\\TSListDisplay"), "<There are no TS's in TSList>\n");
    imTSAdd(u"admin", u"first.invalid");
    imTSAdd(u"admin", u"second.invalid");
    // The length is given because the text has zeros inside: 13 + 1 + 14 + 1 characters for the
    // names and 1 for the closing zero make 30.
    EXPECT_EQ(stored(), std::u16string(u"first.invalid\0second.invalid\0\0", 30));
    // (The registration attempts meanwhile may log that the names do not
    // translate.)
    std::vector<uint32_t> added = ecsmtest::storedCodes(nullptr);
    std::erase(added, imRegTargetNameUnknown);
    EXPECT_EQ(added, (std::vector<uint32_t>{imStatusTSAdded, imStatusTSAdded}));

    // The list in memory is destroyed here, so the names shown next can only come from the stored
    // value, in the same order.
    stop();
    start();
    EXPECT_EQ(run(u"im\\TSListDisplay"), "first.invalid\nsecond.invalid\n");
    char16_t names[imTSListGetMax][imTSNameChars] = {};
    ASSERT_EQ(imTSListGet(names), 2u);
    EXPECT_EQ(std::u16string(names[1]), u"second.invalid");

    // Multi-string copies: exactly enough, one byte short, too small for
    // the first name.
    const uint32_t whole = (14 + 15 + 1) * 2;
    struct Case {
        uint32_t size;
        BOOLEAN fits;
        uint32_t count, bytes;
    };
    // At 62 both names fit. At 60 the second name needs 30 bytes with exactly 30 left, which is
    // refused. At 20 the first name needs 28 with 18 left, and 1 byte can't hold even the closing
    // zero.
    const Case cases[] = {{whole + 2, TRUE, 2, whole}, {whole, FALSE, 0, 0}, {20, FALSE, 0, 0}, {1, FALSE, 0, 0}};
    for (const Case& c : cases) {
        char16_t buffer[64];
        // Starting at 99 shows that a refused call really sets both results to 0.
        uint32_t count = 99, bytes = 99;
        EXPECT_EQ(imTSListMultiSzGet(c.size, &count, &bytes, buffer), c.fits) << c.size;
        EXPECT_EQ(count, c.count) << c.size;
        EXPECT_EQ(bytes, c.bytes) << c.size;
        if (c.fits) {
            EXPECT_EQ(std::u16string(buffer, bytes / 2), std::u16string(u"first.invalid\0second.invalid\0\0", 30));
        }
    }

    imTSDelete(u"admin", u"FIRST.invalid");  // any case
    // Holds even if a registration of the deleted name is still running, since marked records are
    // not stored. The rest is 14 + 1 + 1 = 16 characters.
    EXPECT_EQ(stored(), std::u16string(u"second.invalid\0\0", 16));
    EXPECT_EQ(ecsmtest::newestStored(nullptr).code, imStatusTSDeleted);
}

TEST_F(ImRegTest, RefusedChangesLeaveTheListAsItWas) {
    imTSAdd(u"admin", u"one.invalid");
    struct Case {
        const char* what;
        bool add;
        std::u16string name;
        uint32_t code;
    };
    // An empty name shares the code of one that is too long, as both are turned away by the same
    // check before the list is looked at.
    const Case cases[] = {
        {"listed in another case", true, u"ONE.invalid", imErrorTSListed},
        {"not listed", false, u"nosuch", imErrorTSNotListed},
        {"128 characters", true, std::u16string(128, u'n'), imErrorTSNameTooLong},
        {"empty", true, u"", imErrorTSNameTooLong},
    };
    for (const Case& c : cases) {
        const uint32_t code = krtest::thrownBy([&] {
            if (c.add) imTSAdd(u"admin", c.name.c_str());
            else imTSDelete(u"admin", c.name.c_str());
        });
        EXPECT_EQ(code, c.code) << c.what;
    }
    // The longest name accepted: 127 characters and the terminator fill the 128 of the record. The
    // stored text then holds just the two accepted names, which shows that the refused ones left
    // nothing behind.
    imTSAdd(u"admin", std::u16string(127, u'n').c_str());
    EXPECT_EQ(stored(), u"one.invalid" + std::u16string(1, 0) + std::u16string(127, u'n') + std::u16string(2, 0));

    // The same refusal through the console is printed as text and not thrown.
    const std::string shown = run(u"im\\TSAdd", {{u"Name", std::u16string(u"one.invalid")}});
    EXPECT_NE(shown.find("Error thrown: "), std::string::npos) << shown;
}

TEST_F(ImRegTest, AnAttemptThatFailsIsCounted) {
    imTSAdd(u"admin", u"nosuch.invalid");
    std::string shown;
    // Waits at most about five seconds, 100 looks 50 ms apart, as the attempt runs on its own
    // thread.
    for (int i = 0; i < 100 && shown.find("attempts=1") == std::string::npos; ++i) {
        shown = run(u"im\\RegisterListDisplay");
        if (shown.find("attempts=1") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The count must follow the name directly, so the record has neither a try running nor a
    // session.
    EXPECT_NE(shown.find("'nosuch.invalid' attempts=1\n"), std::string::npos) << shown;
    // The name that translates to nothing is said in the status log.
    std::vector<uint32_t> codes;
    // A second wait is needed because the thread raises the count first and sets the status in a
    // later step.
    for (int i = 0; i < 100 && std::count(codes.begin(), codes.end(), imRegTargetNameUnknown) == 0; ++i) {
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        codes = ecsmtest::storedCodes(nullptr);
    }
    // Exactly one: the next try is more than 30 seconds away, and by then the count is past 1 and
    // the status is not repeated.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), imRegTargetNameUnknown), 1) << shown;
}

}  // namespace
