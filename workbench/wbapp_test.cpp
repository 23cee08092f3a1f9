// The workbench application in the test's own process: the profile's
// server list and welcome, the splitting of the list, the settings
// commands, the placement, the remote-call hooks with the busy refusal,
// and the server choice and credentials dialogs.
#include "workbench/wbapp.h"
#include "workbench/wbapp_test_seam.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMdiArea>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <regex>
#include <stdexcept>
#include <thread>

#include "ob/obconfig.h"
#include "ob/objob.h"
#include "ob/obexception.h"
#include "ob/obiter.h"
#include "ob/obpath.h"
#include "platform/registry/krregistry.h"
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"
#include "tests/support/basehost.h"
#include "tests/support/scriptedseam.h"
#include "workbench/wbdialogs.h"
#include "workbench/wbframe.h"
#include "workbench/wbhandles.h"
#include "workbench/wbids.h"
#include "workbench/wbjobwnd.h"
#include "workbench/wbparams.h"
#include "workbench/wbqtapp.h"
#include "workbench/wbreview.h"
#include "workbench/wbrules.h"
#include "workbench/wbscan.h"
#include "workbench/wbserver.h"
#include "tests/support/qtapp.h"

namespace {

using krtest::acceptAfter;
using krtest::control;

// Qt needs an application object before the first widget is made, so SetUp asks for it ahead of
// everything else. Going through CWbApplication matters to the uncaught failure test, which
// compares the message shown with that class's own text.
CWbApplication& qtApp() { return krtest::qtApp<CWbApplication>("objbench_test"); }

// Both keys are used under CurrentUser, by the helpers setting() and value(). Settings holds the
// server list and the switches, Window Size the main window's placement.
const std::u16string kSettingsKey = u"Software\\Korrind Systems\\objbench\\Settings";
const std::u16string kPlacementKey = u"Software\\Korrind Systems\\objbench\\Window Size";

// Runs each test against a directory of its own that stands for the configuration, the runtime
// directory and the root, with a scripted seam in place of the user. The application is not made
// here: a test first writes the settings it needs, then calls start(), because start-up reads
// them.
class Workbench : public ::testing::Test {
protected:
    void SetUp() override {
        qtApp();
        dir_ = krtest::freshRoot("objbench");
        for (const char* sub : {"config", "run", "root/etc"}) std::filesystem::create_directories(dir_ + "/" + sub);
        // The XDG base directory rules want the runtime directory open to its owner alone, so the
        // mode is set by hand rather than left to the umask.
        chmod((dir_ + "/run").c_str(), 0700);
        setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
        setenv("KR_ROOT", (dir_ + "/root").c_str(), 1);
        kr::rootSet(dir_ + "/root");
        kr::reg::rootDirSet(kr::reg::Root::CurrentUser, "");
        // From here on the texts, icons and captions of message boxes and dialogs land in seam_,
        // and its answers stand for the user's. Without it a modal dialog would wait for somebody
        // to close it.
        SetUiSeam(&seam_);
    }
    // The order matters: the application goes while its directory, registry and seam are still
    // there, then the events it left behind are run, and the seam and the directory go last.
    void TearDown() override {
        app_.reset();
        QTest::qWait(1);
        // Deletions asked for with deleteLater() are carried out by an event loop, and a plain
        // round of events may leave them queued. Sending them by type makes sure those widgets are
        // gone before the seam is taken away.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        SetUiSeam(nullptr);
        std::filesystem::remove_all(dir_);
    }
    // A second call within a test plays a restart of the program: the object is new, while the
    // registry keeps what the previous run stored.
    bool start() {
        // The old application has to go first. The assignment below would build the new one before
        // it destroyed the old, and two would exist for a moment.
        app_.reset();
        app_ = std::make_unique<CWorkbenchApp>();
        return app_->InitInstance();
    }
    // ASSERT_EQ leaves this helper and not the test that called it: a failed write marks the test
    // as failed, but its remaining lines still run.
    void setting(const std::u16string& key, std::u16string_view name, const kr::reg::Value& value) {
        ASSERT_EQ(kr::reg::Hive(kr::reg::Root::CurrentUser).setValue(key, name, value, true), kr::reg::Status::Ok);
    }
    // The status of the read is dropped on purpose. An absent value leaves v as it was
    // constructed, with the type None, and the tracing test relies on that to show that nothing
    // was stored.
    kr::reg::Value value(const std::u16string& key, std::u16string_view name) {
        kr::reg::Value v;
        kr::reg::Hive(kr::reg::Root::CurrentUser).getValue(key, name, v);
        return v;
    }
    // Counts over the whole test, across restarts, since seam_ outlives the application. A start
    // without a welcome therefore shows as an unchanged count, not as 0. The text is compared
    // whole, including the two blanks after the full stop.
    int welcomes() const {
        return static_cast<int>(std::count(
            seam_.messages.begin(), seam_.messages.end(),
            QStringLiteral("Welcome to OBJBENCH.  Click on the servers icon to administer a server")));
    }

