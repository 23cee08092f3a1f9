// The health-check window's forms in the test's own process, with a
// scripted health-check control: the shared routines, the advanced
// parameters, the status window's progress, phases and prompts, the wait
// window, the start by command line and the minimum size; then the
// control's own dispatch.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <functional>
#include <vector>

#include "health/khctrl.h"
#include "health/khforms.h"
#include "health/khmain.h"
#include "tests/support/qtapp.h"

namespace {

QApplication& qtApp() { return krtest::qtApp("krhealth_ui_test"); }

// A control with the same members, answering from a script.
class ScriptedControl : public QObject {
    Q_OBJECT
public:
    // The dispatch finds members by name on a plain QObject, so these invokable names must match
    // the control's, letter for letter.
    Q_INVOKABLE QVariant khctrlDrive(QVariantList& a) { return put("Drive", a); }
    Q_INVOKABLE QVariant khctrlFlags(QVariantList& a) { return put("Flags", a); }
    Q_INVOKABLE QVariant khctrlLibrary(QVariantList& a) { return put("Library", a); }
    Q_INVOKABLE QVariant khctrlSlot(QVariantList& a) { return put("Slot", a); }
    Q_INVOKABLE QVariant khctrlMBToWrite(QVariantList& a) {
        // The argument may be the edit box itself or a plain value. For an object its text
        // property is recorded, so a box holding 2 gives "MBToWrite=2"; otherwise the value is
        // recorded as it came.
        auto* box = a[0].value<QObject*>();
        return put("MBToWrite", {box ? box->property("text") : a[0]});
    }
    Q_INVOKABLE QVariant khctrlLibraryList(QVariantList&) { return libraries; }
    Q_INVOKABLE QVariant khctrlDriveList(QVariantList&) { return QStringLiteral("drive0;drive1"); }
    Q_INVOKABLE QVariant khctrlSlotList(QVariantList&) { return QStringLiteral("1;2;3"); }
    Q_INVOKABLE QVariant khctrlLogFileName(QVariantList&) { return logName; }
    // The fields are split by semicolons. The prompt tests expect their texts to be built from
    // them: library Changer0, slot 2, label "Test Tape" and host hosta.
    Q_INVOKABLE QVariant khctrlTapeInfo(QVariantList&) { return QStringLiteral("Changer0;drive0;2;Test Tape;hosta"); }
    Q_INVOKABLE QVariant khctrlUserChoice(QVariantList& a) {
        choices.push_back(a[0].toInt());
        return {};
    }
    Q_INVOKABLE QVariant khctrlRun(QVariantList& a) {
        runs.push_back(a[0].toInt());
        return 0;
    }
    Q_INVOKABLE QVariant khctrlTestStatus(QVariantList& a) {
        // Without a script the answer is progress 0 and phase 0, the phase of a passed test, so a
        // run ends at once. The results go back through the argument list, which is why it is
        // taken by reference.
        auto [progress, phase] = status ? status() : std::pair{0, 0};
        a[0] = progress;
        a[1] = phase;
        return {};
    }

    QVariant put(const char* what, const QVariantList& a) {
        // Records the first argument as name and value, such as "Drive=0", so that one list
        // comparison checks the values and the order of the puts.
        puts.push_back(QStringLiteral("%1=%2").arg(QLatin1String(what), a[0].toString()));
        return {};
    }

