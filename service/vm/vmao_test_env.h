// Test support for Holdfast objects: the catalog, the Holdfast manager and
// the disk cache started under a fresh root (the disk monitor's volume
// given by the test), objects opened by path, and a recorder of callbacks.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/gs/gsdm_internal.h"
#include "platform/text/krtext.h"
#include "service/cm/cm_test_env.h"
#include "service/dc/dc.h"
#include "service/vm/vmao.h"
#include "service/vm/vmao_internal.h"

namespace vmtest {

// Records who was called back on which thread.
struct Calls {
    // Guards seen, since callbacks can arrive on several threads.
    std::mutex m;
    std::condition_variable cv;
    // Read it without the lock only when no callback can be running, for example after joining the
    // releasing thread.
    std::vector<std::string> seen;
    void add(const std::string& s) {
        std::lock_guard lock(m);
        seen.push_back(s);
        cv.notify_all();
    }
    // Waits up to 10 seconds for n entries in total, not n further ones; entries recorded earlier
    // count. False means that the time ran out.
    bool waitFor(size_t n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= n; });
    }
};

// For n 3, r 7 and type 2 the entry is "3/7 2".
inline void notifyCB(void* context, uint32_t n, uint32_t r, KRtmTaskID, vmObjectNotifyType type) {
    static_cast<Calls*>(context)->add(kr::toOs(kr::format(u"%d/%d %d", n, r, type)));
}

}  // namespace vmtest

class VmObjects : public CmTest {
protected:
    bool withHoldfast() override { return true; }
    void SetUp() override {
        // Reports a fixed volume, 4096 * 2^20 bytes or 4 GiB, half of it free, whatever the real
        // disk holds. It has to be in place before the services start.
        _gsdmSpaceSourceSet([](std::u16string_view, gsdmSpace& s) {
            s.BytesPerCluster = 4096;
            s.TotalClusters = 1u << 20;
            s.FreeClusters = 1u << 19;
            return 0;
        });
        CmTest::SetUp();
        ASSERT_EQ(cmtest::thrownBy([] { dcInitialize(); }), 0u);
    }
    void TearDown() override {
        // Handles go before the cache and the manager do. A test may have closed some itself,
        // hence the check.
        for (_vmObjectHandle h : open_)
            if (vmaoHandleLive(h)) vmaoObjectClose(h);
        dcDeinitialize();
        CmTest::TearDown();
        _gsdmSpaceSourceSet({});
    }
    // A throw fails the test without ending it; null is then returned and kept in open_.
    _vmObjectHandle open(const char16_t* path, vmObjectType type = vmObjectTypeOrdinary, uint8_t* exists = nullptr) {
        KRsfStorePath p = sfspStorePathCreate(NTSystemRooted, path, nullptr, nullptr);
        _vmObjectHandle h = nullptr;
        const uint32_t code = cmtest::thrownBy([&] { h = vmaoObjectOpenByPath(p, nullptr, type, FALSE, exists); });
        sfspStorePathFree(p);
        EXPECT_EQ(code, 0u) << kr::toOs(path);
        open_.push_back(h);
        return h;
    }
    // A file of the store with its data in a disk-cache slot; its slot.
    __dcCacheSlot cachedFile(const char16_t* path, const std::string& data) {
        _vmObjectHandle h = open(path);
        EXPECT_TRUE(vmaoReserve(h, vmReserveTypeModify, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
        KRsfPropertiesPackage p{};
        p.Attributes = 0x20;
        p.DefaultStreamSize = int64_t(data.size());
        p.LastWrittenTime.dwLowDateTime = 1234;
        vmaoObjectDataSet(h, &p, "SD", 2);
        // Asking for the path under Modify allocates the slot that the next line reads.
        sfspStorePathFree(vmaoObjectDiskCachePathGet(h, nullptr));
        const __dcCacheSlot slot = vmaoObjectCacheSlotPathGet(h, nullptr);
        const int fd = dcCacheSlotFileOpen(slot, O_WRONLY | O_CREAT | O_TRUNC);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size()));
        ::close(fd);
        // Just the reservation ends here; the handle stays in open_ until TearDown.
        vmaoRelease(h);
        return slot;
    }
    static uint32_t queueSize(_vmObjectHandle h) {
        std::lock_guard lock(h->Object->Mutex);
        return uint32_t(h->Object->ReserveQueue.size());
    }
    std::vector<_vmObjectHandle> open_;
};

