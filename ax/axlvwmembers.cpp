// The members of _DAxLvw as the console calls them.
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QListView>
#include <QTreeView>

#include <algorithm>
#include <limits>

#include "axdispatch.h"
#include "axdraw.h"
#include "axlvw.h"
#include "axlvwmodel.h"
#include "axlvwusage.h"

namespace {

// Widths come as an array of 16-bit integers that ends at the first -1
// (0xFFFF) or at the array's end; anything else means default widths.
QVector<int> widthsOf(const QVariant& v) {
    // Reads the caller's array into plain pixel widths. An empty result stands both for input that
    // is no usable list and for a list that ends at once.
    QVector<int> out;
    if (!v.canConvert<QVariantList>() || v.metaType() == QMetaType::fromType<QString>())
        return out;
    for (const QVariant& e : v.value<QVariantList>()) {
        bool ok = false;
        const int w = e.toInt(&ok);
        // One entry that is no number or is out of range discards the widths already read too.
        // Signed and unsigned spellings of 16 bits are both accepted: -25536 and 40000 are each
        // stored as 40000.
        if (!ok || w < std::numeric_limits<short>::min() || w > 0xFFFF)
            return {};
        // The end mark itself is not stored, so {100, 50, -1, 70} gives 100 and 50.
        if (w == -1 || w == 0xFFFF)
            break;
        out << (w & 0xFFFF);
    }
    return out;
}


} // namespace

void CAxLvw::setUsage(short usage) {
    replaceHandler(usage);
    afterHandlerChange();
}

void CAxLvw::setPath(const QString& path) {
    path_ = path;
    Refill();
}

void CAxLvw::setHideColumnHeaders(bool hide) {
    hideHeaders_ = hide;
    style_ = hide ? style_ | kNoColumnHeader : style_ & ~uint32_t(kNoColumnHeader);
    applyView();
}

void CAxLvw::setAsOfTime(double date) {
    asOfDate_ = date;
    // The dates -1 and 0 are special values and skip the conversion. Other dates are clamped, so a
    // far one stops at the 32-bit limit instead of wrapping round.
    if (date == -1.0)
        asOf_ = -1;
    else if (date == 0.0)
        asOf_ = 0;
    else
        asOf_ = std::clamp<int64_t>(ax::axTimeFromDate(date), std::numeric_limits<int32_t>::min(),
                                    std::numeric_limits<int32_t>::max());
    Refill();
}

void CAxLvw::setShowDeleted(bool show) {
    showDeleted_ = show;
    Refill();
}

QObject* CAxLvw::Context() const { return handler_ ? handler_->GetContext() : nullptr; }

void CAxLvw::setContext(QObject* context) {
    if (handler_)
        handler_->SetContext(context);
    afterHandlerChange();
}

QObject* CAxLvw::Server() const { return handler_ ? handler_->GetServer() : nullptr; }

void CAxLvw::setServer(QObject* server) {
    if (handler_)
        handler_->SetServer(server);
    afterHandlerChange();
}

QObject* CAxLvw::HXServer() const { return handler_ ? handler_->GetHoldfastServer() : nullptr; }

void CAxLvw::setHXServer(QObject* server) {
    if (handler_)
        handler_->SetHoldfastServer(server);
    afterHandlerChange();
}

