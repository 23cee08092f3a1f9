/*
 * Runs the window in which files are picked on behalf of a wizard, from layout to navigation.
 * SetMode comes before use, because Owner and Mode decide which controls show, which rules form is
 * used and who gets the clicks. The selection lives in the rules list of frmRules: Next checks its
 * size there, and the file list is refreshed when it was edited or cleared. The date and
 * deleted-files handlers hold a busy flag while they work, so that a click arriving meanwhile is
 * dropped. The date itself travels in the Tag property of txtRestoreDateTime.
 */
#include "console/policies/frmsizer.h"
#include "console/frmcalendar.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDateTime>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <memory>

#include "ax/axlvw.h"
#include "ax/axtvw.h"
#include "console/consoleseam.h"
#include "console/frmshell.h"
#include "console/holdfast.h"
#include "console/policies/frmrules.h"
#include "console/policies/policyeditor.h"
#include "terminal/uiseam.h"

namespace {

QPointer<frmSizer> instance;
constexpr short kUsageFiles = 8;
constexpr short kUsageCatalogFiles = 22;
// In twips, unlike the pixel sizes used to build the window: at 15 twips to the pixel, 7245 is 483
// pixels.
constexpr int kMinWidth = 7245;
constexpr int kMinHeight = 4000;

// Twips to pixels, rounded toward zero: at 15 to the pixel, 500 gives 33. The lower bound of 1
// prevents a division by zero.
int pxX(int twips) { return twips / std::max<int>(1, Holdfast::TwipsPerPixelX); }
int pxY(int twips) { return twips / std::max<int>(1, Holdfast::TwipsPerPixelY); }

void helpIds(frmSizer* w, int files, int tree, int next, int cancel) {
    w->KRFiles->setProperty("WhatsThisHelpID", files);
    w->KRTree->setProperty("WhatsThisHelpID", tree);
    w->cmdNav[2]->setProperty("WhatsThisHelpID", next);
    w->cmdNav[0]->setProperty("WhatsThisHelpID", cancel);
}

// The rule set the rules dialog edits: a new object, ours.
std::unique_ptr<QObject> selection() {
    // Instance rather than Get, so that asking for the rules does not create the dialog. Without
    // one the result is null and cmdNav_Click skips the size check.
    frmRules* rules = frmRules::Instance();
    return std::unique_ptr<QObject>(rules ? rules->KRRules->Context() : nullptr);
}

}  // namespace

frmSizer::frmSizer(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("frmSizer"));
    build();
    // Load.
    if (frmShell* shell = frmShell::Instance()) setWindowIcon(shell->windowIcon());
    // Needs build to have run, since that fills picRules.
    for (QFrame* pane : picRules) pane->setFrameShape(QFrame::NoFrame);
}

frmSizer::~frmSizer() = default;

frmSizer* frmSizer::Get(QWidget* owner) {
    if (!instance) instance = new frmSizer(owner);
    return instance;
}

frmSizer* frmSizer::Instance() { return instance; }

// Null in mode "restore"; otherwise this creates the rules dialog if there is none yet.
QWidget* frmSizer::rulesForm() const { return Mode == QStringLiteral("restore") ? nullptr : frmRules::Get(Owner); }

// Meant for one call on a new window: the panes are moved relative to where they stand, and hidden
// controls are not shown again, so a second call would shift the panes once more.
void frmSizer::SetMode(QWidget* owner, const QString& mode) {
    Owner = owner;
    Mode = mode;
    if (mode == QStringLiteral("backup")) {
        KRFiles->setUsage(kUsageFiles);
        helpIds(this, 10111, 10110, 10069, 10070);
        for (QWidget* w : std::initializer_list<QWidget*>{chkRestoreDateTime, txtRestoreDateTime, cmdRestoreDateTime, chkShowDeleted,
                                                          picRules[1]})
            w->hide();
        lblSelectFiles[0]->setText(Holdfast::ReplaceWord(lblSelectFiles[0]->text(), QStringLiteral("backup"), QStringLiteral("XXX")));
        lblSelectFiles[1]->hide();
        // The panes move up into the band of the hidden date controls. At 15 twips to the pixel, y
        // goes from 88 to 55 and the height from 200 to 230. The file pane copies the tree pane's
        // new values, so the tree pane must go first.
        picTree->setGeometry(picTree->x(), picTree->y() - pxY(500), picTree->width(), picTree->height() + pxY(450));
        picFiles->setGeometry(picFiles->x(), picTree->y(), picFiles->width(), picTree->height());
    } else if (mode == QStringLiteral("restore")) {
        KRFiles->setUsage(kUsageCatalogFiles);
        helpIds(this, 10763, 10764, 10726, 10727);
        lblSelectFiles[0]->hide();
        picRules[0]->hide();
    }
}

