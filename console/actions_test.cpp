// The console's actions on policies, pairs and tapes, and the checks of
// a server folder, against stand-in automation objects: what is asked,
// what is called on the objects, and when the view is refreshed.
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QWidget>

#include <map>
#include <memory>

#include "ax/axlvw.h"
#include "console/consoletest.h"
#include "console/frmbrowse.h"
#include "console/frmpausewait.h"
#include "console/helperlists.h"

namespace {

QStringList calls;  // "Object.Method" of every operation the stand-ins ran

class FakeServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("AxInterface", "IAxServer")
    Q_PROPERTY(QString Name MEMBER name)
    Q_PROPERTY(QString HostName MEMBER name)
    Q_PROPERTY(QString VolumeList MEMBER volumes)
    Q_PROPERTY(bool IsConnected MEMBER connected)
    Q_PROPERTY(bool HasTriedToConnect MEMBER tried)
public:
    // With only c given as false, the server has been tried and found unreachable; FakePair makes
    // such a target when targetConnected is false.
    explicit FakeServer(const QString& n, bool c = true, bool t = true) : name(n), connected(c), tried(t) {}
    Q_INVOKABLE QObject* CreateScript(const QString& scriptName, const QString&);
    Q_INVOKABLE void DSRemove(const QString& target) { calls << name + QStringLiteral(".DSRemove ") + target; }
    Q_INVOKABLE void PPDelete(int id) { calls << name + QStringLiteral(".PPDelete %1").arg(id); }
    QString name;
    // One digit per drive letter, A first: index 2 is C:, and the 0 at index 16 means there is no
    // volume Q:.
    QString volumes = QStringLiteral("0020000000000000000000000");
    bool connected, tried;
};

// PS and TS build a new server at each read, so nothing set on a returned server lasts. What must
// persist between reads is kept in the pair and passed to the new server.
class FakePair : public QObject {
    Q_OBJECT
    Q_CLASSINFO("AxInterface", "IAxPlatformPair")
    Q_PROPERTY(QObject* PS READ PS)
    Q_PROPERTY(QObject* TS READ TS)
    Q_PROPERTY(int ID MEMBER id)
    Q_PROPERTY(int State MEMBER state)
public:
    FakePair(const QString& s, const QString& t) : source(s), target(t) {}
    QObject* PS() const { return source.isEmpty() ? nullptr : new FakeServer(source); }
    // An empty target name gives null, the pair whose target is unknown. Setting targetConnected
    // between two calls is enough to change what the next read gives.
    QObject* TS() const { return target.isEmpty() ? nullptr : new FakeServer(target, targetConnected); }
    QString source, target;
    bool targetConnected = true;
    int id = 9;
    int state = 1;
};

// The job type is read through JobParams, not from the policy itself. The tests expect type 5 to
// be treated as the Janitor, type 4 to be named a script and type 1 a policy.
class FakePolicy : public QObject {
    Q_OBJECT
    Q_CLASSINFO("AxInterface", "IAxPolicy")
    Q_PROPERTY(int ID MEMBER id)
    Q_PROPERTY(QString Name MEMBER name)
    Q_PROPERTY(int Flags MEMBER flags)
    Q_PROPERTY(QObject* JobParams READ JobParams)
    Q_PROPERTY(QObject* PP READ PP)
public:
    FakePolicy(const QString& n, int type, int f = 0) : name(n), flags(f), type_(type) {}
    QObject* JobParams() const {
        auto* params = new QObject;
        params->setProperty("jobType", type_);
        return params;
    }
    // Fixed to kra and krb whatever the policy, so the side the console looks from depends on
    // CurrentServer alone.
    QObject* PP() const { return new FakePair(QStringLiteral("kra"), QStringLiteral("krb")); }
    Q_INVOKABLE bool Modify() {
        // Logs the flags as they stand at the call, so a change made after Modify, or not at all,
        // shows up as a wrong number.
        calls << name + QStringLiteral(".Modify %1").arg(flags);
        return true;
    }
    Q_INVOKABLE bool Delete() {
        calls << name + QStringLiteral(".Delete");
        return true;
    }
    Q_INVOKABLE void RunNow() { calls << name + QStringLiteral(".RunNow"); }
    int id = 3;
    QString name;
    int flags;

private:
    int type_;
};

