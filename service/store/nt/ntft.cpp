// The NT store's transfer operations.
#include "service/store/nt/ntft.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "platform/fs/krfs.h"
#include "service/cs/csffx.h"
#include "service/cs/cssession.h"
#include "platform/fs/krnt.h"
#include "service/store/nt/nt_internal.h"
#include "service/store/nt/ntdsfile.h"
#include "service/store/nt/ntfot.h"
#include "service/store/nt/ntft_internal.h"
#include "service/store/nt/ntsm.h"
#include "service/store/nt/ntss.h"
#include "service/store/sf/sfrec.h"
#include "service/store/sf/sfsp.h"
#include "service/tm/tm.h"

using namespace ntinternal;
using namespace ntftinternal;

namespace {

constexpr uint32_t kSendBuffer = 65528;

_ssscftTaskMemory* memOf(__tmpmPolicySpecStruct* spec) { return &ssscPolicyMemGet(spec)->FOT; }

// The other half of a self-replicating task, held while this half works
// in its memory: a cancel or stop of that half (the service's stop ends the
// halves one after the other) waits until it is let go, instead of freeing
// the entries and the queue's mutex under this thread.
class Partner {
public:
    explicit Partner(__tmpmPolicySpecStruct* spec) {
        KRtmTaskIDStruct partner = spec->TaskParams.TaskID;
        reinterpret_cast<uint8_t*>(&partner)[sizeof partner - 4] ^= 1;
        spec_ = tmpmPolicyHold(&partner);
        if (!spec_) THROW(0x90261B02);
    }
    ~Partner() { tmpmPolicyRelease(spec_); }
    Partner(const Partner&) = delete;
    Partner& operator=(const Partner&) = delete;
    __tmpmPolicySpecStruct* get() const { return spec_; }

private:
    __tmpmPolicySpecStruct* spec_;
};

// A self-replicating task's object goes straight into its target half:
// 65,528-byte buffers packaged and unpackaged, as the file-transfer
// protocol would carry them.
void selfTransmit(__tmpmPolicySpecStruct* spec, uint32_t fileID, BOOLEAN rip, uint32_t ripParent) {
    if (!spec->TaskParams.U.Replication.SelfReplication) THROW(0x90200E23);
    // The target's high-water mark holds the sender.
    while (std::atomic_ref<BOOLEAN>(memOf(spec)->FOTIsPaused).load() &&
           spec->CurrentStatus != tmpmPolicyStatusCanceling)
        pitDelay(10);
    const Partner partner(spec);
    __tmpmPolicySpecStruct* target = partner.get();
    uint32_t flags = 0, type = 0;
    ssscftEntry out = ssscftObjectOpen(spec, fileID, &flags, &type);
    if (!out) THROW(ssscftErrorNotAvailable);
    ssscftEntry in = nullptr;
    TRY {
        in = ssscftObjectCreate(target, fileID, type, out->SrcPath.c_str(), nullptr, flags, rip, FALSE, ripParent);
        std::vector<uint8_t> buffer(kSendBuffer);
        for (uint32_t status = sfFOTProcessingStatusMoreData; status != sfFOTProcessingStatusEnd;) {
            uint32_t packaged = 0, putStatus = 0;
            ssscftObjectDataGet(out, buffer.data(), kSendBuffer, &packaged, &status);
            if (packaged) ssscftObjectDataPut(in, buffer.data(), packaged, &putStatus);
            else if (status != sfFOTProcessingStatusEnd) THROW(ssscftErrorRecord);
        }
        // An object's end is its own, as the channel's receiver reports it:
        // the grouped transfer in progress on the target (a rename sent
        // beside the synchronization) ends only with its own close.
        if (!rip) ntfotXfrCompletePlay(in);
    }
    CATCH {
        ssscftObjectClose(out);
        // Nothing more of the object comes: a failed one is given up like
        // the channel's receiver gives it up, one cut short by its sender is
        // dropped. The sender learns of the failure here, so no transferred
        // entry waits for it; unless a play took it first, it is released.
        if (in && in->State == __ssscftStateInvalid) ntfotXfrCompletePlay(in);
        else if (in && !rip) ssscftObjectClose(in);
        ntfotAbandonedRelease(target, fileID, nullptr, nullptr);
        THROW_LAST;
    }
    END
    ssscftObjectClose(out);
}

KRcsHandle partnerSession(__tmpmPolicySpecStruct* spec) {
    KRcsHandle* h = spec->TaskParams.U.Replication.PartnerHandle;
    return h ? *h : nullptr;
}

bool selfReplicating(__tmpmPolicySpecStruct* spec) {
    return spec->TaskParams.U.Replication.SelfReplication || !partnerSession(spec);
}

// The objects a self-replicating task queued on this thread, run one after
// the other by the outermost queuing call.
thread_local std::deque<std::function<void()>>* tSelfQueue = nullptr;

void selfQueue(std::function<void()> job) {
    if (tSelfQueue) {
        tSelfQueue->push_back(std::move(job));
        return;
    }
    std::deque<std::function<void()>> queue{std::move(job)};
    tSelfQueue = &queue;
    struct Reset {
        ~Reset() { tSelfQueue = nullptr; }
    } reset;
    while (!queue.empty()) {
        std::function<void()> next = std::move(queue.front());
        queue.pop_front();
        next();
    }
}

}  // namespace

