/*
 * Turns live widgets into lines of text. DumpControls walks all descendants of a root widget, and
 * both DumpDialog and DumpWidgets put their own heading lines before its output, the latter once
 * for the widget inside each MDI child. ReviewRun drives the whole: it lets pending events run,
 * refreshes the frame, prints the dump if asked, then saves the picture if a path was given. A run
 * without a screenshot path returns 0.
 */
#include "workbench/wbreview.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QLabel>
#include <QListWidget>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPixmap>

#include <cstdio>

#include "workbench/wbapp.h"
#include "workbench/wbframe.h"

namespace {

// The kind a control is listed as.
QString kindOf(const QWidget* w) {
    // Check boxes and radio buttons derive from QAbstractButton, so they are tested first; the
    // other way round they would be listed as "button" too.
    if (qobject_cast<const QCheckBox*>(w)) return QStringLiteral("check");
    if (qobject_cast<const QRadioButton*>(w)) return QStringLiteral("radio");
    if (qobject_cast<const QAbstractButton*>(w)) return QStringLiteral("button");
    if (qobject_cast<const QLineEdit*>(w) || qobject_cast<const QPlainTextEdit*>(w)) return QStringLiteral("edit");
    if (qobject_cast<const QListWidget*>(w)) return QStringLiteral("list");
    if (qobject_cast<const QComboBox*>(w)) return QStringLiteral("combo");
    if (qobject_cast<const QGroupBox*>(w)) return QStringLiteral("group");
    if (qobject_cast<const QLabel*>(w)) return QStringLiteral("static");
    return {};
}

QString textOf(const QWidget* w) {
    if (auto* b = qobject_cast<const QAbstractButton*>(w)) return b->text();
    if (auto* e = qobject_cast<const QLineEdit*>(w)) return e->text();
    if (auto* e = qobject_cast<const QPlainTextEdit*>(w)) return e->toPlainText();
    if (auto* c = qobject_cast<const QComboBox*>(w)) return c->currentText();
    if (auto* g = qobject_cast<const QGroupBox*>(w)) return g->title();
    if (auto* l = qobject_cast<const QLabel*>(w)) return l->text();
    return {};
}

// Control ids are held as decimal object names: "1222" passes, while an empty name or one with
// letters, such as Qt gives some of its internal child widgets, fails and keeps the widget out of
// the dump.
bool isControlId(const QString& name) {
    bool number = false;
    (void)name.toInt(&number);
    return number;
}

}  // namespace

QStringList DumpControls(const QWidget& root) {
    QStringList lines;
    for (const QWidget* w : root.findChildren<QWidget*>()) {
        const QString id = w->objectName();
        const QString kind = kindOf(w);
        if (kind.isEmpty() || !isControlId(id)) continue;
        // The three-argument arg fills all places in one pass, so a control text that itself holds
        // "%1" is printed as it stands. In a chain of calls a later one would replace it.
        QString line = QStringLiteral("ctl %1 %2 \"%3\"").arg(id, kind, textOf(w));
        if (!w->isEnabled()) line += QStringLiteral(" disabled");
        // Checkable push buttons get the mark as well as check boxes and radio buttons.
        if (auto* b = qobject_cast<const QAbstractButton*>(w); b && b->isCheckable() && b->isChecked())
            line += QStringLiteral(" checked");
        lines << line;
        if (auto* list = qobject_cast<const QListWidget*>(w))
            for (int i = 0; i < list->count(); ++i)
                lines << QStringLiteral("item %1 \"%2\"%3")
                             .arg(id, list->item(i)->text(),
                                  list->item(i)->isSelected() ? QStringLiteral(" selected") : QString());
        if (auto* combo = qobject_cast<const QComboBox*>(w))
            for (int i = 0; i < combo->count(); ++i)
                lines << QStringLiteral("item %1 \"%2\"%3")
                             .arg(id, combo->itemText(i),
                                  i == combo->currentIndex() ? QStringLiteral(" selected") : QString());
    }
    return lines;
}

QStringList DumpDialog(const QDialog& dialog) {
    QStringList lines{QStringLiteral("dialog \"%1\" %2").arg(dialog.windowTitle(), dialog.objectName())};
    return lines + DumpControls(dialog);
}

QStringList DumpWidgets(const CMainFrame& frame) {
    QStringList lines;
    lines << QStringLiteral("title %1").arg(frame.windowTitle());
    for (const QString& menu : frame.MenuLines()) lines << QStringLiteral("menu %1").arg(menu);
    const QStringList panes = frame.PaneTexts();
    for (int i = 0; i < panes.size(); ++i) lines << QStringLiteral("pane %1 %2").arg(i).arg(panes[i]);
    for (QMdiSubWindow* window : frame.mdiArea()->subWindowList()) {
        lines << QStringLiteral("child \"%1\"").arg(window->windowTitle());
        // A child window without an inner widget still has its title line.
        if (window->widget()) lines += DumpControls(*window->widget());
    }
    return lines;
}

int ReviewRun(CWorkbenchApp& app) {
    CMainFrame* frame = app.mainFrame();
    // Pending events, such as layout requests, are handled before the refresh, so that dump and
    // picture both come from the settled window.
    QApplication::processEvents();
    frame->UpdateUi();
    if (app.options().dumpWidgets)
        for (const QString& line : DumpWidgets(*frame)) std::printf("%s\n", line.toUtf8().constData());
    // Redirected output is buffered; the flush puts the dump out before a possible error line.
    std::fflush(stdout);
    if (!app.options().screenshot.isEmpty() && !frame->grab().save(app.options().screenshot, "PNG")) {
        std::fprintf(stderr, "objbench: cannot write %s\n", app.options().screenshot.toLocal8Bit().constData());
        return 1;
    }
    return 0;
}
