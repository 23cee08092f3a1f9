// The region-descriptor build of store slot 13 (both store types): every
// data stream of an object read region after region, a CRC-32 per region,
// and a checksum of its metadata, over the store type's object operations.
#include <algorithm>

#include "base/gs/gsea.h"
#include "base/krle.h"
#include "base/pi/pim.h"
#include "base/pi/pis.h"
#include "service/store/nt/ntssinject.h"
#include "service/store/sc/sc_internal.h"
#include "service/store/sf/sforda.h"

using namespace sci;
using namespace kr::nt;

namespace {

// Describes an object by checksums: ntssORDABuild opens it through the store type's operations,
// asks for its path and attributes, and lists its streams with scStreamListGet. streamRegions then
// reads each stream through the one shared region buffer and stores a CRC-32 per region in the
// stream's slot. Where the object cannot be opened, located or listed, the build ends with
// scssErrorFullTransfer, and with scssErrorGone when its attributes cannot be had. Once opened,
// the object handle is closed on success and on failure alike.
constexpr uint32_t kStreamBuffer = 8192;
constexpr uint32_t kErrorFileNotFound = 2;

std::u16string where(KRsfStorePath container, const sfFindResults* object) {
    const std::u16string folder = container ? container->Name : u"";
    // NameLength counts the terminator, so 6 gives five characters; the test for 0 keeps the
    // subtraction from wrapping.
    return folder + u"\\" + std::u16string(object->LongName.Name, object->LongName.NameLength ? object->LongName.NameLength - 1 : 0);
}

// One stream's regions; none when the stream has gone meanwhile (FALSE).
BOOLEAN streamRegions(__tmpmPolicySpecStruct* spec, const std::u16string& path, const scStream& stream,
                      KRsfStreamInfoStruct& info, sfRegion region) {
    // The listing calls the default stream ":", which is opened by the bare path; a named one is
    // appended, as in "C:\a:x".
    const std::u16string full = stream.Name == u":" ? path : path + stream.Name;
    ssscFileHandle h = nullptr;
    ssscIoStatus io;
    const NTSTATUS st = ssscNtOpenFile(&h, 0, full.c_str(), &io, 0);
    if (st < 0) {
        // Only this error passes as a stream deleted since the listing; the caller then reuses its
        // slot. Other errors throw.
        if (ssscRtlNtStatusToDosError(st) == kErrorFileNotFound) {
            syn(1, u"ntssORDABuild: stream not found (that's ok) (%s)\n", full);
            return FALSE;
        }
        syn(0, u"ntssORDABuild: error opening stream (%s)\n", full);
        gseaAttachText(KRgseaFileName, full);
        THROW(scssErrorORDAOpen);
    }
    TRY {
        syn(2, u"ntssORDABuild: analyzing stream <%s>\n", full);
        const uint64_t regionSize = sfRegionSizeCompute(stream.Length);
        info.RegionSize = static_cast<uint32_t>(regionSize);
        sfRegionBufferGrow(region, info.RegionSize);
        info.StreamRDA->NumberOfRegions = 0;
        // The build stops at the length the listing gave: a stream that
        // grows while it is read must not run past its checksum array.
        const uint64_t regions = stream.Length ? (stream.Length + regionSize - 1) / regionSize : 0;
        const uint32_t room = sfORDAChecksumRoom();
        uint64_t offset = 0;
        for (uint64_t i = 0; i < regions && i < room; ++i) {
            // The last region is cut to what is left: with a length of 10000 and regions of 4096,
            // three are read, of 4096, 4096 and 1808 bytes.
            const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(regionSize, stream.Length - offset));
            uint32_t got = 0;
            if (!__scssReadFile(h, region->Buffer, want, offset, &got)) {
                syn(0, i ? u"ntssORDABuild: Error <%d> reading block in stream <%s>\n"
                         : u"ntssORDABuild: Error <%d> reading 1st block in stream <%s>\n",
                    lastErrno(), full);
                THROW(scssErrorRead);
            }
            // The stream may have shrunk since the listing. Nothing read adds no checksum; a short
            // read is summed over the bytes it gave and ends the loop below.
            if (!got) break;
            _ntssErrorInject(__ntssORDABuildErrorSrc3);
            // Checked for each region, so a cancel need not wait for the end of a long stream.
            if (spec->CurrentStatus == tmpmPolicyStatusCanceling) THROW(scssErrorCancelled);
            info.StreamRDA->Checksum[info.StreamRDA->NumberOfRegions++] = pickGenCRC32(region->Buffer, got);
            offset += got;
            if (got < want) break;
        }
    } CATCH {
        ssscNtClose(h);
        THROW_LAST;
    } END
    ssscNtClose(h);
    return TRUE;
}

}  // namespace

