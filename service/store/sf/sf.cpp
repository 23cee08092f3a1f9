// The store front: the store tables, the "Store Front" settings, find
// result comparison, journal entry time stamps, and the start-up and
// shutdown of the store modules.
#include "service/store/sf/sf.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/gs/gsea.h"
#include "base/krle.h"
#include "base/pi/pie.h"
#include "base/pi/pii.h"
#include "platform/fs/krfs.h"
#include "platform/registry/krregistry.h"
#include "platform/text/krtext.h"
#include "service/im/im.h"
#include "service/ru/ruqm.h"
#include "service/store/nt/ntds.h"
#include "service/im/imseam.h"
#include "service/store/sc/scplay.h"
#include "service/store/sc/scss.h"
#include "service/store/sc/sssc.h"

sfGlobalsStruct sfGlobals{0x10000, 0x10000, 0x10000, 4};

namespace {

// The tables of the two store types. The slots of the common store code
// and of each store type are filled as they land; until then an empty slot
// means "not supported".
sfStoreTableStruct tableMake() {
    sfStoreTableStruct t{};
    t.PolicyMemInit = ssscPolicyMemInit;
    t.PolicyMemDeinit = ssscPolicyMemDeinit;
    t.ORDABuild = ntssORDABuild;
    t.JournalEntryPreprocess = scdmJournalEntryPreprocess;
    t.JournalEntryPlay = scdmJournalEntryPlay;
    t.JournalWriteRunPlay = scdmJournalWriteRunPlay;
    t.JournalEntryPrePlay = scdmJournalEntryPrePlay;
    t.ObjectsReserve = scdmObjectsReserve;
    t.ObjectsRelease = scdmObjectsRelease;
    t.TaskXActionSafe = scdmTaskXActionSafe;
    t.FOTQIsIdle = ssscftFOTQIsIdle;
    return t;
}
sfStoreTableStruct ntTable = tableMake();
sfStoreTableStruct hxTable = tableMake();

std::mutex tablesMutex;
sfStoreTable current[2] = {&ntTable, &hxTable};

bool validTag(uint32_t tag) { return tag == sfNTFileStore || tag == sfHXFileStore; }

uint64_t fileTime(const pidtFILETIME& t) { return uint64_t{t.dwHighDateTime} << 32 | t.dwLowDateTime; }

template <class... A>
void differs(__piciScreenHandle screen, std::u16string_view format, const A&... args) {
    if (screen && piciVolumeLevelGet() != 0) piciPrintf(screen, format, args...);
}

[[noreturn]] void volumeRefused(const std::u16string& key, const std::u16string& value) {
    gseaAttachText(KRgseaRegistryKey, key);
    gseaAttachText(KRgseaRegistryValue, value);
    THROW(sfErrorVolumes);
}

}  // namespace

sfStoreTable sfStoreTableGet(uint32_t storeTag) {
    if (!validTag(storeTag)) {
        gseaAttachNumber(KRgseaUINT32, storeTag);
        THROW(sfErrorStoreTag);
    }
    std::lock_guard lock(tablesMutex);
    return current[storeTag - 1];
}

sfStoreTable sfStoreTableSet(uint32_t storeTag, sfStoreTable table) {
    if (!validTag(storeTag)) THROW(sfErrorStoreTag);
    std::lock_guard lock(tablesMutex);
    sfStoreTable previous = current[storeTag - 1];
    current[storeTag - 1] = table ? table : (storeTag == sfNTFileStore ? &ntTable : &hxTable);
    return previous;
}

BOOLEAN sfFindResultsCompare(const sfFindResults* a, const sfFindResults* b, BOOLEAN compareChangeTime,
                             __piciScreenHandle screen) {
    const uint32_t attributesA = a->Attributes & 0x817, attributesB = b->Attributes & 0x817;
    if (attributesA != attributesB) {
        differs(screen, u"sfFindResultsCompare: Attributes different (%8x:%8x)\n", attributesA, attributesB);
        return FALSE;
    }
    const uint32_t flagsA = a->Flags & 0x81, flagsB = b->Flags & 0x81;
    if (flagsA != flagsB) {
        differs(screen, u"sfFindResultsCompare: Flags different (%8x:%8x)\n", flagsA, flagsB);
        return FALSE;
    }
    if (!(a->Attributes & 0x10)) {
        if (a->Size != b->Size) {
            differs(screen, u"sfFindResultsCompare: Size different (%I64x:%I64x)\n", a->Size, b->Size);
            return FALSE;
        }
        if (fileTime(a->LastWriteTime) != fileTime(b->LastWriteTime)) {
            differs(screen, u"sfFindResultsCompare: LastWriteTime different\n");
            return FALSE;
        }
        const uint64_t changeA = fileTime(a->ChangeTime), changeB = fileTime(b->ChangeTime);
        if (compareChangeTime && changeA && changeB && changeA != changeB) {
            differs(screen, u"sfFindResultsCompare: ChangeTime different\n");
            return FALSE;
        }
    }
    if ((a->Flags & sfFindChecksumValid) && a->SecInfoChecksum != b->SecInfoChecksum) {
        differs(screen, u"sfFindResultsCompare: SecInfoChecksum different\n");
        return FALSE;
    }
    return TRUE;
}