QObject* FakeServer::CreateScript(const QString& scriptName, const QString&) {
    calls << name + QStringLiteral(".CreateScript ") + scriptName;
    // Bit 0 of the flags is set, so the new script starts disabled and needs a Modify to become
    // enabled.
    return new FakePolicy(scriptName, 4, 1);
}

class FakeTape : public QObject {
    Q_OBJECT
    Q_CLASSINFO("AxInterface", "IAxTape")
    Q_PROPERTY(bool IsExpired MEMBER expired)
    Q_PROPERTY(bool IsPermanent MEMBER permanent)
public:
    FakeTape(bool e, bool p) : expired(e), permanent(p) {}
    Q_INVOKABLE void Found() { calls << QStringLiteral("tape.Found"); }
    Q_INVOKABLE void Import() { calls << QStringLiteral("tape.Import"); }
    Q_INVOKABLE void Recycle() { calls << QStringLiteral("tape.Recycle"); }
    Q_INVOKABLE void Lost() { calls << QStringLiteral("tape.Lost"); }
    Q_INVOKABLE void Permanent() { calls << QStringLiteral("tape.Permanent"); }
    bool expired, permanent;
};

class FakeTapeSet : public QObject {
    Q_OBJECT
    Q_CLASSINFO("AxInterface", "IAxTapeSet")
    Q_PROPERTY(bool IsPermanent MEMBER permanent)
public:
    explicit FakeTapeSet(bool p) : permanent(p) {}
    Q_INVOKABLE void Recycle() { calls << QStringLiteral("set.Recycle"); }
    Q_INVOKABLE void Permanent() { calls << QStringLiteral("set.Permanent"); }
    bool permanent;
};

struct FakeLists : CHelperLists {
    QStringList scripts;
    // FakePolicy::Delete does not lower this; a test sets it to the number that should remain
    // after the deletion.
    int policiesLeft = 0;
    std::vector<std::pair<QString, QString>> pairs;  // source host, target
    struct Folder {
        int32_t error;
        // One number per entry. In the folder checks 2 counts as a directory and 11 as a file.
        std::vector<int16_t> icons;
    };
    std::map<QString, Folder> folders;
    QStringList listed;
    // Points into folders: set by the last ListPath, null after an unknown path. Refilling folders
    // may leave it dangling until ListPath runs again.
    const Folder* shown = nullptr;
    void ListScripts(QObject*) override {}
    int FindPolicy(const QString& name) override { return int(scripts.indexOf(name)); }
    void EndScripts() override {}
    void SetPolicyContext(QObject*) override {}
    int PolicyCount() override { return policiesLeft; }
    void SetPairContext(QObject*) override {}
    int PairCount() override { return int(pairs.size()); }
    QObject* Pair(int i) override { return new FakePair(pairs[size_t(i)].first, pairs[size_t(i)].second); }
    int32_t ListPath(QObject*, const QString& path) override {
        listed << path;
        auto it = folders.find(path);
        shown = it == folders.end() ? nullptr : &it->second;
        // A path not in folders fails with 53. The folder checks expect a report path to be
        // refused for it as not found, and a destination path to pass.
        return shown ? shown->error : 53;
    }
    int PathCount() override { return shown ? int(shown->icons.size()) : 0; }
    // Valid only for i below PathCount, which is 0 while shown is null.
    int16_t PathIcon(int i) override { return shown->icons[size_t(i)]; }
};

class ActionsTest : public qbtest::ConsoleTest {
protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        calls.clear();
        SetHelperLists(&lists_);
        helper().ActiveView = &view_;
        // The name appears in the log line "Refresh frmTree", which the tests take as the sign of
        // a refresh.
        view_.setObjectName(QStringLiteral("frmTree"));
        Holdfast::CurrentServer = std::make_shared<FakeServer>(QStringLiteral("kra"));
    }
    void TearDown() override {
        // The sources may hold lambdas that refer to a test's local variables, so they are dropped
        // once its body has ended.
        helper().SelectedItemSource = nullptr;
        helper().UsageSource = nullptr;
        helper().ActiveView = nullptr;
        Holdfast::CurrentServer.reset();
        Holdfast::CurrentPolicy.reset();
        Holdfast::CurrentPair.reset();
        SetHelperLists(nullptr);
        ConsoleTest::TearDown();
    }
    static frmHelper& helper() { return frmHelper::Get(); }
    // The selection the actions see: a new object each time.
    template <typename T, typename... A>
    void select(A... args) {
        // The arguments are captured by value because the lambda runs after select has returned. A
        // new object per call also means that flags changed by one action are not seen by the
        // next.
        helper().SelectedItemSource = [=] { return static_cast<QObject*>(new T(args...)); };
    }
    void answer(std::initializer_list<QMessageBox::StandardButton> answers) { person_.answers = answers; }
    FakeLists lists_;
    QWidget view_;
};

