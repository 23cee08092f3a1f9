/*
 * Builds a flat, single-selection list on a tree view, with its cells in a standard item model
 * that the view owns. Columns are inserted first, then rows; a row's first cell carries a caller's
 * pointer, which ItemData hands back and the list never frees. drawRow paints complete rows
 * itself, taking text, icon and header alignment from the model and the highlight from selection
 * and focus. The focus handlers therefore repaint the viewport.
 */
#include "workbench/wblistex.h"

#include <QFocusEvent>
#include <QHeaderView>
#include <QPainter>
#include <QStandardItemModel>
#include <QStyleOptionFocusRect>

namespace {
constexpr int kRowData = Qt::UserRole + 1;
}

CListViewEx::CListViewEx(QWidget* parent) : QTreeView(parent), model_(new QStandardItemModel(this)) {
    setModel(model_);
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Without sorting, rows keep the order in which callers placed them, so row numbers change
    // only through inserting and deleting.
    setSortingEnabled(false);
    header()->setStretchLastSection(false);
    // Keeps column 0 leftmost, which drawRow relies on when it takes that column's position as the
    // row's left edge.
    header()->setSectionsMovable(false);
}

void CListViewEx::InsertColumn(int column, const QString& header, int width, Qt::Alignment alignment) {
    model_->insertColumn(column);
    auto* item = new QStandardItem(header);
    // The alignment is kept on the header item alone; drawRow reads it from there for the cells
    // below.
    item->setTextAlignment(alignment | Qt::AlignVCenter);
    model_->setHorizontalHeaderItem(column, item);
    setColumnWidth(column, width);
}

void CListViewEx::DeleteAllColumns() { model_->setColumnCount(0); }

// Removes the rows only; columns and their headers stay for the next filling.
void CListViewEx::DeleteAllItems() { model_->setRowCount(0); }

int CListViewEx::InsertItem(int row, const QString& text, void* data) {
    // Out-of-range rows are pulled in: with 3 rows, -1 becomes 0 and 99 becomes 3, an append. The
    // corrected row is what the caller gets back.
    row = std::clamp(row, 0, model_->rowCount());
    QList<QStandardItem*> cells;
    // At least one cell is made even without columns, since cells[0] is used below.
    for (int c = 0; c < std::max(1, model_->columnCount()); ++c) cells << new QStandardItem;
    cells[0]->setText(text);
    cells[0]->setData(QVariant::fromValue(reinterpret_cast<quintptr>(data)), kRowData);
    model_->insertRow(row, cells);
    return row;
}

void CListViewEx::SetItemText(int row, int column, const QString& text) {
    // A position outside the model has no item, and the call then does nothing.
    if (QStandardItem* item = model_->item(row, column)) item->setText(text);
}

QString CListViewEx::ItemText(int row, int column) const {
    const QStandardItem* item = model_->item(row, column);
    return item ? item->text() : QString();
}

void* CListViewEx::ItemData(int row) const {
    const QStandardItem* item = model_->item(row, 0);
    // Null means either that the row doesn't exist or that it was inserted with null data.
    return item ? reinterpret_cast<void*>(item->data(kRowData).value<quintptr>()) : nullptr;
}

int CListViewEx::ItemCount() const { return model_->rowCount(); }

int CListViewEx::ColumnCount() const { return model_->columnCount(); }

