// Test support of the NT store: a source volume S: and a target volume T:
// in the test's root, the mapping pair S:\ -> T:\REPLICA\, and task
// specifications with their store memory (no task manager behind them).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/pi/pim.h"
#include "platform/fs/krfs.h"
#include "service/store/nt/ntms.h"
#include "service/store/sf/sfsp.h"
#include "service/tm/tmpm.h"
#include "tests/support/krbase_env.h"

class NtStoreTest : public KrBaseTest {
protected:
    void SetUp() override {
        KrBaseTest::SetUp();
        src_ = root() + "/src";
        dst_ = root() + "/dst";
        std::filesystem::create_directories(src_);
        std::filesystem::create_directories(dst_ + "/REPLICA");
        kr::fs::volumeSet(u'S', src_);
        kr::fs::volumeSet(u'T', dst_);
        pairs_.push_back(sfspStorePathCreate(NTVolumeRooted, u"S:\\", nullptr, nullptr));
        pairs_.push_back(sfspStorePathCreate(NTVolumeRooted, u"T:\\REPLICA\\", nullptr, nullptr));
        table_.NumStorePaths = 2;
        table_.StorePaths[0] = pairs_[0];
        table_.StorePaths[1] = pairs_[1];
    }
    void TearDown() override {
        for (auto* s : specs_) {
            ssscPolicyMemDeinit(s, ssscPolicyMemGet(s)->SourceMachine);
            if (s->ComponentMemory.Replication.MappingObject)
                ntmsMappingObjectDestroy(s->ComponentMemory.Replication.MappingObject);
            pimFree(s);
        }
        for (auto p : pairs_) sfspStorePathFree(p);
        kr::fs::volumesReset();
        KrBaseTest::TearDown();
    }
    // A source specification (no mapping) or a target one (the pair above).
    __tmpmPolicySpec spec(BOOLEAN source) {
        auto* s = static_cast<__tmpmPolicySpec>(pimCalloc(1, sizeof(__tmpmPolicySpecStruct)));
        s->TaskParams.TaskID.TaskType = KRtmTaskTypeRS;
        s->StoreTag = sfNTFileStore;
        s->ComponentMemory.Replication.SourceMachine = source;
        if (!source) s->ComponentMemory.Replication.MappingObject = ntmsMappingObjectCreate(&table_);
        ssscPolicyMemInit(s, source);
        specs_.push_back(s);
        return s;
    }
    std::string replica(const std::string& name) const { return dst_ + "/REPLICA/" + name; }

    std::string src_, dst_;
    std::vector<KRsfStorePath> pairs_;
    KRpsStorepathMappingTableStruct table_{};
    std::vector<__tmpmPolicySpec> specs_;
};
