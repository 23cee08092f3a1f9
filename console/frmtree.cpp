// frmTree's node model: the server nodes and their views mirrored from the
// server list, and the server list view itself.
#include "console/frmtree.h"

#include <QHeaderView>
#include <QSignalBlocker>
#include <QTreeWidget>

#include "ax/axlvw.h"
#include "console/frmhelper.h"
#include "console/holdfast.h"
#include "console/shellimages.h"

namespace {

// Data kept on column 0 of tree nodes and list rows. InfoClick reads the key through Qt::UserRole
// itself, so the key must stay at that role.
constexpr int kKeyRole = Qt::UserRole;
constexpr int kImageRole = Qt::UserRole + 1;
constexpr int kTagRole = Qt::UserRole + 2;

// Shared by the tree windows; while it is empty, Servers reads KRTS.
frmTree::ServerSource serverSource;

QString text(const QObject& server, const char* name) { return server.property(name).toString(); }
bool flag(const QObject& server, const char* name) { return server.property(name).toBool(); }

struct Child {
    const char* text;
    const char* image;
};
// The text is the caption and also the end of the node's key, as in "Alpha Running Jobs".
// KR_GotFocus builds the same keys from its own titles and ShowNode picks the view by image, so
// both must follow a change here.
constexpr Child kChildren[] = {{"Alerts", "alerts"},         {"Logs", "messages"},
                               {"Running Jobs", "jobs"},     {"Policies", "policies"},
                               {"Tape Inventory", "tapes"}, {"Report", "report"}};

}  // namespace

void frmTree::SetServerSource(ServerSource source) { serverSource = std::move(source); }

std::vector<Holdfast::ServerRef> frmTree::Servers() {
    if (serverSource) return serverSource();
    std::vector<Holdfast::ServerRef> servers;
    CAxLvw* list = frmHelper::Get().KRTS;
    const int count = list->ItemCount();
    for (int i = 0; i < count; ++i)
        if (QObject* item = list->Item(i)) servers.emplace_back(item);
    return servers;
}

// The first test wins: a connected server stays "server" even when HasTriedToConnect is set, and
// so does one with AuthWaiting set.
QString frmTree::ServerNodeImage(const QObject& server) {
    if (flag(server, "IsConnected") || flag(server, "AuthWaiting")) return QStringLiteral("server");
    if (flag(server, "HasTriedToConnect")) return QStringLiteral("redserver");
    return QStringLiteral("noserver");
}

QString frmTree::NodeKey(const QTreeWidgetItem* node) { return node ? node->data(0, kKeyRole).toString() : QString(); }
QString frmTree::NodeImage(const QTreeWidgetItem* node) {
    return node ? node->data(0, kImageRole).toString() : QString();
}
QString frmTree::NodeTag(const QTreeWidgetItem* node) { return node ? node->data(0, kTagRole).toString() : QString(); }

// Looks through two levels, servers and their views, and returns the first exact match, case
// included. The result can be a view node, so callers that want a server check that it has no
// parent.
QTreeWidgetItem* frmTree::Node(const QString& key) const {
    for (int i = 0; i < Tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* top = Tree->topLevelItem(i);
        if (NodeKey(top) == key) return top;
        for (int c = 0; c < top->childCount(); ++c)
            if (NodeKey(top->child(c)) == key) return top->child(c);
    }
    return nullptr;
}

QTreeWidgetItem* frmTree::InfoRow(const QString& key) const {
    for (int i = 0; i < lvwInfo->topLevelItemCount(); ++i)
        if (lvwInfo->topLevelItem(i)->data(0, kKeyRole).toString() == key) return lvwInfo->topLevelItem(i);
    return nullptr;
}

namespace {

void setNode(QTreeWidgetItem* node, const QString& key, const QString& text, const QString& image) {
    node->setData(0, kKeyRole, key);
    node->setText(0, text);
    node->setData(0, kImageRole, image);
    node->setIcon(0, TreeImage(image));
}

}  // namespace

QTreeWidgetItem* frmTree::AddChildNode(QTreeWidgetItem* parent, const QString& key, const QString& text,
                                       const QString& image) {
    // A key that exists already makes the add fail: a repeated call
    // changes nothing.
    if (Node(key)) return nullptr;
    auto* node = new QTreeWidgetItem(parent);
    setNode(node, key, text, image);
    return node;
}

