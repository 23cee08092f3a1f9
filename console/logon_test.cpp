// Connecting on demand, the log-on dialog, the recovery test and the wait
// window for reports and library pauses, against a server object that
// records the requests it is given.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include "ax/axsys.h"
#include "console/consoletest.h"
#include "console/frmauth.h"
#include "console/frmpausewait.h"

namespace {

// Puts a recording object in the server's place and runs the connecting, log-on and waiting code
// against it. Each request is noted in calls, and then the during hook may set an answer as if it
// had arrived in the middle of the request; the rest of the server's state is dynamic properties
// set by the tests. Dialogs are worked by person_.onDialog, which gets the dialog, clicks its
// widgets and returns its result. The servers in use sit in statics of Holdfast, which the fixture
// clears after each test.
class RecordingServer : public QObject {
    Q_OBJECT
public:
    QStringList calls;
    // Run during a request, as an answer that arrives while it is made.
    std::function<void()> during;
    Q_INVOKABLE void RunReport(int flags, const QString& info) { record(QStringLiteral("RunReport %1 [%2]").arg(flags).arg(info)); }
    Q_INVOKABLE void CancelReport() { record(QStringLiteral("CancelReport")); }
    Q_INVOKABLE void PauseLibraries() { record(QStringLiteral("PauseLibraries")); }
    Q_INVOKABLE void ResumeLibraries() { record(QStringLiteral("ResumeLibraries")); }
    // AuthGo takes no argument, so the outcome travels in the AuthSupplied property. Reading it at
    // the moment of the call shows that it was set beforehand.
    Q_INVOKABLE void AuthGo() { record(QStringLiteral("AuthGo ") + property("AuthSupplied").toString()); }

private:
    void record(const QString& call) {
        // Noted before the hook runs, so the request is already listed when its answer arrives.
        calls << call;
        if (during) during();
    }
};

class LogonTest : public qbtest::ConsoleTest {
protected:
    void TearDown() override {
        // Both are statics that outlive the test, and AuthServer is a plain pointer, so neither
        // may go on referring to a server that is gone.
        Holdfast::CurrentServer.reset();
        Holdfast::AuthServer = nullptr;
        ConsoleTest::TearDown();
    }
    // The lines are joined with newlines, so a text ending in "\n" matches only where a log line
    // ends.
    static bool logged(const QString& line) { return Holdfast::LogLines().join(u'\n').contains(line); }
};

TEST_F(LogonTest, AListChoiceThatFailsIsMarkedOnce) {
    // The hidden server list holds no such server: nothing to connect.
    QListWidget list;
    list.addItems({QStringLiteral("krz"), QStringLiteral("kry")});
    list.setCurrentRow(0);
    // The second round meets an entry that already carries "(not connected)". It must still fail
    // for "krz" and must not add the mark again.
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(Holdfast::ConnectListChoice(&list));
        EXPECT_EQ(list.item(0)->text(), QStringLiteral("krz (not connected)"));
    }
    EXPECT_EQ(list.item(1)->text(), QStringLiteral("kry"));
    EXPECT_TRUE(logged(QStringLiteral("ConnectServer: no server krz")));
    EXPECT_EQ(ended_, -1);  // a name the list does not hold ends nothing
}

TEST_F(LogonTest, RecoveringServersAreRefusedAndTriedOnesNotRetried) {
    RecordingServer server;
    server.setProperty("Name", QStringLiteral("kra"));
    // State 7 counts as recovering and state 1 does not. The quiet flag suppresses the box but
    // leaves the answer unchanged.
    struct Case {
        int state;
        bool quiet, recovering;
        int boxes;
    } const cases[] = {{1, false, false, 0}, {7, true, true, 0}, {7, false, true, 1}};
    for (const Case& c : cases) {
        person_.boxes.clear();
        server.setProperty("DatasetRecoveryState", c.state);
        EXPECT_EQ(Holdfast::IsRecovering(&server, c.quiet), c.recovering) << c.state << c.quiet;
        ASSERT_EQ(person_.boxes.size(), c.boxes);
    }
    // The list is cleared only at the head of the loop, so the box of the last row is still there.
    EXPECT_EQ(person_.boxes.value(0), QStringLiteral("warning kra is recovering its databases. Please try again later."));

    // A server that is not connected but has been tried once is not tried again. The missing
    // ConnectServer line in the log proves that no attempt was made.
    server.setProperty("IsConnected", false);
    server.setProperty("HasTriedToConnect", true);
    server.setProperty("IsDiscovered", true);
    EXPECT_FALSE(Holdfast::ConnectOnDemand(&server));
    EXPECT_FALSE(logged(QStringLiteral("ConnectServer")));
}

