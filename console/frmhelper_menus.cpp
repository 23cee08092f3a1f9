// frmHelper's context menus: the eight popups, their preparation from
// what is selected, the mirror of their states onto the main window, and
// the routing of tree nodes and result lists to them.
#include <QAction>
#include <QCursor>
#include <QMenu>
#include <QRadioButton>
#include <QToolBar>
#include <QTreeWidgetItem>

#include <memory>
#include <vector>

#include "ax/axlvw.h"
#include "console/frmhelper.h"
#include "console/frmshell.h"
#include "console/frmtree.h"
#include "console/holdfast.h"

namespace {

// One row of a popup. The name becomes the action's object name, by which the rest of the code
// finds it; the verb is what Tool receives when the item is chosen. Separators carry a name too,
// because they are shown and hidden like the items.
struct ItemDef {
    const char* name;
    const char* caption;  // nullptr: a separator
    const char* verb;
};

// One popup with its rows. The pointer to member tells BuildMenus which field of frmHelper
// receives the finished menu, so a new popup needs only a table entry and a field.
struct MenuDef {
    QMenu* frmHelper::*menu;
    const char* name;
    const char* caption;
    std::vector<ItemDef> items;
};

const std::vector<MenuDef>& menuTable() {
    // Built once on first use; the order of the rows is the order on screen. The item names are
    // repeated as plain strings in the Prep and Pop methods, most of which use the found action
    // without a null test, so a name changed here must be changed there as well.
    static const std::vector<MenuDef> table{
        {&frmHelper::mnuSysContext, "mnuSysContext", "System Menu",
         {{"itmSysOpen", "&Open", "open"},
          {"itmSysExport", "&Export", "export"},
          {"itmSysSep0", nullptr, nullptr},
          {"itmSysRestore", "&Restore...", "rwizard"},
          {"itmSysBackup", "&Backup...", "bwizard"},
          {"itmSysLibrary", "Manage Tape &Library...", "twizard"},
          {"itmSysSep1", nullptr, nullptr},
          {"itmSysCatalog", "&Manage Catalog...", "edit"},
          {"itmSysSep2", nullptr, nullptr},
          {"itmSysProperties", "&Properties...", "properties"}}},
        {&frmHelper::mnuAlertContext, "mnuAlertContext", "Alerts Menu",
         {{"itmAlertOpen", "&Open", "open"},
          {"itmAlertDelete", "&Delete", "delete"},
          {"itmAlertExplain", "&Explain...", "explain"},
          {"itmAlertsSep", nullptr, nullptr},
          {"itmAlertConfigure", "&Properties...", "properties"}}},
        {&frmHelper::mnuLogContext, "mnuLogContext", "Logs Menu", {{"itmLogOpen", "&Open", "open"}}},
        {&frmHelper::mnuJobContext, "mnuJobContext", "Job Menu",
         {{"itmJobOpen", "&Details", "open"},
          {"itmJobLog", "&Open Log", "log"},
          {"itmJobSep0", nullptr, nullptr},
          {"itmJobCancel", "&Cancel", "stop"},
          {"itmJobSep1", nullptr, nullptr},
          {"itmJobCommit", "Commit &Transaction", "commit"}}},
        {&frmHelper::mnuPolicyContext, "mnuPolicyContext", "Policy Menu",
         {{"itmPolicyOpen", "&Open", "open"},
          {"itmPolicySep0", nullptr, nullptr},
          {"itmPolicyBackup", "New &Backup Policy...", "bwizard"},
          {"itmPolicyScript", "New &Script Policy...", "new"},
          {"itmPolicySep1", nullptr, nullptr},
          {"itmPolicyRename", "&Rename...", "rename"},
          {"itmPolicyDelete", "De&lete", "delete"},
          {"itmPolicyRun", "Run &Now", "runnow"},
          {"itmPolicySep2", nullptr, nullptr},
          {"itmPolicyEnable", "&Enable", "disable"},
          {"itmPolicyDisable", "&Disable", "disable"},
          {"itmPolicySep3", nullptr, nullptr},
          {"itmPolicyProperties", "&Properties...", "properties"}}},
        {&frmHelper::mnuPPair, "mnuPPair", "PPair Menu",
         {{"itmPPairConnect", "&Connect", "open"}, {"itmPPairSep", nullptr, nullptr}, {"itmPPairDelete", "&Delete", "delete"}}},
        {&frmHelper::mnuReport, "mnuReport", "Report Menu",
         {{"itmReportOpen", "&Open", "open"},
          {"itmReportSep", nullptr, nullptr},
          {"itmReportProperties", "&Properties...", "properties"}}},
        {&frmHelper::mnuTapeContext, "mnuTapeContext", "Tape Menu",
         {{"itmTapeOpen", "&Open", "open"},
          {"itmTapeLost", "Mark Tape as &Lost", "lost"},
          {"itmTapeFound", "Mark Tape as &Found", "found"},
          {"itmTapeRecycle", "&Expire Now", "recycle"},
          {"itmTapePermanent", "&Never Expire", "permanent"},
          {"itmTapeImport", "&Import Tape into Catalog", "tape import"},
          {"itmTapeSep1", nullptr, nullptr},
          {"itmTapeManage", "&Manage Tape Library...", "twizard"},
          {"itmTapeSep2", nullptr, nullptr},
          {"itmTapeProperties", "&Properties...", "properties"}}},
    };
    return table;
}

QString yesNo(bool value) { return value ? QStringLiteral("True") : QStringLiteral("False"); }


// An object the automation layer hands over; the caller owns it.
using Owned = std::unique_ptr<QObject>;
// A null source gives an empty pointer, as does a property that holds no object. The result is
// deleted at the end of the caller's scope, so callers read what they need before that.
Owned ownedObject(const QObject* from, const char* property) {
    return Owned(from ? from->property(property).value<QObject*>() : nullptr);
}

// Sets both states together, since hiding alone would leave the action enabled, and the main
// window's copies are taken from the enabled state.
void setItem(QAction* item, bool shown, bool enabled) {
    if (!item) return;
    item->setVisible(shown);
    item->setEnabled(enabled);
}

// Searches the main window, whereas MenuItem searches this form. Some names, such as itmTapeLost,
// are used in both places and stand for two different actions.
QAction* shellItem(const char* name) {
    frmShell* shell = frmShell::Instance();
    return shell ? shell->findChild<QAction*>(QString::fromLatin1(name)) : nullptr;
}

void shellEnable(const char* name, bool enabled) {
    if (QAction* item = shellItem(name)) item->setEnabled(enabled);
}

// The key is matched against the object name of the toolbar's actions, while HideTools reads it
// from their data. A button needs the same key in both to be handled by the two.
void buttonEnable(const char* key, bool enabled) {
    frmShell* shell = frmShell::Instance();
    if (QAction* button = shell ? shell->tlbTools->findChild<QAction*>(QString::fromLatin1(key)) : nullptr)
        button->setEnabled(enabled);
}

// A missing item counts as disabled, so its mirror on the main window is switched off too.
bool enabledOf(const QAction* item) { return item && item->isEnabled(); }

frmTree* treeOf(QWidget* view) { return qobject_cast<frmTree*>(view); }

// The tree window that holds a list, when it is one.
frmTree* treeHolding(CAxLvw* list) {
    // Starts at the list itself and climbs through the parents. A null list ends the loop at once
    // and gives null.
    for (QObject* up = list; up; up = up->parent())
        if (auto* tree = qobject_cast<frmTree*>(up)) return tree;
    return nullptr;
}

}  // namespace

