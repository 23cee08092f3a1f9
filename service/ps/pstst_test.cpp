// The ps\ console commands, run as the console runs them.
#include <gtest/gtest.h>

#include "base/cp/cp_standin.h"
#include "service/ps/ps_test_fixture.h"

namespace {

class PsCommands : public PolicyServicesTest {
protected:
    // What the command printed on its screen.
    std::string run(const char16_t* command, const std::map<std::u16string, cpStandInValue>& args = {}) {
        krtest::ScreenCapture capture;
        EXPECT_EQ(thrownBy([&] { cpStandInRun(command, args); }), 0u) << kr::toOs(command);
        return capture.text();
    }
    static size_t count(const std::string& text, const std::string& part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }
};

}  // namespace

TEST_F(PsCommands, EachCommandPrintsItsResultOrOneErrorLine) {
    const std::string shown = run(u"ps\\PolicyDisplay", {{u"idPolicy", uint64_t{1}}});
    const std::string head = "id:1  Name:'Janitor' idPP:0  idSched: 1  idRules: 0  Prio: 0 Flags:0x0  Updated: ";
    ASSERT_EQ(shown.rfind(head, 0), 0u) << shown;
    EXPECT_GT(shown.size(), head.size() + 10) << shown;

    const std::string missing = run(u"ps\\PolicyDisplay", {{u"idPolicy", uint64_t{99}}});
    EXPECT_EQ(count(missing, "Error thrown"), 1u) << missing;
    EXPECT_EQ(count(missing, "\n"), 1u) << missing;

    EXPECT_EQ(run(u"ps\\PPDisplayAll"), "ID=1, name='" + kr::toOs(ps::hostName()) + "', state=Up\n");
    EXPECT_EQ(count(run(u"ps\\PPDelete", {{u"User", std::u16string(u"me")}, {u"idPP", uint64_t{1}}}), "Error thrown"),
              1u);
    EXPECT_EQ(count(run(u"ps\\PPDeleteMappings", {{u"idPP", uint64_t{1}}}), "Error thrown"), 1u);
    EXPECT_EQ(count(run(u"ps\\PolicyDelete", {{u"User", std::u16string(u"me")}, {u"ID", uint64_t{1}}}),
                    "Error thrown"),
              1u);
    EXPECT_EQ(run(u"ps\\PolicyCancelBitSet", {{u"idPolicy", uint64_t{1}}, {u"bSet", uint64_t{1}}}), "");
    KRpsPolicyStruct janitor;
    psPolicyLookup(1, &janitor);
    EXPECT_EQ(janitor.Flags, psPolicyFlagCancel);

    const size_t before = screenText().size();
    EXPECT_EQ(run(u"ps\\Janitor"), "");
    const std::string log = screenText().substr(before);
    EXPECT_NE(log.find("psJanitor: Start\n"), std::string::npos) << log;
    EXPECT_NE(log.find("psJanitor: End\n"), std::string::npos) << log;

    EXPECT_EQ(cpStandInRun(u"ps\\GlobalGet", {}), reinterpret_cast<uintptr_t>(&__psGlobal));
}
