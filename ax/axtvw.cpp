/*
 * Keeps a QTreeWidget whose nodes get their children on expansion and lose them on collapse, and
 * turns the view's signals and mouse input into events for the container. Item data roles hold
 * what a node stands for, and walks up the parents derive its server and its path. Two shared
 * guards hold this together: quiet_ mutes the view's signals while the control edits the tree, and
 * watched_ tracks nodes in use while event handlers run. Nodes must pass through forget() before
 * they are deleted, and code that has fired an event must ask gone() before it touches its node
 * again.
 */
#include "axtvw.h"

#include <QDataStream>
#include <QHeaderView>
#include <QIODevice>
#include <QMouseEvent>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "axdispatch.h"
#include "axlvwusage.h"
#include "axstate.h"
#include "ob/obconfig.h"
#include "terminal/uiseam.h"

namespace {

enum Role {
    kImageRole = Qt::UserRole + 1,
    kSelectedImageRole,
    kWordRole,
    // Stored as a plain number without a type, so the node's image must tell which class to cast
    // it back to.
    kObjectRole, // the server or pair of a root node
    kPlaceholderRole,
};

// Watches a node while the control works on it.
struct Watch {
    // The flag beside the node turns true once the node is deleted. Entries are popped from the
    // back, so watches must end in the reverse order of their start, as scoped locals do.
    Watch(std::vector<std::pair<const QTreeWidgetItem*, bool>>& w, const QTreeWidgetItem* node) : w_(w) {
        w_.emplace_back(node, false);
    }
    ~Watch() { w_.pop_back(); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    std::vector<std::pair<const QTreeWidgetItem*, bool>>& w_;
};

// Keeps the control's own changes of the tree apart from the person's.
struct Quiet {
    // A count rather than a flag, so that a nested scope ending does not unmute the outer one.
    explicit Quiet(int& n) : n_(n) { ++n_; }
    ~Quiet() { --n_; }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;
    int& n_;
};

} // namespace

CAxTvw::CAxTvw(QWidget* parent) : QWidget(parent) {
    tree_ = new QTreeWidget(this);
    tree_->setObjectName("tree");
    tree_->setColumnCount(1);
    tree_->setHeaderHidden(true);
    tree_->setRootIsDecorated(true);
    tree_->setUniformRowHeights(true);
    tree_->setSelectionMode(QAbstractItemView::SingleSelection);
    tree_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tree_->setIconSize(QSize(16, 16));
    tree_->setAnimated(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(tree_);
    // Keys, the arrows among them, go to the tree itself.
    setFocusProxy(tree_);
    images_ = AxBitmapImages(214, 16);

    connect(tree_, &QTreeWidget::itemExpanded, this, &CAxTvw::onExpanded);
    connect(tree_, &QTreeWidget::itemCollapsed, this, &CAxTvw::onCollapsed);
    connect(tree_, &QTreeWidget::itemSelectionChanged, this, &CAxTvw::onSelectionChanged);
    // Mouse events of an item view arrive at its viewport, not at the tree widget, so the filter
    // sits there.
    tree_->viewport()->installEventFilter(this);

    // A new control holds its default Path: the one-root tree of it.
    rebuild();
    // rebuild() marks the control modified; a fresh one must not count as such.
    modified_ = false;
}

CAxTvw::~CAxTvw() { clearNodes(); }

// ---- nodes ----

int CAxTvw::NodeImage(const QTreeWidgetItem* node) { return node ? node->data(0, kImageRole).toInt() : -1; }

uint32_t CAxTvw::NodeWord(const QTreeWidgetItem* node) { return node ? node->data(0, kWordRole).toUInt() : 0; }

bool CAxTvw::IsPlaceholder(const QTreeWidgetItem* node) {
    return node && node->data(0, kPlaceholderRole).toBool();
}

// Creates a node, puts it at its sorted place and returns it; the tree owns it from then on. With
// `placeholder` it also gets the dummy child that makes the view draw an expand button.
QTreeWidgetItem* CAxTvw::addNode(QTreeWidgetItem* parent, const QString& text, int image, int selectedImage,
                                 uint32_t word, void* object, bool placeholder) {
    auto* node = new QTreeWidgetItem(QStringList{text});
    node->setData(0, kImageRole, image);
    node->setData(0, kSelectedImageRole, selectedImage);
    node->setData(0, kWordRole, word);
    node->setData(0, kObjectRole, QVariant::fromValue(quintptr(object)));
    // One icon is shared by all nodes with the same image pair. The key stays unique while the
    // selected image is below 256: images 10 and 10 give 2570.
    QIcon& icon = icons_[image * 256 + selectedImage];
    if (icon.isNull()) {
        if (image >= 0 && image < images_.size())
            icon.addPixmap(images_[image], QIcon::Normal);
        if (selectedImage >= 0 && selectedImage < images_.size())
            icon.addPixmap(images_[selectedImage], QIcon::Selected);
    }
    node->setIcon(0, icon);
    // The tree's own sort: by text without regard to case, after the
    // equal ones (the siblings are sorted already; a placeholder's empty
    // text comes first).
    int low = 0, high = parent ? parent->childCount() : tree_->topLevelItemCount();
    // Finds the first sibling that sorts after the text. For "B" among A, b, c: mid 1 is equal, so
    // low becomes 2; mid 2 is greater, so high becomes 2, and "B" lands after "b".
    while (low < high) {
        const int mid = low + (high - low) / 2;
        const QTreeWidgetItem* sibling = parent ? parent->child(mid) : tree_->topLevelItem(mid);
        if (text.compare(sibling->text(0), Qt::CaseInsensitive) < 0)
            high = mid;
        else
            low = mid + 1;
    }
    const int at = low;
    {
        Quiet q(quiet_);
        if (parent)
            parent->insertChild(at, node);
        else
            tree_->insertTopLevelItem(at, node);
    }
    if (placeholder)
        addPlaceholder(node);
    return node;
}

// The child gets no object, so serverOf() passes over it to its parents.
void CAxTvw::addPlaceholder(QTreeWidgetItem* node) {
    auto* child = new QTreeWidgetItem(QStringList{QString()});
    child->setData(0, kImageRole, 0);
    child->setData(0, kSelectedImageRole, 0);
    child->setData(0, kWordRole, 0u);
    child->setData(0, kPlaceholderRole, true);
    Quiet q(quiet_);
    node->addChild(child);
}

// Marks watched nodes below `under` as lost, but not `under` itself. It climbs parent pointers, so
// it must run while the nodes still exist.
void CAxTvw::forget(const QTreeWidgetItem* under) {
    for (auto& [node, lost] : watched_) {
        if (lost)
            continue; // deleted already: not to be looked at
        if (!under) {
            lost = true;
            continue;
        }
        for (const QTreeWidgetItem* n = node->parent(); n && !lost; n = n->parent())
            lost = n == under;
    }
}

// Compares the pointer only and never dereferences it, so a deleted node may be asked about.
bool CAxTvw::gone(const QTreeWidgetItem* node) const {
    for (const auto& [watched, lost] : watched_)
        if (watched == node && lost)
            return true;
    return false;
}

// Order matters: watches and current_ are settled while the parent links are intact, and only then
// are the children deleted.
void CAxTvw::removeChildren(QTreeWidgetItem* node) {
    forget(node);
    // The current node goes with its subtree: the node keeps the place.
    for (QTreeWidgetItem* n = current_; n; n = n->parent())
        if (n->parent() == node) {
            current_ = node;
            break;
        }
    // Taking out a selected child changes the selection, which would otherwise come back as a
    // Click.
    Quiet q(quiet_);
    const QList<QTreeWidgetItem*> children = node->takeChildren();
    qDeleteAll(children);
}

void CAxTvw::clearNodes() {
    forget(nullptr);
    Quiet q(quiet_);
    current_ = nullptr;
    tree_->clear();
}

// The one-root tree of Path.
void CAxTvw::rebuild() {
    // The old nodes go first, so that the tree ends up with one root.
    clearNodes();
    const bool pair = server_ && pair_;
    // A local tree stores no object, so serverOf() finds no server for its nodes.
    void* object = localTree() ? nullptr : pair ? static_cast<void*>(pair_) : static_cast<void*>(server_);
    const int image = pair ? kPair : kServer;
    QTreeWidgetItem* root = addNode(nullptr, path_, image, image, 0, object, false);
    // Selecting the root is a selection change the container hears of.
    tree_->setCurrentItem(root);
    // The selection handler has just made the root current. Resetting it leaves the root
    // highlighted while the node members report no node.
    current_ = nullptr;
    addPlaceholder(root);
    tree_->viewport()->update();
    modified_ = true;
}

bool CAxTvw::localTree() const { return !userMode_ || ax::axSwitch("-demo"); }

// The server of a node's branch: its server root, or the source server of
// its pair root.
CObServer* CAxTvw::serverOf(const QTreeWidgetItem* node) const {
    // Nodes without an object are skipped, so the climb ends at the nearest ancestor that has one,
    // and the image decides the cast.
    for (const QTreeWidgetItem* n = node; n; n = n->parent()) {
        const quintptr object = n->data(0, kObjectRole).value<quintptr>();
        if (object == 0)
            continue;
        if (NodeImage(n) == kServer)
            return reinterpret_cast<CObServer*>(object);
        if (NodeImage(n) == kPair)
            return reinterpret_cast<CObPlatformPair*>(object)->m_pSource;
    }
    return nullptr;
}

QString CAxTvw::NodePathOf(const QTreeWidgetItem* node) {
    QStringList parts;
    for (const QTreeWidgetItem* n = node; n; n = n->parent()) {
        const int image = NodeImage(n);
        if (image == kPair || image == kServer)
            break;
        // Volume texts may carry a type after the drive, so only two characters count: "D:
        // (NTFS)", "Docs" and "Reports" give D:\Docs\Reports\. An empty text adds nothing, not
        // even a backslash.
        QString part = (image == kVolume || image == kDeletedVolume) ? n->text(0).left(2) : n->text(0);
        if (!part.isEmpty() && !part.endsWith('\\'))
            part += '\\';
        parts.prepend(part);
    }
    return parts.join(QString());
}

// ---- the view's notifications ----

void CAxTvw::onExpanded(QTreeWidgetItem* node) {
    if (quiet_)
        return;
    if (ax::axCallInProgress() || filling_) {
        // A fill now would be a second remote call inside the first.
        UiSeam().Beep(0, 0);
        // Muted, so that folding the node back does not run onCollapsed(). The placeholder stays,
        // and the node can be expanded later.
        Quiet q(quiet_);
        node->setExpanded(false);
    } else {
        // The handlers of both events may rebuild the tree, so the node is watched across them.
        Watch w(watched_, node);
        ax::axFire(this, 1, {true});
        if (!gone(node)) {
            // Drops the placeholder before the real children are read.
            removeChildren(node);
            const int image = NodeImage(node);
            filling_ = true;
            // Clears the flag on every way out, an exception included; left set, it would refuse
            // all later expansions.
            struct Filling {
                bool& on;
                ~Filling() { on = false; }
            } filling{filling_};
            // A server or pair root is not part of any path, so its fill starts from an empty one.
            fillChildren(node, image == kServer || image == kPair ? QString() : NodePathOf(node));
        }
        // Fired even when the node is gone, so the container sees each Expanding paired with an
        // Expanded.
        ax::axFire(this, 2, {true});
    }
    ax::axFire(this, -600);
}

void CAxTvw::onCollapsed(QTreeWidgetItem* node) {
    if (quiet_)
        return;
    {
        Watch w(watched_, node);
        ax::axFire(this, 1, {false});
        if (!gone(node)) {
            // Throwing the children away makes the next expansion read them anew, so folders
            // created meanwhile appear. The placeholder keeps the expand button.
            removeChildren(node);
            addPlaceholder(node);
        }
        ax::axFire(this, 2, {false});
    }
    ax::axFire(this, -600);
}

void CAxTvw::onSelectionChanged() {
    if (quiet_)
        return;
    const QList<QTreeWidgetItem*> selected = tree_->selectedItems();
    // Single selection mode leaves at most one entry.
    current_ = selected.isEmpty() ? nullptr : selected.first();
    ax::axFire(this, -600);
}

void CAxTvw::onClick(const QPoint& pos) {
    QTreeWidgetItem* node = tree_->itemAt(pos);
    if (node) {
        // With an indentation of 20 and a node starting at x 40, x 20 to 39 is the expand button
        // and anything below 20 counts as empty area. The button returns early because
        // onExpanded() and onCollapsed() fire their own Click.
        const QRect r = tree_->visualItemRect(node);
        // The expand button lies in the indentation just left of the node.
        if (pos.x() < r.left() && pos.x() >= r.left() - tree_->indentation())
            return;
        if (pos.x() < r.left())
            node = nullptr;
    }
    // Set directly, since clicking a node that is already selected, such as the root after a
    // rebuild, brings no selection change.
    current_ = node;
    if (node) {
        tree_->setCurrentItem(node);
    } else {
        // Muted, so that clearing the selection does not add a second Click to the one below.
        Quiet q(quiet_);
        tree_->clearSelection();
    }
    ax::axFire(this, -600);
}

bool CAxTvw::eventFilter(QObject* watched, QEvent* event) {
    if (watched == tree_->viewport()) {
        if (event->type() == QEvent::MouseButtonRelease) {
            auto* m = static_cast<QMouseEvent*>(event);
            if (m->button() == Qt::LeftButton)
                onClick(m->position().toPoint());
        } else if (event->type() == QEvent::MouseButtonDblClick) {
            ax::axFire(this, -601);
        }
    }
    // The event is passed on, so the tree still does its own selecting and expanding.
    return QWidget::eventFilter(watched, event);
}

// ---- persistence ----

namespace {
constexpr quint32 kPropMagic = 0x4B525456; // "KRTV"
constexpr quint32 kPropVersion = 0x00020000;
constexpr int kPathLimit = 32767;
} // namespace

QByteArray CAxTvw::SaveProperties() const {
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    // Pins the encoding, so that states stay readable whatever Qt version runs; LoadProperties()
    // must use the same one.
    out.setVersion(QDataStream::Qt_6_0);
    out << kPropMagic << kPropVersion << path_;
    return data;
}

bool CAxTvw::LoadProperties(const QByteArray& data) {
    QDataStream in(data);
    in.setVersion(QDataStream::Qt_6_0);
    quint32 magic = 0, version = 0;
    QString path;
    in >> magic >> version >> path;
    // Everything is read into locals and checked before path_ changes. Truncated data fails the
    // stream status, and a single extra byte fails atEnd().
    if (in.status() != QDataStream::Ok || !in.atEnd() || magic != kPropMagic || version != kPropVersion ||
        path.size() > kPathLimit)
        return false;
    path_ = path;
    rebuild();
    return true;
}
