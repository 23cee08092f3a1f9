// A server replicating itself into its own stores, in one process: the
// record database, the catalog, the Holdfast manager and the disk cache
// (VmObjects) under a fresh root, the stores' common code, the task and
// journal managers, the journal writer's stand-in behind the device socket
// (krjnl_fake), the NT store and the Holdfast store. A self-replicating
// pair is one job from SOURCE to SOURCE whose destination half plays into
// the store its tag names: the NT replica store (1) or Holdfast (2).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/krjnl_fake.h"
#include "platform/fs/krfs.h"
#include "platform/root/krroot.h"
#include "service/jm/jm_internal.h"
#include "service/store/hx/hx.h"
#include "service/store/nt/nt.h"
#include "service/store/sc/sssc.h"
#include "service/tm/tm_test_env.h"
#include "service/vm/vmao_test_env.h"

class SelfReplicatingServer : public VmObjects {
protected:
    // Lines of [Journal Management]. The journals' disk is the machine's,
    // shared with whatever else runs on it: a fuller disk than the default
    // high-water mark would refuse journals, which is not what these runs
    // are about.
    virtual std::string journalSettings() { return ""; }
    std::string settings() override {
        return VmObjects::settings() + "[Journal Management]\nDiskHighWaterPercent=100\n" + journalSettings();
    }
    void SetUp() override {
        VmObjects::SetUp();
        if (HasFatalFailure()) return;
        {
            std::lock_guard lock(endedMutex());
            endedTasks().clear();
        }
        ssscInitialize();
        tmpmInitialize();
        jmInitialize();
        tmInitialize();
        managersUp_ = true;
        device_ = std::make_unique<KrJnlFakeServer>(kr::rootPath());
        ASSERT_EQ(krtest::thrownBy([] { ntStoreInitialize(); }), 0u);
        ntUp_ = true;
        ASSERT_EQ(krtest::thrownBy([] { hxInitialize(); }), 0u);
        hxUp_ = true;
    }
    void TearDown() override {
        for (const Pair& p : pairs_) pairStop(p);
        pairs_.clear();
        if (hxUp_) hxDeinitialize();
        if (ntUp_) ntStoreDeinitialize();
        hxUp_ = ntUp_ = false;
        device_.reset();
        sfStoreTableSet(sfNTFileStore, nullptr);
        if (managersUp_) {
            tmDeinitialize();
            jmDeinitialize();
            tmpmDeinitialize();
            ssscDeinitialize();
        }
        managersUp_ = false;
        jobs_.clear();
        VmObjects::TearDown();
    }

    struct Pair {
        __tmpmPolicySpec Source = nullptr;
        __tmpmPolicySpec Target = nullptr;
        KRtmTaskIDStruct SourceID{};
        KRtmTaskIDStruct TargetID{};
    };
    // Both halves of job `jobID` from SOURCE to SOURCE, the destination
    // half playing into the store of `storeTag`, past its synchronization
    // (the first synchronization is not what these runs are about): the
    // dynamic entries are played as they arrive.
    Pair pairStart(uint32_t jobID, uint32_t storeTag) {
        static const ecjfCallbackTable callbacks{taskEnded, nullptr, nullptr};
        Pair p;
        // The destination first: the source's first journal goes to it.
        for (bool source : {false, true}) {
            jobs_.push_back(tmtest::jobMake(KRecjcDynamicReplicationType, source, jobID, 0, storeTag, 0, u"SOURCE"));
            KRtmTaskIDStruct id = tmtest::idOf(jobs_.back());
            if (source) {
                tmSourceStart(&id, jobs_.back().get(), &callbacks);
                p.SourceID = id;
                p.Source = tmPolicySpecGet(&id);
            } else {
                tmDestinationPrepare(&id, jobs_.back().get(), &callbacks);
                p.TargetID = id;
                p.Target = tmPolicySpecGet(&id);
                ssscPolicyMemGet(p.Target)->Info.Dest.LastSyncEntryPlayed = TRUE;
            }
        }
        pairs_.push_back(p);
        return p;
    }
    // Stops both halves and waits (10 s at most) until each has reported
    // its end to its job, the last step of its completion on the journal
    // manager's threads, which must not find the task manager stopped.
    static void pairStop(const Pair& p) {
        for (KRtmTaskIDStruct id : {p.SourceID, p.TargetID}) krtest::thrownBy([&] { tmStop(&id); });
        EXPECT_TRUE(krtest::within(10000, [&] { return ended(p.SourceID) && ended(p.TargetID); }))
            << "a half of job " << p.SourceID.U.Replication.JobID << " did not end";
    }
    // Dynamic entries played by a destination half so far.
    static uint64_t played(const Pair& p) {
        return jmi::at(jmi::memoryOf(p.Target)->In.Statistics[jmStatDynamicPlayed]).load();
    }

