// The data source's preprocessing of dynamic entries on the source, and the
// Fast Object Transfer worker it starts.
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

#include "base/gs/gsea.h"
#include "base/gs/gswm.h"
#include "base/krle.h"
#include "base/pi/pie.h"
#include "base/pi/pim.h"
#include "base/pi/pisc.h"
#include "driver/krjnlio.h"
#include "platform/fs/krnt.h"
#include "platform/text/krtext.h"
#include "service/jm/jm.h"
#include "service/store/nt/nt_internal.h"
#include "service/store/nt/ntft.h"
#include "service/store/sc/ssscnt.h"
#include "service/store/sf/sfsp.h"
#include "service/tm/tm.h"

using namespace ntinternal;

namespace {

std::atomic_ref<BOOLEAN> active(_ntSourceInfo& s) { return std::atomic_ref<BOOLEAN>(s.bTransferActive); }
std::atomic_ref<uint32_t> failure(_ntSourceInfo& s) { return std::atomic_ref<uint32_t>(s.ErrorCode); }

// The scan record of a path's folder: TRUE when the task has a scanned
// folder table for it; `scanTime` gets the record's time (0: none or not
// yet scanned).
BOOLEAN folderScanGet(__tmpmPolicySpecStruct* spec, std::u16string_view path, uint64_t* scanTime,
                      BOOLEAN* recorded) {
    *scanTime = 0;
    *recorded = FALSE;
    if (path.size() < 3 || path[1] != u':') return FALSE;
    KRsfStorePath sp = sfspStorePathCreate(NTVolumeRooted, std::u16string(path).c_str(), nullptr, nullptr);
    __ssscDirScannedTableEntry node = nullptr;
    const BOOLEAN found = scDirScannedFind(spec, sp, &node);
    sfspStorePathFree(sp);
    if (found && node) {
        *recorded = TRUE;
        *scanTime = node->ScanTime;
    }
    return ssscPolicyMemGet(spec)->Info.Source.DirScannedTable[kr::u16upper(path[0]) - u'A'] ? TRUE : FALSE;
}

void transferQueue(__tmpmPolicySpecStruct* spec, std::u16string_view path, BOOLEAN branch) {
    auto& s = ntPolicyMemGet(spec)->Source;
    const uint32_t attributes = ssscNtGetFileAttributes(std::u16string(path).c_str());
    s.TransferType = (attributes & kr::nt::FILE_ATTRIBUTE_DIRECTORY) ? 1 : 0;
    s.TransferPath = sfspStorePathCreate(NTSystemRooted, std::u16string(path).c_str(), ntdsHostNameGet().c_str(),
                                         nullptr);
    s.bUseTransferBranch = branch;
    active(s) = TRUE;
    TRY {
        __tmpmPolicySpecStruct* arg = spec;
        gswmWorkToDo(__ntdsFOTWorkerThread, &arg, sizeof arg, 0);
    }
    CATCH {
        active(s) = FALSE;
        sfspStorePathFree(s.TransferPath);
        s.TransferPath = nullptr;
        THROW_LAST;
    }
    END
}

// A rename made during the synchronization into a folder whose listing the
// synchronization already has: the new name is in no listing, and the old
// one, if the synchronization had not reached it yet, is gone when it does.
// The object goes with the rename (marked for the play, which places it
// once the rename is made). So does the object of a rename from or to a
// name it could not be sent under, at any time: until it is sent whole the
// replica's copy is only what the play made of the journal. One that is
// gone by now moved on by a later rename, which sends it. FALSE while
// another transfer is under way.
BOOLEAN renameResend(__tmpmPolicySpecStruct* spec, const jmEntryView* entry, const KR_JNL_DATA_AREA& area,
                     const std::u16string& oldPath, const std::u16string& newPath, bool newFolderListed) {
    auto& s = ntPolicyMemGet(spec)->Source;
    if (!ntdsUnsentHas(spec, oldPath) && !ntdsUnsentHas(spec, newPath)) {
        if (!newFolderListed) return TRUE;
        const uint64_t complete = std::atomic_ref<uint64_t>(s.SyncCompleteTime).load();
        if (complete && complete <= area.Time) return TRUE;
    }
    if (active(s).load()) return FALSE;
    ntdsUnsentTake(spec, oldPath);
    ntdsUnsentTake(spec, newPath);
    if (ssscNtGetFileAttributes(newPath.c_str()) == 0xFFFFFFFF) {
        dsTrace(1, u"_ntdsDynamicEntryPreprocess: Renamed to %s, which is gone: sent with its next rename\n",
                newPath);
        ntdsUnsentAdd(spec, newPath);
        return TRUE;
    }
    dsTrace(1, u"_ntdsDynamicEntryPreprocess: Renamed during the synchronization: %s, sent with the rename\n",
            newPath);
    uint8_t* context = const_cast<uint8_t*>(entry->Bytes) + 16 + 28;
    kr::le::put32(context, kr::le::get32(context) | jmContextResent);
    transferQueue(spec, newPath, TRUE);
    return TRUE;
}

ntUnsentNames* unsentOf(__tmpmPolicySpecStruct* spec) { return ntPolicyMemGet(spec)->Source.Unsent; }

}  // namespace

