/*
 * Shows two kinds of server directory tree in one dialog design: the server's file system and the
 * Holdfast store. The base class keeps a tree of nodes beside the widget's items and reads a
 * folder only when it is expanded, then discards what lies below when it is collapsed. Subclasses
 * supply the root, a scan that hands over entries one at a time, and the text of an entry. The
 * store's tree also has a point in time that each scan uses, so changing it starts again from a
 * new root.
 */
#include "workbench/wbtrees.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "ob/obexception.h"
#include "ob/obpath.h"
#include "ob/observer.h"
#include "terminal/uiseam.h"
#include "workbench/wbapp.h"
#include "workbench/wbrestoretext.h"
#include "workbench/wbsmall.h"
#include "workbench/wbwidgets.h"

namespace {

enum Image { kRootImage = 0, kContainerImage = 2, kFileImage = 4 };

// Our own pictures for the tree's entries: the store, a folder, a page.
QIcon treeIcon(int image) {
    QPixmap pixmap(16, 16);
    // A new pixmap has undefined contents, so it is cleared before drawing.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setPen(Qt::black);
    if (image == kRootImage) {
        p.setBrush(QColor(160, 160, 170));
        p.drawRect(2, 3, 11, 10);
        p.setBrush(QColor(60, 200, 60));
        p.drawRect(4, 5, 3, 2);
    } else if (image == kContainerImage) {
        p.setBrush(QColor(240, 200, 60));
        p.drawRect(1, 4, 14, 10);
        p.drawRect(1, 2, 6, 2);
    } else {
        p.setBrush(Qt::white);
        p.drawRect(3, 1, 10, 14);
        // Draws three lines, at heights 4, 7 and 10.
        for (int y = 4; y < 13; y += 3) p.drawLine(5, y, 11, y);
    }
    return QIcon(pixmap);
}

// Each item carries the address of its node under this role, which is how the expand and collapse
// handlers find it.
constexpr int kNodeRole = Qt::UserRole;

}  // namespace

