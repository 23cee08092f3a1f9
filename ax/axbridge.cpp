/*
 * Turns library callbacks into events fired on the system control, by posting small functions that
 * run there later. Plain numbers go through post, while a server or pair is wrapped in an object
 * built only when the event fires. The log-on question is the one callback that waits for its
 * event, and it then settles the server's credentials record itself.
 */
#include "axbridge.h"

#include <QThread>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "axdispatch.h"
#include "axpair.h"
#include "axserver.h"
#include "axstate.h"
#include "ob/observer.h"

using namespace ax;

namespace {

void post(int32_t dispid, QVariantList args) {
    axPostToSystemControl([dispid, args](QObject* sys) { axFire(sys, dispid, args); });
}

// Fires an event with a server object that lives only for the event.
void fireWithServer(QObject* sys, int32_t dispid, CObServer* server) {
    // The wrapper is a local object, gone once axFire returns, so a handler must not keep the
    // pointer it receives.
    CAxServer object(server);
    axFire(sys, dispid, {QVariant::fromValue<QObject*>(&object)});
}

// Ends the wait of the asking thread when the queued question has run or
// was dropped with its control.
struct Asked {
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
};
// Its destructor is the signal. Copying is forbidden so that done is set once, when the last
// shared_ptr to it goes, whether the queued function ran or was discarded.
struct AskedDone {
    explicit AskedDone(std::shared_ptr<Asked> a) : asked(std::move(a)) {}
    AskedDone(const AskedDone&) = delete;
    AskedDone& operator=(const AskedDone&) = delete;
    std::shared_ptr<Asked> asked;
    ~AskedDone() {
        std::lock_guard g(asked->lock);
        asked->done = true;
        asked->cv.notify_all();
    }
};

} // namespace

void axBridgeStateChange(uintptr_t, CObServer* server) {
    // The pointer is queued, not a copy of the server, so the server must still exist when the
    // event fires.
    axPostToSystemControl([server](QObject* sys) { fireWithServer(sys, 3, server); });
}

void axBridgePairChanged(uintptr_t, CObPlatformPair* pair) {
    axPostToSystemControl([pair](QObject* sys) {
        CAxPlatformPair object(pair);
        axFire(sys, 5, {QVariant::fromValue<QObject*>(&object)});
    });
}

void axBridgeCredentials(uintptr_t, CObServer* server) {
    QObject* sys = axCurrentSystemControl();
    // Queueing and waiting on this thread would block the very thread that has to run the event.
    if (sys && QThread::currentThread() == sys->thread()) {
        fireWithServer(sys, 4, server);
    } else if (sys) {
        auto asked = std::make_shared<Asked>();
        {
            // The inner scope drops this thread's own reference. Without it the destructor could
            // not run before the wait below, which would never end.
            auto done = std::make_shared<AskedDone>(asked);
            axPostToSystemControl([server, done](QObject* s) { fireWithServer(s, 4, server); });
        }
        std::unique_lock g(asked->lock);
        // The predicate also covers an event that finished before the wait began.
        asked->cv.wait(g, [&] { return asked->done; });
    }
    OBCredentialsInformationStruct* record = server->GetPtrCredentialsInformation();
    // Reached on every path, including the one with no control at all.
    if (record->Waiting) {
        record->Result = 0;
        server->CredentialsGo();
    }
}

void axBridgeFiles(uintptr_t, uint32_t count) {
    if (count != 0)
        post(7, {int(count)});
}

void axBridgeVersions(uintptr_t, uint32_t count, const uint32_t* times) {
    if (count == 0 || !times)
        return;
    // The caller's array may be gone by the time the queued function runs, so the times are copied
    // first.
    std::vector<uint32_t> copy(times, times + count);
    axPostToSystemControl([copy](QObject* sys) {
        for (uint32_t t : copy)
            axFire(sys, 8, {t == 0xFFFFFFFFu ? -1.0 : axDateFromTime(int64_t(t))});
    });
}

void axBridgeReport(uintptr_t, CObServer*, int done) { post(9, {done != 0}); }

void axBridgeSlotScan(uintptr_t, CObServer*, uint32_t scanned, uint32_t total) {
    post(10, {int(scanned), int(total)});
}

void axBridgeRestoreProgress(uintptr_t, CObServer*, uint16_t tape, uint32_t stage) {
    // The stage travels as a 16-bit value, so only its low 16 bits arrive: 0x10001 becomes 1.
    post(13, {int(tape), QVariant::fromValue(short(stage))});
}

void axBridgeRestoreComplete(uintptr_t, CObServer*, int success) { post(12, {success != 0}); }

void axBridgeRecoveryState(uintptr_t, CObServer*, uint32_t state) {
    post(11, {QVariant::fromValue(short(state))});
}

void axBridgeLibrariesPaused(uintptr_t) { post(6, {}); }

void axBridgeLibrariesResumed(uintptr_t) { post(14, {}); }
