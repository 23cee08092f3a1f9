// frmHelper's verb dispatcher: finds the active view and its node, logs
// the action, connects the current server on demand and runs what fits
// the verb and the node's kind; and the window actions it runs itself.
#include <QAction>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTreeWidget>

#include <memory>

#include "ax/axlvw.h"
#include "console/consoleseam.h"
#include "console/frmhelper.h"
#include "console/frmshell.h"
#include "console/frmstatus.h"
#include "console/frmtree.h"
#include "console/holdfast.h"

namespace {

// Turns a verb from a menu or tool into an action on the active window. Tool is the entry: it
// handles verbs that need no window, then those that work on any view, and passes the rest to
// NodeVerb with the image of the tree's active node. ActiveView and ActiveList are the shared
// state; SetActiveForm and Tool set them, and the actions read them. ActiveView is cast afresh
// after steps that may close or change the window. Connections are made before a node verb runs,
// and a failed one stops it.
void status(const QString& text) {
    if (frmShell* shell = frmShell::Instance()) shell->status(text);
}

// GoUpOneLevel stops at a node with one of these images and does not go on to its parent.
bool isServerKind(const QString& image) {
    return image == QStringLiteral("server") || image == QStringLiteral("noserver") ||
           image == QStringLiteral("redserver");
}


// Finds the menu item by object name and does nothing if it is not there. In Qt setChecked emits
// toggled but not triggered, so setting the mark does not count as a click on the item.
void check(const char* item, bool on) {
    frmShell* shell = frmShell::Instance();
    if (QAction* action = shell ? shell->findChild<QAction*>(QString::fromLatin1(item)) : nullptr) action->setChecked(on);
}

}  // namespace

// Without a child window ActiveView becomes null and the result is false, so an earlier window
// does not stay the target of later verbs.
bool frmHelper::SetActiveForm() {
    frmShell* shell = frmShell::Instance();
    // The current child stays known while another top-level window (a
    // menu, a dialog) has the focus.
    QMdiSubWindow* child = shell ? shell->mdi->currentSubWindow() : nullptr;
    ActiveView = child ? child->widget() : nullptr;
    return ActiveView != nullptr;
}

bool frmHelper::EnsureConnected(QObject* server) {
    // No current server (its node left the list): nothing to connect.
    if (!server) return false;
    // A connected server returns before the busy display and the status text are touched.
    if (server->property("IsConnected").toBool()) return true;
    Holdfast::SetBusy(this, true);
    status(QStringLiteral("Connecting to ") + server->property("Name").toString());
    QMetaObject::invokeMethod(server, "Connect");
    status(QString());
    Holdfast::SetBusy(this, false);
    // The property is read again after the attempt, because the result of the Connect call itself
    // is not looked at.
    return server->property("IsConnected").toBool();
}

