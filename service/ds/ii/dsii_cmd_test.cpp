// The console commands of the key indexes, run as the command processor
// runs them.
#include <gtest/gtest.h>

#include <map>

#include "base/cp/cp_standin.h"
#include "service/ds/ii/dsii_test_support.h"
#include "tests/support/commands.h"

using krtest::thrownBy;
using namespace dsiitest;

namespace {

// Runs the console commands of the key indexes by name against index files on disk and checks
// their results, printed lines and thrown codes. Set-up registers the commands after the base
// fixture is ready, since a test can only run a registered name. Create and Open return the handle
// as an integer, which is cast back to a pointer and passed on as IndexHandle until Close. A
// refusal by the command itself shows as a printed line or a zero result, an index error as a
// thrown code.
class DsiiCommands : public Dsii, protected krtest::CommandRunner {
protected:
    void SetUp() override {
        Dsii::SetUp();
        dsiiInitialize();
        // The commands take index handles: dsii.h must be among the type
        // dictionary's headers.
        ASSERT_TRUE(cpStandInSyntaxGet(u"dsii\\Create").has_value()) << "commands not registered";
    }
};

TEST_F(DsiiCommands, CreateAddLocateDeleteAndReopen) {
    const std::u16string file = path("cmd.DSS000");
    // KeySize counts bytes: 64 hold 32 UTF-16 units, enough for a cut key of 29 characters and its
    // zero (60 bytes).
    auto* h = reinterpret_cast<void*>(run(u"dsii/Create", {{u"Filename", file}, {u"KeySize", uint64_t{64}}}));
    ASSERT_NE(h, nullptr);
    run(u"dsii/KeyAdd", {{u"IndexHandle", h}, {u"KeyValue", std::u16string(u"alpha")}, {u"RecordNumber", uint64_t{7}}});
    EXPECT_EQ(thrownBy([&] {
                  run(u"dsii/KeyAdd",
                      {{u"IndexHandle", h}, {u"KeyValue", std::u16string(u"alpha")}, {u"RecordNumber", uint64_t{8}}});
              }),
              dsiiErrorKeyDuplicate);
    // Also proves that a backslash and other letter case reach the same command; 7 shows the
    // refused duplicate left the entry alone.
    EXPECT_EQ(run(u"dsii\\KEYLOCATE", {{u"IndexHandle", h}, {u"KeyValue", std::u16string(u"alpha")}}), 7u);

    // Key values are cut to 29 characters: these two name the same key.
    const std::u16string long1 = std::u16string(29, u'k') + u"-first-ending", long2 = std::u16string(29, u'k') + u"-other";
    run(u"dsii/KeyAdd", {{u"IndexHandle", h}, {u"KeyValue", long1}, {u"RecordNumber", uint64_t{9}}});
    EXPECT_EQ(run(u"dsii/KeyLocate", {{u"IndexHandle", h}, {u"KeyValue", long2}}), 9u);

    run(u"dsii/KeyDelete", {{u"IndexHandle", h}, {u"KeyValue", std::u16string(u"alpha")}});
    EXPECT_EQ(thrownBy([&] { run(u"dsii/KeyLocate", {{u"IndexHandle", h}, {u"KeyValue", std::u16string(u"alpha")}}); }),
              dsiiErrorKeyMissing);
    // dsiiKeyDelete passes the hash table's own code through, whereas dsiiKeyLocate translates it
    // to dsiiErrorKeyMissing.
    EXPECT_EQ(thrownBy([&] { run(u"dsii/KeyDelete", {{u"IndexHandle", h}, {u"KeyValue", std::u16string(u"alpha")}}); }),
              gshErrorKeyMissing);
    run(u"dsii/Close", {{u"IndexHandle", h}});
    // A closed handle is refused by the command, not used.
    EXPECT_NE(output(u"dsii/KeyLocate", {{u"IndexHandle", h}, {u"KeyValue", std::u16string(u"x")}})
                  .find("is not a key index"),
              std::string::npos);

    h = reinterpret_cast<void*>(run(u"dsii/Open", {{u"Filename", file}}));
    ASSERT_NE(h, nullptr);
    // The entry must survive closing and reopening; long1 is cut again before the lookup.
    EXPECT_EQ(run(u"dsii/KeyLocate", {{u"IndexHandle", h}, {u"KeyValue", long1}}), 9u);
    run(u"dsii/Close", {{u"IndexHandle", h}});
    run(u"dsii/Delete", {{u"Filename", file}});
    EXPECT_FALSE(exists(file));
    EXPECT_NE(thrownBy([&] { run(u"dsii/Open", {{u"Filename", file}}); }), 0u);
}

TEST_F(DsiiCommands, FileNamesAreNeverCut) {
    // A cut name would create, open or delete another file.
    const std::u16string tooLong = path(std::string(300, 'n'));
    // The name buffer holds one character more than the check allows, so an overlong name still
    // measures 260 and is refused.
    EXPECT_EQ(output(u"dsii/Delete", {{u"Filename", tooLong}}), "File name longer than 259 characters\n");
    EXPECT_EQ(run(u"dsii/Create", {{u"Filename", tooLong}, {u"KeySize", uint64_t{8}}}), 0u);
}

TEST_F(DsiiCommands, HelpNamesEveryCommand) {
    const char16_t* names[] = {u"dsii/Create", u"dsii/Delete", u"dsii/Open", u"dsii/Close",
                               u"dsii/KeyAdd", u"dsii/KeyDelete", u"dsii/KeyLocate"};
    for (const char16_t* n : names) {
        ASSERT_TRUE(cpStandInSyntaxGet(n)) << kr::toOs(n);
        krtest::ScreenCapture capture;
        cpStandInHelp(n, HelpShort);
        // Drops the five characters of "dsii/", so "dsii/Open" must give help starting with "Open:
        // ".
        std::string word = kr::toOs(n).substr(5);
        EXPECT_EQ(capture.text().substr(0, word.size() + 2), word + ": ");
    }
    krtest::ScreenCapture capture;
    cpStandInHelp(u"dsii/Open", HelpLong);
    EXPECT_NE(capture.text().find("dsii/Close"), std::string::npos);
}

}  // namespace
