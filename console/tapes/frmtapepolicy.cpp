/*
 * Carries the tape policy dialog from load to save. Form_Load reads the server's settings into
 * Holdfast::RotationSettings and shows each bin through ShowBin; edits then stay in the controls
 * until SaveSettings writes them into that object and assigns it to CurrentServer. A click on a
 * check or option ends in chkCreate_Click, which works out the type with BinExpireType and redraws
 * the bin. Apply validates the current page first, and ApplyOK tells cmdOk_Click whether the
 * window may close. Form_Load must have succeeded before a save, which needs the settings object.
 */
#include "console/tapes/frmtapepolicy.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTabBar>

#include <algorithm>

#include "console/holdfast.h"
#include "console/tapes/tapeax.h"
#include "console/tapes/tapeforms.h"
#include "terminal/uiseam.h"

namespace {

const QString kWindowSetting = QStringLiteral("Tape policy");
constexpr int kOutOfView = -10000;

// A box's number; empty, or holding text that is no number (pasted),
// reads as -1, "not given".
int32_t boxNumber(const QLineEdit* box) {
    // Nine digits at most keep the value within int32_t: 999999999 fits, while a tenth digit fails
    // the match and gives -1. Surrounding spaces are accepted.
    static const QRegularExpression digits(QStringLiteral("^\\s*([0-9]{1,9})\\s*$"));
    const QRegularExpressionMatch m = digits.match(box->text());
    return m.hasMatch() ? int32_t(m.captured(1).toLong()) : -1;
}

// List index plus firstUnit is the unit number that ConvertPeriod takes, so SaveSettings has to
// add the same 0, 1 or 2 back.
void fillUnits(QComboBox* list, int firstUnit) {
    static const char* const units[] = {"days", "months", "quarters", "years"};
    list->clear();
    for (int unit = firstUnit; unit < 4; ++unit) list->addItem(QString::fromLatin1(units[unit]));
    list->setCurrentIndex(0);
}

}  // namespace

void frmTapePolicy::Show(QWidget* owner) {
    frmTapePolicy dialog;
    (void)owner;  // shown without an owner
    if (dialog.Form_Load()) UiSeam().RunDialog(dialog);
}

bool frmTapePolicy::Form_Load() {
    Holdfast::CenterInShell(this);
    Holdfast::LoadPlacement(this, kWindowSetting);
    CurPage = 0;
    for (size_t page = 0; page < fraArray.size(); ++page) {
        QFrame* frame = fraArray[page];
        frame->setFrameShape(QFrame::NoFrame);
        frame->move(page == 0 ? 8 : kOutOfView, frame->y());
        frame->setEnabled(page == 0);
    }
    // Never the settings of a server read before: a failed read leaves
    // nothing to show, and the control library has said why.
    Holdfast::RotationSettings.reset();
    if (Holdfast::CurrentServer)
        Holdfast::RotationSettings.reset(Holdfast::CurrentServer->property("RotationInfo").value<QObject*>());
    if (!Holdfast::RotationSettings) {
        Holdfast::LogMsg(QStringLiteral("No rotation settings"));
        return false;
    }
    QObject* settings = Holdfast::RotationSettings.get();
    ShowOverwriteOptions();
    for (int bin : {krLegacy, krOffsite}) {
        const size_t b = size_t(bin);
        // The loaded numbers are stored before ShowBin runs, because ShowBinValues falls back on
        // them.
        LastExpireType[b] = TapeAx::intOf(settings, "ExpireType", bin);
        LoadedDays[b] = TapeAx::intOf(settings, "NumDaysToKeep", bin);
        LoadedMonths[b] = TapeAx::intOf(settings, "NumMonthsToKeep", bin);
        LoadedQuarters[b] = TapeAx::intOf(settings, "NumQuartersToKeep", bin);
        int shown = LastExpireType[b];
        // The offsite bin knows no reuse of the oldest tape: stored so, it
        // is shown as the rotation that the check and the save act on.
        if (bin == krOffsite && shown == krExpireWhenNeeded) LastExpireType[b] = shown = krUseGFS;
        ShowBin(bin, shown, LoadedDays[b], LoadedMonths[b], LoadedQuarters[b]);
        // Ticking the onsite check after a stored krRetainNone finds neither option selected, so
        // BinExpireType returns this fallback: the bin comes up as "reuse the oldest", not as
        // rotation.
        if (bin == krLegacy && LastExpireType[b] == krRetainNone) LastExpireType[b] = krExpireWhenNeeded;
        fillUnits(cboDays[b], 0);
        fillUnits(cboMonths[b], 1);
        fillUnits(cboQuarters[b], 2);
    }
    // OK on an unedited dialog returns early from cmdApply_Click and leaves ApplyOK as it is, so
    // it has to start true for the window to close.
    ApplyOK = true;
    Cancelling = false;
    // ShowBin and the filled boxes have marked the form as changed, so the flag is cleared last.
    Holdfast::SetDirty(this, false);
    return true;
}