// "Script" and "Script (1)" are taken, so the offer must be "Script (2)". The script exists before
// its properties are shown, so cancelling there has to delete it, while cancelling the name dialog
// leaves nothing to undo.
TEST_F(ActionsTest, NewScriptTakesTheFirstFreeNameAndACancelDeletesIt) {
    lists_.scripts = {QStringLiteral("Script"), QStringLiteral("Script (1)")};
    QString offered;
    Holdfast::RegisterForm(QStringLiteral("frmNewPO"), [&](QWidget*) {
        offered = Holdfast::NewPolicyName;
        Holdfast::EnableNewPolicy = true;
        Holdfast::DialogOK = true;
    });
    bool confirm = false;
    // Captures confirm by reference, so one registration answers Cancel in the first run and OK
    // once confirm is set.
    Holdfast::RegisterForm(QStringLiteral("frmPolicyProps"), [&](QWidget*) { Holdfast::DialogOK = confirm; });
    QStringList log = logOf([] { helper().NewScriptPolicy(); });
    EXPECT_EQ(offered, QStringLiteral("Script (2)"));
    EXPECT_EQ(calls, (QStringList{"kra.CreateScript Script (2)", "Script (2).Delete"}));
    EXPECT_TRUE(log.contains(QStringLiteral("Deleting cancelled script policy creation")));
    // Confirmed: enabled on request, its other flag bits kept, and shown.
    calls.clear();
    confirm = true;
    log = logOf([] { helper().NewScriptPolicy(); });
    EXPECT_EQ(calls, (QStringList{"kra.CreateScript Script (2)", "Script (2).Modify 0"}));
    EXPECT_TRUE(log.contains(QStringLiteral("Refresh frmTree")));
    // Cancelled in the name dialog: nothing is created.
    calls.clear();
    Holdfast::RegisterForm(QStringLiteral("frmNewPO"), [](QWidget*) { Holdfast::DialogOK = false; });
    helper().NewScriptPolicy();
    EXPECT_TRUE(calls.isEmpty());
}

TEST_F(ActionsTest, PolicyConfirmationsAndTheJanitor) {
    struct Case {
        const char* verb;
        int type;
        // Toggling flips bit 0 and keeps the rest: 0x30 is 48 and becomes 49, disabled; 0x31 is 49
        // and becomes 48, enabled.
        int flags;
        // Queued for the Janitor refusals too, where the box is a plain warning: calls must stay
        // empty although a Yes is waiting.
        QMessageBox::StandardButton answer;
        const char* box;    // "ICON TEXT"
        const char* title;  // "" for none
        QStringList calls;
    } const cases[] = {
        {"delete", 5, 0, QMessageBox::Yes, "warning Can't delete the Janitor job.", "", {}},
        {"disable", 5, 0, QMessageBox::Yes, "warning Can't disable the Janitor job.", "", {}},
        {"runnow", 5, 0, QMessageBox::Yes, "question Run policy \"p1\" now?", "Run Now?", {"p1.RunNow"}},
        {"runnow", 4, 0, QMessageBox::No, "question Run script \"p1\" now?", "Run Now?", {}},
        {"disable", 1, 0x30, QMessageBox::Yes, "question Disable policy \"p1\"?", "Disable policy?", {"p1.Modify 49"}},
        {"disable", 1, 0x31, QMessageBox::Yes, "question Enable policy \"p1\"?", "Enable policy?", {"p1.Modify 48"}},
        {"disable", 1, 0x31, QMessageBox::No, "question Enable policy \"p1\"?", "Enable policy?", {}},
        {"delete", 4, 0, QMessageBox::Yes, "question Delete script \"p1\"?", "Delete?", {"p1.Delete"}},
        {"delete", 1, 0, QMessageBox::No, "question Delete policy \"p1\"?", "Delete?", {}},
    };
    for (const Case& c : cases) {
        calls.clear();
        person_.boxes.clear();
        person_.titles.clear();
        select<FakePolicy>(QStringLiteral("p1"), c.type, c.flags);
        answer({c.answer});
        const QString verb = QString::fromLatin1(c.verb);
        if (verb == QStringLiteral("delete")) helper().DeleteSelectedPolicy();
        else if (verb == QStringLiteral("disable")) helper().ToggleSelectedPolicy();
        else helper().RunSelectedPolicy();
        // Comparing with a one-item list also checks that no second box appeared.
        EXPECT_EQ(person_.boxes, QStringList{QString::fromLatin1(c.box)}) << c.verb << c.type;
        EXPECT_EQ(person_.titles, QStringList{QString::fromLatin1(c.title)}) << c.verb << c.type;
        EXPECT_EQ(calls, c.calls) << c.verb << c.type;
    }
}

