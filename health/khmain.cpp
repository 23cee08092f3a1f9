/*
 * Gives the forms one way to the control and one way to the person at the screen. Control calls go
 * through khCallRef to whatever khControl() returns: an object set from outside, or the one held
 * by a helper form made on demand. Boxes, help pages and beeps go through khSeam(), which is
 * looked up at each use, so a seam set by khSeamSet serves from the next call on. The other
 * routines help forms with size, position, list filling and key filtering.
 */
#include "health/khmain.h"

#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QFileInfo>
#include <QPushButton>
#include <QScreen>
#include <QUrl>
#include <QWidget>

#include <cmath>
#include <cstdio>
#include <memory>

#include "health/khctrl.h"
#include "health/khforms.h"
#include "health/krhlth.h"

namespace {

// The two pointers are borrowed: whoever sets them keeps the object alive while it is in use. Null
// means the built-in seam, or the helper form's control.
KhSeam realSeam;
KhSeam* currentSeam = nullptr;
QObject* givenControl = nullptr;

// The helper form is made on the first request and goes when the
// program ends, waiting for a report still being written.
QObject* ownControl() {
    static frmHelper* helper = nullptr;
    if (!helper) {
        helper = new frmHelper;
        if (QCoreApplication::instance())
            QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [] {
                // The lambda needs no capture because helper is static. Nulling it keeps a later
                // ownControl() from handing out a deleted form's control.
                delete helper;
                helper = nullptr;
            });
    }
    return helper->control();
}

const char* iconName(QMessageBox::Icon icon) {
    switch (icon) {
        case QMessageBox::Information:
            return "information";
        case QMessageBox::Warning:
            return "exclamation";
        case QMessageBox::Critical:
            return "critical";
        case QMessageBox::Question:
            return "question";
        default:
            return "none";
    }
}

}  // namespace

KhProgram& khProgram() {
    static KhProgram program;
    return program;
}

bool khAdvancedMode(const QString& commandLine) { return commandLine.toLower().contains(QLatin1String("advanced")); }

// While a control has been set from outside, the helper form is not even created.
QObject* khControl() { return givenControl ? givenControl : ownControl(); }
void khControlSet(QObject* control) { givenControl = control; }

QVariant khCallRef(int dispid, QVariantList& args) {
    const KhDispatchEntry* e = khDispatchFind(dispid);
    QVariant result;
    QString error;
    // An id whose table entry has the put bit goes out as a property put. Any other id, also one
    // not found in the table, goes out as a method call.
    if (!khDispatch(khControl(), dispid, e && (e->kind & khPropertyPut) ? khPropertyPut : khMethod, args, &result,
                    &error))
        std::fprintf(stderr, "krhealth: %s\n", error.toLocal8Bit().constData());
    return result;
}

// Works on its own copy of args, so values written back into the list are lost here. Use khCallRef
// where the answer comes through the arguments, as frmStatus::Tick does.
QVariant khCall(int dispid, QVariantList args) { return khCallRef(dispid, args); }
void khPut(int dispid, const QVariant& value) { khCall(dispid, {value}); }

KhBox khNote(QMessageBox::Icon icon, const QString& text) {
    KhBox box;
    box.icon = icon;
    box.title = QLatin1String(khAppTitle);
    box.text = text;
    return box;
}

QString khButtonName(QMessageBox::StandardButton button) {
    switch (button) {
        case QMessageBox::Ok:
            return QStringLiteral("OK");
        case QMessageBox::Yes:
            return QStringLiteral("Yes");
        case QMessageBox::No:
            return QStringLiteral("No");
        case QMessageBox::Cancel:
            return QStringLiteral("Cancel");
        default:
            return QStringLiteral("none");
    }
}

QString khBoxLine(const KhBox& box, QMessageBox::StandardButton answer) {
    // One arg() call fills all four places in a single pass, so a "%1" inside a title or text is
    // not taken for a place marker.
    return QStringLiteral("msgbox %1 \"%2\" %3 -> %4")
        .arg(QLatin1String(iconName(box.icon)), box.title, box.text, khButtonName(answer));
}

