#include "workbench/wbreview.h"

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPixmap>

#include <cstdio>

#include "workbench/wbapp.h"
#include "workbench/wbframe.h"

QStringList DumpWidgets(const CMainFrame& frame) {
    QStringList lines;
    lines << QStringLiteral("title %1").arg(frame.windowTitle());
    for (const QString& menu : frame.MenuLines()) lines << QStringLiteral("menu %1").arg(menu);
    const QStringList panes = frame.PaneTexts();
    for (int i = 0; i < panes.size(); ++i) lines << QStringLiteral("pane %1 %2").arg(i).arg(panes[i]);
    for (QMdiSubWindow* window : frame.mdiArea()->subWindowList()) {
        lines << QStringLiteral("window %1").arg(window->windowTitle());
        for (QListWidget* list : window->findChildren<QListWidget*>()) {
            for (int i = 0; i < list->count(); ++i)
                lines << QStringLiteral("row %1 %2").arg(list->objectName(), list->item(i)->text());
        }
        for (QLabel* label : window->findChildren<QLabel*>())
            if (!label->objectName().isEmpty())
                lines << QStringLiteral("text %1 %2").arg(label->objectName(), label->text());
    }
    return lines;
}

int ReviewRun(CWorkbenchApp& app) {
    CMainFrame* frame = app.mainFrame();
    QApplication::processEvents();
    frame->UpdateUi();
    if (app.options().dumpWidgets)
        for (const QString& line : DumpWidgets(*frame)) std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
    if (!app.options().screenshot.isEmpty() && !frame->grab().save(app.options().screenshot, "PNG")) {
        std::fprintf(stderr, "objbench: cannot write %s\n", app.options().screenshot.toLocal8Bit().constData());
        return 1;
    }
    return 0;
}