TEST_F(ActionsTest, DeletingThePairsLastPolicyRemovesThePair) {
    select<FakePolicy>(QStringLiteral("p1"), 1);
    // Caps at 200 ms any wait the deletion makes, as nothing in this test reports a pair change.
    helper().WaitLimitMs = 200;
    // Policies left in the pair: the pair stays.
    lists_.policiesLeft = 1;
    answer({QMessageBox::Yes});
    helper().DeleteSelectedPolicy();
    EXPECT_EQ(calls, QStringList{"p1.Delete"});
    EXPECT_EQ(Holdfast::CurrentPolicy, nullptr);
    // The last one, seen from the source kra: the target forgets the pair.
    calls.clear();
    lists_.policiesLeft = 0;
    answer({QMessageBox::Yes});
    helper().DeleteSelectedPolicy();
    // The source goes first and is given the target's name; the target follows and is given the
    // pair's ID.
    EXPECT_EQ(calls, (QStringList{"p1.Delete", "kra.DSRemove krb", "krb.PPDelete 9"}));
    // Seen from the target krb: the source forgets the target.
    calls.clear();
    Holdfast::CurrentServer = std::make_shared<FakeServer>(QStringLiteral("krb"));
    answer({QMessageBox::Yes});
    helper().DeleteSelectedPolicy();
    // The same calls as from kra: the pair decides what is called on which server, not the server
    // being viewed.
    EXPECT_EQ(calls, (QStringList{"p1.Delete", "kra.DSRemove krb", "krb.PPDelete 9"}));
}

TEST_F(ActionsTest, PairDeletionAsksAndTellsOfAnUnreachableTarget) {
    // Lives on the stack and is used again after the first call, so DeletePlatformPair must not
    // delete its argument.
    FakePair pair(QStringLiteral("kra"), QStringLiteral("krb"));
    answer({QMessageBox::No});
    helper().DeletePlatformPair(&pair);
    EXPECT_TRUE(calls.isEmpty());
    EXPECT_EQ(person_.titles, QStringList{"Are You Sure?"});
    EXPECT_EQ(person_.boxes, QStringList{"warning Deleting this object will delete all policies for which kra\r\n"
                                         "backs up information to krb\r\n\r\nAre you sure you want to do this?"});
    // A target tried and unreachable keeps its record; the user is told.
    person_.boxes.clear();
    pair.targetConnected = false;
    answer({QMessageBox::Yes});
    const QStringList log = logOf([&] { helper().DeletePlatformPair(&pair); });
    EXPECT_EQ(calls, QStringList{"kra.DSRemove krb"});
    // ASSERT because boxes[1] is read next. The first box is the question, the second the notice.
    ASSERT_EQ(person_.boxes.size(), 2);
    EXPECT_TRUE(person_.boxes[1].startsWith(QStringLiteral("information Unable to connect to krb.\r\n\r\nIf the Quillbank")));
    EXPECT_TRUE(log.contains(QStringLiteral("Refresh frmTree")));
    // A pair whose target is unknown: no target work, no failure.
    calls.clear();
    FakePair orphan(QStringLiteral("kra"), QString());
    answer({QMessageBox::Yes});
    helper().DeletePlatformPair(&orphan);
    // The source kra is not called either: DSRemove takes the target's name, and there is none.
    EXPECT_TRUE(calls.isEmpty());
}

