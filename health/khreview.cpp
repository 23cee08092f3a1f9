/*
 * Turns the visible widgets into lines of text. khDumpShown chooses and orders the windows,
 * khDumpWindow walks the children of each, and the helpers supply kind, text and quoting. The
 * widgets are only read, and lines follow Qt's child tree, not the layout on screen.
 */
#include "health/khreview.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QWidget>

#include <algorithm>

namespace {

QString quoted(QString text) {
    // Backslashes go first; otherwise those added for quotes and newlines would be doubled.
    text.replace(u'\\', QStringLiteral("\\\\"))
        .replace(u'"', QStringLiteral("\\\""))
        .replace(u'\n', QStringLiteral("\\n"));
    return u'"' + text + u'"';
}

// The class name without its leading Q, in lower case: QLineEdit gives "lineedit".
QString kindOf(const QWidget& w) {
    QString name = QString::fromLatin1(w.metaObject()->className());
    if (name.startsWith(u'Q')) name.remove(0, 1);
    return name.toLower();
}

// A widget of any other type gives empty text but still gets its ctl line.
QString textOf(const QWidget& w) {
    if (auto* b = qobject_cast<const QAbstractButton*>(&w)) return b->text();
    if (auto* l = qobject_cast<const QLabel*>(&w)) return l->text();
    if (auto* e = qobject_cast<const QLineEdit*>(&w)) return e->text();
    if (auto* t = qobject_cast<const QPlainTextEdit*>(&w)) return t->toPlainText();
    if (auto* g = qobject_cast<const QGroupBox*>(&w)) return g->title();
    if (auto* c = qobject_cast<const QComboBox*>(&w)) return c->currentText();
    if (auto* p = qobject_cast<const QProgressBar*>(&w)) return QString::number(p->value());
    return QString();
}

}  // namespace

QStringList khDumpWindow(const QWidget& window) {
    QStringList lines{QStringLiteral("window %1").arg(quoted(window.windowTitle()))};
    for (const QWidget* w : window.findChildren<QWidget*>()) {
        const QString name = w->objectName();
        // The window() test leaves out dialogs parented to this window, with their contents.
        // isVisibleTo() asks whether a control would show along with the window, so a window not
        // yet shown can be dumped too.
        if (name.isEmpty() || name.startsWith(QLatin1String("qt_")) || w->window() != &window ||
            !w->isVisibleTo(&window))
            continue;
        QString line = QStringLiteral("ctl %1 %2 %3").arg(name, kindOf(*w), quoted(textOf(*w)));
        if (!w->isEnabled()) line += QStringLiteral(" disabled");
        if (auto* b = qobject_cast<const QAbstractButton*>(w); b && b->isCheckable() && b->isChecked())
            line += QStringLiteral(" checked");
        lines << line;
        if (auto* c = qobject_cast<const QComboBox*>(w))
            for (int i = 0; i < c->count(); ++i)
                lines << QStringLiteral("item %1 %2%3")
                             .arg(name, quoted(c->itemText(i)),
                                  i == c->currentIndex() ? QStringLiteral(" selected") : QString());
    }
    return lines;
}

QStringList khDumpShown() {
    QStringList lines;
    QWidgetList windows = QApplication::topLevelWidgets();
    // Moves frmLog to the front and keeps the others in their order.
    std::stable_partition(windows.begin(), windows.end(),
                          [](QWidget* w) { return w->objectName() == QLatin1String("frmLog"); });
    for (QWidget* w : windows)
        if (w->isVisible() && !w->objectName().isEmpty()) lines << khDumpWindow(*w);
    return lines;
}
