/*
 * Implements a list control whose columns, images and rows are supplied by a handler chosen
 * through a usage number. One model feeds a report view and a list view with a common selection,
 * and the style bits decide which of them shows. A change of usage releases the old rows, swaps
 * the handler, then rebuilds columns, images and rows in that order. Rows carry raw object
 * pointers that the handler may have to release, so they are cleared while that handler still
 * exists. Flags for the window, a running fill and the busy state hold back work that would come
 * too early.
 */
#include "axlvw.h"

#include <QApplication>
#include <QDataStream>
#include <QHeaderView>
#include <QIODevice>
#include <QListView>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTreeView>

#include <cmath>
#include <limits>

#include "axdispatch.h"
#include "axhooks.h"
#include "axlvwmodel.h"
#include "axlvwusage.h"

CAxLvw::CAxLvw(QWidget* parent) : QWidget(parent) {
    model_ = new CAxLvwModel(0, 1, this);
    report_ = new QTreeView(this);
    report_->setObjectName("report");
    report_->setRootIsDecorated(false);
    report_->setItemsExpandable(false);
    report_->setUniformRowHeights(true);
    report_->setAllColumnsShowFocus(true);
    report_->setSelectionBehavior(QAbstractItemView::SelectRows);
    report_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    report_->setModel(model_);
    report_->header()->setMinimumSectionSize(0);
    report_->header()->setStretchLastSection(false);
    report_->header()->setSortIndicatorShown(false);
    list_ = new QListView(this);
    list_->setObjectName("list");
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setModel(model_);
    // Must follow both setModel calls, because setModel gives a view a fresh selection model and
    // would undo the sharing.
    list_->setSelectionModel(report_->selectionModel());
    stack_ = new QStackedLayout(this);
    stack_->setContentsMargins(0, 0, 0, 0);
    stack_->addWidget(report_);
    stack_->addWidget(list_);
    for (QAbstractItemView* v : {static_cast<QAbstractItemView*>(report_), static_cast<QAbstractItemView*>(list_)}) {
        v->viewport()->setMouseTracking(true);
        // Mouse events arrive at the viewport and key events at the view itself, so the filter is
        // needed on both.
        v->viewport()->installEventFilter(this);
        v->installEventFilter(this);
        v->verticalScrollBar()->installEventFilter(this);
        connect(v->verticalScrollBar(), &QScrollBar::actionTriggered, this,
                [this, v](int action) { vScrolled(action, v->verticalScrollBar()->sliderPosition()); });
        connect(v->verticalScrollBar(), &QScrollBar::sliderReleased, this,
                [this, v] { thumbReleased(v->verticalScrollBar()->sliderPosition()); });
    }
    connect(report_->header(), &QHeaderView::sectionClicked, this, [this](int column) {
        // Clicks are dropped while rows are still being added or the control is busy, so the
        // handler is not asked to act on a half-filled list.
        if (handler_ && !busy_ && !filling_)
            handler_->OnColumnClick(column);
    });

    // A new control is loaded with the default properties: the handler of
    // usage 0, then the window's creation.
    replaceHandler(usage_);
    // Set only after the first replaceHandler, which therefore skips OnCreate; the call below
    // makes it exactly once for this handler.
    window_ = true;
    if (handler_)
        handler_->OnCreate();
    rebuildColumns({});
    rebuildImageLists();
    Refill();
}

CAxLvw::~CAxLvw() {
    // Releasing the rows tells servers to stop notifying (remote calls);
    // they must not run other events while this window is half gone.
    AxPumpHolder hold;
    // The rows go first, since releasing their objects needs the handler that OnDestroy and the
    // reset below take away.
    ClearRows();
    if (handler_)
        handler_->OnDestroy();
    handler_.reset();
    window_ = false;
    // The wait cursor belongs to the whole application and would outlast this control if it were
    // not taken back.
    if (busy_)
        SetBusy(false);
}

