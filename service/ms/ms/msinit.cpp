// The media-services state and the rows "ms" and "ms2": start-up and
// shut-down in their designed steps and order, the counters, the report
// text buffer and the settings that decide whether media services run.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pii.h"
#include "base/pi/pit.h"
#include "base/prf/prf.h"
#include "service/ds/dm/dsdm.h"
#include "service/ec/sm/ecsm.h"
#include "service/im/imglobal.h"
#include "service/ms/ms/ms.h"
#include "service/ms/ms/ms_internal.h"
#include "service/ms/jb/msjb.h"
#include "service/ms/tm/mstm.h"
#include "service/ms/ms/msms.h"
#include "service/ms/s/mss.h"
#include "service/ws/wsreg.h"

namespace {

// The one state record of media services. msInitialize publishes it before the parts are started,
// stateRelease takes it back just before deleting it, and code reaches it through msGlobalGet or
// msGlobalFind.
std::atomic<_msMigrationHandle> published{nullptr};
// One start-up or shut-down at a time (the running mark), and what has run.
std::atomic<bool> running{false};
// Set once msInitialize has finished. msInitialize2 does nothing for the storage parts without it,
// and the shut-down clears both marks so that both rows can run again.
std::atomic<bool> initialised{false};
std::atomic<bool> ms2Done{false};

constexpr uint32_t kLoadCountDefault = 500;
constexpr int32_t kScreenSizeDefault = 16384;

// Waits in steps of 10 ms until the mark is free. A failed exchange writes the value it found into
// expected, so it is put back to false before the next try. The mark is not recursive: a start-up
// that fails must clear it before calling msDeinitialize, which takes it itself.
void runningTake() {
    bool expected = false;
    while (!running.compare_exchange_weak(expected, true)) {
        expected = false;
        pitDelay(10);
    }
}
void runningClear() { running.store(false); }

// Zero or a negative setting falls back to 16384, because reportTextPutLocked divides by this
// value.
uint32_t screenSizeRead() {
    const int32_t size = piiProfileIntGet(u"MS REPORTS", u"ScreenSize", kScreenSizeDefault);
    return size > 0 ? uint32_t(size) : uint32_t(kScreenSizeDefault);
}

void countersTake(_msMigrationHandle g) {
    struct Row {
        uint32_t id;
        uint32_t* __msMigrationStruct::*field;
    };
    static const Row rows[] = {
        {401, &__msMigrationStruct::KBWriteCounterOn},    {402, &__msMigrationStruct::KBReadCounter},
        {403, &__msMigrationStruct::ObjWriteCounterOn},   {404, &__msMigrationStruct::ObjReadCounter},
        {405, &__msMigrationStruct::WTWaitTicksOn},       {406, &__msMigrationStruct::RTWaitTicsOn},
        {407, &__msMigrationStruct::WTWriteTicsOn},       {408, &__msMigrationStruct::WTUpdateTics},
        {409, &__msMigrationStruct::RTReadTics},          {410, &__msMigrationStruct::RTFormatTics},
        {411, &__msMigrationStruct::WTMoveTics},          {412, &__msMigrationStruct::WTFormatTics},
        {413, &__msMigrationStruct::FreeBuffsOn},         {414, &__msMigrationStruct::FullBuffsOn},
        {415, &__msMigrationStruct::ReadMode},            {416, &__msMigrationStruct::ReadSetupTicks},
        {417, &__msMigrationStruct::ReadSeekTicks},       {418, &__msMigrationStruct::ReadProcessFuncTicks},
        {419, &__msMigrationStruct::ReadNextBuffTicks},   {420, &__msMigrationStruct::KBWriteCounterOff},
        {421, &__msMigrationStruct::ObjWriteCounterOff},  {422, &__msMigrationStruct::WTWaitTicksOff},
        {423, &__msMigrationStruct::RTWaitTicsOff},       {424, &__msMigrationStruct::WTWriteTicsOff},
        {425, &__msMigrationStruct::FreeBuffsOff},        {426, &__msMigrationStruct::FullBuffsOff},
    };
    // Each row pairs a counter id with the pointer member that receives it. ReadMode is written
    // through its pointer, so the reset has to follow the loop.
    for (const Row& r : rows) g->*r.field = prfGetCtr32(r.id, 0);
    *g->ReadMode = 0;
}

// Every drive of every jukebox set ShutDown, each held exclusively for the
// moment it takes. The media-services mutex is not held while a drive is
// waited for: the service thread that holds it takes the mutex on its way
// out. The lists no longer change once ShutDown is set.
void drivesStop(_msMigrationHandle g) {
    std::vector<_msDevHandle> drives;
    {
        msMutexGuard lock(g);
        // A start-up that failed early can leave the state without a jukebox list; there is then
        // no drive to stop.
        if (!g->HeadJBList) return;
        for (auto& jukebox : *g->HeadJBList)
            if (jukebox->DeviceList)
                for (auto& drive : *jukebox->DeviceList) drives.push_back(drive.get());
    }
    for (_msDevHandle drive : drives) {
        // Repeats until the reservation is granted, so the shut-down lasts as long as another
        // holder keeps the drive.
        while (!_msObjectReserve(drive->ResHandle, _msResTypeShutDown, TRUE)) {
        }
        {
            std::lock_guard access(drive->HandleAccess);
            drive->RunMode = _msDevRunModeShutDown;
        }
        _msObjectRelease(drive->ResHandle);
    }
}

// Steps 3 to 6 of the shut-down: everything the state holds, then the state.
void stateRelease(_msMigrationHandle g) {
    {
        // The exclusive lock waits for a reader that still holds the text through msReportTextLock
        // before the buffer is freed.
        std::unique_lock text(g->ScreenTextLock);
        g->UserScreenText.reset();
        g->UserScreenSize = 0;
        g->UserScreenUsed = 0;
    }
    // The drives are told to stop before the threads are waited for, and the jukebox records are
    // freed only after both waits, in _msmsMediaSupportEnd.
    drivesStop(g);
    msjbThreadsWait();
    mstmThreadsWait();
    // Failure mode of the database does not stop the release; any other error leaves this function
    // and reaches the CATCH of msDeinitialize.
    TRY {
        mssDSSIDeinitialize();
    } CATCH {
        if (CATCH_CODE != dsdmErrorFailureMode) THROW_LAST;
    } END
    msqDeinitialize();
    _msmsMediaSupportEnd(g);
    for (__piciScreenHandle* screen : {&g->ErrorScreen, &g->InfoScreen, &g->QueueScreen, &g->UserQueueScreen}) {
        if (*screen) piciScreenDestroy(*screen);
        *screen = nullptr;
    }
    // Unpublished before the delete, so that msGlobalFind gives null and not a pointer to freed
    // memory.
    msGlobalSet(nullptr);
    delete g;
}

}  // namespace