// Turns the table into the popups and wires each item to Tool. It must run before any Prep or Pop
// method, because those look the items up by name and use the menu fields set here.
void frmHelper::BuildMenus() {
    for (const MenuDef& def : menuTable()) {
        auto* menu = new QMenu(QString::fromLatin1(def.caption), this);
        menu->setObjectName(QString::fromLatin1(def.name));
        this->*def.menu = menu;
        for (const ItemDef& row : def.items) {
            // A separator is an action as well, which is why it can be given a name and be hidden
            // later.
            QAction* item = row.caption ? menu->addAction(QString::fromLatin1(row.caption)) : menu->addSeparator();
            item->setObjectName(QString::fromLatin1(row.name));
            if (!row.verb) continue;
            const QString verb = QString::fromLatin1(row.verb);
            // The verb is captured by value, since the local string is gone by the time the item
            // is triggered.
            connect(item, &QAction::triggered, this, [this, verb] { Tool(verb); });
        }
    }
    // Export is built but kept out of sight; PrepSysMenu does not bring it back.
    MenuItem(QStringLiteral("itmSysExport"))->setVisible(false);
}

// The search is recursive: the actions are children of their menus, and the menus are children of
// this form. An unknown name gives null.
QAction* frmHelper::MenuItem(const QString& name) const { return findChild<QAction*>(name); }