// ---- the handler, columns, images and rows ----

void CAxLvw::replaceHandler(short usage) {
    // Must run before the reset: the old handler knows whether and how its row objects are
    // released.
    ClearRows();
    handler_.reset();
    // Set before the new handler is made, so the control already reports the new usage when the
    // handler is given a pointer to it.
    usage_ = usage;
    handler_.reset(AxLvwMakeUsage(this, usage));
    if (handler_ && window_)
        handler_->OnCreate();
}

void CAxLvw::afterHandlerChange() {
    if (!window_)
        return;
    // Columns come before rows because InsertRow creates one item for each column present and
    // takes its alignment from the header.
    rebuildColumns({});
    rebuildImageLists();
    Refill();
}

void CAxLvw::rebuildColumns(const QVector<int>& widths) {
    // The model keeps one blank column even when none is inserted. columns_ counts the inserted
    // ones, so 0 here marks that column as a placeholder.
    columns_ = 0;
    model_->setColumnCount(1);
    model_->setHeaderData(0, Qt::Horizontal, QString());
    // Only the bits of the mask are dropped, for the handler to set again; the other style bits
    // outlive a change of handler.
    style_ &= ~uint32_t(kRebuildMask);
    if (handler_) {
        report_->header()->setSectionsClickable(handler_->IsSortable());
        handler_->InsertColumns();
        // Both counts limit the loop, so surplus widths are ignored and an empty vector leaves the
        // widths the handler gave.
        for (int c = 0; c < widths.size() && c < columns_; ++c)
            report_->header()->resizeSection(c, widths[c]);
    }
    applyView();
}

void CAxLvw::InsertColumn(int column, const QString& text, int width, Qt::Alignment align) {
    column = std::clamp(column, 0, columns_);
    // The first column takes over the placeholder instead of adding to it. After two calls the
    // model therefore has two columns, not three.
    if (columns_ > 0)
        model_->insertColumn(column);
    ++columns_;
    model_->setHeaderData(column, Qt::Horizontal, text);
    model_->setHeaderData(column, Qt::Horizontal, QVariant(align | Qt::AlignVCenter), Qt::TextAlignmentRole);
    report_->header()->resizeSection(column, std::max(0, width));
}

void CAxLvw::rebuildImageLists() {
    model_->setImages({}, {});
    if (handler_)
        handler_->SetImageLists();
}

void CAxLvw::SetImages(ImageList which, QVector<QPixmap> images) {
    (which == kNormalImages ? normal_ : which == kSmallImages ? small_ : state_) = std::move(images);
    // The model holds the images picked by the current view, so a new set shows only after they
    // are handed over again.
    applyView();
}

// Puts the style bits into effect: the view type, the selection style and
// the column headers; the image list in use follows the view type.
void CAxLvw::applyView() {
    const uint32_t view = style_ & kViewMask;
    if (view == kReport) {
        stack_->setCurrentWidget(report_);
    } else {
        list_->setViewMode(view == kIcon ? QListView::IconMode : QListView::ListMode);
        // The list and small-icon views both use Qt's ListMode; the flow tells them apart, down
        // the columns or along the rows.
        list_->setFlow(view == kList ? QListView::TopToBottom : QListView::LeftToRight);
        list_->setWrapping(true);
        list_->setResizeMode(QListView::Adjust);
        list_->setMovement(QListView::Static);
        if (view == kIcon) {
            list_->setIconSize(QSize(32, 32));
            // Only the low 16 bits are used, as the cell width: 0x0050 gives cells 80 wide and 64
            // high. A negative spacing leaves the grid alone.
            if (iconSpacing_ >= 0)
                list_->setGridSize(QSize(iconSpacing_ & 0xFFFF, 64));
        } else {
            list_->setIconSize(QSize());
            // An empty size removes a grid left over from the icon view.
            list_->setGridSize(QSize());
        }
        stack_->setCurrentWidget(list_);
    }
    const auto mode = (style_ & kSingleSel) ? QAbstractItemView::SingleSelection
                                            : QAbstractItemView::ExtendedSelection;
    report_->setSelectionMode(mode);
    list_->setSelectionMode(mode);
    report_->header()->setVisible(!(style_ & kNoColumnHeader));
    model_->setImages(view == kIcon ? normal_ : small_, state_);
}