// The bits are tested separately: 3 checks both boxes, 2 only chkOtherVendors. Nothing is
// unchecked here, as the boxes are still clear from build().
void frmTapePolicy::ShowOverwriteOptions() {
    const int options = Holdfast::RotationSettings->property("OverwriteOptions").toInt();
    if (options & krUnknownTapes) chkUnknownHX->setChecked(true);
    if (options & krVendorTapes) chkOtherVendors->setChecked(true);
}

// Redraws one bin for the given type. Filling keeps chkCreate_Click and EntryInvalid from acting
// meanwhile. The checks are set first because the unit lists depend on them, and the summary comes
// after the boxes because it reads their text.
void frmTapePolicy::ShowBin(int bin, int type, int32_t days, int32_t months, int32_t quarters) {
    const size_t b = size_t(bin);
    Filling = true;
    switch (type) {
    case krUseGFS:
    case krExpireWhenNeeded:
        chkCreate[b]->setChecked(true);
        chkCreate[b]->setEnabled(true);
        if (bin == krLegacy) {
            optExpireType[0]->setChecked(type == krUseGFS);
            optExpireType[1]->setChecked(type == krExpireWhenNeeded);
            for (QRadioButton* option : optExpireType) option->setEnabled(true);
        }
        break;
    case krRetainNone:
        chkCreate[b]->setChecked(false);
        if (bin == krLegacy)
            for (QRadioButton* option : optExpireType) {
                option->setChecked(false);
                option->setEnabled(false);
            }
        break;
    default:
        Holdfast::MsgBox(this, QStringLiteral("Bogus ExpireType"), 0);
        break;
    }
    const bool units = chkCreate[b]->isChecked() && type == krUseGFS;
    for (QComboBox* list : {cboDays[b], cboMonths[b], cboQuarters[b]}) list->setEnabled(units);
    ShowBinValues(bin, type, days, months, quarters);
    Holdfast::SetDirty(this, true);
    ShowSummary();
    Filling = false;
}

// A negative number means "not given" and shows the loaded one; 0 is a given value and stays.
// Types without rotation empty the boxes, and an unknown type leaves them untouched.
void frmTapePolicy::ShowBinValues(int bin, int type, int32_t days, int32_t months, int32_t quarters) {
    const size_t b = size_t(bin);
    const std::array<int32_t, 3> given{days, months, quarters};
    const std::array<int32_t, 3> loaded{LoadedDays[b], LoadedMonths[b], LoadedQuarters[b]};
    const std::array<QLineEdit*, 3> boxes = boxesOf(bin);
    for (size_t i = 0; i < 3; ++i) {
        if (type == krUseGFS) {
            boxes[i]->setText(QString::number(given[i] >= 0 ? given[i] : loaded[i]));
            Holdfast::EnableTextBox(this, boxes[i], true);
        } else if (type == krExpireWhenNeeded || type == krRetainNone) {
            boxes[i]->clear();
            Holdfast::EnableTextBox(this, boxes[i], false);
        }
    }
}

// The fallback counts only for a ticked onsite bin with neither option selected; a ticked offsite
// bin is rotation whatever the options say.
int frmTapePolicy::BinExpireType(int bin, int fallback) const {
    if (!chkCreate[size_t(bin)]->isChecked()) return krRetainNone;
    if (bin == krOffsite || optExpireType[0]->isChecked()) return krUseGFS;
    if (optExpireType[1]->isChecked()) return krExpireWhenNeeded;
    return fallback;
}