struct ntUnsentNames {
    std::mutex Mutex;
    std::unordered_set<std::u16string> Names;
};

void ntinternal::ntdsUnsentMake(__tmpmPolicySpecStruct* spec) {
    ntPolicyMemGet(spec)->Source.Unsent = new ntUnsentNames;
}

void ntinternal::ntdsUnsentFree(__tmpmPolicySpecStruct* spec) {
    delete unsentOf(spec);
    ntPolicyMemGet(spec)->Source.Unsent = nullptr;
}

void ntinternal::ntdsUnsentAdd(__tmpmPolicySpecStruct* spec, const std::u16string& path) {
    ntUnsentNames* u = unsentOf(spec);
    if (!u) return;
    {
        std::lock_guard<std::mutex> lock(u->Mutex);
        u->Names.insert(path);
    }
    // The failed read and this mark are apart in time: the object may have
    // come back under this name in between, and the entry of that rename
    // may have been looked at already, before the mark was there; then no
    // later rename need come to send it. A request journalled now follows
    // that rename and sends the object whole; if the object is away again
    // by then, the rename that brings it back sends it.
    if (ssscNtGetFileAttributes(path.c_str()) == 0xFFFFFFFF) return;
    dsTrace(1, u"_ntdsDynamicEntryPreprocess: %s is back: sent by a reprotect request\n", path);
    TRY { _ntdsJournalObjectRequest(path.c_str(), KR_JNL_EVERY_JOURNAL, IOCTL_KRJNL_OBJECT_REQUEST); }
    CATCH {
        dsPrint(u"_ntdsDynamicEntryPreprocess: no reprotect request for %s, error = 0x%x\n", path, CATCH_CODE);
    }
    END
}

bool ntinternal::ntdsUnsentHas(__tmpmPolicySpecStruct* spec, const std::u16string& path) {
    ntUnsentNames* u = unsentOf(spec);
    if (!u) return false;
    std::lock_guard<std::mutex> lock(u->Mutex);
    return u->Names.count(path) != 0;
}

bool ntinternal::ntdsUnsentTake(__tmpmPolicySpecStruct* spec, const std::u16string& path) {
    ntUnsentNames* u = unsentOf(spec);
    if (!u) return false;
    std::lock_guard<std::mutex> lock(u->Mutex);
    return u->Names.erase(path) != 0;
}

uint32_t ntinternal::ntdsWindowsErrorOfErrno(int error) {
    return kr::nt::statusToDosError(kr::nt::statusFromErrno(error));
}

uint32_t ntinternal::ntdsPartnerAddressGet(__tmpmPolicySpecStruct* spec) {
    return spec->TaskParams.U.Replication.SelfReplication ? 0x0100007F : 0;
}

std::u16string ntinternal::ntdsHostNameGet() {
    char16_t name[256] = {};
    piscHostNameGet(name, 256);
    return name;
}

