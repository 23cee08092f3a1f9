// Test support: the base library started and a volume "T:" on a fresh
// folder of the test's root, for tests of the stores' file code.
#pragma once

#include <filesystem>
#include <string>

#include "platform/fs/krfs.h"
#include "tests/support/krbase_env.h"

class KrVolumeTest : public KrBaseTest {
protected:
    void SetUp() override {
        KrBaseTest::SetUp();
        dir_ = root() + "/vol";
        std::filesystem::create_directories(dir_);
        ASSERT_TRUE(kr::fs::volumeSet(u'T', dir_));
    }
    void TearDown() override {
        kr::fs::volumesReset();
        KrBaseTest::TearDown();
    }
    // The Linux folder of "T:\".
    std::string dir_;
};