namespace ms {

// Gives the default when the read throws and also when the stored value is not exactly four bytes
// long.
uint32_t regU32(const char16_t* name, uint32_t defaultValue) {
    uint32_t value = defaultValue, size = sizeof value;
    TRY {
        wsRegValueGetDefault(imRegRootKeyNameGet(), name, &value, &size, &defaultValue, sizeof defaultValue);
    } CATCH {
        value = defaultValue;
    } END
    return size == sizeof value ? value : defaultValue;
}

// Cuts the text to size - 1 characters and fills the rest with zeros, so the field is terminated
// and nothing of a longer old text remains. With size 4, "ABCDE" becomes "ABC" and one zero.
void fieldCopy(char16_t* field, uint32_t size, std::u16string_view text) {
    if (size == 0) return;
    const std::size_t n = std::min<std::size_t>(text.size(), size - 1);
    std::copy_n(text.data(), n, field);
    std::fill(field + n, field + size, u'\0');
}

// The search stops at size, so a field filled to its last character without a terminator is read
// whole and not beyond. The view points into the field and lives no longer than it.
std::u16string_view fieldText(const char16_t* field, uint32_t size) {
    return std::u16string_view(field, std::find(field, field + size, u'\0') - field);
}

// The attachments are made before ecsmStatusSet. With unlessProtectPending, nothing is attached or
// raised while dsdmProtectPendingGet answers true.
void statusRaise(uint32_t code, uint32_t line, const char16_t* module, bool unlessProtectPending) {
    if (unlessProtectPending && dsdmProtectPendingGet()) return;
    gseaAttachNumber(KRgseaLineNumber, line);
    gseaAttachText(KRgseaModuleName, module);
    ecsmStatusSet(nullptr, code, TRUE);
}

}  // namespace ms

// Throws where msGlobalFind returns null; the argument is not used.
_msMigrationHandle msGlobalGet(const void*) {
    _msMigrationHandle g = published.load();
    if (!g) THROW(msErrorNotInitialized);
    return g;
}

_msMigrationHandle msGlobalFind() { return published.load(); }

void msGlobalSet(_msMigrationHandle state) { published.store(state); }

void msMutexWait(_msMigrationHandle state) { state->HandleMutex.lock(); }
void msMutexSignal(_msMigrationHandle state) { state->HandleMutex.unlock(); }

BOOLEAN msDRModeGet() { return (imRunModeGet() & imRunModeDisasterRecovery) ? TRUE : FALSE; }

BOOLEAN msAutoloadersUsed() {
    // The storage-server role is read in one place for every module.
    return msDRModeGet() || imStorageServerGet() ? TRUE : FALSE;
}

void msReportTextAppend(_msMigrationHandle state, const char16_t* text) {
    std::unique_lock lock(state->ScreenTextLock);
    ms::reportTextPutLocked(state, text ? text : u"");
}