    QString libraries = QStringLiteral("Changer0");
    QString logName;
    std::vector<int> runs, choices;
    QStringList puts;
    // Called for each status query, so a script can count the queries or look at the choices made
    // so far before it answers.
    std::function<std::pair<int, int>()> status;
};

// Message boxes recorded and answered from a list (then their default).
class ScriptedPerson : public KhSeam {
public:
    QMessageBox::StandardButton Box(QWidget*, const KhBox& box) override {
        boxes.push_back(box);
        // With no answers left the box takes its default button, so a test that expects no
        // question needs no list and cannot block on a real dialog.
        if (answers.empty()) return box.defaultButton;
        auto a = answers.front();
        answers.erase(answers.begin());
        return a;
    }
    bool Help(const QString&, int) override { return false; }
    void Beep() override { ++beeps; }
    std::vector<KhBox> boxes;
    std::vector<QMessageBox::StandardButton> answers;
    int beeps = 0;
};

class Forms : public ::testing::Test {
protected:
    // The application object must exist before the first widget is made. Resetting khProgram()
    // keeps a progress, phase or advanced mode set by one test out of the next.
    void SetUp() override {
        qtApp();
        khControlSet(&control_);
        khSeamSet(&person_);
        khProgram() = {};
    }
    // Both pointers lead to members of this fixture and are cleared here, while those members
    // still exist.
    void TearDown() override {
        khControlSet(nullptr);
        khSeamSet(nullptr);
    }
    template <class T>
    static T* child(QWidget& form, const char* name) {
        // EXPECT is used because ASSERT returns without a value and so cannot stand in a function
        // with a result; the missing name is printed with the failure.
        T* w = form.findChild<T*>(QLatin1String(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    ScriptedControl control_;
    ScriptedPerson person_;
};

TEST_F(Forms, FillComboAndDigitsOnly) {
    QComboBox box;
    // Empty pieces are dropped: "a;;b;" splits into a, nothing, b and nothing, which leaves two
    // entries with the first one selected.
    FillCombo(&box, QStringLiteral("a;;b;"), u';');
    ASSERT_EQ(box.count(), 2);
    EXPECT_EQ(box.itemText(1), QStringLiteral("b"));
    EXPECT_EQ(box.currentIndex(), 0);
    // Filling from an empty string also removes the earlier entries, and the selection falls back
    // to -1.
    FillCombo(&box, QString(), u';');
    EXPECT_EQ(box.count(), 0);
    EXPECT_EQ(box.currentIndex(), -1);

    // Code 8 is Backspace and must pass, or typing errors could not be corrected. The three
    // refused keys become 0 and beep once each, hence the count of 3 below.
    const std::pair<int, int> keys[] = {{'0', '0'}, {'9', '9'}, {8, 8}, {'a', 0}, {'-', 0}, {' ', 0}};
    for (auto [in, out] : keys) {
        int key = in;
        DigitsOnly(key);
        EXPECT_EQ(key, out) << in;
    }
    EXPECT_EQ(person_.beeps, 3);
}

TEST_F(Forms, AdvancedParametersAndTheirFlags) {
    frmAdvanced form(nullptr);
    auto* write = child<QCheckBox>(form, "chkWrite");
    auto* protect = child<QCheckBox>(form, "chkWriteProtect");
    auto* end = child<QCheckBox>(form, "chkEndOfMedia");
    auto* erase = child<QCheckBox>(form, "chkErase");
    auto* shortErase = child<QRadioButton>(form, "optShort");
    auto* longErase = child<QRadioButton>(form, "optLong");
    EXPECT_TRUE(write->isChecked());
    EXPECT_FALSE(shortErase->isEnabled());
    EXPECT_EQ(child<QLineEdit>(form, "txtMBtoWrite")->text(), QStringLiteral("100"));
    EXPECT_EQ(child<QComboBox>(form, "cboSlot")->count(), 3);
    // The flags are a sum: 1 for end of media, 2 for the short erase, 4 for the long erase and 8
    // for write protection. The first row gives 8 + 2 = 10. In the fourth row the short erase is
    // chosen but erasing is off, so it adds nothing, and the write box adds no bit in these rows.
    struct Case {
        bool protect, end, erase, isShort, write;
        uint32_t flags;
    } cases[] = {
        {true, false, true, true, true, 10},   {false, true, false, false, true, 1},
        {false, false, true, false, false, 4}, {false, false, false, true, false, 0},
        {true, false, false, true, true, 8},
    };
    for (const Case& c : cases) {
        protect->setChecked(c.protect);
        end->setChecked(c.end);
        erase->setChecked(c.erase);
        (c.isShort ? shortErase : longErase)->setChecked(true);
        write->setChecked(c.write);
        // The choice between short and long can be used just while erasing is checked, and it must
        // follow the box at once.
        EXPECT_EQ(shortErase->isEnabled(), c.erase);
        EXPECT_EQ(form.Flags(), c.flags);
    }
    // OK writes the properties; Cancel brings the defaults back.
    erase->setChecked(true);
    shortErase->setChecked(true);
    protect->setChecked(true);
    child<QLineEdit>(form, "txtMBtoWrite")->setText(QStringLiteral("2"));
    child<QComboBox>(form, "cboSlot")->setCurrentIndex(2);
    form.OK();
    EXPECT_TRUE(form.accepted());
    // The lists are written as indexes, not as texts: the third slot entry reads "3" but is put as
    // 2. Flags is 8 + 2 for write protection and the short erase, and the order of the puts is
    // part of the check.
    EXPECT_EQ(control_.puts, (QStringList{"Library=0", "Drive=0", "Slot=2", "MBToWrite=2", "Flags=10"}));
    // Cancel after OK must also take back the accepted state, since the same form object can be
    // asked again.
    form.Cancel();
    EXPECT_FALSE(form.accepted());
    EXPECT_FALSE(protect->isChecked());
    EXPECT_EQ(child<QComboBox>(form, "cboSlot")->currentIndex(), 0);
}

TEST_F(Forms, MegabytesBelowOneKeepTheFocus) {
    frmAdvanced form(nullptr);
    form.show();
    form.activateWindow();
    // Focus changes are delivered to the active window, so without this wait the checks on leaving
    // the box would prove nothing.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    auto* text = child<QLineEdit>(form, "txtMBtoWrite");
    for (const char* value : {"0", ""}) {
        // Cleared in each pass so that the count of one message belongs to this value alone.
        person_.boxes.clear();
        text->setFocus();
        QTest::qWait(20);
        text->setText(QLatin1String(value));
        child<QCheckBox>(form, "chkWrite")->setFocus(Qt::TabFocusReason);
        // The message comes from the event loop after the focus change, so the test waits for it
        // in steps of 10 ms, about half a second at most.
        for (int i = 0; i < 50 && person_.boxes.empty(); ++i) QTest::qWait(10);
        ASSERT_EQ(person_.boxes.size(), 1u) << value;
        EXPECT_EQ(person_.boxes[0].text, QStringLiteral("Please enter a number greater than 0"));
        EXPECT_EQ(QApplication::focusWidget(), text) << value;
    }
    // Clicking OK leaves the box: one message, and the form stays.
    person_.boxes.clear();
    text->setFocus();
    QTest::qWait(20);
    text->setText(QStringLiteral("0"));
    QTest::mouseClick(form.findChild<QPushButton*>(QStringLiteral("cmdOK")), Qt::LeftButton);
    for (int i = 0; i < 50 && person_.boxes.empty(); ++i) QTest::qWait(10);
    // Leaves time for a second message to turn up, so that the count of one below means something.
    QTest::qWait(30);
    EXPECT_EQ(person_.boxes.size(), 1u);
    EXPECT_FALSE(form.accepted());
    EXPECT_TRUE(form.isVisible());
    // Keys other than digits never reach the box.
    text->clear();
    // Typed as key events because setText does not pass through key handling. From "1a2-" the
    // letter and the dash are swallowed and "12" remains.
    QTest::keyClicks(text, QStringLiteral("1a2-"));
    EXPECT_EQ(text->text(), QStringLiteral("12"));
    form.hide();
}

TEST_F(Forms, ProgressPhasesAndTheAnimation) {
    frmStatus form(nullptr);
    form.show();
    auto* percent = child<QGroupBox>(form, "fraPercent");
    auto* written = child<QGroupBox>(form, "fraWritten");
    auto* picture = child<QGroupBox>(form, "fraPicture");
    auto* animation = form.findChild<KhAnimation*>(QStringLiteral("aniPicture"));
    ASSERT_NE(animation, nullptr);
    // No frame shows before the first progress value has arrived, since the value decides which of
    // the three fits.
    EXPECT_FALSE(percent->isVisible() || written->isVisible() || picture->isVisible());

    // ShowProgress takes its values from the shared program state, so the helper sets progress and
    // phase there before calling it.
    auto show = [&](int progress, int phase) {
        khProgram().progress = progress;
        khProgram().phase = phase;
        form.ShowProgress();
    };
    show(47, 15);
    EXPECT_TRUE(percent->isVisible());
    EXPECT_FALSE(written->isVisible() || picture->isVisible());
    EXPECT_EQ(child<QProgressBar>(form, "prgPercent")->value(), 47);
    EXPECT_EQ(child<QProgressBar>(form, "prgPercent")->toolTip(), QStringLiteral("47%"));
    EXPECT_EQ(child<QLabel>(form, "lblPhase")->text(), QStringLiteral("Write Session 1 Test"));

    // Progress above 100 carries an amount: the value less 101 is the kilobytes written. 2149
    // gives 2048 KB, shown as 2.05 MB, so the units step by 1000; 101 + 512 stays at 512.00 KB and
    // 3,500,000 KB becomes 3.50 GB.
    struct Amount {
        int progress;
        const char *text, *unit;
    } amounts[] = {{2149, "2.05", "MB"}, {101 + 512, "512.00", "KB"}, {101 + 3500000, "3.50", "GB"}};
    for (const Amount& a : amounts) {
        show(a.progress, 3);
        EXPECT_TRUE(written->isVisible());
        EXPECT_FALSE(percent->isVisible());
        EXPECT_EQ(child<QLineEdit>(form, "txtWritten")->text(), QLatin1String(a.text));
        EXPECT_EQ(child<QLabel>(form, "lblWritten")->text(), QLatin1String(a.unit));
    }
    EXPECT_EQ(child<QLabel>(form, "lblPhase")->text(), QStringLiteral("End of Tape Test"));

    // A progress of -1 means that no measure is known: both other frames are hidden and the
    // animation plays instead.
    show(-1, 21);
    EXPECT_TRUE(picture->isVisible());
    EXPECT_FALSE(percent->isVisible() || written->isVisible());
    EXPECT_TRUE(animation->playing());
    EXPECT_EQ(child<QLabel>(form, "lblPhase")->text(), QStringLiteral("Read Session 3 Test"));
    // An unknown phase number leaves the last phase text standing rather than blanking it, and the
    // animation goes on.
    show(-1, 99);  // a phase without a name
    EXPECT_EQ(child<QLabel>(form, "lblPhase")->text(), QStringLiteral("Read Session 3 Test"));
    EXPECT_TRUE(animation->playing());
    form.hide();
}

// The status window's whole run, ticked by hand, bounded.
int runStatus(frmStatus& form) {
    form.Load();
    // The form's own timer is stopped so that its steps come from the loop below and the number of
    // ticks does not depend on the machine's speed.
    form.timer()->stop();
    for (int i = 0; i < 100 && form.result() == 0; ++i) form.Tick();
    return khProgram().phase;
}

TEST_F(Forms, PromptsAreAskedOnceAndCancelEndsTheTest) {
    // The test keeps asking for a while after the answer: one prompt, one 2.
    int ticks = 0;
    control_.status = [&]() -> std::pair<int, int> {
        // Reports the overwrite prompt until a choice has been recorded and goes on doing so
        // through the seventh query; from the eighth it reports 2, cancelled. A form that asked
        // again for the same phase would leave more than one box and more than one choice.
        ++ticks;
        if (control_.choices.empty()) return {-1, 9};
        return ticks < 8 ? std::pair{-1, 9} : std::pair{-1, 2};
    };
    person_.answers = {QMessageBox::Cancel};
    {
        frmStatus form(nullptr);
        EXPECT_EQ(runStatus(form), 2);
    }
    // Loading the status window starts the test with 0; the wait window's report run uses -1
    // instead.
    EXPECT_EQ(control_.runs, std::vector<int>{0});
    EXPECT_EQ(control_.choices, std::vector<int>{2});
    ASSERT_EQ(person_.boxes.size(), 1u);
    const KhBox& box = person_.boxes[0];
    EXPECT_EQ(box.title, QStringLiteral("Overwrite Tape"));
    EXPECT_EQ(box.text, QStringLiteral("The tape labeled Test Tape from hosta will now be overwritten.\nAll data on "
                                       "the tape will be lost. Do you want to proceed?"));
    EXPECT_EQ(box.icon, QMessageBox::Warning);
    // The default is No, so pressing Enter without reading does not give up the data on the tape.
    EXPECT_EQ(box.defaultButton, QMessageBox::No);
    EXPECT_EQ(box.helpFile, QStringLiteral("qbHealth.hlp"));
    EXPECT_EQ(box.helpContext, 4);
    EXPECT_EQ(frmDone::ResultText(khProgram().phase), QStringLiteral("Test Cancelled"));

    // The protect prompts in turn, with the answers' numbers; then the
    // Cancel button during a prompt's wait sends 2 once.
    control_.choices.clear();
    person_.boxes.clear();
    // The second 9 repeats the first and is not asked again. Phases 10 and 11 are new prompts, and
    // the 9 after them is asked once more because the phase changed in between. That makes four
    // boxes, answered No, Ok, Ok and Yes.
    std::vector<std::pair<int, int>> script{{-1, 9}, {-1, 9}, {-1, 10}, {-1, 11}, {-1, 9}, {-1, 9}, {-1, 9}, {-1, 2}};
    std::size_t at = 0;
    // The index is held at the last entry, so once the script is used up the control goes on
    // reporting 2.
    control_.status = [&] { return script[std::min(at++, script.size() - 1)]; };
    person_.answers = {QMessageBox::No, QMessageBox::Ok, QMessageBox::Ok, QMessageBox::Yes};
    {
        frmStatus form(nullptr);
        form.Load();
        form.timer()->stop();
        for (int i = 0; i < 5; ++i) form.Tick();
        form.RequestCancel();
        for (int i = 0; i < 20 && form.result() == 0; ++i) form.Tick();
    }
    // No is sent as 0, Ok and Yes as 1. The closing 2 comes from the cancel request and appears
    // once, although the script still reports the prompt for some ticks.
    EXPECT_EQ(control_.choices, (std::vector<int>{0, 1, 1, 1, 2}));
    ASSERT_EQ(person_.boxes.size(), 4u);
    EXPECT_EQ(person_.boxes[1].title, QStringLiteral("Write-Protect Tape"));
    EXPECT_EQ(
        person_.boxes[1].text,
        QStringLiteral("Please open the Changer0 library and write-protect the tape in slot 2 now.\nPress OK after "
                       "you have completed this action and have shut the door of the library."));
    EXPECT_EQ(person_.boxes[2].title, QStringLiteral("Write-Enable Tape"));
    EXPECT_EQ(person_.boxes[2].helpContext, 6);
    EXPECT_EQ(khProgram().phase, 2);
    EXPECT_EQ(frmDone::ResultText(0), QStringLiteral("Test Passed"));
    EXPECT_EQ(frmDone::ResultText(1), QStringLiteral("Test Failed"));
    // A phase that is not an end result gets a text of its own instead of passing for a failure.
    EXPECT_EQ(frmDone::ResultText(7), QStringLiteral("Unknown Status"));
}

TEST_F(Forms, AnUnnamedLogKeepsTheWaitWindowOpen) {
    frmWait wait(nullptr);
    wait.show();
    for (int i = 0; i < 5; ++i) wait.Tick();
    EXPECT_TRUE(wait.isVisible());
    // Five ticks and still a single run: the wait window starts the report once and then just
    // polls for the log name.
    EXPECT_EQ(control_.runs, std::vector<int>{-1});
    // A name is enough to finish the wait, even though no such file exists; reading the log is
    // left to the main window.
    control_.logName = QStringLiteral("/nonexistent/krhealth.log");
    wait.Tick();
    EXPECT_FALSE(wait.isVisible());
    EXPECT_EQ(wait.result(), QDialog::Accepted);
}

// Shows the main window and waits, bounded, for its report.
bool showReport(frmLog& window) {
    window.show();
    for (int i = 0; i < 300 && !window.reportShown(); ++i) QTest::qWait(10);
    return window.reportShown();
}

// Closes each modal dialog as it comes, noting its title.
QStringList closeDialogs(const std::function<void()>& run) {
    QStringList titles;
    // Declared after titles and so destroyed before it, which means the handler cannot run once
    // the list it refers to is gone.
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        // The status window closes itself at the end of the test.
        auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (modal && modal->objectName() != QLatin1String("frmStatus")) {
            titles << modal->windowTitle();
            modal->done(QDialog::Rejected);
        }
    });
    // The timer is started before run() because a modal dialog blocks there; its timeouts are
    // delivered by the dialog's own event loop.
    closer.start(20);
    run();
    return titles;
}

TEST_F(Forms, TheCommandLineChoosesTheTest) {
    // The word is found in any letter case, behind any of these prefixes and inside a longer word,
    // while the shortened "/adv" is not enough.
    for (const char* line : {"/ADVANCED", "x advancedmode", "-Advanced"})
        EXPECT_TRUE(khAdvancedMode(QLatin1String(line)));
    EXPECT_FALSE(khAdvancedMode(QStringLiteral("/adv")));

    control_.status = [] { return std::pair{0, 0}; };
    control_.logName = QStringLiteral("/nonexistent/krhealth.log");
    frmLog window;
    ASSERT_TRUE(showReport(window));
    EXPECT_TRUE(window.findChild<QWidget*>(QStringLiteral("cmdTapeTest"))->isEnabled());
    EXPECT_EQ(control_.runs, std::vector<int>{-1});
    // Showing the window has already run the report with -1. It is cleared so that the next checks
    // see just what LibraryTest starts.
    control_.runs.clear();
    khProgram().advanced = khAdvancedMode(QStringLiteral("/ADVANCED"));
    QStringList titles = closeDialogs([&] { window.LibraryTest(); });
    EXPECT_EQ(titles, QStringList{"Advanced Test Parameters"});
    EXPECT_TRUE(control_.runs.empty()) << "a cancelled parameter dialog runs nothing";

    // An empty line turns the advanced mode off again, so the test starts without the parameter
    // dialog and the completion dialog is the one left to close.
    khProgram().advanced = khAdvancedMode(QString());
    titles = closeDialogs([&] { window.LibraryTest(); });
    EXPECT_EQ(titles, QStringList{"Complete!"});
    EXPECT_EQ(control_.runs, std::vector<int>{0});
    // The log that cannot be read is named with the reason.
    ASSERT_FALSE(person_.boxes.empty());
    // Just the beginning is compared, because the text after the colon is the reason reported for
    // the failed read.
    EXPECT_TRUE(person_.boxes.back().text.startsWith(
        QStringLiteral("The log file \"/nonexistent/krhealth.log\" cannot be read: ")))
        << person_.boxes.back().text.toStdString();
}

TEST_F(Forms, TheMainWindowKeepsItsMinimumSize) {
    control_.logName = QStringLiteral("/nonexistent/krhealth.log");
    // With no library in the list there is nothing to test, so the button must come up disabled.
    control_.libraries.clear();
    frmLog window;
    ASSERT_TRUE(showReport(window));
    EXPECT_FALSE(window.findChild<QWidget*>(QStringLiteral("cmdTapeTest"))->isEnabled());
    const double twips = TwipsPerPixel(&window);
    // Rounded up so that the pixel size does not fall below the minimum in twips: at 15 twips per
    // pixel, 100 twips are 6.67 pixels and become 7.
    const QSize minimum(int(std::ceil(khMinWidthTwips / twips)), int(std::ceil(khMinHeightTwips / twips)));
    window.resize(100, 900);
    // Width and height are limited separately: the width of 100 is raised to the minimum while the
    // height of 900 is kept.
    EXPECT_EQ(window.size(), QSize(minimum.width(), 900));
    window.resize(minimum.width() + 50, minimum.height() + 40);
    EXPECT_EQ(window.size(), minimum + QSize(50, 40));
    auto* log = window.findChild<QWidget*>(QStringLiteral("txtLog"));
    EXPECT_EQ(log->x(), 10);
    // The log keeps a margin of 10 pixels on both sides, so it must grow with the window: at a
    // width of 500 it is 480 wide.
    EXPECT_EQ(log->width(), window.width() - 20);
    window.setWindowState(Qt::WindowMinimized);
    // A minimized window is left alone. Even this huge minimum changes nothing, and the result
    // false says so.
    EXPECT_FALSE(KeepMinSize(&window, 100000, 100000));
    EXPECT_EQ(window.size(), minimum + QSize(50, 40));
}

// The real box: Help says there is no topic installed and the question
// stays open for its answer.
TEST_F(Forms, APromptStaysOpenAcrossItsHelp) {
    // Takes out the scripted person that SetUp installed, so khSeam() falls back to the real
    // message box.
    khSeamSet(nullptr);
    QStringList seen;
    int step = 0;
    QTimer person;
    QObject::connect(&person, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || step > 2) return;
        // Each step waits for its own box.
        if ((box->windowTitle() == QLatin1String(khAppTitle)) != (step == 1)) return;
        seen << box->windowTitle() + u'|' + box->text();
        QAbstractButton* button = box->button(step == 0   ? QMessageBox::Help
                                              : step == 1 ? QMessageBox::Ok
                                                          : QMessageBox::No);
        ++step;
        // Clicked from the event loop: Help opens a box of its own.
        if (button) QTimer::singleShot(0, button, &QAbstractButton::click);
    });
    person.start(20);
    KhBox question;
    question.icon = QMessageBox::Warning;
    question.title = QStringLiteral("Overwrite Tape");
    question.text = QStringLiteral("Proceed?");
    question.buttons = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
    question.defaultButton = QMessageBox::No;
    question.helpFile = QLatin1String(khPromptHelpFile);
    question.helpContext = 4;
    // The call blocks in the box's own event loop while the timer above acts as the person. Help
    // must not count as an answer, so the result is the No of the last step, and the question is
    // seen twice.
    EXPECT_EQ(khSeam().Box(nullptr, question), QMessageBox::No);
    EXPECT_EQ(seen, (QStringList{"Overwrite Tape|Proceed?",
                                 QLatin1String(khAppTitle) + u'|' + "Help for this Dialog is not yet available!",
                                 "Overwrite Tape|Proceed?"}));
}