void frmSizer::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    // The strip is placed before Form_Resize, which measures upward from its top edge.
    picNav->setGeometry(0, height() - picNav->height(), width(), picNav->height());
    picNav_Resize();
    Form_Resize();
}

void frmSizer::Form_Resize() {
    if (!Holdfast::KeepMinSize(this, kMinWidth, kMinHeight)) return;
    for (QLabel* l : lblSelectFiles) l->resize(width() - 10, l->height());
    // The button pane sits at the lower right and the rest is placed from it. At 520 by 360 the
    // strip starts at 320, so this 172 by 30 pane lands at 348, 286; the backup legend, 260 wide,
    // then starts at 88.
    picRules[2]->move(width() - picRules[2]->width(), picNav->y() - picRules[2]->height() - 4);
    QFrame* legend = Mode == QStringLiteral("backup") ? picRules[0] : picRules[1];
    legend->move(picRules[2]->x() - legend->width(), picRules[2]->y());
    // Both panes share the same top edge, so one height serves both. It is held at 0 or more for a
    // very low window.
    picTree->resize(picTree->width(), std::max(0, picRules[2]->y() - 8 - picFiles->y()));
    picFiles->resize(picFiles->width(), picTree->height());
    chkShowDeleted->move(picTree->x(), picRules[2]->y() + 8);
    // Up to here the panes have changed in height alone; sharing out the width is left to
    // LayoutSplitter, which is given the window width in twips.
    PolicyEditor::LayoutSplitter(this, width() * Holdfast::TwipsPerPixelX);
}

// Places the buttons from the right, each measured from its neighbour: at width 520 Cancel stands
// at 428, Next at 336 and Back, touching Next, at 256. The two lines, one pixel apart, look like a
// single engraved rule.
void frmSizer::picNav_Resize() {
    const int right = picNav->width() - 9;
    const int left = pxX(105);
    Line1[1]->setGeometry(left, 0, std::max(0, right - left), 1);
    Line1[0]->setGeometry(left, 1, std::max(0, right - left), 1);
    const int top = (picNav->height() - cmdNav[0]->height()) / 2 + 1;
    cmdNav[0]->move(picNav->width() - cmdNav[0]->width() - 12, top);
    cmdNav[2]->move(cmdNav[0]->x() - cmdNav[2]->width() - 12, top);
    cmdNav[1]->move(cmdNav[2]->x() - cmdNav[1]->width(), top);
}

void frmSizer::cmdNav_Click(int index) {
    if (index == 2) {
        const std::unique_ptr<QObject> rules = selection();
        // Starts as true, so Next goes through when there is no rules dialog to ask.
        bool fits = true;
        if (rules) QMetaObject::invokeMethod(rules.get(), "CheckSize", Q_RETURN_ARG(bool, fits));
        if (!fits) {
            Holdfast::SetBusyNav(this, true);
            // A selection that fails the check is dropped whole, and the refresh redraws the marks
            // to match. Next stays off until a change in the file list finds a rule again, and the
            // owner does not hear of the click.
            QMetaObject::invokeMethod(rules.get(), "Clear");
            KRFiles->Refresh();
            Holdfast::SetBusyNav(this, false);
            cmdNav[2]->setEnabled(false);
            return;
        }
    }
    // Called by name, so the wizard must expose cmdNav_Click(int) to Qt's meta-object system.
    // Owner turns null when the wizard is destroyed, and the click then does nothing.
    if (Owner) QMetaObject::invokeMethod(Owner, "cmdNav_Click", Q_ARG(int, index));
}

