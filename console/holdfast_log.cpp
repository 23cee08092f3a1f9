// The debug log, the fatal-error trace and the busy state.
#include <unistd.h>

#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QTextStream>

#include <cstdio>
#include <exception>

#include "ax/axlvw.h"
#include "ax/axtypelib.h"
#include "console/frmhelper.h"
#include "console/frmshell.h"
#include "console/holdfast.h"
#include "terminal/uiseam.h"

namespace Holdfast {

namespace {

constexpr int kLogLines = 1000;
const QString kOpenLine = QStringLiteral(";");
const QString kTraceFile = QStringLiteral("krtrace.log");

// Holds the routine that ends the program, built on first use. _exit runs no exit handlers and
// flushes no stdio buffers, hence the two flushes before it.
std::function<void(int)>& programEnd() {
    static std::function<void(int)> end = [](int code) {
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(code);
    };
    return end;
}

}  // namespace

// The Tag on the list says whether the last line is still open. A call with endLine false leaves
// ";" there, and the next call then adds its text to that line with no new time stamp. At 1000
// lines the oldest goes before a new one is added.
void LogWrite(const QString& text, bool endLine) {
    QListWidget* log = frmHelper::Get().lvwTrace;
    if (log->property("Tag").toString() != kOpenLine) {
        // takeItem hands the item over to the caller, so it must be deleted here.
        if (log->count() >= kLogLines) delete log->takeItem(0);
        log->addItem(QTime::currentTime().toString(QStringLiteral("hh:mm:ss")) + QStringLiteral(" - ") + text);
    } else {
        QListWidgetItem* last = log->item(log->count() - 1);
        last->setText(last->text() + text);
    }
    log->setProperty("Tag", endLine ? QString() : kOpenLine);
}

QStringList LogLines() {
    QStringList lines;
    // Uses Existing() and copes with null, so a trace can be written when there is no helper; the
    // list is then empty.
    if (frmHelper* helper = frmHelper::Existing())
        for (int i = 0; i < helper->lvwTrace->count(); ++i) lines << helper->lvwTrace->item(i)->text();
    return lines;
}

void WriteTrace(const QString& reason) {
    QFile file(kTraceFile);
    // The name has no folder, so the trace lands in the current directory, and each one replaces
    // the last.
    bool written = file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text);
    if (written) {
        const QLocale locale;
        const QDateTime now = QDateTime::currentDateTime();
        QTextStream out(&file);
        out << kAppTitle << " Trace - written " << locale.toString(now.date(), QLocale::LongFormat) << " - "
            << locale.toString(now.time(), QLocale::LongFormat) << "\n\n";
        for (const QString& line : LogLines()) out << line << '\n';
        out << "\nError reason: " << reason << '\n';
        out.flush();
        // Two buffers are emptied, the stream's and then the file's, so that a failed write is
        // noticed before success is reported.
        written = out.status() == QTextStream::Ok && file.flush();
        file.close();
    }
    // The person is told where the trace is, or why there is none.
    if (written)
        UiSeam().MessageBox(nullptr, QStringLiteral("Application trace has been written to ") + kTraceFile,
                            QMessageBox::Information);
    else
        UiSeam().MessageBox(nullptr,
                            QStringLiteral("Application trace could not be written to ") + kTraceFile +
                                QStringLiteral(": ") + file.errorString(),
                            QMessageBox::Warning);
}

// The trace is written before the question, so it is there whichever answer is given. No is the
// default button.
void FatalError(const QString& reason) {
    WriteTrace(reason);
    const auto answer = UiSeam().MessageBox(nullptr, reason + QStringLiteral("; shutting down. Cause application error?"),
                                            QMessageBox::Critical, QMessageBox::Yes | QMessageBox::No,
                                            QMessageBox::No);
    if (answer == QMessageBox::Yes) KRCrash();
    programEnd()(1);
}

void SetProgramEnd(std::function<void(int)> end) {
    // An empty function brings back the default end, as calling an empty std::function would
    // throw.
    programEnd() = end ? std::move(end) : [](int code) {
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(code);
    };
}

// Runs the procedure and lets no exception out. The reason is only noted in the handlers and acted
// on after them: through FatalError with its dialogs, or, with SwitchNoTrap set, as one line on
// stderr before the program ends with code 1.
void Trapped(const std::function<void()>& procedure) {
    QString reason;
    try {
        procedure();
        return;
    } catch (const std::exception& e) {
        reason = QString::fromLocal8Bit(e.what());
    } catch (...) {
        reason = QStringLiteral("Unknown error");
    }
    if (!SwitchNoTrap) {
        FatalError(reason);
        return;
    }
    std::fprintf(stderr, "%s\n", reason.toLocal8Bit().constData());
    programEnd()(1);
}

// The two directions differ: true only changes the cursor, while false also clears ConsoleBusy.
void ShowBusy(bool busy) {
    LogMsg(busy ? QStringLiteral("Busy TRUE") : QStringLiteral("Busy FALSE"));
    if (frmShell* shell = frmShell::Instance()) {
        if (busy) shell->setCursor(Qt::BusyCursor);
        else shell->unsetCursor();
    }
    if (!busy) ConsoleBusy = false;
}

// More than a query: each busy answer leaves a log line or a beep, so avoid calling it just to
// look.
bool IsBusy() {
    frmShell* shell = frmShell::Instance();
    if ((shell && shell->BoltShown()) || ConsoleBusy) {
        LogMsg(QStringLiteral("*** BEEP ***"));
        return true;
    }
    QMdiSubWindow* active = shell ? shell->mdi->activeSubWindow() : nullptr;
    if (active && active->widget() && active->widget()->objectName() == QStringLiteral("frmTree")) {
        const auto* list = active->widget()->findChild<CAxLvw*>();
        if (list && list->IsBusy()) {
            UiSeam().Beep(0, 0);
            return true;
        }
    }
    return false;
}

// Returns true when the claim succeeded, the opposite of SetBusy, which returns true when it was
// refused.
bool ClaimBusy() {
    if (IsBusy()) return false;
    if (frmShell* shell = frmShell::Instance()) shell->setCursor(Qt::BusyCursor);
    ConsoleBusy = true;
    return true;
}

bool SetBusy(QWidget* form, bool claim) {
    if (claim) {
        if (IsBusy()) return true;
        ConsoleBusy = true;
        if (form) form->setCursor(Qt::BusyCursor);
        return false;
    }
    // A release does not check who made the claim.
    if (form) form->unsetCursor();
    ConsoleBusy = false;
    return false;
}

void SetBusyNav(QWidget* wizard, bool claim) {
    SetBusy(wizard, claim);
    if (!wizard) return;
    // A control array's member is named with its index.
    for (const char* name : {"cmdNav(1)", "cmdNav(2)"})
        if (auto* button = wizard->findChild<QWidget*>(QString::fromLatin1(name))) button->setEnabled(!claim);
}

bool BusyCantUnload() {
    if (IsBusy())
        UiSeam().MessageBox(nullptr, QStringLiteral("Can't unload now - still busy."), QMessageBox::Warning);
    // Asked afresh after the message, so work that ended while it was up no longer blocks the
    // unload.
    return IsBusy();
}

}  // namespace Holdfast
