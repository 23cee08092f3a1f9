// The disk cache's row: start-up with its size, watermarks and dataset,
// the statistics and quotas, the daily work item, and shut-down.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pidt.h"
#include "base/pi/pie.h"
#include "base/pi/pii.h"
#include "base/pi/pit.h"
#include "platform/eventlog/kreventlog.h"
#include "platform/fs/krfs.h"
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"
#include "service/dc/dc_internal.h"
#include "service/ds/dm/dsdm_host.h"
#include "service/ws/wsconfig.h"
#include "service/ws/wsreg.h"

using namespace dc;

namespace dc {

// The one state object is built on the first call and shared by start-up, the compaction thread,
// the watermark notices and the daily work item, so its fields are guarded by its own mutexes or
// read as flags.
Globals& globals() {
    static Globals g;
    return g;
}

namespace {
// A protection slot being compacted counts as a protection slot, so a change between those two
// types does not shift the statistics. Types of 4 and above fall into entry 0, which keeps the
// index inside the table.
uint32_t typeIndex(uint32_t type) { return type == dcProtectionBeingCompactedSlot ? uint32_t(dcProtectionSlot) : type < 4 ? type : 0; }
}  // namespace

// Takes StatsMutex itself, and start-up calls it with CacheDataMutex held: the order is
// CacheDataMutex first, StatsMutex second. The totals balance only if a later statsRemove gets the
// same type, status and byte count.
void statsAdd(uint32_t type, uint32_t status, uint64_t bytes) {
    Globals& g = globals();
    std::lock_guard lock(g.StatsMutex);
    TypeStat& t = g.Types[typeIndex(type)];
    ++t.Slots;
    t.Bytes += bytes;
    // The statuses in use run from 0 to 6; a larger one is counted under 0 rather than indexing
    // past them.
    StatusStat& s = g.Statuses[status < 7 ? status : 0];
    ++s.Slots;
    s.Bytes += bytes;
}

// Undoes statsAdd but stops at zero, since the counters are unsigned: taking 4096 bytes from a
// total of 1000 leaves 0, where a plain subtraction would wrap to a huge number and make
// dcCacheTypeCheck see the quota as exceeded.
void statsRemove(uint32_t type, uint32_t status, uint64_t bytes) {
    Globals& g = globals();
    std::lock_guard lock(g.StatsMutex);
    TypeStat& t = g.Types[typeIndex(type)];
    if (t.Slots) --t.Slots;
    t.Bytes = t.Bytes > bytes ? t.Bytes - bytes : 0;
    StatusStat& s = g.Statuses[status < 7 ? status : 0];
    if (s.Slots) --s.Slots;
    s.Bytes = s.Bytes > bytes ? s.Bytes - bytes : 0;
}

}  // namespace dc

