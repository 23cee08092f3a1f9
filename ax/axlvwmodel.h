// The rows of a list control: one item model whose first column carries
// each row's image, state image and row object; the decoration is the
// state image followed by the row image of the image list in use.
#pragma once

#include <QPixmap>
#include <QStandardItemModel>
#include <QVector>

class CAxLvwModel : public QStandardItemModel {
public:
    enum Role { ImageRole = Qt::UserRole + 1, StateRole, ObjectRole };

    using QStandardItemModel::QStandardItemModel;

    QVariant data(const QModelIndex& index, int role) const override;

    // The image list in use (small or normal, by view type) and the state
    // images; a change repaints every row.
    void setImages(QVector<QPixmap> images, QVector<QPixmap> states);

private:
    QVector<QPixmap> images_, states_;
};