TEST_F(ActionsTest, WaitForPairChangesAndLookUp) {
    // The last wait below ends by this limit alone, so it largely sets how long the test takes.
    helper().WaitLimitMs = 300;
    FakeServer target(QStringLiteral("krb"));
    // Without the look-up one change ends the wait, with 0.
    QTimer::singleShot(0, [] { helper().WaitKey.clear(); });
    // The timer can fire only while events are processed, so it clears WaitKey from inside
    // WaitForPP. An emptied WaitKey is how a change reaches the wait. No pair is listed yet, so
    // this 0 is not an index.
    QStringList log = logOf([&] { EXPECT_EQ(helper().WaitForPP(&target, QStringLiteral("kra"), false), 0); });
    EXPECT_EQ(log.filter(QStringLiteral("Waiting for pp;krb")).size(), 1);
    // With it, the waits repeat until the pair is listed.
    int changes = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        // Ticks between waits are skipped, so changes counts ended waits and not ticks.
        if (helper().WaitKey.isEmpty()) return;
        // The pair is listed just before the third wait ends, so the look-up after it succeeds.
        // kra stands behind krc, which makes the expected result its index, 1.
        if (++changes == 3) lists_.pairs = {{QStringLiteral("krc"), QStringLiteral("krb")}, {QStringLiteral("kra"), QStringLiteral("krb")}};
        helper().WaitKey.clear();
    });
    ticker.start(1);
    log = logOf([&] { EXPECT_EQ(helper().WaitForPP(&target, QStringLiteral("kra"), true), 1); });
    EXPECT_EQ(log.filter(QStringLiteral("Waiting for pp;krb")).size(), 3);
    // Further ticks would keep clearing WaitKey, and the next wait could not run out by itself.
    ticker.stop();
    // Never listed: -1 after the limit; an empty list logs only its first line.
    lists_.pairs.clear();
    log = logOf([&] { EXPECT_EQ(helper().WaitForPP(&target, QStringLiteral("kra"), true), -1); });
    EXPECT_EQ(log.filter(QStringLiteral("FindPP")).size(), log.filter(QStringLiteral("Waited for")).size());
    log = logOf([] { EXPECT_EQ(helper().FindPP(QStringLiteral("kra")), -1); });
    EXPECT_EQ(log, QStringList{"FindPP looking for kra"});
}

TEST_F(ActionsTest, TapeAndTapeSetBranches) {
    struct Case {
        // Usage 20 also gets a FakeTape, and its import asks the same first question as usage 15.
        short usage;  // 15 tapes, 16 sets
        bool expired, permanent;
        const char* verb;
        // Used in the order asked. Importing an unexpired tape asks Continue? and then Import
        // Tape?, and a No to the first ends it; an expired tape gets only the second question.
        std::vector<QMessageBox::StandardButton> answers;
        QStringList titles;
        // Recycling a permanent tape or set calls Permanent before Recycle; the comparison holds
        // the action to that order.
        QStringList calls;
        // False after a No, and also for verbs the selection does not take, such as "manage" for a
        // tape or "lost" for a set, which ask nothing.
        bool refreshed;
    } const cases[] = {
        {15, false, true, "recycle", {QMessageBox::Yes}, {"Expire Now?"}, {"tape.Permanent", "tape.Recycle"}, true},
        {15, false, false, "recycle", {QMessageBox::Yes}, {"Expire Now?"}, {"tape.Recycle"}, true},
        {20, false, false, "tape import", {QMessageBox::No}, {"Continue?"}, {}, false},
        {15, false, false, "tape import", {QMessageBox::Yes, QMessageBox::Yes}, {"Continue?", "Import Tape?"}, {"tape.Import"}, true},
        {15, true, false, "tape import", {QMessageBox::Yes}, {"Import Tape?"}, {"tape.Import"}, true},
        {15, false, false, "lost", {QMessageBox::Yes}, {"Mark as Lost?"}, {"tape.Lost"}, true},
        {15, false, false, "found", {QMessageBox::No}, {"Mark as Found?"}, {}, false},
        {15, false, false, "permanent", {QMessageBox::Yes}, {"Never Expire?"}, {"tape.Permanent"}, true},
        {15, false, false, "manage", {}, {}, {}, false},
        {16, false, true, "recycle", {QMessageBox::Yes}, {"Expire Now?"}, {"set.Permanent", "set.Recycle"}, true},
        {16, false, false, "permanent", {QMessageBox::Yes}, {"Never Expire?"}, {"set.Permanent"}, true},
        {16, false, false, "lost", {}, {}, {}, false},
    };
    for (const Case& c : cases) {
        calls.clear();
        person_.titles.clear();
        helper().UsageSource = [&] { return c.usage; };
        if (c.usage == 16) select<FakeTapeSet>(c.permanent);
        else select<FakeTape>(c.expired, c.permanent);
        person_.answers.assign(c.answers.begin(), c.answers.end());
        const QStringList log = logOf([&] { helper().TapesAction(QString::fromLatin1(c.verb)); });
        EXPECT_EQ(log.first(), QStringLiteral("TapesAction(%1)").arg(QString::fromLatin1(c.verb)));
        EXPECT_EQ(person_.titles, c.titles) << c.verb << c.usage;
        EXPECT_EQ(calls, c.calls) << c.verb << c.usage;
        EXPECT_EQ(log.contains(QStringLiteral("Refresh frmTree")), c.refreshed) << c.verb << c.usage;
    }
}

