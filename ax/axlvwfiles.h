// The files lists (usage 8: a server's directories and files; usage 22:
// the Holdfast store as of a time). Each row carries a check state that
// tells whether the rule set in use covers the object; clicks on the
// check image include and exclude rows, and Item gives the rule a row
// stands for.
#pragma once

#include <QString>

#include <cstdint>
#include <memory>

#include "axlvwusage.h"

class CObServer;
class CObPlatformPair;
class CObRule;
class CObRuleset;
class CObStorePath;
struct AxRules;

namespace ax {

// The Size column: bytes below 10240, then KB below 10 MiB, MB below
// 10 GiB, GB beyond (each shifted, not rounded).
QString axFileSizeText(uint64_t bytes);

// A check-state toggle: the new state of a row in `state`, clicked alone
// or as part of a Shift range; `beep` when a lone click hits a row the
// exclusions hold.
int axToggledState(int state, bool range, bool* beep);

} // namespace ax

class CAxLvwFiles : public CAxLvwUsage {
public:
    CAxLvwFiles(CAxLvw* control, int usage);
    ~CAxLvwFiles() override;

    bool ReleaseRows() override { return false; }
    void SetContext(QObject* context) override;
    QObject* GetContext() override;
    void SetServer(QObject* server) override;
    QObject* GetServer() override;
    void SetHoldfastServer(QObject* server) override;
    QObject* GetHoldfastServer() override;
    int GetColumnCount() override { return 3; }
    void InsertColumns() override;
    void SetImageLists() override;
    void Fill(int usage) override;
    void SetItemStateImage(int row, int state) override;
    intptr_t OnClick(int row, int code) override;
    QObject* GetItemObject(int row) override;

private:
    struct Handles;
    void fillServer();
    void fillHoldfast();
    void fillLocal();
    void addRow(int row, CObStorePath* child, int image, const Handles& handles);
    void toggle(int row, bool range);

    int usage_;
    CObServer* server_ = nullptr;
    CObPlatformPair* pair_ = nullptr;
    std::shared_ptr<AxRules> rules_;
    CObServer* exclusionsServer_ = nullptr;
    int anchor_ = -1;
    std::unique_ptr<CObRule> itemRule_;
};