// Adds the server or brings its node up to date, by name. A red server loses its view nodes, a
// connected one gets them, and a "noserver" one keeps those it has.
bool frmTree::AddServer(const QObject& server) {
    const QString name = text(server, "Name");
    const QString kind = ServerNodeImage(server);
    QTreeWidgetItem* node = Node(name);
    if (node && node->parent()) node = nullptr;  // a view node never stands for a server
    if (!node) {
        node = new QTreeWidgetItem(Tree);
        Holdfast::LogMsg(QStringLiteral("AddServer is adding ") + name);
    } else {
        Holdfast::LogMsg(QStringLiteral("AddServer is updating ") + name);
    }
    setNode(node, name, name, kind);
    // Replaces the "xxx" of MarkNodes, which is what saves this node from DeleteMarkedNodes.
    node->setData(0, kTagRole, QStringLiteral("ts"));
    if (kind == QStringLiteral("redserver"))
        RemoveServerChildren(node);
    else if (kind == QStringLiteral("server"))
        AddServerChildren(server);
    // An empty Tag means that the list shows servers; ClickServer sets "x" when it fills the list
    // with views, and server rows must stay out then.
    if (lvwInfo->property("Tag").toString().isEmpty()) {
        QTreeWidgetItem* row = InfoRow(name);
        if (!row) {
            row = new QTreeWidgetItem(lvwInfo);
            row->setData(0, kKeyRole, name);
            row->setText(0, name);
        }
        if (kind == QStringLiteral("server")) row->setText(1, text(server, "VersionString"));
        row->setIcon(0, TreeImage(kind));
        row->setData(0, kImageRole, kind);
    }
    return true;
}

// The server's own node must exist already, so AddServer calls this after setNode.
void frmTree::AddServerChildren(const QObject& server) {
    // Only a server that is not recovering its databases shows its views.
    if (server.property("DatasetRecoveryState").toInt() != 1) return;
    const QString name = text(server, "Name");
    QTreeWidgetItem* parent = Node(name);
    if (!parent || parent->parent()) return;
    for (const Child& child : kChildren) {
        const QString caption = QString::fromLatin1(child.text);
        AddChildNode(parent, name + u' ' + caption, caption, QString::fromLatin1(child.image));
    }
}

void frmTree::RemoveServerChildren(QTreeWidgetItem* node) {
    if (!node) return;
    {
        // Not the user's collapse: no event.
        const QSignalBlocker quiet(Tree);
        node->setExpanded(false);
    }
    // ActiveNode is cleared before the node it points to goes. Deleting a child also takes it out
    // of its parent, which ends the loop.
    while (node->childCount() > 0) {
        QTreeWidgetItem* child = node->child(0);
        if (ActiveNode == child) ActiveNode = nullptr;
        delete child;
    }
}

// Populate marks the server nodes, AddServer clears the mark of those still listed, and
// DeleteMarkedNodes removes the rest. Nodes that stay are not re-made, so ActiveNode can go on
// pointing to them.
void frmTree::MarkNodes() {
    for (int i = 0; i < Tree->topLevelItemCount(); ++i) Tree->topLevelItem(i)->setData(0, kTagRole, QStringLiteral("xxx"));
}

void frmTree::DeleteMarkedNodes() {
    // Counts down, as a deletion shifts the nodes after it.
    for (int i = Tree->topLevelItemCount() - 1; i >= 0; --i) {
        QTreeWidgetItem* node = Tree->topLevelItem(i);
        if (NodeTag(node) != QStringLiteral("xxx")) continue;
        // Deleting a server node deletes its views too, so ActiveNode may be on either.
        if (ActiveNode && (ActiveNode == node || ActiveNode->parent() == node)) ActiveNode = nullptr;
        delete node;
    }
}

QString frmTree::FindServer(const QObject& server) {
    // Another, name-only entry of the list for the same machine: its name
    // is the connected server's host name or that name's first label.
    const QString name = text(server, "Name");
    const QString host = text(server, "HostName");
    if (host.isEmpty()) return QString();
    // Host "alpha.lab" gives the label "alpha", so an entry named either way matches, in upper or
    // lower case.
    const QString label = host.section(u'.', 0, 0);
    for (const Holdfast::ServerRef& entry : Servers()) {
        const QString other = text(*entry, "Name");
        if (other.compare(name, Qt::CaseInsensitive) == 0 || !flag(*entry, "IsTS")) continue;
        if (other.compare(host, Qt::CaseInsensitive) == 0 || other.compare(label, Qt::CaseInsensitive) == 0)
            return other;
    }
    return QString();
}

