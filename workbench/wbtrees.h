// The directory trees: a server's own file system ("Directory Tree") and
// a server's Holdfast store as of a chosen time ("Holdfast Directory
// Tree"), read from the server a level at a time as items are expanded.
// Collapsing an item forgets its children, so the next expansion reads
// them again.
#pragma once

#include <QDialog>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class CObServer;
class CObStorePath;
class CWorkbenchApp;
class QLabel;
class QTreeWidget;
class QTreeWidgetItem;

class CDlgDirTree : public QDialog {
    Q_OBJECT
public:
    ~CDlgDirTree() override;
    QTreeWidget* tree() const { return tree_; }

    struct Node {
        std::unique_ptr<CObStorePath> path;
        bool container = false;
        QTreeWidgetItem* item = nullptr;
        std::vector<std::unique_ptr<Node>> children;
    };

protected:
    CDlgDirTree(CObServer* server, CWorkbenchApp* app, int templateId, const QString& caption, QWidget* parent);
    // Makes the root node and its item; false when it could not be made.
    void InsertRoot(std::unique_ptr<CObStorePath> path, const QString& text);
    // One pass over a node's children, directories or files; `take`
    // receives each entry (owned by the receiver).
    virtual void Scan(CObStorePath* parent, bool directories, const std::function<void(CObStorePath*)>& take) = 0;
    virtual QString EntryText(CObStorePath* path) = 0;

    CObServer* server_;
    CWorkbenchApp* app_;
    QTreeWidget* tree_;
    std::unique_ptr<Node> root_;

private:
    bool ReadChildren(Node* node);
    void OnExpanded(QTreeWidgetItem* item);
    void OnCollapsed(QTreeWidgetItem* item);
    Node* NodeOf(QTreeWidgetItem* item);
};

class CDlgNTTree : public CDlgDirTree {
    Q_OBJECT
public:
    CDlgNTTree(CObServer* server, CWorkbenchApp* app, QWidget* parent = nullptr);

protected:
    void Scan(CObStorePath* parent, bool directories, const std::function<void(CObStorePath*)>& take) override;
    QString EntryText(CObStorePath* path) override;
};

class CDlgHXTree : public CDlgDirTree {
    Q_OBJECT
public:
    CDlgHXTree(CObServer* server, CWorkbenchApp* app, QWidget* parent = nullptr);
    void OnChange();
    uint32_t asOf() const { return asOf_; }

protected:
    void Scan(CObStorePath* parent, bool directories, const std::function<void(CObStorePath*)>& take) override;
    QString EntryText(CObStorePath* path) override;

private:
    void Restart();
    uint32_t asOf_ = 0xFFFFFFFFu;
    int deleted_ = 1;
    QLabel* asOfText_;
};
