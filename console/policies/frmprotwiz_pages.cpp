// The wizard's pages between the data and the summary: the default
// replica path (page 2) and the mapping page's controls (page 3), the
// Database Option (page 7), the schedule (page 8), the job options button
// of the names page and the priority page's controls (page 10); the new
// policy object made in the console to rank it among the pair's others.
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>

#include <algorithm>
#include <memory>

#include "ax/axsch.h"
#include "console/frmbrowse.h"
#include "console/frmpausewait.h"
#include "console/holdfast.h"
#include "console/policies/formbuild.h"
#include "console/policies/frmoptions.h"
#include "console/policies/frmprotwiz.h"
#include "console/policies/policyeditor.h"
#include "terminal/uiseam.h"

namespace {

using PolicyEditor::ArrayName;
using PolicyEditor::Control;

// Pages 2, 3, 7 and 8 lay out their controls from x 140 over a width of 368, and right-aligned
// buttons count back from kLeft + kWidth: a button 100 wide starts at 408 and ends at 508.
constexpr int kLeft = 140;
constexpr int kWidth = 368;
// These values go into the destStore argument of CreateEmptyPolicy. The first backup option (index
// 0) selects kHXStore and the other selects kNTStore.
constexpr int kNTStore = 1;
constexpr int kHXStore = 2;
constexpr int kStyleExclamation = 48;

template <class T>
T* place(T* control, const QRect& at) {
    // The explicit show matters because Qt keeps a child hidden when it is created after its
    // parent became visible. Returning the control lets callers chain a setter such as setWordWrap
    // onto the placement.
    control->setGeometry(at);
    control->show();
    return control;
}

template <class T>
T* make(QWidget* parent, const QString& name, const QRect& at, const QString& text = QString()) {
    // The parent owns the new widget. The two requires tests are settled at compile time, so one
    // template serves buttons, check boxes, trees and the schedule grid, and skips a setter that
    // the type lacks.
    auto* control = FormBuild::named(new T(parent), name);
    if constexpr (requires { control->setText(text); })
        if (!text.isEmpty()) control->setText(text);
    // Push buttons in a Qt dialog are auto-default, so Enter would press whichever one has the
    // focus. Turning that off leaves Enter to the dialog's default button.
    if constexpr (requires { control->setAutoDefault(false); }) control->setAutoDefault(false);
    return place(control, at);
}

QLabel* label(QWidget* parent, const QString& name, const QString& text, const QRect& at) {
    return place(FormBuild::label(parent, name, text, at), at);
}

// A null server gives an empty name, so callers can pass a pointer that was never resolved.
QString nameOf(const QObject* server) { return server ? server->property("Name").toString() : QString(); }

// A legend sample of the schedule grid: a period that runs is drawn
// inverted over the grid's white, one that does not is left white.
class Legend : public QWidget {
public:
    Legend(QWidget* parent, bool run) : QWidget(parent), run_(run) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(QRect(0, 0, width(), height()), run_ ? Qt::black : Qt::white);
        p.setPen(palette().color(QPalette::Dark));
        // drawRect with a one-pixel pen covers one pixel more than the given width and height.
        // Taking one off keeps the right and bottom edges of a 14 by 14 sample inside the widget.
        p.drawRect(QRect(0, 0, width() - 1, height() - 1));
    }

private:
    bool run_;
};

// The backup system stands in as the console's server while a browse
// runs, without the console owning it.
class ServerStandIn {
public:
    // The reference made here has a deleter that does nothing, so dropping it never deletes the
    // server, which must outlive this object. The earlier reference is kept first and put back by
    // the destructor, however the scope is left.
    explicit ServerStandIn(QObject* server) : kept_(Holdfast::CurrentServer) {
        Holdfast::CurrentServer = Holdfast::ServerRef(server, [](QObject*) {});
    }
    ~ServerStandIn() { Holdfast::CurrentServer = kept_; }

private:
    Holdfast::ServerRef kept_;
};

}  // namespace