BOOLEAN ntdsDynamicEntryPreprocessBody(__tmpmPolicySpecStruct* spec, const jmEntryView* entry) {
    auto& s = ntPolicyMemGet(spec)->Source;
    if (const uint32_t code = failure(s).exchange(0)) {
        if (s.EASInfo) {
            gseaBufferSet(gseaThreadEASInfoGet(), sizeof(__gseaInfo), s.EASInfo);
            pimFree(s.EASInfo);
            s.EASInfo = nullptr;
        }
        active(s) = FALSE;
        THROW(code);
    }
    if (entry->Type == 4) {
        KR_JNL_DATA_AREA area{};
        const uint8_t* data = nullptr;
        uint32_t length = 0;
        if (!jmDynamicEntryGet(*entry, area, &data, &length)) return TRUE;
        if (area.MajorFunction == jmMajorCloseTimes) {
            dsTrace(3, u"_ntdsDynamicEntryPreprocess: Generating close file times entry\n");
            const uint32_t infoLength = area.Parameters[0];
            if (infoLength != kr::nt::kBasicInformationSize || length < infoLength + 2) return TRUE;
            std::u16string path((length - infoLength) / 2, 0);
            for (size_t i = 0; i < path.size(); ++i) path[i] = kr::le::get16(data + infoLength + 2 * i);
            path.resize(kr::u16nlen(path.c_str(), path.size()));
            // The times the journal writer took from the closed file are
            // sent as they are: by now the name may be another file's
            // (renamed, then made anew) or nobody's, and a synchronization
            // that listed the file under its old name no longer finds it.
            auto* info = const_cast<uint8_t*>(data);
            if (kr::le::get64(info + 16) != 0) return TRUE;
            uint64_t scan = 0;
            BOOLEAN recorded = FALSE;
            if (!folderScanGet(spec, path, &scan, &recorded)) return TRUE;
            if (recorded && !(scan && scan < area.Time)) return TRUE;
            uint32_t attributes = 0;
            uint64_t times[4] = {};
            if (!ssscNtGetFileInformation(path.c_str(), &attributes, &times[0], &times[1], &times[2], &times[3])) {
                const uint32_t e = ssscLastErrorGet();
                if (e != 2 && e != 3 && e != 5)
                    dsPrint(u"_ntdsDynamicEntryPreprocess: ssscNtGetFileInformation FAILED!!  %s GetLastError = %x\n",
                            path, e);
                return TRUE;
            }
            // The entry is filled in place before it is sent.
            for (int i = 0; i < 4; ++i) kr::le::put64(info + 8 * i, times[i]);
            kr::le::put32(info + 32, attributes);
            return TRUE;
        }
        if (area.MajorFunction == jmMajorSetInformation && area.Parameters[1] == kr::nt::FileRenameInformation) {
            const std::u16string_view all(reinterpret_cast<const char16_t*>(data), length / 2);
            std::u16string both;
            for (size_t i = 0; i < length / 2; ++i) both.push_back(kr::le::get16(data + 2 * i));
            const auto end = both.find(u'\0');
            if (end == std::u16string::npos) return TRUE;
            const std::u16string oldPath = both.substr(0, end);
            std::u16string newPath = both.substr(end + 1);
            newPath.resize(kr::u16nlen(newPath.c_str(), newPath.size()));
            (void)all;
            if ((area.ContextArg & jmContextMarked) == 0) {
                if (spec->QualHandle &&
                    !oqPathQualify(spec->QualHandle, nullptr, newPath.c_str(), nullptr, nullptr))
                    return TRUE;
                uint64_t scanOld = 0, scanNew = 0;
                BOOLEAN recOld = FALSE, recNew = FALSE;
                const BOOLEAN tableOld = folderScanGet(spec, oldPath, &scanOld, &recOld);
                const BOOLEAN tableNew = folderScanGet(spec, newPath, &scanNew, &recNew);
                const bool oldOk = !tableOld || (recOld && (scanOld == 0 || scanOld >= area.Time));
                const bool newOk = tableNew && (!recNew || (scanNew && scanNew < area.Time));
                if (oldOk && newOk) {
                    uint32_t context = area.ContextArg | jmContextScanned;
                    kr::le::put32(const_cast<uint8_t*>(entry->Bytes) + 16 + 28, context);
                }
                // The times count milliseconds, and a folder of a few names is
                // listed within one: a rename in the millisecond the listing
                // began may be missing from it as well.
                if (!renameResend(spec, entry, area, oldPath, newPath,
                                  tableNew && recNew && scanNew && scanNew <= area.Time))
                    return FALSE;
                return TRUE;
            }
            if (active(s).load()) return FALSE;
            dsPrint(u"_ntdsDynamicEntryPreprocess: Rename into policy: %s -> %s\n", oldPath, newPath);
            if (ssscNtGetFileAttributes(newPath.c_str()) == 0xFFFFFFFF) {
                dsPrint(u"_ntdsDynamicEntryPreprocess: Rename into policy: %s, source object gone\n", newPath);
                gseaAttachText(KRgseaFileName, newPath);
                THROW(ntdsErrorSourceGone);
            }
            transferQueue(spec, newPath, TRUE);
        }
        return TRUE;
    }
    if (entry->Type == jmEntryTypeDeleteRequest) {
        KR_JNL_REQUEST request{};
        std::u16string path;
        if (!jmRequestEntryGet(*entry, request, &path) || path.empty()) return TRUE;
        // The synchronization asked for the deletion when the object was
        // not here; that may have been a rename's moment away, and the
        // request reaches the journal behind changes that came later. Gone
        // still: the deletion stands, and a rename that brings the object
        // back sends it whole.
        if (ssscNtGetFileAttributes(path.c_str()) == 0xFFFFFFFF) {
            ntdsUnsentAdd(spec, path);
            return TRUE;
        }
        // Here again: played as it stands the deletion would undo what
        // brought it back; the entry becomes a reprotect request and the
        // object goes whole in its place.
        if (active(s).load()) return FALSE;
        dsPrint(u"_ntdsDynamicEntryPreprocess: Delete request: %s is here again, sent whole\n", path);
        kr::le::put32(const_cast<uint8_t*>(entry->Bytes) + 4, jmEntryTypeReprotectRequest);
        transferQueue(spec, path, FALSE);
        return TRUE;
    }
    if (entry->Type == 8) {
        if (active(s).load()) return FALSE;
        KR_JNL_REQUEST request{};
        std::u16string path;
        if (!jmRequestEntryGet(*entry, request, &path)) return TRUE;
        if (ssscNtGetFileAttributes(path.c_str()) == 0xFFFFFFFF) {
            dsPrint(u"_ntdsDynamicEntryPreprocess: Reprotect request: %s, source object gone\n", path);
            kr::le::put32(const_cast<uint8_t*>(entry->Bytes) + 16 + 8, 0);
            return TRUE;
        }
        transferQueue(spec, path, FALSE);
    }
    return TRUE;
}

