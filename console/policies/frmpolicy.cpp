#include "console/policies/frmpolicy.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>

#include <memory>

#include "ax/axlvw.h"
#include "ax/axtvw.h"
#include "console/frmshell.h"
#include "console/holdfast.h"
#include "console/policies/policyeditor.h"
#include "terminal/uiseam.h"

namespace {

QPointer<frmPolicy> instance;
const QString kWindowSetting = QStringLiteral("Policy window");
const QString kColumnsSetting = QStringLiteral("Files columns");
const QString kSplitterSetting = QStringLiteral("Policy splitter");
constexpr int kMinWidth = 7800;
constexpr int kMinHeight = 2400;

}  // namespace

frmPolicy::frmPolicy(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("frmPolicy"));
    // Sizable: its stored placement restores the size too.
    setProperty("BorderStyle", 2);
    build();
    if (frmShell* shell = frmShell::Instance()) setWindowIcon(shell->windowIcon());
}

frmPolicy::~frmPolicy() = default;

frmPolicy* frmPolicy::Get(QWidget* owner) {
    if (!instance) {
        instance = new frmPolicy(owner);
        instance->Form_Load();
    }
    return instance;
}

frmPolicy* frmPolicy::Instance() { return instance; }

void frmPolicy::Show(QWidget* owner) {
    frmPolicy* window = Get(owner);
    UiSeam().RunDialog(*window);
    // Unloaded: the next opening loads a new window with its settings.
    delete window;
}

void frmPolicy::Setup(QWidget* rulesForm) {
    rulesForm_ = rulesForm;
    auto* rules = PolicyEditor::Control<CAxLvw>(rulesForm, QStringLiteral("KRRules"));
    const std::unique_ptr<QObject> set(rules->Context());
    KRFiles->setContext(set.get());
}

void frmPolicy::Form_Load() {
    Holdfast::LoadPlacement(this, kWindowSetting);
    Holdfast::LoadColumnWidths(*KRFiles, kColumnsSetting);
    PolicyEditor::LoadSplitter(this, kSplitterSetting);
    lblSelect->setText(Holdfast::ReplaceWord(lblSelect->text(), QStringLiteral("backup"), QStringLiteral("XXX")));
    Holdfast::SetDirty(this, false);
    QCoreApplication::processEvents();
}

void frmPolicy::Form_Activate() {
    const QObject* policy = Holdfast::CurrentPolicy.get();
    QString caption = QStringLiteral("Browse file selections for ") + (policy ? policy->property("Name").toString() : QString());
    // The changed mark stays on the caption it was added to.
    if (Holdfast::IsDirty(this)) caption += QStringLiteral(" *");
    setWindowTitle(caption);
}

bool frmPolicy::event(QEvent* event) {
    if (event->type() == QEvent::Show || event->type() == QEvent::WindowActivate) Form_Activate();
    return QDialog::event(event);
}

void frmPolicy::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    Form_Resize();
}

void frmPolicy::Form_Resize() {
    if (!Holdfast::KeepMinSize(this, kMinWidth, kMinHeight)) return;
    // Ten pixels: every gap and margin.
    constexpr int m = 10;
    cmdCancel->move(width() - cmdCancel->width() - m, height() - cmdCancel->height() - m);
    const int top = cmdCancel->y();
    cmdOK->move(cmdCancel->x() - cmdOK->width() - m, top);
    cmdInclude->move(cmdOK->x() - cmdInclude->width() - m, top);
    cmdExclude->move(cmdInclude->x() - cmdExclude->width() - m, top);
    picTree->resize(picTree->width(), std::max(0, top - m - picFiles->y()));
    picFiles->resize(picFiles->width(), picTree->height());
    KRTree->setGeometry(0, 0, picTree->width(), picTree->height());
    KRFiles->setGeometry(0, 0, picFiles->width(), picFiles->height());
    PolicyEditor::LayoutSplitter(this, width() * Holdfast::TwipsPerPixelX);
}

void frmPolicy::restoreRules() {
    QObject* policy = Holdfast::CurrentPolicy.get();
    if (!rulesForm_ || !policy) return;
    const std::unique_ptr<QObject> stored(policy->property("Ruleset").value<QObject*>());
    // A policy that handed out no rules leaves the list as it is.
    if (!stored) return;
    PolicyEditor::Control<CAxLvw>(rulesForm_, QStringLiteral("KRRules"))->setContext(stored.get());
}

void frmPolicy::cmdOk_Click() {
    if (Holdfast::IsBusy()) return;
    if (Holdfast::IsDirty(this)) Holdfast::DialogOK = true;
    answered_ = true;
    close();
}

void frmPolicy::cmdCancel_Click() {
    if (Holdfast::IsBusy()) return;
    restoreRules();
    answered_ = true;
    close();
}

void frmPolicy::closeEvent(QCloseEvent* event) {
    // A close during a listing waits for the listing to stop; the lister
    // then closes the window again.
    if (!PolicyEditor::StopListing(QStringLiteral("Form_Unload"), this, nullptr)) {
        event->ignore();
        return;
    }
    // Closed otherwise than by OK: the rules added here must not stay in
    // the rules form unannounced, where its OK would drop them unseen.
    if (!answered_) restoreRules();
    Holdfast::SavePlacement(this, kWindowSetting);
    Holdfast::SaveColumnWidths(*KRFiles, kColumnsSetting);
    PolicyEditor::SaveSplitter(this, kSplitterSetting);
    event->accept();
    done(Holdfast::DialogOK ? QDialog::Accepted : QDialog::Rejected);
}

// Escape presses Cancel.
void frmPolicy::reject() { cmdCancel_Click(); }