// Controls fetched with Control<T> must already exist, as must the frames in fraStep; here they
// are only placed and wired. Those built by make and label are new children of their page, found
// later by the object names given here.
void frmProtWiz::buildOptionPages() {
    // Page 2: the default replica path.
    QWidget* p2 = fraStep[2];
    place(Control<QLabel>(this, QStringLiteral("lblDefMapping")), QRect(kLeft, 24, kWidth, 64))->setWordWrap(true);
    auto* path = place(Control<QLineEdit>(this, QStringLiteral("txtDefaultPath")), QRect(kLeft, 118, kWidth - 110, 22));
    label(p2, QStringLiteral("lblDefPath"), QStringLiteral("&Default replica path:"), QRect(kLeft, 98, kWidth, 18))->setBuddy(path);
    auto* browse = make<QPushButton>(p2, QStringLiteral("cmdDefaultBrowse"), QRect(kLeft + kWidth - 100, 116, 100, 26),
                                     QStringLiteral("B&rowse..."));
    label(p2, QStringLiteral("lblDefTip"),
          QStringLiteral("Tip: This location can be overridden for each source system you set up, on a volume by volume basis."),
          QRect(kLeft, 170, kWidth, 40));
    // textChanged also fires for setText, so the mappings are dropped when EnterOptionPage fills
    // in the prefix or a browse returns another folder, not just when the user types.
    connect(path, &QLineEdit::textChanged, this, [this] { Control<QTreeWidget>(this, QStringLiteral("lvwMappings"))->clear(); });
    connect(browse, &QPushButton::clicked, this, [this] { cmdDefaultBrowse_Click(); });

    // Page 3: the mappings (their editing is wired with the mapping logic).
    QWidget* p3 = fraStep[3];
    place(Control<QLabel>(this, QStringLiteral("lblMapping")), QRect(kLeft, 24, kWidth, 50))->setWordWrap(true);
    auto* mappings = place(Control<QTreeWidget>(this, QStringLiteral("lvwMappings")), QRect(kLeft, 78, kWidth, 100));
    mappings->setRootIsDecorated(false);
    mappings->setHeaderLabels({QStringLiteral("Source"), QStringLiteral("Target")});
    mappings->setColumnWidth(0, 110);
    label(p3, QStringLiteral("lblMap"), QStringLiteral("Data from XXX on YYY will be stored on ZZZ at:"), QRect(kLeft, 184, kWidth, 32));
    place(Control<QLineEdit>(this, QStringLiteral("txtMap")), QRect(kLeft, 218, kWidth, 22));
    make<QPushButton>(p3, QStringLiteral("cmdMapBrowse"), QRect(kLeft + kWidth - 208, 246, 100, 26), QStringLiteral("B&rowse..."));
    make<QPushButton>(p3, QStringLiteral("cmdMapDelete"), QRect(kLeft + kWidth - 100, 246, 100, 26), QStringLiteral("&Delete"));
    label(p3, QStringLiteral("lblMapHint"), QStringLiteral("To change these mappings, click on a mapping in the box and then click on Browse."),
          QRect(kLeft, 278, kWidth, 34));

    // Page 7: the Database Option.
    QWidget* p7 = fraStep[7];
    label(p7, QStringLiteral("lblDBQuestion"), QStringLiteral("Do you want to enable the Database Option for this policy?"),
          QRect(kLeft, 24, kWidth, 20));
    label(p7, QStringLiteral("lblDBExplain"),
          QStringLiteral("The Database Option will group together the files you have selected to ensure that a consistent image "
                         "of the data is backed up."),
          QRect(kLeft, 50, kWidth, 50));
    label(p7, QStringLiteral("lblDBKinds"), QStringLiteral("Enable this option to back up:"), QRect(kLeft, 104, kWidth, 18));
    const char* const kinds[] = {"* Databases", "* Messaging", "* Applications"};
    // The rows are 18 apart, so the three labels land at y 124, 142 and 160, above the check box
    // at 196.
    for (int i = 0; i < 3; ++i)
        label(p7, ArrayName(QStringLiteral("lblDBKind"), i), QString::fromLatin1(kinds[i]), QRect(kLeft + 12, 124 + 18 * i, kWidth - 12, 18));
    auto* grouped = make<QCheckBox>(p7, QStringLiteral("chkGrouped"), QRect(kLeft, 196, kWidth, 22), QStringLiteral("&Enable the Database Option"));
    auto* advanced = place(Control<QPushButton>(this, QStringLiteral("cmdAdvDBOpt")), QRect(kLeft, 226, 100, 26));
    advanced->setText(QStringLiteral("&Advanced..."));
    advanced->setToolTip(QStringLiteral("Advanced database options"));
    advanced->setAutoDefault(false);
    // toggled is emitted for changes made in code as well as for clicks, so the button follows the
    // box either way.
    connect(grouped, &QCheckBox::toggled, this, [advanced](bool on) { advanced->setEnabled(on); });
    connect(advanced, &QPushButton::clicked, this, [this] { UiSeam().RunDialog(*frmAdvDBOpt::Get(this)); });

    // Page 8: the schedule.
    QWidget* p8 = fraStep[8];
    place(Control<QLabel>(this, QStringLiteral("lblSched")), QRect(kLeft, 24, kWidth, 20))->setWordWrap(true);
    auto* grid = make<CAxSch>(p8, QStringLiteral("KRSched"), QRect(kLeft, 48, kWidth, 170));
    grid->setToolTip(QStringLiteral("When the replication runs"));
    label(p8, QStringLiteral("lblIntervals"), QStringLiteral("( Intervals: 7x24)"), QRect(kLeft, 222, kWidth, 18));
    place(FormBuild::named(new Legend(p8, false), QStringLiteral("picNoRun")), QRect(kLeft, 246, 14, 14));
    label(p8, QStringLiteral("lblNoRun"), QStringLiteral("Do not run job"), QRect(kLeft + 20, 245, 110, 18));
    place(FormBuild::named(new Legend(p8, true), QStringLiteral("picRun")), QRect(kLeft, 266, 14, 14));
    label(p8, QStringLiteral("lblRun"), QStringLiteral("Run job"), QRect(kLeft + 20, 265, 110, 18));
    const char* const schedButtons[][2] = {{"cmdSetSched", "&Set All"}, {"cmdClearSched", "&Clear All"}, {"cmdSchedOpts", "&Options..."}};
    QPushButton* sched[3] = {};
    // Each button is 74 wide on a step of 78, which puts them at x 280, 358 and 436 with a gap of
    // 4. The order of the table must match the connections below, which address the buttons by
    // index.
    for (int i = 0; i < 3; ++i)
        sched[i] = make<QPushButton>(p8, QString::fromLatin1(schedButtons[i][0]), QRect(kLeft + 140 + 78 * i, 250, 74, 26),
                                     QString::fromLatin1(schedButtons[i][1]));
    connect(grid, &CAxSch::Click, this, [this] { PolicyEditor::ShowIntervals(this); });
    connect(sched[0], &QPushButton::clicked, this, [this] { cmdSetSched_Click(); });
    connect(sched[1], &QPushButton::clicked, this, [this] { PolicyEditor::ClearSchedule(this); });
    connect(sched[2], &QPushButton::clicked, this, [this] { cmdSchedOpts_Click(); });

    // Page 9's job options.
    connect(Control<QPushButton>(this, QStringLiteral("cmdJobOptions")), &QPushButton::clicked, this, [this] {
        // The dialog lives on the stack, so each click starts a fresh one and it is destroyed as
        // soon as the modal run returns.
        frmJobOptions dialog(this);
        UiSeam().RunDialog(dialog);
    });

    // Page 10: the priority.
    auto* group = Control<QFrame>(this, QStringLiteral("fraLV"), 10);
    place(Control<QLabel>(this, QStringLiteral("lblPriority"), 0), QRect(0, 0, kWidth, 70))->setWordWrap(true);
    label(group, ArrayName(QStringLiteral("lblPriority"), 1),
          QStringLiteral("Tip:  Make the full system policy the lowest priority policy (at the bottom of the list) and the database "
                         "and application policies the highest priority (at the top of the list)."),
          QRect(0, 72, kWidth, 56));
    auto* policies = make<QTreeWidget>(group, QStringLiteral("lvwPolicies"), QRect(0, 132, kWidth - 110, 130));
    policies->setRootIsDecorated(false);
    policies->setHeaderLabels({QStringLiteral("Policy")});
    make<QPushButton>(group, QStringLiteral("cmdPolicyUp"), QRect(kWidth - 100, 132, 100, 26), QStringLiteral("Move &Up"));
    make<QPushButton>(group, QStringLiteral("cmdPolicyDown"), QRect(kWidth - 100, 164, 100, 26), QStringLiteral("Move &Down"));
}