TEST_F(ActionsTest, ServerFolderChecks) {
    FakeServer server(QStringLiteral("kra"));
    server.volumes = QStringLiteral("0021000000000000000000000");  // C: NTFS, D: FAT
    lists_.folders = {{"C:\\", {0, {2, 11}}},  {"C:\\Reports", {0, {}}},  {"C:\\Data", {0, {11, 11}}},
                      {"D:\\Old", {0, {2}}},   {"C:\\Both", {0, {2, 11, 5}}}};
    struct Case {
        // True runs Validate_Report_Dir, which accepts an existing folder whatever it holds; false
        // runs Validate_Dir, which asks before using one that is not empty.
        bool report;
        const char* path;
        // Passed to Validate_Dir only. With it D:\Old is refused before being listed; without it
        // the same path is accepted after a question.
        bool ntfs;
        std::vector<QMessageBox::StandardButton> answers;
        bool ok;
        const char* box;  // the last message, "" for none
        const char* listed;  // "" when nothing was listed
    } const cases[] = {
        {true, "C:\\", false, {}, true, "", "C:\\"},
        {true, " C:\\Reports\\ ", false, {}, true, "", "C:\\Reports"},
        {true, "Q:\\x", false, {}, false, "warning The volume of the destination path Q: does not exist. Please choose another path.", ""},
        {true, "", false, {}, false, "warning Please specify a path.", ""},
        {true, "Reports", false, {}, false, "warning The path must begin with a drive letter followed by a slash.", ""},
        {true, "1:\\x", false, {}, false, "warning The path must begin with a drive letter followed by a slash.", ""},
        {true, "C:\\Missing", false, {}, false, "warning The directory C:\\Missing\r\n was not found. You must enter one that exists.", "C:\\Missing"},
        {false, "D:\\Old", true, {}, false, "warning The destination path D:\\Old\r\n is not on an NTFS volume. Please choose a location on an NTFS volume.", ""},
        {false, "D:\\New", false, {}, true, "", "D:\\New"},
        {false, "C:\\Reports\\", true, {}, true, "", "C:\\Reports"},
        {false, "C:\\Data", true, {QMessageBox::No}, false, "warning The destination path C:\\Data\r\ncontains files that may be deleted or overwritten.\r\nAre you sure you want to use this location?", "C:\\Data"},
        {false, "D:\\Old", false, {QMessageBox::Yes}, true, "warning The destination path D:\\Old\r\ncontains directories that may be deleted or overwritten.\r\nAre you sure you want to use this location?", "D:\\Old"},
        {false, "C:\\Both", false, {QMessageBox::Yes}, true, "warning The destination path C:\\Both\r\ncontains directories and files that may be deleted or overwritten.\r\nAre you sure you want to use this location?", "C:\\Both"},
        {false, "x:/", false, {}, false, "warning The destination path x:/\r\n must begin with a drive letter followed by a slash.", ""},
    };
    for (const Case& c : cases) {
        person_.boxes.clear();
        lists_.listed.clear();
        person_.answers.assign(c.answers.begin(), c.answers.end());
        const QString path = QString::fromLatin1(c.path);
        const bool ok = c.report ? helper().Validate_Report_Dir(&server, path) : helper().Validate_Dir(&server, path, c.ntfs);
        EXPECT_EQ(ok, c.ok) << c.path;
        EXPECT_EQ(person_.boxes.isEmpty() ? QString() : person_.boxes.last(), QString::fromLatin1(c.box)) << c.path;
        // Joined, so a second listing would show up as another path after a semicolon and fail.
        EXPECT_EQ(lists_.listed.join(u';'), QString::fromLatin1(c.listed)) << c.path;
    }
}

