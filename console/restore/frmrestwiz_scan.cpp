// The Time-Slice pages: the as-of time shared with the selection window,
// the historic date choices, the search window, the version scan on the
// storage server with the versions its events report, and the pick.
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>

#include <algorithm>
#include <limits>

#include "ax/axlvw.h"
#include "ax/axtvw.h"
#include "console/frmcalendar.h"
#include "console/holdfast.h"
#include "console/policies/frmsizer.h"
#include "console/restore/frmrestwiz.h"
#include "console/restore/restoreforms.h"
#include "terminal/uiseam.h"

namespace {

// A disabled box takes the window colour of the form as its background, so it blends into the
// page; an enabled one is white.
void paintBox(QWidget* box, bool enabled, const QWidget* form) {
    box->setEnabled(enabled);
    QPalette colours = box->palette();
    colours.setColor(QPalette::Base, enabled ? QColor(255, 255, 255) : form->palette().color(QPalette::Window));
    box->setPalette(colours);
}

// The earliest and latest times an automation date can hold.
const QDateTime kFirst(QDate(100, 1, 1), QTime(0, 0));
const QDateTime kLast(QDate(9999, 12, 31), QTime(23, 59, 59));

// `when` moved by `count` units of the list entry `unit`, stopped at the
// calendar's limits.
QDateTime moved(const QDateTime& when, const QString& unit, int count) {
    QDateTime to;
    if (unit == QStringLiteral("minutes")) to = when.addSecs(qint64(count) * 60);
    else if (unit == QStringLiteral("hours")) to = when.addSecs(qint64(count) * 3600);
    else if (unit == QStringLiteral("days")) to = when.addDays(count);
    else if (unit == QStringLiteral("weeks")) to = when.addDays(qint64(count) * 7);
    else if (unit == QStringLiteral("months")) to = when.addMonths(count);
    else if (unit == QStringLiteral("years")) to = when.addYears(count);
    else return when;
    // An invalid result means the date arithmetic ran out of range, so the sign of the count tells
    // which limit was passed: a negative count stops at kFirst, a positive one at kLast. An
    // unknown unit has already returned the time unchanged.
    if (!to.isValid() || to < kFirst) return count < 0 ? kFirst : kLast;
    return to > kLast ? kLast : to;
}

// Reads at most four characters after trimming, so "12345" counts as 1234. Empty or non-numeric
// text gives 0.
int countOf(const QLineEdit* box) { return box->text().trimmed().left(4).toInt(); }

}  // namespace

// The Tag of txtRestoreDateTime in the selection window is the one source for the as-of time. This
// copies it to both date boxes of the wizard and, for selected files, to the tree and the file
// list. An unparsable tag blanks the boxes and is treated as current data.
void frmRestWiz::UnifyDateTimes(bool current) {
    frmSizer* sizer = frmSizer::Get(this);
    QLineEdit* asOf = sizer->txtRestoreDateTime;
    const QString tag = asOf->property("Tag").toString();
    const QDateTime when = RestoreForms::FromTag(tag);
    asOf->setText(when.isValid() ? RestoreForms::ShowDate(when) : QString());
    for (QLineEdit* box : {txtLastDateTime, txtWithinDateTime}) {
        box->setProperty("Tag", tag);
        box->setText(asOf->text());
    }
    if (!optFiles->isChecked()) return;
    // Adding 59 seconds takes the time to the end of its minute: 10:30:00 becomes 10:30:59, so a
    // backup made at 10:30:20 still falls inside. SetupForScanning adds the same amount, and the
    // two should agree.
    const double date = current || !when.isValid() ? -1.0 : RestoreForms::ToDate(when.addSecs(59));
    sizer->KRTree->setAsOfTime(date);
    sizer->KRFiles->setAsOfTime(date);
}

