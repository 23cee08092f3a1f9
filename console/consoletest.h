// What the console's in-process tests share: the application, a scratch
// root and user hive per test, a scripted person (message boxes recorded
// with their icons, the next answers queued), recorded help requests and
// web addresses, and the console's forms taken down after each test.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>

#include "ax/axapp.h"
#include "ax/axsys.h"
#include "console/consoleseam.h"
#include "console/frmhelper.h"
#include "console/holdfast.h"
#include "console/qbapp.h"
#include "platform/registry/krregistry.h"
#include "platform/root/krroot.h"
#include "tests/support/scratch.h"
#include "terminal/uiseam.h"
#include "tests/support/qtapp.h"

namespace qbtest {

// Plays the user for the console: boxes are recorded and answered from a queue and dialogs go to a
// hook, so a test continues without anyone at the screen. Queue the answers before the action that
// raises the boxes.
struct Person : CUiSeam {
    QStringList boxes;  // "ICON TEXT"
    std::deque<QMessageBox::StandardButton> answers;
    QStringList dialogs;
    std::function<int(QDialog&)> onDialog;
    // Each box uses up one queued answer, even one it does not offer; then the default button is
    // returned. With Yes queued and a box that has only Ok, the result is Ok and the queue is
    // empty afterwards.
    QMessageBox::StandardButton MessageBox(QWidget*, const QString& text, QMessageBox::Icon icon,
                                           QMessageBox::StandardButtons buttons,
                                           QMessageBox::StandardButton defaultButton) override {
        // The order follows QMessageBox::Icon, where NoIcon is 0 and Critical is 3, so the icon's
        // value is the index. A value of 5 or more is recorded as "none".
        static const char* const names[] = {"none", "information", "warning", "critical", "question"};
        boxes << QString::fromLatin1(names[int(icon) < 5 ? int(icon) : 0]) + u' ' + text;
        QMessageBox::StandardButton answer = defaultButton;
        if (!answers.empty()) {
            if (buttons.testFlag(answers.front())) answer = answers.front();
            answers.pop_front();
        }
        return answer;
    }
    QStringList titles;  // the titles of the boxes that have one of their own
    // Passes the box on to MessageBox, so it lands in the same list and takes from the same queue.
    // Untitled boxes add nothing to titles, so its indexes need not match those of boxes.
    QMessageBox::StandardButton TitledMessageBox(QWidget* parent, const QString& title, const QString& text,
                                                 QMessageBox::Icon icon, QMessageBox::StandardButtons buttons,
                                                 QMessageBox::StandardButton defaultButton) override {
        titles << title;
        return MessageBox(parent, text, icon, buttons, defaultButton);
    }
    void Beep(int, int) override {}
    // The dialog is not executed here. Without a hook the caller gets Rejected at once, as if the
    // user had cancelled; a hook can fill in the dialog and choose the result.
    int RunDialog(QDialog& dialog) override {
        dialogs << dialog.windowTitle();
        return onDialog ? onDialog(dialog) : int(QDialog::Rejected);
    }
};

struct Desktop : CDesktopSeam {
    QStringList help;  // "FILE COMMAND CONTEXT"
    QStringList urls;
    bool browser = true;
    bool opens = true;
    void Help(QWidget*, const QString& file, int command, int context) override {
        // Help for QBADMIN.HLP with command 3 and context 0 is recorded as "QBADMIN.HLP 3 0".
        help << QStringLiteral("%1 %2 %3").arg(file).arg(command).arg(context);
    }
    bool HasBrowser() override { return browser; }
    bool OpenUrl(const QUrl& url) override {
        // The address is recorded even when opens is false, so a test can check a refused attempt
        // too.
        urls << url.toString();
        return opens;
    }
};

class ConsoleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        krtest::qtApp<CQbApplication>("console_test");
        QApplication::setApplicationDisplayName(Holdfast::kAppTitle);
        Holdfast::MapFonts();
    }
    void SetUp() override {
        dir_ = krtest::freshDir("console");
        std::filesystem::create_directories(dir_ + "/run");
        ::setenv("KR_ROOT", (dir_ + "/root").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
        kr::rootSet(dir_ + "/root");
        kr::reg::rootDirSet(kr::reg::Root::CurrentUser, dir_ + "/user");
        kr::reg::rootDirSet(kr::reg::Root::LocalMachine, dir_ + "/machine");
        SetUiSeam(&person_);
        SetDesktopSeam(&desktop_);
        // The callback captures this fixture, so TearDown has to remove it before the fixture goes
        // away.
        Holdfast::SetProgramEnd([this](int code) { ended_ = code; });
        // These values are shared by the whole process; without the reset a test would start with
        // what the previous one left. At 15 twips per pixel, 3600 twips are 240 pixels.
        Holdfast::ParseSwitches(QString());
        Holdfast::ConsoleBusy = false;
        Holdfast::TwipsPerPixelX = Holdfast::TwipsPerPixelY = 15;
    }
    void TearDown() override {
        // The run ends while its seams, forms and folders are still in place. The seams point at
        // members of this fixture and are taken back before those are destroyed.
        run_.End();
        Holdfast::ForgetForms();
        Holdfast::SetProgramEnd(nullptr);
        SetDesktopSeam(nullptr);
        SetUiSeam(nullptr);
        axApp().ExitInstance();
        kr::reg::rootDirSet(kr::reg::Root::CurrentUser, "");
        kr::reg::rootDirSet(kr::reg::Root::LocalMachine, "");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Runs the events a few times (bounded; no timing).
    static void settle() {
        // Several passes, because handling one event can post another.
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
    }
    // The debug log's lines written while `f` ran, without their times.
    static QStringList logOf(const std::function<void()>& f) {
        const qsizetype before = Holdfast::LogLines().size();
        f();
        QStringList lines;
        const QStringList all = Holdfast::LogLines();
        // Cuts at the first separator only, so a message that itself contains " - " stays whole.
        for (qsizetype i = before; i < all.size(); ++i) lines << all[i].section(QStringLiteral(" - "), 1);
        return lines;
    }
    static QString stringSetting(const QString& entry) { return frmHelper::Get().KRSys->StringSetting(entry); }
    static int integerSetting(const QString& entry) { return frmHelper::Get().KRSys->IntegerSetting(entry); }

    std::string dir_;
    Person person_;
    Desktop desktop_;
    // Stays -1 until the console asks for the program's end; then it holds the exit code.
    int ended_ = -1;
    CConsoleRun run_;
};

}  // namespace qbtest