void frmTapePolicy::chkCreate_Click(int bin) {
    if (Filling) return;
    const size_t b = size_t(bin);
    const int type = BinExpireType(bin, LastExpireType[b]);
    // krRetainNone is not remembered, so unticking and ticking again brings back the earlier type.
    // The numbers do not survive this: with 14 days loaded and 20 typed, unticking empties the
    // box, and ticking again reads -1 and shows 14.
    if (type != krRetainNone) LastExpireType[b] = type;
    ShowBin(bin, type, boxNumber(txtDays[b]), boxNumber(txtMonths[b]), boxNumber(txtQuarters[b]));
    Holdfast::SetDirty(this, true);
}

void frmTapePolicy::optionClicked(int index) {
    // One of the two at most: a click selects the one clicked.
    optExpireType[size_t(index)]->setChecked(true);
    // Both options must be settled before chkCreate_Click reads them. Setting the clicked one on
    // also undoes the toggle that a second click on a selected option causes without
    // auto-exclusion.
    optExpireType[size_t(1 - index)]->setChecked(false);
    chkCreate_Click(krLegacy);
}

void frmTapePolicy::boxChanged(QLineEdit* box) {
    Holdfast::SetDirty(this, true);
    if (box == txtQuarters[1] || box == txtQuarters[2]) ShowSummary();
}

// Whole years are named as years, other periods as months: 8 quarters make 24 months and read "2
// years", 5 make 15 and read "15 months". An empty or zero box, or a bin without rotation, adds no
// period sentence.
void frmTapePolicy::ShowSummary() {
    std::array<int64_t, 3> months{}, years{};
    for (int bin : {krLegacy, krOffsite}) {
        const size_t b = size_t(bin);
        if (BinExpireType(bin, krUseGFS) != krUseGFS) continue;
        // The quarterly number counts as quarters whatever its unit list says.
        months[b] = int64_t(std::max(boxNumber(txtQuarters[b]), 0)) * 3;
        years[b] = months[b] % 12 == 0 ? months[b] / 12 : 0;
    }
    QString text = BinExpireType(krLegacy, krUseGFS) == krRetainNone
                       ? QStringLiteral("Your current settings will not retain historic onsite tapes ")
                       : QStringLiteral("Your current settings will retain historic onsite tapes ");
    text += BinExpireType(krOffsite, krUseGFS) == krRetainNone ? QStringLiteral("and will not create offsite tapes. ")
                                                               : QStringLiteral("and will create offsite tapes. ");
    if (years[1] > 0) text += QStringLiteral("The onsite tapes will be retained for %1 years. ").arg(years[1]);
    else if (months[1] > 0) text += QStringLiteral("The onsite tapes will be retained for %1 months. ").arg(months[1]);
    if (years[2] > 0) text += QStringLiteral("The offsite tapes will be retained for %1 years.").arg(years[2]);
    else if (months[2] > 0) text += QStringLiteral("The offsite tapes will be retained for %1 months.").arg(months[2]);
    lblSummary->setText(text);
}

int32_t frmTapePolicy::ConvertPeriod(int32_t number, int from, int to) {
    // Units: 0 days, 1 months, 2 quarters, 3 years; saving converts only
    // towards a smaller or equal unit.
    static const int32_t factor[4][3] = {{1, 0, 0}, {30, 1, 0}, {90, 3, 1}, {365, 12, 4}};
    // Rows are the unit converted from, columns the unit converted to: 2 years in quarters is 2 *
    // 4 = 8. A unit outside the table returns the number unchanged. Accepted entries stay small,
    // at most 999 * 365 = 364635, so the cast back loses nothing.
    const int64_t result = from >= 0 && from < 4 && to >= 0 && to < 3 ? int64_t(number) * factor[from][to] : number;
    Holdfast::LogMsg(QStringLiteral("Converting %1 from %2 to %3 produces %4").arg(number).arg(from).arg(to).arg(result));
    return int32_t(result);
}