void CAxLvw::SetListStyle(uint32_t style) {
    style_ = style;
    applyView();
}

int CAxLvw::InsertRow(int row, const QString& text, int image, void* object, int state) {
    // After a cancel the remaining inserts of the fill return -1 and store nothing, so the object
    // stays with the caller.
    if (cancelled_)
        return -1;
    const int count = model_->rowCount();
    row = std::clamp(row, 0, count);
    // A sorting style overrides the requested row. The search passes equal texts, so a new row
    // lands after them: "B" inserted into a, b, c ascending gets row 2.
    if (style_ & (kSortAscending | kSortDescending)) {
        const bool down = (style_ & kSortDescending) != 0;
        row = 0;
        while (row < count) {
            const int c = text.compare(RowText(row, 0, std::numeric_limits<int>::max()), Qt::CaseInsensitive);
            if (down ? c > 0 : c < 0)
                break;
            ++row;
        }
    }
    QList<QStandardItem*> items;
    for (int c = 0; c < model_->columnCount(); ++c) {
        auto* item = new QStandardItem(c == 0 ? text : QString());
        item->setTextAlignment(Qt::Alignment(model_->headerData(c, Qt::Horizontal, Qt::TextAlignmentRole).toInt()));
        items << item;
    }
    items[0]->setData(image, CAxLvwModel::ImageRole);
    items[0]->setData(state, CAxLvwModel::StateRole);
    // The pointer is stored as a plain integer; removing the item does not delete the object.
    items[0]->setData(QVariant::fromValue(quintptr(object)), CAxLvwModel::ObjectRole);
    model_->insertRow(row, items);
    // Each hundredth row of a fill asks the listener whether to stop. The answer is written
    // through a pointer to a local and read at once, so it must be given before axFire returns.
    // The hundredth row itself is already in and stays.
    if (filling_ && ++fillRows_ % 100 == 0) {
        short cancel = 0;
        ax::axFire(this, 5, {QVariant::fromValue(&cancel)});
        cancelled_ = cancel != 0;
    }
    return row;
}

QString CAxLvw::RowText(int row, int column, int limit) const {
    if (row < 0 || row >= model_->rowCount() || column < 0 || column >= model_->columnCount())
        return QString();
    return model_->index(row, column).data(Qt::DisplayRole).toString().left(limit);
}

void CAxLvw::SetRowText(int row, int column, const QString& text) {
    if (row >= 0 && row < model_->rowCount() && column >= 0 && column < model_->columnCount())
        model_->setData(model_->index(row, column), text, Qt::DisplayRole);
}

void* CAxLvw::RowObject(int row) const {
    if (row < 0 || row >= model_->rowCount())
        return nullptr;
    return reinterpret_cast<void*>(model_->index(row, 0).data(CAxLvwModel::ObjectRole).value<quintptr>());
}

void CAxLvw::SetRowObject(int row, void* object) {
    if (row >= 0 && row < model_->rowCount())
        model_->setData(model_->index(row, 0), QVariant::fromValue(quintptr(object)), CAxLvwModel::ObjectRole);
}

int CAxLvw::RowImage(int row) const {
    if (row < 0 || row >= model_->rowCount())
        return -1;
    return model_->index(row, 0).data(CAxLvwModel::ImageRole).toInt();
}

void CAxLvw::SetRowImage(int row, int image) {
    if (row >= 0 && row < model_->rowCount())
        model_->setData(model_->index(row, 0), image, CAxLvwModel::ImageRole);
}

