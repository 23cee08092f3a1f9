// The workbench's report-style list whose rows the view draws itself: a
// selected row is highlighted across its full width (to the window's
// right edge, not only its first column), texts too wide for their
// column end in "...", and a list without focus shows no highlight
// unless it always shows its selection. No workbench logic of its own.
#pragma once

#include <QString>
#include <QStringList>
#include <QTreeView>

class QFontMetrics;
class QStandardItemModel;

class CListViewEx : public QTreeView {
    Q_OBJECT
public:
    // The longest item or subitem text drawn.
    static constexpr int kMaxText = 259;

    explicit CListViewEx(QWidget* parent = nullptr);

    void InsertColumn(int column, const QString& header, int width, Qt::Alignment alignment = Qt::AlignLeft);
    void DeleteAllColumns();
    void DeleteAllItems();
    // A row with its first cell and the object it stands for.
    int InsertItem(int row, const QString& text, void* data);
    void SetItemText(int row, int column, const QString& text);
    QString ItemText(int row, int column) const;
    void* ItemData(int row) const;
    int ItemCount() const;
    int ColumnCount() const;
    void SelectRow(int row);
    // The selected row, or -1.
    int SelectedRow() const;
    // Every row's cells, for inspection.
    QList<QStringList> RowTexts() const;

    void SetAlwaysShowSelection(bool on) { alwaysShowSelection_ = on; }
    void SetClientWidthSelection(bool on) { clientWidthSelection_ = on; }

    // `text` cut from its end until it and "..." plus `offset` fit `width`
    // (a single character is the least kept); as it is when it fits.
    static QString ShortenText(const QString& text, int width, int offset, const QFontMetrics& metrics);

protected:
    void drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    QStandardItemModel* model_;
    bool alwaysShowSelection_ = false;
    bool clientWidthSelection_ = true;
};