void frmHelper::Tool(const QString& verb) {
    // The whole verb runs inside this lambda, so each return below leaves the lambda and control
    // goes back to Trapped.
    Holdfast::Trapped([&] {
        // A verb that arrives during other work is dropped, not queued, and LastVerb keeps its old
        // value.
        if (Holdfast::IsBusy()) return;
        bool reactivate = true;
        LastVerb = verb;
        if (verb == QStringLiteral("servers")) {
            Holdfast::ShowBusy(true);
            if (frmShell* shell = frmShell::Instance()) shell->NewWindow();
            Holdfast::ShowBusy(false);
            return;
        }
        // The result is ignored on purpose: the verbs up to "help" also run without a window,
        // though RunWizard does look at ActiveView.
        SetActiveForm();
        if (verb == QStringLiteral("bwizard") || verb == QStringLiteral("rwizard") || verb == QStringLiteral("twizard")) {
            Holdfast::ShowBusy(true);
            // The second argument names the node to show when the wizard asks for its server, the
            // third the node kind whose view is refreshed otherwise. They differ for the tape
            // wizard: "log" and "tapes".
            if (verb == QStringLiteral("bwizard")) RunWizard(QStringLiteral("frmProtWiz"), QStringLiteral("policies"), QStringLiteral("policies"));
            else if (verb == QStringLiteral("rwizard")) RunWizard(QStringLiteral("frmRestWiz"), QStringLiteral("jobs"), QStringLiteral("jobs"));
            else RunWizard(QStringLiteral("frmTapeWiz"), QStringLiteral("log"), QStringLiteral("tapes"));
            Holdfast::ShowBusy(false);
            return;
        }
        if (verb == QStringLiteral("import") || verb == QStringLiteral("print setup")) {
            Holdfast::ShowBusy(true);
            if (verb == QStringLiteral("import")) ImportConfiguration();
            else ChoosePrinter(false);
            Holdfast::ShowBusy(false);
            return;
        }
        if (verb == QStringLiteral("export")) {
            // Connects before the busy display starts, so a failure can return without having to
            // end it.
            if (!EnsureConnected(Holdfast::CurrentServer.get())) return;
            Holdfast::ShowBusy(true);
            ExportConfiguration();
            Holdfast::ShowBusy(false);
            return;
        }
        if (verb == QStringLiteral("server list")) {
            RediscoverServers(true);
            return;
        }
        if (verb == QStringLiteral("help")) {
            DesktopSeam().Help(frmShell::Instance(), kHelpFile, kHelpContents, 0);
            return;
        }
        // From here on a verb needs a window, so the call is repeated and its result now counts.
        if (!SetActiveForm()) return;
        auto* tree = qobject_cast<frmTree*>(ActiveView.data());
        if (verb == QStringLiteral("explain")) {
            ExplainAlert();
            return;
        }
        if (verb == QStringLiteral("refresh")) {
            Holdfast::ShowBusy(true);
            RefreshView();
            // Servers are looked for again only when the focus is on the tree or the info list,
            // that list is in place and its Tag is not "x". RefreshView does not reload the info
            // list itself.
            if (tree && (tree->ActiveFocus == QStringLiteral("Info") || tree->ActiveFocus == QStringLiteral("Tree")) &&
                frmTree::TopOf(tree->lvwInfo) > 0 && tree->lvwInfo->property("Tag").toString() != QStringLiteral("x"))
                RediscoverServers(false);
            Holdfast::ShowBusy(false);
            return;
        }
        if (verb == QStringLiteral("copy")) {
            Holdfast::ShowBusy(true);
            CopyView();
            Holdfast::ShowBusy(false);
            return;
        }
        if (verb == QStringLiteral("print dialog") || verb == QStringLiteral("print")) {
            Holdfast::ShowBusy(true);
            // "print" skips the dialog because the first half is already true; "print dialog"
            // prints only if ChoosePrinter returns true.
            if (verb == QStringLiteral("print") || ChoosePrinter(true)) PrintView();
            Holdfast::ShowBusy(false);
            return;
        }
        if (verb == QStringLiteral("scope") || verb == QStringLiteral("description")) {
            if (!tree) return;
            if (verb == QStringLiteral("scope")) {
                tree->ToggleScope();
                // The mark is taken from the tree's state after the toggle, not flipped by itself,
                // so the menu and the window cannot drift apart here.
                check("itmViewScope", tree->Tree->property("Tag").toString().isEmpty());
            } else {
                tree->ToggleDescription();
                // isHidden tells whether the label itself was hidden. isVisible would also be
                // false while a parent window is not shown.
                check("itmViewDescription", !tree->lblKey->isHidden());
            }
            return;
        }
        // Must come before the verbs run: InlineConnect, and SelectedObject when it has no other
        // source, read their row from ActiveList.
        if (tree && tree->KR) ActiveList = tree->KR;
        QTreeWidgetItem* node = tree ? tree->ActiveNode : nullptr;
        // A tree without an active node gives the verb nothing to work on; leaving here is still
        // ahead of the busy display.
        if (tree && !node) return;
        const QString image = frmTree::NodeImage(node);
        Holdfast::LogMsg(QStringLiteral("ACTION: ") + verb + QStringLiteral(" on ") + frmTree::NodeKey(node) +
                         QStringLiteral(" - ") + image);
        Holdfast::ShowBusy(true);
        // A job status window takes no node verbs.
        if (!tree) {
            Holdfast::ShowBusy(false);
            return;
        }
        // On false NodeVerb has already ended the busy display, so the steps below are skipped.
        if (!NodeVerb(verb, image, reactivate)) return;
        // The verb may have closed the window, so ActiveView is tested and cast again. With
        // reactivate false, the focus stays where the verb has put it.
        if (reactivate && ActiveView) {
            if (auto* again = qobject_cast<frmTree*>(ActiveView.data())) again->Activate();
        }
        Holdfast::ShowBusy(false);
    });
}