// Turns the selection model's ranges into sorted, disjoint spans of whole selected rows, both ends
// included. The other selection methods here build on this: the order gives the first row, and the
// disjointness lets the rows be counted by adding up lengths.
std::vector<std::pair<int, int>> CAxLvw::selectedSpans() const {
    std::vector<std::pair<int, int>> spans;
    const int rows = model_->rowCount(), lastColumn = model_->columnCount() - 1;
    for (const QItemSelectionRange& range : report_->selectionModel()->selection()) {
        if (range.parent().isValid())
            continue;
        // The range is clipped to the rows that exist, which may leave top above bottom; such a
        // span is dropped.
        const int top = std::max(range.top(), 0), bottom = std::min(range.bottom(), rows - 1);
        if (range.left() <= 0 && range.right() >= lastColumn) {
            if (top <= bottom)
                spans.emplace_back(top, bottom);
            continue;
        }
        // Part of a row's columns: the row counts when its columns are all
        // selected, perhaps by other ranges.
        for (int r = top; r <= bottom; ++r)
            if (Selected(r))
                spans.emplace_back(r, r);
    }
    std::sort(spans.begin(), spans.end());
    std::vector<std::pair<int, int>> merged;
    for (const auto& s : spans) {
        // Overlapping and adjoining spans are joined, for which the list must be sorted: (0,1),
        // (2,4), (3,3), (6,6) become (0,4), (6,6). The max keeps a short span inside a longer one
        // from cutting it off at 3.
        if (!merged.empty() && s.first <= merged.back().second + 1)
            merged.back().second = std::max(merged.back().second, s.second);
        else
            merged.push_back(s);
    }
    return merged;
}

int CAxLvw::firstSelected() const {
    const auto spans = selectedSpans();
    return spans.empty() ? -1 : spans.front().first;
}

QObject* CAxLvw::SelectedItem() const {
    const int r = firstSelected();
    return r < 0 ? nullptr : Item(r);
}

int CAxLvw::ItemCount() const { return model_->rowCount(); }
int CAxLvw::SelectedItemIndex() const { return firstSelected(); }

void CAxLvw::setSelectedItemIndex(int row) {
    if (row < 0 || row >= model_->rowCount())
        return;
    // Without kSingleSel this adds to the selection, so SelectedItemIndex may still give a lower
    // row that was selected before.
    setSelected(row, true);
    EnsureRowVisible(row);
}

int CAxLvw::SelectedItemCount() const {
    int n = 0;
    // Both ends belong to a span, hence the + 1: (0,4) and (6,6) count 5 + 1 = 6 rows.
    for (const auto& [first, last] : selectedSpans())
        n += last - first + 1;
    return n;
}

QString CAxLvw::Header() const {
    QStringList texts;
    for (int c = 0; c < columns_; ++c)
        texts << model_->headerData(c, Qt::Horizontal).toString().left(1024);
    return texts.join('\t') + "\r\n";
}

void CAxLvw::setType(short type) {
    if (type < 0 || type > 3)
        return;
    style_ = (style_ & ~uint32_t(kViewMask)) | uint32_t(type);
    applyView();
}

short CAxLvw::GetState(int row) const {
    if (row < 0 || row >= model_->rowCount())
        return -1;
    // Callers count states from 0 while the model counts state images from 1, with 0 for none. A
    // row without a state image therefore gives -1, as does a row that does not exist; SetState
    // applies the opposite shift.
    return short(RowState(row) - 1);
}

short CAxLvw::GetIcon(int row) const { return short(RowImage(row)); }

int CAxLvw::FindItem(const QString& text) const {
    for (int r = 0; r < model_->rowCount(); ++r)
        if (RowText(r, 0, std::numeric_limits<int>::max()).compare(text, Qt::CaseInsensitive) == 0)
            return r;
    return -1;
}

void CAxLvw::SetState(short state) {
    if (!handler_)
        return;
    // The spans are a copy taken before the first change, so the row count is checked again at
    // each step in case the handler's work removes rows. A state of -1 becomes image 0, which
    // shows none.
    for (const auto& [first, last] : selectedSpans())
        for (int r = first; r <= last && r < model_->rowCount(); ++r)
            handler_->SetItemStateImage(r, state + 1);
}

void CAxLvw::SetUsageContextAndColumnWidths(short usage, QObject* context, const QVariant& widths) {
    // Handler, context and columns are put in place before the single Refill, so the list is not
    // filled for a half-made setting. Without a window only the handler and its context are set.
    replaceHandler(usage);
    if (handler_)
        handler_->SetContext(context);
    if (window_) {
        // These style bits are cleared before the columns are rebuilt, since a handler's
        // InsertColumns may set style bits of its own.
        style_ &= ~uint32_t(kRebuildMask);
        rebuildColumns(widthsOf(widths));
        rebuildImageLists();
        Refill();
    }
}

