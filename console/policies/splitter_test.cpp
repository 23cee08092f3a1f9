// The selection windows' splitter on a host with the designed control
// names, at 15 and at 12 twips per pixel: the design position, a stored
// position that no longer fits, a drag past either limit, and the split
// kept in pixels.
#include <QFrame>
#include <QLabel>

#include "console/consoletest.h"
#include "console/policies/policyeditor.h"

namespace {

struct Host {
    QWidget form;
    QFrame* picTree;
    QFrame* picFiles;
    QLabel* imgSplitter;
    QFrame* picSplitter;
    explicit Host(int width) {
        form.setObjectName("frmSizer");
        form.resize(width, 300);
        auto make = [this](auto* w, const char* name, QRect at) {
            w->setObjectName(name);
            w->setGeometry(at);
            return w;
        };
        picTree = make(new QFrame(&form), "picTree", QRect(10, 20, 150, 200));
        imgSplitter = make(new QLabel(&form), "imgSplitter", QRect(160, 22, 5, 196));
        picFiles = make(new QFrame(&form), "picFiles", QRect(165, 20, 200, 180));
        picSplitter = make(new QFrame(&form), "picSplitter", QRect(0, 0, 5, 10));
        picSplitter->hide();
        make(new QWidget(picTree), "KRTree", QRect(0, 0, 1, 1));
        make(new QWidget(picFiles), "KRFiles", QRect(0, 0, 1, 1));
    }
    int width() const { return form.width() * Holdfast::TwipsPerPixelX; }
    void layout() { PolicyEditor::LayoutSplitter(&form, width()); }
};

class SplitterTest : public qbtest::ConsoleTest {};

const QString kSetting = QStringLiteral("Backup Wizard splitter");

TEST_F(SplitterTest, PositionsAtBothScales) {
    for (int16_t tpp : {15, 12}) {
        SCOPED_TRACE(tpp);
        Holdfast::TwipsPerPixelX = Holdfast::TwipsPerPixelY = tpp;
        auto px = [tpp](int twips) { return int(std::lround(double(twips) / tpp)); };
        frmHelper::Get().KRSys->setIntegerSetting(kSetting, 0);
        // First open: the design position.
        {
            Host host(600);
            PolicyEditor::LoadSplitter(&host.form, kSetting);
            host.layout();
            EXPECT_EQ(host.imgSplitter->x(), 160);
            EXPECT_EQ(host.imgSplitter->y(), 22);
            EXPECT_EQ(host.imgSplitter->height(), 196);
            EXPECT_EQ(host.picTree->width(), 150);
            EXPECT_EQ(host.picFiles->x(), 165);
            EXPECT_EQ(host.picFiles->width(), 600 - 165 - 6);
            EXPECT_EQ(host.form.findChild<QWidget*>("KRFiles")->size(), host.picFiles->size());
            EXPECT_EQ(host.form.findChild<QWidget*>("KRTree")->size(), host.picTree->size());
            // Dragging past either limit stops there.
            const int32_t grab = 2 * tpp;
            struct Drag {
                int32_t dx;
                int expected;
            } const drags[] = {{100000, px(600 * tpp - 700)}, {-100000, px(10 * tpp + 500)}, {30 * tpp, -1}};
            for (const Drag& d : drags) {
                const int before = host.imgSplitter->x();
                PolicyEditor::SplitterDown(&host.form, grab, 0);
                EXPECT_TRUE(host.picSplitter->isVisible() || host.form.isHidden());
                PolicyEditor::SplitterMove(&host.form, host.width(), grab + d.dx, 0);
                PolicyEditor::SplitterUp(&host.form, grab + d.dx, 0);
                host.layout();
                EXPECT_TRUE(host.picSplitter->isHidden());
                EXPECT_EQ(host.imgSplitter->x(), d.expected >= 0 ? d.expected : before + 30) << d.dx;
                EXPECT_EQ(host.picTree->width(), host.imgSplitter->x() - 10);
                EXPECT_EQ(host.picFiles->x(), host.imgSplitter->x() + 5);
            }
            PolicyEditor::SaveSplitter(&host.form, kSetting);
        }
        const int kept = frmHelper::Get().KRSys->IntegerSetting(kSetting);
        EXPECT_EQ(kept, px(10 * tpp + 500) + 30);
        // Reopened: the same pixel split.
        {
            Host host(600);
            PolicyEditor::LoadSplitter(&host.form, kSetting);
            host.layout();
            EXPECT_EQ(host.imgSplitter->x(), kept);
        }
        // A stored position beyond the width comes back to width - 700.
        frmHelper::Get().KRSys->setIntegerSetting(kSetting, 5000);
        {
            Host host(400);
            PolicyEditor::LoadSplitter(&host.form, kSetting);
            host.layout();
            EXPECT_EQ(host.imgSplitter->x(), px(400 * tpp - 700));
        }
        // A window too narrow for both limits ends at the right limit,
        // and a stored value past 16 bits of twips is no error.
        frmHelper::Get().KRSys->setIntegerSetting(kSetting, 2000000000);
        {
            Host host(40);
            PolicyEditor::LoadSplitter(&host.form, kSetting);
            host.layout();
            EXPECT_EQ(host.imgSplitter->x(), px(40 * tpp - 700));
            EXPECT_LE(host.picFiles->geometry().right() + 1, 40 - 6 + 1);
        }
    }
}

TEST_F(SplitterTest, HostWithoutTheControlsIsTold) {
    QWidget bare;
    bare.setObjectName("frmBare");
    EXPECT_THROW(PolicyEditor::LoadSplitter(&bare, kSetting), std::runtime_error);
    EXPECT_THROW(PolicyEditor::LayoutSplitter(&bare, 9000), std::runtime_error);
    // Saving ignores its errors.
    EXPECT_NO_THROW(PolicyEditor::SaveSplitter(&bare, kSetting));
}

}  // namespace
