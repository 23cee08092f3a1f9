// Test support for the disk cache: the record database's scratch root with
// a "[Disk Cache]" section each fixture fills in, on a volume of 10 GiB,
// half free, as the disk monitor measures it.
#pragma once

#include <string>

#include "base/gs/gsdm_internal.h"
#include "service/ds/dm/dsdm_test_env.h"

class DcTest : public DsdmTest {
protected:
    std::string extraSettings() override { return ""; }
    std::string settings() override { return DsdmTest::settings() + "[Disk Cache]\n" + cacheSettings(); }
    virtual std::string cacheSettings() { return ""; }
    void SetUp() override {
        DsdmTest::SetUp();
        _gsdmSpaceSourceSet([](std::u16string_view, gsdmSpace& s) {
            s.BytesPerCluster = 4096;
            s.TotalClusters = (10ull << 30) / 4096;
            s.FreeClusters = s.TotalClusters / 2;
            return 0;
        });
    }
    void TearDown() override {
        _gsdmSpaceSourceSet({});
        DsdmTest::TearDown();
    }
};
