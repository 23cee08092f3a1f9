// frmHelper's menu routing: which menu a tree node or a result list gets,
// prepared only or popped up as well.
#include <QAction>
#include <QTreeWidgetItem>

#include <algorithm>
#include <memory>

#include "ax/axlvw.h"
#include "console/frmhelper.h"
#include "console/frmtree.h"
#include "console/holdfast.h"

namespace {

// An object the automation layer hands over; the caller owns it.
using Owned = std::unique_ptr<QObject>;

// Chooses a menu from a tree node's image or from a result list's usage number, and prepares it
// with or without showing it. The Open methods call a Prep method and then its matching Pop
// method, so the menu fits the selection when it appears. The Prep methods for trees and lists
// first clear LastVerb and call HideTools, then run the same preparation and stop there. Policy
// lists go through HandlePolicyMenu in both cases, because their rows can be of several kinds.
enum class MenuKind { None, Sys, Alert, Log, Job, Policy, Tape, Report };

// Both server images share one menu. An image not named here, the empty one included, gives None,
// and the callers then prepare nothing.
MenuKind menuOfNode(const QString& image) {
    if (image == QStringLiteral("server") || image == QStringLiteral("noserver")) return MenuKind::Sys;
    if (image == QStringLiteral("alerts")) return MenuKind::Alert;
    if (image == QStringLiteral("messages")) return MenuKind::Log;
    if (image == QStringLiteral("jobs")) return MenuKind::Job;
    if (image == QStringLiteral("policies")) return MenuKind::Policy;
    if (image == QStringLiteral("tapes")) return MenuKind::Tape;
    if (image == QStringLiteral("report")) return MenuKind::Report;
    return MenuKind::None;
}

}  // namespace

// A node has no selected rows, so the preparations get 0, false or null in place of a selection.
void frmHelper::OpenTreeMenu(QTreeWidgetItem* node) {
    const QString image = frmTree::NodeImage(node);
    Holdfast::LogMsg(QStringLiteral("OpenTreeMenu for ") + image);
    switch (menuOfNode(image)) {
        case MenuKind::Sys: PrepSysMenu(); PopSysMenu(); break;
        case MenuKind::Alert: PrepAlertMenu(0); PopAlertMenu(); break;
        case MenuKind::Log: PrepLogMenu(false); PopLogMenu(); break;
        case MenuKind::Job: PrepJobMenu(false, nullptr); PopJobMenu(); break;
        case MenuKind::Policy: PrepPolicyMenu(false, nullptr); PopPolicyMenu(false); break;
        case MenuKind::Tape: PrepTapeMenu(false, false); PopTapeMenu(false); break;
        case MenuKind::Report: PrepReportMenu(); PopReportMenu(); break;
        case MenuKind::None: break;
    }
}

// LastVerb and the tools are reset before the switch, so that a node without a menu does not keep
// what the previous node had set.
void frmHelper::PrepTreeMenu(QTreeWidgetItem* node) {
    const QString image = frmTree::NodeImage(node);
    Holdfast::LogMsg(QStringLiteral("PrepTreeMenu for ") + image);
    LastVerb.clear();
    HideTools();
    switch (menuOfNode(image)) {
        case MenuKind::Sys: PrepSysMenu(); break;
        case MenuKind::Alert: PrepAlertMenu(0); break;
        case MenuKind::Log: PrepLogMenu(false); break;
        case MenuKind::Job: PrepJobMenu(false, nullptr); break;
        case MenuKind::Policy: PrepPolicyMenu(false, nullptr); break;
        case MenuKind::Tape: PrepTapeMenu(false, false); break;
        case MenuKind::Report: PrepReportMenu(); break;
        case MenuKind::None: break;
    }
}

void frmHelper::OpenListMenu(CAxLvw* list) {
    if (!list) return;
    Holdfast::LogMsg(QStringLiteral("OpenListMenu for ") + QString::number(list->Usage()));
    const int n = list->SelectedItemCount();
    switch (list->Usage()) {
        // The count is capped before the cast to 16 bits: 40000 becomes 32767, where the bare cast
        // would give -25536.
        case 14: PrepAlertMenu(int16_t(std::min(n, 32767))); PopAlertMenu(); break;
        case 6: PrepLogMenu(n >= 1); PopLogMenu(); break;
        case 5: {
            // Owned by this block, so the job object lives until PopJobMenu has returned and is
            // then deleted. The braces are needed because later case labels may not jump past its
            // initialisation.
            Owned job(list->SelectedItem());
            PrepJobMenu(n >= 1, job.get());
            PopJobMenu();
            break;
        }
        case 4: HandlePolicyMenu(list, true); break;
        case 15: case 16: case 20: PrepTapeMenuOf(n >= 1, true, list); PopTapeMenu(n >= 1); break;
        default: break;
    }
}

// Keep the usage numbers in step with OpenListMenu. Usage 19 appears only here: its report menu is
// prepared but not popped up from the list.
void frmHelper::PrepListMenu(CAxLvw* list) {
    if (!list) return;
    Holdfast::LogMsg(QStringLiteral("PrepListMenu for ") + QString::number(list->Usage()));
    LastVerb.clear();
    HideTools();
    const int n = list->SelectedItemCount();
    switch (list->Usage()) {
        case 14: PrepAlertMenu(int16_t(std::min(n, 32767))); break;
        case 6: PrepLogMenu(n >= 1); break;
        case 5: {
            Owned job(list->SelectedItem());
            PrepJobMenu(n >= 1, job.get());
            break;
        }
        case 4: HandlePolicyMenu(list, false); break;
        case 15: case 16: case 20: PrepTapeMenuOf(n >= 1, true, list); break;
        case 19: PrepReportMenu(); break;
        default: break;
    }
}

// The callers have already tested the list for null. The row is owned here and outlives the
// pop-up.
void frmHelper::HandlePolicyMenu(CAxLvw* list, bool popUp) {
    bool any = list->SelectedItemCount() >= 1;
    Owned item(list->SelectedItem());
    if (Holdfast::AxIs(item.get(), "IAxPlatformPair")) {
        PrepPPMenu();
        if (popUp) PopPPMenu();
        return;
    }
    // A server row, or a row whose object is no policy, counts as nothing
    // selected.
    const bool policy = Holdfast::AxIs(item.get(), "IAxPolicy");
    if (!policy) any = false;
    // Example: one selected server row gives a count of 1, but it is no policy, so the menu is
    // prepared with false and null as if the list had no selection.
    PrepPolicyMenu(any, policy ? item.get() : nullptr);
    if (popUp) PopPolicyMenu(any);
}
