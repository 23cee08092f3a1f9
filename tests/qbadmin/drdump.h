// qbdrive's look at the recovery wizard's windows that are shown: the
// captions, the page or frame in view, the summary, the progress bar with
// its tool tip, the status text and the version chooser's rows.
#pragma once

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QTreeWidget>

#include <functional>

#include "console/recovery/frmdrdialogs.h"
#include "console/recovery/frmdrwizard.h"

namespace qbdrive {

// Writes the state of the recovery windows as text lines through `line`, which a test can search.
// It walks the application's top-level widgets in the order Qt returns them and tells the four
// known forms apart by cast; other windows add nothing. It only reads the widgets, so a dump can
// be taken between any two steps.
inline void DrDump(const std::function<void(const QString&)>& line) {
    // Keeps a text of several lines on one output line: "a\r\nb" becomes "a|b". The text is taken
    // by value, so the widget's own is untouched.
    auto flat = [](QString text) { return text.replace(QStringLiteral("\r\n"), QStringLiteral("|")); };
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (!top->isVisible()) continue;
        if (auto* w = qobject_cast<frmDRWizard*>(top)) {
            line(QStringLiteral("drwindow ") + w->windowTitle());
            // A page counts as in view only when it is visible and not placed left of the window's
            // edge; a page at a negative x is passed over even if Qt calls it visible.
            for (QGroupBox* page : w->fraStep)
                if (page->x() >= 0 && page->isVisible()) line(QStringLiteral("drpage ") + page->title());
            line(QStringLiteral("drsummary [%1]").arg(flat(w->lblSummary->text())));
        } else if (auto* p = qobject_cast<frmDRProgress*>(top)) {
            line(QStringLiteral("drwindow ") + p->windowTitle());
            // The mode picks the frame, and the label goes with it: index 1 for a restore, 0 for
            // the inventory. The progress bar is reported for the inventory only.
            QGroupBox* shown = p->RestoreMode() ? p->fraRestore : p->fraInventory;
            line(QStringLiteral("drframe ") + shown->objectName());
            if (p->RestoreMode()) {
                line(QStringLiteral("drlabel ") + p->lblProgress[1]->text());
                line(QStringLiteral("drstate [%1]").arg(p->txtState->text()));
            } else {
                line(QStringLiteral("drlabel ") + p->lblProgress[0]->text());
                line(QStringLiteral("drprogress %1 %2 %3 [%4]")
                         .arg(p->prgRestore->minimum())
                         .arg(p->prgRestore->maximum())
                         .arg(p->prgRestore->value())
                         .arg(p->prgRestore->toolTip()));
            }
        } else if (auto* c = qobject_cast<frmDRChoose*>(top)) {
            line(QStringLiteral("drwindow ") + c->windowTitle());
            line(QStringLiteral("drprompt ") + c->lblPrompt->text());
            // Takes the top-level rows and their first three columns. An empty history writes no
            // row, just the caption and prompt.
            for (int i = 0; i < c->lvwHistory->topLevelItemCount(); ++i) {
                const QTreeWidgetItem* row = c->lvwHistory->topLevelItem(i);
                line(QStringLiteral("drrow %1 %2 %3").arg(row->text(0), row->text(1), row->text(2)));
            }
        } else if (auto* s = qobject_cast<frmDRSelTape*>(top)) {
            line(QStringLiteral("drwindow ") + s->windowTitle());
            line(QStringLiteral("drchoice %1 %2").arg(s->ScanChoice).arg(s->ConfirmedChoice));
        }
    }
    // Written even when no recovery window is shown, so an empty dump can be told from one that
    // did not finish.
    line(QStringLiteral("drdump done"));
}

}  // namespace qbdrive