int CAxLvw::RowState(int row) const {
    if (row < 0 || row >= model_->rowCount())
        return 0;
    return model_->index(row, 0).data(CAxLvwModel::StateRole).toInt();
}

void CAxLvw::SetRowState(int row, int state) {
    // Only the low four bits are kept, so 0x12 is stored as 2.
    if (row >= 0 && row < model_->rowCount())
        model_->setData(model_->index(row, 0), state & 0xF, CAxLvwModel::StateRole);
}

int CAxLvw::RowOfObject(void* object) const {
    // A linear search that returns the first match; passing null finds the first row without an
    // object.
    for (int r = 0; r < model_->rowCount(); ++r)
        if (RowObject(r) == object)
            return r;
    return -1;
}

void CAxLvw::DeleteRow(int row) {
    // The row's object is not released here, unlike in ClearRows.
    if (row >= 0 && row < model_->rowCount())
        model_->removeRow(row);
}

void CAxLvw::EnsureRowVisible(int row) {
    if (row < 0 || row >= model_->rowCount())
        return;
    // Both views are scrolled, so the row is also in sight after a change of view.
    report_->scrollTo(model_->index(row, 0));
    list_->scrollTo(model_->index(row, 0));
}

void CAxLvw::ClearRows() {
    // A handler that answers false keeps its objects; then the rows go without DeleteRowObject
    // being called.
    if (handler_ && handler_->ReleaseRows()) {
        for (int r = 0; r < model_->rowCount(); ++r)
            if (void* object = RowObject(r)) {
                handler_->DeleteRowObject(object);
                // Cleared right after the release, so a lookup made before the rows are removed
                // does not return a dead pointer.
                SetRowObject(r, nullptr);
            }
    }
    if (window_)
        model_->removeRows(0, model_->rowCount());
}

void CAxLvw::Refill() {
    if (!window_)
        return;
    // Raised before the old rows are cleared, so header clicks are ignored from there until the
    // fill ends.
    filling_ = true;
    cancelled_ = false;
    fillRows_ = 0;
    ClearRows();
    if (handler_) {
        handler_->Fill(usage_);
        update();
    }
    filling_ = false;
    // Without this reset a cancelled fill would make later single inserts return -1 as well.
    cancelled_ = false;
}

void CAxLvw::SortRows(int sortColumn) {
    // Sort columns count from 1 and the sign gives the direction: -2 is the second column,
    // descending. 0 means unsorted, so nothing moves.
    if (!handler_ || sortColumn == 0)
        return;
    const int count = model_->rowCount();
    // Objects and selection are recorded by old row number before anything moves, because the
    // comparison and the reselection both look them up that way.
    std::vector<int> order(static_cast<size_t>(count));
    std::vector<void*> objects(static_cast<size_t>(count));
    std::vector<bool> selected(static_cast<size_t>(count));
    for (int r = 0; r < count; ++r) {
        order[size_t(r)] = r;
        objects[size_t(r)] = RowObject(r);
        selected[size_t(r)] = Selected(r);
    }
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        int c = handler_->Compare(sortColumn, objects[size_t(a)], objects[size_t(b)]);
        // Negating the result, instead of reversing the sorted order, keeps equal rows in their
        // present sequence in both directions.
        return (sortColumn < 0 ? -c : c) < 0;
    });
    std::vector<QList<QStandardItem*>> rows;
    // Taking rows from the bottom keeps the remaining row numbers valid; inserting each at the
    // front restores the original order.
    for (int r = count - 1; r >= 0; --r)
        rows.insert(rows.begin(), model_->takeRow(r));
    for (int r = 0; r < count; ++r)
        model_->appendRow(rows[size_t(order[size_t(r)])]);
    // Taking rows out loses their selection, so it is set again at the new places: if order starts
    // with 2, old row 2 is now row 0 and its mark is applied there.
    for (int r = 0; r < count; ++r)
        if (selected[size_t(order[size_t(r)])])
            setSelected(r, true);
}

