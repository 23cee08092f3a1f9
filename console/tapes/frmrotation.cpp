/*
 * Lets the user choose the last day of each month and mark the four months that end a quarter.
 * Form_Load prepares month names and lengths, which FillDates needs when it reads
 * Holdfast::RotationSettings into the list and MonthEnd. CurMonth names the month the edit
 * controls act on, and Filling silences their handlers while code sets them. Edits stay in the
 * dialog until OK, when SaveDates copies them into the settings and assigns these to the current
 * server.
 */
#include "console/tapes/frmrotation.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTreeWidget>

#include <algorithm>

#include "console/holdfast.h"
#include "console/policies/formbuild.h"
#include "console/tapes/tapeax.h"
#include "console/tapes/tapeforms.h"
#include "terminal/uiseam.h"

using FormBuild::named;

namespace {

const QString kWindowSetting = QStringLiteral("Tape rotation schedule");
// Serves both as the text in the list and as a value DayText recognises.
const QString kLastDay = QStringLiteral("last day of");
// Any text in the third column marks a quarter's end; the code tests for emptiness, not for this
// word.
const QString kQuarter = QStringLiteral("Quarter");

}  // namespace

frmRotation::frmRotation(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("frmRotation"));
    setWindowTitle(QStringLiteral("Tape Rotation Schedule"));
    setProperty("HelpContextID", 517);
    Label1 = FormBuild::label(this, QStringLiteral("Label1"),
                              QStringLiteral("Define ends of months and quarters for rotating tapes."), QRect(10, 10, 430, 20));
    lvwDates = named(new QTreeWidget(this), QStringLiteral("lvwDates"));
    lvwDates->setGeometry(10, 36, 330, 250);
    lvwDates->setRootIsDecorated(false);
    lvwDates->setHeaderHidden(true);
    lvwDates->installEventFilter(this);
    Holdfast::FullRowSelect(lvwDates);
    cboMonths = named(new QComboBox(this), QStringLiteral("cboMonths"));
    cboMonths->setGeometry(352, 36, 160, 24);
    txtDay = named(new QLineEdit(this), QStringLiteral("txtDay"));
    txtDay->setGeometry(352, 70, 50, 24);
    txtDay->installEventFilter(this);
    updDay = named(new QSpinBox(this), QStringLiteral("updDay"));
    // Only the arrows show: the day box beside it holds the number.
    updDay->setGeometry(402, 70, 18, 24);
    updDay->setMinimum(1);
    updDay->setMaximum(31);
    updDay->setWrapping(false);
    updDay->setButtonSymbols(QAbstractSpinBox::UpDownArrows);
    chkQuarter = named(new QCheckBox(QStringLiteral("End of quarter"), this), QStringLiteral("chkQuarter"));
    chkQuarter->setGeometry(352, 104, 160, 22);
    cmdOk = named(new QPushButton(QStringLiteral("OK"), this), QStringLiteral("cmdOk"));
    cmdOk->setGeometry(356, 296, 75, 25);
    cmdOk->setDefault(true);
    cmdCancel = named(new QPushButton(QStringLiteral("Cancel"), this), QStringLiteral("cmdCancel"));
    cmdCancel->setGeometry(438, 296, 75, 25);
    // An auto-default button would take over the default role from OK whenever it has the focus.
    cmdCancel->setAutoDefault(false);
    setFixedSize(524, 332);

    // Rows count from 0 and months from 1, hence the + 1 here and below.
    connect(lvwDates, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* row) {
        Holdfast::LogMsg(QStringLiteral("list Click"));
        Holdfast::LogMsg(QStringLiteral("list ItemClick"));
        if (!Filling) lvwDates_ItemClick(lvwDates->indexOfTopLevelItem(row) + 1);
    });
    // The row is null when the list loses its current item, as clear() makes it do. A month that
    // is already loaded is not loaded again.
    connect(lvwDates, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* row) {
        // The keys move the selection as a click does.
        if (!Filling && row && lvwDates->indexOfTopLevelItem(row) + 1 != CurMonth) {
            Holdfast::LogMsg(QStringLiteral("list ItemClick"));
            lvwDates_ItemClick(lvwDates->indexOfTopLevelItem(row) + 1);
        }
    });
    // activated comes only from the user's choice, not from setCurrentIndex, so loading a month
    // does not call back here.
    connect(cboMonths, &QComboBox::activated, this, [this] { cboMonths_Click(); });
    connect(txtDay, &QLineEdit::textChanged, this, [this] { txtDay_Change(); });
    // The arrows only write the text; storing the day is left to txtDay_Change, which the new text
    // sets off.
    connect(updDay, &QSpinBox::valueChanged, this, [this](int value) {
        if (!Filling) txtDay->setText(QString::number(value));
    });
    connect(chkQuarter, &QCheckBox::clicked, this, [this] { chkQuarter_Click(); });
    connect(cmdOk, &QPushButton::clicked, this, [this] { cmdOk_Click(); });
    connect(cmdCancel, &QPushButton::clicked, this, &QDialog::reject);
    new QShortcut(QKeySequence(Qt::Key_F1), this, [this] { Holdfast::ShowFormHelp(this); });
}