// Puts the main window into its neutral state: selection commands off, tape menu hidden. Each Prep
// method then sets only the items of its own menu, so whatever belongs to the other menus keeps
// the state given here. Without this step, commands of the previous view would stay enabled.
void frmHelper::HideTools() {
    frmShell* shell = frmShell::Instance();
    if (!shell) return;
    for (QAction* button : shell->tlbTools->actions()) {
        const QString key = button->data().toString();
        // Actions without a key, such as separators, are left as they are.
        if (key.isEmpty()) continue;
        // Going up and properties depend on the view, so they wait for a Prep method to enable
        // them; the other keyed buttons are usable from the start.
        button->setEnabled(key != QStringLiteral("upone") && key != QStringLiteral("properties"));
        button->setProperty("Tag", QString());
    }
    for (const char* name : {"itmActionsBackup", "itmActionsCancel", "itmActionsDelete", "itmActionsDetails",
                             "itmActionsEnable", "itmActionsDisable", "itmActionsRename", "itmActionsCommit",
                             "itmActionsLog", "itmActionsRun", "itmActionsScript", "itmActionsCatalog",
                             "itmFileProperties", "itmTapeExpire", "itmTapeFound", "itmTapeImport", "itmTapeLost",
                             "itmTapePermanent"})
        shellEnable(name, false);
    if (QMenu* tape = shell->findChild<QMenu*>(QStringLiteral("mnuTape"))) {
        // The title in the menu bar is the menu's own action, so that is what must be hidden. It
        // is disabled as well; ShowTapeMenu reverses both.
        tape->menuAction()->setVisible(false);
        tape->menuAction()->setEnabled(false);
    }
}

void frmHelper::ShowTapeMenu() {
    frmShell* shell = frmShell::Instance();
    if (QMenu* menu = shell ? shell->findChild<QMenu*>(QStringLiteral("mnuTape")) : nullptr) {
        menu->menuAction()->setVisible(true);
        menu->menuAction()->setEnabled(true);
    }
}

// Restore and properties need no connection. Catalog and library start disabled and are enabled
// only if the current server is or can be connected, so preparing this menu may itself cause a
// connection attempt.
void frmHelper::PrepSysMenu() {
    Holdfast::LogMsg(QStringLiteral("PrepSysMenu"));
    auto item = [this](const char* name) { return MenuItem(QString::fromLatin1(name)); };
    item("itmSysRestore")->setEnabled(true);
    item("itmSysProperties")->setEnabled(true);
    item("itmSysCatalog")->setEnabled(false);
    item("itmSysLibrary")->setEnabled(false);
    if (Holdfast::CurrentServer && Holdfast::ConnectOnDemand(Holdfast::CurrentServer.get())) {
        item("itmSysCatalog")->setEnabled(true);
        item("itmSysLibrary")->setEnabled(true);
    }
    // The states are copied from the popup after it is settled, so the menu bar and toolbar offer
    // the same as the popup. The other Prep methods follow this order for the items they mirror.
    shellEnable("itmFileProperties", enabledOf(item("itmSysProperties")));
    shellEnable("itmActionsCatalog", enabledOf(item("itmSysCatalog")));
    buttonEnable("properties", enabledOf(item("itmSysProperties")));
    buttonEnable("upone", true);
}

// The count decides the menu: with none selected it offers open and properties; with one, open
// log, delete, explain and properties; with two or more, delete alone. A negative count is treated
// as none.
void frmHelper::PrepAlertMenu(int16_t selectedCount) {
    Holdfast::LogMsg(QStringLiteral("PrepAlertMenu"));
    QAction* open = MenuItem(QStringLiteral("itmAlertOpen"));
    QAction* del = MenuItem(QStringLiteral("itmAlertDelete"));
    QAction* explain = MenuItem(QStringLiteral("itmAlertExplain"));
    QAction* sep = MenuItem(QStringLiteral("itmAlertsSep"));
    QAction* configure = MenuItem(QStringLiteral("itmAlertConfigure"));
    const bool one = selectedCount == 1, several = selectedCount >= 2;
    setItem(open, !several, !several);
    // With several selected the item is hidden, so its caption is left at whatever it was.
    if (selectedCount <= 0) open->setText(QStringLiteral("&Open"));
    else if (one) open->setText(QStringLiteral("&Open Log"));
    setItem(del, selectedCount >= 1, selectedCount >= 1);
    setItem(explain, one, one);
    // With several selected, delete is the only item left and the line would have nothing to
    // divide.
    sep->setVisible(!several);
    setItem(configure, !several, !several);
    shellEnable("itmActionsLog", enabledOf(open));
    shellEnable("itmActionsDelete", enabledOf(del));
    shellEnable("itmFileProperties", true);
    buttonEnable("upone", true);
    buttonEnable("properties", true);
}