TEST_F(LogonTest, TheLogOnDialogSuppliesTheOfferedOrTheTypedAccount) {
    RecordingServer server;
    server.setProperty("Name", QStringLiteral("kra"));
    server.setProperty("AuthWaiting", true);
    server.setProperty("AuthUser", QStringLiteral("ann"));
    server.setProperty("AuthDomain", QStringLiteral("krb"));
    // An offered 8 opens the dialog with the "all" box ticked, 4 with the save box ticked and 0
    // with neither. Flags written back are 3 for both ticks and 2 for the "all" tick alone. A
    // changed tick is enough to write the account without any typing, and Cancel writes nothing
    // even after typing.
    struct Case {
        int offered;               // where the offered account came from
        bool type, save, saveAll;  // what the person does
        bool cancel;
        const char* flags;  // written back ("" = nothing written)
    } const cases[] = {
        {8, false, false, true, false, ""},  // OK unchanged: the offered account
        {4, true, true, true, false, "3"},
        {0, false, false, true, false, "2"},
        {8, true, false, false, true, ""},
    };
    for (const Case& c : cases) {
        server.setProperty("AuthFlags", c.offered);
        // Setting an invalid QVariant removes a dynamic property, so a valid password afterwards
        // can only come from the dialog.
        server.setProperty("AuthPassword", QVariant());
        server.calls.clear();
        QStringList shown;
        person_.onDialog = [&](QDialog& dialog) {
            auto& auth = static_cast<frmAuth&>(dialog);
            shown << auth.lblPrompt->text() << auth.txtUser->text() << auth.txtPW->text()
                  << (auth.chkSave->isChecked() ? "save" : "-") << (auth.chkSaveDefault->isChecked() ? "all" : "-");
            if (c.type) {
                auth.txtPW->setText(QStringLiteral("typed"));
                // QLineEdit sends textEdited only for a person's typing and not for setText, so it
                // is emitted by hand to let the dialog notice the change.
                emit auth.txtPW->textEdited(QStringLiteral("typed"));
            }
            // A click toggles the box, so it is made only where the wanted state differs from the
            // one shown.
            if (c.save != auth.chkSave->isChecked()) auth.chkSave->click();
            if (c.saveAll != auth.chkSaveDefault->isChecked()) auth.chkSaveDefault->click();
            (c.cancel ? auth.cmdCancel : auth.cmdOK)->click();
            return dialog.result();
        };
        const bool supplied = Holdfast::CheckConnection(&server);
        EXPECT_EQ(supplied, !c.cancel);
        EXPECT_EQ(shown.value(0), QStringLiteral("Please specify an account with BACKUP privilege for system kra"));
        EXPECT_EQ(shown.value(1), QStringLiteral("ann"));
        EXPECT_EQ(shown.value(2), QString());  // the password is never shown
        EXPECT_EQ(shown.value(3), c.offered == 4 ? "save" : "-");
        EXPECT_EQ(shown.value(4), c.offered == 8 ? "all" : "-");
        // Cancel answers the server too, with false, so the request for an account does not stay
        // open.
        EXPECT_EQ(server.calls, QStringList{QStringLiteral("AuthGo ") + (c.cancel ? "false" : "true")});
        const QString written = QString::fromLatin1(c.flags);
        if (written.isEmpty()) {
            EXPECT_FALSE(server.property("AuthPassword").isValid()) << c.offered;
            EXPECT_EQ(server.property("AuthFlags").toInt(), c.offered);
        } else {
            EXPECT_EQ(server.property("AuthFlags").toString(), written);
            EXPECT_EQ(server.property("AuthUser").toString(), QStringLiteral("ann"));
        }
        EXPECT_EQ(Holdfast::AuthServer, nullptr);  // the outer server is back
    }
    EXPECT_EQ(person_.dialogs.value(0), QStringLiteral("User Authentication Required"));
    EXPECT_TRUE(logged(QStringLiteral("AuthGo")));
}

