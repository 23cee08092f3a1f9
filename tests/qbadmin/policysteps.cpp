// The driver's steps on the policy windows and the wizard's job settings.
#include <QApplication>
#include <QPlainTextEdit>

#include <map>
#include <memory>

#include "ax/axlvw.h"
#include "console/consoleseam.h"
#include "console/frmtree.h"
#include "console/holdfast.h"
#include "console/policies/frmprotwiz.h"
#include "console/policies/policyeditor.h"
#include "tests/qbadmin/policyhost.h"

namespace PolicyHost {

namespace {

// The settable fields, by name; false for a value out of the field's range.
bool setField(const QString& field, const QString& text) {
    bool ok = false;
    // Parsing in 64 bits lets the range be checked before the value is narrowed to its field.
    const qlonglong value = text.toLongLong(&ok);
    if (!ok) return false;
    auto& o = PolicyEditor::WizardOptions;
    const auto fits16 = [&] { return value >= -32768 && value <= 32767; };
    const auto fits32 = [&] { return value >= INT32_MIN && value <= INT32_MAX; };
    // A known name with a value out of range matches no later branch and ends in the final else,
    // so nothing is changed: JobType 40000 is refused, while Interval 40000 is stored.
    if (field == "JobType" && fits16()) o.JobType = int16_t(value);
    else if (field == "DestStore" && fits16()) o.DestStore = int16_t(value);
    else if (field == "SchedIntervals" && fits16()) PolicyEditor::SchedIntervals = int16_t(value);
    else if (field == "Disabled") o.Disabled = value != 0;
    else if (field == "Interval" && fits32()) o.Interval = int32_t(value);
    else if (field == "Flags" && fits32()) o.Flags = int32_t(value);
    else if (field == "NetCapacity" && fits32()) o.NetCapacity = int32_t(value);
    else if (field == "NetPercent" && fits32()) o.NetPercent = int32_t(value);
    else if (field == "HoursBetweenCommit" && fits32()) o.HoursBetweenCommit = int32_t(value);
    else return false;
    return true;
}

// A day by its schedule index or its English name.
int dayOf(const QString& word) {
    static const std::map<QString, int> names{{"Sunday", 0},   {"Monday", 1}, {"Tuesday", 2}, {"Wednesday", 3},
                                              {"Thursday", 4}, {"Friday", 5}, {"Saturday", 6}};
    auto it = names.find(word);
    if (it != names.end()) return it->second;
    bool ok = false;
    const int day = word.toInt(&ok);
    // Names must match exactly, capital included. A number is handed on unchanged, and -1 stands
    // for a word that is neither.
    return ok ? day : -1;
}

// The active window is preferred; otherwise the first visible top-level window with a KRSched
// child serves. Hidden windows are passed over, and the result is null when no grid is on show.
QWidget* withGrid(QWidget* active) {
    if (active && active->findChild<QWidget*>(QStringLiteral("KRSched"))) return active;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->isVisible() && top->findChild<QWidget*>(QStringLiteral("KRSched"))) return top;
    return nullptr;
}

}  // namespace

// Gives -1 for an unknown step, since 0 is a valid count for steps without arguments.
int StepArity(const QString& name) {
    static const std::map<QString, int> known{{"open", 1}, {"wizopt", 2}, {"cells", 3}, {"schedule", 0}, {"storesched", 0},
                                              {"summary", 0}};
    auto it = known.find(name);
    return it == known.end() ? -1 : it->second;
}

// False means an unknown step or a wrong number of arguments, with nothing done. A known step that
// fails still returns true and reports "none" in its line, so a test has to read the output to
// notice it.
bool RunStep(const QString& name, const QStringList& args, QWidget* active, const std::function<void(const QString&)>& line) {
    if (StepArity(name) < 0 || args.size() != StepArity(name)) return false;
    Register();
    if (name == "open") {
        // Cleared first, so that the line tells how this form ended and not an earlier one. Steps
        // listed after open run while the form is up; the line follows when ShowForm returns.
        Holdfast::DialogOK = false;
        Holdfast::ShowForm(args[0], active);
        line(QStringLiteral("open %1 closed DialogOK %2").arg(args[0], Holdfast::DialogOK ? "True" : "False"));
    } else if (name == "wizopt") {
        // setField runs while the line is being built, so the line shows the value only if it was
        // stored.
        line(QStringLiteral("wizopt %1 %2").arg(args[0], setField(args[0], args[1]) ? args[1] : QStringLiteral("none")));
    } else if (name == "cells") {
        bool fromOk = false, toOk = false;
        const int from = args[1].toInt(&fromOk), to = args[2].toInt(&toOk);
        // Hours that aren't numbers stop the test before the grid is touched.
        const bool done = fromOk && toOk && DragCells(withGrid(active), dayOf(args[0]), from, to);
        line(QStringLiteral("cells %1 %2 %3 %4").arg(args[0], args[1], args[2], done ? "done" : "none"));
    } else if (name == "schedule") {
        QWidget* form = withGrid(active);
        line(QStringLiteral("schedule ") + (form ? PolicyEditor::ScheduleFromGrid(form) : QStringLiteral("none")));
    } else if (name == "storesched") {
        QWidget* form = withGrid(active);
        // The selected item is owned here and deleted when the step ends. The first console window
        // that yields a selection wins; windows without a KR are skipped.
        std::unique_ptr<QObject> policy;
        for (frmTree* tree : frmTree::Windows())
            if (!policy && tree->KR) policy.reset(tree->KR->SelectedItem());
        // The selection can be something other than a policy, so its type is checked before the
        // schedule is written to it.
        const bool usable = form && Holdfast::AxIs(policy.get(), "IAxPolicy");
        if (usable) policy->setProperty("Schedule", PolicyEditor::ScheduleFromGrid(form));
        // The result of setProperty isn't used; a failed call to the service shows in
        // RPCErrorSeen, so "done" needs that flag clear as well.
        line(QStringLiteral("storesched ") + (usable && !Holdfast::RPCErrorSeen ? "done" : "none"));
    } else if (name == "summary") {
        // The backup wizard's summary, one step line per line of text.
        frmProtWiz* wizard = frmProtWiz::Instance();
        auto* text = wizard ? wizard->findChild<QPlainTextEdit*>(QStringLiteral("txtSummary")) : nullptr;
        // Without a wizard or its text box there is a single "summary none". Otherwise each line
        // of text gets its own prefix, which lets a test match neighbouring lines, and an empty
        // one gives a bare "summary ".
        if (!text) line(QStringLiteral("summary none"));
        else
            for (const QString& row : text->toPlainText().split(u'\n')) line(QStringLiteral("summary ") + row);
    }
    return true;
}

}  // namespace PolicyHost
