/*
 * Keeps the table that maps a usage number to the maker of its handler, and gives handlers their
 * default behaviour. Registrations fill the table, AxLvwMakeUsage looks a maker up and calls it,
 * and the default methods then work on the control. They load images through GetBitmapId, sort
 * through Compare and build item objects through MakeItemObject, so a handler overrides those
 * hooks to change the result.
 */
#include "axlvwusage.h"

#include <QPixmap>

#include <cstdlib>
#include <map>

#include "axdispatch.h"
#include "axlvw.h"

namespace {
std::map<int, AxLvwUsageMaker>& makers() {
    // Built on first use, so registration objects in other files can fill it during static
    // initialisation, in whatever order they run.
    static std::map<int, AxLvwUsageMaker> m;
    return m;
}
} // namespace

AxLvwUsageMaker AxLvwRegisterUsage(int usage, AxLvwUsageMaker maker) {
    AxLvwUsageMaker old = std::move(makers()[usage]);
    makers()[usage] = std::move(maker);
    return old;
}

CAxLvwUsage* AxLvwMakeUsage(CAxLvw* control, int usage) {
    // 12 lists nothing, and nothing lies beyond 23.
    if (usage < 0 || usage == 12 || usage > 23)
        return nullptr;
    auto it = makers().find(usage);
    if (it == makers().end() || !it->second)
        return nullptr;
    // Only a lack of memory becomes null; other exceptions from a maker reach the caller.
    try {
        return it->second(control, usage);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

QVector<QPixmap> AxBitmapImages(int id, int width) {
    QVector<QPixmap> out;
    const QPixmap strip(QString(":/krax/images/%1.png").arg(id));
    if (strip.isNull())
        return out;
    if (width <= 0 || width > strip.width())
        width = strip.width();
    // A remainder narrower than `width` is dropped: a strip of 70 cut at 16 gives four images.
    for (int x = 0; x + width <= strip.width(); x += width)
        out << strip.copy(x, 0, width, strip.height());
    return out;
}

void CAxLvwUsage::SetItemStateImage(int row, int state) {
    control_->SetRowState(row, state);
    ax::axFire(control_, 1, {row});
}

void CAxLvwUsage::SetImageLists() {
    const int first = GetBitmapId(0);
    if (first == 0)
        return;
    const QPixmap firstStrip(QString(":/krax/images/%1.png").arg(first));
    if (firstStrip.isNull())
        return;
    // The first bitmap's size is the image size; later bitmaps add as
    // many images of that width as they hold.
    const int width = firstStrip.width();
    QVector<QPixmap> images = AxBitmapImages(first, width);
    // Ends only at an id of 0, so an override of GetBitmapId must return 0 for some later index.
    for (int k = 1;; ++k) {
        const int id = GetBitmapId(k);
        if (id == 0)
            break;
        images += AxBitmapImages(id, width);
    }
    const bool icon = (control_->ListStyle() & CAxLvw::kViewMask) == CAxLvw::kIcon;
    control_->SetImages(icon ? CAxLvw::kNormalImages : CAxLvw::kSmallImages, std::move(images));
}

void CAxLvwUsage::OnColumnClick(int column) {
    const int n = column + 1;
    // A repeated click flips the sign and another column starts ascending: clicks on columns 0, 0,
    // 2 give 1, -1, 3.
    sortColumn_ = (sortColumn_ != n && sortColumn_ != -n) ? n : -sortColumn_;
    control_->SetBusy(true);
    control_->SortRows(sortColumn_);
    control_->SetBusy(false);
}

int CAxLvwUsage::Compare(int sortColumn, void* object1, void* object2) {
    // The sign is dropped, so the answer is the ascending order for both directions.
    const int column = std::abs(sortColumn) - 1;
    const QString t1 = control_->RowText(control_->RowOfObject(object1), column, 2048);
    const QString t2 = control_->RowText(control_->RowOfObject(object2), column, 2048);
    return t1.compare(t2, Qt::CaseInsensitive);
}

QObject* CAxLvwUsage::GetItemObject(int row) {
    if (row < 0 || row >= control_->ItemCount())
        return nullptr;
    AxLvwRow r;
    r.index = row;
    r.text = control_->RowText(row, 0, 256);
    r.image = control_->RowImage(row);
    r.state = control_->RowState(row);
    r.object = control_->RowObject(row);
    return MakeItemObject(r);
}