void CListViewEx::SelectRow(int row) {
    const QModelIndex index = model_->index(row, 0);
    // Sets the current index along with the selection: drawRow takes the focus frame from the
    // first and the highlight from the second.
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

int CListViewEx::SelectedRow() const {
    const QModelIndexList rows = selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.front().row();
}

QList<QStringList> CListViewEx::RowTexts() const {
    QList<QStringList> rows;
    for (int r = 0; r < model_->rowCount(); ++r) {
        QStringList cells;
        for (int c = 0; c < model_->columnCount(); ++c) cells << ItemText(r, c);
        rows << cells;
    }
    return rows;
}

// With characters 10 wide, dots 30, offset 4 and width 100, a text of ten characters needs 104 and
// is cut to six: 60 + 30 + 4 fits, while seven would need 104.
QString CListViewEx::ShortenText(const QString& text, int width, int offset, const QFontMetrics& metrics) {
    if (text.isEmpty() || metrics.horizontalAdvance(text) + offset <= width) return text;
    const int dots = metrics.horizontalAdvance(QStringLiteral("..."));
    QString cut = text;
    while (cut.size() > 1 && metrics.horizontalAdvance(cut) + dots + offset > width) cut.chop(1);
    return cut + QStringLiteral("...");
}

void CListViewEx::drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const int row = index.row();
    const bool selected = selectionModel()->isRowSelected(row, index.parent());
    const bool highlighted = selected && (hasFocus() || alwaysShowSelection_);
    const QPalette& palette = option.palette;

    // The item's bounds run over all columns; with client-width selection
    // the highlight reaches the window's right edge.
    const int left = columnViewportPosition(0);
    int right = left;
    for (int c = 0; c < model_->columnCount(); ++c) right = std::max(right, columnViewportPosition(c) + columnWidth(c));
    if (clientWidthSelection_) right = std::max(right, viewport()->width());
    const QRect rowRect(left, option.rect.top(), right - left, option.rect.height());

    // Paired with restore() at the end, so this row's pen and font don't carry over to the next
    // one.
    painter->save();
    painter->fillRect(rowRect, highlighted ? palette.highlight() : palette.base());
    painter->setPen(highlighted ? palette.highlightedText().color() : palette.text().color());
    const QFontMetrics metrics(option.font);
    painter->setFont(option.font);

    for (int c = 0; c < model_->columnCount(); ++c) {
        QRect cell(columnViewportPosition(c), rowRect.top(), columnWidth(c), rowRect.height());
        const QModelIndex at = model_->index(row, c);
        // Cut to the limit before measuring, so a longer text that still fits its column is drawn
        // without "...".
        QString text = at.data().toString().left(kMaxText);
        if (c == 0) {
            const QIcon icon = at.data(Qt::DecorationRole).value<QIcon>();
            if (!icon.isNull() && cell.width() >= 2) {
                // Centres the 16-pixel icon vertically, 2 pixels down in a row 20 high; the cell
                // then starts 16 further right so that the text clears it.
                icon.paint(painter, QRect(cell.left(), cell.top() + (cell.height() - 16) / 2, 16, 16));
                cell.setLeft(cell.left() + 16);
            }
        }
        if (text.isEmpty()) continue;
        // The offsets are twice the insets used below, 2 for the first column and 6 for the
        // others, so the measured width matches the space drawn into.
        const QString shown = ShortenText(text, cell.width(), c == 0 ? 4 : 12, metrics);
        Qt::Alignment align = Qt::AlignLeft;
        // A shortened text stays left-aligned whatever its column says, so its beginning is what
        // shows; the first column is always left-aligned.
        if (c > 0 && shown == text) {
            const Qt::Alignment format =
                Qt::Alignment(model_->headerData(c, Qt::Horizontal, Qt::TextAlignmentRole).toInt());
            if (format & Qt::AlignRight) align = Qt::AlignRight;
            else if (format & Qt::AlignHCenter) align = Qt::AlignHCenter;
        }
        const int inset = c == 0 ? 2 : 6;
        painter->drawText(cell.adjusted(inset, 0, -inset, 0), int(align | Qt::AlignVCenter | Qt::TextSingleLine),
                          shown);
    }
    if (hasFocus() && currentIndex().row() == row && currentIndex().isValid()) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        focus.rect = rowRect;
        // Tells the style what colour the frame is drawn on, so it can choose one that stands out.
        focus.backgroundColor = highlighted ? palette.highlight().color() : palette.base().color();
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter, this);
    }
    painter->restore();
}

void CListViewEx::focusInEvent(QFocusEvent* event) {
    QTreeView::focusInEvent(event);
    // Qt need not redraw all rows on a focus change, yet the selected row's colours depend on it.
    viewport()->update();
}

void CListViewEx::focusOutEvent(QFocusEvent* event) {
    QTreeView::focusOutEvent(event);
    viewport()->update();
}
