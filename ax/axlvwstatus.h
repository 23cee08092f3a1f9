// The status lists of one job: its running status (usage 10), kept up to
// date by the server's notifications, with each record's progress as a
// Changed event; and its status log (usage 11).
#pragma once

#include <QString>

#include <cstdint>

#include "axlvwusage.h"
#include "ob/objob.h"

class CObKRStatus;

namespace ax {
// The status field bit (krStatus...) a running-status code reports, or 0.
int axStatusFieldBit(uint32_t statusCode);
} // namespace ax

class CAxLvwStatus : public CAxLvwUsage {
public:
    using CAxLvwUsage::CAxLvwUsage;
    ~CAxLvwStatus() override;
    bool ReleaseRows() override { return false; }
    void SetContext(QObject* context) override;
    int GetColumnCount() override { return 2; }
    void InsertColumns() override;
    int GetBitmapId(int) override { return 0; }
    void Fill(int usage) override;
    intptr_t OnNotify(uint32_t code, void* data) override;

private:
    void fillLog();
    void fillRunning();
    // Fires Changed for a record whose code reports progress; its bit.
    int progress(const CObKRStatus& status);

    CObJob job_;
    bool haveJob_ = false;
    bool registered_ = false;
    bool arrived_ = false;
};