void __ntdsFOTWorkerThread(void* parameter) {
    __tmpmPolicySpecStruct* spec = nullptr;
    std::memcpy(&spec, parameter, sizeof spec);
    auto& s = ntPolicyMemGet(spec)->Source;
    BOOLEAN failed = FALSE;
    if (spec->CurrentStatus != tmpmPolicyStatusCanceling) {
        TRY {
            const std::u16string path = sfspVolumePathGet(s.TransferPath);
            if (!s.bUseTransferBranch) {
                ssntftTransferObject(spec, s.TransferPath, s.TransferType, TRUE);
                dsTrace(2, u"__ntdsFOTWorkerThread: Reprotect request: %s, fast object transfer complete\n", path);
            } else {
                ssntftRIPBranchSend(spec, s.TransferPath, s.TransferType);
                dsTrace(2, u"__ntdsFOTWorkerThread: Rename into policy: %s, fast object transfer complete\n", path);
            }
        }
        CATCH {
            failed = TRUE;
            auto* copy = static_cast<__gseaInfo*>(pimMalloc(sizeof(__gseaInfo)));
            if (copy) std::memcpy(copy, gseaThreadEASInfoGet(), sizeof(__gseaInfo));
            s.EASInfo = copy;
            failure(s) = CATCH_CODE;
        }
        END
    }
    sfspStorePathFree(s.TransferPath);
    s.TransferPath = nullptr;
    if (!failed) active(s) = FALSE;
    jmMonitorWake();
}
