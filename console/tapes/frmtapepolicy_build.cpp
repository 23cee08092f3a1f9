// The tape policy dialog's controls: two pages on a tab strip, each a
// borderless frame at the strip's client area; the page not shown lies
// out of view and disabled.
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcut>
#include <QTabBar>
#include <QSignalBlocker>
#include <QTimer>

#include "console/consoleseam.h"
#include "console/holdfast.h"
#include "console/policies/formbuild.h"
#include "console/tapes/frmtapepolicy.h"

using FormBuild::label;
using FormBuild::named;

namespace {

constexpr int kWidth = 470, kPageTop = 34, kPageWidth = 454, kPageHeight = 420;

// Builds an object name with its index, such as "txtDays(2)" for the offsite days box.
QString arrayName(const char* name, int index) { return QString::fromLatin1(name) + u'(' + QString::number(index) + u')'; }

QPushButton* button(QWidget* parent, const char* name, const char* text, const QRect& at) {
    auto* b = named(new QPushButton(QString::fromLatin1(text), parent), QString::fromLatin1(name));
    // Push buttons in a QDialog are auto-default unless told otherwise, and one with the focus
    // would then take Enter away from OK.
    b->setAutoDefault(false);
    b->setGeometry(at);
    return b;
}

}  // namespace

// Only creates the controls; the values come from Form_Load, which Show calls before running the
// dialog. The shortcut is a child of the dialog and goes away with it.
frmTapePolicy::frmTapePolicy(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("frmTapePolicy"));
    setWindowTitle(QStringLiteral("Tape Inventory Properties"));
    setProperty("HelpContextID", 516);
    build();
    new QShortcut(QKeySequence(Qt::Key_F1), this, [this] { Holdfast::ShowFormHelp(this); });
}

void frmTapePolicy::build() {
    TabStrip1 = named(new QTabBar(this), QStringLiteral("TabStrip1"));
    // The designed caption doubles its ampersand so that it shows as one.
    TabStrip1->addTab(QStringLiteral("Tape Generation && Rotation"));
    TabStrip1->addTab(QStringLiteral("Overwrite"));
    // Starting at 8 and 26 high, the strip ends at 34, exactly where the page frames begin.
    TabStrip1->setGeometry(8, 8, kPageWidth, kPageTop - 8);
    TabStrip1->setDrawBase(true);
    for (int page = 0; page < 2; ++page) {
        fraArray[size_t(page)] = named(new QFrame(this), arrayName("fraArray", page));
        // Both frames start on the same spot; Form_Load then moves page 1 out of view and disables
        // it.
        fraArray[size_t(page)]->setGeometry(8, kPageTop, kPageWidth, kPageHeight);
    }
    buildPage0(fraArray[0]);
    QFrame* page1 = fraArray[1];
    Label3 = label(page1, QStringLiteral("Label3"),
                   QStringLiteral("These settings control how Quillbank will handle tapes that contain data from other "
                                  "systems. Quillbank will automatically overwrite the tapes that are checked below."),
                   QRect(10, 10, 434, 48));
    chkUnknownHX = named(new QCheckBox(QStringLiteral("Overwrite tapes from other &Quillbank systems"), page1),
                         QStringLiteral("chkUnknownHX"));
    chkUnknownHX->setGeometry(10, 68, 420, 22);
    chkOtherVendors = named(new QCheckBox(QStringLiteral("Overwrite tapes from other or unknown &products"), page1),
                            QStringLiteral("chkOtherVendors"));
    chkOtherVendors->setGeometry(10, 96, 420, 22);

    // The button row lies 10 below the pages, at 34 + 420 + 10 = 464, which makes the window 499
    // high. A taller page moves the buttons and the window edge along with it.
    const int y = kPageTop + kPageHeight + 10;
    cmdOk = button(this, "cmdOk", "OK", QRect(kWidth - 248, y, 75, 25));
    cmdOk->setDefault(true);
    cmdCancel = button(this, "cmdCancel", "Cancel", QRect(kWidth - 166, y, 75, 25));
    cmdApply = button(this, "cmdApply", "&Apply", QRect(kWidth - 84, y, 75, 25));
    setFixedSize(kWidth, y + 35);

    connect(cmdOk, &QPushButton::clicked, this, [this] { cmdOk_Click(); });
    connect(cmdCancel, &QPushButton::clicked, this, [this] { cmdCancel_Click(); });
    connect(cmdApply, &QPushButton::clicked, this, [this] { cmdApply_Click(); });
    // Connected after the tabs are added, because the first addTab already makes page 0 current
    // and emits this signal. The strip has changed by the time the handler runs, so a refusal has
    // to put it back; CurPage still holds the page being left.
    connect(TabStrip1, &QTabBar::currentChanged, this, [this](int index) {
        if (index < 0 || index == CurPage) return;
        if (TabStrip1_BeforeClick()) {
            // Refused: the strip goes on showing the page the user left.
            const QSignalBlocker quiet(TabStrip1);
            TabStrip1->setCurrentIndex(CurPage);
            return;
        }
        TabStrip1_Click(index);
    });
    // clicked comes from the user and not from setChecked, so filling the boxes in
    // ShowOverwriteOptions does not mark the form as changed.
    for (QCheckBox* box : {chkUnknownHX, chkOtherVendors})
        connect(box, &QCheckBox::clicked, this, [this] { Holdfast::SetDirty(this, true); });
}

