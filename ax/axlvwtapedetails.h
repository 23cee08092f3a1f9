// The tape details list (usage 21): the work the storage server's tape
// libraries are doing, one row per tape queue, read afresh each time the
// server says the details changed. Until it first says so the list shows
// only a row asking to wait.
#pragma once

#include <QStringList>

#include <cstdint>

#include "axlvwtapes.h"

class CObServer;
class CObTapeDetail;

namespace ax {
// The eight cells of a detail's row; a null string leaves a cell unset.
QStringList axTapeDetailCells(const CObTapeDetail& detail);
// The tape system's state as the list's Changed event names it.
QString axTapeSystemText(uint32_t status);
} // namespace ax

class CAxLvwTapeDetails : public CAxLvwServerTapes {
public:
    using CAxLvwServerTapes::CAxLvwServerTapes;
    ~CAxLvwTapeDetails() override;
    // The rows stay in the order the server lists its queues.
    bool IsSortable() override { return false; }
    int GetColumnCount() override { return 8; }
    void InsertColumns() override;
    int GetBitmapId(int) override { return 0; }
    void Fill(int usage) override;
    // `data` is the tape system's status, carried in the pointer.
    intptr_t OnNotify(uint32_t code, void* data) override;

private:
    void unregister();

    CObServer* registered_ = nullptr;  // the server whose notifications reach this list
    bool notified_ = false;
    uint32_t status_ = 0;
};
