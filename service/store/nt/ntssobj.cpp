// Store slots 14 and 15 of the NT store on the source: an object's region
// comparison written into the task's synchronization journal, and the
// deletion of an object the target has and the source does not.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pim.h"
#include "driver/krjnlio.h"
#include "platform/fs/krfs.h"
#include "service/cs/csproto.h"
#include "service/cs/cssession.h"
#include "service/jm/jm.h"
#include "service/store/nt/nt_internal.h"
#include "service/store/nt/ntds.h"
#include "service/store/nt/ntms.h"
#include "service/store/nt/ntss.h"
#include "service/store/nt/ntssync.h"
#include "service/store/sc/scss.h"
#include "service/store/sc/ssscnt.h"
#include "service/store/sf/sforda.h"
#include "service/store/sf/sfsp.h"
#include "service/tm/tmpeer.h"
#include "service/tm/tmpm.h"

namespace {

std::u16string objectPath(KRsfStorePath container, const sfFindResults* object) {
    std::u16string path = container ? sfspVolumePathGet(container) : u"";
    if (!path.empty() && path.back() != u'\\') path += u'\\';
    const KRsfStorePathStruct& leaf = object->LongName;
    return path + std::u16string(leaf.Name, leaf.NameLength ? leaf.NameLength - 1 : 0);
}

// The entries of one comparison into the task's synchronization journal.
class JournalSink final : public ntssSyncSink {
public:
    explicit JournalSink(__tmpmPolicySpecStruct* spec) : spec_(spec) {}
    uint32_t Open(BOOLEAN isDirectory, const std::u16string& path, uint32_t streamCount) override {
        return _ntssJnlEntryOpenWrite(spec_, path, isDirectory, streamCount);
    }
    uint32_t NewId() override { return ntssSyncFileIDNext(spec_); }
    void StreamOpen(uint32_t fileId, uint32_t streamId, const std::u16string& name) override {
        _ntssJnlEntryOpenStreamWrite(spec_, fileId, streamId, name);
    }
    void StreamRegion(uint32_t fileId, uint32_t streamId, uint64_t offset, const uint8_t* bytes,
                      uint32_t length) override {
        _ntssJnlEntryStreamRegionWrite(spec_, fileId, streamId, static_cast<int64_t>(offset), bytes, length);
    }
    void StreamSize(uint32_t fileId, uint32_t streamId, uint64_t length) override {
        _ntssJnlEntryStreamSizeWrite(spec_, fileId, streamId, static_cast<int64_t>(length));
    }
    void StreamClose(uint32_t fileId, uint32_t streamId) override {
        _ntssJnlEntryCloseStreamWrite(spec_, fileId, streamId);
    }
    void StreamDelete(uint32_t fileId, const std::u16string& name) override {
        _ntssJnlEntryDeleteStreamWrite(spec_, fileId, name);
    }
    void MetaData(uint32_t fileId, const std::u16string& path, uint64_t length) override {
        const std::vector<uint8_t> block = _ntssObjectMetaDataGet(path.c_str(), length, nullptr);
        _ntssJnlEntryMetaDataWrite(spec_, fileId, block.data(), static_cast<uint32_t>(block.size()));
    }
    void Close(uint32_t fileId, BOOLEAN notSent) override { _ntssJnlEntryCloseWrite(spec_, fileId, notSent); }
    BOOLEAN Cancelling() override {
        return std::atomic_ref<uint32_t>(spec_->CurrentStatus).load() == tmpmPolicyStatusCanceling ? TRUE : FALSE;
    }
    uint32_t OutboundJournalsWaiting() override { return jmOutboundJournalCountGet(spec_); }
    uint64_t RegionSizeFor(uint64_t length) override { return sfRegionSizeCompute(length); }

private:
    __tmpmPolicySpecStruct* spec_;
};

}  // namespace