CDlgDirTree::CDlgDirTree(CObServer* server, CWorkbenchApp* app, int templateId, const QString& caption, QWidget* parent)
    : QDialog(parent), server_(server), app_(app) {
    wb::SetTemplate(this, templateId, caption);
    auto* layout = new QVBoxLayout(this);
    tree_ = wb::named(new QTreeWidget(this), 1047);
    tree_->setHeaderHidden(true);
    tree_->setMinimumSize(420, 320);
    layout->addWidget(tree_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("1"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("2"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    connect(tree_, &QTreeWidget::itemExpanded, this, &CDlgDirTree::OnExpanded);
    connect(tree_, &QTreeWidget::itemCollapsed, this, &CDlgDirTree::OnCollapsed);
}

CDlgDirTree::~CDlgDirTree() = default;

// The old items are cleared before the old root is replaced, so no item is left pointing to a
// freed node. The expand sign is forced on because the root has no children yet and could not be
// opened otherwise.
void CDlgDirTree::InsertRoot(std::unique_ptr<CObStorePath> path, const QString& text) {
    tree_->clear();
    root_ = std::make_unique<Node>();
    root_->path = std::move(path);
    root_->container = true;
    root_->item = new QTreeWidgetItem(tree_, QStringList{text});
    root_->item->setIcon(0, treeIcon(kRootImage));
    root_->item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
    root_->item->setData(0, kNodeRole, QVariant::fromValue(static_cast<void*>(root_.get())));
}

CDlgDirTree::Node* CDlgDirTree::NodeOf(QTreeWidgetItem* item) {
    return item ? static_cast<Node*>(item->data(0, kNodeRole).value<void*>()) : nullptr;
}

// Scans twice, so folders come before files. If a scan fails, the error is reported and the
// entries read so far stay; the result tells whether there were any.
bool CDlgDirTree::ReadChildren(Node* node) {
    if (app_) app_->SetCurrentServer(server_);
    bool any = false;
    try {
        for (bool directories : {true, false})
            Scan(node->path.get(), directories, [&](CObStorePath* entry) {
                auto child = std::make_unique<Node>();
                // The node takes ownership of the entry here, so Scan must not delete what it
                // hands over.
                child->path.reset(entry);
                child->container = (entry->GetKind() & CObStorePath::KIND_CONTAINER) != 0;
                child->item = new QTreeWidgetItem(node->item, QStringList{EntryText(entry)});
                child->item->setIcon(0, treeIcon(child->container ? kContainerImage : kFileImage));
                child->item->setChildIndicatorPolicy(child->container ? QTreeWidgetItem::ShowIndicator
                                                                      : QTreeWidgetItem::DontShowIndicator);
                // The address stays valid after the move below, because only the owning pointer
                // moves into the vector and not the node itself.
                child->item->setData(0, kNodeRole, QVariant::fromValue(static_cast<void*>(child.get())));
                node->children.push_back(std::move(child));
                any = true;
            });
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
    }
    return any;
}

void CDlgDirTree::OnExpanded(QTreeWidgetItem* item) {
    Node* node = NodeOf(item);
    // A node that already has children is not read again, as that would list them twice.
    if (!node || !node->children.empty()) return;
    // An empty folder loses its expand sign, and so does one whose first read failed with nothing
    // found.
    if (!ReadChildren(node)) item->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicator);
}

// Throws away the whole subtree, so the next expansion asks the server again and shows its current
// contents. takeChildren only detaches the items, hence the delete; they go before the nodes they
// point to.
void CDlgDirTree::OnCollapsed(QTreeWidgetItem* item) {
    Node* node = NodeOf(item);
    if (!node) return;
    for (QTreeWidgetItem* child : item->takeChildren()) delete child;
    node->children.clear();
}

// ---- the server's file system ----

CDlgNTTree::CDlgNTTree(CObServer* server, CWorkbenchApp* app, QWidget* parent)
    : CDlgDirTree(server, app, 137, QStringLiteral("Directory Tree"), parent) {
    setWindowTitle(QStringLiteral("NT FileSystem Tree - %1").arg(wb::ServerName(server)));
    // If the root path cannot be fetched, the error is reported and the dialog opens with an empty
    // tree.
    try {
        if (app_) app_->SetCurrentServer(server_);
        InsertRoot(server_->GetServerStorePath(), QStringLiteral("[Volumes]"));
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
    }
}

// Asks for folders or files, not both at once. The handle is closed on any exception before it is
// passed on to ReadChildren, which reports it.
void CDlgNTTree::Scan(CObStorePath* parent, bool directories, const std::function<void(CObStorePath*)>& take) {
    void* handle = server_->ChildScanOpen(parent, directories ? 1 : 0, directories ? 0 : 1);
    try {
        CObStorePath* child = nullptr;
        while (server_->ChildScanNext(handle, &child)) take(child);
    } catch (...) {
        server_->ChildScanClose(handle);
        throw;
    }
    server_->ChildScanClose(handle);
}

QString CDlgNTTree::EntryText(CObStorePath* path) {
    return wb::TreeEntryText(QString::fromStdU16String(path->GetFileName()), false,
                             !(path->GetKind() & CObStorePath::KIND_CONTAINER), path->GetFileSize(),
                             path->GetLastWriteTime());
}

// ---- the Holdfast store ----

CDlgHXTree::CDlgHXTree(CObServer* server, CWorkbenchApp* app, QWidget* parent)
    : CDlgDirTree(server, app, 182, QStringLiteral("Holdfast Directory Tree"), parent) {
    setWindowTitle(QStringLiteral("Holdfast Directory Tree - %1").arg(wb::ServerName(server)));
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(QStringLiteral("As of:"), this));
    asOfText_ = wb::named(new QLabel(this), 1270);
    row->addWidget(asOfText_, 1);
    auto* change = wb::named(new QPushButton(QStringLiteral("&Change..."), this), 1271);
    row->addWidget(change);
    // The cast relies on the base constructor having installed a QVBoxLayout; the row goes in
    // above the tree.
    static_cast<QVBoxLayout*>(layout())->insertLayout(0, row);
    connect(change, &QPushButton::clicked, this, &CDlgHXTree::OnChange);
    asOfText_->setText(wb::TreeAsOfText(asOf_));
    Restart();
}

// Starts from an empty store path and scans nothing itself; the servers are listed when the root
// is expanded.
void CDlgHXTree::Restart() {
    try {
        InsertRoot(std::make_unique<CObHXStorePath>(std::u16string_view{}), QStringLiteral("[Servers]"));
    } catch (const CObException& e) {
        CWorkbenchApp::ReportException(e);
    }
}

// Cancelling leaves both the time and the tree alone. Otherwise the tree is restarted, since the
// entries already shown were read for the earlier time.
void CDlgHXTree::OnChange() {
    CDlgAsOfTime dialog(asOf_, true, this);
    if (UiSeam().RunDialog(dialog) != QDialog::Accepted) return;
    asOf_ = dialog.result();
    asOfText_->setText(wb::TreeAsOfText(asOf_));
    Restart();
}

void CDlgHXTree::Scan(CObStorePath* parent, bool directories, const std::function<void(CObStorePath*)>& take) {
    // The downcast holds because the root is created as a CObHXStorePath and HXScanNext delivers
    // the same type. Going through 32 bits first keeps the sign where long is wider, so a time
    // with all 32 bits set arrives as -1.
    void* handle = server_->HXScanOpen(static_cast<CObHXStorePath*>(parent), static_cast<long>(static_cast<int32_t>(asOf_)),
                                       directories ? 1 : 0, directories ? 0 : 1, deleted_);
    try {
        CObHXStorePath* child = nullptr;
        while (server_->HXScanNext(handle, &child)) take(child);
    } catch (...) {
        server_->HXScanClose(handle);
        throw;
    }
    server_->HXScanClose(handle);
}

// Unlike the file system tree, this one passes on whether the entry is deleted; the cast holds for
// the same reason as in Scan.
QString CDlgHXTree::EntryText(CObStorePath* path) {
    return wb::TreeEntryText(QString::fromStdU16String(path->GetFileName()),
                             static_cast<CObHXStorePath*>(path)->IsDeleted() != 0,
                             !(path->GetKind() & CObStorePath::KIND_CONTAINER), path->GetFileSize(),
                             path->GetLastWriteTime());
}
