// The small routines the console's dialogs share.
#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMetaClassInfo>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTreeWidget>

#include <limits>

#include "ax/axlvw.h"
#include "console/consoleseam.h"
#include "console/frmhelper.h"
#include "console/frmshell.h"
#include "console/frmtree.h"
#include "console/holdfast.h"
#include "console/frmstatus.h"
#include "terminal/uiseam.h"

#ifndef KR_WEB_ADDRESS
// A build may define its own value first; it must be a string literal, since OpenWebPage hands it
// to QStringLiteral.
#define KR_WEB_ADDRESS "https://www.korrind.example/"
#endif

namespace Holdfast {

namespace {

const QString kChanged = QStringLiteral("x");
// Set while KeepMinSize resizes a form, so that a resize handler calling it again gets out at
// once. One flag serves all forms.
bool resizeGuard = false;

void putOnClipboard(const QString& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(text);
}

}  // namespace

// The state is kept in the Tag of the form's cmdCancel: "x" when changed, empty when not. The
// title is touched only when the state flips, so repeated calls do not stack up stars. A form
// without a cmdCancel is left as it is, its cmdApply included.
void SetDirty(QWidget* form, bool dirty) {
    auto* cancel = form->findChild<QWidget*>(QStringLiteral("cmdCancel"));
    if (!cancel) return;
    const bool changed = cancel->property("Tag").toString() == kChanged;
    if (dirty && !changed) {
        cancel->setProperty("Tag", kChanged);
        form->setWindowTitle(form->windowTitle() + QStringLiteral(" *"));
    } else if (!dirty && changed) {
        cancel->setProperty("Tag", QString());
        // Takes off the two characters of " *", so the title must still end in them when the form
        // turns clean.
        form->setWindowTitle(form->windowTitle().chopped(2));
    }
    if (auto* apply = form->findChild<QWidget*>(QStringLiteral("cmdApply"))) apply->setEnabled(dirty);
}

bool IsDirty(const QWidget* form) {
    const auto* cancel = form->findChild<QWidget*>(QStringLiteral("cmdCancel"));
    return cancel && !cancel->property("Tag").toString().isEmpty();
}

// Rounds before the range check, halves to even: "0.5" becomes 0 and is refused, "100.5" becomes
// 100 and passes. Text after the leading number is ignored, and the box keeps what was typed, so a
// caller must round it the same way.
bool ValidPercent(QLineEdit* box) {
    const QString text = box->text().trimmed();
    const int64_t value = text.isEmpty() ? 0 : RoundEven(LeadingNumber(text));
    if (value >= 1 && value <= 100) return true;
    UiSeam().MessageBox(box->window(), QStringLiteral("Enter a number from 1 to 100."), QMessageBox::Warning);
    box->setFocus();
    return false;
}

// Codes below 32, such as backspace and Enter, pass so that editing still works. A refused key is
// set to 0, which is what RefuseNonDigit looks for.
void DigitsOnly(int& key) {
    if ((key >= '0' && key <= '9') || (key >= 0 && key < 32)) return;
    UiSeam().Beep(0, 0);
    key = 0;
}

bool RefuseNonDigit(QEvent* event) {
    if (event->type() != QEvent::KeyPress) return false;
    const QString text = static_cast<QKeyEvent*>(event)->text();
    // Arrows and other keys that carry no text are let through.
    if (text.isEmpty()) return false;
    int key = text.at(0).unicode();
    DigitsOnly(key);
    return key == 0;
}

// Gives the first exact, case-sensitive match, or -1. The scan stops before 32767 so that the
// index fits the return type.
int16_t ListIndexOf(const QListWidget* list, const QString& text) {
    for (int i = 0; i < list->count() && i < 32767; ++i)
        if (list->item(i)->text() == text) return int16_t(i);
    return -1;
}

// Replaces the first occurrence only, and takes the value before the word: ("Job %1", "7", "%1")
// gives "Job 7". An empty word counts as not found.
QString ReplaceWord(const QString& text, const QString& value, const QString& word) {
    const qsizetype at = word.isEmpty() ? -1 : text.indexOf(word);
    if (at < 0) return text;
    return text.left(at) + value + text.mid(at + word.size());
}

void CopyListView(const QTreeWidget* list, bool selectedOnly) {
    QString text;
    const QTreeWidgetItem* header = list->headerItem();
    // The heading has a tab after each column, the last included, while the rows below have tabs
    // only between columns.
    for (int c = 0; c < list->columnCount(); ++c) text += header->text(c) + u'\t';
    text += QStringLiteral("\r\n");
    for (int r = 0; r < list->topLevelItemCount(); ++r) {
        const QTreeWidgetItem* row = list->topLevelItem(r);
        if (selectedOnly && !row->isSelected()) continue;
        text += row->text(0);
        for (int c = 1; c < list->columnCount(); ++c) text += u'\t' + row->text(c);
        text += QStringLiteral("\r\n");
    }
    putOnClipboard(text);
}

void CopyAxList(const CAxLvw& list, bool selectedOnly) {
    QString text = list.Header();
    for (int i = 0; i < list.ItemCount(); ++i)
        if (!selectedOnly || list.Selected(i)) text += list.ItemText(i);
    putOnClipboard(text);
}

void CopyTextLines(const QPlainTextEdit* box) {
    // The edit keeps line ends as LF; the clipboard gets them as designed.
    QString text = box->toPlainText();
    const qsizetype last = text.lastIndexOf(u'\n');
    text = last < 0 ? QString() : text.left(last + 1);
    text.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
    putOnClipboard(text);
}

void SelectAllText(QLineEdit* box) { box->selectAll(); }

void EnableTextBox(QWidget* form, QLineEdit* box, bool enable) {
    box->setEnabled(enable);
    box->setReadOnly(!enable);
    QPalette palette = box->palette();
    palette.setColor(QPalette::Base, enable ? QColor(255, 255, 255) : form->palette().color(QPalette::Window));
    box->setPalette(palette);
}

namespace {

void centreOver(QWidget* form, const QRect& over) {
    const QRect frame = form->frameGeometry();
    const int left = int(RoundEven(over.x() + (over.width() - frame.width()) / 2.0));
    // Only 85% of the spare height is shared out, so the form sits a little above the middle: 200
    // pixels in 1000 leave 800 spare and put the top at 340, not 400.
    const int top = int(RoundEven(over.y() + (over.height() - frame.height()) * 0.85 / 2.0));
    form->move(left, top);
}

}  // namespace

void CenterInShell(QWidget* form) {
    if (frmShell* shell = frmShell::Instance()) centreOver(form, shell->frameGeometry());
    else CenterOnScreen(form);
}

void CenterOnScreen(QWidget* form) {
    const QScreen* screen = form->screen() ? form->screen() : QGuiApplication::primaryScreen();
    if (screen) centreOver(form, screen->geometry());
}

void ShowFormHelp(QWidget* form) {
    const int context = form->property("HelpContextID").toInt();
    if (context != 0) {
        DesktopSeam().Help(form, kHelpFile, kHelpContext, context);
        return;
    }
    UiSeam().MessageBox(form, QStringLiteral("Help for this Dialog is not yet available!"), QMessageBox::Critical);
}

void OpenWebPage(QWidget* form) {
    if (!DesktopSeam().HasBrowser()) {
        UiSeam().MessageBox(form, QStringLiteral("Could not find a browser"), QMessageBox::NoIcon);
        return;
    }
    if (!DesktopSeam().OpenUrl(QUrl(QStringLiteral(KR_WEB_ADDRESS))))
        UiSeam().MessageBox(form, QStringLiteral("Web Page not Opened"), QMessageBox::NoIcon);
}

// Returns false when the form is minimized or the call comes from its own resize, true otherwise,
// resized or not. The minimums are for the outer frame: at 15 twips per pixel, 6000 twips are 400
// pixels.
bool KeepMinSize(QWidget* form, int minWidthTwips, int minHeightTwips) {
    if (form->isMinimized() || resizeGuard) return false;
    resizeGuard = true;
    const QSize frame = form->frameGeometry().size();
    const int minWidth = int(RoundEven(double(minWidthTwips) / TwipsPerPixelX));
    const int minHeight = int(RoundEven(double(minHeightTwips) / TwipsPerPixelY));
    if (frame.width() < minWidth || frame.height() < minHeight) {
        if (form->isMaximized()) form->showNormal();
        // resize() takes the size without the frame, so the frame's share comes off. It is
        // measured after showNormal, which can change it.
        const QSize extra = form->frameGeometry().size() - form->size();
        form->resize(std::max(frame.width(), minWidth) - extra.width(), std::max(frame.height(), minHeight) - extra.height());
    }
    resizeGuard = false;
    return true;
}

// Splits at the separator's first character only and drops empty parts, so "a;;b" with ";" gives
// two items. An empty separator keeps the text whole.
void SplitToList(QListWidget* list, const QString& text, const QString& separator) {
    list->clear();
    if (separator.isEmpty()) {
        if (!text.isEmpty()) list->addItem(text);
        return;
    }
    for (const QString& part : text.split(separator.at(0), Qt::SkipEmptyParts)) list->addItem(part);
}

QString JoinList(const QListWidget* list, const QString& separator) {
    QString text;
    for (int i = 0; i < list->count(); ++i) text += separator + list->item(i)->text().trimmed();
    // The loop puts a separator before each item; this drops the first one, which works for
    // separators of one character.
    return text.mid(1);
}

void SplitToList(QTreeWidget* list, const QString& text, const QString& separator) {
    list->clear();
    const QStringList parts = separator.isEmpty() ? (text.isEmpty() ? QStringList{} : QStringList{text})
                                                  : text.split(separator.at(0), Qt::SkipEmptyParts);
    for (const QString& part : parts) list->addTopLevelItem(new QTreeWidgetItem(QStringList{part}));
}

QString JoinList(const QTreeWidget* list, const QString& separator) {
    QStringList names;
    for (int i = 0; i < list->topLevelItemCount(); ++i) names << list->topLevelItem(i)->text(0).trimmed();
    return names.join(separator);
}

void SplitToText(QPlainTextEdit* box, const QString& text, const QString& separator) {
    // The whole separator is matched here, not just its first character as in SplitToList.
    const QStringList parts = separator.isEmpty() ? QStringList{text} : text.split(separator, Qt::SkipEmptyParts);
    box->setPlainText(parts.join(u'\n'));
}

// Days are tried before hours because a multiple of 1440 is also a multiple of 60. 2880 becomes 2
// with unit 2, 120 becomes 2 with unit 1, 90 stays 90 with unit 0, and zero comes back with unit
// 2.
int16_t MinutesToUnits(int32_t& minutes) {
    if (minutes % 1440 == 0) {
        minutes /= 1440;
        return 2;
    }
    if (minutes % 60 == 0) {
        minutes /= 60;
        return 1;
    }
    return 0;
}

// Reverses MinutesToUnits; a unit other than 1 or 2 means minutes. The product is taken in 64 bits
// so that overflow shows: 35791395 hours make 2147483700 minutes, too many for int32_t, and give
// nullopt.
std::optional<int32_t> UnitsToMinutes(int32_t value, int16_t unit) {
    const int64_t factor = unit == 1 ? 60 : unit == 2 ? 1440 : 1;
    const int64_t minutes = int64_t(value) * factor;
    if (minutes > std::numeric_limits<int32_t>::max() || minutes < std::numeric_limits<int32_t>::min())
        return std::nullopt;
    return int32_t(minutes);
}

bool IsRestoreJob(const QObject* params) {
    const int type = params ? params->property("jobType").toInt() : 0;
    return type == 7 || type == 11;
}

void ShowDateTime(QLineEdit* box) {
    const QString tag = box->property("Tag").toString();
    const QLocale locale;
    // A short tag holds seconds since midnight, so 51300 shows as "02:15 PM". A 32-bit count from
    // zero up has at most ten digits, so longer tags are read as an ISO date and time.
    if (tag.size() < 11) {
        box->setText(QLocale::c().toString(QTime(0, 0).addSecs(tag.toInt()), QStringLiteral("hh:mm AP")));
        return;
    }
    const QDateTime when = QDateTime::fromString(tag, Qt::ISODate);
    box->setText(locale.toString(when, QStringLiteral("ddd ")) + locale.toString(when.date(), QLocale::ShortFormat) +
                 u' ' + locale.toString(when.time(), QLocale::ShortFormat));
}

bool AxIs(const QObject* object, const char* interfaceName) {
    if (!object) return false;
    const QMetaObject* meta = object->metaObject();
    const int index = meta->indexOfClassInfo("AxInterface");
    return index >= 0 && qstrcmp(meta->classInfo(index).value(), interfaceName) == 0;
}

void ShowTreeNode(const QString& kind) {
    if (!ShowServer) return;
    QObject* server = ShowServer;
    const QString name = server->property("Name").toString();
    // Cleared before the work starts, so one request is served once, even if a path below returns
    // early.
    ShowServer = nullptr;
    if (kind == QStringLiteral("log")) {
        std::shared_ptr<QObject> job(server->property("SystemJob").value<QObject*>());
        OpenStatusWindow(job, 11, 0);
        return;
    }
    frmShell* shell = frmShell::Instance();
    if (!shell) return;
    auto activeTree = [shell]() -> frmTree* {
        QMdiSubWindow* child = shell->mdi->currentSubWindow();
        return child ? qobject_cast<frmTree*>(child->widget()) : nullptr;
    };
    if (!activeTree()) frmHelper::Get().Tool(QStringLiteral("servers"));
    // Asked again because the tool call may have changed the active window; there may still be no
    // tree.
    frmTree* tree = activeTree();
    if (!tree) return;
    tree->setFocus();
    auto open = [tree](QTreeWidgetItem* node) {
        tree->Tree->scrollToItem(node);
        tree->Tree->setCurrentItem(node);
        tree->Tree_NodeClick(node);
    };
    // A top-level server node without children is clicked first, so that nodes added by the click
    // can be found by the key below.
    if (QTreeWidgetItem* node = tree->Node(name); node && !node->parent() && node->childCount() == 0) open(node);
    // With a kind not listed here the key stays the bare name, and the server's own node is
    // opened.
    QString key = name;
    if (kind == QStringLiteral("policies")) key += QStringLiteral(" Policies");
    else if (kind == QStringLiteral("jobs")) key += QStringLiteral(" Running Jobs");
    else if (kind == QStringLiteral("tapes")) key += QStringLiteral(" Tape Inventory");
    if (QTreeWidgetItem* node = tree->Node(key)) {
        open(node);
        tree->Tree->setFocus();
    }
}

}  // namespace Holdfast