void ntssObjectSync(__tmpmPolicySpecStruct* spec, KRsfStorePath container, sfFindResults* object, KRsfORDA target,
                    sfRegionStruct*, uint64_t targetLength) {
    const std::u16string path = objectPath(container, object);
    const BOOLEAN isDirectory = (object->Flags & 0x20) ? TRUE : FALSE;
    std::vector<_ntStreamListEntry> listed;
    if (_ntFileStreamListGet(path.c_str(), isDirectory, &listed) < 0) return;  // gone meanwhile: nothing to send
    // The comparison walks both lists in the ORDA's order: the data stream
    // first, then the named streams by name.
    // (":" sorts before every ":<name>"). The target lists its streams in
    // its file system's order, so its ORDA is put in that order too.
    std::vector<ntssLocalStream> streams;
    for (const auto& s : listed) streams.push_back({s.StreamName, static_cast<uint64_t>(s.Length)});
    std::sort(streams.begin(), streams.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
    const auto& g = __ntssGlobals;
    TRY {
        ntssORDACheck(target);
        std::sort(target->StreamInfo, target->StreamInfo + target->UsedStreamCount,
                  [](const KRsfStreamInfoStruct& a, const KRsfStreamInfoStruct& b) {
                      return std::u16string_view(a.Name, a.NameLengthUsed) <
                             std::u16string_view(b.Name, b.NameLengthUsed);
                  });
        const ntssFlowControl flow{g.OutboundJournalsHighWater, g.OutboundJournalsLowWater, g.OutboundJournalsDelay};
        thread_local std::vector<uint8_t> region;
        JournalSink sink(spec);
        ntssObjectCompare(path, isDirectory, streams, target, sink, flow, region, targetLength);
    } CATCH {
        // A cancellation is the task's own doing, not a failure to show.
        if (CATCH_CODE != ntssErrorCancelled)
            gseaErrorStringPrint(u"ntssObjectSync: caught an error", CATCH_CODE, gseaThreadEASInfoGet(), g.SyncScreen);
        THROW_LAST;
    } END
}

namespace {

// Only a path that is not there is missing: a path the service cannot
// look at may still hold the object, and its replica must not go.
bool missing(const std::u16string& path) {
    struct stat st {};
    if (::lstat(kr::fs::toOs(path).c_str(), &st) == 0) return false;
    return errno == ENOENT || errno == ENOTDIR;
}

}  // namespace

void ntssObjectDelete(__tmpmPolicySpecStruct* spec, KRsfStorePath object) {
    const std::u16string path = sfspVolumePathGet(object);
    // An object that is here again reaches the target through the dynamic journal.
    if (!missing(path)) return;
    // A partner that plays delete-object requests gets the deletion in the
    // dynamic journal, in its place among the task's other changes (the
    // preprocessing looks at it again before it goes).
    if (csTaskProtocolVersionGet(tmpmPartnerGet(spec), tmpmLocalHalves(spec), KRcsPROT_SSJ) > 1) {
        _ntdsJournalObjectRequest(path.c_str(), ntPolicyMemGet(spec)->Source.DynamicJournalSetInfo.JournalIndex,
                                  IOCTL_KRJNL_OBJECT_REQUEST2);
        return;
    }
    _ntssJnlEntryDeleteWrite(spec, path);
    // Missing may only mean away for a moment: the journal writer makes a
    // rename before it journals it, so a rename of the object in flight
    // now (and the appends and the rename back after it) is played after
    // this deletion, onto nothing, and its replica would hold only what the
    // journal wrote. Marked unsent, the object goes whole with the rename
    // that moves it next, or at once if it is back already.
    ntinternal::ntdsUnsentAdd(spec, path);
}

// --- The target's objects as the region-descriptor build reads them --------------

namespace {

struct ORDAHandle {
    uint32_t Type = _scssORDAHandleTypeNTStore;
    std::u16string Path;  // the replica's path on this server
};

}  // namespace

void* ntssORDAObjectOpen(__tmpmPolicySpecStruct* spec, KRsfStorePath container, const sfFindResults* object) {
    std::u16string mapped;
    TRY {
        mapped = ntmsReplicaPathGet(spec, objectPath(container, object).c_str());
    } CATCH {
        return nullptr;  // not a path of the task: sent whole
    } END
    return new ORDAHandle{_scssORDAHandleTypeNTStore, std::move(mapped)};
}

BOOLEAN ntssORDAObjectPathGet(void* handle, std::u16string* path) {
    *path = static_cast<ORDAHandle*>(handle)->Path;
    return TRUE;
}

uint32_t ntssORDAObjectAttributesGet(void* handle) {
    return ssscNtGetFileAttributes(static_cast<ORDAHandle*>(handle)->Path.c_str());
}

uint8_t* ntssORDAObjectMetaDataGet(void* handle, uint64_t streamLength, uint32_t* size) {
    const std::vector<uint8_t> block =
        _ntssObjectMetaDataGet(static_cast<ORDAHandle*>(handle)->Path.c_str(), streamLength, nullptr);
    auto* copy = static_cast<uint8_t*>(pimMalloc(block.size()));
    std::copy(block.begin(), block.end(), copy);
    *size = static_cast<uint32_t>(block.size());
    return copy;
}

void ntssORDAObjectClose(void* handle) { delete static_cast<ORDAHandle*>(handle); }
