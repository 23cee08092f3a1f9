// policyhost: a test-only window that carries the controls of the policy
// editors' pages under their designed names, with the handlers the
// editors give them, so that the shared policy-editing procedures run on
// real widgets. Pages are added by name from any file (AddPage) before
// the window is made; it is registered in the forms registry as
// "policyhost".
#pragma once

#include <QDialog>

#include <functional>

class QTabWidget;

namespace PolicyHost {

// Builds a page's controls on `page`; the host is page->window().
using PageBuilder = std::function<void(QWidget* page)>;
void AddPage(const QString& title, PageBuilder builder);
// Drags the mouse over the hour cells FROM to TO-1 of the day with the
// schedule index DAY (0 Sunday, 1 Monday ... 6 Saturday) on the grid
// KRSched of `form`, as a user does; false when there is no such grid or
// the cells are out of range.
bool DragCells(QWidget* form, int day, int from, int to);
// Adds the schedule and options pages (once) and registers the form.
void Register();

// The driver's steps on policy windows: their word count (-1 for a word
// that is none of them), and running one (false when it is none of
// them); each prints its outcome through `line`.
//   open FORM            a registered form shown modally as its opener
//                        does: "open FORM closed DialogOK True|False"
//   wizopt FIELD VALUE   sets a field of the wizard's job settings, or
//                        SchedIntervals: "wizopt FIELD VALUE" or
//                        "wizopt FIELD none"
//   cells DAY FROM TO    drags over those hour cells of the shown grid:
//                        "cells DAY FROM TO done|none"
//   schedule             the shown grid as a policy's schedule text:
//                        "schedule MARKS" or "schedule none"
//   storesched           the shown grid stored as the Schedule of the
//                        policy selected in a tree window's result list:
//                        "storesched done|none"
int StepArity(const QString& name);
bool RunStep(const QString& name, const QStringList& args, QWidget* active, const std::function<void(const QString&)>& line);

class CHost : public QDialog {
public:
    explicit CHost(QWidget* owner = nullptr);
    QTabWidget* pages = nullptr;
    // Index of the run option last accepted.
    int RunOption = 0;
};

}  // namespace PolicyHost