namespace {

constexpr char16_t kSection[] = u"Disk Cache";
constexpr uint32_t kDay = 86400;
constexpr uint32_t kRemainsRemoved = 0x9031290C;  // with UINT32: the slot files removed at start
constexpr uint32_t kRemainsEvent = 0x4000290C;    // its event-log entry

// The value passes through a signed integer, so a default such as 0x40000000 comes back unchanged,
// while a configured -1 would be read as 4294967295.
uint32_t setting(const char16_t* key, uint32_t def) { return uint32_t(piiProfileIntGet(kSection, key, int32_t(def))); }

// CachePath under the service's key, else $KR_ROOT/cache.
std::u16string cachePathRead() {
    const dsdmHostServices& host = dsdmHostServicesGet();
    const char16_t* key = host.RootKey ? host.RootKey : dsdmDefaultRootKey;
    char16_t buffer[1024] = {};
    // Two bytes are held back from the 2048 so that the zeroed buffer still ends in a null
    // character when a value fills all the space offered.
    uint32_t size = sizeof buffer - 2;
    const char16_t empty[] = u"";
    TRY {
        wsRegValueGetDefault(key, u"CachePath", buffer, &size, empty, sizeof empty);
    } CATCH {
        buffer[0] = 0;
    } END
    const std::u16string given(buffer);
    // An empty value and a failed read both arrive here as an empty string and take the default
    // folder.
    return kr::fs::canonical(given.empty() ? kr::fromOs(kr::rootSub("cache")) : given);
}

// Falls back to 100 when the read throws or when the value found is not exactly four bytes long.
uint32_t cacheVolumeFreeMB() {
    uint32_t megabytes = 100, size = sizeof megabytes;
    const uint32_t def = 100;
    TRY {
        wsConfigValueGet(u"CacheVolumeFreeMB", &megabytes, &size, &def, sizeof def);
    } CATCH {
        megabytes = def;
    } END
    return size == sizeof megabytes ? megabytes : def;
}

// What lies below the cache path while no slot dataset exists. A service
// killed before the commit that keeps a new "CacheSlt" loses the dataset
// and every slot record with it, but not the slot files it wrote: those
// belong to no record that survived and are only remains. Anything that is
// not a slot folder or a slot file is not the cache's, and is not touched.
struct Remains {
    std::vector<std::string> slotFiles;
    bool foreign = false;
};

// Walks two levels, the folders under the root and the files in each, and only lists. Nothing is
// deleted until the caller has seen the whole result, so one foreign entry found late still keeps
// every file in place.
Remains remainsList(const std::string& root) {
    Remains r;
    auto entries = [&](const std::string& path, auto&& each) {
        DIR* dir = opendir(path.c_str());
        if (!dir) return;
        while (dirent* e = readdir(dir)) {
            const std::string_view name(e->d_name);
            if (name == "." || name == "..") continue;
            struct stat st {};
            const std::string child = path + "/" + std::string(name);
            // lstat does not follow links, so a symbolic link is neither a directory nor a regular
            // file below and counts as foreign, even if its name fits a slot folder or slot file.
            if (::lstat(child.c_str(), &st) != 0) {
                r.foreign = true;
                continue;
            }
            each(name, child, st);
        }
        closedir(dir);
    };
    entries(root, [&](std::string_view folder, const std::string& folderPath, const struct stat& st) {
        if (!S_ISDIR(st.st_mode) || !slotFolderName(folder)) {
            r.foreign = true;
            return;
        }
        entries(folderPath, [&](std::string_view file, const std::string& filePath, const struct stat& fst) {
            uint32_t index = 0, fileID = 0;
            if (S_ISREG(fst.st_mode) && slotFileNameParse(file, &index, &fileID))
                r.slotFiles.push_back(filePath);
            else
                r.foreign = true;
        });
    });
    return r;
}

// Removes the remains, with one event-log entry that says how many went.
void remainsRemove(const std::vector<std::string>& files) {
    uint32_t removed = 0;
    // A file that is already gone counts as removed, because the aim is its absence; one that
    // cannot be deleted is left and not counted.
    for (const std::string& f : files)
        if (::unlink(f.c_str()) == 0 || errno == ENOENT) ++removed;
    if (removed == 0) return;
    // The number has to be attached before the text is fetched, as the message carries it, and
    // cleared afterwards so that it does not cling to a later error.
    gseaAttachNumber(KRgseaUINT32, removed);
    const std::u16string text = gseaErrorStringGet(kRemainsRemoved, nullptr);
    gseaInfoClear();
    piciPrintf(globals().DebugScreen, u"%s\n", text);
    if (kr::evl::Source source = kr::evl::registerSource(pitProductNameGet())) {
        const std::u16string_view strings[] = {text};
        kr::evl::report(source, kr::evl::Information, 0, kRemainsEvent, strings);
        kr::evl::deregisterSource(source);
    }
}

// The total bytes of the cache's volume: the disk monitor's, or statvfs of
// the folder when the volume table does not name its volume.
uint64_t volumeSize(const std::u16string& root, bool* monitored) {
    *monitored = kr::fs::hasVolume(root);
    if (*monitored) return gsdmVolumeSizeTotalGet(root.c_str());
    struct statvfs v {};
    if (::statvfs(kr::fs::toOs(root).c_str(), &v) != 0) {
        gseaAttachText(KRgseaPathName, root);
        gseaAttachNumber(KRgseaNTError, uint32_t(errno));
        THROW(gsdmErrorVolumeQuery);
    }
    // f_blocks counts units of f_frsize, not of f_bsize. The cast makes the product 64 bits wide:
    // 2621440 blocks of 4096 bytes give 10 GiB.
    return uint64_t(v.f_blocks) * v.f_frsize;
}

// Each run queues the next one a day ahead. Once Initialized is false it returns without doing so,
// which ends the chain at shut-down.
void dailyWork(void*) {
    Globals& g = globals();
    if (!g.Initialized) return;
    {
        std::lock_guard lock(g.StatsMutex);
        if (!g.DayCompactions.empty()) {
            // Runs from the oldest day down so that each count is copied before it is overwritten;
            // the oldest drops out. Counts of 3, 1, 0, 2, 0 become 0, 3, 1, 0, 2.
            for (std::size_t i = g.DayCompactions.size() - 1; i > 0; --i) g.DayCompactions[i] = g.DayCompactions[i - 1];
            g.DayCompactions[0] = 0;
        }
    }
    // Called after the lock is released because it takes StatsMutex itself; false rates the days
    // again without counting a compaction. In the example above the running total of 6 moves from
    // day 3 to day 4, and the state from bad to borderline.
    cacheStateUpdate(false);
    TRY {
        g.DailyWork = gswmWorkToDo(dailyWork, nullptr, 0, kDay);
    } CATCH {
        g.DailyWork = nullptr;
    } END
}

// Serves both the normal stop and a start-up that failed halfway, so each handle is tested before
// it is released and nulled with it. A second call finds nothing left to do.
void shutdown() {
    Globals& g = globals();
    if (g.Initialized.exchange(false)) {
        g.CompactionCancel = true;
        g.VerifyCancel = true;
        // Must come before CacheDataMutex is taken: the compaction thread locks that mutex for
        // each new cut-off and could not reach its end while this thread held it. The wait is
        // limited to 600 rounds.
        for (int i = 0; i < 600 && (g.VerifyRunning || g.CompactionRunning); ++i) pitDelay(100);
    }
    if (g.DailyWork) {
        gswmCancel(g.DailyWork, dailyWork);
        g.DailyWork = nullptr;
    }
    std::lock_guard lock(g.CacheDataMutex);
    for (gsdmHandle* h : {&g.Trigger, &g.LowWater, &g.HighWater})
        if (*h) gsdmCallbackUnregister(std::exchange(*h, nullptr));
    if (g.CacheDSHandle) dsdmDatasetClose(std::exchange(g.CacheDSHandle, nullptr));
    {
        std::lock_guard pool(g.PoolMutex);
        for (__dsdmDatasetHandle h : g.Pool) dsdmDatasetClose(h);
        g.Pool.clear();
    }
    // Goes last, as a compaction prints to this screen until it ends.
    if (g.DebugScreen) piciScreenDestroy(std::exchange(g.DebugScreen, nullptr));
}

}  // namespace

