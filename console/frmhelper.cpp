/*
 * Creates the single hidden form that owns the root control and the shared work lists, and turns
 * the control's signals into console reactions. Call activity and progress go to the shell, server
 * changes to the open trees, and report, pause and error states to Holdfast's globals. A pair
 * change is handled as a change of both its ends, unless someone waits for that very pair.
 */
#include "console/frmhelper.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QListWidget>
#include <QTreeWidget>

#include <memory>

#include "ax/axlvw.h"
#include "ax/axsys.h"
#include "console/frmshell.h"
#include "console/restore/restoreforms.h"
#include "console/frmtree.h"
#include "console/holdfast.h"

namespace {

frmHelper* instance = nullptr;

// The parent owns the label. The size is set as a real number because 9.75 and 8.25 points are not
// whole.
QLabel* fontLabel(QWidget* parent, const char* name, const QString& face, double points) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    QFont font(face);
    font.setPointSizeF(points);
    label->setFont(font);
    return label;
}

}  // namespace

// Everything made here is a child of this form and goes with it in Unload.
frmHelper::frmHelper() {
    setObjectName(QStringLiteral("frmHelper"));
    setAttribute(Qt::WA_DontShowOnScreen);
    KRSys = new CAxSys(this);
    KRSys->setObjectName(QStringLiteral("KRSys"));
    auto list = [this](const char* name) {
        auto* l = new CAxLvw(this);
        l->setObjectName(QString::fromLatin1(name));
        return l;
    };
    KRTS = list("KRTS");
    KRPO = list("KRPO");
    KRPP = list("KRPP");
    KRPath = list("KRPath");
    lvwTrace = new QListWidget(this);
    lvwTrace->setObjectName(QStringLiteral("lvwTrace"));
    lvwTrace->setProperty("Tag", QString());
    lvwMappings = new QTreeWidget(this);
    lvwMappings->setObjectName(QStringLiteral("lvwMappings"));
    lblCourierNew = fontLabel(this, "lblCourierNew", QStringLiteral("Courier New"), 9.75);
    lblWingDings = fontLabel(this, "lblWingDings", QStringLiteral("WingDings"), 9.75);
    lblTahoma = fontLabel(this, "lblTahoma", QStringLiteral("Tahoma"), 8.25);
    lblLucidaSansUnicode = fontLabel(this, "lblLucidaSansUnicode", QStringLiteral("Lucida Sans Unicode"), 8.25);
    connect(KRSys, &CAxSys::BeforeRPC, this, &frmHelper::KRSys_BeforeRPC);
    connect(KRSys, &CAxSys::AfterRPC, this, &frmHelper::KRSys_AfterRPC);
    connect(KRSys, &CAxSys::Changed, this, &frmHelper::KRSys_Changed);
    connect(KRSys, &CAxSys::PPairChanged, this, &frmHelper::KRSys_PPairChanged);
    connect(KRSys, &CAxSys::AuthRequired, this, &frmHelper::KRSys_AuthRequired);
    connect(KRSys, &CAxSys::RPCError, this, &frmHelper::KRSys_RPCError);
    // Both outcomes are nonzero: 1 when done, -1 when not.
    connect(KRSys, &CAxSys::GotReport, this, [](bool done) { Holdfast::gGotReport = done ? 1 : -1; });
    connect(KRSys, &CAxSys::LibrariesArePaused, this, [] { Holdfast::gLibrariesArePaused = true; });
    connect(KRSys, &CAxSys::LibrariesAreResumed, this, [] { Holdfast::gLibrariesArePaused = false; });
    connect(KRSys, &CAxSys::Progress, this, [](const QString& message, const QString&, QString*) {
        if (frmShell* shell = frmShell::Instance()) shell->status(message);
    });
    // The files and versions events go to the restore wizard while
    // WizardEventsOn; the recovery wizard takes its slot, progress and
    // state events itself while it is loaded.
    RestoreForms::ForwardScanEvents(KRSys);
    BuildMenus();
}

frmHelper& frmHelper::Get() {
    // The pointer is set only after the constructor returns, so nothing run by the constructor may
    // call Get, or it would begin another construction.
    if (!instance) instance = new frmHelper;
    return *instance;
}

frmHelper* frmHelper::Existing() { return instance; }

// References from Get dangle after this. Clearing the pointer lets Existing answer null and a
// later Get build a new form; a second call does no harm, since deleting null does nothing.
void frmHelper::Unload() {
    delete instance;
    instance = nullptr;
}

void frmHelper::KRSys_BeforeRPC() {
    if (frmShell* shell = frmShell::Instance()) shell->ShowBolt(true);
}

void frmHelper::KRSys_AfterRPC() {
    if (frmShell* shell = frmShell::Instance()) shell->ShowBolt(false);
}

// During an import the event is dropped before it is logged. A null server is logged but updates
// no tree.
void frmHelper::KRSys_Changed(QObject* server) {
    if (Importing) return;
    Holdfast::LogMsg(QStringLiteral("*** ") + (server ? server->property("Name").toString() : QStringLiteral("(no target)")) +
                     QStringLiteral(" Changed"));
    if (!server) return;
    for (frmTree* tree : frmTree::Windows()) tree->Update(*server);
}

void frmHelper::KRSys_PPairChanged(QObject* pair) {
    if (Importing || !pair || !pair->property("TS").isValid()) return;
    // The pair hands out new objects for its ends; they are ours.
    std::unique_ptr<QObject> targetEnd(pair->property("TS").value<QObject*>());
    std::unique_ptr<QObject> sourceEnd(pair->property("PS").value<QObject*>());
    QObject* target = targetEnd.get();
    QObject* source = sourceEnd.get();
    auto nameOf = [](QObject* end, const QString& missing) {
        const QString name = end ? end->property("Name").toString() : QString();
        return name.isEmpty() ? missing : name;
    };
    const QString targetName = nameOf(target, QStringLiteral("(no target)"));
    const QString sourceName = nameOf(source, QStringLiteral("(no source)"));
    Holdfast::LogMsg(QStringLiteral("*** ") + targetName + QStringLiteral(" << ") + sourceName +
                     QStringLiteral(" Pair Changed; State is ") + pair->property("State").toString());
    // The awaited pair's event is used up by the wait: the key is cleared and no tree is updated.
    // The next change of the same pair finds no key and refreshes both ends.
    if (WaitKey == QStringLiteral("pp;") + targetName) {
        WaitKey.clear();
        return;
    }
    KRSys_Changed(target);
    KRSys_Changed(source);
}

void frmHelper::KRSys_AuthRequired(QObject* server) {
    Holdfast::LogMsg(QStringLiteral("*** ") + (server ? server->property("Name").toString() : QStringLiteral("(no target)")) +
                     QStringLiteral(" AuthRequired event"));
    // A server that is already connected is left alone, so a late event does not start another
    // connection check.
    if (server && !server->property("IsConnected").toBool()) Holdfast::CheckConnection(server);
}

void frmHelper::KRSys_RPCError(const QString&) {
    // The root control has shown the message itself.
    Holdfast::LogMsg(QStringLiteral("RPC ERROR!!!"));
    // Left set here for other code to read; this handler never clears it.
    Holdfast::RPCErrorSeen = true;
}