// Enables the controls that belong to one historic choice: 1 for the last date, 2 for the span
// around a date. The value 4 skips that part and refreshes just the two "at most" boxes.
void frmRestWiz::HistoricEnables(int which) {
    if (which != 4) {
        const bool last = which == 1;
        txtLastDateTime->setEnabled(last);
        paintBox(txtLastDateTime, last, this);
        cmdLastDateTime->setEnabled(last);
        chkAtMost->setEnabled(!last);
        const bool within = which == 2;
        for (QWidget* w : std::initializer_list<QWidget*>{txtWithinCount, cboWithinCount, txtWithinDateTime}) paintBox(w, within, this);
        cmdWithinDateTime->setEnabled(within);
    }
    // This reads the enabled state set above, so it must come last. Choice 1 disables the check
    // box but keeps its tick, and the count and unit still have to go grey.
    const bool thin = chkAtMost->isEnabled() && chkAtMost->isChecked();
    paintBox(txtAtMostCount, thin, this);
    paintBox(cboAtMostCount, thin, this);
}

// Lets the calendar change the Tag of the given box and passes a new date on to the selection
// window. A cancelled dialog or an unchanged tag leaves the shared time as it was.
void frmRestWiz::PickDate(QLineEdit* box) {
    const QString before = box->property("Tag").toString();
    frmCalendar::Pick(box);
    const QString after = box->property("Tag").toString();
    if (after == before || !Holdfast::DialogOK) return;
    frmSizer* sizer = frmSizer::Get(this);
    sizer->txtRestoreDateTime->setProperty("Tag", after);
    sizer->chkRestoreDateTime->setChecked(true);
    // In Qt, setChecked does not send the clicked signal, so the handler is called directly.
    sizer->chkRestoreDateTime_Click();
}

// Sets the search window for the scan. With optAll it is 0.0 to -1.0, which stands for no limits;
// with optWithin it is the chosen date plus and minus the count. For another choice, or a date
// that does not parse, the earlier window stays in force.
void frmRestWiz::ComputeHistoricDates() {
    if (optAll->isChecked()) {
        WindowStart = 0.0;
        WindowEnd = -1.0;
        return;
    }
    if (!optWithin->isChecked()) return;
    const QDateTime centre = RestoreForms::FromTag(txtWithinDateTime->property("Tag").toString());
    if (!centre.isValid()) return;
    const QString unit = cboWithinCount->currentText();
    const int n = countOf(txtWithinCount);
    QDateTime start = moved(centre, unit, -n);
    QDateTime end = moved(centre, unit, n);
    const QDateTime now = QDateTime::currentDateTime();
    // Neither end may lie in the future. With a centre of 10 June, a count of 3 days and today
    // being 11 June, the window runs from 7 June to now.
    if (start > now) start = now;
    if (end > now) end = now;
    WindowStart = RestoreForms::ToDate(start);
    WindowEnd = RestoreForms::ToDate(end);
}

// Clears the last results and starts a scan on the storage server. Results come back through
// GotFiles and GotVersion, and the scan ends in cmdStop_Click.
void frmRestWiz::StartVersionScan() {
    FilesFound = 0;
    lstVersions->clear();
    lstDates->clear();
    // The Stop button must be enabled before anything can end the scan, because cmdStop_Click does
    // nothing while it is disabled.
    cmdStop->setEnabled(true);
    // Besides the label, this refreshes WindowStart and WindowEnd through ComputeHistoricDates.
    // The VersionScan call below reads them, so this line has to stay ahead of it.
    UpdateVersionText();
    int32_t minutes = 0;
    if (chkAtMost->isChecked()) {
        // The product is taken in 64 bits and capped before it is narrowed. For example, 9999
        // times 525600 is 5255474400, which would overflow 32 bits and is sent as 2147483647.
        // Without the tick, 0 is sent.
        const int64_t product = int64_t(countOf(txtAtMostCount)) * cboAtMostCount->currentData().toLongLong();
        minutes = int32_t(std::min<int64_t>(product, std::numeric_limits<int32_t>::max()));
    }
    // Deleted files are included for the Registry and for a search over all dates, whatever
    // chkShowDeleted says.
    const bool deleted = optRegistry->isChecked() || optAll->isChecked() || frmSizer::Get(this)->chkShowDeleted->isChecked();
    const std::unique_ptr<QObject> rules = GetRuleset();
    QObject* storage = StorageServer.get();
    if (!storage) {
        // The storage server has left the console's list: nothing to scan.
        cmdStop_Click();
        return;
    }
    QMetaObject::invokeMethod(storage, "VersionScan", Q_ARG(bool, optRegistry->isChecked()), Q_ARG(QString, SystemFullName()),
                              Q_ARG(QObject*, rules.get()), Q_ARG(double, WindowStart), Q_ARG(double, WindowEnd), Q_ARG(int, minutes),
                              Q_ARG(bool, deleted));
}

