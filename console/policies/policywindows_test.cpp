// The policy naming dialogs and the policy selection window, opened by
// their registered names as the console's openers open them: the names
// they accept and refuse, what the rename stores, and the rules the
// selection window leaves in its rules form after OK, Cancel and the
// close box, with its minimum size and remembered placement.
#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <memory>

#include "ax/axlvw.h"
#include "ax/axruleset.h"
#include "ax/axtvw.h"
#include "console/consoletest.h"
#include "console/policies/frmnewpo.h"
#include "console/policies/frmpolicy.h"
#include "console/policies/frmrenamepolicy.h"
#include "console/policies/policyeditor.h"

// Declared in the global namespace, where QString lives, because gtest looks it up by the
// argument's type; failed comparisons then show the text in quotes.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// A policy as the windows read it: its name, and its stored rules handed
// out as a new rule set on each read, as the server's policy does.
class StoredPolicy : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString Name MEMBER Name)
    Q_PROPERTY(QObject* Ruleset READ Ruleset)
public:
    // Exposed through MEMBER, so a write to the Name property lands in this field directly and the
    // rename test can read it back.
    QString Name = QStringLiteral("p1");
    QStringList stored{QStringLiteral("C:\\old\\*")};
    QObject* Ruleset() const {
        auto* set = new CAxRuleset;
        for (const QString& path : stored) set->AddRule(path, 5);
        return set;
    }
};

// Reads the set through its properties and invokable methods. A null set gives an empty list, so
// callers can compare sizes without a null check.
QStringList pathsOf(QObject* set) {
    QStringList paths;
    const int count = set ? set->property("Count").toInt() : 0;
    for (int i = 0; i < count; ++i) {
        QObject* item = nullptr;
        QMetaObject::invokeMethod(set, "Item", Q_RETURN_ARG(QObject*, item), Q_ARG(int, i));
        const std::unique_ptr<QObject> rule(item);
        // An item that comes back null adds empty text, so the list stays as long as Count and a
        // missing rule shows up in a comparison.
        paths << (rule ? rule->property("Path").toString() : QString());
    }
    return paths;
}

class PolicyWindowsTest : public qbtest::ConsoleTest {
protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        PolicyEditor::RegisterForms();
        // The fixture keeps a share of its own, so the tests can change the stored values between
        // openings and read them after the dialog has closed.
        policy_ = std::make_shared<StoredPolicy>();
        Holdfast::CurrentPolicy = policy_;
    }
    void TearDown() override {
        Holdfast::CurrentPolicy.reset();
        ConsoleTest::TearDown();
    }
    // Opens the form by name; `inside` acts while it is shown.
    void open(const char* form, const std::function<void(QDialog&)>& inside) {
        person_.onDialog = [&](QDialog& d) {
            // Shown and settled first, since focus and visibility are checked inside and need a
            // window that is really up.
            d.show();
            settle();
            inside(d);
            return d.result();
        };
        Holdfast::ShowForm(QString::fromLatin1(form), nullptr);
    }
    // Sends keys, not setText(), because the rename dialog has to tell a typed name from an
    // untouched one, even when the final text is the same.
    static void type(QLineEdit* box, const QString& text) {
        box->setFocus();
        box->selectAll();
        QTest::keyClick(box, Qt::Key_Backspace);
        QTest::keyClicks(box, text);
    }
    std::shared_ptr<StoredPolicy> policy_;
};

