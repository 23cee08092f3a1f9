// The drive mappings list and the priority list on a host form carrying
// their controls by name, with a real rule set and late-bound stand-ins for
// the servers, the pair and the policy: the rows a pair's volumes and
// stored mappings give, the mapping text, both conflict answers, the
// unmapped-rule report, editing one row, and moving a policy in its group.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <memory>
#include <vector>

#include "ax/axruleset.h"
#include "console/consoletest.h"
#include "console/frmpausewait.h"
#include "console/holdfast.h"
#include "console/policies/policyeditor.h"

namespace {

using PolicyEditor::Control;

// Serves as either end of a pair. Its properties and its check are reached by name through Qt's
// meta-object, so renaming one breaks the tests without a compile error.
class Server : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString Name MEMBER name)
    Q_PROPERTY(QString VolumeList MEMBER volumes)
public:
    Server(QString n, QString v) : name(std::move(n)), volumes(std::move(v)) {}
    // The volume list has one character for each drive letter from A on: 2 is NTFS, 1 is FAT and 0
    // means no such volume. "0021" followed by zeros is thus C with NTFS and D with FAT.
    QString name, volumes;
    // What the target answers its mapping check with, and what it was asked.
    QString conflicts, asked;
    // Keeps the source's name and the mapping text it was handed, so that a test can check what
    // the target was asked. The answer is whatever the test stored in conflicts.
    Q_INVOKABLE QString PPMappingCheck(QObject* source, const QString& mappings) {
        asked = source->property("Name").toString() + u' ' + mappings;
        return conflicts;
    }
};

// State 2 is a pair that is up. The volume lists are read when PS or TS is read, so a change made
// before that call takes effect.
class Pair : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* PS READ PS)
    Q_PROPERTY(QObject* TS READ TS)
    Q_PROPERTY(int State MEMBER state)
    Q_PROPERTY(QString DriveMappings MEMBER mappings)
public:
    QString sourceVolumes = "00200000000000000000000000", targetVolumes = "00220000000000000000000000";
    int state = 2;
    QString mappings, conflicts;
    // Each read makes a new server without a parent, and the pair keeps no pointer to it. Two
    // reads never give the same object.
    QObject* PS() const { return new Server("kra", sourceVolumes); }
    QObject* TS() const { return new Server("krb", targetVolumes); }
    // Takes only the mapping text and ignores it, unlike the check of a server, which is also
    // given the source.
    Q_INVOKABLE QString PPMappingCheck(const QString&) { return conflicts; }
};

class Policy : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString Name MEMBER name)
public:
    QString name;
    // The policies of the group from highest to lowest position. SwitchPolicies is the only method
    // that reorders them.
    QStringList group;
    int sizeCalls = 0;
    Q_INVOKABLE int GroupSize(bool) {
        ++sizeCalls;
        return int(group.size());
    }
    // An index outside the group gives an empty name.
    Q_INVOKABLE QString GroupMemberName(int i) { return i >= 0 && i < group.size() ? group[i] : QString(); }
    Q_INVOKABLE void SwitchPolicies(int a, int b) {
        // Positions count from 0 here, while the log counts from 1. A pair of positions that is
        // not wholly inside the group changes nothing.
        if (a >= 0 && b >= 0 && a < group.size() && b < group.size()) group.swapItemsAt(a, b);
    }
};

