/*
 * Builds a dialog from pages kept in a process-wide list and ties its controls to the PolicyEditor
 * procedures, which find them by object name. Register lists the two built-in pages and hands the
 * forms registry a function that runs a new CHost modally. The CHost constructor calls the
 * builders in list order, so a page added later appears only in windows made after it. The run
 * option handlers work on the window's RunOption and on PolicyEditor::SchedIntervals.
 */
#include "tests/qbadmin/policyhost.h"

#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QMouseEvent>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>

#include <utility>
#include <vector>

#include "ax/axsch.h"
#include "console/consoleseam.h"
#include "console/holdfast.h"
#include "console/policies/policyeditor.h"
#include "terminal/uiseam.h"

namespace PolicyHost {

namespace {

std::vector<std::pair<QString, PageBuilder>>& registry() {
    static std::vector<std::pair<QString, PageBuilder>> pages;
    return pages;
}

// The parent owns the control and deletes it, so callers may drop the pointer. Types without
// setText, such as QComboBox, leave the text out at compile time.
template <class T>
T* make(QWidget* parent, const QString& name, const QRect& at, const QString& text = QString()) {
    auto* control = new T(parent);
    control->setObjectName(name);
    control->setGeometry(at);
    if constexpr (requires { control->setText(text); })
        if (!text.isEmpty()) control->setText(text);
    return control;
}

QString arrayName(const char* name, int index) { return PolicyEditor::ArrayName(QString::fromLatin1(name), index); }

void buildSchedule(QWidget* page) {
    auto* host = static_cast<CHost*>(page->window());
    auto* grid = make<CAxSch>(page, QStringLiteral("KRSched"), QRect(8, 8, 560, 200));
    auto* intervals = make<QLabel>(page, QStringLiteral("lblIntervals"), QRect(8, 214, 300, 20));
    (void)intervals;
    auto* clear = make<QPushButton>(page, QStringLiteral("cmdClearSched"), QRect(320, 212, 120, 26), QStringLiteral("Clear"));
    auto* fill = make<QPushButton>(page, QStringLiteral("cmdSetSched"), QRect(448, 212, 120, 26), QStringLiteral("Set All"));
    // Radio buttons exclude one another among siblings, so a container of their own makes these
    // three one group.
    auto* runs = new QWidget(page);
    runs->setGeometry(8, 244, 560, 90);
    const char* captions[3] = {"Continuous", "Once", "Cyclic"};
    for (int i = 0; i < 3; ++i) {
        auto* b = make<QRadioButton>(runs, arrayName("optRun", i), QRect(0, 28 * i, 120, 24), QString::fromLatin1(captions[i]));
        QObject::connect(b, &QRadioButton::toggled, host, [host, i](bool on) {
            if (!on) return;
            // What the properties dialog does on optRun_Click.
            PolicyEditor::SchedIntervals = PolicyEditor::Control<CAxSch>(host, QStringLiteral("KRSched"))->Intervals();
            if (PolicyEditor::CheckRunOption(host, i)) {
                Holdfast::SetDirty(host, true);
                // RunOption changes only after the check has passed, so on a refusal it still
                // names the button to go back to.
                host->RunOption = i;
            } else {
                PolicyEditor::Control<QRadioButton>(host, QStringLiteral("optRun"), host->RunOption)->setChecked(true);
            }
        });
    }
    // Six digits keep the longest period within an int32_t: 999999 days of 1440 minutes are
    // 1439998560, below 2147483647.
    make<QLineEdit>(runs, QStringLiteral("txtReschedule"), QRect(130, 56, 60, 24))->setMaxLength(6);
    auto* unit = make<QComboBox>(runs, QStringLiteral("cboReschedule"), QRect(196, 56, 100, 24));
    // The order matters: index 0 counts single minutes, 1 counts 60 and 2 counts 1440.
    unit->addItems({QStringLiteral("minutes"), QStringLiteral("hours"), QStringLiteral("days")});
    QObject::connect(grid, &CAxSch::Click, host, [host] {
        PolicyEditor::ShowIntervals(host);
        Holdfast::SetDirty(host, true);
    });
    QObject::connect(clear, &QPushButton::clicked, host, [host] { PolicyEditor::ClearSchedule(host); });
    QObject::connect(fill, &QPushButton::clicked, host, [host] {
        // Button 1 is Once, which a full week rules out, so the grid is left as it was.
        if (PolicyEditor::Control<QRadioButton>(host, QStringLiteral("optRun"), 1)->isChecked()) {
            Holdfast::MsgBox(host, QStringLiteral("Not allowed with the Run Once schedule option"), 48);
            return;
        }
        PolicyEditor::FillSchedule(host);
    });
}

void buildOptions(QWidget* page) {
    auto* host = page->window();
    auto* grouped = make<QCheckBox>(page, QStringLiteral("chkGrouped"), QRect(8, 8, 300, 24), QStringLiteral("Database Option"));
    auto* methods = new QWidget(page);
    methods->setGeometry(24, 36, 400, 90);
    const char* names[3] = {"optAutomatic", "optWriteOrder", "optManual"};
    const char* captions[3] = {"&Automatic detection", "&No detection", "&Manual and/or external detection"};
    for (int i = 0; i < 3; ++i) {
        auto* b = make<QRadioButton>(methods, QString::fromLatin1(names[i]), QRect(0, 28 * i, 380, 24), QString::fromLatin1(captions[i]));
        // DestStore is read when a button goes on, not when the page is built, so a later change
        // of WizardOptions counts. After a refusal ConfirmDetection itself puts the earlier button
        // back.
        QObject::connect(b, &QRadioButton::toggled, host, [host](bool on) {
            if (on && PolicyEditor::ConfirmDetection(host, PolicyEditor::WizardOptions.DestStore == 2)) Holdfast::SetDirty(host, true);
        });
    }
    QObject::connect(grouped, &QCheckBox::toggled, host, [methods](bool on) {
        for (auto* b : methods->findChildren<QRadioButton*>()) b->setEnabled(on);
    });
    auto* link = make<QComboBox>(page, QStringLiteral("cboLink"), QRect(8, 140, 140, 24));
    PolicyEditor::FillLinkList(link);
    // The first item added to an empty combo box becomes current, so the choice is cleared after
    // filling.
    link->setCurrentIndex(-1);
}

// Delivery is synchronous: the grid has handled one event before the next is sent. `held` is the
// button state after the event, hence none for a release.
void mouse(QWidget* target, QEvent::Type type, const QPoint& at, Qt::MouseButtons held) {
    QMouseEvent event(type, QPointF(at), target->mapToGlobal(QPointF(at)), Qt::LeftButton, held, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

}  // namespace

bool DragCells(QWidget* form, int day, int from, int to) {
    auto* grid = form ? form->findChild<CAxSch*>(QStringLiteral("KRSched")) : nullptr;
    if (!grid || day < 0 || day > 6 || from < 0 || to > 24 || from >= to) return false;
    // The cells are sized by a drawing.
    QImage image(grid->size(), QImage::Format_RGB32);
    grid->render(&image);
    // The grid's rows run from Monday to Sunday: day 0 goes to row 6, day 1 to row 0 and day 6 to
    // row 5.
    const int row = day == 0 ? 6 : day - 1;
    const auto centre = [&](int column) {
        const ax::AxRect r = grid->CellRect(column, row);
        return QPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    };
    mouse(grid, QEvent::MouseButtonPress, centre(from), Qt::LeftButton);
    for (int column = from + 1; column < to; ++column) mouse(grid, QEvent::MouseMove, centre(column), Qt::LeftButton);
    mouse(grid, QEvent::MouseButtonRelease, centre(to - 1), Qt::NoButton);
    return true;
}

// The first builder under a title wins, so calling Register again adds no second page.
void AddPage(const QString& title, PageBuilder builder) {
    for (const auto& page : registry())
        if (page.first == title) return;
    registry().emplace_back(title, std::move(builder));
}

CHost::CHost(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("policyhost"));
    setWindowTitle(QStringLiteral("policyhost"));
    resize(600, 440);
    pages = new QTabWidget(this);
    pages->setGeometry(4, 4, 592, 390);
    for (const auto& [title, builder] : registry()) {
        // addTab must come before the builder: it puts the page under this window, and until then
        // page->window() would be the page itself, which buildSchedule would wrongly cast to
        // CHost.
        auto* page = new QWidget;
        pages->addTab(page, title);
        builder(page);
    }
    auto* ok = make<QPushButton>(this, QStringLiteral("cmdOK"), QRect(424, 402, 80, 28), QStringLiteral("OK"));
    auto* cancel = make<QPushButton>(this, QStringLiteral("cmdCancel"), QRect(512, 402, 80, 28), QStringLiteral("Cancel"));
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void Register() {
    AddPage(QStringLiteral("Schedule"), buildSchedule);
    AddPage(QStringLiteral("Options"), buildOptions);
    Holdfast::RegisterForm(QStringLiteral("policyhost"), [](QWidget* owner) {
        // The window lives on the stack, so its controls are gone once the registered function
        // returns.
        CHost host(owner);
        UiSeam().RunDialog(host);
    });
}

}  // namespace PolicyHost
