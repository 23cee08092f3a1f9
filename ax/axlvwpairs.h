// The platform-pair lists: the pairs a server keeps (usage 3), and the
// destination servers of a server with the pair each keeps for it (usage
// 13); sample rows in design mode and with "-demo".
#pragma once

#include "axlvwusage.h"

class CObPlatformPair;
class CObServer;

class CAxLvwPairs : public CAxLvwUsage {
public:
    using CAxLvwUsage::CAxLvwUsage;

    // The pairs belong to their servers' caches.
    bool ReleaseRows() override { return false; }
    void SetContext(QObject* context) override;
    QObject* GetContext() override;
    void InsertColumns() override;
    int GetBitmapId(int k) override { return k >= 0 && k <= 5 ? 205 + k : 0; }
    void Fill(int usage) override;
    QObject* MakeItemObject(const AxLvwRow& row) override;

private:
    void fillPairs(int usage);

    CObServer* context_ = nullptr;
};

namespace ax {
// The first of `context`'s platform pairs whose source is `source`, or
// null; the pair stays in `context`'s cache. A failure of the client
// library is thrown.
CObPlatformPair* axFindPairBySource(CObServer* context, CObServer* source);
} // namespace ax