// The item stays usable in both cases; only the caption tells whether it opens the selected log or
// the view.
void frmHelper::PrepLogMenu(bool anySelected) {
    Holdfast::LogMsg(QStringLiteral("PrepLogMenu - AnySelected is ") + yesNo(anySelected));
    QAction* open = MenuItem(QStringLiteral("itmLogOpen"));
    open->setText(anySelected ? QStringLiteral("&Open Log") : QStringLiteral("&Open"));
    open->setEnabled(true);
    shellEnable("itmActionsLog", enabledOf(open));
    buttonEnable("upone", true);
}

void frmHelper::PrepJobMenu(bool anySelected, QObject* job) {
    Holdfast::LogMsg(QStringLiteral("PrepJobMenu - AnySelected is ") + yesNo(anySelected));
    QAction* open = MenuItem(QStringLiteral("itmJobOpen"));
    QAction* log = MenuItem(QStringLiteral("itmJobLog"));
    QAction* sep0 = MenuItem(QStringLiteral("itmJobSep0"));
    QAction* cancel = MenuItem(QStringLiteral("itmJobCancel"));
    QAction* sep1 = MenuItem(QStringLiteral("itmJobSep1"));
    QAction* commit = MenuItem(QStringLiteral("itmJobCommit"));
    // A job whose parameters cannot be read counts as a row with some
    // other object: nothing can be said about cancelling or committing it.
    Owned params = Holdfast::AxIs(job, "IAxJob") ? ownedObject(job, "JobParams") : nullptr;
    // The order of the tests matters: no selection wins over everything, then a selected row whose
    // object was not supplied. NoObject still offers log and cancel, as nothing speaks against
    // them; Other leaves only the details item.
    enum { Nothing, NoObject, Job, Other } kind = !anySelected ? Nothing : !job ? NoObject : params ? Job : Other;
    open->setText(kind == Nothing ? QStringLiteral("&Open") : QStringLiteral("&Details"));
    const bool usable = kind == NoObject || kind == Job;
    setItem(log, usable, usable);
    sep0->setVisible(usable);
    setItem(cancel, usable, usable);
    sep1->setVisible(usable);
    // Commit is shown disabled until the parameters prove that it applies, so with NoObject it
    // stays grey.
    setItem(commit, usable, false);
    if (kind == Job) {
        const int type = params->property("jobType").toInt();
        // Type 9 keeps the cancel item visible but grey. Types 7 and 11 lose commit altogether,
        // along with the line above it.
        if (type == 9) cancel->setEnabled(false);
        if (type == 7 || type == 11) {
            sep1->setVisible(false);
            setItem(commit, false, false);
        } else {
            // For the remaining types, commit is enabled only when XActionSetting is 3; with any
            // other value the item is visible but grey.
            commit->setEnabled(params->property("XActionSetting").toInt() == 3);
        }
    }
    shellEnable("itmActionsLog", enabledOf(log));
    // The caption serves as the test for a selection: it is "&Details" except when nothing is
    // selected. A change to that text above has to be made here too, or the command stays off.
    shellEnable("itmActionsDetails", open->isEnabled() && open->text() == QStringLiteral("&Details"));
    shellEnable("itmActionsCancel", enabledOf(cancel));
    shellEnable("itmActionsCommit", enabledOf(commit));
    buttonEnable("upone", true);
}