namespace ntftinternal {

bool cancelling(__tmpmPolicySpecStruct* spec) { return spec->CurrentStatus == tmpmPolicyStatusCanceling; }

void entryDrop(__tmpmPolicySpecStruct* spec, uint32_t fileID) {
    if (ssscftEntry e = ssscftEntryByFileID(spec, fileID)) __ssscftEntryRemove(memOf(spec), e);
}

// A task with a partner session hands the object to the file-transfer
// channel (which opens, packages and closes the entry); a self-replicating
// one packages it into its own target half.
void transmit(__tmpmPolicySpecStruct* spec, const std::u16string& source, uint32_t fileID, BOOLEAN rip,
              csFFXCompletionCallback done, void* context) {
    if (selfReplicating(spec)) {
        if (!done) {
            selfTransmit(spec, fileID, rip, fileID);
            return;
        }
        selfQueue([=] {
            uint32_t code = 0;
            auto information = std::make_unique<__gseaEAInfoStruct>();
            TRY { selfTransmit(spec, fileID, rip, fileID); }
            CATCH {
                code = CATCH_CODE;
                *information = *gseaThreadEASInfoGet();
            }
            END
            done(context, code, information.get());
        });
        return;
    }
    const __csObjectID id{spec->TaskParams.TaskID, fileID};
    csFileTransmit2(partnerSession(spec), source.c_str(), &id, rip, rip ? fileID : 0, done, context);
}

FolderFind::FolderFind(__tmpmPolicySpecStruct* spec, KRsfStorePathStruct* folder, uint32_t options) {
    BOOLEAN sorted = FALSE;
    find_ = ntsmFindOpen(folder, spec->QualHandle, options, 0xFFFFFFFF, &sorted, spec);
    buffer_.resize((2u * folder->NameLength + 1096 + 7) / 8);
}

FolderFind::~FolderFind() { ntsmFindClose(find_); }

sfFindResults* FolderFind::next() {
    auto* r = reinterpret_cast<sfFindResults*>(buffer_.data());
    const uint32_t size = static_cast<uint32_t>(buffer_.size() * sizeof buffer_[0]);
    const BOOLEAN found =
        started_ ? ntsmFindNext(find_, r, size, nullptr, nullptr) : ntsmFindFirst(find_, r, size, nullptr, nullptr);
    started_ = true;
    return found ? r : nullptr;
}

}  // namespace ntftinternal

int ssntftFileOpenExisting(const char16_t* path, struct statx* facts) {
    const std::string os = kr::fs::toOs(path);
    // Never blocks on a FIFO or a device, never follows a final link.
    int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOATIME;
    int fd = ::open(os.c_str(), flags);
    if (fd < 0 && errno == EPERM) fd = ::open(os.c_str(), flags &= ~O_NOATIME);
    if (fd < 0) {
        const int e = errno;
        if (e != ENOENT && e != ENOTDIR && e != EACCES && e != ELOOP && e != EBUSY && e != ETXTBSY)
            dsTrace(1, u"ssntftFileOpenExisting: Unable to open existing file %s. error = %d\n", path,
                    ntdsWindowsErrorOfErrno(e));
        return -1;
    }
    // One question answers both the kind asked here and the caller's
    // (properties, owner, mode, size): the open of every object sent asked
    // the same things three times over.
    struct statx st{};
    if (!facts) facts = &st;
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, facts) != 0 ||
        !(S_ISREG(facts->stx_mode) || S_ISDIR(facts->stx_mode))) {
        ::close(fd);
        errno = ENXIO;
        return -1;
    }
    // Reads wait for data from here on; the other flags are the open's own
    // (F_SETFL changes only the status flags, access mode aside).
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