TEST_F(LogonTest, TheWaitWindowSeesItsAnswerAndUndoesWhatWasLeftOpen) {
    auto server = std::make_shared<RecordingServer>();
    Holdfast::CurrentServer = server;
    // DialogOK becomes true only for a finished report; a pause that succeeds leaves it false. A
    // report that is cancelled or comes back as -1 is followed by CancelReport, and a cancelled
    // pause by ResumeLibraries. Cancelling a resume sends nothing more, nor does an error seen
    // during the pause. The error row comes last, so its RPCErrorSeen cannot leak into another
    // row.
    struct Case {
        const char* mode;
        std::function<void()> answer;  // during the request, or nothing
        bool cancel;                   // else the timer's tick
        bool rpcError;
        QStringList calls;
        bool dialogOK;
        const char* caption;
    } const cases[] = {
        {"report", [] { Holdfast::gGotReport = 1; }, false, false, {"RunReport 0 []"}, true, "Generating a Report"},
        {"report", nullptr, true, false, {"RunReport 0 []", "CancelReport"}, false, "Generating a Report"},
        {"report", [] { Holdfast::gGotReport = -1; }, false, false, {"RunReport 0 []", "CancelReport"}, false, "Generating a Report"},
        {"tapes", [] { Holdfast::gLibrariesArePaused = true; }, false, false, {"PauseLibraries"}, false, "Pausing Tape Library"},
        {"tapes", nullptr, true, false, {"PauseLibraries", "ResumeLibraries"}, false, "Pausing Tape Library"},
        {"tapes resume", nullptr, true, false, {"ResumeLibraries"}, false, "Activating Tape Library"},
        {"tapes", [] { Holdfast::RPCErrorSeen = true; }, false, true, {"PauseLibraries"}, false, "Pausing Tape Library"},
    };
    for (const Case& c : cases) {
        server->calls.clear();
        // Set before Show, because the request is made while the window starts, ahead of the
        // handler below.
        server->during = c.answer;
        Holdfast::PauseWaitMode = QString::fromLatin1(c.mode);
        Holdfast::DialogOK = false;
        QString caption;
        int ticks = 0;
        person_.onDialog = [&](QDialog& dialog) {
            auto& wait = static_cast<frmPauseWait&>(dialog);
            caption = wait.windowTitle();
            bool closed = false;
            QObject::connect(&wait, &QDialog::finished, [&closed] { closed = true; });
            // The answer belongs to the first request only; a cancel or resume sent on closing
            // must not set it again.
            server->during = nullptr;
            if (c.cancel) {
                // A tick without an answer must leave the window open, so that the click on Cancel
                // is what ends it.
                wait.tmrPauseWait_Timer();  // nothing yet: the window stays
                wait.cmdCancel->click();
            } else {
                // The limit of three ticks turns a window that never closes into a failed check
                // instead of an endless loop.
                for (; ticks < 3 && !closed; ++ticks) wait.tmrPauseWait_Timer();
            }
            return wait.result();
        };
        frmPauseWait::Show(nullptr);
        EXPECT_EQ(server->calls, c.calls) << c.mode;
        EXPECT_EQ(Holdfast::DialogOK, c.dialogOK) << c.mode;
        EXPECT_EQ(caption, QString::fromLatin1(c.caption));
        if (!c.cancel) {
            EXPECT_EQ(ticks, 1) << c.mode;  // the answer is seen at the first tick
        }
        EXPECT_EQ(Holdfast::RPCErrorSeen, c.rpcError);
    }
    EXPECT_TRUE(logged(QStringLiteral("Generating the report")));
    EXPECT_TRUE(logged(QStringLiteral("gGotReport = 1")));
    EXPECT_TRUE(logged(QStringLiteral("gGotReport = -1\n")));
    EXPECT_TRUE(logged(QStringLiteral("Cancel...")));
    EXPECT_TRUE(logged(QStringLiteral("gLibrariesArePaused = False")));
    // Reports and library pauses keep their window placement under separate names.
    EXPECT_NE(stringSetting(QStringLiteral("Report wait window")), QString());
    EXPECT_NE(stringSetting(QStringLiteral("Pause wait window")), QString());
}

}  // namespace

#include "logon_test.moc"
