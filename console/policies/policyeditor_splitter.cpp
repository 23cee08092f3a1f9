// The splitter between a selection window's tree and file panes. The
// layout rules are in twips; the widgets sit in pixels, so every position
// is converted with the screen's twips per pixel on the way in and out.
#include <algorithm>
#include <cmath>

#include <QMouseEvent>

#include "ax/axsys.h"
#include "console/frmhelper.h"
#include "console/holdfast.h"
#include "console/policies/policyeditor.h"

namespace PolicyEditor {

namespace {

constexpr int32_t kTreeMin = 500;     // tree pane at least this wide
constexpr int32_t kRightRoom = 700;   // splitter at least this far left of the width
constexpr int kFileMargin = 6;        // pixels the file pane ends short of the width
constexpr int kInset = 2;             // pixels the splitter starts below the pane

float SplitterGrabX = 0;

int32_t tx() { return std::max<int32_t>(1, Holdfast::TwipsPerPixelX); }

int32_t clamp32(int64_t v) {
    return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

int32_t leftOf(const QWidget* w) { return clamp32(int64_t(w->x()) * tx()); }
int32_t widthOf(const QWidget* w) { return clamp32(int64_t(w->width()) * tx()); }
int toPixels(int64_t twips) { return int(std::lround(double(twips) / tx())); }

// The split kept between the tree's minimum and the right limit; a
// window too narrow for both ends at the right limit.
int64_t within(QWidget* form, int64_t pos, int64_t width) {
    const int64_t lo = int64_t(leftOf(Control(form, QStringLiteral("picTree")))) + kTreeMin;
    if (pos < lo) pos = lo;
    if (pos > width - kRightRoom) pos = width - kRightRoom;
    return pos;
}

void placeSplitter(QWidget* form, QWidget* splitter, int64_t pos) {
    QWidget* tree = Control(form, QStringLiteral("picTree"));
    splitter->setGeometry(toPixels(pos), tree->y() + kInset, splitter->width(), std::max(0, tree->height() - 2 * kInset));
}

}  // namespace

void LoadSplitter(QWidget* form, const QString& setting) {
    QWidget* splitter = Control(form, QStringLiteral("imgSplitter"));
    int64_t pos = int64_t(frmHelper::Get().KRSys->IntegerSetting(setting)) * tx();
    if (pos == 0) pos = leftOf(splitter);
    placeSplitter(form, splitter, within(form, pos, widthOf(form)));
}

void SaveSplitter(QWidget* form, const QString& setting) {
    try {
        const QWidget* splitter = Control(form, QStringLiteral("imgSplitter"));
        frmHelper::Get().KRSys->setIntegerSetting(setting, toPixels(leftOf(splitter)));
    } catch (const std::exception&) {
        // A window that cannot keep its split keeps none.
    }
}

void LayoutSplitter(QWidget* form, int32_t width) {
    QWidget* splitter = Control(form, QStringLiteral("imgSplitter"));
    QWidget* tree = Control(form, QStringLiteral("picTree"));
    QWidget* files = Control(form, QStringLiteral("picFiles"));
    const int64_t left = within(form, leftOf(splitter), width);
    splitter->move(toPixels(left), splitter->y());
    const int64_t right = left + widthOf(splitter);
    tree->resize(std::max(0, toPixels(left - leftOf(tree))), tree->height());
    files->setGeometry(toPixels(right), files->y(), std::max(0, toPixels(int64_t(width) - right) - kFileMargin), files->height());
    Control(form, QStringLiteral("KRTree"))->setGeometry(0, 0, tree->width(), tree->height());
    Control(form, QStringLiteral("KRFiles"))->setGeometry(0, 0, files->width(), files->height());
    placeSplitter(form, splitter, left);
}

void SplitterDown(QWidget* form, int32_t x, int32_t) {
    QWidget* splitter = Control(form, QStringLiteral("imgSplitter"));
    QWidget* bar = Control(form, QStringLiteral("picSplitter"));
    bar->setGeometry(splitter->geometry());
    bar->show();
    bar->raise();
    SplitterGrabX = float(x);
}

void SplitterMove(QWidget* form, int32_t width, int32_t x, int32_t) {
    QWidget* splitter = Control(form, QStringLiteral("imgSplitter"));
    QWidget* bar = Control(form, QStringLiteral("picSplitter"));
    const int64_t pos = within(form, int64_t(leftOf(splitter)) + x - int64_t(std::lround(SplitterGrabX)), width);
    bar->move(toPixels(pos), bar->y());
    const QWidget* pane = Control(form, pos < leftOf(splitter) ? QStringLiteral("picTree") : QStringLiteral("picFiles"));
    bar->resize(bar->width(), std::max(0, pane->height() - 2 * kInset));
}

bool SplitterMouse(QWidget* form, QEvent* event, const std::function<void()>& released) {
    const int tpx = Holdfast::TwipsPerPixelX, tpy = Holdfast::TwipsPerPixelY;
    auto* mouse = static_cast<QMouseEvent*>(event);
    auto x = [&] { return int(mouse->position().x()) * tpx; };
    auto y = [&] { return int(mouse->position().y()) * tpy; };
    switch (event->type()) {
    case QEvent::MouseButtonPress:
        SplitterDown(form, x(), y());
        return true;
    case QEvent::MouseMove:
        if (mouse->buttons() == Qt::LeftButton) SplitterMove(form, form->width() * tpx, x(), y());
        return true;
    case QEvent::MouseButtonRelease:
        SplitterUp(form, x(), y());
        released();
        return true;
    default:
        return false;
    }
}

void SplitterUp(QWidget* form, int32_t, int32_t) {
    QWidget* bar = Control(form, QStringLiteral("picSplitter"));
    QWidget* splitter = Control(form, QStringLiteral("imgSplitter"));
    bar->hide();
    splitter->move(bar->x(), splitter->y());
}

}  // namespace PolicyEditor