// The node verbs; false when the connection failed (the busy display has
// ended then).
bool frmHelper::NodeVerb(const QString& verb, const QString& image, bool& reactivate) {
    // Not tested for null: Tool calls this only when the active view is a tree window.
    auto* tree = qobject_cast<frmTree*>(ActiveView.data());
    const bool treeContext = tree->ActiveContext == QStringLiteral("Tree");
    // Verbs that need the current server. Of the verbs handled below only "upone" is left out, so
    // going up works without a connection. A new verb that talks to the server belongs in this
    // list.
    static const QStringList connecting{"new",  "open",    "rename",     "edit",   "delete",      "log",
                                        "disable", "runnow", "stop",   "properties", "found", "tape import",
                                        "manage", "permanent", "recycle", "lost",   "commit"};
    if (connecting.contains(verb) && !EnsureConnected(Holdfast::CurrentServer.get())) {
        Holdfast::ShowBusy(false);
        return false;
    }
    bool handled = true;
    const bool tapeVerb = verb == QStringLiteral("found") || verb == QStringLiteral("tape import") ||
                          verb == QStringLiteral("manage") || verb == QStringLiteral("permanent") ||
                          verb == QStringLiteral("recycle") || verb == QStringLiteral("lost");
    if (verb == QStringLiteral("open")) {
        // For several images "open" has two meanings: with the context "Tree" the node itself is
        // opened, otherwise the row selected in its list.
        if (image == QStringLiteral("server") || image == QStringLiteral("noserver")) tree->ClickServer();
        else if (image == QStringLiteral("alerts")) {
            if (treeContext) tree->ClickAlerts();
            else OpenAlertJobLog();
        } else if (image == QStringLiteral("jobs")) {
            if (treeContext) tree->ClickRunningJobs();
            else {
                OpenJobDetails();
                reactivate = false;  // the job's status window has the focus now
            }
        } else if (image == QStringLiteral("messages")) {
            if (treeContext) tree->ClickMessages();
            else {
                OpenJobLog();
                reactivate = false;
            }
        } else if (image == QStringLiteral("policies")) {
            // Connects the selected server or pair target first, so the policies are then listed
            // with that connection tried. A failed connection only prevents the reactivation; the
            // click still follows.
            reactivate = InlineConnect() && reactivate;
            if (auto* again = qobject_cast<frmTree*>(ActiveView.data())) again->ClickPolicies();
        } else if (image == QStringLiteral("tapes")) tree->ClickTapes();
        else if (image == QStringLiteral("report")) tree->ClickReport();
        else handled = false;
    } else if (verb == QStringLiteral("properties")) {
        if (image == QStringLiteral("policies")) {
            // The row's type decides: a server is connected and its policies listed, a pair only
            // has its target connected, and any other object is shown as a policy.
            std::unique_ptr<QObject> item(SelectedObject());
            if (Holdfast::AxIs(item.get(), "IAxServer")) {
                reactivate = InlineConnect();
                if (auto* again = qobject_cast<frmTree*>(ActiveView.data())) again->ClickPolicies();
            } else if (Holdfast::AxIs(item.get(), "IAxPlatformPair")) {
                reactivate = InlineConnect();
            } else if (item) {
                // release gives up this owner, so the shared pointer alone deletes the object.
                // ShowPolicyProperties keeps it as the current policy.
                ShowPolicyProperties(std::shared_ptr<QObject>(item.release()));
            }
        } else if (image == QStringLiteral("alerts")) {
            if (treeContext) OpenAlertRouting();
            else OpenAlertProperties();
        } else if (image == QStringLiteral("report")) {
            OpenReportSettings();
        } else if (image == QStringLiteral("server")) {
            OpenServerProperties();
        } else if (image == QStringLiteral("tapes")) {
            if (treeContext) OpenTapePolicy();
            else OpenTapeProperties();
        } else {
            handled = false;
        }
    } else if (verb == QStringLiteral("runnow")) {
        handled = image == QStringLiteral("policies");
        if (handled) {
            RunSelectedPolicy();
            reactivate = false;
        }
    } else if (verb == QStringLiteral("upone")) {
        GoUpOneLevel();
    } else if (tapeVerb) {
        // Not limited to one image. TapesAction checks the selected object itself and returns for
        // anything that is no tape or tape set, so such a case is not logged as unhandled.
        TapesAction(verb);
    } else if (verb == QStringLiteral("new") || verb == QStringLiteral("rename") || verb == QStringLiteral("disable")) {
        handled = image == QStringLiteral("policies");
        if (handled && verb == QStringLiteral("new")) NewScriptPolicy();
        else if (handled && verb == QStringLiteral("rename")) RenameSelectedPolicy();
        else if (handled) ToggleSelectedPolicy();
    } else if (verb == QStringLiteral("delete")) {
        handled = image == QStringLiteral("alerts") || image == QStringLiteral("policies");
        if (image == QStringLiteral("alerts")) DeleteSelectedAlerts();
        if (image == QStringLiteral("policies")) {
            std::unique_ptr<QObject> item(SelectedObject());
            // DeletePlatformPair borrows the object, which is deleted at the end of this block.
            // DeleteSelectedPolicy fetches the selection again for itself, so the object held here
            // is not passed on.
            if (Holdfast::AxIs(item.get(), "IAxPlatformPair")) DeletePlatformPair(item.get());
            else if (item) DeleteSelectedPolicy();
        }
    } else if (verb == QStringLiteral("edit")) {
        handled = image == QStringLiteral("server");
        if (handled) OpenCatalogManager();
    } else if (verb == QStringLiteral("log") || verb == QStringLiteral("stop") || verb == QStringLiteral("commit")) {
        handled = image == QStringLiteral("jobs");
        // The empty branch keeps the three job actions from running on another image; the log line
        // below then reports the verb.
        if (!handled) {
        } else if (verb == QStringLiteral("log")) {
            OpenJobLog();
        } else if (verb == QStringLiteral("stop")) {
            CancelSelectedJob();
        } else {
            CommitSelectedJob();
        }
    } else {
        handled = false;
    }
    if (!handled) Holdfast::LogMsg(QStringLiteral("UNHANDLED: ") + verb + QStringLiteral(" on ") + image);
    // True also for an unhandled verb: only a failed connection gives false, and Tool still has to
    // end the busy display.
    return true;
}