// Form_Load has to come first, since filling uses its month tables. Showing the dialog calls
// Form_Activate a second time, which then returns at once.
void frmRotation::Show(QWidget* owner) {
    frmRotation dialog(owner);
    dialog.Form_Load();
    dialog.Form_Activate();
    UiSeam().RunDialog(dialog);
}

void frmRotation::Form_Load() {
    Holdfast::CenterInShell(this);
    Holdfast::LoadPlacement(this, kWindowSetting);
    static const char* const names[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};
    static const int16_t days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Slot 0 stays unused so that month numbers index the arrays directly. February has 28 days
    // here, so 29 is not accepted for it.
    for (size_t m = 1; m <= 12; ++m) {
        MonthNames[m] = QString::fromLatin1(names[m - 1]);
        MonthDays[m] = days[m - 1];
    }
}

void frmRotation::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    Form_Activate();
}

void frmRotation::Form_Activate() {
    // Filled once per opening: a return from a message box keeps the edits.
    if (activated_) return;
    activated_ = true;
    FillDates();
}

void frmRotation::FillDates() {
    QObject* settings = Holdfast::RotationSettings.get();
    // Clearing the list and selecting a row send signals whose handlers must not act on a
    // half-filled list.
    Filling = true;
    lvwDates->clear();
    lvwDates->setColumnCount(3);
    lvwDates->setHeaderLabels({QStringLiteral("Col1"), QStringLiteral("Col2"), QStringLiteral("Col3")});
    // At 15 twips to the pixel, 400 twips are 26 px, so a 330 px list gets columns of 110 - 26 =
    // 84 px.
    const int width = std::max(lvwDates->width() / 3 - 400 / Holdfast::TwipsPerPixelX, 20);
    for (int c = 0; c < 3; ++c) lvwDates->setColumnWidth(c, width);
    cboMonths->clear();
    int quarter = 1;
    for (int m = 1; m <= 12; ++m) {
        auto* row = new QTreeWidgetItem(lvwDates);
        // The cast turns a negative short into its unsigned value before the comparison with
        // krRotationLastDay, which SaveDates writes as a short. Only the krOffsite copy is read,
        // though both are written.
        const int day = uint16_t(TapeAx::shortOf(settings, "MonthEndDay", krOffsite, short(m)));
        if (day == krRotationLastDay) {
            row->setText(0, kLastDay);
            MonthEnd[size_t(m)] = MonthDays[size_t(m)];
        } else {
            row->setText(0, DayText(QString::number(day), m));
            MonthEnd[size_t(m)] = int16_t(day);
        }
        row->setText(1, MonthNames[size_t(m)]);
        cboMonths->addItem(MonthNames[size_t(m)]);
        // Quarters are matched in calendar order.
        if (quarter <= 4 && TapeAx::shortOf(settings, "QuarterEndMonth", krOffsite, short(quarter)) == m) {
            row->setText(2, kQuarter);
            ++quarter;
        }
    }
    lvwDates->setFocus();
    lvwDates->setCurrentItem(lvwDates->topLevelItem(0));
    Filling = false;
    // The selection above was made with Filling on, so the edit controls are loaded here.
    lvwDates_ItemClick(1);
}

// Takes a number as text, or the finished phrase. The month's own length counts as the last day:
// 30 reads "last day of" in April but "30th day of" in May. Whole numbers are compared, so 11, 12
// and 13 correctly get "th".
QString frmRotation::DayText(const QString& day, int month) const {
    if (day == kLastDay || day.toInt() == MonthDays[size_t(month)]) return kLastDay;
    if (day == QStringLiteral("1") || day == QStringLiteral("21")) return day + QStringLiteral("st day of");
    if (day == QStringLiteral("2") || day == QStringLiteral("22")) return day + QStringLiteral("nd day of");
    if (day == QStringLiteral("3") || day == QStringLiteral("23")) return day + QStringLiteral("rd day of");
    return day + QStringLiteral("th day of");
}

void frmRotation::lvwDates_ItemClick(int month) {
    if (month < 1 || month > 12) return;
    Filling = true;
    const size_t m = size_t(month);
    // The maximum must change before the value. Going from February to March the other way round,
    // a 31 would be cut to 28.
    updDay->setMaximum(MonthDays[m]);
    // A stored day past the month's end (from elsewhere) shows as its last.
    updDay->setValue(std::clamp<int>(MonthEnd[m], 1, MonthDays[m]));
    // Shows the stored day as it is, even where the arrows had to be held to the month's length.
    txtDay->setText(QString::number(MonthEnd[m]));
    cboMonths->setCurrentIndex(month - 1);
    lvwDates->setCurrentItem(lvwDates->topLevelItem(month - 1));
    chkQuarter->setChecked(!lvwDates->topLevelItem(month - 1)->text(2).isEmpty());
    CurMonth = int16_t(month);
    Filling = false;
}