// The controls a mappings page and a priority page carry, wired as the
// pages wire them.
class Host : public QWidget {
public:
    Host() {
        setObjectName("host");
        mappings = named(new QTreeWidget(this), "lvwMappings");
        mappings->setColumnCount(2);
        map = named(new QLineEdit(this), "txtMap");
        label = named(new QLabel(this), "lblMap");
        browse = named(new QPushButton("&Browse...", this), "cmdMapBrowse");
        remove = named(new QPushButton("&Delete", this), "cmdMapDelete");
        policies = named(new QTreeWidget(this), "lvwPolicies");
        up = named(new QPushButton("Move &Up", this), "cmdPolicyUp");
        down = named(new QPushButton("Move &Down", this), "cmdPolicyDown");
        // textChanged also fires when code sets the text, not only on typing. That is how a
        // browsed path reaches the row, and it also means that filling the box for another row
        // stores into whichever row is selected at that moment.
        connect(map, &QLineEdit::textChanged, this, [this] { PolicyEditor::StoreMapping(this); });
        // The target comes first and the source second, as in "Data from C: (NTFS) on kra will be
        // stored on krb at:".
        connect(mappings, &QTreeWidget::itemClicked, this, [this] { PolicyEditor::ShowMapping("krb", "kra", this); });
        connect(policies, &QTreeWidget::itemClicked, this, [this] { PolicyEditor::EnablePriorityButtons(this); });
        // The policy is read when the button is clicked, so a test can set it long after the host
        // was built. It has to be set before either move button is used.
        connect(up, &QPushButton::clicked, this, [this] { PolicyEditor::PolicyUp(this, policy); });
        connect(down, &QPushButton::clicked, this, [this] { PolicyEditor::PolicyDown(this, policy); });
    }
    // Returns the widget it names, so creating, naming and keeping it fit in one line.
    template <class T>
    static T* named(T* w, const char* name) {
        w->setObjectName(name);
        return w;
    }
    // Joins both columns, so a mapped row reads "C: (NTFS)=X:\C" and an unmapped one ends in "=".
    QStringList rows() const {
        QStringList out;
        for (int i = 0; i < mappings->topLevelItemCount(); ++i)
            out << mappings->topLevelItem(i)->text(0) + u'=' + mappings->topLevelItem(i)->text(1);
        return out;
    }
    QStringList order() const {
        QStringList out;
        for (int i = 0; i < policies->topLevelItemCount(); ++i) out << policies->topLevelItem(i)->text(0);
        return out;
    }
    QTreeWidget* mappings;
    QLineEdit* map;
    QLabel* label;
    QPushButton *browse, *remove;
    QTreeWidget* policies;
    QPushButton *up, *down;
    QObject* policy = nullptr;  // the edited policy of the priority page
};

class MappingsTest : public qbtest::ConsoleTest {
protected:
    // GoogleTest builds the fixture anew for each test, so every test starts with empty lists and
    // an empty box.
    Host host_;
};

