// The fixture of tape protection's group tests: a grouped task whose
// changed files are aged and queued as the tape queue thread does. The task
// has no replication task here: the safe point is taken as reached at once.
#pragma once

#include <string>

#include "platform/text/krtext.h"
#include "service/ec/sm/ecsm_test_env.h"
#include "service/jm/jm.h"
#include "service/pm/tp/pmtp_test_env.h"
#include "service/tm/tm.h"
#include "service/tm/tm_test_env.h"

namespace {

class PmtpGroups : public Pmtp {
protected:
    // The task manager answers that the grouped task has no replication
    // task: the validate goes on as at a safe point.
    void SetUp() override {
        Pmtp::SetUp();
        if (HasFatalFailure()) return;
        tmInitialize();
    }
    void TearDown() override {
        tmDeinitialize();
        Pmtp::TearDown();
    }
    // A grouped task (`*out`, else a new one) whose `count` cached files of
    // `size` bytes changed, its first synchronization complete and its safe
    // point at stamp 500, aged and queued as the tape queue thread does;
    // the active request taken by the writer unless `leave` (then it stays
    // queued).
    Queued groupQueued(KRtmTaskID* out, uint32_t count = 2, size_t size = 9000, bool leave = false) {
        KRtmTaskID t = *out ? *out : task(3, true);
        *out = t;
        for (uint32_t i = 0; i < count; ++i) {
            const std::u16string path = u"\\\\SRV\\C:\\g\\f" + kr::u16(std::to_string(i));
            slots_.push_back(cachedFile(path.c_str(), std::string(size, char('g' + i))));
            _vmObjectHandle h = open(path.c_str());
            __cmCatalogID id{};
            vmaoObjectCatalogIDGet(h, &id);
            ids_.push_back(id);
            __pmmomObjectNotify(nullptr, id.CatalogNumber, id.RecordNumber, t, vmObjectNotifyTypeDynamic);
        }
        __pmmomTaskHold hold(t);
        m_ = hold.memory();
        m_->SyncComplete = TRUE;
        stamp_ = 500;
        m_->U.Grouped.InstanceStamp = stamp_;
        m_->U.Grouped.QueuedToActive = 1;
        _pmmomGroupStatusUpdate(t, _pmmomEventObjectAged);
        _pmtpGroupQueue(t, FALSE);
        if (leave) return {};
        std::vector<Queued> active = queued(mssMigrationOperationMigrateActive);
        EXPECT_EQ(active.size(), msGlobalGet()->ShutDown.load() ? 0u : 1u);
        return active.empty() ? Queued{} : active[0];
    }
    // Windows until the pass answers Complete (or `stopAfter` objects);
    // the objects finished.
    static uint32_t writeGroup(Queued& q, const msFileStampStruct& at, uint32_t dataType, uint32_t stopAfter = 100,
                               uint32_t confirmation = 0) {
        msObjectData d{};
        d.DataType = dataType;
        d.FileStamp = at;
        d.ConfirmationNumber = confirmation;
        msTapeActionRunningStatus progress{};
        uint32_t objects = 0;
        for (int i = 0; i < 1000; ++i) {
            std::vector<uint8_t> window(kWindow);
            d.Buffer = window.data();
            d.BytesAvail = kWindow;
            d.BytesUsed = 0;
            uint32_t status = 0, action = 0;
            q.r.ProcessFunc(q.get(), &d, &status, &action, &progress);
            EXPECT_EQ(status, 0u);
            if (action == msObjActionComplete) return objects;
            if (action == msObjActionNewObject) {
                if (++objects == stopAfter) return objects;
                continue;
            }
            EXPECT_EQ(action, uint32_t(msObjActionMoreData));
        }
        ADD_FAILURE() << "the group never completed";
        return objects;
    }
    std::vector<__dcCacheSlot> slots_;
    std::vector<__cmCatalogID> ids_;
    __pmmomTaskMemory* m_ = nullptr;
};

// The journal and task managers with a dynamic replication's destination
// half on this server (grouped with `flags` 2), whose Holdfast store task
// the task manager makes and links, and the status log; all end with the
// scope.
class ReplicationHalf {
public:
    explicit ReplicationHalf(uint32_t flags = 0)
        : job_(tmtest::jobMake(KRecjcDynamicReplicationType, FALSE, 3, 0, sfHXFileStore, flags)) {
        jmInitialize();
        tmInitialize();
        replication_ = tmtest::idOf(job_);
        static const ecjfCallbackTable callbacks{[](KRtmTaskID) {}, [](KRtmTaskID, const uint8_t*) {},
                                                 [](KRtmTaskID, uint32_t, __gseaInfo*) {}};
        tmDestinationPrepare(&replication_, job_.get(), &callbacks);
    }
    ~ReplicationHalf() {
        tmCancel(&replication_);
        tmDeinitialize();
        jmDeinitialize();
    }
    ReplicationHalf(const ReplicationHalf&) = delete;
    ReplicationHalf& operator=(const ReplicationHalf&) = delete;
    KRtmTaskID storeTask() { return tmAssociatedTaskGet(&replication_); }
    // The replication reaches the end of its first synchronization, where
    // the journal manager looks for a safe point.
    void syncPhaseEnd() {
        __tmpmPolicySpec spec = tmPolicySpecGet(&replication_);
        ssscPolicyMemGet(spec)->Info.Dest.SyncPhaseIsComplete = TRUE;
        jmInboundPlayMe(spec);
    }

private:
    ecsmtest::StatusLog log_;
    tmtest::Job job_;
    KRtmTaskIDStruct replication_{};
};

}  // namespace