void frmRotation::cboMonths_Click() {
    Holdfast::LogMsg(QStringLiteral("cboMonths Click"));
    if (Filling) return;
    lvwDates_ItemClick(cboMonths->currentIndex() + 1);
    // Choosing a month here already counts as a change, so OK will then check and save.
    Holdfast::SetDirty(this, true);
}

void frmRotation::txtDay_Change() {
    Holdfast::LogMsg(QStringLiteral("txtDay Change"));
    if (Filling) return;
    // Only a day of the month is kept; anything else leaves the row and
    // the month's end at the last valid day.
    bool number = false;
    const int day = txtDay->text().toInt(&number);
    const size_t m = size_t(CurMonth);
    // A 30 is refused for February and a 31 for April; the length test also turns away padded
    // numbers such as "007". MonthEnd keeps the last accepted day while the box may show something
    // else.
    if (!number || day < 1 || day > MonthDays[m] || txtDay->text().size() > 2) return;
    lvwDates->topLevelItem(CurMonth - 1)->setText(0, DayText(txtDay->text(), CurMonth));
    {
        // Otherwise the arrows' signal would write the number back into the box while the user
        // types, turning "05" into "5".
        const QSignalBlocker quiet(updDay);
        updDay->setValue(day);
    }
    MonthEnd[m] = int16_t(day);
    Holdfast::SetDirty(this, true);
}

void frmRotation::chkQuarter_Click() {
    if (Filling) return;
    QTreeWidgetItem* row = lvwDates->currentItem();
    if (!row) return;
    // Flips the mark by what the row shows, not by the state of the check box; lvwDates_ItemClick
    // keeps the two in step when a month is loaded.
    row->setText(2, row->text(2).isEmpty() ? kQuarter : QString());
    Holdfast::SetDirty(this, true);
}

// Exactly four marks are needed because SaveDates numbers them in calendar order as quarters 1 to
// 4.
bool frmRotation::QuartersValid() {
    int marked = 0;
    for (int i = 0; i < lvwDates->topLevelItemCount(); ++i)
        if (!lvwDates->topLevelItem(i)->text(2).isEmpty()) ++marked;
    if (marked == 4) return true;
    Holdfast::MsgBox(this, QStringLiteral("You must specify exactly 4 quarter-ending months"), 0);
    lvwDates->setFocus();
    return false;
}

bool frmRotation::SaveDates() {
    QObject* settings = Holdfast::RotationSettings.get();
    short quarter = 0;
    for (int m = 1; m <= 12; ++m) {
        const size_t i = size_t(m);
        // A day equal to the month's length is stored as the marker instead of a number: April 30
        // becomes krRotationLastDay, while May 30 stays 30.
        const short end = MonthEnd[i] == MonthDays[i] ? short(krRotationLastDay) : MonthEnd[i];
        for (int bin : {krLegacy, krOffsite})
            QMetaObject::invokeMethod(settings, "setMonthEndDay", Q_ARG(int, bin), Q_ARG(short, short(m)), Q_ARG(short, end));
        if (lvwDates->topLevelItem(m - 1)->text(2).isEmpty()) continue;
        ++quarter;
        for (int bin : {krLegacy, krOffsite})
            QMetaObject::invokeMethod(settings, "SetQuarterEndDate", Q_ARG(int, bin), Q_ARG(short, quarter),
                                      Q_ARG(short, short(m)), Q_ARG(short, end));
    }
    // The flag is only ever raised by a failing call, so an old error has to be cleared before the
    // write. Without a current server only the settings object changes, and that counts as
    // success.
    Holdfast::RPCErrorSeen = false;
    if (Holdfast::CurrentServer) Holdfast::CurrentServer->setProperty("RotationInfo", QVariant::fromValue(settings));
    return !Holdfast::RPCErrorSeen;
}

void frmRotation::cmdOk_Click() {
    // An unchanged dialog closes without a check or a write and leaves DialogOK as it was.
    if (Holdfast::IsDirty(this)) {
        if (!Holdfast::RotationSettings || !QuartersValid()) return;
        // A write the server refused leaves the dialog open for another try.
        if (!SaveDates()) return;
        Holdfast::DialogOK = true;
    }
    accept();
}

bool frmRotation::eventFilter(QObject* watched, QEvent* event) {
    if (watched == lvwDates && event->type() == QEvent::FocusIn) Holdfast::LogMsg(QStringLiteral("list GotFocus"));
    if (watched == txtDay && event->type() == QEvent::KeyPress) {
        const QString typed = static_cast<QKeyEvent*>(event)->text();
        // Keys such as the arrows carry no text and pass through.
        if (!typed.isEmpty()) {
            int key = typed.at(0).unicode();
            Holdfast::DigitsOnly(key);
            // DigitsOnly sets the key to 0 to refuse it; returning true keeps it from reaching the
            // day box.
            if (key == 0) return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

// accept and reject both end here, so the window's place is saved whichever way the dialog closes.
void frmRotation::done(int result) {
    Holdfast::SavePlacement(this, kWindowSetting);
    QDialog::done(result);
}