// Prepares a page just before it is shown; pages other than 2 and 8 need nothing here. Page 2
// reads a property of TargetServer without a null test, so the systems page must have resolved the
// servers first.
void frmProtWiz::EnterOptionPage(int16_t page) {
    if (page == 2) {
        Holdfast::SetBusyNav(this, true);
        auto* path = Control<QLineEdit>(this, QStringLiteral("txtDefaultPath"));
        // The server's prefix is offered only when the box is empty, so a path the user typed
        // survives going back and forth. ResetPolicySettings empties the box, which lets a new
        // target's prefix in.
        if (path->text().isEmpty()) path->setText(TargetServer->property("DriveMappingPrefix").toString());
        // The text is rebuilt from the template on each entry, because the label itself has no XXX
        // left after the first replacement and could not take the name of another target.
        Control<QLabel>(this, QStringLiteral("lblDefMapping"))
            ->setText(Holdfast::ReplaceWord(DefMappingTemplate, nameOf(TargetServer.get()), QStringLiteral("XXX")));
        Holdfast::SetBusyNav(this, false);
    } else if (page == 8 && !SchedPrepared) {
        auto* grid = Control<CAxSch>(this, QStringLiteral("KRSched"));
        // Each of the seven days gets 24 marks, one per hour, 168 in all. SchedPrepared then
        // protects the user's own edits on later visits, until ResetPolicySettings clears it.
        for (short day = 0; day < 7; ++day) grid->setDaySchedule(day, QString(24, u'1'));
        grid->Refresh();
        PolicyEditor::ShowIntervals(this);
        SchedPrepared = true;
    }
}