void dcInitialize() {
    Globals& g = globals();
    if (g.Initialized) return;
    g.State = __dcCacheStateGood;
    // Later than any present clock value. Unless it is lowered before then, the first compaction's
    // halfway point lies past its start time and is cut to that time less MinCacheAgeReference: a
    // start at 1700000000 with the default of 10 gives 1699999990.
    g.CacheAgeReference = 0xFFFFFFFF;
    g.VerifyRunning = g.VerifyComplete = g.VerifyCancel = g.CompactionRunning = g.CompactionCancel = false;
    g.CurrentCompactionType = 0;
    g.LastCreatedPath = 0;
    {
        std::lock_guard leftovers(g.LeftoverMutex);
        g.Leftovers.clear();  // a folder's files are listed anew each run
    }
    // The slot records are all counted again further down, so totals kept from an earlier run
    // would be doubled.
    for (TypeStat& t : g.Types) t = {};
    for (StatusStat& s : g.Statuses) s = {};
    // A unique_lock because the mutex must be let go early: before the commands are registered,
    // and on failure before shutdown, which locks it again.
    std::unique_lock lock(g.CacheDataMutex);
    g.DebugScreen = piciScreenCreate(u"Cache Debug");
    TRY {
        g.CacheRoot = cachePathRead();
        const std::string root = cacheRootOs();
        if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
            gseaAttachText(KRgseaPathName, g.CacheRoot);
            gseaAttachNumber(KRgseaNTError, uint32_t(errno));
            THROW(0x90000822);
        }
        // The cache's size from its volume.
        bool monitored = false;
        const uint64_t total = volumeSize(g.CacheRoot, &monitored);
        const uint64_t reserve = uint64_t(cacheVolumeFreeMB()) * 1048576;
        const uint64_t usable = total > reserve ? total - reserve : 0;
        const uint64_t maxFree = setting(u"MaxFreeSpace", 0x40000000);
        const uint64_t floor = usable > maxFree ? usable - maxFree : 0;
        g.CacheSize = std::max(usable * setting(u"HighWaterPercentage", 95) / 100, floor);
        g.TriggerLevel = total - std::min(total, g.CacheSize * setting(u"TriggerPercentage", 85) / 100);
        g.LowWaterLevel = total - std::min(total, g.CacheSize * setting(u"LowWaterPercentage", 75) / 100);
        g.HighWaterLevel = total - std::min(total, g.CacheSize);
        if (monitored) {
            // The levels are free bytes, so "below" a level means disk use above that mark. With
            // the defaults on a 10 GiB volume the usable space is 10140 MiB and the cache size 95%
            // of it, 9633 MiB; low water then lies at about 3015 MiB free, the trigger at 2052 and
            // high water at 607. Above 20 GiB usable, the MaxFreeSpace floor gives the larger
            // cache size. Notices need CacheDataMutex to start a compaction, so none starts before
            // it is released below.
            g.Trigger = gsdmCallbackRegister(g.CacheRoot.c_str(), g.TriggerLevel, 0, dcTriggerNotify);
            g.LowWater = gsdmCallbackRegister(g.CacheRoot.c_str(), g.LowWaterLevel, 0, dcLowWaterNotify);
            g.HighWater = gsdmCallbackRegister(g.CacheRoot.c_str(), g.HighWaterLevel, 0, dcHighWaterNotify);
        } else {
            piciPrintf(g.DebugScreen, u"The volume of the cache path %s is not in the volume table: not watched\n",
                       g.CacheRoot);
        }

        g.NextFileID = uint32_t(pidtTimeGet(nullptr));
        g.DayCompactions.assign(std::max<uint32_t>(setting(u"CompactionStatsDays", 5), 1), 0);
        g.FilesPerCacheDir = std::max<uint32_t>(setting(u"FilesPerCacheDir", 4000), 1);
        g.MinCacheAgeReference = setting(u"MinCacheAgeReference", 10);
        {
            std::lock_guard stats(g.StatsMutex);
            g.Types[dcProtectionSlot].MaxPercent = setting(u"ProtectionPercent", 100);
            g.Types[dcRestoreSlot].MaxPercent = setting(u"RestorePercent", 20);
            g.Types[dcCompactionSlot].MaxPercent = setting(u"CompactionPercent", 20);
        }

        uint32_t code = 0;
        TRY {
            g.CacheDSHandle = dsdmDatasetOpen(dcSlotDataset, FALSE, 512);
        } CATCH {
            code = CATCH_CODE;
        } END
        if (code == 0x90000803) {
            // This one code is taken to mean that the dataset does not exist and leads to a new
            // one; other codes are thrown on, so that slot files are not removed while their
            // records may still exist.
            const Remains remains = remainsList(root);
            if (remains.foreign) {
                gseaAttachText(KRgseaPathName, g.CacheRoot);
                THROW(dcErrorCacheNotEmpty);
            }
            remainsRemove(remains.slotFiles);
            dsdmDatasetCreate(dcSlotDataset, FALSE, 512, 108, {});
            // The search for the highest folder starts at 1 and takes folder 0 for granted.
            folderMake(0);
            g.CacheDSHandle = dsdmDatasetOpen(dcSlotDataset, FALSE, 512);
        } else if (code) {
            THROW(code);
        }
        // The highest folder made so far.
        struct stat st {};
        while (::stat((root + "/" + std::to_string(g.LastCreatedPath + 1)).c_str(), &st) == 0) ++g.LastCreatedPath;
        // The statistics of the slots there are.
        uint32_t last = 0;
        while (dsdmRecordLocateNextByRecordNumber(g.CacheDSHandle, last)) {
            last = dsdmRecordNumberGet(g.CacheDSHandle);
            auto* p = static_cast<uint8_t*>(dsdmPackageDataPtrGet(g.CacheDSHandle));
            // A record without data, or with less than a full slot package, is left out of the
            // statistics, as slotRead would read past its end.
            if (p && dsdmPackageDataSizeGet(p) >= kPackageSize) {
                const Slot s = slotRead(p);
                statsAdd(s.SlotType, s.Status, s.Size);
            }
            dsdmRecordRelease(g.CacheDSHandle);
        }
        g.CurrentCacheIntegrityNumber = dsdmUniqueNumberGet(g.CacheDSHandle);
        g.CurrentCompactionType = 0;
        lock.unlock();
        dcCommandRegister();
        TRY {
            g.DailyWork = gswmWorkToDo(dailyWork, nullptr, 0, kDay);
        } CATCH {
            g.DailyWork = nullptr;  // no work manager (a test without one)
        } END
    } CATCH {
        if (lock.owns_lock()) lock.unlock();
        shutdown();
        THROW_LAST;
    } END
    g.Initialized = true;
}

