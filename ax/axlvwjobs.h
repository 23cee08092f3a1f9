// The jobs lists: a server's current jobs (usage 5), kept up to date by
// the server's notifications, with a row for its tape library; and its
// job history (usage 6), read a page at a time as the user scrolls.
#pragma once

#include <QString>

#include <cstdint>
#include <memory>

#include "axlvwusage.h"

class CObJob;
class CObServer;

namespace ax {

// The image of a job in `state`: 0 active, 1 finished or waiting, 2
// failed, 3 canceled; states without a designed image are grey.
int axJobImage(uint32_t state);

// The hidden ID column: the source server's name, "-" and the job number
// modulo 10000.
QString axJobIdText(const QString& source, uint32_t number);

} // namespace ax

class CAxLvwJobs : public CAxLvwUsage {
public:
    CAxLvwJobs(CAxLvw* control, int usage);
    ~CAxLvwJobs() override;

    bool ReleaseRows() override;
    bool IsSortable() override { return true; }
    void SetContext(QObject* context) override;
    QObject* GetContext() override;
    int GetColumnCount() override { return 6; }
    void InsertColumns() override;
    void SetImageLists() override;
    void Fill(int usage) override;
    // Codes: -2 library status (data is the status), 0 new job, 1 job
    // gone, 2 job changed, -1 main status changed; data is a job copy this
    // list owns from then on.
    intptr_t OnNotify(uint32_t code, void* data) override;
    void OnColumnClick(int column) override;
    int Compare(int sortColumn, void* object1, void* object2) override;
    void OnVScroll(int code, int position) override;
    void OnKeyDown(int key, int repeat, int flags) override;
    void OnDestroy() override;
    QObject* MakeItemObject(const AxLvwRow& row) override;
    void DeleteRowObject(void* object) override;

    // The registries' post box of this list (shared with queued calls).
    struct Inbox;

private:
    void closeFind();
    // Writes `job` into a new row at `row`, or into the row of the same
    // job (replacing and deleting its job); true when the row now owns it.
    bool writeRow(int row, CObJob* job, bool insert);
    void writeLibraryRow(int row, uint32_t status, bool known);
    int rowOfJob(const CObJob* job) const;
    void watch(CObJob* job);
    void unwatch(CObJob* job);
    void registerList();
    void removeList();
    void purge();
    bool withheld(const CObJob* job) const;
    void page(int usage);

    CObServer* server_ = nullptr;
    void* find_ = nullptr;
    uint32_t pageSize_ = 100;
    int current_ = 99;
    bool libraryRow_ = false;
    std::shared_ptr<Inbox> inbox_;
};