void frmTree::Populate(bool onlyIfShown) {
    Holdfast::LogMsg(QStringLiteral("Populate..."));
    setProperty("HelpContextID", 5001);
    Holdfast::SetBusy(this, true);
    // With onlyIfShown the pane is rebuilt just when it shows the server list already, so a view
    // the user has open stays. The tree below is brought up to date in both cases.
    if (!onlyIfShown || (TopOf(lvwInfo) > 0 && lvwInfo->property("Tag").toString().isEmpty())) {
        HidePanes();
        lvwInfo->setFocusPolicy(Qt::StrongFocus);
        MoveInFrame(lvwInfo, 2 * Holdfast::TwipsPerPixelX, 120, 0, 0);
        lvwInfo->clear();
        lvwInfo->setColumnCount(2);
        lvwInfo->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Version")});
        lvwInfo->setColumnWidth(0, 160);
        // Has to be empty before the AddServer calls below, which fill the cleared list with rows.
        lvwInfo->setProperty("Tag", QString());
        SetDescription(QString());
        setWindowTitle(QStringLiteral("Quillbank Systems"));
        SizeResultPane();
    }
    MarkNodes();
    for (const Holdfast::ServerRef& server : Servers()) AddServer(*server);
    DeleteMarkedNodes();
    Holdfast::SetBusy(this, false);
}

void frmTree::ClickServer() {
    setProperty("HelpContextID", 5002);
    const Holdfast::ServerRef server = Holdfast::CurrentServer;
    if (!server) return;
    if (flag(*server, "IsConnected")) {
        // The host name can show that a second entry stands for the same machine; then that
        // entry's node leaves the tree. The server list itself is not changed here.
        const QString other = FindServer(*server);
        if (!other.isEmpty()) {
            Holdfast::LogMsg(QStringLiteral("ClickServer is removing ") + other);
            if (QTreeWidgetItem* node = Node(other); node && !node->parent()) {
                if (ActiveNode == node) ActiveNode = nullptr;
                delete node;
            }
        }
    }
    frmHelper::Get().KRSys_Changed(server.get());
    // The removal above may have cleared ActiveNode; without a node there is no view to build.
    if (!ActiveNode) return;
    SetDescription(NodeKey(ActiveNode));
    HidePanes();
    lvwInfo->setFocusPolicy(Qt::StrongFocus);
    lvwInfo->setProperty("Tag", QStringLiteral("x"));
    lvwInfo->clear();
    lvwInfo->setColumnCount(1);
    lvwInfo->setHeaderLabels({QStringLiteral("Name")});
    const QString name = text(*server, "Name");
    for (const Child& child : kChildren) {
        auto* row = new QTreeWidgetItem(lvwInfo);
        // The same key as the view node in the tree, which is how InfoClick gets from a row to its
        // node.
        row->setData(0, kKeyRole, name + u' ' + QString::fromLatin1(child.text));
        row->setText(0, QString::fromLatin1(child.text));
        row->setData(0, kImageRole, QString::fromLatin1(child.image));
        row->setIcon(0, TreeImage(QString::fromLatin1(child.image)));
    }
    frmHelper::Get().ShowTapeMenu();
    MoveInFrame(lvwInfo, 2 * Holdfast::TwipsPerPixelX, 120, 0, 0);
    SizeResultPane();
    frmHelper::Get().PrepSysMenu();
}

void frmTree::Update(const QObject& server) {
    const QString name = text(server, "Name");
    QTreeWidgetItem* node = Node(name);
    // Nothing is done while the kind stays the same; a new server, or one going from "redserver"
    // to "server", say, passes on to AddServer.
    if (node && NodeImage(node) == ServerNodeImage(server)) return;
    Holdfast::LogMsg(QStringLiteral("*** ") + name + QStringLiteral(" changed; updating"));
    if (AddServer(server)) frmHelper::Get().KRTS->Refresh();
}
