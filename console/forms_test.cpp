// The console's windows in the test's own process, on the offscreen
// platform: the main window's menus and toolbar and what they send, its
// minimum width, the chooser's place and its setting, the About box and
// the splash, the exit wait, and a failure inside an event handler.
#include <QAction>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QHeaderView>
#include <QMenu>
#include <QMenuBar>
#include <QTreeWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolBar>

#include <filesystem>
#include <stdexcept>

#include "console/consoletest.h"
#include "console/frmexiting.h"
#include "console/frmshell.h"
#include "console/frmwait.h"
#include "console/frmwizards.h"

using namespace qbtest;

namespace {

// Copies a picture for review when KR_REVIEW_DIR names a folder.
void keep(QWidget& window, const std::string& dir, const QString& name) {
    const QString file = QString::fromStdString(dir) + u'/' + name;
    // grab() renders the widget itself, so no screen is needed. The file goes into the scratch
    // folder, which TearDown removes.
    EXPECT_TRUE(window.grab().save(file, "PNG")) << name.toStdString();
    // The name gets a prefix: main.png becomes qbadmin-main.png. This form of copy_file throws on
    // failure, so a folder that does not exist fails the test.
    if (const char* review = std::getenv("KR_REVIEW_DIR"))
        std::filesystem::copy_file(file.toStdString(), std::string(review) + "/qbadmin-" + name.toStdString(),
                                   std::filesystem::copy_options::overwrite_existing);
}

class Forms : public ConsoleTest {
protected:
    // Starts the console and hands out its main window. ASSERT macros cannot be used in a function
    // that returns a value, so a failed start is only recorded here. The reference is good only as
    // long as that window exists.
    frmShell& start(const QString& line = QStringLiteral("-demo")) {
        EXPECT_TRUE(run_.Main(line));
        settle();
        return *frmShell::Instance();
    }
    // Finds an action by object name, at any depth below the main window. An unknown name gives
    // nullptr, which the callers do not check for.
    QAction* item(const char* name) { return frmShell::Instance()->findChild<QAction*>(QString::fromLatin1(name)); }
    // Drops the first 11 characters, the time and its separator, and compares from the message on.
    // It searches the whole log, where logOf takes only the lines added during a call.
    QStringList logged(const QString& prefix) {
        QStringList found;
        for (const QString& line : Holdfast::LogLines())
            if (line.mid(11).startsWith(prefix)) found << line.mid(11);
        return found;
    }
};

TEST_F(Forms, TheMainWindowsMenusAndToolbar) {
    frmShell& shell = start();
    EXPECT_EQ(shell.windowTitle(), QStringLiteral("Quillbank Management Console"));
    QStringList menus;
    // Keeps only the menu and toolbar lines of the widget dump, in the order in which they are
    // dumped.
    for (const QString& line : DumpWidgets())
        if (line.startsWith(QStringLiteral("menu ")) || line.startsWith(QStringLiteral("tool "))) menus << line;
    // Each entry gives the path through the menus, the shortcut in brackets if there is one, and
    // the state; "-" stands for a separator. Import and Export are hidden here because the start
    // line has no switch for them. A new, moved or renamed item has to be entered at its place,
    // since the order is compared too.
    const QStringList expected{
        "menu &File", "menu &File/&System List... enabled", "menu &File/&Import... disabled hidden",
        "menu &File/&Export... disabled hidden", "menu &File/-", "menu &File/Print Se&tup... enabled",
        "menu &File/&Print... [Ctrl+P] enabled", "menu &File/-", "menu &File/P&roperties... disabled", "menu &File/-",
        "menu &File/E&xit enabled", "menu &Edit", "menu &Edit/&Copy [Ctrl+C] enabled", "menu &View",
        "menu &View/Show &Toolbar enabled checked", "menu &View/Show &Status Bar enabled checked",
        "menu &View/Show S&cope Pane enabled checked", "menu &View/Show &Description Bar enabled checked",
        "menu &View/-", "menu &View/&Quillbank Assistant enabled", "menu &Actions",
        "menu &Actions/New &Backup Policy... disabled", "menu &Actions/New &Script Policy... disabled",
        "menu &Actions/-", "menu &Actions/&Details... disabled", "menu &Actions/&Open Log... disabled",
        "menu &Actions/-", "menu &Actions/&Manage Catalog... disabled", "menu &Actions/-",
        "menu &Actions/De&lete disabled", "menu &Actions/Re&name... disabled", "menu &Actions/-",
        "menu &Actions/&Run Now disabled", "menu &Actions/&Cancel disabled", "menu &Actions/-",
        "menu &Actions/&Enable disabled", "menu &Actions/Dis&able disabled", "menu &Actions/-",
        "menu &Actions/Commit &Transaction disabled", "menu Ta&pe", "menu Ta&pe/Mark Tape as &Lost disabled",
        "menu Ta&pe/Mark Tape as &Found disabled", "menu Ta&pe/&Expire Now disabled", "menu Ta&pe/&Never Expire disabled",
        "menu Ta&pe/-", "menu Ta&pe/&Import Tape into Catalog disabled", "menu &Tools",
        "menu &Tools/&Backup Wizard... enabled", "menu &Tools/&Restore Wizard... enabled",
        "menu &Tools/&Tape Library Manager... enabled", "menu &Window", "menu &Window/&New Window enabled",
        "menu &Window/-", "menu &Window/&Refresh [F5] enabled", "menu &Window/-",
        "menu &Window/Tile &Horizontally enabled", "menu &Window/Tile &Vertically enabled",
        "menu &Window/&Cascade enabled", "menu &Window/&Arrange Icons enabled", "menu &Window/-",
        "menu &Window/Close Al&l enabled", "menu &Help", "menu &Help/&Contents and Index enabled",
        "menu &Help/Korrind Systems on the &Web... enabled", "menu &Help/-",
        "menu &Help/&About Quillbank Management Console enabled", "tool servers enabled", "tool print enabled",
        "tool help enabled", "tool properties disabled", "tool upone disabled", "tool bwizard enabled",
        "tool rwizard enabled", "tool twizard enabled"};
    // Joined into one text each, so that a mismatch is reported as a line-by-line difference and
    // not as two long lists.
    EXPECT_EQ(menus.join(u'\n').toStdString(), expected.join(u'\n').toStdString());
    EXPECT_EQ(shell.picBolt->toolTip(), QStringLiteral("Communicating"));
    EXPECT_FALSE(shell.BoltShown());
    keep(shell, dir_, QStringLiteral("main.png"));
}

TEST_F(Forms, MenuItemsSendTheirVerbs) {
    frmShell& shell = start(QStringLiteral("-demo -import"));
    // The item that the plain -demo start leaves hidden is shown with the -import switch.
    EXPECT_TRUE(item("itmFileImport")->isVisible());
    // The tree window the start opened names its current node's kind.
    ASSERT_EQ(shell.mdi->subWindowList().size(), 1);
    QWidget* node = shell.mdi->subWindowList().front()->widget();
    // Makes the tree window the active child, since the cases below vary the node property of its
    // widget.
    shell.mdi->setActiveSubWindow(shell.mdi->subWindowList().front());
    // One menu item can send different verbs depending on the current node's image: itmActionsLog
    // sends "log" on a "jobs" node but "open" on "policies" or when no image is named.
    struct Case {
        const char* image;
        const char* item;
        const char* verb;
    } cases[] = {{"jobs", "itmActionsLog", "log"},         {"policies", "itmActionsLog", "open"},
                 {"", "itmActionsLog", "open"},            {"jobs", "itmActionsEnable", "disable"},
                 {"jobs", "itmActionsDisable", "disable"}, {"", "itmToolsLibrary", "twizard"},
                 {"", "itmFilePrint", "print dialog"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        node->setProperty("CurrentNodeImage", QString::fromLatin1(c.image));
        // The context menus enable the items that apply.
        item(c.item)->setEnabled(true);
        // trigger() does nothing on a disabled action; LastVerb would then still hold the verb of
        // the case before.
        item(c.item)->trigger();
        EXPECT_EQ(frmHelper::Get().LastVerb, QString::fromLatin1(c.verb));
    }
    // The button is disabled after a plain start, as the toolbar dump in the first test shows, so
    // it too has to be enabled before it can send anything.
    QAction* upone = shell.tlbTools->findChild<QAction*>(QStringLiteral("upone"));
    upone->setEnabled(true);
    upone->trigger();
    EXPECT_EQ(frmHelper::Get().LastVerb, QStringLiteral("upone"));
    item("itmHelpSupport")->trigger();
    EXPECT_EQ(desktop_.urls.size(), 1);
    // With a browser one address was recorded; without one the same item shows a box that has no
    // icon, hence the "none" in front of the text.
    desktop_.browser = false;
    item("itmHelpSupport")->trigger();
    EXPECT_EQ(person_.boxes.last(), QStringLiteral("none Could not find a browser"));

    // Showing a status puts stars around the text and starts the timer with an interval of 8
    // seconds.
    shell.status(QStringLiteral("Connected"));
    EXPECT_EQ(shell.panel1->text(), QStringLiteral("*** Connected ***"));
    EXPECT_TRUE(shell.tmrTimer->isActive());
    EXPECT_EQ(shell.tmrTimer->interval(), 8000);
}

TEST_F(Forms, ChildWindowsOpenAtTheOriginAndAreListed) {
    frmShell& shell = start();
    for (const char* title : {"kra", "krb"}) {
        // A bare widget with a tree inside is enough, because LoadPlacement is what sets up the
        // lists it finds in the form. The MDI area takes ownership through addSubWindow.
        auto* form = new QWidget;
        form->setWindowTitle(QString::fromLatin1(title));
        auto* list = new QTreeWidget(form);
        QMdiSubWindow* child = shell.mdi->addSubWindow(form);
        // Moved off the origin first; otherwise the position check below would prove nothing.
        child->move(40, 30);
        child->show();
        Holdfast::LoadPlacement(form, QStringLiteral("Servers window"));
        EXPECT_EQ(child->pos(), QPoint(0, 0));
        EXPECT_EQ(list->selectionBehavior(), QAbstractItemView::SelectRows);
        EXPECT_FALSE(list->header()->sectionsClickable());
        EXPECT_EQ(list->font().family(), frmHelper::Get().lblTahoma->font().family());
    }
    QMenu* window = shell.findChild<QMenu*>(QStringLiteral("mnuWindow"));
    // The window list is brought up to date when the menu is about to show. No menu is opened
    // here, so the signal is sent by hand.
    emit window->aboutToShow();
    QStringList entries;
    // The windowList property tells the entries for open windows from the menu's fixed items. The
    // first of them is the tree window that the start opened, so kra and krb are numbered 2 and 3.
    for (QAction* a : window->actions())
        if (a->property("windowList").toBool() && !a->isSeparator()) entries << a->text();
    EXPECT_EQ(entries, (QStringList{QStringLiteral("&1 Quillbank Systems"), QStringLiteral("&2 kra"), QStringLiteral("&3 krb")}));
    item("itmWindowCloseAll")->trigger();
    settle();
    EXPECT_TRUE(shell.mdi->subWindowList().isEmpty());
}

TEST_F(Forms, TheMainWindowKeepsItsMinimumWidth) {
    frmShell& shell = start();
    // 100 pixels is below the limit of 3600 twips, which is 240 pixels at 15 twips each, so the
    // window is widened. The limit holds for the frame, not for the client area. A width of 500 is
    // left alone.
    shell.resize(100, 300);
    settle();
    EXPECT_EQ(shell.frameGeometry().width(), 3600 / 15);
    shell.resize(500, 300);
    settle();
    EXPECT_EQ(shell.width(), 500);
}

TEST_F(Forms, TheChooserStandsBesideTheMainWindowAndRemembersItsBox) {
    frmShell& shell = start();
    ASSERT_TRUE(frmWizards::Instance());
    keep(*frmWizards::Instance(), dir_, QStringLiteral("chooser.png"));
    // The start has already opened a chooser. It is removed so that the cases can build their own
    // after the main window has been moved.
    delete frmWizards::Instance();
    // 1000 twips put the main window at pixel 66 and 4000 at pixel 266. Standing beside it means
    // 100 pixels to the left of its frame and 200 below its top: x is 166 in the second case, but
    // would be -34 in the first, so there the chooser is centred over the main window instead.
    struct Case {
        int leftTwips;
        bool beside;
    } cases[] = {{1000, false}, {4000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.leftTwips);
        shell.move(c.leftTwips / 15, 90);
        settle();
        // A local object, gone at the end of each pass, so the next case is placed afresh.
        frmWizards chooser;
        const QRect main = shell.frameGeometry();
        if (c.beside) {
            EXPECT_EQ(chooser.pos(), QPoint(main.x() - 100, main.y() + 200));
        } else {
            const QRect frame = chooser.frameGeometry();
            // One pixel of tolerance allows for the rounding when an odd difference in width is
            // halved.
            EXPECT_NEAR(frame.x(), main.x() + (main.width() - frame.width()) / 2, 1);
        }
    }
    frmWizards::Open();
    frmWizards* chooser = frmWizards::Instance();
    // Clearing the box and pressing OK stores the choice, with -1 as the value for true.
    chooser->chkShowForm->setChecked(false);
    chooser->cmdOK->click();
    settle();
    EXPECT_EQ(integerSetting(QStringLiteral("No splash screen")), -1);
    EXPECT_FALSE(stringSetting(QStringLiteral("Splash screen")).isEmpty());
    // A second run in the same process shows that the setting is read back: this time the start
    // opens no chooser.
    shell.close();
    run_.End();
    EXPECT_TRUE(run_.Main(QStringLiteral("-demo")));
    EXPECT_FALSE(frmWizards::Instance());
}

TEST_F(Forms, TheAboutBoxAndTheSplash) {
    // The release text skips a comment that is only a placeholder and takes the second text. The
    // version text cuts "V2.2.1 Build 1545-0" down to "Version 2.2.1" and returns a text of
    // another form unchanged.
    EXPECT_EQ(frmWait::ReleaseText(QStringLiteral("Placeholder"), QStringLiteral("V1 Build 2")), QStringLiteral("V1 Build 2"));
    EXPECT_EQ(frmWait::VersionText(QStringLiteral("V2.2.1 Build 1545-0")), QStringLiteral("Version 2.2.1"));
    EXPECT_EQ(frmWait::VersionText(QStringLiteral("Release 7")), QStringLiteral("Release 7"));
    EXPECT_EQ(frmWait::ProgramComment(), QStringLiteral("V2.2.1 Build 1545-0"));

    frmWait about;
    // The About box runs with an empty title and through exec(); the splash further down keeps its
    // designed title and is merely shown.
    about.setWindowTitle(QString());
    EXPECT_EQ(about.lblRelease->text(), QStringLiteral("V2.2.1 Build 1545-0"));
    EXPECT_EQ(about.lblVersion[0]->text(), QStringLiteral("Version 2.2.1"));
    EXPECT_EQ(about.lblVersion[1]->text(), QStringLiteral("Version 2.2.1"));
    EXPECT_EQ(about.size(), QSize(564, 286));
    bool closed = false;
    // exec() does not return until the box closes, so the checks are queued beforehand and run
    // inside its event loop.
    QTimer::singleShot(0, &about, [&] {
        keep(about, dir_, QStringLiteral("about.png"));
        // An ordinary key starts the credits: the timer runs and their view becomes visible.
        // Escape then closes the box.
        QTest::keyClick(&about, Qt::Key_Z);
        EXPECT_TRUE(about.tmrTimer->isActive());
        EXPECT_FALSE(about.picViewPort->isHidden());
        EXPECT_TRUE(about.txtCredits->toPlainText().startsWith(QStringLiteral("\nKorrind Systems is...\n\n")));
        QTest::keyClick(&about, Qt::Key_Escape);
        closed = !about.isVisible();
        // Closes the box if Escape did not, so that a failure is reported and the test does not
        // hang in exec().
        if (!closed) about.done(QDialog::Rejected);
    });
    about.exec();
    EXPECT_TRUE(closed);

    // The splash stays: only its caller unloads it.
    frmWait splash;
    splash.show();
    settle();
    // Neither Escape nor a click on the picture may close it.
    QTest::keyClick(&splash, Qt::Key_Escape);
    QTest::mouseClick(splash.imgBrushed, Qt::LeftButton);
    settle();
    EXPECT_TRUE(splash.isVisible());
    EXPECT_EQ(splash.windowTitle(), QStringLiteral("Discovering systems..."));

    // A picture of its own sizes the window; the current folder stays.
    const auto here = std::filesystem::current_path();
    QImage picture(300, 200, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    ASSERT_TRUE(picture.save(QString::fromStdString(dir_ + "/splash.bmp"), "BMP"));
    // The folder is a static setting that the constructor reads, so it is set just before the form
    // is built and cleared right after, to keep it from later forms.
    frmWait::SetPictureFolder(QString::fromStdString(dir_));
    frmWait own;
    frmWait::SetPictureFolder(QString());
    EXPECT_EQ(own.size(), QSize(300, 200));
    EXPECT_EQ(own.picViewPort->geometry(), QRect(100, 116, 79, 68));
    EXPECT_EQ(std::filesystem::current_path(), here);
}

TEST_F(Forms, TheExitWaitsForTheDiscoveryThreads) {
    start();
    int polls = 0;
    // The form keeps asking this function whether it may exit. It answers false, false and then
    // true, so exec() returns after the third call, and the log has one line per answer.
    frmExiting exiting(frmShell::Instance(), [&] { return ++polls >= 3; });
    EXPECT_EQ(exiting.lblExiting->text(), QStringLiteral("Please wait while the Quillbank Management Console exits."));
    EXPECT_EQ(exiting.windowTitle(), QStringLiteral("Quillbank"));
    QTimer::singleShot(0, &exiting, [&] { keep(exiting, dir_, QStringLiteral("exiting.png")); });
    exiting.exec();
    EXPECT_EQ(logged(QStringLiteral("OkToExit = ")),
              (QStringList{"OkToExit = False", "OkToExit = False", "OkToExit = True"}));
}

TEST_F(Forms, AFailureInAHandlerEndsInTheTrace) {
    const auto here = std::filesystem::current_path();
    // The trace is written to the current folder, so the test moves into its scratch folder and
    // goes back at the end.
    std::filesystem::current_path(dir_);
    start();
    // Stands in for the first wizard and throws as soon as it is shown, which puts the failure
    // inside the button's click handler.
    Holdfast::RegisterForm(QStringLiteral("frmProtWiz"), [](QWidget*) { throw std::runtime_error("Object required"); });
    frmWizards* chooser = frmWizards::Instance();
    ASSERT_TRUE(chooser);
    // A simulated mouse click is delivered through the application's event handling, as in real
    // use, whereas click() would run the handler straight from the test.
    QTest::mouseClick(chooser->cmdChoice[0], Qt::LeftButton);
    // The exit code arrives through the callback set in SetUp, so the test process itself goes on.
    EXPECT_EQ(ended_, 1);
    EXPECT_TRUE(std::filesystem::exists("krtrace.log"));
    // The order matters: the trace is reported first, then the error with its question.
    EXPECT_EQ(person_.boxes,
              (QStringList{QStringLiteral("information Application trace has been written to krtrace.log"),
                           QStringLiteral("critical Object required; shutting down. Cause application error?")}));
    std::filesystem::current_path(here);
}

TEST_F(Forms, AnUnregisteredFormIsCancelled) {
    start();
    // Every wizard has its window now: take them away to see the refusal.
    Holdfast::ForgetForms();
    // Set to true beforehand, so that false afterwards can only come from the refused form.
    Holdfast::DialogOK = true;
    frmWizards::Instance()->cmdChoice[2]->click();
    EXPECT_FALSE(Holdfast::DialogOK);
    EXPECT_EQ(logged(QStringLiteral("*** frmTapeWiz")).size(), 1);
    // With a form registered under the same name the button works again. DialogOK is false at this
    // point, so true shows that the runner was called.
    Holdfast::RegisterForm(QStringLiteral("frmTapeWiz"), [](QWidget*) { Holdfast::DialogOK = true; });
    frmWizards::Instance()->cmdChoice[2]->click();
    EXPECT_TRUE(Holdfast::DialogOK);
}

}  // namespace