// Reads the row from ActiveList itself. A policy row, a pair without a known target and an empty
// list have no server to connect and count as success, so the caller goes on as usual.
bool frmHelper::InlineConnect() {
    std::unique_ptr<QObject> item(ActiveList ? ActiveList->SelectedItem() : nullptr);
    std::unique_ptr<QObject> target;
    QObject* server = nullptr;
    if (Holdfast::AxIs(item.get(), "IAxServer")) {
        server = item.get();
    } else if (Holdfast::AxIs(item.get(), "IAxPlatformPair")) {
        // Held in its own owner, because server is only a borrowed pointer and must stay valid
        // until the state has been read.
        target.reset(item->property("TS").value<QObject*>());
        server = target.get();
    }
    if (!server) return true;
    status(QStringLiteral("Connecting to ") + server->property("Name").toString());
    QMetaObject::invokeMethod(server, "Connect");
    const bool connected = server->property("IsConnected").toBool();
    status(QString());
    return connected;
}

// Passes the default action to Tool, so the busy check and the connection on demand apply here
// too.
void frmHelper::SelectDefaultItem() {
    if (!SetActiveForm()) return;
    auto* tree = qobject_cast<frmTree*>(ActiveView.data());
    if (!tree || !tree->ActiveNode) return;
    const QString image = frmTree::NodeImage(tree->ActiveNode);
    Holdfast::LogMsg(QStringLiteral("Select Default Item for ") + image);
    const bool treeContext = tree->ActiveContext == QStringLiteral("Tree");
    if (image == QStringLiteral("server") || image == QStringLiteral("noserver") || image == QStringLiteral("alerts") ||
        image == QStringLiteral("messages") || image == QStringLiteral("jobs") || image == QStringLiteral("report")) {
        Tool(QStringLiteral("open"));
    } else if (image == QStringLiteral("policies")) {
        // A policies node is opened, while a row in its list shows its properties.
        Tool(treeContext ? QStringLiteral("open") : QStringLiteral("properties"));
    } else if (image == QStringLiteral("tapes")) {
        if (treeContext) Tool(QStringLiteral("open"));
        else if (tree->optTapeView[0]->isChecked()) Tool(QStringLiteral("properties"));
    }
}

