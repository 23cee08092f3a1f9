// The policy and script lists (usages 4 and 23): the policies of a server
// or of one platform pair, with their servers, job type and a summary of
// their schedule. A server's list also shows the policies its destination
// servers keep for pairs whose source it is, and a row for a destination
// that is not connected or cannot be read.
#pragma once

#include <cstdint>

#include "axlvwusage.h"
#include "service/cs/csrecords.h"

class CObPlatformPair;
class CObPolicy;
class CObServer;

class CAxLvwPolicies : public CAxLvwUsage {
public:
    using CAxLvwUsage::CAxLvwUsage;

    // Detaches the destination-server rows' objects (deleting the pairs
    // made for unreadable servers); the control deletes the policies.
    bool ReleaseRows() override;
    bool IsSortable() override { return true; }
    // A server object (clears the pair) or a pair object (clears the
    // server).
    void SetContext(QObject* context) override;
    QObject* GetContext() override;
    int GetColumnCount() override { return 5; }
    void InsertColumns() override;
    void SetImageLists() override;
    void Fill(int usage) override;
    QObject* MakeItemObject(const AxLvwRow& row) override;
    void DeleteRowObject(void* object) override;

    // The first of the context's policies named exactly `name` (case
    // counts), or null without a context or such a policy. The policy is
    // one object every call shares and the next call overwrites. A
    // failure of the client library is thrown.
    CObPolicy* FindPolicy(const QString& name);

private:
    void fillRows(int usage);
    bool fillForeign(int& row);
    bool addPolicy(int& row, CObPolicy* policy, const QString& from, const QString& to);
    bool addServerRow(int& row, CObServer* ds, int textId, int image, void* object);

    CObPlatformPair* pair_ = nullptr;
    CObServer* server_ = nullptr;
};

namespace ax {
// A week's 336 half-hour marks ('1' on) in a few words: "7 x 24" when all
// are on, the number of runs of marks on ("%u intervals", a run over the
// week's end counting once), " (empty schedule)" when none is.
QString axScheduleSummary(const uint8_t* marks);
// How a policy of these parameters repeats: "(continuous)", "(run once)",
// "(cyclic, N minutes|hours|days)", or empty for the other job types.
QString axScheduleSuffix(const KRpsJobParamsStruct& params);
} // namespace ax