// The number replaces the earlier one instead of being added to it, so each event is taken as a
// running total.
void frmRestWiz::GotFiles(int numFiles) {
    ScanEvents << QStringLiteral("GotFiles ") + QString::number(numFiles);
    FilesFound = numFiles;
    UpdateVersionText();
}

// Handles both a found version and the end of the scan, which is reported as the date -1.0. That
// value has to be caught before it is converted to a date.
void frmRestWiz::GotVersion(double date) {
    ScanEvents << QStringLiteral("GotVersion ") + QString::number(date, 'f', 6);
    if (date == -1.0) {
        cmdStop_Click();
        return;
    }
    const QDateTime when = RestoreForms::FromDate(date);
    // Keeps the list newest first by inserting before the first older entry. With 9 May and 5 May
    // listed, 7 May goes in at row 1. An equal date goes after the existing one, and the oldest
    // date goes to the end.
    int index = lstDates->count();
    for (int i = 0; i < lstDates->count(); ++i)
        if (RestoreForms::FromTag(lstDates->item(i)->text()) < when) {
            index = i;
            break;
        }
    // Both lists get their entry at the same row: the readable date in lstVersions and the
    // parsable stamp in lstDates. lstVersions_Click relies on the rows matching.
    lstVersions->insertItem(index, RestoreForms::ShowDate(when));
    lstDates->insertItem(index, when.toString(RestoreForms::kStamp));
    UpdateVersionText();
}

void frmRestWiz::UpdateVersionText() {
    ComputeHistoricDates();
    const int count = lstVersions->count();
    // Until a version is listed the label shows 0 files, even if GotFiles has already reported
    // some.
    const int files = count == 0 ? 0 : FilesFound;
    QString text = QStringLiteral("The Quillbank has found ") + QString::number(files) + QStringLiteral(" files in ") +
                   QString::number(count) + QStringLiteral(" backups that contain different versions of the ");
    text += optRegistry->isChecked() ? QStringLiteral("Registry") : QStringLiteral("files you have selected");
    if (optWithin->isChecked())
        text += QStringLiteral(" between ") + RestoreForms::ShowDate(RestoreForms::FromDate(WindowStart)) + QStringLiteral(" and ") +
                RestoreForms::ShowDate(RestoreForms::FromDate(WindowEnd));
    if (chkAtMost->isChecked())
        text += QStringLiteral(", limited to one version every ") + QString::number(countOf(txtAtMostCount)) + u' ' +
                cboAtMostCount->currentText();
    text += QStringLiteral(". Choose the backup to use for the restore.");
    lblHistoricVersion->setText(text);
}

// The common end of a scan, reached from the button, from the end mark in GotVersion and from
// StartVersionScan when there is no storage server.
void frmRestWiz::cmdStop_Click() {
    // A scan already ended (stopped, then its end reported) ends once.
    if (!cmdStop->isEnabled()) return;
    if (QObject* storage = StorageServer.get()) QMetaObject::invokeMethod(storage, "VersionScanCancel");
    Holdfast::SetBusyNav(this, false);
    cmdStop->setEnabled(false);
    cmdNav[1]->setEnabled(true);
    // cmdNav[2] opens up only when a version is selected, since the scan may end before or after
    // the user picks one.
    cmdNav[2]->setEnabled(!lstVersions->selectedItems().isEmpty());
    if (lstVersions->count() == 0)
        UiSeam().MessageBox(this, QStringLiteral("No versions were found"), QMessageBox::Warning);
}

// Stores the picked version's stamp as the shared as-of time, which UnifyDateTimes, BuildSummary
// and SubmitJob read later. The guards cover a click with no valid selection.
void frmRestWiz::lstVersions_Click() {
    const int row = lstVersions->currentRow();
    if (row < 0 || lstVersions->selectedItems().isEmpty() || row >= lstDates->count()) return;
    cmdNav[2]->setEnabled(true);
    frmSizer::Get(this)->txtRestoreDateTime->setProperty("Tag", lstDates->item(row)->text());
}