TEST_F(MappingsTest, RowsFromVolumesAndStoredMappings) {
    struct Case {
        const char* what;
        const char* volumes;
        // Put in front of the drive letter, or of "Registry", for rows without a stored mapping:
        // "E:\Replicas\SALES\" gives "E:\Replicas\SALES\C". When empty, those rows stay unmapped.
        const char* defaultPath;
        // Stored entries read source>destination and end in "|". One for a volume the source does
        // not have still gets a row, marked offline, so its mapping is not lost.
        const char* mappings;
        QStringList rows;
    } const cases[] = {
        {"C NTFS, D FAT, nothing mapped", "00210000000000000000000000", "", "",
         {"C: (NTFS)=", "D: (FAT)=", "Registry="}},
        {"a new pair's defaults", "00210000000000000000000000", "E:\\Replicas\\SALES\\", "",
         {"C: (NTFS)=E:\\Replicas\\SALES\\C", "D: (FAT)=E:\\Replicas\\SALES\\D", "Registry=E:\\Replicas\\SALES\\Registry"}},
        {"F mapped but gone, registry mapped", "00200000000000000000000000", "", "F:\\>X:\\F|Registry>X:\\Reg|",
         {"C: (NTFS)=", "F: (offline)=X:\\F", "Registry=X:\\Reg"}},
        {"a stored mapping wins over the default", "00200000000000000000000000", "E:\\R\\", "C:\\>Y:\\C|",
         {"C: (NTFS)=Y:\\C", "Registry=E:\\R\\Registry"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the second volume list makes rows: A and B are present in the first and appear in
        // no case. The list is not cleared between cases, so the call has to replace the old rows
        // itself.
        PolicyEditor::FillMappings("22000000000000000000000000", c.volumes, c.defaultPath, c.mappings, host_.mappings);
        EXPECT_EQ(host_.rows(), c.rows);
    }
    EXPECT_EQ(host_.mappings->headerItem()->text(0), "Source");
    EXPECT_EQ(host_.mappings->headerItem()->text(1), "Target");

    Server target("krb", "00200000000000000000000000"), source("SALES", "00210000000000000000000000");
    // Appends the source's name to the folder, so "E:\Replicas" and SALES give the same rows as
    // the case with the full default path.
    PolicyEditor::FillDefaultMappings("E:\\Replicas", &target, &source, host_.mappings);
    EXPECT_EQ(host_.rows(), cases[1].rows);

    // A pair that is up lists its source's volumes with what it stores; one
    // that is not shows its stored entries as they stand, one without its
    // closing "|" included.
    Pair pair;
    // Q is missing from the pair's source volumes and the last entry lacks its "|", so one text
    // covers an offline row and an unclosed entry.
    pair.mappings = "C:\\>X:\\C|Q:\\>X:\\Q|Registry>X:\\R";
    host_.mappings->clear();
    PolicyEditor::LoadPairMappings(host_.mappings, &pair);
    EXPECT_EQ(host_.rows(), (QStringList{"C: (NTFS)=X:\\C", "Q: (offline)=X:\\Q", "Registry=X:\\R"}));
    pair.state = 1;
    host_.mappings->clear();
    PolicyEditor::LoadPairMappings(host_.mappings, &pair);
    // For a pair that is not up the first column shows the stored text "C:\" as it stands, with
    // neither a file system nor an offline mark.
    EXPECT_EQ(host_.rows(), (QStringList{"C:\\=X:\\C", "Q:\\=X:\\Q", "Registry=X:\\R"}));
    // ... and can be stored back unchanged.
    pair.mappings.clear();
    // The stored text was emptied first, so what comes back is built from the rows alone. Every
    // entry now ends in "|", the last one included.
    PolicyEditor::StoreMappings(&host_, &pair);
    EXPECT_EQ(pair.mappings, "C:\\>X:\\C|Q:\\>X:\\Q|Registry>X:\\R|");
    // Lists the volumes without their destinations. The pair has just stored a mapping for C, and
    // the row is still empty.
    PolicyEditor::FillPairVolumes(&pair, host_.mappings);
    EXPECT_EQ(host_.rows(), (QStringList{"C: (NTFS)=", "Registry="}));
}

TEST_F(MappingsTest, MappingTextKeepsOnlyMappedRowsInOrder) {
    PolicyEditor::FillMappings("", "00210000000000000000000000", "", "", host_.mappings);
    // The three rows are C, D and the registry. The blanks around the first destination are
    // trimmed, the blank-only one counts as unmapped, and the label "C: (NTFS)" is written as
    // "C:\" in the text.
    host_.mappings->topLevelItem(0)->setText(1, "  C:\\replica\\C ");
    host_.mappings->topLevelItem(1)->setText(1, "   ");
    host_.mappings->topLevelItem(2)->setText(1, "C:\\replica\\Registry");
    EXPECT_EQ(PolicyEditor::MappingsText(host_.mappings), "C:\\>C:\\replica\\C|Registry>C:\\replica\\Registry|");
    EXPECT_EQ(PolicyEditor::RegistryMapping(host_.mappings), "C:\\replica\\Registry");
    // Without a destination in the registry row the result is an empty text.
    host_.mappings->topLevelItem(2)->setText(1, "");
    EXPECT_EQ(PolicyEditor::RegistryMapping(host_.mappings), "");
}

// One form is volume>path|system with a ";" after each conflict, the other a flat run of
// volume;path;system;. Both must give the same sentences, with Registry worded as "The Registry"
// in place of a drive. The last case, which names no system, gives no line.
TEST_F(MappingsTest, ConflictsInBothAnswerForms) {
    struct Case {
        const char* text;
        QStringList lines;
    } const cases[] = {
        {"C>X:\\C|other;Registry>X:\\Reg|other;",
         {"Drive C mapped to X:\\C conflicts with a mapping for system other",
          "The Registry mapped to X:\\Reg conflicts with a mapping for system other"}},
        {"C;X:\\C;other;Registry;X:\\Reg;third;",
         {"Drive C mapped to X:\\C conflicts with a mapping for system other",
          "The Registry mapped to X:\\Reg conflicts with a mapping for system third"}},
        {"", {}},
        {"C>X:\\C", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(PolicyEditor::ParseConflicts(c.text), c.lines);
    }
    // All 26 volumes and the registry: nothing cut off.
    QString all;
    // Builds 26 conflicts in the flat form, from "A;Y:\A;other;" to Z. With the registry's that
    // makes the 27 lines expected below.
    for (char l = 'A'; l <= 'Z'; ++l) all += QString(QChar(l)) + ";Y:\\" + QChar(l) + ";other;";
    all += "Registry;Y:\\R;other;";
    EXPECT_EQ(PolicyEditor::ParseConflicts(all).size(), 27);

    // The pair answers in its form, the target in its own; each shows one box.
    PolicyEditor::FillMappings("", "00200000000000000000000000", "", "C:\\>C:\\replica\\x|", host_.mappings);
    Pair pair;
    Server source("kra", ""), target("krb", "");
    // Both checks return true when there is a conflict, so false here means the mappings are fine
    // and no box is shown.
    EXPECT_FALSE(PolicyEditor::CheckPairMappings(&pair, host_.mappings));
    EXPECT_FALSE(PolicyEditor::CheckNewPairMappings(&source, &target, host_.mappings));
    EXPECT_TRUE(person_.boxes.isEmpty());
    // The pair gets the flat form and the target the one with ">" and "|", so each check is tried
    // on the form its side answers in.
    pair.conflicts = cases[1].text;
    target.conflicts = "C>C:\\replica\\x|other;";
    EXPECT_TRUE(PolicyEditor::CheckPairMappings(&pair, host_.mappings));
    EXPECT_TRUE(PolicyEditor::CheckNewPairMappings(&source, &target, host_.mappings));
    // The target was asked about the list's own mapping text, together with the name of the
    // source.
    EXPECT_EQ(target.asked, "kra C:\\>C:\\replica\\x|");
    EXPECT_EQ(person_.boxes,
              (QStringList{"warning The following mapping conflicts must be resolved:\r\n" + cases[1].lines.join("\r\n"),
                           "warning The following mapping conflicts must be resolved:\r\nDrive C mapped to C:\\replica\\x "
                           "conflicts with a mapping for system other"}));
}

TEST_F(MappingsTest, RulesOutsideTheMappingsAreReported) {
    CAxRuleset rules;
    // The three rules lie on C, D and E, and the list filled next has all three volumes but maps
    // only C. The rules on D and E are therefore the ones to be reported.
    for (const char* path : {"C:\\data", "D:\\data", "E:\\more"}) QMetaObject::invokeMethod(&rules, "AddRule", Q_ARG(QString, path), Q_ARG(int, 0));
    PolicyEditor::FillMappings("", "00222000000000000000000000", "", "C:\\>X:\\C|", host_.mappings);
    const QString offenders = "You need to create replication mappings for the following rules:\r\nD:\\data\r\nE:\\more";
    struct Case {
        // The mode changes only the advice after the list of rules. The finding and the return
        // value are the same for all three.
        int mode;
        QString advice;
    } const cases[] = {
        {1, "\r\nCreate a mapping by selecting properties of a policy\r\nfor these systems or delete the offending rules."},
        {2, "\r\nYou must delete the offending rules."},
        {3, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        person_.boxes.clear();
        EXPECT_FALSE(PolicyEditor::CheckRulesForList(&rules, host_.mappings, c.mode));
        EXPECT_EQ(person_.boxes, QStringList{"warning " + offenders + c.advice});
    }
    person_.boxes.clear();
    // The default path gives every volume a destination, so the same rules pass and nothing is
    // shown.
    PolicyEditor::FillMappings("", "00222000000000000000000000", "X:\\", "", host_.mappings);
    EXPECT_TRUE(PolicyEditor::CheckRulesForList(&rules, host_.mappings, 1));
    EXPECT_TRUE(person_.boxes.isEmpty());
}

TEST_F(MappingsTest, EditingOneRow) {
    PolicyEditor::FillMappings("", "00210000000000000000000000", "", "C:\\>X:\\C|", host_.mappings);
    host_.show();
    // No row is picked beforehand, yet the box and the label show the first one.
    PolicyEditor::MappingsClick("krb", "kra", &host_);
    EXPECT_EQ(host_.map->text(), "X:\\C");
    EXPECT_EQ(host_.label->text(), "Data from C: (NTFS) on kra will be stored on krb at:");
    EXPECT_TRUE(host_.remove->isEnabled());

    // No leaves the row as it was; Yes empties it.
    person_.answers = {QMessageBox::No};
    EXPECT_FALSE(PolicyEditor::DeleteMapping(&host_, "krb", "kra"));
    EXPECT_EQ(host_.rows().first(), "C: (NTFS)=X:\\C");
    EXPECT_EQ(person_.titles, QStringList{"Really delete?"});
    EXPECT_EQ(person_.boxes, QStringList{"none Are you sure you want to delete this mapping path?"});
    person_.answers = {QMessageBox::Yes};
    EXPECT_TRUE(PolicyEditor::DeleteMapping(&host_, "krb", "kra"));
    EXPECT_EQ(host_.rows().first(), "C: (NTFS)=");
    // Emptying the row also rewords the label and turns Delete off, as there is no destination
    // left to delete.
    EXPECT_EQ(host_.label->text(), "Data from C: (NTFS) on kra cannot be replicated to krb");
    EXPECT_FALSE(host_.remove->isEnabled());
    EXPECT_EQ(PolicyEditor::MappingsText(host_.mappings), "");

    // Typing into the box is the selected row's destination; a click on
    // another row shows that one. A browse button with a Tag stays off.
    host_.browse->setEnabled(false);
    host_.browse->setProperty("Tag", "off");
    // Each key changes the text and so stores into the C row again. The box was emptied by the
    // delete, which is why the row ends as exactly "Z:\C".
    QTest::keyClicks(host_.map, "Z:\\C");
    EXPECT_EQ(PolicyEditor::MappingsText(host_.mappings), "C:\\>Z:\\C|");
    QTreeWidgetItem* registry = host_.mappings->topLevelItem(2);
    host_.mappings->setCurrentItem(registry);
    // The click goes to the viewport, where an item view receives its mouse events, and its place
    // is taken from the laid-out row. That is why the host is shown first.
    QTest::mouseClick(host_.mappings->viewport(), Qt::LeftButton, {}, host_.mappings->visualItemRect(registry).center());
    EXPECT_EQ(host_.label->text(), "Data from Registry on kra cannot be replicated to krb");
    EXPECT_FALSE(host_.browse->isEnabled());
    // The box now belongs to the registry row, which is empty. Had it been refilled while the C
    // row was still selected, the empty text would have been stored there and the mapping lost.
    EXPECT_EQ(host_.rows().first(), "C: (NTFS)=Z:\\C");
}

TEST_F(MappingsTest, BrowsingForTheDestination) {
    PolicyEditor::FillMappings("", "00200000000000000000000000", "", "C:\\>X:\\C|", host_.mappings);
    host_.show();
    PolicyEditor::MappingsClick("krb", "kra", &host_);
    // The browser starts at the row's destination, for that row, in its
    // mapping mode; Cancel changes nothing, OK takes the path it chose.
    QStringList handedOver;
    bool accept = false;
    // Runs in place of the modal browser. It writes a new path even when it is going to cancel, so
    // a caller that looked only at BrowsePath and not at the result would fail the check after the
    // first call.
    person_.onDialog = [&](QDialog&) {
        handedOver << Holdfast::BrowsePath + u' ' + Holdfast::BrowseTarget + u' ' + Holdfast::PauseWaitMode;
        Holdfast::BrowsePath = "Y:\\new";
        Holdfast::DialogOK = accept;
        return int(accept ? QDialog::Accepted : QDialog::Rejected);
    };
    PolicyEditor::BrowseMapping(&host_);
    EXPECT_EQ(host_.rows().first(), "C: (NTFS)=X:\\C");
    accept = true;
    PolicyEditor::BrowseMapping(&host_);
    // The second run starts at "X:\C" again and not at the refused "Y:\new", so the start path is
    // taken from the row each time.
    EXPECT_EQ(handedOver, (QStringList{"X:\\C C: (NTFS) map", "X:\\C C: (NTFS) map"}));
    EXPECT_EQ(host_.map->text(), "Y:\\new");
    EXPECT_EQ(host_.map->property("Tag").toString(), "Y:\\new");
    // Setting the box is enough to update the row, through the same textChanged connection that
    // typing uses.
    EXPECT_EQ(host_.rows().first(), "C: (NTFS)=Y:\\new");
    EXPECT_TRUE(host_.remove->isEnabled());
}

// The edited policy is p1 throughout. Alone in its group it cannot move, at the top it can only go
// down and at the bottom only up.
TEST_F(MappingsTest, PriorityList) {
    host_.show();
    Policy policy;
    policy.name = "p1";
    host_.policy = &policy;
    struct Case {
        QStringList group;
        bool up, down;
    } const cases[] = {
        {{"p1"}, false, false},
        {{"p1", "p2", "p3"}, false, true},
        {{"p0", "p1"}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.group.join(",").toStdString());
        policy.group = c.group;
        // Passed by reference and filled by the call; -1 shows that it was really written.
        int count = -1;
        PolicyEditor::FillPriorityList(&host_, &policy, false, count);
        EXPECT_EQ(count, c.group.size());
        EXPECT_EQ(host_.order(), c.group);
        // The edited policy's row is made current, and the move buttons take their state from its
        // position.
        EXPECT_EQ(host_.policies->currentItem()->text(0), "p1");
        EXPECT_EQ(host_.up->isEnabled(), c.up);
        EXPECT_EQ(host_.down->isEnabled(), c.down);
    }

    // Two moves down put p1 at the bottom, in the list and in the policy's
    // order, and turn Move Down off; the log names each move.
    policy.group = {"p1", "p2", "p3"};
    int count = 3;
    PolicyEditor::FillPriorityList(&host_, &policy, false, count);
    // Starting from p1, p2, p3 the first click gives p2, p1, p3 and the second p2, p3, p1. p1
    // stays selected as it moves, otherwise the second click would move p2 back down.
    const QStringList log = logOf([&] {
        QTest::mouseClick(host_.down, Qt::LeftButton);
        QTest::mouseClick(host_.down, Qt::LeftButton);
    });
    EXPECT_TRUE(log.contains("Policy(1/3) Down")) << log.join("|").toStdString();
    EXPECT_TRUE(log.contains("Policy(2/3) Down"));
    EXPECT_TRUE(log.contains("PolicyDown enabled is False"));
    EXPECT_EQ(host_.order(), (QStringList{"p2", "p3", "p1"}));
    // The list and the policy's group are changed separately, so they are compared after each move
    // to show that they stay in step.
    EXPECT_EQ(policy.group, host_.order());
    EXPECT_FALSE(host_.down->isEnabled());
    EXPECT_TRUE(host_.up->isEnabled());
    QTest::mouseClick(host_.up, Qt::LeftButton);
    EXPECT_EQ(policy.group, (QStringList{"p2", "p1", "p3"}));
    EXPECT_EQ(host_.order(), policy.group);

    // A rename touches the first row of that exact name only.
    PolicyEditor::RenamePriorityEntry(&host_, "P3", "x");
    PolicyEditor::RenamePriorityEntry(&host_, "p3", "p3 renamed");
    EXPECT_EQ(host_.order(), (QStringList{"p2", "p1", "p3 renamed"}));
}

}  // namespace

#include "mappings_test.moc"