void frmHelper::RunWizard(const QString& form, const QString& shown, const QString& refreshed) {
    auto* tree = qobject_cast<frmTree*>(ActiveView.data());
    // Unsaved entries come first: if SaveStuff returns false, the wizard is not opened. Without a
    // tree window there is nothing to save.
    if (tree && !tree->SaveStuff(true)) return;
    frmTree::ClearActivatedTree();
    Holdfast::ShowForm(form, frmShell::Instance());
    if (frmShell* shell = frmShell::Instance()) shell->activateWindow();
    // When ShowServer is set, the view moves to the named node and the refresh is left out.
    if (Holdfast::ShowServer) {
        Holdfast::ShowTreeNode(shown);
        return;
    }
    // The window may have changed while the form was open, so the earlier pointer is not used
    // again.
    tree = qobject_cast<frmTree*>(ActiveView.data());
    // Reloads only if the active node shows the kind of data named. After the restore wizard, for
    // example, a jobs node is refreshed and a policies node is left alone.
    if (tree && tree->ActiveNode && frmTree::NodeImage(tree->ActiveNode) == refreshed) RefreshView();
}

void frmHelper::RefreshView() {
    if (!ActiveView) return;
    Holdfast::LogMsg(QStringLiteral("Refresh ") + ActiveView->objectName());
    if (auto* status = qobject_cast<frmStatus*>(ActiveView.data())) {
        // The selection is kept as an index across the reload, not as an object. If rows have
        // moved, the same index can name another row.
        const int i = status->KRStatus->SelectedItemIndex();
        status->KRStatus->Refresh();
        status->KRStatus->setSelectedItemIndex(i);
        return;
    }
    auto* tree = qobject_cast<frmTree*>(ActiveView.data());
    if (!tree) return;
    // A top above 0 decides which control is refreshed: the result list is tried first, then the
    // report text, which is rebuilt by clicking the report again.
    if (frmTree::TopOf(tree->KR) > 0) {
        const int i = tree->KR->SelectedItemIndex();
        tree->KR->Refresh();
        tree->KR->setSelectedItemIndex(i);
    } else if (frmTree::TopOf(tree->txtInfo) > 0) {
        tree->ClickReport();
    }
}

void frmHelper::GoUpOneLevel() {
    auto* tree = qobject_cast<frmTree*>(ActiveView.data());
    if (!tree) return;
    QTreeWidgetItem* node = tree->ActiveNode;
    if (node && (frmTree::TopOf(tree->KR) > 0 || frmTree::TopOf(tree->txtInfo) > 0)) {
        // From a jobs node the target is its parent; from a server node it is the node itself,
        // which leads back from its results. A node with no parent ends the move.
        QTreeWidgetItem* target = isServerKind(frmTree::NodeImage(node)) ? node : node->parent();
        if (!target) return;
        tree->Tree->setCurrentItem(target);
        // setCurrentItem does not emit Qt's item click signal, so the click handler is called
        // directly.
        tree->Tree_NodeClick(target);
        // Only a move to another node whose server is not connected fills the tree again.
        if (target != node && Holdfast::CurrentServer && !Holdfast::CurrentServer->property("IsConnected").toBool())
            tree->Populate(false);
        // Cleared before Tree_Click runs, so the handler finds an empty Tag.
        tree->lvwInfo->setProperty("Tag", QString());
        tree->Tree_Click();
        return;
    }
    // With neither results nor a report in place, the selection is dropped and the tree is filled
    // again.
    if (QTreeWidgetItem* selected = tree->Tree->currentItem()) selected->setSelected(false);
    tree->Populate(false);
}

void frmHelper::CopyView() {
    if (auto* status = qobject_cast<frmStatus*>(ActiveView.data())) Holdfast::CopyAxList(*status->KRStatus, false);
    else if (auto* tree = qobject_cast<frmTree*>(ActiveView.data())) tree->ClipCopy();
    // The local variable named status ends with the if statement, so this calls the function that
    // writes to the status bar.
    status(QStringLiteral("Copied to clipboard"));
}