// Two separate menus in one popup: without a policy it offers open and the two new-policy items,
// with one it offers the actions on that policy. A selected object that is not a policy gets the
// first set.
void frmHelper::PrepPolicyMenu(bool anySelected, QObject* policy) {
    Holdfast::LogMsg(QStringLiteral("PrepPolicyMenu - AnySelected is ") + yesNo(anySelected));
    auto item = [this](const char* name) { return MenuItem(QString::fromLatin1(name)); };
    // Without a policy there are no flags to read: nothing selected.
    const bool selected = anySelected && Holdfast::AxIs(policy, "IAxPolicy");
    // Bit 1 of the flags marks a disabled policy. With flags of 5, 5 & 1 is 1, so enable is active
    // and disable is grey; both remain visible.
    const bool disabled = selected && (policy->property("Flags").toInt() & 1) != 0;
    for (const char* name : {"itmPolicyOpen", "itmPolicyBackup", "itmPolicyScript"}) setItem(item(name), !selected, !selected);
    item("itmPolicySep0")->setVisible(!selected);
    // This line would divide the new-policy items from the actions on a policy, and the two groups
    // are not shown together.
    item("itmPolicySep1")->setVisible(false);
    for (const char* name : {"itmPolicyRename", "itmPolicyDelete", "itmPolicyRun", "itmPolicyProperties"})
        setItem(item(name), selected, selected);
    item("itmPolicySep2")->setVisible(selected);
    item("itmPolicySep3")->setVisible(selected);
    setItem(item("itmPolicyEnable"), selected, selected && disabled);
    setItem(item("itmPolicyDisable"), selected, selected && !disabled);
    // Pairs of main window action and popup item. The names differ, so a new popup command needs
    // its own pair to be followed by the main window.
    const std::pair<const char*, const char*> mirror[] = {
        {"itmActionsBackup", "itmPolicyBackup"}, {"itmActionsScript", "itmPolicyScript"},
        {"itmActionsRename", "itmPolicyRename"}, {"itmActionsDelete", "itmPolicyDelete"},
        {"itmActionsEnable", "itmPolicyEnable"}, {"itmActionsDisable", "itmPolicyDisable"},
        {"itmActionsRun", "itmPolicyRun"},       {"itmFileProperties", "itmPolicyProperties"}};
    for (const auto& [target, source] : mirror) shellEnable(target, enabledOf(item(source)));
    buttonEnable("properties", enabledOf(item("itmPolicyProperties")));
    buttonEnable("upone", true);
}

// The popup's own items do not vary, so only the main window is set.
void frmHelper::PrepPPMenu() {
    Holdfast::LogMsg(QStringLiteral("PrepPPMenu"));
    shellEnable("itmActionsDelete", true);
    buttonEnable("upone", true);
}

// As with PrepPPMenu, the popup stays as built and only the main window's items are switched on.
void frmHelper::PrepReportMenu() {
    Holdfast::LogMsg(QStringLiteral("PrepReportMenu"));
    shellEnable("itmFileProperties", true);
    buttonEnable("upone", true);
    buttonEnable("properties", true);
}

// For callers without a list at hand: the null makes PrepTapeMenuOf use the active window's list.
void frmHelper::PrepTapeMenu(bool anySelected, bool list) { PrepTapeMenuOf(anySelected, list, nullptr); }

// Finds out what the tape menu depends on, namely the view and the selected object, and leaves the
// item states to SetTapeMenu. When list is false nothing is looked up, and the view counts as the
// tapes view.
void frmHelper::PrepTapeMenuOf(bool anySelected, bool list, CAxLvw* from) {
    Holdfast::LogMsg(QStringLiteral("PrepTapeMenu - AnySelected is ") + yesNo(anySelected) + QStringLiteral(" - List is ") +
                     yesNo(list));
    bool tapesView = true;
    Owned selected;
    if (list) {
        // The selection is read from the list that asked, and the view
        // choice from its own window.
        frmTree* tree = from ? treeHolding(from) : nullptr;
        if (!tree) {
            // If no active window can be settled on, or it is not a tree window, the method
            // returns and the menu keeps its earlier state.
            if (!SetActiveForm()) return;
            tree = treeOf(ActiveView);
        }
        if (!tree) return;
        if (!from) from = tree->KR;
        // The first option button stands for the view of single tapes; otherwise the rows are
        // treated as sets.
        tapesView = tree->optTapeView[0]->isChecked();
        // The object is held here until SetTapeMenu has read its flags, since that method gets
        // only a plain pointer.
        if (anySelected) selected.reset(from->Item(from->SelectedItemIndex()));
    }
    SetTapeMenu(anySelected, list, tapesView, selected.get());
}

