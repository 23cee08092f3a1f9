// The alert lists of a server: its alert log (usage 14, read a page at a
// time) and with it the alerts of its up pairs' sources and of its
// destinations (usage 9). A row owns its alert and names the server the
// alert came from. The report list (usage 19) is here too.
#pragma once

#include <QString>

#include <cstdint>
#include <string>

#include "axlvwusage.h"

class CObServer;

namespace ax {
// The message column: the status message up to its first " : ".
QString axAlertMessageColumn(const std::u16string& message);
// The severity image of a status code: 0 to 3.
int axAlertImage(uint32_t statusCode);

// What a page of the simple alert list reads next: nothing, `quota` more
// alerts, or all that are left.
struct AxAlertPaging {
    enum { Nothing, More, All } read = Nothing;
    int quota = 0;
};
// At the end of a scroll (code 8), by the scroll code remembered before
// it and its position.
AxAlertPaging axAlertScrollPaging(int code, int position, int rowCount, int rowsPerPage);
// By a key (Page Down 34, End 35, Down 40) and its repeat count.
AxAlertPaging axAlertKeyPaging(int key, int repeat, int rowsPerPage);
} // namespace ax

class CAxLvwAlerts : public CAxLvwUsage {
public:
    using CAxLvwUsage::CAxLvwUsage;
    ~CAxLvwAlerts() override;
    bool ReleaseRows() override;
    bool IsSortable() override { return true; }
    void SetContext(QObject* context) override;
    QObject* GetContext() override;
    int GetColumnCount() override { return 3; }
    void InsertColumns() override;
    int GetBitmapId(int k) override { return k >= 0 && k <= 3 ? 226 + k : 0; }
    void Fill(int usage) override;
    void OnColumnClick(int column) override;
    void OnVScroll(int code, int position) override;
    void OnKeyDown(int key, int repeat, int flags) override;
    int Compare(int sortColumn, void* object1, void* object2) override;
    QObject* MakeItemObject(const AxLvwRow& row) override;
    void DeleteRowObject(void* object) override;

    // Alerts usage 14 may still read before it waits for the console.
    static constexpr int kPage = 100;

private:
    // Adds `server`'s alerts from `row` on; the next row, or -1 after a
    // cancel. A failure is reported and ends that server's alerts only.
    int addAlerts(CObServer* server, int row);
    void closeAlerts();
    // Reads a page more (or the rest) with the control busy.
    void page(const ax::AxAlertPaging& paging);
    int rowsPerPage() const;

    CObServer* server_ = nullptr;
    CObServer* findServer_ = nullptr;  // the server of the open enumeration
    void* find_ = nullptr;
    int quota_ = kPage;
    int usage_ = 0;
    int scrollCode_ = -1, scrollPosition_ = 0;
};

class CAxLvwReport : public CAxLvwUsage {
public:
    using CAxLvwUsage::CAxLvwUsage;
    void SetContext(QObject* context) override;
    QObject* GetContext() override;
    void InsertColumns() override;
    void SetImageLists() override;
    void Fill(int usage) override;

private:
    CObServer* server_ = nullptr;
};