BOOLEAN sfEntryTimeStampGet(const jmEntryView* entry, uint64_t* timeStamp) {
    uint32_t at;
    switch (entry->Type) {
    case jmEntryTypeSkip: *timeStamp = 0; return TRUE;
    case jmEntryTypeHeader: at = 552; break;
    case jmEntryTypeNTDynamic:
    case jmEntryTypeNTSync: at = 24; break;
    case jmEntryTypeTrailer: at = 32; break;
    case jmEntryTypeDynamicOpenFileTable:
    case jmEntryTypeTransactionMarker:
    case jmEntryTypeReprotectRequest:
    case jmEntryTypeSyncComplete:
    case jmEntryTypeDeleteRequest: at = 16; break;
    default:
        pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
        return FALSE;
    }
    if (entry->Size < at + 8) return FALSE;
    *timeStamp = kr::le::get64(entry->Bytes + at);
    return TRUE;
}

namespace {
std::atomic<void (*)(sfPolicySpec)> markerHook{nullptr};
std::atomic<void (*)(sfPolicySpec)> nullEntryHook{nullptr};
}  // namespace

void sfTransactionMarkerHookSet(void (*hook)(sfPolicySpec spec)) { markerHook = hook; }
void sfNullEntryWriteHookSet(void (*hook)(sfPolicySpec spec)) { nullEntryHook = hook; }

void sfNullEntryWrite(sfPolicySpec spec) {
    if (auto hook = nullEntryHook.load()) hook(spec);
}

// Without an NT store started (programs and tests that have none) the
// request is only recorded.
void sfTransactionMarkerSet(sfPolicySpec spec) {
    if (auto hook = markerHook.load()) hook(spec);
    else imSeamCall("_ntdsTransactionMarkerSet");
}

KRsfStorePath sfOFTEntryNameGet(uint32_t handle) {
    __ssscOpenFileTableEntry e = scOFTEntryFromHandle(nullptr, handle);
    return e && e->FileName ? sfspStorePathDup(e->FileName) : nullptr;
}

void sfVolumesLoad() {
    const std::u16string key = std::u16string(imRootKeyNameGet()) + u"\\Volumes";
    std::vector<kr::reg::NamedValue> values;
    kr::reg::Status s = kr::reg::Hive(kr::reg::Root::LocalMachine).values(key, values);
    std::vector<kr::fs::Volume> table{{u'C', "/"}};
    if (s == kr::reg::Status::Ok) {
        for (const kr::reg::NamedValue& v : values) {
            const bool letter = v.name.size() == 1 && kr::u16upper(v.name[0]) >= u'A' && kr::u16upper(v.name[0]) <= u'Z';
            const std::string folder = kr::toOs(v.value.text);
            if (!letter || v.value.type != kr::reg::Type::Sz || folder.empty() || folder[0] != '/')
                volumeRefused(key, v.name);
            const char16_t upper = kr::u16upper(v.name[0]);
            if (upper == u'C') table.erase(table.begin());
            table.push_back({upper, folder});
        }
    } else if (s != kr::reg::Status::KeyNotFound) {
        volumeRefused(key, u"");
    }
    if (!kr::fs::volumesSet(table)) volumeRefused(key, u"");
}

void sfInitialize() {
    sfVolumesLoad();
    sfGlobals.MaxStreamRegionDescriptorArraySize =
        static_cast<uint32_t>(piiProfileIntGet(u"Store Front", u"MaxStreamRegionDescriptorArraySize", 0x10000));
    // Regions of 4 KiB (a page) unless a stream is too long for the
    // descriptor array: an append or a scattered edit then costs a few
    // pages on the wire, not 64 KiB each, for a checksum array of a
    // thousandth of the stream.
    sfGlobals.RegionSizeMultiple = static_cast<uint32_t>(piiProfileIntGet(u"Store Front", u"RegionSizeMultiple", 0x1000));
    sfGlobals.MinimumRegionSize = static_cast<uint32_t>(piiProfileIntGet(u"Store Front", u"MinimumRegionSize", 0x1000));
    sfGlobals.DefaultStreamCount = static_cast<uint32_t>(piiProfileIntGet(u"Store Front", u"DefaultStreamCount", 4));
    ssscInitialize();
    // The NT store and the Holdfast store start here, once they are built.
    TRY {
        ruqmInitialize();
    } CATCH {
        ssscDeinitialize();
        THROW_LAST;
    } END
}

void sfDeinitialize() {
    // The NT store and the Holdfast store stop after the queue caches,
    // once they are built.
    ruqmDeinitialize();
    ssscDeinitialize();
}