TEST(Control, DispatchChecksTheTableAndTheMegabytes) {
    qtApp();
    Khctrl control;
    QVariantList none, one{1}, two{0, 0};
    QString error;
    // The refusals in turn: a number past the end of the table, a run without its argument, a
    // property called as a method, no control at all, and an object without the member.
    EXPECT_FALSE(khDispatch(&control, 14, khMethod, none, nullptr, &error));
    EXPECT_FALSE(khDispatch(&control, khctrlRun, khMethod, none, nullptr, &error));
    EXPECT_FALSE(khDispatch(&control, khctrlDrive, khMethod, one, nullptr, &error));
    EXPECT_FALSE(khDispatch(nullptr, khctrlDrive, khPropertyPut, one, nullptr, &error));
    QObject plain;
    EXPECT_FALSE(khDispatch(&plain, khctrlDrive, khPropertyPut, one, nullptr, &error));
    EXPECT_EQ(error, QStringLiteral("the control has no member khctrlDrive"));
    EXPECT_TRUE(khDispatch(&control, khctrlDrive, khPropertyPut, one, nullptr, &error)) << error.toStdString();
    // The table covers the numbers 1 to 13 without a gap, which is why 14 served as the unknown
    // one above.
    for (int id = 1; id <= 13; ++id) ASSERT_NE(khDispatchFind(id), nullptr);
    EXPECT_NE(khCreateObject(QStringLiteral("KHCTRLLib.Khctrl")), nullptr);
    EXPECT_EQ(khCreateObject(QStringLiteral("KHCTRLLib.Other")), nullptr);
    // Thousands separators are skipped and an empty text counts as 0. A number too large for 32
    // bits stops at the highest value, 4294967295, instead of wrapping to a small one.
    const std::pair<const char*, uint32_t> texts[] = {
        {"100", 100}, {"1,000", 1000}, {"", 0}, {"99999999999", 4294967295u}};
    for (auto [text, mb] : texts) EXPECT_EQ(Khctrl::MegabytesOf(QLatin1String(text)), mb) << text;
}

}  // namespace

#include "krhealth_ui_test.moc"
