// Test support of job control: the module started on the test's root (the
// record database in the root's folders, then job control), and active
// job records made as job control makes them.
#pragma once

#include <memory>

#include <string>
#include <utility>

#include "platform/text/krtext.h"
#include "service/ds/dm/dsdm.h"
#include "service/ds/dm/dsdm_host.h"
#include "service/ec/jc/ecjc.h"
#include "service/ec/sm/ecsm.h"
#include "service/ec/sm/ecsm_test_env.h"
#include "service/ws/wsreg.h"

namespace ecjctest {

// Job control for the scope of the object; the base library runs already.
class JobControl {
public:
    explicit JobControl(const std::string& root, bool database = true) : database_(database) {
        if (database_) {
            dsdmHostServicesSet({});
            // The dataset folders beneath the root.
            const std::u16string p = kr::fromOs(root + "/protected"), u = kr::fromOs(root + "/unprotected");
            const char16_t* values[] = {p.c_str(), u.c_str()};
            const char16_t* names[] = {u"ProtectedDatasetDirectory", u"UnprotectedDatasetDirectory"};
            for (int i = 0; i < 2; ++i)
                wsRegValueSet(dsdmDefaultRootKey, names[i], TypeString, MultiUnused, &values[i], 0);
            dsdmInitialize();
            ecsmInitialize();
            // The running statuses a job showed stay known after its end.
            ecsmHostServicesSet({ecjcActiveJobLookup, ecsmtest::runningSeenNotify});
        }
        ecjcInitialize();
    }
    ~JobControl() {
        ecjcDeinitialize();
        if (database_) {
            ecsmDeinitialize();
            dsdmDeinitialize();
        }
    }
    JobControl(const JobControl&) = delete;
    JobControl& operator=(const JobControl&) = delete;

private:
    bool database_;
};

// A record made by __ecjcActiveJobCreate (locked by its maker) is ended
// as a job type ends its half: destroyed logically and unlocked.
struct RecordEnd {
    void operator()(ecjcActiveJobDescriptor r) const {
        oqRulesetFree(std::exchange(r->Ruleset, nullptr), FALSE);
        psPPStorepathMappingTableFree(std::exchange(r->pMappingTable, nullptr));
        __ecjcActiveJobDescriptorDestruct(r);
        ecjcActiveJobDescUnlock(r, "test record end");
    }
};
using Record = std::unique_ptr<ecjcActiveJobDescriptorStruct, RecordEnd>;

// A bare active half of job `jobID` (source unless `role` is 0), as a
// module's job keeps its statuses under it.
inline Record activeJob(uint32_t jobID, uint32_t role = 1) {
    const KRecJobDescriptorStruct id{0x0A0B0C0D, 0x5F000000, jobID, role};
    Record r(__ecjcActiveJobCreate(&id, nullptr, nullptr, 0));
    r->bSource = role & 1 ? TRUE : FALSE;
    return r;
}
inline const KRecJobDescriptorStruct* idOf(const Record& r) { return &r->jobHistDescriptor.jobDesc; }

}  // namespace ecjctest