void dcDeinitialize() { shutdown(); }

// Pending means not yet complete, so the answer is also TRUE before a verification has begun.
BOOLEAN dcCacheVerifyPending() { return globals().VerifyComplete ? FALSE : TRUE; }

uint64_t dcCacheSizeGet() { return globals().CacheSize; }

// Throws dcErrorQuota when the type has used up its share, judged by what is stored already and
// not by the slot about to be added. A limit of 100 means no limit, even during an aggressive
// compaction; a cache size of 0 returns early to avoid dividing by it.
void dcCacheTypeCheck(dcCacheSlotType type) {
    Globals& g = globals();
    std::lock_guard lock(g.StatsMutex);
    const TypeStat& t = g.Types[typeIndex(type)];
    if (t.MaxPercent == 100 || g.CacheSize == 0) return;
    // Rounds down, so a share is refused only once it is fully reached: with a cache of 9633 MiB
    // and a limit of 20, 1926 MiB gives 19 and passes, 1927 MiB gives 20 and throws.
    const uint64_t used = t.Bytes * 100 / g.CacheSize;
    // Mode 2 is the aggressive one, in which limited types get no new slots whatever their use.
    // The end of a compaction leaves this value in place; the next start sets it anew.
    if (used >= t.MaxPercent || g.CurrentCompactionType == 2) {
        gseaAttachText(KRgseaCacheSlotType, dcSlotTypeName(type));
        gseaAttachNumber(KRgseaCacheSlotPercentage, uint32_t(used));
        THROW(dcErrorQuota);
    }
}

