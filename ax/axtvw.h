// AxTvw: the console's directory tree. It shows the volumes and
// directories of a server's file system, or of a storage server's Holdfast
// store as of a time, or the local file system while a form is designed
// and with "-demo"; a node's children are read only when it is expanded
// (until then it holds one empty placeholder child). Members and events
// carry the designed dispatch identities (tables _DAxTvw, _DAxTvwEvents).
#pragma once

#include <QFont>
#include <QHash>
#include <QIcon>
#include <QString>
#include <QVector>
#include <QWidget>

#include <cstdint>
#include <utility>
#include <vector>

class QTreeWidget;
class QTreeWidgetItem;
class CObServer;
class CObPlatformPair;

class CAxTvw : public QWidget {
    Q_OBJECT
    Q_CLASSINFO("AxInterface", "_DAxTvw")
    Q_CLASSINFO("AxEvents", "_DAxTvwEvents")
    Q_PROPERTY(QString Path READ Path WRITE setPath)
    Q_PROPERTY(double AsOfTime READ AsOfTime WRITE setAsOfTime)
    Q_PROPERTY(bool ShowDeleted READ ShowDeleted WRITE setShowDeleted)
    Q_PROPERTY(QString ServerName READ ServerName WRITE setServerName)
    Q_PROPERTY(QObject* Server READ Server WRITE setServer)
    Q_PROPERTY(QObject* PP READ PP WRITE setPP)
    Q_PROPERTY(QString NodePath READ NodePath)
    Q_PROPERTY(short NodeInfo READ NodeInfo)
    Q_PROPERTY(QObject* HXServer READ HXServer WRITE setHXServer)
    Q_PROPERTY(short Appearance READ Appearance WRITE setAppearance)
    Q_PROPERTY(unsigned int BackColor READ BackColor WRITE setBackColor)
    Q_PROPERTY(bool Enabled READ Enabled WRITE setEnabled_)
    Q_PROPERTY(QFont Font READ Font WRITE setFont_)
    Q_PROPERTY(unsigned int ForeColor READ ForeColor WRITE setForeColor)
    Q_PROPERTY(int hWnd READ hWnd)
public:
    // Images of bitmap 214 the nodes use.
    enum Image {
        kOpenDirectory = 0, kDirectory = 2, kVolume = 4, kPair = 9, kServer = 10,
        kDeletedOpenDirectory = 12, kDeletedDirectory = 13, kDeletedVolume = 14,
    };

    explicit CAxTvw(QWidget* parent = nullptr);
    ~CAxTvw() override;

    // ---- _DAxTvw ----
    QString Path() const { return path_; }
    void setPath(const QString& path);
    double AsOfTime() const { return asOfDate_; }
    void setAsOfTime(double date);
    bool ShowDeleted() const { return showDeleted_; }
    void setShowDeleted(bool show);
    QString ServerName() const { return serverName_; }
    void setServerName(const QString& name);
    QObject* Server() const;
    void setServer(QObject* server);
    QObject* PP() const;
    void setPP(QObject* pair);
    QString NodePath() const;
    short NodeInfo() const;
    QObject* HXServer() const;
    void setHXServer(QObject* server);
    Q_INVOKABLE void Expand() {}
    Q_INVOKABLE void Collapse() {}
    Q_INVOKABLE void Select(const QString& Path);
    Q_INVOKABLE void Refresh();
    short Appearance() const { return appearance_; }
    void setAppearance(short a) { appearance_ = a; }
    unsigned int BackColor() const;
    void setBackColor(unsigned int colour);
    bool Enabled() const { return isEnabled(); }
    void setEnabled_(bool on) { setEnabled(on); }
    QFont Font() const { return font(); }
    void setFont_(const QFont& f) { setFont(f); }
    unsigned int ForeColor() const;
    void setForeColor(unsigned int colour);
    int hWnd() const;

    // ---- for the library and its tests ----
    // The client-library objects behind Server, PP and HXServer.
    void SetServerObject(CObServer* server);
    void SetPairObject(CObPlatformPair* pair);
    void SetHoldfastServerObject(CObServer* server);
    // The container's ambient user mode (false while a form is designed).
    bool UserMode() const { return userMode_; }
    void SetUserMode(bool on) { userMode_ = on; }
    bool IsModified() const { return modified_; }
    int64_t AsOfSeconds() const { return asOf_; }
    QTreeWidget* tree() const { return tree_; }
    // The node the current node members refer to; null for none.
    QTreeWidgetItem* CurrentNode() const { return current_; }
    // The node path of any node (see NodePath).
    static QString NodePathOf(const QTreeWidgetItem* node);
    static int NodeImage(const QTreeWidgetItem* node);
    static uint32_t NodeWord(const QTreeWidgetItem* node);
    static bool IsPlaceholder(const QTreeWidgetItem* node);

    // ---- persistence of Path ----
    QByteArray SaveProperties() const;
    // False (and nothing changed) for data that is not a saved state.
    bool LoadProperties(const QByteArray& data);

signals:
    void Click();
    void DblClick();
    void Expanding(bool Expand);
    void Expanded(bool Expand);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void rebuild();
    void clearNodes();
    QTreeWidgetItem* addNode(QTreeWidgetItem* parent, const QString& text, int image, int selectedImage,
                             uint32_t word, void* object, bool placeholder = true);
    void addPlaceholder(QTreeWidgetItem* node);
    void removeChildren(QTreeWidgetItem* node);
    void onExpanded(QTreeWidgetItem* node);
    void onCollapsed(QTreeWidgetItem* node);
    void onSelectionChanged();
    void onClick(const QPoint& viewportPos);
    void fillChildren(QTreeWidgetItem* node, const QString& path);
    void fillServer(QTreeWidgetItem* node, const QString& path);
    void fillHoldfast(QTreeWidgetItem* node, const QString& path);
    void fillLocal(QTreeWidgetItem* node, const QString& path);
    CObServer* serverOf(const QTreeWidgetItem* node) const;
    bool localTree() const;
    // Nodes the control works on while events run and remote calls pump
    // the window's messages: the container may rebuild the tree meanwhile,
    // which marks them gone (every node when `under` is null).
    void forget(const QTreeWidgetItem* under);
    bool gone(const QTreeWidgetItem* node) const;

    QTreeWidget* tree_;
    QVector<QPixmap> images_;
    QHash<int, QIcon> icons_; // by image and selected image
    QTreeWidgetItem* current_ = nullptr;
    CObServer* server_ = nullptr;
    CObServer* hxServer_ = nullptr;
    CObPlatformPair* pair_ = nullptr;
    QString path_;
    double asOfDate_ = 0.0;
    int64_t asOf_ = -1;
    bool showDeleted_ = false;
    QString serverName_;
    short appearance_ = 1;
    bool userMode_ = true;
    bool modified_ = false;
    // Set while the control itself changes the tree: the view's own
    // notifications are not the person's then.
    int quiet_ = 0;
    std::vector<std::pair<const QTreeWidgetItem*, bool>> watched_;
    bool filling_ = false;
};
