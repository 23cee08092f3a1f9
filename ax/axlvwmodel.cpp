/*
 * Builds the picture shown in a row's first column from the image numbers stored in its item, and
 * passes other requests on to the standard model. The pictures are composed on each request, so
 * setImages only has to swap the lists and announce the change.
 */
#include "axlvwmodel.h"

#include <QPainter>

QVariant CAxLvwModel::data(const QModelIndex& index, int role) const {
    if (role != Qt::DecorationRole || index.column() != 0)
        return QStandardItemModel::data(index, role);
    // Images count from 0 and states from 1: image 0 with state 2 draws states_[1], then
    // images_[0] to its right. An image of -1 shows none, but an item without the role reads as 0.
    const int image = QStandardItemModel::data(index, ImageRole).toInt();
    const int state = QStandardItemModel::data(index, StateRole).toInt();
    // State image index n shows the n-th image of the state list; 0 none.
    const QPixmap* statePix = (state > 0 && state <= states_.size()) ? &states_[state - 1] : nullptr;
    const QPixmap* imagePix = (image >= 0 && image < images_.size()) ? &images_[image] : nullptr;
    if (!statePix)
        return imagePix ? QVariant(*imagePix) : QVariant();
    if (!imagePix)
        return *statePix;
    QPixmap both(statePix->width() + imagePix->width(), std::max(statePix->height(), imagePix->height()));
    both.fill(Qt::transparent);
    QPainter p(&both);
    p.drawPixmap(0, 0, *statePix);
    p.drawPixmap(statePix->width(), 0, *imagePix);
    return both;
}

void CAxLvwModel::setImages(QVector<QPixmap> images, QVector<QPixmap> states) {
    images_ = std::move(images);
    states_ = std::move(states);
    if (rowCount() > 0)
        emit dataChanged(index(0, 0), index(rowCount() - 1, 0), {Qt::DecorationRole});
}
