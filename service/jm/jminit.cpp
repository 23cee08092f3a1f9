// The journal manager's start-up and shutdown: the module record, the
// journal folders (emptied at every start), the disk water marks and the
// disk checks, the build number, the journal threads and the procedures
// that the management program's dispatcher reaches.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <memory>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "base/prf/prf.h"
#include "service/cs/csprocs.h"
#include "platform/fs/krfs.h"
#include "platform/registry/krregistry.h"
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"
#include "service/cs/cs.h"
#include "service/cs/csffx.h"
#include "service/im/im.h"
#include "service/im/imglobal.h"
#include "service/jm/jm_internal.h"
#include "service/store/sc/scplay.h"
#include "service/tm/tmpeer.h"
#include "service/ws/wsreg.h"

static_assert(std::endian::native == std::endian::little, "journal headers are read in place");

// The one record that this module and its threads share. jmInitialize overwrites it as a whole and
// teardown sets its pointers back to null, so none of the journal threads may be running when it
// is reset.
_jmGlobalsStruct _jmGlobals{};

namespace {

using namespace jmi;

// Null means that diskSpaceGet asks the file system. It lies outside _jmGlobals, so a query set
// before jmInitialize survives the reset there and also decides the water marks.
jmi::DiskSpace (*diskQuery)() = nullptr;

// The journal root: the registry value JournalRoot in canonical form,
// else $KR_ROOT/journal; with its trailing backslash. A value that is no
// text is refused as such (its bytes read as a path would name a folder
// on no volume).
std::u16string journalRootGet() {
    char16_t buffer[260] = {};
    // One character less than the buffer is offered, 518 of its 520 bytes, so that a value filling
    // the whole offer still leaves room for the terminator set below.
    uint32_t size = sizeof buffer - sizeof(char16_t);
    // Any failure of the read, not just a missing value, ends in the default folder.
    bool found = true;
    TRY {
        wsRegValueGet(imRootKeyNameGet(), imValueJournalRoot, buffer, &size);
    } CATCH {
        found = false;
    } END
    kr::reg::Value stored;
    // The first read hands back no type, so the value is read again for it. Only text types may go
    // on to be used as a path.
    if (found && kr::reg::Hive(kr::reg::Root::LocalMachine).getValue(imRootKeyNameGet(), imValueJournalRoot, stored) ==
                     kr::reg::Status::Ok &&
        stored.type != kr::reg::Type::Sz && stored.type != kr::reg::Type::ExpandSz) {
        gseaAttachText(KRgseaRegistryValue, imValueJournalRoot);
        THROW(wsErrorValueType);
    }
    buffer[std::size(buffer) - 1] = 0;
    // An empty value counts as no value: it too gives the default folder.
    std::u16string root = found && buffer[0] ? kr::fs::canonical(buffer) : kr::fs::fromOs(kr::rootSub("journal"));
    // The callers append "Outbound" and "Inbound" directly, so the root has to end in a backslash.
    if (root.empty() || root.back() != u'\\') root += u'\\';
    return root;
}

// Attaches the folder's name before throwing, so that the error tells which of the folders failed.
// It does not return, which lets folderPrepare carry on after each check with a descriptor it
// knows to be valid.
[[noreturn]] void folderFail(const std::u16string& folder) {
    gseaAttachText(KRgseaPathName, folder);
    THROW(jmErrorFolder);
}

// Opens a journal folder without following a link in its place, creating
// it (mode 0700) when it is missing, and deletes the regular files
// directly in it. Anything else in it is left alone.
void folderPrepare(const std::u16string& folder) {
    const std::string os = kr::fs::toOs(folder);
    // The descriptor pins the folder: the later checks and deletions go through it and not through
    // the path, so a rename in the meantime cannot redirect them. O_NOFOLLOW covers the last path
    // component only.
    int fd = ::open(os.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Only a missing folder is created. A link or a plain file in its place gives another error
    // and fails below.
    if (fd < 0 && errno == ENOENT) {
        // EEXIST is accepted because something else may have created the name since the first
        // open. The second open, with the same flags, then judges what is there.
        if (::mkdir(os.c_str(), 0700) != 0 && errno != EEXIST) folderFail(folder);
        fd = ::open(os.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) folderFail(folder);
    ::fchmod(fd, 0700);
    // The result of fchmod is not looked at; this check decides instead. The open proved read
    // access only, while journals must also be created and deleted here. AT_EACCESS tests the
    // effective user, the one that file operations run as.
    if (::faccessat(fd, ".", R_OK | W_OK | X_OK, AT_EACCESS) != 0) {
        ::close(fd);
        folderFail(folder);
    }
    // A directory stream takes over its descriptor and closedir closes it. The stream therefore
    // gets a duplicate, and fd stays usable for fstatat and unlinkat.
    const int walk = ::dup(fd);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(walk >= 0 ? ::fdopendir(walk) : nullptr, ::closedir);
    // When fdopendir fails it has not taken the duplicate over, so it is closed here.
    if (!dir && walk >= 0) ::close(walk);
    while (dir) {
        const dirent* e = ::readdir(dir.get());
        if (!e) break;
        struct stat st {};
        // The entry itself is examined, not what a link points to, so a link to a regular file
        // stays. The same test passes over subfolders and the entries "." and "..".
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            ::unlinkat(fd, e->d_name, 0);
    }
    ::close(fd);
}

// "C:\" of the journal root; a root under no volume has no colon.
void diskPathSet() {
    _jmGlobalsStruct& g = _jmGlobals;
    const std::u16string_view path(g.JournalPath);
    const auto colon = path.find(u':');
    if (colon == std::u16string_view::npos) {
        pitBreakpoint(pitBreakpointNoStackTrace);
        gseaAttachText(KRgseaPathName, path);
        THROW(jmErrorNoDrive);
    }
    // For "C:\Data\journal\" the colon is at 1, so the first two characters, "C:", are kept and
    // the backslash makes "C:\".
    kr::u16copy(g.JournalDiskPath, std::size(g.JournalDiskPath), std::u16string(path.substr(0, colon + 1)) + u"\\");
}

// major * 10000 + minor * 100 + patch of the kernel release.
uint32_t buildNumberGet() {
    utsname u{};
    unsigned major = 0, minor = 0, patch = 0;
    // Two numbers are enough; a release without a patch number leaves patch at 0. Text after the
    // numbers is ignored: "5.15.0-91-generic" gives 51500 and "6.1" gives 60100.
    if (::uname(&u) != 0 || std::sscanf(u.release, "%u.%u.%u", &major, &minor, &patch) < 2) {
        pitBreakpoint(pitBreakpointNoStackTrace);
        THROW(jmErrorVersionQuery);
    }
    return major * 10000 + minor * 100 + patch;
}

// Returns only when the three counts of active threads are zero, so teardown can then free what
// the threads use. There is no time limit: a thread that does not leave its loop holds the
// shutdown up.
void threadsStop() {
    _jmGlobalsStruct& g = _jmGlobals;
    // Set before any of the wake-ups below, so that a thread they wake already finds the flag.
    at(g.ShuttingDown).store(TRUE);
    // The list and the event may still be null when start-up failed early.
    if (g.InboundPolicyList) {
        void* none = nullptr;
        // The record holds a null specification: it stands for no task and is there to wake the
        // process threads that wait on this list.
        gslListAdd(g.InboundPolicyList, gslPositionEnd, &none, sizeof none);
    }
    if (g.MonitorThreadEvent) pismEventSet(g.MonitorThreadEvent);
    journalWatchRenew();
    while (at(g.JournalMonitorThreadsActive).load() != 0) pitDelay(g.JournalTestThreadDelay);
    while (at(g.JournalWatchThreadsActive).load() != 0) pitDelay(g.JournalTestThreadDelay);
    while (at(g.JournalProcessThreadsActive).load() != 0) pitDelay(g.JournalTestThreadDelay);
}

// The bodies of procedures 2030, 2031, 2061, 2125, 2135 and 2136, which the
// dispatcher reaches through the module entries.
// The routines of the journal manager that the stores' common play calls.
void storeHooksSet(bool on) {
    // Static, because the address is handed out and must stay valid after this function returns.
    static const scJournalHooksStruct hooks{jmJournalObjectFindFirst, jmJournalObjectFindNext, jmEntryTimeToDateTime};
    scJournalHooksSet(on ? &hooks : nullptr);
}

// Teardown clears these entries before it stops the threads and frees the lists, so the dispatcher
// no longer finds the bodies while their data goes away.
void procedureBodiesSet(bool on) {
    csModuleEntries._jmJournalXmitPause_s = on ? _jmJournalXmitPause_s : nullptr;
    csModuleEntries._jmJournalXmitResume_s = on ? _jmJournalXmitResume_s : nullptr;
    csModuleEntries._jmJournalXmitPauseReason_s = on ? _jmJournalXmitPauseReason_s : nullptr;
    csModuleEntries._jmRemoteUptimeGet_s = on ? _jmRemoteUptimeGet_s : nullptr;
    csModuleEntries._jmJobStateUpdate_s = on ? _jmJobStateUpdate_s : nullptr;
    csModuleEntries._jmJournalXmitResume1_s = on ? _jmJournalXmitResume1_s : nullptr;
}

// The file-transfer channel both ways: the transmit side's entry points
// for the journals this server sends, and the inbound notices of the
// journals it receives.
void fileTransferSet(bool on) {
    // A task whose halves both run here has no partner session: nothing of
    // it is queued on a channel, so there is nothing to hold or release.
    static const jmFileTransferHooks transmit{
        csFilePartialTransmitBegin, csFilePartialTransmitSend, csFilePartialTransmitEnd, csFileCancel,
        [](KRcsHandle s, const KRtmTaskIDStruct* task, uint32_t flags) {
            if (s) csFileTaskPause(s, task, flags);
        },
        [](KRcsHandle s, const KRtmTaskIDStruct* task, uint32_t flags) {
            if (s) csFileTaskResume(s, task, flags);
        }};
    jmFileTransferHooksSet(on ? &transmit : nullptr);
    csHooks.jmJournalSentNotify = on ? jmJournalSentNotify : nullptr;
    csHooks.jmJournalBytesSentNotify = on ? jmJournalBytesSentNotify : nullptr;
    csHooks.jmSyncBytesSentNotify = on ? jmSyncBytesSentNotify : nullptr;
    csHooks.jmInboundJournalPathGet = on ? jmInboundJournalPathGet : nullptr;
    csHooks.jmJournalInboundBeginRemote = on ? jmJournalInboundBeginRemote : nullptr;
    csHooks.jmJournalPartialReceiveNotify = on ? jmJournalPartialReceiveNotify : nullptr;
    csHooks.jmJournalEndNotify = on ? jmJournalEndNotify : nullptr;
    csHooks.jmJournalCancelNotify = on ? jmJournalCancelNotify : nullptr;
}

// Skips a null field and clears the field after freeing it. This lets teardown run after a
// start-up that stopped halfway, and run twice without freeing anything twice.
template <class T, class F>
void release(T& field, F free) {
    if (field) free(field);
    field = nullptr;
}

// Releases whatever start-up made, in the reverse order.
void teardown() {
    // Serves both jmDeinitialize and a failed jmInitialize, so each step must cope with objects
    // that were never made. The ways in from outside are closed first, then the threads end, and
    // only then are the events, lists and mutexes released.
    _jmGlobalsStruct& g = _jmGlobals;
    procedureBodiesSet(false);
    fileTransferSet(false);
    threadsStop();
    retirerStop();
    storeHooksSet(false);
    // Must come after threadsStop, which signals this event to wake the monitor thread.
    release(g.MonitorThreadEvent, pismEventClose);
    // The journals go while their list and its mutex still exist; the next two lines release
    // those.
    if (g.JournalList) journalListDestroy();
    release(g.JournalList, gslListDestroy);
    release(g.JournalListMutex, pismMutexClose);
    release(g.NextJournalNumberMutex, pismMutexClose);
    release(g.HXStorePauseList, gslListDestroy);
    release(g.HXStorePauseListMutex, pismMutexClose);
    release(g.OutboundPolicyListMutex, pismMutexClose);
    release(g.OutboundPolicyList, gslListDestroy);
    release(g.InboundPolicyListMutex, pismMutexClose);
    release(g.InboundPolicyList, gslListDestroy);
    release(g.ScriptJobPauseMutex, pismMutexClose);
    release(g.InboundOutboundSharedMutex, pismMutexClose);
    // Last, so that messages from the steps above still have a screen.
    release(g.JournalScreen, piciScreenDestroy);
}

}  // namespace

namespace jmi {

// Prints a caught error, with the details attached to the thread, on the journal screen and
// returns. A caller that must still fail rethrows it, as jmInitialize does.
void eat(const char16_t* text, uint32_t code) {
    gseaErrorStringPrint(text, code, gseaThreadEASInfoGet(), _jmGlobals.JournalScreen);
}

// The inverse of memoryOf: steps back from the embedded member to the start of its specification.
// With the member at offset 400, address 1400 gives 1000. It is valid only for memory that lies
// inside a specification, not for a copy.
__tmpmPolicySpec specOf(_jmPolicySpecMemory* memory) {
    constexpr std::size_t offset = offsetof(__tmpmPolicySpecStruct, ComponentMemory.Replication.JournalMemory);
    return reinterpret_cast<__tmpmPolicySpec>(reinterpret_cast<char*>(memory) - offset);
}

_jmPolicySpecMemory* memoryOf(__tmpmPolicySpec spec) { return &spec->ComponentMemory.Replication.JournalMemory; }

KRcsHandle partnerOf(__tmpmPolicySpec spec) { return tmpmPartnerGet(spec); }

BOOLEAN selfReplication(__tmpmPolicySpec spec) { return spec->TaskParams.U.Replication.SelfReplication; }

KRtmTaskIDStruct flipped(const KRtmTaskIDStruct& task) { return tmTaskIDFlipped(task); }

// Only the task part is flipped; the journal keeps its number on both sides.
__jmJournalID flipped(const __jmJournalID& journal) { return {flipped(journal.Task), journal.JournalNumber}; }

void diskQuerySet(DiskSpace (*query)()) { diskQuery = query; }

DiskSpace diskSpaceGet() {
    if (diskQuery) return diskQuery();
    struct statvfs s {};
    if (::statvfs(kr::fs::toOs(_jmGlobals.JournalPath).c_str(), &s) != 0) {
        // Saved at once, because the calls that follow may change errno.
        const uint32_t error = static_cast<uint32_t>(errno);
        pitBreakpoint(pitBreakpointNoStackTrace);
        gseaAttachNumber(KRgseaKRError, error);
        THROW(jmErrorDiskQuery);
    }
    // f_bavail counts the blocks open to unprivileged users, so blocks reserved for root count as
    // used in the water mark checks. Both counts are in units of f_frsize.
    return {uint64_t{s.f_blocks} * s.f_frsize, uint64_t{s.f_bavail} * s.f_frsize};
}

// The low mark lies below the high mark by the room of lowWaterJournals windows. With a total of
// 1000 MB, 4 windows of 50 MB, 90 percent and a maxInitialFreeSpace of 900 MB, the reserve is 200
// MB, the high mark 900 MB and the low mark 700 MB.
void waterMarksCompute(const DiskSpace& disk, uint32_t lowWaterJournals, uint32_t window, uint32_t highWaterPercent,
                       uint32_t maxInitialFreeSpace, uint64_t* highWater, uint64_t* lowWater) {
    // Widened before the multiplication, as the product may not fit in 32 bits.
    const uint64_t reserve = uint64_t{lowWaterJournals} * window;
    uint64_t high = disk.Total * highWaterPercent / 100;
    // On a large disk the journals leave MaxInitialFreeSpace free rather
    // than the rest of the percentage.
    if (disk.Total > reserve + maxInitialFreeSpace) high = std::min(high, disk.Total - maxInitialFreeSpace);
    // Equality is refused as well: the low mark would be 0, no usage is below 0, and a pause could
    // never end. A smaller high mark would make the subtraction wrap around. The outputs stay
    // untouched when this throws.
    if (high <= reserve) {
        gseaAttachNumber(KRgseaMegabytesFree, static_cast<uint32_t>(disk.Free >> 20));
        gseaAttachNumber(KRgseaMegabytesRequired, static_cast<uint32_t>(reserve >> 20));
        THROW(jmErrorDiskTooSmall);
    }
    *highWater = high;
    *lowWater = high - reserve;
}

// With the marks at 4 GB and 3 GB, 5 GB used is above the high mark and 1 GB is below the low one.
// At 3.5 GB both this function and __jmDiskBelowLowWater return FALSE, so a pause neither starts
// nor ends there and does not flicker around a single limit.
BOOLEAN __jmDiskAboveHighWater() {
    const DiskSpace d = diskSpaceGet();
    // The min keeps the used amount at 0, instead of wrapping, if more is reported free than the
    // total.
    return d.Total - std::min(d.Total, d.Free) >= _jmGlobals.DiskHighWaterBytes ? TRUE : FALSE;
}

BOOLEAN __jmDiskBelowLowWater() {
    const DiskSpace d = diskSpaceGet();
    return d.Total - std::min(d.Total, d.Free) < _jmGlobals.DiskLowWaterBytes ? TRUE : FALSE;
}

void diskFullInfoAttach() {
    char16_t host[128] = {};
    csHostNameGet(host);
    gseaAttachText(KRgseaServerName, host);
    const std::u16string_view disk(_jmGlobals.JournalDiskPath);
    // Drops the backslash: "C:\" is reported as "C:".
    gseaAttachText(KRgseaDriveName, disk.substr(0, disk.find(u'\\')));
}

void __jmDiskSpaceErrorInfoAttach() {
    diskFullInfoAttach();
    gseaAttachNumber(KRgseaKRError, jmErrorDiskFull);
}

// With wait set, the new thread gets the address of a local flag, so this function must not return
// before the flag is set. The wait has no limit. Without wait no flag is passed and the call
// returns at once.
void threadStart(void (*routine)(void*), const char16_t* name, uint32_t stackSize, bool wait) {
    BOOLEAN started = FALSE;
    pitThreadBegin(routine, stackSize, wait ? &started : nullptr, name);
    while (wait && !at(started).load()) pitDelay(_jmGlobals.JournalTestThreadDelay);
}

}  // namespace jmi

void jmInitialize() {
    _jmGlobalsStruct& g = _jmGlobals;
    // Discards all earlier values and pointers without freeing them, so a previous start must have
    // been ended by jmDeinitialize.
    g = _jmGlobalsStruct{};
    g.WatermarkOverride = 4;
    g.HXStorePlayEnabled = TRUE;
    // Set ahead of the steps that can fail, since both threadStart and the waits in threadsStop
    // pause for this long between checks.
    g.JournalTestThreadDelay = 100;
    // The order matters. The screen comes first so that a failure can be printed; the disk query
    // needs JournalPath; the lists, hooks and counters must exist before the threads start. The
    // counter table follows the numbering, from 1201 for its first entry to 1211 for its eleventh,
    // so entries must not be reordered. Initialized is set last. A failure undoes whatever was
    // made and is thrown on to the caller.
    TRY {
        g.JournalScreen = piciScreenCreate(u"Journal Management");
        settingsRead();
        g.ScriptJobPauseMutex = pismMutexOpen(nullptr, FALSE);
        g.MonitorThreadEvent = pismEventOpen(nullptr, FALSE, FALSE);
        g.nFreeJournals = 0;
        g.JournalList = gslListCreate(u"Journal List", FALSE);
        g.JournalListMutex = pismMutexOpen(nullptr, FALSE);
        g.NextJournalNumberMutex = pismMutexOpen(nullptr, FALSE);
        g.InboundOutboundSharedMutex = pismMutexOpen(nullptr, FALSE);
        g.NextJournalNumber = 1;

        kr::u16copy(g.JournalPath, std::size(g.JournalPath), journalRootGet());
        std::error_code ignored;
        std::filesystem::create_directories(kr::fs::toOs(g.JournalPath), ignored);
        folderPrepare(std::u16string(g.JournalPath) + u"Outbound");
        folderPrepare(std::u16string(g.JournalPath) + u"Inbound");
        diskPathSet();

        waterMarksCompute(diskSpaceGet(), diskLowWaterJournalsGet(), g.OutboundMemoryMappedWindowSize,
                          diskHighWaterPercentGet(), g.MaxInitialFreeSpace, &g.DiskHighWaterBytes, &g.DiskLowWaterBytes);
        trace(1, u"jmInitialize: high water = %I64d\n", g.DiskHighWaterBytes);
        trace(1, u"jmInitialize: low water = %I64d\n", g.DiskLowWaterBytes);
        g.BuildNumber = buildNumberGet();

        g.InboundPolicyList = gslListCreate(u"Inbound Policy List", TRUE);
        g.InboundPolicyListMutex = pismMutexOpen(nullptr, FALSE);
        g.OutboundPolicyList = gslListCreate(u"Outbound Policy List", FALSE);
        g.OutboundPolicyListMutex = pismMutexOpen(nullptr, FALSE);
        g.HXStorePauseList = gslListCreate(u"HX Store Pause List", TRUE);
        g.HXStorePauseListMutex = pismMutexOpen(nullptr, FALSE);

        jmCommandRegister();
        at(g.ScriptJobPauseRequested).store(0);

        // The counters first: the threads count from their first pass.
        uint32_t** counters[] = {&g.pPrfJnlCount,        &g.pPrfJnlOpenCount,    &g.pPrfJnlViewSize,
                                 &g.pPrfJnlFreeCount,    &g.pPrfJnlOutstanding,  &g.pPrfJnlScanAhead,
                                 &g.pPrfJnlOutDynCount,  &g.pPrfJnlDynSafePlays, &g.pPrfJnlDynAccelPlays,
                                 &g.pPrfJnlOutSynCount,  &g.pPrfJnlPrescanned};
        for (uint32_t i = 0; i < std::size(counters); ++i) *counters[i] = prfGetCtr32(1201 + i, 0);

        procedureBodiesSet(true);
        storeHooksSet(true);
        fileTransferSet(true);

        retirerStart();
        threadStart(_jmJournalMonitorThread, u"Journal Monitor Thread", 0, true);
        threadStart(_jmJournalWatchThread, u"Journal Watch Thread", 0, true);
        for (uint32_t n = processThreadsGet(); n; --n) threadStart(_jmJournalProcessThread, u"Journal Process Thread", 0, true);

        g.DenyReservation = FALSE;
        g.SyncPlayStatus = g.DynPlayStatus = TRUE;
        g.Initialized = TRUE;
        trace(1, u"jmInitialize: Journal Management initialized\n");
    } CATCH {
        if (g.JournalScreen) eat(u"jmInitialize", CATCH_CODE);
        teardown();
        THROW_LAST;
    } END
}

// The flag is cleared before anything is released, so it never says initialized during the
// teardown.
void jmDeinitialize() {
    _jmGlobals.Initialized = FALSE;
    teardown();
}

// Only __jmPauseTypeNTStore can be paused this way, while ScriptJobPauseRequested is not zero; any
// other type gives FALSE.
BOOLEAN jmPauseActive(uint32_t pauseType) {
    return pauseType == __jmPauseTypeNTStore && at(_jmGlobals.ScriptJobPauseRequested).load() ? TRUE : FALSE;
}

// Above the high-water mark every pause type is held. The stored flag is read, not the disk, so
// the answer stays TRUE between the two marks until the flag is cleared. The second argument is
// not used.
BOOLEAN jmJournalPauseActive(uint32_t pauseType, const char16_t*) {
    return jmPauseActive(pauseType) || at(_jmGlobals.AboveHighWaterMark).load() ? TRUE : FALSE;
}

// tmTaskIDCompare takes non-const pointers, hence the copies. Both the number and the task must
// match, since different tasks can use the same journal numbers.
BOOLEAN jmJournalIDCompare(const __jmJournalID* a, const __jmJournalID* b) {
    KRtmTaskIDStruct x = a->Task, y = b->Task;
    return a->JournalNumber == b->JournalNumber && tmTaskIDCompare(&x, &y) ? TRUE : FALSE;
}

// Leaves the journal number out, so all journals of the task match.
BOOLEAN jmTaskIDMatches(KRtmTaskID task, const __jmJournalID* journal) {
    KRtmTaskIDStruct y = journal->Task;
    return tmTaskIDCompare(task, &y);
}

// Returns the clock of the server that runs the procedure; the session handle plays no part.
void _jmRemoteUptimeGet_s(KRcsHandle, uint64_t* clock) { pidt64BitTimeGet(clock); }
