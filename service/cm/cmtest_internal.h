// What the cm\ command files share: the test data of generated objects,
// small holders that release what a command opened, and the argument
// helpers.
#pragma once

#include <string>
#include <vector>

#include "base/cp/cp.h"
#include "base/pi/pie.h"
#include "base/pi/pim.h"
#include "service/cm/cm.h"

namespace cmtest {

// The items every generated object receives: properties and security as
// persistent items, one storage location refilled for each call.
struct TestData {
    TestData();
    TestData(const TestData&) = delete;
    TestData& operator=(const TestData&) = delete;
    // Three instance additions that leave one instance at the current time
    // with three storage locations and the two persistent items.
    void instancesAdd(__cmHandle handle, __cmCatalogID id, bool container);

    std::vector<uint8_t> properties, security, location;
    cmObjectDataItem persistent[3];
    cmObjectDataItem instance[2];
};

class Transaction {
public:
    Transaction();
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

private:
    uint32_t token_;
};

struct HandleHold {
    HandleHold();
    ~HandleHold();
    HandleHold(const HandleHold&) = delete;
    HandleHold& operator=(const HandleHold&) = delete;
    __cmHandle h;
};

struct PathHold {
    ~PathHold();
    KRsfStorePath p = nullptr;
};

// A CHARPZ argument cut to capacity - 1 characters, or the fallback.
std::u16string argText(__cpHandle shell, const char16_t* name, uint32_t capacity, const char16_t* fallback,
                       bool* given = nullptr);
uint32_t argNumber(__cpHandle shell, const char16_t* name, uint32_t fallback);
// The id of a system-rooted root path: through the volume map, created as
// a catalog of its own, or only looked up.
__cmCatalogID rootOf(__cmHandle handle, const std::u16string& rootPath, bool create);

uintptr_t cmdDir(__piciScreenHandle screen, cpOperationEnum operation, __cpHandle shell);
uintptr_t cmdValidateObjectDS(__piciScreenHandle screen, cpOperationEnum operation, __cpHandle shell);
uintptr_t cmdReadDSObject(__piciScreenHandle screen, cpOperationEnum operation, __cpHandle shell);
uintptr_t cmdCatalogDump(__piciScreenHandle screen, cpOperationEnum operation, __cpHandle shell);

}  // namespace cmtest