void CAxLvw::Resort() {
    if (!handler_ || !handler_->IsSortable() || handler_->sortColumn() == 0)
        return;
    const int s = handler_->sortColumn();
    // The sign is turned first because the replayed click is counted on to turn it back: 3 becomes
    // -3, then column 2 is clicked and the order is 3 again.
    handler_->setSortColumn(-s);
    handler_->OnColumnClick(std::abs(s) - 1);
}

void CAxLvw::SwapRows(int row1, int row2) {
    if (!handler_)
        return;
    const int rows = model_->rowCount();
    if (row1 < 0 || row1 >= rows || row2 < 0 || row2 >= rows)
        return;
    for (int k = 0; k < handler_->GetColumnCount(); ++k) {
        // The handler's count may exceed the columns in the model, so the smaller of the two ends
        // the loop.
        if (k >= model_->columnCount())
            break;
        const QString t1 = RowText(row1, k, 256), t2 = RowText(row2, k, 256);
        SetRowText(row1, k, t2);
        SetRowText(row2, k, t1);
        // Image, state and object hang on the item of column 0, so they change places once,
        // together with its text.
        if (k == 0) {
            const int i1 = RowImage(row1), s1 = RowState(row1);
            void* o1 = RowObject(row1);
            SetRowImage(row1, RowImage(row2));
            SetRowState(row1, RowState(row2));
            SetRowObject(row1, RowObject(row2));
            SetRowImage(row2, i1);
            SetRowState(row2, s1);
            SetRowObject(row2, o1);
        }
    }
    EnsureRowVisible(row2);
}

void CAxLvw::SetBusy(bool busy) {
    // The state is a flag and not a count: repeated calls with the same value do nothing, which
    // keeps the cursor override and its restore in pairs, and a single false ends it.
    if (busy == busy_)
        return;
    busy_ = busy;
    if (busy) {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        if (isVisible())
            grabMouse();
    } else {
        // The grab is skipped for a hidden control and can pass to another widget, so it is
        // released only when this one holds it.
        if (QWidget::mouseGrabber() == this)
            releaseMouse();
        QApplication::restoreOverrideCursor();
    }
}

void CAxLvw::PostNotify(uint32_t code, void* data) {
    // Delivery is queued with this control as context, so Qt drops the call if the control is
    // destroyed first. The handler is looked up on delivery and may be a newer one than at
    // posting; data must stay valid until then.
    QMetaObject::invokeMethod(
        this,
        [this, code, data] {
            if (handler_)
                handler_->OnNotify(code, data);
        },
        Qt::QueuedConnection);
}

// ---- persistence ----

namespace {
constexpr quint32 kPropMagic = 0x4B524C56; // "KRLV"
constexpr quint32 kPropVersion = 0x00020000;
constexpr int kPathLimit = 32767;
} // namespace

QByteArray CAxLvw::SaveProperties() const {
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    // Pinning the stream format keeps the saved bytes independent of the Qt release in use.
    // LoadProperties must use the same format and read the fields in the same order.
    out.setVersion(QDataStream::Qt_6_0);
    out << kPropMagic << kPropVersion << qint16(usage_) << path_;
    return data;
}

bool CAxLvw::LoadProperties(const QByteArray& data) {
    QDataStream in(data);
    in.setVersion(QDataStream::Qt_6_0);
    quint32 magic = 0, version = 0;
    qint16 usage = 0;
    QString path;
    in >> magic >> version >> usage >> path;
    // Everything is checked before anything changes, so rejected data leaves the control as it
    // was. Bytes left over after the path also count as bad data.
    if (in.status() != QDataStream::Ok || !in.atEnd() || magic != kPropMagic || version != kPropVersion ||
        path.size() > kPathLimit)
        return false;
    replaceHandler(usage);
    // Set between the two steps so that the rebuild and refill below already run with the loaded
    // path.
    path_ = path;
    afterHandlerChange();
    return true;
}
