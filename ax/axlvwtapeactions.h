// The tape action lists: a storage server's pending operator actions
// (usage 17), and with them a removal for every tape in a library slot
// (usage 18, the on-line tapes). A row's state image marks it: 3 marked
// (the pending actions), 2 not. The rows own their actions.
#pragma once

#include "axlvwusage.h"

class CObServer;

class CAxLvwTapeActions : public CAxLvwUsage {
public:
    using CAxLvwUsage::CAxLvwUsage;
    void SetContext(QObject* context) override;
    QObject* GetContext() override;
    void InsertColumns() override;
    void SetImageLists() override;
    void Fill(int usage) override;
    void DeleteRowObject(void* object) override;
    // Only a click on a row's state image toggles its mark; the answer is
    // the hit-test flags of the click (8 state image, 4 the row's text,
    // 1 no row).
    intptr_t OnClick(int row, int code) override;

private:
    void addRow(int& row, class CObTapeAction* action, bool marked);
    CObServer* server_ = nullptr;
};