// Prints nothing at volume level 0. The watermark notices call it with CacheDataMutex held, so
// StatsMutex is again the inner lock.
void dcStatsDump(__piciScreenHandle screen, const char16_t* title) {
    if (piciVolumeLevelGet() == 0) return;
    Globals& g = globals();
    std::lock_guard lock(g.StatsMutex);
    piciPrintf(screen, u"%s\n", title ? title : u"");
    piciPrintf(screen, u"Total Cache Size (high water): %I64u\n", g.CacheSize);
    piciPrintf(screen, u"Type Stats:\n");
    for (uint32_t t = 0; t < 4; ++t)
        piciPrintf(screen, u"Type: %s; Max%% %lu; Slots %lu; Bytes %I64u\n", dcSlotTypeName(t), g.Types[t].MaxPercent,
                   g.Types[t].Slots, g.Types[t].Bytes);
    piciPrintf(screen, u"\nStatus Stats:\n");
    for (uint32_t s = 0; s < 7; ++s)
        piciPrintf(screen, u"Status: %s; Slots %lu; Bytes %I64u\n", dcSlotStatusName(s), g.Statuses[s].Slots,
                   g.Statuses[s].Bytes);
    piciPrintf(screen, u"\nCompaction Stats:\n");
    // Day 0 is the current one, the entry that cacheStateUpdate adds to and dailyWork resets.
    for (std::size_t d = 0; d < g.DayCompactions.size(); ++d)
        piciPrintf(screen, u"Day: %lu; Number of compactions: %lu\n", uint32_t(d), g.DayCompactions[d]);
}