    // What the Holdfast store holds of the object at `path` (system-rooted),
    // false while the object is not there or the play holds it: a probe to
    // poll while the play runs.
    struct Held {
        KRsfPropertiesPackage Properties{};
        bool HasCache = false;
        std::string Data;  // the cache file's bytes
    };
    static bool held(const char16_t* path, Held* s) {
        *s = Held{};
        KRsfStorePath p = sfspStorePathCreate(NTSystemRooted, path, nullptr, nullptr);
        _vmObjectHandle h = nullptr;
        uint8_t exists = 0;
        krtest::thrownBy([&] { h = vmaoObjectOpenByPath(p, nullptr, vmObjectTypeUnknown, TRUE, &exists); });
        sfspStorePathFree(p);
        if (!h) return false;
        bool got = false;
        if (exists && vmaoReserve(h, vmReserveTypeRead, FALSE, 0, nullptr, nullptr, nullptr, nullptr)) {
            got = krtest::thrownBy([&] {
                      std::vector<uint8_t> security;
                      vmaoObjectPropertiesGet(h, &s->Properties, &security);
                  }) == 0;
            KRsfStorePath cache = nullptr;
            if (got && krtest::thrownBy([&] { cache = vmaoObjectDiskCachePathGet(h, nullptr); }) == 0) {
                s->HasCache = true;
                std::ifstream in(kr::fs::toOs(cache->Name), std::ios::binary);
                s->Data.assign(std::istreambuf_iterator<char>(in), {});
                sfspStorePathFree(cache);
            }
            vmaoRelease(h);
        }
        vmaoObjectClose(h);
        return got;
    }

    // Whether the store has no live object at `path`: none known, or its
    // current instance deleted (whoever holds it).
    static bool gone(const char16_t* path) {
        KRsfStorePath p = sfspStorePathCreate(NTSystemRooted, path, nullptr, nullptr);
        _vmObjectHandle h = nullptr;
        uint8_t exists = 0;
        krtest::thrownBy([&] { h = vmaoObjectOpenByPath(p, nullptr, vmObjectTypeUnknown, TRUE, &exists); });
        sfspStorePathFree(p);
        if (h) vmaoObjectClose(h);
        return !h || !exists;
    }

    std::unique_ptr<KrJnlFakeServer> device_;

private:
    static std::mutex& endedMutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<KRtmTaskIDStruct>& endedTasks() {
        static std::vector<KRtmTaskIDStruct> v;
        return v;
    }
    static void taskEnded(KRtmTaskID id) {
        std::lock_guard lock(endedMutex());
        endedTasks().push_back(*id);
    }
    static bool ended(const KRtmTaskIDStruct& id) {
        std::lock_guard lock(endedMutex());
        for (const KRtmTaskIDStruct& e : endedTasks())
            if (std::memcmp(&e, &id, sizeof id) == 0) return true;
        return false;
    }

    bool managersUp_ = false, ntUp_ = false, hxUp_ = false;
    std::vector<tmtest::Job> jobs_;
    std::vector<Pair> pairs_;
};
