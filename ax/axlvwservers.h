// The servers list (usages 0 servers, 1 platform-pair servers and 2 all
// servers): the known servers other than the context server, or sample
// rows in design mode and with "-demo".
#pragma once

#include "axlvwusage.h"

class CObServer;

class CAxLvwServers : public CAxLvwUsage {
public:
    using CAxLvwUsage::CAxLvwUsage;

    bool ReleaseRows() override { return false; }
    void SetContext(QObject* context) override;
    QObject* GetContext() override;
    void InsertColumns() override;
    int GetBitmapId(int k) override { return k >= 0 && k <= 5 ? 205 + k : 0; }
    void Fill(int usage) override;
    QObject* MakeItemObject(const AxLvwRow& row) override;

private:
    CObServer* context_ = nullptr;
};