// Returns 0 or a negative status. On success the list starts with ":", whatever the query
// returned; on failure it is empty.
int32_t scStreamListGet(const char16_t* path, BOOLEAN isContainer, std::vector<scStream>* streams) {
    streams->clear();
    ssscFileHandle h = nullptr;
    ssscIoStatus io;
    NTSTATUS st = ssscNtOpenFile(&h, 0, path, &io, 0);
    if (st < 0) return st;
    std::vector<uint8_t> buffer(kStreamBuffer);
    st = ssscNtQueryInformationFile(h, &io, buffer.data(), kStreamBuffer, FileStreamInformation);
    // Added before the status is judged: an object whose query gives STATUS_INVALID_PARAMETER
    // still has its default stream, with length 0.
    streams->push_back({u":", 0});
    if (st < 0 && st != STATUS_INVALID_PARAMETER) {
        ssscNtClose(h);
        streams->clear();
        return st;
    }
    if (st >= 0 && !isContainer) {
        // A record holds the offset to the next one at 0, the name's byte count at 4, the size at
        // 8 and the name after the head. The head must fit before any of it is read.
        for (uint32_t at = 0; at + kStreamRecordHead <= io.Information && at + kStreamRecordHead <= kStreamBuffer;) {
            const uint8_t* r = buffer.data() + at;
            const uint32_t next = kr::le::get32(r), nameBytes = kr::le::get32(r + 4);
            // A name that would run past the buffer ends the listing, keeping the streams found so
            // far.
            if (at + kStreamRecordHead + nameBytes > kStreamBuffer) break;
            std::u16string name;
            for (uint32_t i = 0; i + 1 < nameBytes; i += 2) name += static_cast<char16_t>(kr::le::get16(r + kStreamRecordHead + i));
            const uint64_t size = kr::le::get64(r + 8);
            // "::$DATA" is the default stream and only supplies the length of the front element. A
            // named stream loses its type suffix: ":x:$DATA" becomes ":x".
            if (name.size() > 1 && name[1] == u':') {
                streams->front().Length = size;
            } else if (!name.empty()) {
                const std::size_t second = name.find(u':', 1);
                streams->push_back({name.substr(0, second), size});
            }
            // An offset of 0 marks the last record; without this test the loop would read it again
            // forever.
            if (!next) break;
            at += next;
        }
    }
    ssscNtClose(h);
    return 0;
}

