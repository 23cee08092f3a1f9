// frmStatus: which counter frames a job's announcement claims, their
// stacking above the Advanced switch, and the switch itself.
#include <QGroupBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QLabel>
#include <QMdiSubWindow>
#include <QPlainTextEdit>
#include <QPushButton>

#include "ax/axlvw.h"
#include "console/frmstatus.h"
#include "console/holdfast.h"

namespace {

// Turns a job's announcement into visible counter frames and places them. SetVisibles marks the
// claimed frames with the Tag "x" and calls Form_Resize when the set of shown frames changes;
// Form_Resize passes a running top edge through LayoutFrame, one frame after another, and gives
// the status list its room. The switch carries a Tag of its own, where "x" means the list replaces
// the frames, and both SetVisibles and the layout obey it.
int tpx() { return Holdfast::TwipsPerPixelX; }

bool inUse(const QWidget* frame) { return frame->property("Tag").toString() == QStringLiteral("x"); }

}  // namespace

// Only claims, never releases: a false enable changes nothing, so several table rows can name the
// same frame without undoing each other.
void frmStatus::EnableFrame(QGroupBox* frame, const QString& caption, bool enable) {
    if (!enable) return;
    if (frame->title() != caption) frame->setTitle(caption);
    frame->setProperty("Tag", QStringLiteral("x"));
}

void frmStatus::SetVisibles(int32_t flags) {
    if (usage_ == 21) return;
    // fmeObject is left out on purpose of this reset: its claim outlasts the announcement and ends
    // through the countdown in tmrTimeout_Timer.
    for (QGroupBox* frame : {fmePercent, fmeTime, fmeTime2, fmeScanned, fmeRate}) frame->setProperty("Tag", QString());
    struct Claim {
        int32_t bits;
        QGroupBox* frame;
        const char* caption;
    };
    // Rows are applied in order, so the last match sets the caption: flags 256 and 1024 together
    // give "Transfer Rate". KRStatus_Changed later reads that caption to choose which reports to
    // graph.
    const Claim claims[] = {
        {1 | 32, fmePercent, "Percent Done"},  {2 | 128, fmeTime, "Time to Completion"}, {4, fmeTime2, "Elapsed Time"},
        {512, fmeObject, "Current Object"},    {2048, fmeObject, "Replication Path"},    {8192, fmeObject, "Janitor Stage"},
        {4096, fmeObject, "Update File"},      {8, fmeScanned, "Objects Scanned"},       {1024, fmeRate, "Byte Count"},
        {256, fmeRate, "Transfer Rate"},
    };
    for (const Claim& c : claims) EnableFrame(c.frame, QString::fromLatin1(c.caption), (flags & c.bits) != 0);
    QGroupBox* const frames[] = {fmePercent, fmeTime, fmeTime2, fmeObject, fmeScanned, fmeRate};
    const bool listView = cmdAdvanced->property("Tag").toString() == QStringLiteral("x");
    for (QGroupBox* frame : frames) frame->setVisible(!listView && inUse(frame));
    // Restarts the countdown that tmrTimeout_Timer lowers by one per silent tick.
    if (!listView && inUse(fmeObject)) txtObject->setProperty("Tag", QStringLiteral("10"));
    int16_t mask = 0;
    // One bit per frame, in array order: flags 263 (1, 2, 4 and 256) with no object frame give 1 +
    // 2 + 4 + 32 = 39. isHidden is used because isVisible would be false for every frame until the
    // window itself is shown.
    for (int i = 0; i < 6; ++i)
        if (!frames[i]->isHidden()) mask = int16_t(mask | (1 << i));
    if (mask != visibleMask_) {
        visibleMask_ = mask;
        Form_Resize();
    }
    visibleMask_ = mask;
}