// Lays out page 0. The onsite options and number rows share fraOpts, the offsite rows sit in
// fraBins, and every control made here for a bin is stored under the bin number that the other
// methods use as index.
void frmTapePolicy::buildPage0(QFrame* page) {
    Label1 = label(page, QStringLiteral("Label1"),
                   QStringLiteral("These settings specify if the Backup Service will generate offsite tapes, as well as "
                                  "how long it should keep historic onsite and offsite tapes."),
                   QRect(10, 8, 434, 34));
    chkCreate[1] = named(new QCheckBox(QStringLiteral("Keep o&nsite historic tapes"), page), arrayName("chkCreate", 1));
    chkCreate[1]->setGeometry(10, 46, 300, 22);
    fraOpts = named(new QFrame(page), QStringLiteral("fraOpts"));
    fraOpts->setGeometry(28, 70, 416, 132);
    optExpireType[0] = named(new QRadioButton(QStringLiteral("Use tape &rotation (grandfather/father/son)"), fraOpts),
                             arrayName("optExpireType", 0));
    optExpireType[0]->setGeometry(0, 0, 410, 22);
    optExpireType[1] = named(
        new QRadioButton(QStringLiteral("&Keep all onsite tapes in the tape library and reuse the oldest"), fraOpts),
        arrayName("optExpireType", 1));
    optExpireType[1]->setGeometry(0, 24, 410, 22);
    chkCreate[2] = named(new QCheckBox(QStringLiteral("Create o&ffsite tapes"), page), arrayName("chkCreate", 2));
    chkCreate[2]->setGeometry(10, 206, 300, 22);
    fraBins = named(new QFrame(page), QStringLiteral("fraBins"));
    fraBins->setGeometry(28, 230, 416, 86);

    // The labels are static: their arrays are indexed as designed, not
    // by bin.
    const struct {
        int bin;
        QFrame* frame;
        // Onsite rows start at 50 to clear the two options above them and fall at 50, 77 and 104;
        // the last box ends at 126, inside the frame's 132.
        int top;
        const char* labels[3];
        int labelIndex[3];
    } bins[] = {{1, fraOpts, 50, {"Keep &daily onsite tapes", "Keep &monthly onsite tapes", "Keep &quarterly onsite tapes"}, {1, 0, 0}},
                {2, fraBins, 0, {"Keep dail&y offsite tapes", "Keep mont&hly offsite tapes", "Keep quart&erly offsite tapes"}, {0, 1, 1}}};
    const char* const labelNames[] = {"lblKeepCurrent", "lblKeepMonthly", "lblKeepQuarterly"};
    const char* const boxNames[] = {"txtDays", "txtMonths", "txtQuarters"};
    const char* const listNames[] = {"cboDays", "cboMonths", "cboQuarters"};
    for (const auto& b : bins) {
        const size_t bin = size_t(b.bin);
        for (int row = 0; row < 3; ++row) {
            const int y = b.top + row * 27;
            auto* text = label(b.frame, arrayName(labelNames[row], b.labelIndex[row]), QString::fromLatin1(b.labels[row]),
                               QRect(0, y + 3, 200, 20));
            auto* box = named(new QLineEdit(b.frame), arrayName(boxNames[row], b.bin));
            box->setGeometry(206, y, 52, 22);
            box->installEventFilter(this);
            // The buddy lets the label's Alt shortcut put the focus in the box, so each letter has
            // to stay unique on the page.
            text->setBuddy(box);
            auto* list = named(new QComboBox(b.frame), arrayName(listNames[row], b.bin));
            list->setGeometry(264, y, 110, 22);
            (row == 0 ? txtDays : row == 1 ? txtMonths : txtQuarters)[bin] = box;
            (row == 0 ? cboDays : row == 1 ? cboMonths : cboQuarters)[bin] = list;
            // textChanged also fires for setText, so numbers filled in by ShowBinValues mark the
            // form as changed and a quarterly one refreshes the summary.
            connect(box, &QLineEdit::textChanged, this, [this, box] { boxChanged(box); });
            // activated is emitted for a choice by the user only, so fillUnits can set index 0
            // without marking a change.
            connect(list, &QComboBox::activated, this, [this] { Holdfast::SetDirty(this, true); });
        }
        connect(chkCreate[bin], &QCheckBox::clicked, this, [this, bin] { chkCreate_Click(int(bin)); });
    }
    // ShowBin clears both options for krRetainNone. With auto-exclusion on, Qt would not let the
    // selected one be unchecked, and BinExpireType would go on finding it after the check is
    // ticked again.
    for (int i = 0; i < 2; ++i) {
        // Both options may be unselected: the pair keeps its exclusion here.
        optExpireType[size_t(i)]->setAutoExclusive(false);
        connect(optExpireType[size_t(i)], &QRadioButton::clicked, this, [this, i] { optionClicked(i); });
    }
    cmdAdvanced = named(new QPushButton(QStringLiteral("Ad&vanced..."), page), QStringLiteral("cmdAdvanced"));
    cmdAdvanced->setAutoDefault(false);
    cmdAdvanced->setGeometry(10, 324, 100, 25);
    // frmRotation works on the same RotationSettings object. Numbers typed on this page but not
    // yet applied are not in it, since SaveSettings is what puts them there.
    connect(cmdAdvanced, &QPushButton::clicked, this, [this] { Holdfast::ShowForm(QStringLiteral("frmRotation"), this); });
    // Stays empty until the first ShowBin in Form_Load calls ShowSummary.
    lblSummary = label(page, QStringLiteral("lblSummary"), QString(), QRect(10, 358, 434, 56));
}

// Serves the six number boxes, which install it in buildPage0. A key whose character DigitsOnly
// sets to 0 is swallowed by returning true; keys without text, such as the arrows, pass through.
// Text pasted with the mouse does not come this way, so EntryInvalid still has to check the whole
// entry.
bool frmTapePolicy::eventFilter(QObject* watched, QEvent* event) {
    auto* box = qobject_cast<QLineEdit*>(watched);
    if (box && event->type() == QEvent::FocusIn) {
        // After the click that gave the focus has placed the caret.
        QTimer::singleShot(0, box, [box] { Holdfast::SelectAllText(box); });
    } else if (box && event->type() == QEvent::KeyPress) {
        const QString typed = static_cast<QKeyEvent*>(event)->text();
        if (!typed.isEmpty()) {
            int key = typed.at(0).unicode();
            Holdfast::DigitsOnly(key);
            if (key == 0) return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}