// Fills the caller's `orda` and returns the same pointer; `region` is a work buffer that grows as
// needed.
KRsfORDA ntssORDABuild(__tmpmPolicySpecStruct* spec, KRsfStorePath container, sfFindResults* object, KRsfORDA orda,
                       sfRegionStruct* region) {
    scStoreTypeOps type = ops(spec);
    void* handle = nullptr;
    uint8_t* metaData = nullptr;
    bool fullTransfer = false;
    TRY {
        const std::u16string shown = where(container, object);
        if (type->ORDAObjectOpen) handle = type->ORDAObjectOpen(spec, container, object);
        if (!handle) {
            syn(0, u"ntssORDABuild: Cannot obtain object handle for: %s; requesting full transfer\n", shown);
            THROW(scssErrorFullTransfer);
        }
        std::u16string path;
        if (!type->ORDAObjectPathGet || !type->ORDAObjectPathGet(handle, &path) || path.empty()) {
            syn(0, u"ntssORDABuild: Cannot locate mapped file for: %s; requesting full transfer\n", shown);
            THROW(scssErrorFullTransfer);
        }
        const uint32_t attributes = type->ORDAObjectAttributesGet ? type->ORDAObjectAttributesGet(handle) : 0xFFFFFFFF;
        if (attributes == 0xFFFFFFFF) {
            // All ones means gone, which is also the answer for a store type without
            // ORDAObjectAttributesGet.
            syn(1, u"ntssORDABuild: Error getting attributes for: %s; treating as deleted\n", path);
            THROW(scssErrorGone);
        }
        _ntssErrorInject(__ntssORDABuildErrorSrc1);
        std::vector<scStream> streams;
        if (const int32_t st = scStreamListGet(path.c_str(), (attributes & FILE_ATTRIBUTE_DIRECTORY) ? TRUE : FALSE, &streams);
            st < 0) {
            syn(0, u"ntssORDABuild: _ntFileStreamListGet returned 0x%x for %s; requesting full transfer\n",
                static_cast<uint32_t>(st), shown);
            THROW(scssErrorFullTransfer);
        }
        sfORDAStreamRealloc(orda, static_cast<uint32_t>(streams.size()));
        orda->Version = sfORDAVersion1;
        orda->UsedStreamCount = 0;
        for (const scStream& stream : streams) {
            // The slot follows the streams kept, not those listed: if the second of three has
            // vanished, the third overwrites slot 1.
            KRsfStreamInfoStruct& info = orda->StreamInfo[orda->UsedStreamCount];
            if (stream.Name.size() > info.NameLengthAllocated) {
                syn(0, u"ntssORDABuild: stream name (%s) too large error\n", stream.Name);
                THROW(scssErrorStreamName);
            }
            std::copy(stream.Name.begin(), stream.Name.end(), info.Name);
            info.Name[stream.Name.size()] = 0;
            info.NameLengthUsed = static_cast<uint32_t>(stream.Name.size());
            if (stream.Name == u":") {
                uint32_t size = 0;
                // The metadata is summed once, with the default stream, whose length it takes. No
                // block gives checksum 0.
                metaData = type->ORDAObjectMetaDataGet ? type->ORDAObjectMetaDataGet(handle, stream.Length, &size) : nullptr;
                orda->MetaDataChecksum = metaData ? pickGenCRC32(metaData, size) : 0;
                pimFree(metaData);
                // Cleared so that the CATCH block does not free the block again when a later
                // stream fails.
                metaData = nullptr;
            }
            _ntssErrorInject(__ntssORDABuildErrorSrc2);
            if (streamRegions(spec, path, stream, info, region)) ++orda->UsedStreamCount;
        }
    } CATCH {
        const uint32_t code = CATCH_CODE;
        pimFree(metaData);
        if (handle && type->ORDAObjectClose) type->ORDAObjectClose(handle);
        if (code != 0x90322A09) {
            // These three outcomes are passed on without an error print.
            if (code != scssErrorGone && code != scssErrorCancelled && code != scssErrorFullTransfer)
                gseaErrorStringPrint(u"ntssORDABuild: caught an error", code, gseaThreadEASInfoGet(),
                                     ssscGlobals.SyncScreen);
            THROW_LAST;
        }
        fullTransfer = true;
    } END
    // Thrown once out of the CATCH block (a throw inside one is an
    // assertion of the error layer); the object was closed there.
    if (fullTransfer) THROW(scssErrorFullTransfer);
    if (type->ORDAObjectClose) type->ORDAObjectClose(handle);
    return orda;
}