// Sets the states from its arguments alone, without looking at any window. A null object reads as
// having no flags set.
void frmHelper::SetTapeMenu(bool anySelected, bool list, bool tapesView, const QObject* selected) {
    auto item = [this](const char* name) { return MenuItem(QString::fromLatin1(name)); };
    auto flag = [&](const char* name) { return selected && selected->property(name).toBool(); };
    // tape and set split pick in two, so at most one of them is true. Without a pick the menu
    // offers open and manage; with one it offers the actions on the selection.
    const bool pick = list && anySelected;
    const bool tape = pick && tapesView, set = pick && !tapesView;
    setItem(item("itmTapeOpen"), !pick, !pick);
    setItem(item("itmTapeManage"), !pick, !pick);
    item("itmTapeSep1")->setVisible(!pick);
    // Lost and found are both shown for a tape, and exactly one is enabled, depending on IsLost.
    setItem(item("itmTapeLost"), tape, tape && !flag("IsLost"));
    setItem(item("itmTapeFound"), tape, tape && flag("IsLost"));
    setItem(item("itmTapeImport"), tape, tape);
    // A set can be expired whatever its flags. A tape must be neither in rotation nor expired
    // already; one with IsExpired shows the item in grey.
    setItem(item("itmTapeRecycle"), pick, set || (tape && !flag("IsInRotation") && !flag("IsExpired")));
    // IsPermanent blocks the item for tapes and sets alike, while IsInRotation blocks it only for
    // a tape.
    setItem(item("itmTapePermanent"), pick, pick && !flag("IsPermanent") && !(tape && flag("IsInRotation")));
    // Properties are missing only in a list of sets, with or without a selection there.
    const bool properties = !list || tapesView;
    setItem(item("itmTapeProperties"), properties, properties);
    item("itmTapeSep2")->setVisible(properties);
    shellEnable("itmFileProperties", enabledOf(item("itmTapeProperties")));
    ShowTapeMenu();
    // The expire command of the main window follows the popup's recycle item; the other names are
    // the same on both sides but belong to separate actions.
    const std::pair<const char*, const char*> mirror[] = {{"itmTapeLost", "itmTapeLost"},
                                                          {"itmTapeFound", "itmTapeFound"},
                                                          {"itmTapeExpire", "itmTapeRecycle"},
                                                          {"itmTapePermanent", "itmTapePermanent"},
                                                          {"itmTapeImport", "itmTapeImport"}};
    for (const auto& [target, source] : mirror) shellEnable(target, enabledOf(item(source)));
    buttonEnable("properties", enabledOf(item("itmTapeProperties")));
    buttonEnable("upone", true);
}

// exec returns only after the popup has closed, and a chosen item has by then gone to Tool through
// its triggered signal. The menu must be prepared beforehand. The default item is merely
// emphasised; null removes the emphasis left by an earlier call.
void frmHelper::Pop(QMenu* menu, QAction* defaultItem) {
    menu->setDefaultAction(defaultItem);
    menu->exec(QCursor::pos());
}

void frmHelper::PopSysMenu() { Pop(mnuSysContext, MenuItem(QStringLiteral("itmSysOpen"))); }

void frmHelper::PopAlertMenu() {
    QAction* open = MenuItem(QStringLiteral("itmAlertOpen"));
    // With several alerts selected PrepAlertMenu disables open, and a hidden item cannot serve as
    // the default.
    Pop(mnuAlertContext, open->isEnabled() ? open : nullptr);
}

void frmHelper::PopLogMenu() { Pop(mnuLogContext, MenuItem(QStringLiteral("itmLogOpen"))); }
void frmHelper::PopJobMenu() { Pop(mnuJobContext, MenuItem(QStringLiteral("itmJobOpen"))); }
void frmHelper::PopPPMenu() { Pop(mnuPPair, MenuItem(QStringLiteral("itmPPairConnect"))); }
void frmHelper::PopReportMenu() { Pop(mnuReport, MenuItem(QStringLiteral("itmReportOpen"))); }

void frmHelper::PopPolicyMenu(bool anySelected) {
    QAction* item = MenuItem(anySelected ? QStringLiteral("itmPolicyProperties") : QStringLiteral("itmPolicyOpen"));
    // The default item is forced visible and enabled, overriding what PrepPolicyMenu left for it.
    setItem(item, true, true);
    Pop(mnuPolicyContext, item);
}

void frmHelper::PopTapeMenu(bool anySelected) {
    QAction* open = MenuItem(QStringLiteral("itmTapeOpen"));
    if (!anySelected) {
        setItem(open, true, true);
        Pop(mnuTapeContext, open);
        return;
    }
    // With a selection, open is taken away and properties become the default, but only in the
    // tapes view: SetTapeMenu hides that item for sets, so there the popup has no default. The
    // same holds if no tree window is active.
    setItem(open, false, false);
    frmTree* tree = SetActiveForm() ? treeOf(ActiveView) : nullptr;
    Pop(mnuTapeContext, tree && tree->optTapeView[0]->isChecked() ? MenuItem(QStringLiteral("itmTapeProperties")) : nullptr);
}