// Returns the page to show next: 8 keeps the user here, 9 moves on. The refusal needs a full grid
// (Intervals gives -1) together with job type 3 and interval -1; any other combination passes.
int16_t frmProtWiz::LeaveSchedulePage() {
    const auto& o = PolicyEditor::WizardOptions;
    if (Control<CAxSch>(this, QStringLiteral("KRSched"))->Intervals() == -1 && o.JobType == 3 && o.Interval == -1) {
        Holdfast::MsgBox(this, QStringLiteral("A 7 x 24 schedule is not allowed with the Run Once schedule option"), kStyleExclamation);
        return 8;
    }
    return 9;
}

void frmProtWiz::cmdSetSched_Click() {
    const auto& o = PolicyEditor::WizardOptions;
    // The test runs before the grid is touched, so a refusal leaves the schedule as it was.
    // LeaveSchedulePage repeats it because the grid can be full without this button:
    // EnterOptionPage starts it that way.
    if (o.JobType == 3 && o.Interval == -1) {
        Holdfast::MsgBox(this, QStringLiteral("Not allowed with the Run Once schedule option"), kStyleExclamation);
        return;
    }
    PolicyEditor::FillSchedule(this);
}

void frmProtWiz::cmdSchedOpts_Click() {
    // The count is stored before the options dialog is constructed, so the shared value matches
    // the grid while that dialog runs.
    PolicyEditor::SchedIntervals = Control<CAxSch>(this, QStringLiteral("KRSched"))->Intervals();
    frmSchedOptions dialog(this);
    UiSeam().RunDialog(dialog);
}

void frmProtWiz::ComputeMappingRoot() {
    MappingRoot = Control<QLineEdit>(this, QStringLiteral("txtDefaultPath"))->text();
    if (!MappingRoot.endsWith(u'\\')) MappingRoot += u'\\';
    MappingRoot += nameOf(SourceServer.get());
}

void frmProtWiz::cmdDefaultBrowse_Click() {
    {
        const ServerStandIn standIn(TargetServer.get());
        auto* path = Control<QLineEdit>(this, QStringLiteral("txtDefaultPath"));
        // The browse dialog is driven through shared Holdfast variables. DialogOK is cleared first
        // so that a true left by an earlier dialog is not taken for a choice made in this one.
        Holdfast::DialogOK = false;
        Holdfast::BrowseTarget.clear();
        Holdfast::PauseWaitMode = QStringLiteral("map");
        Holdfast::BrowsePath = path->text();
        frmBrowse::Browse(this);
        if (Holdfast::DialogOK) path->setText(Holdfast::BrowsePath);
    }
    ComputeMappingRoot();
}

// Does nothing without a pair or when a new policy already exists, so the type, name and store of
// the first successful call hold until ResetPolicySettings drops the object.
void frmProtWiz::MakeEmptyPolicy(int16_t jobType, const QString& name) {
    if (!Pair || NewPolicy) return;
    QObject* made = nullptr;
    // invokeMethod matches arguments by type name, hence the explicit short conversions. If the
    // call fails, made stays null and NewPolicy stays empty.
    QMetaObject::invokeMethod(Pair.get(), "CreateEmptyPolicy", Q_RETURN_ARG(QObject*, made), Q_ARG(QString, name),
                              Q_ARG(short, jobType), Q_ARG(short, short(optBackup[0]->isChecked() ? kHXStore : kNTStore)));
    NewPolicy.reset(made);
}

int16_t frmProtWiz::PolicyGroupSize() {
    // A negative GroupSize means not yet worked out, the state ResetPolicySettings sets. Without a
    // pair the new policy stands alone and the answer is 1; otherwise the policy object is created
    // as a side effect and asked for its group.
    if (GroupSize >= 0) return GroupSize;
    if (!Pair) {
        GroupSize = 1;
        return GroupSize;
    }
    MakeEmptyPolicy(PolicyEditor::WizardOptions.JobType, Control<QLineEdit>(this, QStringLiteral("txtPolicyName"), 0)->text());
    // The size stays 0 when no policy could be made or the call fails. The clamp below turns 40000
    // into 32767; a plain 16-bit conversion would give -25536, which the test at the top would
    // read as not worked out.
    int size = 0;
    if (NewPolicy)
        QMetaObject::invokeMethod(NewPolicy.get(), "GroupSize", Q_RETURN_ARG(int, size),
                                  Q_ARG(bool, Control<QRadioButton>(this, QStringLiteral("optInfo"), 1)->isChecked()));
    // A group beyond what 16 bits count is still a group to rank in.
    GroupSize = int16_t(std::clamp(size, 0, 32767));
    return GroupSize;
}