void frmSizer::cmdEditRules_Click() {
    frmRules* rules = frmRules::Get(Owner);
    // A shared flag, cleared before the dialog runs so that a value left by an earlier dialog is
    // not taken for OK below.
    Holdfast::DialogOK = false;
    Holdfast::SetDirty(rules, false);
    PolicyEditor::EnableRuleButtons(rules);
    if (Mode == QStringLiteral("restore")) Holdfast::CurrentPolicy.reset();
    // Must come before the dialog is shown: Cancel puts back the rules held at this moment.
    rules->Setup();
    UiSeam().RunDialog(*rules);
    if (Holdfast::DialogOK) {
        Holdfast::SetBusyNav(this, true);
        KRFiles->Refresh();
        Holdfast::SetBusyNav(this, false);
    }
}

namespace {

void unify(QWidget* owner, bool now) {
    if (owner) QMetaObject::invokeMethod(owner, "UnifyDateTimes", Q_ARG(bool, now));
}

void enableDate(frmSizer* w, bool on) {
    w->txtRestoreDateTime->setEnabled(on);
    QPalette colours = w->txtRestoreDateTime->palette();
    colours.setColor(QPalette::Base, on ? QColor(255, 255, 255) : w->palette().color(QPalette::Window));
    w->txtRestoreDateTime->setPalette(colours);
    w->cmdRestoreDateTime->setEnabled(on);
}

}  // namespace

void frmSizer::chkRestoreDateTime_Click() {
    // SetBusy returns true if the window was busy already. The early return leaves the flag alone,
    // because it belongs to the handler still running.
    if (Holdfast::SetBusy(this, true)) return;
    if (!chkRestoreDateTime->isChecked()) {
        // The wizard shows the present files; the box keeps the former
        // date, so checking it again offers that one.
        const QString kept = txtRestoreDateTime->property("Tag").toString();
        txtRestoreDateTime->setProperty("Tag", QDateTime::currentDateTime().toString(Qt::ISODate));
        unify(Owner, true);
        txtRestoreDateTime->setProperty("Tag", kept);
        enableDate(this, false);
    } else {
        unify(Owner, false);
        enableDate(this, true);
    }
    Holdfast::SetBusy(this, false);
}

void frmSizer::cmdRestoreDateTime_Click() {
    if (Holdfast::SetBusy(this, true)) return;
    const QString kept = txtRestoreDateTime->property("Tag").toString();
    frmCalendar::Pick(txtRestoreDateTime);
    // The wizard is told when the date really changed and the calendar was confirmed; picking the
    // same date again costs no new listing.
    if (txtRestoreDateTime->property("Tag").toString() != kept && Holdfast::DialogOK) unify(Owner, false);
    Holdfast::SetBusy(this, false);
}

void frmSizer::chkShowDeleted_Click() {
    if (Holdfast::SetBusy(this, true)) return;
    chkShowDeleted->setEnabled(false);
    const bool show = chkShowDeleted->isChecked();
    KRTree->setShowDeleted(show);
    KRFiles->setShowDeleted(show);
    // The tree looks up the list's folder first, then the list takes the path of the node the tree
    // holds, so both show the same folder after the switch.
    KRTree->Select(KRFiles->Path());
    KRFiles->setPath(KRTree->NodePath());
    chkShowDeleted->setEnabled(true);
    Holdfast::SetBusy(this, false);
}

void frmSizer::closeEvent(QCloseEvent* event) {
    // A close during a listing waits for the listing to stop.
    if (!PolicyEditor::StopListing(QStringLiteral("Form_Unload"), this, nullptr)) {
        event->ignore();
        return;
    }
    event->accept();
    // Ends the dialog directly. Going through reject would press Cancel and send the click to the
    // wizard.
    done(QDialog::Rejected);
}

// Escape presses Cancel.
void frmSizer::reject() { cmdNav[0]->click(); }