TEST_F(PolicyWindowsTest, NewScriptNameIsCheckedAndTrimmed) {
    CAxLvw* known = frmHelper::Get().KRPO;
    // Gives the duplicate check a name to meet. " NIGHTLY" must match it once trimmed and compared
    // without regard to case.
    known->InsertRow(0, QStringLiteral("Nightly"), 0, nullptr);
    struct Case {
        const char* typed;
        bool enable;
        const char* box;  // "" for none
        const char* left;  // the text box afterwards
        bool accepted;
    } cases[] = {
        {"   ", false, "warning Invalid script name.", "", false},
        {" NIGHTLY", false, "none A policy with name already exists; please select a unique name.", "NIGHTLY", false},
        {"  s1  ", true, "", "s1", true},
        {"s 2", false, "", "s 2", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        person_.boxes.clear();
        Holdfast::NewPolicyName = QStringLiteral("Script (2)");
        // Set to the opposite of what the case ticks, so an accepted dialog that failed to store
        // the check box would be noticed.
        Holdfast::EnableNewPolicy = !c.enable;
        QString proposed, left;
        bool open = false;
        // The local flag `open` hides the fixture's method of that name, hence `this->`.
        this->open("frmNewPO", [&](QDialog& d) {
            auto& w = static_cast<frmNewPO&>(d);
            EXPECT_EQ(w.windowTitle(), "New Script Policy");
            proposed = w.txtName->text();
            type(w.txtName, QString::fromLatin1(c.typed));
            w.chkEnable->setChecked(c.enable);
            w.cmdOK->click();
            // Read after OK, because the dialog trims the box itself: "  s1  " leaves "s1", and
            // three spaces leave it empty. An inner space, as in "s 2", stays.
            left = w.txtName->text();
            open = w.isVisible();
            if (open) {
                EXPECT_TRUE(w.txtName->hasFocus());
            }
        });
        EXPECT_EQ(proposed, "Script (2)");
        EXPECT_EQ(person_.boxes, *c.box ? QStringList{QString::fromLatin1(c.box)} : QStringList());
        EXPECT_EQ(left, QString::fromLatin1(c.left));
        EXPECT_EQ(open, !c.accepted);
        EXPECT_EQ(Holdfast::DialogOK, c.accepted);
        if (c.accepted) {
            EXPECT_EQ(Holdfast::NewPolicyName, QString::fromLatin1(c.left));
            EXPECT_EQ(Holdfast::EnableNewPolicy, c.enable);
        } else {
            // A refused name must leave the proposed one in place, even though the box already
            // holds other text.
            EXPECT_EQ(Holdfast::NewPolicyName, "Script (2)");
        }
    }
    EXPECT_FALSE(stringSetting("New script window").isEmpty());
}

TEST_F(PolicyWindowsTest, RenameStoresTheNameAsTyped) {
    struct Case {
        const char* name;
        // Empty means OK on an untouched box, which closes without a warning but reports no
        // change. Unlike the new script dialog, this one keeps outer spaces: " p two" is stored as
        // typed.
        std::vector<const char*> typing;  // the texts typed one after another
        bool accepted;
        const char* stored;
    } cases[] = {
        {"p2", {}, false, "p2"},
        {"p2", {" p two"}, true, " p two"},
        // Typed and put back: still an edit.
        {"p2", {"px", "p2"}, true, "p2"},
        {"p2", {"   "}, false, "p2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typing.empty() ? "untouched" : c.typing.back());
        person_.boxes.clear();
        // Set again for each case, since an accepted rename has changed the shared policy.
        policy_->Name = QString::fromLatin1(c.name);
        bool stayed = false;
        open("frmRenamePolicy", [&](QDialog& d) {
            auto& w = static_cast<frmRenamePolicy&>(d);
            EXPECT_EQ(w.txtName->text(), c.name);
            EXPECT_EQ(w.windowTitle(), "Rename Policy");
            for (const char* text : c.typing) type(w.txtName, QString::fromLatin1(text));
            w.cmdOK->click();
            stayed = w.isVisible();
            if (stayed) {
                EXPECT_TRUE(w.txtName->hasFocus());
                // A refused blank name keeps the dialog open, so it is cancelled here; the stored
                // name must survive that too.
                w.cmdCancel->click();
            }
        });
        EXPECT_EQ(Holdfast::DialogOK, c.accepted);
        EXPECT_EQ(policy_->Name, QString::fromLatin1(c.stored));
        // Blank is judged by the last text typed. The untouched case is not blank, so neither a
        // warning nor an open dialog is expected for it.
        const bool blank = !c.typing.empty() && QString::fromLatin1(c.typing.back()).trimmed().isEmpty();
        EXPECT_EQ(stayed, blank);
        EXPECT_EQ(person_.boxes, blank ? QStringList{"warning Please specify a name."} : QStringList());
    }
    EXPECT_FALSE(stringSetting("Rename policy window").isEmpty());
}

// The selection window over a local folder (the file list's design-mode
// listing), bound to a rules form that holds the policy's stored rules.
class SelectionWindowTest : public PolicyWindowsTest {
protected:
    void SetUp() override {
        // Runs first, because the policy whose rules fill the list below is made there, along with
        // the form registration.
        PolicyWindowsTest::SetUp();
        folder_ = dir_ + "/files";
        std::filesystem::create_directories(folder_);
        std::ofstream(folder_ + "/a.txt") << "a";
        // The form and its list carry the names the properties dialog and its rules list have, so
        // the selection window finds the form it expects.
        rulesForm_.setObjectName("frmPolicyProps");
        rules_ = new CAxLvw(&rulesForm_);
        rules_->setObjectName("KRRules");
        rules_->setUsage(7);
        const std::unique_ptr<QObject> stored(policy_->Ruleset());
        rules_->setContext(stored.get());
    }
    QStringList shownRules() {
        // Reads the list's present rules as a set owned here, so it can be called while the
        // selection window is open as well as after it has closed.
        const std::unique_ptr<QObject> set(rules_->Context());
        return pathsOf(set.get());
    }
    // The window as its opener prepares it.
    frmPolicy* prepare() {
        // Get() supplies the window that ShowForm later shows, so the bindings made here are in
        // place when it opens. User mode goes off before the path is set, so the folder is listed
        // locally.
        frmPolicy* w = frmPolicy::Get();
        w->KRFiles->SetUserMode(false);
        w->Setup(&rulesForm_);
        w->KRFiles->setPath(QString::fromStdString(folder_));
        return w;
    }
    void include(frmPolicy& w) {
        // The file is found by name, so the test does not depend on its place in the listing.
        w.KRFiles->setSelectedItemIndex(w.KRFiles->FindItem("a.txt"));
        w.cmdInclude->click();
    }
    std::string folder_;
    QWidget rulesForm_;
    // Owned by `rulesForm_` as its parent, so the fixture does not delete it.
    CAxLvw* rules_ = nullptr;
};

TEST_F(SelectionWindowTest, OkKeepsAddedRulesAndEveryOtherCloseRestoresTheStoredOnes) {
    enum End { Ok, Cancel, Escape, CloseBox };
    struct Case {
        bool include;
        End end;
        bool accepted;
        bool added;
    } cases[] = {
        {false, Ok, false, false}, {true, Ok, true, true},        {true, Cancel, false, false},
        {true, Escape, false, false}, {true, CloseBox, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.include << ' ' << int(c.end));
        policy_->stored = QStringList{"C:\\old\\*"};
        const std::unique_ptr<QObject> stored(policy_->Ruleset());
        // Puts the stored rule back before each case, or the rule kept by the accepted OK would be
        // counted in the cases after it.
        rules_->setContext(stored.get());
        prepare();
        QString caption;
        QStringList during;
        open("frmPolicy", [&](QDialog& d) {
            auto& w = static_cast<frmPolicy&>(d);
            caption = w.windowTitle();
            if (c.include) include(w);
            // Taken before the window closes: Include changes the rules form at once, giving two
            // rules, so Cancel, Escape and the close box have something to undo.
            during = shownRules();
            switch (c.end) {
            case Ok: w.cmdOK->click(); break;
            case Cancel: w.cmdCancel->click(); break;
            case Escape: QTest::keyClick(&w, Qt::Key_Escape); break;
            case CloseBox: w.close(); break;
            }
            EXPECT_FALSE(w.isVisible());
        });
        EXPECT_EQ(caption, "Browse file selections for p1");
        // Stops the test on a wrong count, since first() and last() below need a list that is not
        // empty.
        ASSERT_EQ(during.size(), c.include ? 2 : 1) << during.join(u' ').toStdString();
        // OK with nothing included closes like a cancel and reports false, so the opener sees no
        // change.
        EXPECT_EQ(Holdfast::DialogOK, c.accepted);
        EXPECT_EQ(shownRules().size(), c.added ? 2 : 1) << shownRules().join(u' ').toStdString();
        EXPECT_EQ(shownRules().first(), "C:\\old\\*");
        // Unloaded: the next opening is a new window.
        EXPECT_EQ(frmPolicy::Instance(), nullptr);
        if (c.added) {
            EXPECT_TRUE(shownRules().last().endsWith("a.txt")) << shownRules().last().toStdString();
        }
    }
}

TEST_F(SelectionWindowTest, SpringsBackToTheMinimumAndReopensWhereItWasLeft) {
    prepare();
    QRect left;
    open("frmPolicy", [&](QDialog& d) {
        auto& w = static_cast<frmPolicy&>(d);
        // Integer division gives 466 by 133, below the minimum both ways, so the window must
        // spring back to 520 by 160.
        w.resize(7000 / 15, 2000 / 15);
        settle();
        EXPECT_EQ(w.frameGeometry().size(), QSize(520, 160));
        w.resize(700, 500);
        settle();
        // QRect's right() is x + width - 1, so 1 is added to get the true edge: 690 in a window
        // 700 wide.
        EXPECT_EQ(w.cmdCancel->geometry().right() + 1, 700 - 10);
        EXPECT_EQ(w.cmdCancel->geometry().bottom() + 1, 500 - 10);
        // Walks the button row from the right: Cancel, OK, Include, Exclude, each 10 pixels from
        // the next and at the same height. The names here hide the outer `left`.
        for (auto [left, right] : {std::pair{w.cmdOK, w.cmdCancel}, {w.cmdInclude, w.cmdOK}, {w.cmdExclude, w.cmdInclude}}) {
            EXPECT_EQ(left->x() + left->width() + 10, right->x());
            EXPECT_EQ(left->y(), right->y());
        }
        EXPECT_EQ(w.picTree->y() + w.picTree->height() + 10, w.cmdCancel->y());
        EXPECT_EQ(w.picFiles->height(), w.picTree->height());
        EXPECT_EQ(w.KRFiles->size(), w.picFiles->size());
        EXPECT_LT(w.picTree->y(), w.cmdCancel->y());
        EXPECT_GT(w.picTree->y(), w.Label4[0]->geometry().bottom());
        w.move(40, 30);
        // Taken after the move and before Cancel, since the window is unloaded on closing and
        // could not be asked later.
        left = w.geometry();
        w.cmdCancel->click();
    });
    // Makes a new window, so the size checked below can come from the stored placement alone and
    // not from the one just closed.
    prepare();
    open("frmPolicy", [&](QDialog& d) {
        // The stored size is the frame's, read back before the window
        // has a frame: it may come back larger by the frame's margins.
        EXPECT_GE(d.width(), left.width());
        EXPECT_LE(d.width(), left.width() + 8);
        EXPECT_GE(d.height(), left.height());
        EXPECT_LE(d.height(), left.height() + 40);
        d.close();
    });
}

}  // namespace

#include "policywindows_test.moc"