    // Declared before app_, so it is destroyed after it. A scripted answer stays in force until it
    // is replaced or erased, so a dialog shown twice gets the same answer twice.
    krtest::ScriptedSeam seam_;
    std::unique_ptr<CWorkbenchApp> app_;
    std::string dir_;
};

TEST_F(Workbench, ServerListNamesAreSplitAtCommasWithLeadingBlanksDropped) {
    struct Case {
        QString text;
        std::vector<std::u16string> names;
    };
    // Only leading blanks go: "beta " keeps its trailing one. An empty name between two commas
    // counts, but a comma at the very end adds none, so "a," gives one name. With a blank after
    // that comma there is still text to read, which gives a second, empty name. The 300 letters
    // are cut to kMaxServerName, 259.
    const Case cases[] = {
        {QString(), {}},
        {QStringLiteral(" alpha, beta,gamma"), {u"alpha", u"beta", u"gamma"}},
        {QStringLiteral(" alpha, beta ,gamma"), {u"alpha", u"beta ", u"gamma"}},
        {QStringLiteral("a ,b"), {u"a ", u"b"}},
        {QStringLiteral("a,,b"), {u"a", u"", u"b"}},
        {QStringLiteral("a,"), {u"a"}},
        {QStringLiteral("a, "), {u"a", u""}},
        {QStringLiteral("a,  "), {u"a", u""}},
        {QStringLiteral("   "), {u""}},
        {QString(300, u'x'), {std::u16string(259, u'x')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(CWorkbenchApp::SplitServerList(c.text), c.names);
    }
}

TEST_F(Workbench, TheVolumeListNamesEachLetterAndItsFileSystem) {
    // One entry for each drive letter, index 0 for A, so index 2 is C and index 25 is Z. Letters
    // whose entry is 0 are left out, and a table of zeros gives the heading alone.
    uint8_t table[26] = {};
    EXPECT_EQ(CTView::VolumeListText(QStringLiteral("kra"), table), QStringLiteral("Volumes of kra\n"));
    table[2] = 2;
    EXPECT_EQ(CTView::VolumeListText(QStringLiteral("kra"), table), QStringLiteral("Volumes of kra\n\nC:\\  NTFS"));
    // An entry of 2 reads as NTFS; the 1 here and the 7 below both read as "not NTFS", so an entry
    // need not be a known value to be listed.
    table[3] = 1;
    table[25] = 7;
    EXPECT_EQ(CTView::VolumeListText(QStringLiteral("kra"), table),
              QStringLiteral("Volumes of kra\n\nC:\\  NTFS\nD:\\  not NTFS\nZ:\\  not NTFS"));
}

TEST_F(Workbench, NumbersTypedIntoTheSmallDialogs) {
    // The cache's megabytes: leading blanks, then the leading digits.
    // Nothing past 32 bits, so no figure wraps into another.
    const std::pair<const char*, std::optional<uint32_t>> megabytes[] = {
        {"250", 250},       {"  250", 250},          {"25x0", 25}, {"", 0}, {"x1", 0}, {"4294967295", 4294967295u},
        {"4294967296", {}}, {"99999999999999999999", {}}};
    // The comparison is between optionals, which keeps two results apart: text without leading
    // digits gives 0, while a number above 4294967295 gives no value at all.
    for (const auto& [text, value] : megabytes) EXPECT_EQ(CDlgCacheFree::Megabytes(QString::fromLatin1(text)), value) << text;
    // A pair identifier: a whole decimal number, else 0.
    const std::pair<const char*, uint32_t> identifiers[] = {{"1", 1}, {" 12 ", 12}, {"1x", 0}, {"", 0}, {"-1", 0},
                                                            {"4294967296", 0}};
    // There is no separate result for a bad entry here: "1x", "-1" and 4294967296, one more than
    // 32 bits hold, all give 0. Blanks on either side do no harm, so " 12 " is 12.
    for (const auto& [text, value] : identifiers) EXPECT_EQ(CDlgLookupPP::Identifier(QString::fromLatin1(text)), value) << text;
}

TEST_F(Workbench, RuleTextsAreParsedLineByLine) {
    setting(kSettingsKey, u"TSList", kr::reg::Value::sz(u""));
    ASSERT_TRUE(start());
    struct Case {
        const char16_t* text;
        const char* error;  // empty: accepted
        std::vector<std::pair<std::u16string, uint32_t>> rules;
    };
    // The flags add up: S is 1 and E is 2, so "IS" gives 1, "E" 2, "eS" 3 and "I" 0, in either
    // letter case. Exactly one blank separates flags from path, so in "I  C:\x" the second blank
    // is taken for the drive letter. A line end after the last rule is accepted, but an empty line
    // after it is an error.
    const Case cases[] = {
        {u"", "", {}},
        {u"IS C:\\FOO\\*\r\nE C:\\FOO\\BAR", "", {{u"C:\\FOO\\*", 1}, {u"C:\\FOO\\BAR", 2}}},
        {u"is c:\\x\n", "", {{u"c:\\x", 1}}},
        {u"eS d:\\a b\r\n", "", {{u"d:\\a b", 3}}},
        {u"I  C:\\x", "--> Drive letter not A to Z in path", {}},
        {u"IC:\\x", "--> Each rule line must have a space betweem the flags and path", {}},
        {u"X C:\\x", "--> Each rule line must start with 'E' or 'I'", {}},
        {u"I 1:\\x", "--> Drive letter not A to Z in path", {}},
        {u"I CC\\x", "--> Path must be of form d:\\path...", {}},
        {u"I C", "--> Path must be of form d:\\path...", {}},
        {u"I C:\\x\n\n", "--> Each rule line must start with 'E' or 'I'", {{u"C:\\x", 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(kr::toOs(c.text));
        CObRuleset rules;
        EXPECT_EQ(CDlgRules::ParseRules(QString::fromStdU16String(c.text), rules), QString::fromLatin1(c.error));
        // A failed parse keeps the rules read before the bad line, as the last case shows with its
        // one rule. The size is asserted, not just expected, because the loop below indexes both
        // lists.
        ASSERT_EQ(rules.m_Rules.size(), c.rules.size());
        for (size_t i = 0; i < c.rules.size(); ++i) {
            EXPECT_EQ(rules.m_Rules[i]->GetPath(), c.rules[i].first);
            EXPECT_EQ(rules.m_Rules[i]->GetFlags(), c.rules[i].second);
        }
        // A parsed set written out reads back the same.
        if (!*c.error) {
            CObRuleset again;
            EXPECT_EQ(CDlgRules::ParseRules(CDlgRules::RulesText(rules), again), QString());
            // Two written texts are compared, not the writing with c.text: the input may use
            // either line end and either letter case, so it need not match what RulesText
            // produces.
            EXPECT_EQ(CDlgRules::RulesText(again), CDlgRules::RulesText(rules));
        }
    }
    // The indices count from 0 and the text from 1, so {0, 2} is shown as rules 1 and 3. Two
    // numbers are joined by "and", three by commas alone.
    EXPECT_EQ(CDlgRules::MissingMappingsText({0}), QStringLiteral("No mapping exists for rule 1"));
    EXPECT_EQ(CDlgRules::MissingMappingsText({0, 2}), QStringLiteral("No mapping exists for rules 1 and 3"));
    EXPECT_EQ(CDlgRules::MissingMappingsText({0, 2, 5}), QStringLiteral("No mapping exists for rules 1, 3, 6"));
}

TEST_F(Workbench, TheQualificationTestOfATypedPath) {
    setting(kSettingsKey, u"TSList", kr::reg::Value::sz(u""));
    ASSERT_TRUE(start());
    CObRuleset rules, exclusions;
    ASSERT_EQ(CDlgRules::ParseRules(QStringLiteral("IS C:\\data\\*\nES C:\\data\\tmp\\*"), rules), QString());
    ASSERT_EQ(CDlgRules::ParseRules(QStringLiteral("ES C:\\data\\*.bak"), exclusions), QString());
    // Two handles on the same rules: one made without exclusions, the other with them. The
    // dialog's check box chooses which of the two answers, so C:\data\a.bak is YES through the
    // first and NO through the second.
    void* plain = rules.GetQualHandle(nullptr);
    void* wicked = rules.GetQualHandle(&exclusions);
    {
        CDlgQualify dialog(rules, wicked, plain);
        // Works the dialog as a user would: enter the path, choose File (1083) or Dir (1082), set
        // the exclusions box, press the test button. The two result labels come back joined by a
        // bar, which the pattern below uses to tell them apart.
        auto ask = [&](const char* path, bool file, bool withExclusions) {
            control<QLineEdit>(dialog, 1051)->setText(QString::fromLatin1(path));
            control<QRadioButton>(dialog, file ? 1083 : 1082)->setChecked(true);
            control<QCheckBox>(dialog, 1081)->setChecked(withExclusions);
            control<QPushButton>(dialog, 1086)->click();
            return control<QLabel>(dialog, 1084)->text() + u'|' + control<QLabel>(dialog, 1085)->text();
        };
        // What was tested, the answer, and whether a rule decided it.
        const std::regex form("(File|Dir): [^|]+\\|[A-Za-z ]+ \\[(no )?rule\\]");
        // The questions are asked while this array is being built, in the order written, and each
        // result is a text of its own, so a later question cannot change an earlier answer. In the
        // third case both rules match the path and the exclude for C:\data\tmp wins over the
        // include for C:\data.
        const std::pair<QString, const char*> cases[] = {
            {ask("C:\\data\\a.txt", true, false), "File: C:\\data\\a.txt|YES"},
            {ask("C:\\other\\a.txt", true, false), "File: C:\\other\\a.txt|NO"},
            {ask("C:\\data\\tmp\\a.txt", true, false), "File: C:\\data\\tmp\\a.txt|NO"},
            {ask("C:\\data\\a.bak", true, false), "File: C:\\data\\a.bak|YES"},
            {ask("C:\\data\\a.bak", true, true), "File: C:\\data\\a.bak|NO"},
            {ask("C:\\data\\", false, false), "Dir: C:\\data\\|"},
        };
        // The start of the text fixes the answer, and the pattern covers the rest, so the cases do
        // not say which of "rule" and "no rule" is shown. For the directory even the answer is
        // left open.
        for (const auto& [shown, start] : cases) {
            EXPECT_TRUE(shown.startsWith(QString::fromLatin1(start))) << shown.toStdString();
            EXPECT_TRUE(std::regex_match(shown.toStdString(), form)) << shown.toStdString();
        }
        EXPECT_TRUE(seam_.messages.empty());
        seam_.messages.clear();
    }
    // The handles are given back to the rule set that made them, and only after the block above
    // has destroyed the dialog that was using them.
    rules.FreeQualHandle(plain);
    rules.FreeQualHandle(wicked);
    // Without exclusions there is no "Wicked Excludes, too".
    void* only = rules.GetQualHandle(nullptr);
    {
        CDlgQualify alone(rules, nullptr, only);
        EXPECT_TRUE(control<QCheckBox>(alone, 1081)->isHidden());
    }
    rules.FreeQualHandle(only);
}

TEST_F(Workbench, TheWelcomeShowsOnTheFirstStartOnly) {
    ASSERT_TRUE(start());
    EXPECT_EQ(welcomes(), 1);
    // The first start stores an empty list in place of the missing value. That stored text, and
    // not its content, is what keeps the welcome away on the next start.
    EXPECT_EQ(value(kSettingsKey, u"TSList").type, kr::reg::Type::Sz);
    EXPECT_EQ(value(kSettingsKey, u"TSList").text, u"");
    ASSERT_TRUE(start());
    EXPECT_EQ(welcomes(), 1);

    // "#nothing#" means never set: the welcome again, then an empty list.
    setting(kSettingsKey, u"TSList", kr::reg::Value::sz(u"#nothing#"));
    ASSERT_TRUE(start());
    EXPECT_EQ(welcomes(), 2);
    EXPECT_EQ(value(kSettingsKey, u"TSList").text, u"");

    // A stored list is read once and remembered.
    setting(kSettingsKey, u"TSList", kr::reg::Value::sz(u"TS1,TS2"));
    ASSERT_TRUE(start());
    EXPECT_EQ(welcomes(), 2);
    QString list;
    EXPECT_TRUE(app_->GetServerList(list));
    EXPECT_EQ(list, QStringLiteral("TS1,TS2"));
    // The registry is changed behind the running application's back. The old list must still come
    // out, which shows that GetServerList does not go back to the registry once it has a list.
    setting(kSettingsKey, u"TSList", kr::reg::Value::sz(u"other"));
    EXPECT_TRUE(app_->GetServerList(list));
    EXPECT_EQ(list, QStringLiteral("TS1,TS2"));
}

TEST_F(Workbench, TheSettingsCommandStoresOnOkOnly) {
    setting(kSettingsKey, u"TSList", kr::reg::Value::sz(u"old"));
    ASSERT_TRUE(start());
    // Cancel: nothing changes; the dialog showed the stored values.
    QString shown;
    // Starts as the opposite of what is expected, so the check below also fails if the dialog was
    // never shown.
    bool shownFlag = true;
    // Plays a user who types and then cancels. The text is changed before reject(), so the test
    // would notice if the edit reached the profile without OK.
    seam_.answers[wb::IDD_SETTINGS] = [&](QDialog& d) {
        shown = control<QLineEdit>(d, 1005)->text();
        shownFlag = control<QCheckBox>(d, 1050)->isChecked();
        control<QLineEdit>(d, 1005)->setText(QStringLiteral("ignored"));
        d.reject();
        return d.result();
    };
    // RunCommand tells whether the command was enabled, not how its dialog ended, so it is true
    // after a cancel as well.
    ASSERT_TRUE(app_->RunCommand(wb::ID_SETTINGS));
    EXPECT_EQ(shown, QStringLiteral("old"));
    EXPECT_FALSE(shownFlag);
    EXPECT_EQ(value(kSettingsKey, u"TSList").text, u"old");
    EXPECT_EQ(seam_.captions.back(), QStringLiteral("objbench Settings"));

    seam_.answers[wb::IDD_SETTINGS] = acceptAfter([](QDialog& d) {
        control<QLineEdit>(d, 1005)->setText(QStringLiteral("TS1,TS2,TS3"));
        control<QCheckBox>(d, 1050)->setChecked(true);
    });
    ASSERT_TRUE(app_->RunCommand(wb::ID_SETTINGS));
    EXPECT_EQ(value(kSettingsKey, u"TSList").text, u"TS1,TS2,TS3");
    EXPECT_EQ(value(kSettingsKey, u"NoDefaultJobEnumeration").number, 1u);
    EXPECT_TRUE(app_->GetNoDefaultJobEnumeration());

    // An empty list is accepted and stored as such: no welcome later.
    seam_.answers[wb::IDD_SETTINGS] = acceptAfter([](QDialog& d) {
        control<QLineEdit>(d, 1005)->clear();
        control<QCheckBox>(d, 1050)->setChecked(false);
    });
    ASSERT_TRUE(app_->RunCommand(wb::ID_SETTINGS));
    EXPECT_EQ(value(kSettingsKey, u"TSList").type, kr::reg::Type::Sz);
    EXPECT_EQ(value(kSettingsKey, u"NoDefaultJobEnumeration").number, 0u);
    // Taken just before the restart, because the check is about this start alone and not about how
    // many welcomes came earlier.
    const int before = welcomes();
    ASSERT_TRUE(start());
    EXPECT_EQ(welcomes(), before);
}

TEST_F(Workbench, PlacementIsReadAtFixedPositionsAndWrittenBack) {
    setting(kSettingsKey, u"TSList", kr::reg::Value::sz(u""));
    // Four numbers of four digits, each followed by a blank: left, top, right and bottom. The size
    // is the difference, so 410 - 10 gives the width 400 and 320 - 20 the height 300 expected
    // below.
    setting(kPlacementKey, u"Rect", kr::reg::Value::sz(u"0010 0020 0410 0320"));
    setting(kPlacementKey, u"Maximized", kr::reg::Value::dword(0));
    ASSERT_TRUE(start());
    CMainFrame* frame = app_->mainFrame();
    EXPECT_EQ(frame->geometry(), QRect(10, 20, 400, 300));
    // Closing the window is what writes the placement, so the stored values are read after it and
    // not after the application has ended.
    ASSERT_TRUE(frame->close());
    EXPECT_EQ(value(kPlacementKey, u"Rect").text, u"0010 0020 0410 0320");
    EXPECT_EQ(value(kPlacementKey, u"Iconic").number, 0u);
    EXPECT_EQ(value(kPlacementKey, u"Maximized").number, 0u);

    // Without leading zeros the positions are not searched: position 5 of
    // "10 20 410 320 0000" reads " 410 ...", so the top is 410.
    setting(kPlacementKey, u"Rect", kr::reg::Value::sz(u"10 20 410 320 0000"));
    ASSERT_TRUE(start());
    // Just the corner is compared. Position 10 of the text reads 320 and position 15 reads 0, so
    // the bottom would lie above the top and the size says nothing useful.
    EXPECT_EQ(app_->mainFrame()->geometry().topLeft(), QPoint(10, 410));
}

TEST_F(Workbench, PlacementNumbersOfShortTextsReadNothingPastTheEnd) {
    struct Case {
        QString text;
        int numbers[4];
    };
    // In "10 20 800 600" position 5 is the blank before 800 and position 10 the start of 600, so
    // the 20 is never read, and position 15 lies past the end and gives 0. A sign is taken as part
    // of the number, and a field that starts with a letter gives 0.
    const Case cases[] = {
        {QStringLiteral("0010 0020 0800 0600"), {10, 20, 800, 600}},
        {QStringLiteral("10 20 800 600"), {10, 800, 600, 0}},
        {QStringLiteral("0010"), {10, 0, 0, 0}},
        {QStringLiteral("-010 x020 0800"), {-10, 0, 800, 0}},
        {QString(), {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        // Each field is four characters and a separator, so field i starts at i * 5: positions 0,
        // 5, 10 and 15.
        for (int i = 0; i < 4; ++i) EXPECT_EQ(CMainFrame::PlacementNumber(c.text, i * 5), c.numbers[i]) << i;
    }
}

TEST_F(Workbench, AWindowMinimisedFromMaximisedIsKeptAsBoth) {
    setting(kSettingsKey, u"TSList", kr::reg::Value::sz(u""));
    setting(kPlacementKey, u"Rect", kr::reg::Value::sz(u"0010 0020 0800 0600"));
    setting(kPlacementKey, u"Maximized", kr::reg::Value::dword(1));
    ASSERT_TRUE(start());
    CMainFrame* frame = app_->mainFrame();
    EXPECT_TRUE(frame->windowState() & Qt::WindowMaximized);
    // The minimised bit is added to the state and does not replace it, which leaves the maximised
    // bit set. Both have to be stored for the next start to know about both.
    frame->setWindowState(frame->windowState() | Qt::WindowMinimized);
    ASSERT_TRUE(frame->close());
    EXPECT_EQ(value(kPlacementKey, u"Iconic").number, 1u);
    EXPECT_EQ(value(kPlacementKey, u"Maximized").number, 1u);
    // The window was maximised throughout, yet the stored rectangle is the normal one it was
    // given. Writing the maximised size would lose the place the window returns to when it is
    // restored.
    EXPECT_EQ(value(kPlacementKey, u"Rect").text, u"0010 0020 0800 0600");
}

// A failure no handler caught is shown with a text of our own, never its
// own, and the program carries on.
TEST_F(Workbench, AnUncaughtFailureShowsOurOwnTextWithAStopIcon) {
    setting(kSettingsKey, u"TSList", kr::reg::Value::sz(u""));
    ASSERT_TRUE(start());
    const size_t before = seam_.messages.size();
    // Thrown from a timer, the failure comes up inside the event loop, with no handler of the test
    // around it. A throw in the test body would end the test instead.
    QTimer::singleShot(0, app_->mainFrame(), [] { throw std::runtime_error("secret inner text"); });
    // The timer fires only while events are processed, and this wait does that. The count taken
    // before makes sure that the message is a new one, not one from start-up.
    ASSERT_TRUE(QTest::qWaitFor([&] { return seam_.messages.size() > before; }, 5000));
    EXPECT_EQ(seam_.messages.back(), CWbApplication::UncaughtFailureText());
    EXPECT_EQ(seam_.icons.back(), QMessageBox::Critical);
    EXPECT_TRUE(app_->mainFrame()->isVisible());
}

// While the window thread is inside a server's call (its log-on, held by
// the session layer's stand-in), the pane names the server, another call
// is refused as busy and so is closing the main window.
std::function<void()> whileHeld;
TEST_F(Workbench, AServersCallInProgressNamesItAndRefusesAnotherAndTheClose) {
    setting(kSettingsKey, u"TSList", kr::reg::Value::sz(u""));
    ASSERT_TRUE(start());
    app_->servers()->Initialize({u"kra"});
    // The servers are walked with a find handle that has to be closed again. The pointer is used
    // after the close, because the server belongs to the set and not to the search.
    void* h = app_->servers()->SVFindOpen(0);
    CObServer* server = app_->servers()->SVFindNext(h);
    app_->servers()->SVFindClose(h);
    ASSERT_NE(server, nullptr);
    QString pane;
    std::u16string busy;
    bool closed = true;
    // Runs in the middle of Connect, on the window thread, and just takes notes; the checks follow
    // once the call is over. The failure of Discover is caught here so that it does not travel
    // through the log-on that is being held.
    whileHeld = [&] {
        pane = app_->mainFrame()->PaneTexts()[1];
        try {
            app_->servers()->Discover(1);
        } catch (const CObException& e) {
            busy = e.GetErrorMessage();
        }
        closed = app_->mainFrame()->close();
    };
    // The hook is a lambda without captures, so it reaches the test's locals through whileHeld,
    // which lives outside the test.
    WbTestHoldSessionOpens([] { whileHeld(); });
    // The pane takes its name from the current server, so this has to be set before the call
    // starts.
    app_->SetCurrentServer(server);
    EXPECT_THROW(server->Connect(), CObException);
    // The hook goes before whileHeld is emptied, since calling an empty std::function throws.
    // whileHeld refers to locals of this test and must not be left filled when the test ends.
    WbTestHoldSessionOpens(nullptr);
    whileHeld = nullptr;
    EXPECT_EQ(pane, QStringLiteral("RPC: kra"));
    EXPECT_EQ(busy, u"Server is busy; please wait for the previous action to finish");
    EXPECT_FALSE(closed);
    EXPECT_TRUE(seam_.said(QStringLiteral("Not safe to exit in the middle of a server operation -- please try again "
                                          "when no RPC server is displayed in the status bar")));
    // Connect ended with an exception, and still the pane is empty and the window closes below:
    // the busy state is given up on the failure path too.
    EXPECT_EQ(app_->mainFrame()->PaneTexts()[1], QString());
    EXPECT_TRUE(app_->mainFrame()->close());
}

TEST_F(Workbench, ARemoteCallInProgressRefusesASecondOneAndTheClose) {
    setting(kSettingsKey, u"TSList", kr::reg::Value::sz(u""));
    ASSERT_TRUE(start());
    // The hooks get the application as a plain number. The test calls them directly in the
    // library's place, so no server is needed.
    const auto context = reinterpret_cast<uintptr_t>(app_.get());
    app_->SetCurrentServer(CWorkbenchApp::kDiscoveryMarker);
    // 1 lets the call go ahead and marks the application busy; 0, as in the second attempt below,
    // refuses it.
    EXPECT_EQ(CWorkbenchApp::OnBeforeRpc(context), 1);
    EXPECT_FALSE(app_->IsIdle());
    EXPECT_EQ(app_->mainFrame()->PaneTexts()[1], QStringLiteral("RPC: <Server Discovery>"));
    EXPECT_EQ(CWorkbenchApp::OnBeforeRpc(context), 0);
    EXPECT_FALSE(app_->mainFrame()->close());
    EXPECT_TRUE(seam_.said(QStringLiteral("Not safe to exit in the middle of a server operation -- please try again "
                                          "when no RPC server is displayed in the status bar")));
    EXPECT_TRUE(app_->mainFrame()->isVisible());
    // One call ends the busy state although OnBeforeRpc ran twice. A refused call is not counted
    // and must not be followed by an OnAfterRpc of its own, which would end the busy state of the
    // call still running.
    CWorkbenchApp::OnAfterRpc(context);
    EXPECT_TRUE(app_->IsIdle());
    EXPECT_EQ(app_->mainFrame()->PaneTexts()[1], QString());
    EXPECT_TRUE(app_->mainFrame()->close());
}

TEST_F(Workbench, TheServerChoiceListsTheKnownServersAndNeedsASelection) {
    setting(kSettingsKey, u"TSList", kr::reg::Value::sz(u" beta, alpha"));
    ASSERT_TRUE(start());
    app_->servers()->Initialize(CWorkbenchApp::SplitServerList(QStringLiteral(" beta, alpha")));
    CDlgServerList dialog(app_.get(), app_->servers());
    auto* list = control<QListWidget>(dialog, 1000);
    auto* ok = control<QPushButton>(dialog, 1);
    ASSERT_EQ(list->count(), 2);
    EXPECT_EQ(list->item(0)->text(), QStringLiteral("alpha"));
    EXPECT_EQ(list->item(1)->text(), QStringLiteral("beta"));
    EXPECT_EQ(control<QLineEdit>(dialog, 1246)->text(), QStringLiteral("5000"));
    EXPECT_FALSE(ok->isEnabled());
    // The button is disabled, so the handler is called directly to show that it checks the
    // selection itself. The dialog stays as it was: not accepted and with no server chosen.
    dialog.OnOk();
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_EQ(dialog.selectedServer(), nullptr);
    // The dialog sorts its list, so row 1 is beta although beta comes first in the stored text.
    list->setCurrentRow(1);
    EXPECT_TRUE(ok->isEnabled());
    ok->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    ASSERT_NE(dialog.selectedServer(), nullptr);
    EXPECT_EQ(dialog.selectedServer()->m_DisplayName, u"beta");

    // "Se&ttings": the edited list is stored and becomes the server set.
    seam_.answers[wb::IDD_SETTINGS] =
        acceptAfter([](QDialog& d) { control<QLineEdit>(d, 1005)->setText(QStringLiteral("gamma")); });
    CDlgServerList again(app_.get(), app_->servers());
    control<QPushButton>(again, 1247)->click();
    EXPECT_EQ(value(kSettingsKey, u"TSList").text, u"gamma");
    auto* relisted = control<QListWidget>(again, 1000);
    ASSERT_GE(relisted->count(), 1);
    // The new name has to be listed, and the test leaves open what else may be in the list, which
    // is why the count above has just a lower bound.
    EXPECT_FALSE(relisted->findItems(QStringLiteral("gamma"), Qt::MatchExactly).isEmpty());
}

TEST_F(Workbench, AnEmptyServerSetAndASearchWithoutATimeout) {
    setting(kSettingsKey, u"TSList", kr::reg::Value::sz(u""));
    // The variable names a place in the test's own directory where the test puts nothing, so that
    // the search below does not depend on servers of the machine it runs on.
    setenv("KR_MSRPC_NS", (dir_ + "/ns").c_str(), 1);
    ASSERT_TRUE(start());
    app_->servers()->Initialize({});
    CDlgServerList dialog(app_.get(), app_->servers());
    EXPECT_EQ(control<QListWidget>(dialog, 1000)->count(), 0);
    EXPECT_FALSE(control<QPushButton>(dialog, 1)->isEnabled());
    // The timeout field normally starts with 5000. Emptied, it must still allow a search, with no
    // message and no failed fill.
    control<QLineEdit>(dialog, 1246)->clear();
    control<QPushButton>(dialog, 1245)->click();
    EXPECT_EQ(control<QListWidget>(dialog, 1000)->count(), 0);
    EXPECT_FALSE(dialog.fillFailed());
    // The text after the check is evaluated only if the check fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(seam_.messages.empty()) << seam_.messages.front().toStdString();
    // The environment belongs to the process and not to the fixture, so the variable is removed
    // here for the sake of the tests that follow.
    unsetenv("KR_MSRPC_NS");
}

TEST_F(Workbench, TheLibrarySettingsSwitchTracingForTheRunOnly) {
    setting(kSettingsKey, u"TSList", kr::reg::Value::sz(u""));
    ASSERT_TRUE(start());
    // Sets a known start, so that the unticked box seen by the answer below means something. The
    // variable shown begins as true for the same reason.
    app_->servers()->SetRpcTracing(0);
    bool shown = true;
    seam_.answers[wb::IDD_LIB_SETTINGS] = acceptAfter([&](QDialog& d) {
        shown = control<QCheckBox>(d, 1384)->isChecked();
        control<QCheckBox>(d, 1384)->setChecked(true);
    });
    ASSERT_TRUE(app_->RunCommand(wb::ID_LIB_SETTINGS));
    EXPECT_FALSE(shown);
    EXPECT_EQ(app_->servers()->GetRpcTracing(), 1);
    // The switch reached the library, but no value was written: the type None is what the helper
    // gives for a value that is not there.
    EXPECT_EQ(value(kSettingsKey, u"RpcTracing").type, kr::reg::Type::None);
    // Tracing is turned off again so that the rest of the run is not traced.
    app_->servers()->SetRpcTracing(0);
}

// The library asks from one of its threads and waits for the answer; the
// question is put on the window thread.
TEST_F(Workbench, TheAccountQuestionIsAnsweredOnTheWindowThread) {
    setting(kSettingsKey, u"TSList", kr::reg::Value::sz(u""));
    ASSERT_TRUE(start());
    app_->servers()->Initialize({u"kra"});
    void* h = app_->servers()->SVFindOpen(0);
    CObServer* server = app_->servers()->SVFindNext(h);
    app_->servers()->SVFindClose(h);
    ASSERT_NE(server, nullptr);
    OBCredentialsInformationStruct* info = server->GetPtrCredentialsInformation();
    const auto context = reinterpret_cast<uintptr_t>(app_.get());
    // Fills the server's record the way the library does before it asks, then asks from a second
    // thread. The answer comes back in the same record, and Waiting going to 0 is the sign that it
    // is complete.
    auto ask = [&](uint32_t flags, const char16_t* prompt) {
        // Four characters: the three letters and the terminator, which has to be copied too
        // because the record may still hold a longer name from the previous question.
        std::copy_n(u"ann", 4, info->UserName);
        info->Result = 0;
        info->SaveFlags = 0;
        info->AuthFlags = flags;
        info->pPrompt = prompt;
        info->Waiting = 1;
        std::thread asker([&] { CWorkbenchApp::PromptCredentials(context, server); });
        // The window thread has to keep processing events here, since the question is put on it.
        // Joining the asker at once would leave both threads waiting for each other.
        const bool answered = QTest::qWaitFor([&] { return info->Waiting == 0; }, 5000);
        asker.join();
        return answered;
    };

    // A refused account: the server's reason, then the question with the
    // record's user; OK takes the typed account and the save choice.
    QString shownUser;
    seam_.answers[wb::IDD_CREDENTIALS] = acceptAfter([&](QDialog& d) {
        shownUser = control<QLineEdit>(d, 1139)->text();
        EXPECT_TRUE(control<QLineEdit>(d, 1141)->text().isEmpty());
        control<QLineEdit>(d, 1139)->setText(QStringLiteral("bob"));
        control<QLineEdit>(d, 1140)->setText(QStringLiteral("corp"));
        control<QLineEdit>(d, 1141)->setText(QStringLiteral("secret"));
        control<QCheckBox>(d, 1143)->setChecked(true);
    });
    // The two flags ask for two things: the refusal shows the prompt in a message box, and the
    // waiting flag brings up the account dialog. With the waiting flag alone, as further down,
    // there is no message.
    ASSERT_TRUE(ask(OB_AUTH_REJECTED | OB_AUTH_WAITING, u"The user name or password is incorrect"));
    ASSERT_EQ(seam_.messages.size(), 1u);
    EXPECT_EQ(seam_.messages[0], QStringLiteral("Server 'kra': The user name or password is incorrect"));
    EXPECT_EQ(seam_.captions.back(), QStringLiteral("Specify account for server 'kra'"));
    EXPECT_EQ(shownUser, QStringLiteral("ann"));
    EXPECT_EQ(info->Result, 1u);
    EXPECT_EQ(info->SaveFlags, uint32_t{OB_SAVE_SERVER});
    // The typed account ends up in the server's own information, not just in the record that
    // carried the question.
    EXPECT_TRUE(server->m_pInfo->credentialsValid);
    EXPECT_EQ(server->m_pInfo->user, u"bob");
    EXPECT_EQ(server->m_pInfo->domain, u"corp");
    // The typed password does not stay in the record.
    EXPECT_EQ(info->Password[0], u'\0');

    // Cancel answers without an account; with neither flag nothing shows.
    seam_.answers.erase(wb::IDD_CREDENTIALS);
    const size_t captions = seam_.captions.size();
    ASSERT_TRUE(ask(OB_AUTH_WAITING, nullptr));
    EXPECT_EQ(info->Result, 0u);
    EXPECT_EQ(seam_.captions.size(), captions + 1);
    // With no flag set there is nothing to ask, yet Waiting must still go to 0, or the library's
    // thread would wait on without end.
    ASSERT_TRUE(ask(0, nullptr));
    EXPECT_EQ(seam_.captions.size(), captions + 1);
    EXPECT_EQ(seam_.messages.size(), 1u);

    // Asked on the window thread itself, the question is put at once.
    info->AuthFlags = OB_AUTH_WAITING;
    info->Waiting = 1;
    // No event loop runs around this call, so a question posted to the window thread would never
    // be reached. Waiting must already be 0 when the call returns.
    CWorkbenchApp::PromptCredentials(context, server);
    EXPECT_EQ(info->Waiting, 0u);
    EXPECT_EQ(seam_.captions.size(), captions + 2);
}

TEST_F(Workbench, TheMainWindowsMenusWithoutAServerWindow) {
    setting(kSettingsKey, u"TSList", kr::reg::Value::sz(u""));
    ASSERT_TRUE(start());
    // Each line gives the menu and the entry with their ampersands, and a disabled entry ends in
    // "[disabled]". The Tape Library Manager is in that state here because no server window is
    // open.
    const QStringList lines = DumpWidgets(*app_->mainFrame());
    EXPECT_TRUE(lines.contains(QStringLiteral("menu &File: Ser&ver List"))) << lines.join(u'\n').toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("menu &Help: &About objbench...")));
    EXPECT_TRUE(lines.contains(QStringLiteral("menu &Tools: &Restore Wizard...")));
    EXPECT_TRUE(lines.contains(QStringLiteral("menu &Tools: &Tape Library Manager... [disabled]")));
    // The server window's menus show only with a server window.
    for (const QString& line : lines) EXPECT_FALSE(line.startsWith(QStringLiteral("menu &Holdfast"))) << line.toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("pane 0 Ready")));
}

}  // namespace

// Notices keep arriving from another thread while the windows they are for
// go: a notice for a window that went is dropped, never run.
TEST_F(Workbench, NoticesForWindowsThatWentAreDropped) {
    std::vector<QWidget*> windows;
    std::vector<wb::WindowHandle> handles;
    for (int i = 0; i < 8; ++i) {
        windows.push_back(new QWidget);
        // Handle i belongs to window i, and the loops below rely on it. The poster is given
        // handles alone and never a window pointer, which could be dangling by the time it is
        // used.
        handles.push_back(wb::RegisterWindow(windows.back()));
    }
    // Counts the notices that were accepted, at most 500 rounds of 8. It is atomic because the
    // poster adds to it while the window thread reads it.
    std::atomic<int> posted{0};
    std::thread poster([&] {
        for (int round = 0; round < 500; ++round)
            for (wb::WindowHandle handle : handles)
                if (wb::PostTo<QWidget>(handle, [](QWidget* w) { w->setProperty("notices", w->property("notices").toInt() + 1); }))
                    ++posted;
    });
    for (size_t i = 0; i < windows.size(); ++i) {
        // Some notices of this round are queued, or the poster is done.
        (void)QTest::qWaitFor([&] { return posted.load() > static_cast<int>(i) * 200; }, 2000);
        QCoreApplication::processEvents();
        // The handle is cleared before the window is deleted, so that nothing can find the window
        // through it while it is being destroyed.
        wb::ClearWindow(handles[i]);
        delete windows[i];
    }
    poster.join();
    // Runs the notices still queued after the last window went. A notice that was not dropped
    // would touch a deleted widget here.
    QCoreApplication::processEvents();
    for (wb::WindowHandle handle : handles) {
        EXPECT_EQ(wb::FindWindow(handle), nullptr);
        EXPECT_FALSE(wb::PostToWindow(handle, [](QObject*) { ADD_FAILURE() << "ran for a window that went"; }));
    }
}

TEST_F(Workbench, TheOpenScanDialogChecksItsChoicesInOrder) {
    struct Case {
        bool top, directories, files;
        QString path;
        QString message;  // empty: accepted
    };
    // The kind of entry is checked first, then whether there is a path, then its last character;
    // the first failure is the one reported. With the store root chosen the path is not looked at,
    // so "no backslash" passes, and a single backslash is enough as a path.
    const Case cases[] = {
        {false, false, false, QStringLiteral("C:\\x\\"), QStringLiteral("Must select either Directories or Files (or both)")},
        {true, false, false, QString(), QStringLiteral("Must select either Directories or Files (or both)")},
        {true, true, false, QString(), QString()},
        {true, false, true, QStringLiteral("no backslash"), QString()},
        {false, true, true, QString(), QStringLiteral("Must specify a path or check 'store root'")},
        {false, true, false, QStringLiteral("C:\\x"), QStringLiteral("Path must end with a backslash")},
        {false, false, true, QStringLiteral("\\"), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString() + " " + c.message.toStdString());
        seam_.messages.clear();
        CDlgOpenScan dialog(QStringLiteral("kra"));
        EXPECT_EQ(control<QLabel>(dialog, 1048)->text(), QStringLiteral("kra"));
        control<QCheckBox>(dialog, 1052)->setChecked(c.top);
        control<QCheckBox>(dialog, 1053)->setChecked(c.directories);
        control<QCheckBox>(dialog, 1054)->setChecked(c.files);
        control<QLineEdit>(dialog, 1051)->setText(c.path);
        // Called directly, since the checks sit in accept() itself. When one fails, the dialog
        // shows its message and stays open with its result unchanged.
        dialog.accept();
        if (c.message.isEmpty()) {
            EXPECT_TRUE(seam_.messages.empty());
            EXPECT_EQ(dialog.result(), QDialog::Accepted);
        } else {
            EXPECT_EQ(seam_.messages, std::vector<QString>{c.message});
            EXPECT_NE(dialog.result(), QDialog::Accepted);
        }
    }
    CDlgSelectScan none{QStringList()};
    none.accept();
    EXPECT_EQ(seam_.messages.back(), QStringLiteral("No item is selected"));
    EXPECT_NE(none.result(), QDialog::Accepted);
}

// With several scans open the chosen one heads the list; with one there
// is no question; a cancelled choice changes nothing.
TEST_F(Workbench, TheChosenScanHeadsTheList) {
    setting(kSettingsKey, u"TSList", kr::reg::Value::sz(u""));
    ASSERT_TRUE(start());
    CMScan scans(app_.get(), nullptr, app_->mainFrame());
    // No scans give no choice and no message; the message about it comes from OnFindNext below.
    EXPECT_EQ(scans.GetWhichScan(), nullptr);
    scans.OnFindNext();
    EXPECT_EQ(seam_.messages.back(), QStringLiteral("No scans are open"));
    for (const char16_t* path : {u"C:\\a\\", u"C:\\b\\", u"C:\\c\\"}) {
        scans.Add(std::make_unique<CMScanItem>(app_.get(), nullptr, std::make_unique<CObStorePath>(path)));
        // With a single scan the answer comes without a dialog. It is checked in the first round
        // because no answer has been scripted yet, and a dialog would have been cancelled and
        // given null.
        if (scans.scans().size() == 1) {
            EXPECT_EQ(scans.GetWhichScan(), scans.scans().front().get());
        }
    }
    auto order = [&] {
        QStringList roots;
        for (const auto& scan : scans.scans()) roots << scan->RootText();
        return roots.join(u' ');
    };
    // Add puts a new scan at the head, so the last one added comes first.
    EXPECT_EQ(order(), QStringLiteral("C:\\c\\ C:\\b\\ C:\\a\\"));
    QStringList listed;
    seam_.answers[wb::IDD_SELECT_SCAN] = acceptAfter([&](QDialog& d) {
        auto* list = control<QListWidget>(d, 1055);
        listed.clear();
        for (int i = 0; i < list->count(); ++i) listed << list->item(i)->text();
        EXPECT_EQ(list->currentRow(), 0);
        // Row 1 is the second entry, b. The same answer serves the OnFindNext further down, where
        // row 1 holds a different scan.
        list->setCurrentRow(1);
    });
    CMScanItem* chosen = scans.GetWhichScan();
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->RootText(), QStringLiteral("C:\\b\\"));
    EXPECT_EQ(listed, (QStringList{QStringLiteral("   C:\\c\\"), QStringLiteral("   C:\\b\\"), QStringLiteral("   C:\\a\\")}));
    // The chosen scan moves to the head and the others keep their order among themselves.
    EXPECT_EQ(order(), QStringLiteral("C:\\b\\ C:\\c\\ C:\\a\\"));
    // A scan whose open failed has nothing to step and is closed at once.
    scans.OnFindNext();
    EXPECT_EQ(seam_.messages.back(), QStringLiteral("<< Finished with Scan >>"));
    // The scripted answer took row 1 of "b c a", which is c, and so c moved to the head. The
    // finished scan stays in the list.
    EXPECT_EQ(order(), QStringLiteral("C:\\c\\ C:\\b\\ C:\\a\\"));
    seam_.answers.erase(wb::IDD_SELECT_SCAN);
    EXPECT_EQ(scans.GetWhichScan(), nullptr);
    EXPECT_EQ(order(), QStringLiteral("C:\\c\\ C:\\b\\ C:\\a\\"));
}

TEST_F(Workbench, JobStatesAndTypesAsTheLinesShowThem) {
    // The known names are padded or shortened to eight characters so that the job names after them
    // line up. An unknown state shows its number in hexadecimal, so 18 becomes 0x12.
    const std::pair<uint32_t, QString> states[] = {
        {0, QStringLiteral("Invalid ")},  {1, QStringLiteral("Starting")}, {2, QStringLiteral("Running ")},
        {17, QStringLiteral("Compltng")}, {18, QStringLiteral("??0x12")},  {0xffffffff, QStringLiteral("??0xffffffff")},
    };
    for (const auto& [state, text] : states) EXPECT_EQ(CTView::JobStateText(state), text) << state;
    // 0 and 14 lie just outside the known types, 1 to 13, and both read as unknown instead of
    // picking a neighbour's name.
    const std::pair<uint32_t, QString> types[] = {
        {0, QStringLiteral("?Unknown type")},           {1, QStringLiteral("Scan Replication (obsolete)")},
        {2, QStringLiteral("Dynamic Replication")},     {13, QStringLiteral("Active Dir Restore")},
        {14, QStringLiteral("?Unknown type")},
    };
    for (const auto& [type, text] : types) EXPECT_EQ(CJView::JobTypeName(type), text) << type;
}

// The job window's texts from the job's record, whichever server's list
// the job came from: a replica listed by its target names its source.
TEST_F(Workbench, TheJobWindowNamesTheServersOfTheJobsRecord) {
    setting(kSettingsKey, u"TSList", kr::reg::Value::sz(u""));
    ASSERT_TRUE(start());
    app_->servers()->Initialize({u"kra", u"krb"});
    void* h = app_->servers()->SVFindOpen(0);
    CObServer* listedBy = app_->servers()->SVFindNext(h);
    app_->servers()->SVFindClose(h);
    ASSERT_NE(listedBy, nullptr);
    ASSERT_EQ(listedBy->m_DisplayName, u"kra");
    struct Case {
        std::u16string source, dest;
        std::string sourceText, destText;
    };
    // The job is listed by kra each time, whatever part kra plays in it. krc is not in the server
    // set at all, so its name can come from nowhere but the record, and an empty target shows as
    // "-- none --".
    const Case cases[] = {
        {u"krb", u"kra", "krb", "kra"},
        {u"kra", u"krb", "kra", "krb"},
        {u"krc", u"kra", "krc", "kra"},
        {u"krb", u"", "krb", "-- none --"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sourceText + " -> " + c.destText);
        auto record = std::make_unique<KRecjcJobInfoStruct>();
        // The first three parts are shown in hexadecimal without leading zeros, joined by dashes:
        // 1a-2b0-3c. The fourth does not appear.
        record->jobID = {0x1a, 0x2b0, 0x3c, 0};
        record->jobState = 2;
        // The names are copied without their terminator, so the rest of each field has to be zero
        // already. make_unique gives that for a plain struct because it value-initialises it.
        std::copy(c.source.begin(), c.source.end(), record->sourceName);
        std::copy(c.dest.begin(), c.dest.end(), record->destName);
        const std::u16string name = u"protect";
        std::copy(name.begin(), name.end(), record->jobName);
        record->jobParams.jobtype = 2;
        CJDoc doc(app_.get());
        doc.OnOpenDocument(std::make_unique<CObJob>(listedBy, *record));
        CJView view(app_.get(), &doc);
        view.OnInitialUpdate();
        // The labels carry their control number as object name. A missing one gives a text that
        // says so, which makes the comparison fail with a readable message instead of a null
        // pointer crash.
        auto text = [&](int id) {
            const auto* label = view.findChild<QLabel*>(QString::number(id));
            return label ? label->text().toStdString() : "<no control " + std::to_string(id) + ">";
        };
        EXPECT_EQ(doc.title(), QStringLiteral("Job: protect"));
        EXPECT_EQ(text(1006), "1a-2b0-3c");
        EXPECT_EQ(text(1070), "Dynamic Replication (2)");
        EXPECT_EQ(text(1059), c.sourceText);
        EXPECT_EQ(text(1060), c.destText);
        EXPECT_EQ(text(1057), "Waiting for status update...");
    }
}

// The server window's notices against a job list loaded at tick 1000:
// older news is dropped, a state change keeps the line's place and the
// selection, a job that goes moves the selection up with it, and a
// deleted pair the window never listed adds nothing.
TEST_F(Workbench, TheServerWindowsNoticesKeepTheListsInOrder) {
    setting(kSettingsKey, u"TSList", kr::reg::Value::sz(u""));
    ASSERT_TRUE(start());
    app_->servers()->Initialize({u"kra", u"krb"});
    void* h = app_->servers()->SVFindOpen(0);
    CObServer* server = app_->servers()->SVFindNext(h);
    CObServer* source = app_->servers()->SVFindNext(h);
    app_->servers()->SVFindClose(h);
    ASSERT_NE(source, nullptr);
    // Declared before the view, which keeps a pointer to it, so the document is destroyed after
    // the view.
    CTDoc doc;
    doc.OnOpenDocument(server);
    CTView view(app_.get(), &doc);
    // Makes a job in state 2, "Running", without a server. The normalised descriptor is filled in
    // as well, because notices may write the same job with role 0 or role 1.
    auto job = [](uint32_t id, const char16_t* name) {
        auto j = std::make_unique<CObJob>();
        j->m_Descriptor = {7, 8, id, 1};
        j->m_Normalised = CObJob::Normalised(j->m_Descriptor);
        j->m_Name = name;
        j->m_State = 2;
        j->m_JobParams.jobtype = 2;
        return j;
    };
    auto lines = [&] {
        QStringList texts;
        for (int i = 0; i < view.jobList()->count(); ++i) texts << view.jobList()->item(i)->text().trimmed();
        return texts.join(u'|');
    };
    // In a list widget a line can be current without being selected, so both are asked. -1 stands
    // for no selection, also when there are still lines.
    auto selected = [&] {
        QListWidgetItem* item = view.jobList()->currentItem();
        return item && item->isSelected() ? view.jobList()->currentRow() : -1;
    };
    std::vector<std::unique_ptr<CObJob>> loaded;
    for (uint32_t id : {1u, 2u, 3u}) loaded.push_back(job(id, id == 1 ? u"a" : id == 2 ? u"b" : u"c"));
    view.ShowLoadedJobs(std::move(loaded), 1000);
    ASSERT_EQ(lines(), QStringLiteral("Running  a|Running  b|Running  c"));

    // A notice counts only if its tick is later than that of the loaded list. 999 and 1000 are
    // dropped, as the load already covers them, and 1001 is the first to add its line.
    view.OnNewJob(job(4, u"old"), 999);
    view.OnNewJob(job(4, u"same"), 1000);
    EXPECT_EQ(lines(), QStringLiteral("Running  a|Running  b|Running  c"));
    view.OnNewJob(job(4, u"d"), 1001);
    EXPECT_EQ(lines(), QStringLiteral("Running  a|Running  b|Running  c|Running  d"));

    view.jobList()->setCurrentRow(1);
    const KRecJobDescriptorStruct b{7, 8, 2, 0};  // role 0 reads as 1
    view.OnJobState(b, 1000, 12);
    EXPECT_EQ(lines(), QStringLiteral("Running  a|Running  b|Running  c|Running  d"));
    // The same news as before, but now later than the load, so it is taken: state 12 shows as
    // "Completd". The line is changed in place, which keeps it second and selected.
    view.OnJobState(b, 1002, 12);
    EXPECT_EQ(lines(), QStringLiteral("Running  a|Completd b|Running  c|Running  d"));
    EXPECT_EQ(selected(), 1);

    // The selection follows its job up when a line above it goes, moves up
    // when its own job goes, and is gone with the first line.
    view.jobList()->setCurrentRow(2);
    // Job 1 is the line above the selection, so c moves from row 2 to row 1 and the selection goes
    // with it.
    view.OnJobGone({7, 8, 1, 1});
    EXPECT_EQ(lines(), QStringLiteral("Completd b|Running  c|Running  d"));
    EXPECT_EQ(selected(), 1);
    // This time the selected job itself goes, from row 1, and the selection moves to the line
    // above, row 0. The unknown job 9 after it changes nothing.
    view.OnJobGone({7, 8, 3, 1});
    EXPECT_EQ(lines(), QStringLiteral("Completd b|Running  d"));
    EXPECT_EQ(selected(), 0);
    view.OnJobGone({7, 8, 9, 1});
    EXPECT_EQ(lines(), QStringLiteral("Completd b|Running  d"));
    // The selected line is the first, so there is none above to move to. Nothing is selected
    // afterwards, even though d is still listed.
    view.OnJobGone({7, 8, 2, 1});
    EXPECT_EQ(lines(), QStringLiteral("Running  d"));
    EXPECT_EQ(selected(), -1);

    CObPlatformPair deleted(server, source);
    deleted.m_bGone = 1;
    view.OnPairChanged(&deleted);
    EXPECT_EQ(view.pairList()->count(), 0);
    CObPlatformPair pair(server, source);
    pair.m_ID = 5;
    pair.m_State = 2;
    view.OnPairChanged(&pair);
    ASSERT_EQ(view.pairList()->count(), 1);
    // The list names the other end of the pair: the window belongs to kra, so the line reads krb.
    EXPECT_EQ(view.pairList()->item(0)->text(), QStringLiteral("krb"));
    EXPECT_EQ(view.pairIdText(), QStringLiteral("5"));
    EXPECT_EQ(view.pairStateText(), QStringLiteral("Up: 2"));
    pair.m_bGone = 1;
    // The same pair with the gone mark now takes its line away and empties the identifier, where
    // the unlisted pair above changed nothing.
    view.OnPairChanged(&pair);
    EXPECT_EQ(view.pairList()->count(), 0);
    EXPECT_EQ(view.pairIdText(), QString());
}

// Ctrl+N offers the document types and opens nothing, whichever is chosen.
TEST_F(Workbench, TheNewKeyOffersTheDocumentTypesAndOpensNothing) {
    setting(kSettingsKey, u"TSList", kr::reg::Value::sz(u""));
    ASSERT_TRUE(start());
    QStringList offered;
    seam_.answers[wb::IDD_NEW_TYPE] = acceptAfter([&](QDialog& d) {
        auto* list = control<QListWidget>(d, 100);
        for (int i = 0; i < list->count(); ++i) offered << list->item(i)->text();
        // A type is chosen and accepted, so the empty window area checked below is not the result
        // of a cancel.
        list->setCurrentRow(1);
    });
    // The actions are found by their command number, which is their object name. 57600 is the
    // command behind Ctrl+N.
    QAction* newKey = app_->mainFrame()->findChild<QAction*>(QStringLiteral("57600"));
    ASSERT_NE(newKey, nullptr);
    EXPECT_EQ(newKey->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_N));
    newKey->trigger();
    EXPECT_EQ(seam_.captions.back(), QStringLiteral("New"));
    EXPECT_EQ(offered, (QStringList{QStringLiteral("Objbench"), QStringLiteral("JobStatus"), QStringLiteral("Tape"),
                                    QStringLiteral("TapeDetails"), QStringLiteral("Report")}));
    EXPECT_TRUE(app_->mainFrame()->mdiArea()->subWindowList().isEmpty());
    const size_t dialogs = seam_.captions.size();
    // These two keys exist as well but bring up nothing at all: the count of dialogs stays where
    // it was and no window opens.
    for (const char* id : {"57601", "57603"}) {
        QAction* key = app_->mainFrame()->findChild<QAction*>(QString::fromLatin1(id));
        ASSERT_NE(key, nullptr) << id;
        key->trigger();
    }
    EXPECT_EQ(seam_.captions.size(), dialogs);
    EXPECT_TRUE(app_->mainFrame()->mdiArea()->subWindowList().isEmpty());
}