// The caller holds ScreenTextLock exclusively, since the buffer may be replaced here.
void ms::reportTextPutLocked(_msMigrationHandle state, std::u16string_view t) {
    const uint32_t length = uint32_t(t.size());
    // Equality also grows the buffer, which keeps one place for the terminator. With 16384 in size
    // and 16380 used, 3 characters fit and 4 do not. The sum is made in 64 bits so that it cannot
    // wrap.
    if (uint64_t(length) + state->UserScreenUsed >= state->UserScreenSize) {
        const uint32_t step = screenSizeRead();
        // Whole steps, and more than length + 1 characters. With a step of 16384, a text of 4 adds
        // one step and a text of 16383 adds two.
        const uint32_t grow = step * ((step + length + 1) / step);
        auto bigger = std::make_unique<char16_t[]>(std::size_t(state->UserScreenSize) + grow);
        if (state->UserScreenText) std::copy_n(state->UserScreenText.get(), state->UserScreenUsed, bigger.get());
        state->UserScreenText = std::move(bigger);
        state->UserScreenSize += grow;
    }
    std::copy_n(t.data(), length, state->UserScreenText.get() + state->UserScreenUsed);
    state->UserScreenUsed += length;
    // The terminator is not counted in UserScreenUsed, so the next text overwrites it.
    state->UserScreenText[state->UserScreenUsed] = 0;
}

// Returns with the shared lock held; the pointer is valid until msReportTextUnlock, which the
// caller must call on the same thread.
const char16_t* msReportTextLock() {
    _msMigrationHandle g = msGlobalGet();
    g->ScreenTextLock.lock_shared();
    return g->UserScreenText ? g->UserScreenText.get() : u"";
}

void msReportTextUnlock() { msGlobalGet()->ScreenTextLock.unlock_shared(); }

void msInitialize() {
    runningTake();
    // The console answers for media services whether they run or not.
    if (!initialised.load()) msCommandRegister();
    if (!msAutoloadersUsed() || initialised.load()) {
        runningClear();
        return;
    }
    auto* g = new __msMigrationStruct();
    // Published first because routines called below may fetch the state through msGlobalGet.
    msGlobalSet(g);
    mstmTapeRunningStatusSourceSet(&g->ScreenTextLock, &g->TapeActionsList);
    // On an error msDeinitialize releases what was built so far, and then the error goes on to the
    // caller.
    TRY {
        countersTake(g);
        g->LoadCount = ms::regU32(u"LoadCount", kLoadCountDefault);
        _msmsMediaSupportInit(g);
        msTestInit();
        msjbCommandRegister();
        {
            msMutexGuard lock(g);
            msqInitialize();
        }
        {
            std::unique_lock text(g->ScreenTextLock);
            g->UserScreenSize = screenSizeRead();
            g->UserScreenUsed = 0;
            g->UserScreenText = std::make_unique<char16_t[]>(g->UserScreenSize);
        }
        msErrorScreenControl(TRUE, FALSE, FALSE, nullptr);
        msInfoScreenControl(TRUE, FALSE, FALSE, nullptr);
        msQueueScreenControl(TRUE, FALSE, FALSE);
    } CATCH {
        runningClear();
        msDeinitialize();
        THROW_LAST;
    } END
    initialised.store(true);
    runningClear();
}

void msInitialize2() {
    runningTake();
    // Applied even when media services do not run; an error here does not stop the start-up.
    if (!msDRModeGet()) {
        TRY {
            mstmRotationSettingsApply();
        } CATCH {
        } END
    }
    if (msAutoloadersUsed() && initialised.load() && !ms2Done.load()) {
        // A failure here takes down the work of both rows, not only this one.
        TRY {
            mssDSSIInitialize();
            mssQMInitialize();
            mssCommandRegister();
            _mstmTapeSystemStatusThreadFunc(nullptr);
        } CATCH {
            runningClear();
            msDeinitialize();
            THROW_LAST;
        } END
        ms2Done.store(true);
    }
    runningClear();
}

void msDeinitialize() {
    runningTake();
    _msMigrationHandle g = msGlobalFind();
    // Nothing to do without a state, or when its shut-down has already begun.
    if (!g || g->ShutDown.load()) {
        runningClear();
        return;
    }
    // Set before the waits below, since drivesStop relies on the jukebox and drive lists no longer
    // changing.
    g->ShutDown.store(TRUE);
    while (g->InAlertHandler.load()) pitDelay(10);
    mstmStatusWorkStop();
    // The queue thread is asked to stop and polled every 10 ms until it clears its running mark.
    if (g->RunQueueThread.load()) {
        g->StopQueueThread.store(TRUE);
        while (g->RunQueueThread.load()) pitDelay(10);
    }
    // The source points at the lock and the list inside the state, so it is withdrawn before the
    // state is deleted.
    mstmTapeRunningStatusSourceSet(nullptr, nullptr);
    TRY {
        stateRelease(g);
    } CATCH {
        initialised.store(false);
        ms2Done.store(false);
        runningClear();
        THROW_LAST;
    } END
    initialised.store(false);
    ms2Done.store(false);
    runningClear();
}
