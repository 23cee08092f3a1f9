// frmTree: a server tree window, an MDI child of the main window. The
// tree mirrors frmHelper's server list KRTS (one node per server, six view
// nodes under each connected one); the result pane on the right shows the
// view of the selected node. Several windows may be open, each with its
// own tree, selection and current server. Layout values are kept in
// twips, 32-bit throughout, and drawn in pixels.
#pragma once

#include <QString>
#include <QWidget>

#include "console/holdfast.h"

#include <functional>
#include <memory>
#include <vector>

class CAxLvw;
class QCheckBox;
class QFrame;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

class frmTree : public QWidget {
    Q_OBJECT
public:
    frmTree();
    ~frmTree() override;

    // The open tree windows, oldest first, and the one activated last.
    static std::vector<frmTree*> Windows();
    static frmTree* ActivatedTree();
    static void ClearActivatedTree();

    // Where the windows read the servers from; by default the items of
    // frmHelper's KRTS (tests give their own).
    using ServerSource = std::function<std::vector<Holdfast::ServerRef>()>;
    static void SetServerSource(ServerSource source);
    static std::vector<Holdfast::ServerRef> Servers();

    // The kind of a server's node: "server", "redserver" or "noserver".
    static QString ServerNodeImage(const QObject& server);

    void Form_Load();
    void Populate(bool onlyIfShown);
    void MarkNodes();
    void DeleteMarkedNodes();
    QString FindServer(const QObject& server);
    bool AddServer(const QObject& server);
    void AddServerChildren(const QObject& server);
    void RemoveServerChildren(QTreeWidgetItem* node);

    // Node access by key, and a node's key, kind and tag.
    QTreeWidgetItem* Node(const QString& key) const;
    static QString NodeKey(const QTreeWidgetItem* node);
    static QString NodeImage(const QTreeWidgetItem* node);
    static QString NodeTag(const QTreeWidgetItem* node);

    // Pane procedures.
    void HidePanes();
    void SetContext(const QString& name, bool setCaption);
    void ConnectNode(QTreeWidgetItem* node, bool& connected);
    void ClickServer();
    // The result views of the other node kinds, for CurrentServer.
    void ClickAlerts();
    void ClickMessages();
    void ClickRunningJobs();
    void ClickPolicies();
    void ClickTapes();
    void ClickReport();
    // Switches the list to a usage for the server of that name; false
    // when the server list does not hold it.
    bool SetUsage(int16_t usage, const QString& name);
    void ShowTapeViewOptions(bool show);
    // Copies the shown result control to the clipboard.
    void ClipCopy();
    // Prints whatever the result pane shows, on the printer in use.
    Q_INVOKABLE void FormPrint();
    void Update(const QObject& server);
    void ToggleScope();
    void ToggleDescription();
    bool SaveStuff(bool closing);
    void Activate();
    void SetDescription(const QString& text);

    // Events.
    void Tree_NodeClick(QTreeWidgetItem* node);
    void Tree_Click();
    void chkTapeView_Click();
    void optTapeView_Click(int index);
    void tmrRefresh_Timer();
    void Tree_MouseDown(int button);
    void Tree_ExpandOrCollapse(QTreeWidgetItem* node, bool expanded);
    void KR_Click();
    void KR_DblClick();
    void KR_GotFocus();
    void InfoClick();
    void lvwInfo_MouseUp(int button);
    void lvwInfo_DblClick();
    void ShowNode(QTreeWidgetItem* node);
    void Form_KeyDown(int key);
    void Form_Activate();
    void Form_Deactivate();

    // Layout (twips).
    void PlaceSplitter(bool init);
    void SizeControls();
    void SizeResultPane();
    void Form_Resize();
    int32_t ScaleWidth() const;
    int32_t ScaleHeight() const;
    int32_t SplitterLeft() const { return splitterLeft_; }
    void SetSplitterLeft(int32_t twips) { splitterLeft_ = twips; }
    // The splitter drag: x positions inside the splitter image, in twips.
    void imgSplitter_MouseDown(int32_t x);
    void imgSplitter_MouseMove(int32_t x);
    void imgSplitter_MouseUp();
    // The top of a result control in twips (negative while hidden).
    static int32_t TopOf(const QWidget* control);

    QTreeWidget* Tree = nullptr;
    QLabel* imgSplitter = nullptr;
    QFrame* picSplitter = nullptr;
    QLabel* lblKey = nullptr;
    QFrame* Frame = nullptr;
    CAxLvw* KR = nullptr;
    QTreeWidget* lvwInfo = nullptr;
    QPlainTextEdit* txtInfo = nullptr;
    QLabel* lblTapeView = nullptr;
    QRadioButton* optTapeView[2] = {};
    QCheckBox* chkTapeView = nullptr;
    QTimer* tmrRefresh = nullptr;
    QPushButton* cmdCancel = nullptr;

    QTreeWidgetItem* ActiveNode = nullptr;
    QString ActiveContext;
    QString ActiveFocus;
    Holdfast::ServerRef WindowServer;
    Holdfast::ServerRef ContextServer;
    bool RightClicked = false;
    bool DoubleClick = false;
    bool ClickBusy = false;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Setup();
    bool ListView(int help, int16_t usage);
    void ConnectEvents();
    // Makes this the active child window.
    void BringToFront();
    void Form_Unload();
    // A result control moved inside the frame (twips).
    void MoveInFrame(QWidget* control, int32_t left, int32_t top, int32_t width, int32_t height);
    void ApplySplitter();
    QTreeWidgetItem* AddChildNode(QTreeWidgetItem* parent, const QString& key, const QString& text,
                                  const QString& image);
    QTreeWidgetItem* InfoRow(const QString& key) const;

    int32_t splitterLeft_ = 2400;
    int32_t splitterWidth_ = 60;
    int32_t dragX_ = 0;
    int32_t barLeft_ = 0;
    int32_t frameTop_ = 0;
    int32_t frameHeight_ = 0;
    bool unloaded_ = false;
};
