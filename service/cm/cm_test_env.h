// Test support for the catalog: the record database under a fresh root
// with the catalog (and, when asked, the Holdfast manager's root container
// and volume map) started in it, and small helpers over the catalog's
// interface.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "base/cp/cp_standin.h"
#include "service/cm/cm.h"
#include "service/ds/dm/dsdm_test_env.h"
#include "service/im/imseam.h"
#include "service/vm/vm.h"
#include "service/vm/vmop.h"

namespace cmtest {

using krtest::thrownBy;

inline std::u16string pathText(KRsfStorePath p) {
    std::u16string out(p->Name);
    sfspStorePathFree(p);
    return out;
}

// An item over bytes the test keeps.
inline cmObjectDataItem item(uint32_t type, std::vector<uint8_t>& bytes) {
    return {type, uint32_t(bytes.size()), bytes.data()};
}

}  // namespace cmtest

class CmTest : public DsdmTest {
protected:
    // Settings lines of [Catalog Manager] and more sections.
    std::string extraSettings() override { return ""; }
    std::string settings() override {
        return DsdmTest::settings() + "[Catalog Manager]\nObjectDataSetClusterSize=1024\n" + catalogSettings();
    }
    virtual std::string catalogSettings() { return ""; }
    virtual bool withHoldfast() { return false; }

    void SetUp() override {
        DsdmTest::SetUp();
        imSeamReset();
        catalogStart();
    }
    void TearDown() override {
        catalogStop();
        DsdmTest::TearDown();
    }
    void catalogStart() {
        ASSERT_EQ(cmtest::thrownBy([] { cmInitialize(); }), 0u);
        cmUp_ = true;
        if (withHoldfast()) {
            ASSERT_EQ(cmtest::thrownBy([] { vmInitialize(); }), 0u);
            vmUp_ = true;
        }
        h_ = cmCatalogHandleOpen();
    }
    void catalogStop() {
        if (h_) cmCatalogHandleClose(h_);
        h_ = nullptr;
        if (vmUp_) vmDeinitialize();
        if (cmUp_) cmDeinitialize();
        vmUp_ = cmUp_ = false;
    }
    // Everything committed, then the modules and the record database
    // started again.
    void restartAll() {
        catalogStop();
        restart();
        catalogStart();
    }

    __cmCatalogID get(const char16_t* path, cmIDGetType type, __cmCatalogID base = {}) {
        return cmCatalogIDGet(h_, base, path, type);
    }
    uint32_t getFails(const char16_t* path, cmIDGetType type, __cmCatalogID base = {}) {
        return cmtest::thrownBy([&] { cmCatalogIDGet(h_, base, path, type); });
    }
    std::string unprotectedDir() { return root() + "/unprotected"; }

    __cmHandle h_ = nullptr;
    bool cmUp_ = false;
    bool vmUp_ = false;
};
