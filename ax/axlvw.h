// AxLvw: the console's one list control. One item model shown as a report,
// icon, small-icon or list view; what it lists is decided by a usage number
// and a context object, through the list handler of the usage
// (axlvwusage.h). Members and events carry the designed dispatch
// identities (tables _DAxLvw and _DAxLvwEvents).
#pragma once

#include <QFont>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QVector>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

class QAbstractItemView;
class QListView;
class QMouseEvent;
class QStackedLayout;
class QTreeView;
class CAxLvwModel;
class CAxLvwUsage;

class CAxLvw : public QWidget {
    Q_OBJECT
    Q_CLASSINFO("AxInterface", "_DAxLvw")
    Q_CLASSINFO("AxEvents", "_DAxLvwEvents")
    Q_PROPERTY(short Usage READ Usage WRITE setUsage)
    Q_PROPERTY(QString Path READ Path WRITE setPath)
    Q_PROPERTY(int ID READ ID WRITE setID)
    Q_PROPERTY(int LastError READ LastError WRITE setLastError)
    Q_PROPERTY(bool HideColumnHeaders READ HideColumnHeaders WRITE setHideColumnHeaders)
    Q_PROPERTY(double AsOfTime READ AsOfTime WRITE setAsOfTime)
    Q_PROPERTY(bool ShowDeleted READ ShowDeleted WRITE setShowDeleted)
    Q_PROPERTY(QString ServerName READ ServerName WRITE setServerName)
    Q_PROPERTY(QObject* Context READ Context WRITE setContext)
    Q_PROPERTY(QObject* SelectedItem READ SelectedItem WRITE setSelectedItem)
    Q_PROPERTY(int ItemCount READ ItemCount)
    Q_PROPERTY(int SelectedItemIndex READ SelectedItemIndex WRITE setSelectedItemIndex)
    Q_PROPERTY(int SelectedItemCount READ SelectedItemCount)
    Q_PROPERTY(QString Header READ Header)
    Q_PROPERTY(short Type READ Type WRITE setType)
    Q_PROPERTY(QObject* Server READ Server WRITE setServer)
    Q_PROPERTY(QObject* HXServer READ HXServer WRITE setHXServer)
    Q_PROPERTY(bool IsBusy READ IsBusy)
    Q_PROPERTY(unsigned int BackColor READ BackColor WRITE setBackColor)
    Q_PROPERTY(unsigned int ForeColor READ ForeColor WRITE setForeColor)
    Q_PROPERTY(QFont Font READ Font WRITE setFont_)
    Q_PROPERTY(bool Enabled READ Enabled WRITE setEnabled_)
    Q_PROPERTY(int hWnd READ hWnd)
    Q_PROPERTY(QString Caption READ Caption WRITE setCaption)
    Q_PROPERTY(short Appearance READ Appearance WRITE setAppearance)
public:
    // List style bits the handlers set and clear (the list view's own).
    enum : uint32_t {
        kIcon = 0x0000, kReport = 0x0001, kSmallIcon = 0x0002, kList = 0x0003, kViewMask = 0x0003,
        kSingleSel = 0x0004, kShowSelAlways = 0x0008, kSortAscending = 0x0010, kSortDescending = 0x0020,
        kAutoArrange = 0x0100, kOwnerDrawFixed = 0x0400, kAlignLeft = 0x0800, kNoColumnHeader = 0x4000,
        kNoSortHeader = 0x8000, kRebuildMask = 0x0C33,
    };
    enum ImageList { kNormalImages, kSmallImages, kStateImages };

    explicit CAxLvw(QWidget* parent = nullptr);
    ~CAxLvw() override;

    // ---- _DAxLvw ----
    short Usage() const { return usage_; }
    void setUsage(short usage);
    QString Path() const { return path_; }
    void setPath(const QString& path);
    int ID() const { return id_; }
    void setID(int id) { id_ = id; }
    int LastError() const { return lastError_; }
    void setLastError(int code) { lastError_ = code; }
    bool HideColumnHeaders() const { return hideHeaders_; }
    void setHideColumnHeaders(bool hide);
    double AsOfTime() const { return asOfDate_; }
    void setAsOfTime(double date);
    bool ShowDeleted() const { return showDeleted_; }
    void setShowDeleted(bool show);
    QString ServerName() const { return serverName_; }
    void setServerName(const QString& name) { serverName_ = name; }
    QObject* Context() const;
    void setContext(QObject* context);
    QObject* SelectedItem() const;
    void setSelectedItem(QObject*) {}
    int ItemCount() const;
    int SelectedItemIndex() const;
    void setSelectedItemIndex(int row);
    int SelectedItemCount() const;
    QString Header() const;
    short Type() const { return short(style_ & kViewMask); }
    void setType(short type);
    QObject* Server() const;
    void setServer(QObject* server);
    QObject* HXServer() const;
    void setHXServer(QObject* server);
    bool IsBusy() const { return busy_; }
    Q_INVOKABLE short GetState(int row) const;
    Q_INVOKABLE short GetIcon(int row) const;
    Q_INVOKABLE int FindItem(const QString& text) const;
    Q_INVOKABLE bool ConnectAll(const QString&) { return false; }
    Q_INVOKABLE void SetState(short state);
    Q_INVOKABLE void SetUsageContextAndColumnWidths(short usage, QObject* context, const QVariant& widths);
    Q_INVOKABLE int FindItemUC(const QString& name) const;
    Q_INVOKABLE QObject* Item(int row) const;
    Q_INVOKABLE void setItem(int, QObject*) {}
    Q_INVOKABLE int ColumnWidth(short column) const;
    Q_INVOKABLE void setColumnWidth(short column, int width);
    Q_INVOKABLE bool Selected(int row) const;
    Q_INVOKABLE void setSelected(int row, bool selected);
    Q_INVOKABLE QString ItemText(int row) const;
    Q_INVOKABLE QString ItemField(int row, int column) const;
    Q_INVOKABLE void Refresh();
    unsigned int BackColor() const;
    void setBackColor(unsigned int colour);
    unsigned int ForeColor() const;
    void setForeColor(unsigned int colour);
    QFont Font() const { return font(); }
    void setFont_(const QFont& f) { setFont(f); }
    bool Enabled() const { return isEnabled(); }
    void setEnabled_(bool on) { setEnabled(on); }
    int hWnd() const;
    QString Caption() const { return caption_; }
    void setCaption(const QString& c) { caption_ = c; }
    short Appearance() const { return appearance_; }
    void setAppearance(short a) { appearance_ = a; }