int CAxLvw::FindItemUC(const QString& name) const {
    for (int r = 0; r < model_->rowCount(); ++r)
        if (RowText(r, 0, 520).compare(name, Qt::CaseInsensitive) == 0)
            return r;
    return -1;
}

QObject* CAxLvw::Item(int row) const { return handler_ ? handler_->GetItemObject(row) : nullptr; }

int CAxLvw::ColumnWidth(short column) const {
    const uint32_t view = style_ & kViewMask;
    // The icon views have no columns; there the width is the icon spacing, whatever column is
    // asked for, and setColumnWidth follows the same rule.
    if (view == kIcon || view == kSmallIcon)
        return iconSpacing_;
    if (column < 0 || column >= columns_)
        return -1;
    return report_->header()->sectionSize(column);
}

void CAxLvw::setColumnWidth(short column, int width) {
    const uint32_t view = style_ & kViewMask;
    if (view == kIcon || view == kSmallIcon) {
        iconSpacing_ = width;
        applyView();
        return;
    }
    if (column < 0 || column >= columns_)
        return;
    // The list view's two automatic widths: to the contents (-1) and to
    // the larger of contents and header (-2).
    const short w = short(width & 0xFFFF);
    if (w == -1 || w == -2) {
        report_->resizeColumnToContents(column);
        if (w == -2)
            report_->header()->resizeSection(
                column, std::max(report_->header()->sectionSize(column), report_->header()->sectionSizeHint(column)));
    } else if (w >= 0) {
        report_->header()->resizeSection(column, w);
    }
}

bool CAxLvw::Selected(int row) const {
    if (row < 0 || row >= model_->rowCount())
        return false;
    // True only when the whole row is selected, which is why selectedSpans can ask it about rows
    // covered by several partial ranges.
    return report_->selectionModel()->isRowSelected(row, QModelIndex());
}

void CAxLvw::setSelected(int row, bool selected) {
    if (row < 0 || row >= model_->rowCount())
        return;
    // The Rows flag widens the one index passed to select to the full row, as Selected expects.
    // With kSingleSel, selecting a row drops the others; deselecting takes out just this row.
    auto flags = QItemSelectionModel::Rows |
                 (!selected                ? QItemSelectionModel::Deselect
                  : (style_ & kSingleSel) ? QItemSelectionModel::ClearAndSelect
                                           : QItemSelectionModel::Select);
    report_->selectionModel()->select(model_->index(row, 0), flags);
}

QString CAxLvw::ItemText(int row) const {
    // A row that does not exist still gives a line end, so the result is a complete, empty line.
    if (row < 0 || row >= model_->rowCount())
        return "\r\n";
    QStringList texts;
    for (int c = 0; c < columns_; ++c)
        texts << RowText(row, c, 1024);
    return texts.join('\t') + "\r\n";
}

QString CAxLvw::ItemField(int row, int column) const { return RowText(row, column, 1024); }

void CAxLvw::Refresh() {
    // The sort comes second because it has to act on the newly filled rows.
    Refill();
    Resort();
}

unsigned int CAxLvw::BackColor() const { return ax::axOleColour(palette().color(QPalette::Base)); }

void CAxLvw::setBackColor(unsigned int colour) {
    QPalette p = palette();
    p.setColor(QPalette::Base, ax::axColour(colour));
    setPalette(p);
}

unsigned int CAxLvw::ForeColor() const { return ax::axOleColour(palette().color(QPalette::Text)); }

void CAxLvw::setForeColor(unsigned int colour) {
    QPalette p = palette();
    p.setColor(QPalette::Text, ax::axColour(colour));
    setPalette(p);
}

// effectiveWinId gives the nearest native parent's window when this widget has none of its own.
// The mask keeps the low 31 bits, so the result is never negative.
int CAxLvw::hWnd() const { return int(quintptr(effectiveWinId()) & 0x7FFFFFFF); }