bool frmTapePolicy::SaveSettings() {
    QObject* settings = Holdfast::RotationSettings.get();
    settings->setProperty("OverwriteOptions", (chkUnknownHX->isChecked() ? krUnknownTapes : 0) +
                                                  (chkOtherVendors->isChecked() ? krVendorTapes : 0));
    for (int bin : {krLegacy, krOffsite}) {
        const size_t b = size_t(bin);
        const int type = BinExpireType(bin, krUseGFS);
        TapeAx::setInt(settings, "setExpireType", bin, type);
        // Without rotation the boxes are empty, so the bin's stored numbers are left alone.
        if (type != krUseGFS) continue;
        TapeAx::setInt(settings, "setNumDaysToKeep", bin, ConvertPeriod(boxNumber(txtDays[b]), cboDays[b]->currentIndex(), 0));
        // This list starts at months, hence the 1: "years" is index 2, unit 3, and 2 years are
        // saved as 24 months.
        TapeAx::setInt(settings, "setNumMonthsToKeep", bin,
                       ConvertPeriod(boxNumber(txtMonths[b]), cboMonths[b]->currentIndex() + 1, 1));
        TapeAx::setInt(settings, "setNumQuartersToKeep", bin,
                       ConvertPeriod(boxNumber(txtQuarters[b]), cboQuarters[b]->currentIndex() + 2, 2));
    }
    // Cleared just before the write, so that an error left from an earlier call is not taken for a
    // failure of this one.
    Holdfast::RPCErrorSeen = false;
    Holdfast::CurrentServer->setProperty("RotationInfo", QVariant::fromValue(settings));
    return !Holdfast::RPCErrorSeen;
}

// Page 1 has no numbers to check. Page 0 can be left only once its numbers pass, so Apply from
// page 1 still saves checked values. The first refused box ends the search, giving one message at
// a time.
bool frmTapePolicy::ValidateTab(int page) {
    if (page != 0) return false;
    for (int bin : {krLegacy, krOffsite}) {
        if (BinExpireType(bin, krUseGFS) != krUseGFS) continue;
        for (QLineEdit* box : boxesOf(bin))
            if (EntryInvalid(box)) return true;
    }
    return false;
}

bool frmTapePolicy::EntryInvalid(QLineEdit* box) {
    if (Filling) return false;
    const QString text = box->text().trimmed();
    if (text != box->text()) box->setText(text);
    // Stricter than boxNumber: one to three digits, so "007" passes while an empty box, "-1" and
    // "1000" are refused.
    static const QRegularExpression number(QStringLiteral("^[0-9]{1,3}$"));
    if (number.match(text).hasMatch()) return false;
    Holdfast::MsgBox(this, QStringLiteral("Please enter a number between 0 and 999"), 0);
    box->setFocus();
    return true;
}

void frmTapePolicy::cmdApply_Click() {
    if (Holdfast::IsBusy() || !Holdfast::IsDirty(this)) return;
    if (ValidateTab(CurPage)) {
        ApplyOK = false;
        return;
    }
    // A write the server refused keeps the edits for another try.
    ApplyOK = SaveSettings();
    if (ApplyOK) Holdfast::SetDirty(this, false);
}

void frmTapePolicy::cmdOk_Click() {
    if (Holdfast::IsBusy()) return;
    cmdApply_Click();
    if (ApplyOK) accept();
}

void frmTapePolicy::cmdCancel_Click() {
    if (Holdfast::IsBusy()) return;
    // Set before closing so that a page change from here on is not held up by the number check.
    Cancelling = true;
    reject();
}

bool frmTapePolicy::TabStrip1_BeforeClick() { return !Cancelling && ValidateTab(CurPage); }

void frmTapePolicy::TabStrip1_Click(int page) {
    if (page == CurPage) return;
    QFrame* old = fraArray[size_t(CurPage)];
    // A frame moved out of view still counts as visible to Qt; disabling it keeps the Tab key and
    // the shortcuts of its controls from reaching it.
    old->setEnabled(false);
    old->move(kOutOfView, old->y());
    QFrame* shown = fraArray[size_t(page)];
    shown->move(8, shown->y());
    shown->setEnabled(true);
    CurPage = int16_t(page);
}

// accept() and reject() both end here, so the placement is kept after Cancel as well as after OK.
void frmTapePolicy::done(int result) {
    Holdfast::SavePlacement(this, kWindowSetting);
    QDialog::done(result);
}