BOOLEAN ntftDirectoryCreate(uint32_t, const char16_t* path, _ssscftFOTEntryStruct* entry) {
    const std::u16string p(path);
    if (p.size() == 3 && p[1] == u':' && p[2] == u'\\') return TRUE;
    const std::string os = kr::fs::toOs(p);
    // A folder made here takes the sender's compression.
    const auto made = [&] {
        if (!entry) return TRUE;
        const int fd = ::open(os.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            kr::nt::compressionSet(fd, entry->Flags & ssscftFlagCompressed);
            ::close(fd);
        }
        return TRUE;
    };
    for (int round = 0; round < 3; ++round) {
        if (::mkdir(os.c_str(), 0755) == 0) return made();
        const int e = errno;
        if (e == EEXIST) {
            struct stat st{};
            if (::lstat(os.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return TRUE;
            dsTrace(1, u"ntftDirectoryCreate: %s collides with a file\n", p);
            if (!_ntdsFileDelete(path, __ntdsGlobals.DynamicScreen, u"_ntftDirectoryCreate")) return FALSE;
            continue;
        }
        if (e == ENOENT && round == 0) {
            if (!_ntdsObjectPathCreate(path, entry && entry->IsRestore)) {
                dsTrace(1, u"ntftDirectoryCreate: Cannot create directory %s\n", p);
                return FALSE;
            }
            continue;
        }
        dsTrace(1, u"ntftDirectoryCreate: Cannot create directory %s, error = %d\n", p, ntdsWindowsErrorOfErrno(e));
        return FALSE;
    }
    return FALSE;
}

void ssntftXfrCompleteNotify(KRtmTaskIDStruct* task, uint32_t fileID) {
    __tmpmPolicySpec spec = tmPolicySpecGetRegardless(task);
    if (!spec) return;
    ntfotGroupEnd(spec, fileID);
}

void ssntftRIPBegin(KRtmTaskIDStruct* task, uint32_t fileID, const char16_t* path) {
    __tmpmPolicySpec spec = tmPolicySpecGetRegardless(task);
    if (!spec) return;
    ssscftEntry e = __ssscftEntryCreate(memOf(spec));
    e->Policy = spec;
    e->ObjectTask = *task;
    ssscftEntryFileIDSet(memOf(spec), e, fileID);
    e->SrcPath = path ? path : u"";
    e->State = __ssscftStateRIPBegin;
    e->Grouped = TRUE;
}

namespace {

// The Holdfast store files a source's hives under its hidden volume
// "Registry" (with the path below the volume), apart from its volumes, so
// that a registry restore finds them there; everything else, and a hive
// sent to a replica, goes under its volume path.
std::u16string journalName(__tmpmPolicySpecStruct* spec, KRsfStorePathStruct* path, uint32_t transferType) {
    constexpr uint32_t kJobRegistryReplication = 10;
    const std::u16string volumePath = sfspVolumePathGet(path);
    if (transferType != sfTTypeHive || spec->TaskParams.Parameters.jobtype != kJobRegistryReplication ||
        spec->TaskParams.Parameters.U.regRep.common.DestStore != sfHXFileStore)
        return volumePath;
    const char16_t* below = sfspVolumeRelativePathGet(path);
    return u"Registry" + std::u16string(below ? below : u"");
}

}  // namespace

void ssntftObjectSend(__tmpmPolicySpecStruct* spec, KRsfStorePathStruct* path, uint32_t transferType, BOOLEAN rip,
                      BOOLEAN showStatus) {
    if (cancelling(spec)) return;
    const std::u16string source = sfspVolumePathGet(path);
    uint32_t fileID;
    if (rip) {
        fileID = memOf(spec)->FOTRIPParentFileID;
        if (!fileID) THROW(ssscftErrorRIPParent);
    } else {
        fileID = _ntssJnlEntryOpenWrite(spec, journalName(spec, path, transferType),
                                        transferType != sfTTypeFile && transferType != sfTTypeHive, 0);
    }
    // A branch's objects travel under the parent's identity, one at a time.
    ssscftObjectSendEntryCreate(spec, fileID, transferType, source.c_str(), showStatus);
    TRY { transmit(spec, source, fileID, rip, nullptr, nullptr); }
    CATCH {
        entryDrop(spec, fileID);
        if (CATCH_CODE == ssscftErrorNotAvailable) {
            // Away under another name: the rename that moves it sends it.
            ntdsUnsentAdd(spec, source);
            if (!rip) _ntssJnlEntryCloseWrite(spec, fileID, TRUE);
        }
        THROW_LAST;
    }
    END
    if (!rip) _ntssJnlEntryTransferredCloseWrite(spec, fileID);
}

void ssntftTransferObject(__tmpmPolicySpecStruct* spec, KRsfStorePathStruct* path, uint32_t transferType,
                          uint32_t rip) {
    TRY {
        if (transferType == sfTTypeDirectoryContents || transferType == sfTTypeContentsOnly) {
            // A grouped transfer carries one branch, never a folder's contents.
            if (rip) THROW(ssscftErrorRIPParent);
            contentsSend(spec, path, transferType);
        } else {
            if (rip) ssntftRIPOpen(spec, sfspVolumePathGet(path));
            TRY { ssntftObjectSend(spec, path, transferType, rip ? TRUE : FALSE, TRUE); }
            CATCH {
                if (rip) ssntftRIPClose(spec);
                THROW_LAST;
            }
            END
            if (rip) ssntftRIPClose(spec);
        }
    }
    CATCH {
        if (CATCH_CODE != ssscftErrorNotAvailable) THROW_LAST;
    }
    END
}

void ssntftBranchSend(__tmpmPolicySpecStruct* spec, KRsfStorePathStruct* path, uint32_t transferType) {
    TRY { ssntftObjectSend(spec, path, transferType, TRUE, FALSE); }
    CATCH {
        if (CATCH_CODE != ssscftErrorNotAvailable) THROW_LAST;
        // A folder that went has no contents to send.
        return;
    }
    END
    if (transferType != sfTTypeDirectory) return;
    FolderFind find(spec, path, sfGetAbsolutePathing);
    for (sfFindResults* r = find.next(); r && !cancelling(spec); r = find.next()) {
        if (r->Flags & sfFindContainer) {
            ssntftBranchSend(spec, &r->LongName, sfTTypeDirectory);
            continue;
        }
        TRY { ssntftObjectSend(spec, &r->LongName, sfTTypeFile, TRUE, FALSE); }
        CATCH {
            if (CATCH_CODE != ssscftErrorNotAvailable) THROW_LAST;
        }
        END
    }
}

void ssntftRIPBranchSend(__tmpmPolicySpecStruct* spec, KRsfStorePathStruct* path, uint32_t transferType) {
    ssntftRIPOpen(spec, sfspVolumePathGet(path));
    TRY { ssntftBranchSend(spec, path, transferType); }
    CATCH {
        ssntftRIPClose(spec);
        THROW_LAST;
    }
    END
    ssntftRIPClose(spec);
}

void ssntftRIPOpen(__tmpmPolicySpecStruct* spec, const char16_t* path) {
    auto& s = ssscPolicyMemGet(spec)->Info.Source;
    uint32_t id;
    {
        pismMutexGuard guard(s.NextSyncFileIDMutex);
        if (++s.NextSyncFileID > 0x7FFFFFFF) s.NextSyncFileID = 1;
        id = s.NextSyncFileID;
    }
    memOf(spec)->FOTRIPParentFileID = id;
    if (selfReplicating(spec)) {
        const Partner partner(spec);
        ssntftRIPBegin(&partner.get()->TaskParams.TaskID, id, path);
    } else {
        const __csObjectID file{spec->TaskParams.TaskID, id};
        csRIPBegin(partnerSession(spec), path, &file, id);
    }
}

void ssntftRIPClose(__tmpmPolicySpecStruct* spec) {
    const uint32_t id = memOf(spec)->FOTRIPParentFileID;
    if (id && !selfReplicating(spec)) {
        const __csObjectID file{spec->TaskParams.TaskID, id};
        csRIPEnd(partnerSession(spec), &file);
    } else if (id) {
        const Partner partner(spec);
        __tmpmPolicySpecStruct* target = partner.get();
        // The grouped transfer is complete once its parent is.
        if (ssscftEntry parent = ssscftEntryByFileID(target, id)) {
            pismMutexGuard guard(memOf(target)->FOTQMutex);
            if (parent->State != __ssscftStateInvalid) parent->HasBranchList = FALSE;
        }
        ssntftXfrCompleteNotify(&target->TaskParams.TaskID, id);
    }
    memOf(spec)->FOTRIPParentFileID = 0;
}

BOOLEAN __ssntftRename(const char16_t* oldPath, const char16_t* newPath) {
    if (_ntdsIsFileWriteOpened(oldPath)) return FALSE;
    const int e = ntdsProtectedRename(oldPath, newPath, TRUE);
    if (e) {
        dsTrace(1, u"__ssntftRename: Cannot rename file %s to %s, error = %d\n", oldPath, newPath,
                ntdsWindowsErrorOfErrno(e));
        return FALSE;
    }
    return TRUE;
}
