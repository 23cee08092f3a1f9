// The backup wizard on its real form with its servers, pairs and policies
// faked behind frmHelper's lists: the fixture the wizard's tests share.
#pragma once

#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <memory>

#include "console/consoletest.h"
#include "console/frmhelper.h"
#include "console/policies/fakeservers.h"
#include "console/policies/frmprotwiz.h"

namespace qbtest {

class ProtWizFixture : public ConsoleTest {
protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        Holdfast::InitTables(nullptr);
        Holdfast::TwipsPerPixelX = Holdfast::TwipsPerPixelY = 15;
        SetHelperLists(&lists_);
        world_.servers = {{"kra", "10.0.0.1"}, {"krb", "10.0.0.2"}};
    }
    void TearDown() override {
        wiz_.reset();
        frmHelper::Get().WaitLimitMs = 30000;
        SetHelperLists(nullptr);
        ConsoleTest::TearDown();
    }
    frmProtWiz& open() {
        wiz_ = std::make_unique<frmProtWiz>();
        wiz_->Form_Load();
        wiz_->show();
        settle();
        return *wiz_;
    }
    // Presses a navigation button as the user does.
    void press(int index) {
        QTest::mouseClick(wiz_->cmdNav[size_t(index)], Qt::LeftButton);
        settle();
    }
    static void choose(QListWidget* list, const QString& name) {
        for (int i = 0; i < list->count(); ++i)
            if (list->item(i)->text() == name)
                QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(i)).center());
    }

    fake::World world_;
    fake::Lists lists_{world_};
    std::unique_ptr<frmProtWiz> wiz_;
};

}  // namespace qbtest