// Places one claimed frame at top and moves top below it; an unclaimed frame takes no room. A
// claimed frame advances top even while the list hides it.
void frmStatus::LayoutFrame(QGroupBox* frame, QWidget* inner, int& top) {
    if (!inUse(frame)) return;
    frame->setVisible(cmdAdvanced->property("Tag").toString() != QStringLiteral("x"));
    if (frame == fmeRate) {
        // Back to the base height first, or the spare height added below would pile up with each
        // layout.
        fmeRate->resize(fmeRate->width(), fmeObject->height());
        inner->resize(inner->width(), txtObject->height());
    }
    const QWidget* outer = SubWindow() ? static_cast<QWidget*>(SubWindow()) : this;
    // The limit is in twips: at 15 per pixel, the two time frames share a row above 320 pixels.
    const bool wide = outer->width() * tpx() > 4800;
    const int clientWidth = width();
    if (frame == fmeTime && inUse(fmeTime2) && wide) {
        fmeTime->setGeometry(6, top, (clientWidth - 12) / 2 - 4, fmeTime->height());
        // Leaves top alone, since fmeTime2 comes next and finishes the shared row.
        return;
    }
    if (frame == fmeTime2 && inUse(fmeTime) && wide) {
        // Elapsed time takes the left half and fmeTime moves to the right. For a client width of
        // 400, both are 190 wide, at x 6 and x 204.
        top = fmeTime->y();
        fmeTime2->setGeometry(6, top, fmeTime->width(), fmeTime2->height());
        inner->resize(fmeTime2->width() - inner->x() - 12, inner->height());
        fmeTime->resize(fmeTime2->width(), fmeTime->height());
        txtTime->resize(inner->width(), txtTime->height());
        fmeTime->move(clientWidth - 6 - fmeTime->width(), fmeTime->y());
    } else {
        frame->setGeometry(6, top, clientWidth - 12, frame->height());
        inner->resize(frame->width() - inner->x() - 12, inner->height());
    }
    top += frame->height() + 4;
    if (frame == fmeRate) {
        // With height 476, a 21 pixel switch and top at 300, spare is 147. The graph grows by that
        // much, top becomes 447 and the switch lands at 451.
        const int spare = height() - 8 - cmdAdvanced->height() - top;
        if (spare > 0) {
            fmeRate->resize(fmeRate->width(), fmeRate->height() + spare);
            inner->resize(inner->width(), inner->height() + spare);
            top += spare;
        }
    }
}

// The call order matters: fmeTime must come before fmeTime2, which completes their row, and
// fmeRate last, because it takes the height left over.
void frmStatus::Form_Resize() {
    if (!Holdfast::KeepMinSize(SubWindow() ? static_cast<QWidget*>(SubWindow()) : this, 3500, 2000)) return;
    if (usage_ == 21) {
        LayoutTapePane();
        return;
    }
    int top = 0;
    int available = height();
    LayoutFrame(fmePercent, prgPercent, top);
    LayoutFrame(fmeTime, txtTime, top);
    LayoutFrame(fmeTime2, txtTime2, top);
    LayoutFrame(fmeObject, txtObject, top);
    LayoutFrame(fmeScanned, txtScanned, top);
    LayoutFrame(fmeRate, picRate, top);
    const bool framesShown = top > 0;
    if (framesShown) {
        cmdAdvanced->move(width() - cmdAdvanced->width() - 4, top + 4);
        available -= cmdAdvanced->height() + 12;
    }
    picStatus->setGeometry(0, 2, width(), std::max(available, 0));
    KRStatus->setGeometry(0, 0, picStatus->width(), picStatus->height());
    const bool listVisible = cmdAdvanced->property("Tag").toString() == QStringLiteral("x") || !framesShown;
    // In list view the switch goes below the list instead of below the frames.
    if (listVisible && framesShown) cmdAdvanced->move(cmdAdvanced->x(), picStatus->y() + picStatus->height() + 6);
    if (usage_ != 21) picStatus->setVisible(listVisible);
    cmdAdvanced->setVisible(framesShown);
    RedrawRates();
    if (!picDone->isHidden())
        picDone->move((width() - picDone->width()) / 2, (height() - picDone->height()) / 2);
}

void frmStatus::cmdAdvanced_Click() {
    if (cmdAdvanced->property("Tag").toString() != QStringLiteral("x")) {
        cmdAdvanced->setProperty("Tag", QStringLiteral("x"));
        cmdAdvanced->setText(QStringLiteral("<< Advanced"));
    } else {
        cmdAdvanced->setProperty("Tag", QString());
        cmdAdvanced->setText(QStringLiteral("Advanced >>"));
    }
    // The Tag must have changed by now, as the layout reads it to choose between frames and list.
    Form_Resize();
}