TEST_F(ActionsTest, BrowserModesAndItsOkRules) {
    lists_.folders = {{"C:\\Data", {0, {}}}};
    struct Mode {
        const char* mode;
        const char* target;
        const char* caption;
        const char* prompt;
    } const modes[] = {
        {"map", "krb", "Browse for Target Path", "Browse to choose the volume and directory"},
        {"map", "", "Browse for Default Replica Path", "Browse to choose the volume and directory"},
        {"dir", "", "Browse for Restore-to Path", "Browse to choose the volume and directory"},
        {"file", "", "Browse for Report File Path", "Browse to choose the path of report.txt"},
    };
    for (const Mode& m : modes) {
        Holdfast::PauseWaitMode = QString::fromLatin1(m.mode);
        Holdfast::BrowseTarget = QString::fromLatin1(m.target);
        Holdfast::BrowsePath = QStringLiteral("C:\\Start");
        // Built after the three globals are set, since caption, prompt and path are checked with
        // nothing called in between.
        frmBrowse browser;
        EXPECT_EQ(browser.windowTitle(), QString::fromLatin1(m.caption));
        EXPECT_EQ(browser.lblPrompt->text(), QString::fromLatin1(m.prompt));
        EXPECT_EQ(browser.txtPath->text(), QStringLiteral("C:\\Start"));
        // The right edge lies left of the window's own area, so KRFiles exists but cannot be seen.
        EXPECT_LT(browser.KRFiles->x() + browser.KRFiles->width(), 0);
    }
    // Unchanged: no choice, no check.
    Holdfast::PauseWaitMode = QStringLiteral("dir");
    Holdfast::DialogOK = false;
    {
        // BrowsePath still holds C:\Start from the last mode and the field starts with it, so this
        // click finds nothing changed.
        frmBrowse browser;
        browser.cmdOk_Click();
        EXPECT_FALSE(Holdfast::DialogOK);
        EXPECT_TRUE(lists_.listed.isEmpty());
    }
    // Emptied: accepted without asking the server.
    {
        frmBrowse browser;
        browser.txtPath->clear();
        browser.cmdOk_Click();
        EXPECT_TRUE(Holdfast::DialogOK);
        EXPECT_EQ(Holdfast::BrowsePath, QString());
        EXPECT_TRUE(lists_.listed.isEmpty());
    }
    // A changed path is checked; refused, the dialog stays.
    Holdfast::DialogOK = false;
    {
        // The field starts empty, because the block above stored an empty BrowsePath, so both
        // texts entered below count as changes.
        frmBrowse browser;
        browser.txtPath->setText(QStringLiteral("Q:\\x"));
        browser.cmdOk_Click();
        EXPECT_FALSE(Holdfast::DialogOK);
        EXPECT_EQ(browser.result(), 0);
        browser.txtPath->setText(QStringLiteral("C:\\Data"));
        // Not while the console is busy.
        Holdfast::ConsoleBusy = true;
        browser.cmdOk_Click();
        EXPECT_FALSE(Holdfast::DialogOK);
        Holdfast::ConsoleBusy = false;
        browser.cmdOk_Click();
        EXPECT_TRUE(Holdfast::DialogOK);
        EXPECT_EQ(Holdfast::BrowsePath, QStringLiteral("C:\\Data"));
        // The single entry covers the whole test: neither the refused path nor the click while
        // busy led to a listing.
        EXPECT_EQ(lists_.listed, QStringList{"C:\\Data"});
    }
    // Never smaller than 4000 by 3000 twips.
    frmBrowse browser;
    browser.show();
    browser.resize(50, 40);
    settle();
    // At 15 twips to the pixel, whole-number division gives 266 by 200 pixels. The limit is
    // checked on the size with the window frame.
    EXPECT_GE(browser.frameGeometry().width(), 4000 / 15);
    EXPECT_GE(browser.frameGeometry().height(), 3000 / 15);
}

}  // namespace

#include "actions_test.moc"