    // ---- persistence of Usage and Path ----
    QByteArray SaveProperties() const;
    // False (and nothing changed) for data that is not a saved state.
    bool LoadProperties(const QByteArray& data);

    // ---- for the handlers ----
    CAxLvwUsage* handler() const { return handler_.get(); }
    // The container's ambient user mode (false while a form is designed).
    bool UserMode() const { return userMode_; }
    void SetUserMode(bool on) { userMode_ = on; }
    int64_t AsOfSeconds() const { return asOf_; }
    bool IsFilling() const { return filling_; }
    void SetBusy(bool busy);
    uint32_t ListStyle() const { return style_; }
    void SetListStyle(uint32_t style);
    int ColumnCount() const { return columns_; }
    void InsertColumn(int column, const QString& text, int width, Qt::Alignment align = Qt::AlignLeft);
    // Inserts a row (text, image, row object) at `row` (or at its sorted
    // place in a sorted list); the row's index, or -1 once QueryContinue
    // stopped the fill.
    int InsertRow(int row, const QString& text, int image, void* object, int state = 0);
    bool FillCancelled() const { return cancelled_; }
    // Of the click the handler's OnClick is told about: whether it hit the
    // row's state image and whether Shift was down.
    bool ClickOnStateImage() const { return clickOnState_; }
    bool ClickWithShift() const { return clickShift_; }
    QString RowText(int row, int column, int limit) const;
    void SetRowText(int row, int column, const QString& text);
    void* RowObject(int row) const;
    void SetRowObject(int row, void* object);
    int RowImage(int row) const;
    void SetRowImage(int row, int image);
    int RowState(int row) const;
    void SetRowState(int row, int state);
    int RowOfObject(void* object) const;
    void DeleteRow(int row);
    void SetImages(ImageList which, QVector<QPixmap> images);
    // Sorts again by the handler's sort column and direction.
    void Resort();
    // Sorts by the signed sort column with the handler's Compare.
    void SortRows(int sortColumn);
    void SwapRows(int row1, int row2);
    void EnsureRowVisible(int row);
    // From any thread: the handler's OnNotify(code, data) runs later on the
    // control's thread; nothing runs once the control is gone.
    void PostNotify(uint32_t code, void* data);
    void Refill();
    void ClearRows();

    // The last-hovered row, shared by every list of the process.
    static int LastHoveredRow();

signals:
    void Click();
    void DblClick();
    void MouseDown(short Button, short Shift, int x, int y);
    void MouseUp(short Button, short Shift, int x, int y);
    void ItemChanged(int Index);
    void ContextMenu();
    void Changed(double When, int Code, double Number, const QString& String);
    void ToolTip(const QString& Text);
    void QueryContinue(short* Cancel);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void replaceHandler(short usage);
    void rebuildColumns(const QVector<int>& widths);
    void rebuildImageLists();
    void applyView();
    void afterHandlerChange();
    int firstSelected() const;
    // The selected rows as sorted, disjoint [first, last] spans, read from
    // the selection's ranges rather than row by row (a per-row test walks
    // every range, which is quadratic over a long scattered selection).
    std::vector<std::pair<int, int>> selectedSpans() const;
    void hover(const QPoint& viewportPos, QWidget* view);
    void vScrolled(int action, int position);
    void thumbReleased(int position);
    void noteClick(QAbstractItemView* view, const QMouseEvent* m);

    std::unique_ptr<CAxLvwUsage> handler_;
    CAxLvwModel* model_;
    QStackedLayout* stack_;
    QTreeView* report_;
    QListView* list_;
    bool window_ = false;
    bool busy_ = false;
    bool filling_ = false;
    bool cancelled_ = false;
    bool clickOnState_ = false;
    bool clickShift_ = false;
    bool userMode_ = true;
    int fillRows_ = 0;
    int columns_ = 0;
    uint32_t style_ = 0x0021840D & 0xFFFF;
    int iconSpacing_ = -1;
    int64_t asOf_ = 0;
    short usage_ = 0;
    QString path_;
    int id_ = 0;
    int lastError_ = 0;
    bool hideHeaders_ = false;
    double asOfDate_ = 0.0;
    bool showDeleted_ = false;
    QString serverName_;
    QString caption_;
    short appearance_ = 1;
    QVector<QPixmap> normal_, small_, state_;
};