QMessageBox::StandardButton KhSeam::Box(QWidget* parent, const KhBox& wanted) {
    QMessageBox box(wanted.icon, wanted.title, wanted.text, wanted.buttons, parent);
    box.setDefaultButton(wanted.defaultButton);
    if (!wanted.helpFile.isEmpty()) {
        // Help shows its topic and leaves the question open.
        QPushButton* help = box.addButton(QMessageBox::Help);
        // Drops the connection by which the message box would close itself on this button.
        help->disconnect();
        // Capturing by reference works because exec() returns only after the box has closed. The
        // nested note has no help file, so it gets no Help button of its own.
        QObject::connect(help, &QPushButton::clicked, &box, [&wanted, &box] {
            if (!khSeam().Help(wanted.helpFile, wanted.helpContext))
                khSeam().Box(
                    &box, khNote(QMessageBox::Critical, QStringLiteral("Help for this Dialog is not yet available!")));
        });
    }
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

bool KhSeam::Help(const QString& file, int context) {
    // The pages of a help file live beside the program, one folder per
    // file: help/<file without extension>/<context>.html.
    const QString page = QStringLiteral("%1/help/%2/%3.html")
                             .arg(QString::fromStdString(khProgramsFolder()), QFileInfo(file).completeBaseName())
                             .arg(context);
    // For "krhealth.hlp" and context 4 the page is help/krhealth/4.html under the programs folder.
    // A missing page answers false without asking the desktop to open it.
    return QFileInfo::exists(page) && QDesktopServices::openUrl(QUrl::fromLocalFile(page));
}

void KhSeam::Beep() { QApplication::beep(); }

// Opens no window and returns at once, so a prompt's default button decides what a batch run does.
QMessageBox::StandardButton KhBatchSeam::Box(QWidget*, const KhBox& box) {
    std::fprintf(stderr, "%s\n", khBoxLine(box, box.defaultButton).toUtf8().constData());
    std::fflush(stderr);
    return box.defaultButton;
}

bool KhBatchSeam::Help(const QString&, int) { return false; }

KhSeam& khSeam() { return currentSeam ? *currentSeam : realSeam; }
void khSeamSet(KhSeam* seam) { currentSeam = seam; }

// At 96 dpi a pixel is 15 twips. A null form or a dpi of zero or less counts as 96.
double TwipsPerPixel(const QWidget* form) {
    const int dpi = form ? form->logicalDpiX() : 96;
    return 1440.0 / (dpi > 0 ? dpi : 96);
}

void CenterForm(QWidget* form) {
    const QScreen* screen = form->screen() ? form->screen() : QApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->geometry();
    const QSize size = form->frameGeometry().size();
    const int left = static_cast<int>(std::lround((area.width() - size.width()) / 2.0));
    // Only 85% of the free height is shared out, which puts the form a little above the middle:
    // 1080 high with a 400 high form gives 680 * 0.85 / 2 = 289.
    const int top = static_cast<int>(std::lround((area.height() - size.height()) * 0.85 / 2.0));
    form->move(area.left() + left, area.top() + top);
}

void FillCombo(QComboBox* combo, const QString& list, QChar separator) {
    combo->clear();
    // Empty parts take no position: "A;;B" gives A at index 0 and B at index 1.
    for (const QString& part : list.split(separator, Qt::SkipEmptyParts)) combo->addItem(part);
    if (!list.isEmpty()) combo->setCurrentIndex(combo->count() > 0 ? 0 : -1);
}

// True only if the form was already large enough; false if it is minimised, is being resized here,
// or has just been enlarged.
bool KeepMinSize(QWidget* form, int minWidthTwips, int minHeightTwips) {
    static bool busy = false;
    if (form->isMinimized() || busy) return false;
    const double twips = TwipsPerPixel(form);
    const int minWidth = static_cast<int>(std::ceil(minWidthTwips / twips));
    const int minHeight = static_cast<int>(std::ceil(minHeightTwips / twips));
    if (form->width() >= minWidth && form->height() >= minHeight) return true;
    // resize() can bring a form's resize handler back into this function; the flag, shared by all
    // forms, ends that inner call at once.
    busy = true;
    if (form->isMaximized()) form->showNormal();
    form->resize(std::max(form->width(), minWidth), std::max(form->height(), minHeight));
    busy = false;
    return false;
}

// Codes below 32 pass, so control characters such as backspace (8) still work.
void DigitsOnly(int& key) {
    if ((key >= '0' && key <= '9') || key < 32) return;
    khSeam().Beep();
    key = 0;
}

void ShowHelp(QWidget* form) {
    const int context = form->property("helpContext").toInt();
    if (context > 0 && khSeam().Help(QLatin1String(khHelpFile), context)) return;
    khSeam().Box(form, khNote(QMessageBox::Critical, QStringLiteral("Help for this Dialog is not yet available!")));
}
