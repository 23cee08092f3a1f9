// Fast Object Transfer on the NT store: packaging, unpackaging into staged
// files, the water marks and the placing of received objects.
#include "service/store/nt/ntfot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>

#include "base/gs/gsea.h"
#include "base/krle.h"
#include "base/pi/pie.h"
#include "platform/fs/krfs.h"
#include "platform/fs/krnt.h"
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"
#include "service/jm/jm.h"
#include "service/store/nt/nt_internal.h"
#include "service/store/nt/ntdsfile.h"
#include "service/store/nt/ntdsplay.h"
#include "service/store/nt/ntft.h"
#include "service/store/nt/ntms.h"
#include "service/store/nt/ntss.h"
#include "service/tm/tm.h"

using namespace ntinternal;

ssize_t (*ntinternal::ntftSourceRead)(int, void*, size_t, off_t) = ::pread;

namespace {

std::atomic<ssscftPauseResumeClient> pauseClient{nullptr};

_ssscftTaskMemory* memOf(__tmpmPolicySpecStruct* spec) { return &ssscPolicyMemGet(spec)->FOT; }

// The drive letter of the volume that holds the installation root.
char16_t systemDrive() {
    const std::u16string root = kr::fs::fromOs(kr::rootPath());
    return root.size() > 1 && root[1] == u':' ? root[0] : u'C';
}

}  // namespace

void ntfotDestinationFromDrive(std::u16string& destination) {
    const size_t colon = destination.find(u':');
    if (colon != std::u16string::npos) {
        if (colon == 0) THROW(ssscftErrorRecord);
        destination.erase(0, colon - 1);
        return;
    }
    // A hive's name without a volume lands on the system drive. The
    // catalog may give the hidden volume's name in capitals.
    static constexpr std::u16string_view kRegistry = u"Registry";
    size_t at = 0;
    while (at + kRegistry.size() <= destination.size() &&
           !kr::u16iequal(std::u16string_view(destination).substr(at, kRegistry.size()), kRegistry))
        ++at;
    if (at + kRegistry.size() > destination.size()) THROW(ssscftErrorRecord);
    const size_t letter = at + kRegistry.size() - 2;
    destination[letter] = systemDrive();
    destination[letter + 1] = u':';
    destination.erase(0, letter);
}

namespace {

// A peer-given stream name: ":" and an attribute of the file layer's
// namespaces, an optional ":$DATA", no separators and no "..".
bool streamNameValid(std::u16string name) {
    if (name == u":") return true;
    if (name.size() > 6 && name.substr(name.size() - 6) == u":$DATA") name.resize(name.size() - 6);
    if (name.size() < 2 || name[0] != u':' || name.size() > 256) return false;
    const std::u16string attribute = name.substr(1);
    if (attribute.find_first_of(u":\\/") != std::u16string::npos || attribute.find(u"..") != std::u16string::npos ||
        attribute.find(u'\0') != std::u16string::npos)
        return false;
    return (attribute.rfind(u"user.", 0) == 0 && attribute.size() > 5) ||
           (attribute.rfind(u"trusted.", 0) == 0 && attribute.size() > 8);
}

void recordHead(uint8_t* at, uint32_t type, uint32_t length, uint32_t nameLength) {
    kr::le::put32(at, type);
    kr::le::put32(at + 4, length);
    kr::le::put32(at + 8, nameLength);
}

uint32_t nameBytes(const std::u16string& name) { return name.empty() ? 0 : static_cast<uint32_t>((name.size() + 1) * 2); }

void namePut(uint8_t* at, const std::u16string& name) {
    for (size_t i = 0; i < name.size(); ++i) kr::le::put16(at + 2 * i, name[i]);
    kr::le::put16(at + 2 * name.size(), 0);
}

void filetimePut(uint8_t* at, const pidtFILETIME& t) {
    kr::le::put32(at, t.dwLowDateTime);
    kr::le::put32(at + 4, t.dwHighDateTime);
}
pidtFILETIME filetimeGet(const uint8_t* at) { return {kr::le::get32(at), kr::le::get32(at + 4)}; }
pidtFILETIME filetimeOf(uint64_t t) { return {static_cast<uint32_t>(t), static_cast<uint32_t>(t >> 32)}; }
uint64_t filetimeValue(const pidtFILETIME& t) { return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; }

// The names of an open source object's extended attributes, as one
// flistxattr lists them: its named streams, and whether it has ACLs at
// all. Every object sent is opened so, and most have neither: an
// attribute's value is asked for only when its name is there.
class AttributeNames {
public:
    explicit AttributeNames(int fd) {
        ssize_t n = ::flistxattr(fd, small_, sizeof small_);
        if (n < 0 && errno == ERANGE) {
            // More names than the buffer holds (rare): asked again at their size.
            for (int tries = 0; tries < 4 && n < 0 && errno == ERANGE; ++tries) {
                const ssize_t size = ::flistxattr(fd, nullptr, 0);
                if (size < 0) break;
                large_.resize(static_cast<size_t>(size) + 1);
                n = ::flistxattr(fd, large_.data(), large_.size());
            }
            list_ = large_.data();
        }
        if (n < 0) {
            error_ = errno == ENOTSUP ? 0 : errno;
            n = 0;
        }
        length_ = static_cast<size_t>(n);
    }
    // 0, or the errno of a list that failed (a file system without
    // extended attributes lists none).
    int error() const { return error_; }
    bool has(std::string_view name) const {
        bool found = false;
        forEach([&](std::string_view n) { found = found || n == name; });
        return found;
    }
    template <class F>
    void forEach(F f) const {
        for (size_t at = 0; at < length_;) {
            const std::string_view name(list_ + at, ::strnlen(list_ + at, length_ - at));
            at += name.size() + 1;
            if (!name.empty()) f(name);
        }
    }

private:
    char small_[1024];
    std::vector<char> large_;
    const char* list_ = small_;
    size_t length_ = 0;
    int error_ = 0;
};

// The security blob of an open source object: owner, group, mode and ACLs.
std::vector<uint8_t> securityOf(int fd, const struct statx& st, const AttributeNames& names) {
    auto attr = [fd, &names](const char* name) {
        std::vector<uint8_t> v;
        if (!names.has(name)) return v;
        v.resize(4096);
        const ssize_t n = ::fgetxattr(fd, name, v.data(), v.size());
        v.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return v;
    };
    const auto access = attr("system.posix_acl_access");
    const auto def = S_ISDIR(st.stx_mode) ? attr("system.posix_acl_default") : std::vector<uint8_t>{};
    std::vector<uint8_t> blob(kr::nt::kSecurityBlobHead);
    kr::le::put32(blob.data(), kr::nt::kSecurityBlobVersion);
    kr::le::put32(blob.data() + 4, 7);
    kr::le::put32(blob.data() + 8, st.stx_uid);
    kr::le::put32(blob.data() + 12, st.stx_gid);
    kr::le::put32(blob.data() + 16, st.stx_mode & 07777);
    kr::le::put32(blob.data() + 20, static_cast<uint32_t>(access.size()));
    kr::le::put32(blob.data() + 24, static_cast<uint32_t>(def.size()));
    blob.insert(blob.end(), access.begin(), access.end());
    blob.insert(blob.end(), def.begin(), def.end());
    return blob;
}

// Properties of a source object from its statx.
void propertiesOf(const struct statx& st, KRsfPropertiesPackage* p) {
    std::memset(p, 0, sizeof *p);
    auto ft = [](const statx_timestamp& t) { return kr::nt::fileTimeFromUnix(t.tv_sec, t.tv_nsec); };
    const bool dir = S_ISDIR(st.stx_mode);
    const bool compressed =
        (st.stx_attributes_mask & STATX_ATTR_COMPRESSED) && (st.stx_attributes & STATX_ATTR_COMPRESSED);
    p->Attributes = (dir ? 0x10 : 0) | (compressed ? 0x800 : 0);
    if (!p->Attributes) p->Attributes = 0x80;
    p->CreationTime = filetimeOf((st.stx_mask & STATX_BTIME) ? ft(st.stx_btime) : 0);
    p->LastAccessedTime = filetimeOf(ft(st.stx_atime));
    p->LastWrittenTime = filetimeOf(ft(st.stx_mtime));
    p->ChangedTime = filetimeOf(ft(st.stx_ctime));
    p->DefaultStreamSize = dir ? 0 : static_cast<int64_t>(st.stx_size);
}

// The streams of an open source object: ":" first (a folder's length is
// 0), then every "user." and "trusted." attribute as a named stream of its
// value's size, in the file system's order.
void streamsOf(int fd, const struct statx& st, const AttributeNames& names, std::vector<ssscftStream>& out) {
    out.push_back({S_ISDIR(st.stx_mode) ? 0 : static_cast<int64_t>(st.stx_size), u":"});
    names.forEach([&](std::string_view name) {
        if (!name.starts_with("user.") && !name.starts_with("trusted.")) return;
        const std::string z(name);
        const ssize_t size = ::fgetxattr(fd, z.c_str(), nullptr, 0);
        if (size < 0) return;  // gone meanwhile
        std::u16string stream = u":" + kr::fs::nameFromOs(name);
        stream.resize(std::min(stream.size(), stream.find(u':', 1)));
        out.push_back({static_cast<int64_t>(size), std::move(stream)});
    });
}

void pauseCall(__tmpmPolicySpecStruct* spec, BOOLEAN pause) {
    KRtmTaskIDStruct task = spec->TaskParams.TaskID;
    if (spec->TaskParams.U.Replication.SelfReplication) __ssscftPauseResume_s(&task, pause);
    else if (auto client = pauseClient.load()) client(spec, &task, pause);
    else THROW(0x90200E23);
}

// Pauses the sender above the high-water mark, resumes it below the low one.
void waterMarkCall(__tmpmPolicySpecStruct* spec, _ssscftTaskMemory* m, BOOLEAN pause) {
    const char16_t* where = pause ? u"__ssscftEntryCreate" : u"__ssscftEntryDestroy";
    dsTrace(pause ? 3 : 1,
            pause ? u"%s: High Water Mark reached - Attempting to pause source\n"
                  : u"%s: Low Water Mark reached - Attempting to resume source\n",
            where);
    TRY {
        pauseCall(spec, pause);
        std::atomic_ref<BOOLEAN>(m->FOTIsPaused) = pause;
        dsTrace(1, pause ? u"%s: FOT Paused. Policy: 0x%x\n" : u"%s: FOT Resumed. Policy: 0x%x\n", where,
                static_cast<uint32_t>(reinterpret_cast<uintptr_t>(spec)));
    }
    CATCH {
        dsTrace(1, pause ? u"%s: Attempt to pause task failed - 0x%x\n" : u"%s: Attempt to resume task failed - 0x%x\n",
                where, CATCH_CODE);
        if (!pause) std::atomic_ref<BOOLEAN>(m->FOTIsPaused) = FALSE;
        THROW_LAST;
    }
    END
}

// Below the low-water mark a paused source resumes.
void lowWaterCheck(__tmpmPolicySpecStruct* spec) {
    _ssscftTaskMemory* m = memOf(spec);
    if (m->FOTIsPaused && !m->FOTIsSource && ssscftQueueLength(m) < ssscftLowWaterGet())
        waterMarkCall(spec, m, FALSE);
}

std::atomic_ref<BOOLEAN> awaited(_ssscftTaskMemory* m) { return std::atomic_ref<BOOLEAN>(m->FOTGroupAwaited); }

// A received object's entry; above the high-water mark the source is asked
// to pause. The pause only spares memory: one that cannot be had costs the
// object nothing (its sender already sent it), and the next entry asks again.
// While the play waits for an object the source is not paused: the queue
// drains only once that object is here.
ssscftEntry entryCreateThrottled(__tmpmPolicySpecStruct* spec) {
    _ssscftTaskMemory* m = memOf(spec);
    ssscftEntry e = __ssscftEntryCreate(m);
    if (!m->FOTIsSource && !std::atomic_ref<BOOLEAN>(m->FOTIsPaused).load() && !awaited(m).load() &&
        ssscftQueueLength(m) > ssscftHighWaterGet()) {
        TRY { waterMarkCall(spec, m, TRUE); }
        CATCH { dsTrace(1, u"__ssscftEntryCreate: eating error 0x%x, the object is taken unpaused\n", CATCH_CODE); }
        END
    }
    return e;
}

// --- Packaging ------------------------------------------------------------------------

struct Out {
    uint8_t* Buffer;
    uint32_t Size;
    uint32_t Used = 0;
    uint32_t Left() const { return Size - Used; }
};

// The properties record; FALSE when it does not fit.
bool propertiesPut(ssscftEntry e, Out& out) {
    const uint32_t n = nameBytes(e->SrcPath);
    if (out.Left() < ssscftRecordHead + n + ssscftPropertiesLength) return false;
    uint8_t* at = out.Buffer + out.Used;
    recordHead(at, 1, ssscftPropertiesLength, n);
    if (n) namePut(at + ssscftRecordHead, e->SrcPath);
    uint8_t* p = at + ssscftRecordHead + n;
    kr::le::put32(p, e->Properties.Attributes);
    kr::le::put32(p + 4, e->Properties.StoreInfo);
    filetimePut(p + 8, e->Properties.CreationTime);
    filetimePut(p + 16, e->Properties.LastAccessedTime);
    filetimePut(p + 24, e->Properties.LastWrittenTime);
    filetimePut(p + 32, e->Properties.ChangedTime);
    kr::le::put64(p + 40, static_cast<uint64_t>(e->Properties.DefaultStreamSize));
    out.Used += ssscftRecordHead + n + ssscftPropertiesLength;
    e->State = __ssscftStatePropertiesComplete;
    return true;
}

// The security record (nothing without a descriptor).
bool securityPut(ssscftEntry e, Out& out) {
    if (e->HasSecurity) {
        const auto n = static_cast<uint32_t>(e->Security.size());
        if (out.Left() < ssscftRecordHead + n) return false;
        recordHead(out.Buffer + out.Used, 2, n, 0);
        std::memcpy(out.Buffer + out.Used + ssscftRecordHead, e->Security.data(), n);
        out.Used += ssscftRecordHead + n;
    }
    e->State = __ssscftStateSecurityComplete;
    return true;
}

// One stream into the buffer; FALSE when the next record does not fit.
BOOLEAN streamPackage(ssscftEntry e, const ssscftStream& stream, Out& out, uint32_t* status) {
    const bool named = stream.StreamName != u":";
    // A tape package holds the object's properties elsewhere: data only.
    if ((named || e->ForPackaging) && e->State < __ssscftStateSecurityComplete)
        e->State = __ssscftStateSecurityComplete;
    *status = sfFOTProcessingStatusMoreData;
    BOOLEAN ok = TRUE;
    while (ok && e->State != __ssscftStateXfrComplete && out.Left() > 0) {
        switch (e->State) {
        case __ssscftStateXfrInProcess:
            if (!propertiesPut(e, out)) return FALSE;
            break;
        case __ssscftStatePropertiesComplete:
            if (!securityPut(e, out)) return FALSE;
            break;
        case __ssscftStateSecurityComplete: {
            const uint32_t n = nameBytes(stream.StreamName);
            if (out.Left() <= ssscftRecordHead + n) return FALSE;
            uint8_t* at = out.Buffer + out.Used;
            uint8_t* data = at + ssscftRecordHead + n;
            const uint32_t room = out.Left() - ssscftRecordHead - n;
            uint32_t got = 0;
            if (!named) {
                const ssize_t r = e->ObjectHandle >= 0
                                      ? ntftSourceRead(e->ObjectHandle, data, room, static_cast<off_t>(e->PrevNoOfBytes))
                                      : 0;
                if (r < 0) {
                    const int error = errno;
                    dsTrace(1, u"__ssscftDataPackage Error: 0x%x (errno %d, descriptor %d) Reading File %s\n",
                            ntdsWindowsErrorOfErrno(error), error, e->ObjectHandle, e->SrcPath);
                    errno = error;
                    gseaAttachNumber(KRgseaNTError, static_cast<uint64_t>(errno));
                    gseaAttachText(KRgseaFileName, e->SrcPath);
                    THROW(ssscftErrorRead);
                }
                got = static_cast<uint32_t>(r);
            } else {
                const uint64_t left = e->StreamData.size() - std::min<uint64_t>(e->PrevNoOfBytes, e->StreamData.size());
                got = static_cast<uint32_t>(std::min<uint64_t>(left, room));
                std::memcpy(data, e->StreamData.data() + e->PrevNoOfBytes, got);
            }
            recordHead(at, named ? 4 : 3, got, n);
            namePut(at + ssscftRecordHead, stream.StreamName);
            out.Used += ssscftRecordHead + n + got;
            if (got) {
                e->PrevNoOfBytes += got;
                *status = sfFOTProcessingStatusMoreData;
            } else {
                e->PrevNoOfBytes = 0;
                *status = sfFOTProcessingStatusEnd;
                e->State = __ssscftStateDataComplete;
            }
            break;
        }
        case __ssscftStateDataComplete:
            if (out.Left() < ssscftRecordHead) {
                *status = sfFOTProcessingStatusMoreData;
                return TRUE;
            }
            recordHead(out.Buffer + out.Used, 8, 0, 0);
            out.Used += ssscftRecordHead;
            if (!named && e->ObjectHandle >= 0) {
                ::close(e->ObjectHandle);
                e->ObjectHandle = -1;
            }
            e->StreamData.clear();
            e->State = __ssscftStateXfrComplete;
            break;
        default:
            return FALSE;
        }
    }
    return ok;
}

// A named stream's value, read whole through the file layer.
void namedStreamLoad(ssscftEntry e, const std::u16string& name) {
    using namespace kr::nt;
    File* f = nullptr;
    IoStatus io;
    const std::u16string path = e->SrcPath + name;
    NTSTATUS s = createFile(&f, 0x80000000, path, nullptr, 0, 7, FILE_OPEN, FILE_OPEN_FOR_BACKUP_INTENT, &io);
    if (!NT_SUCCESS(s)) {
        gseaAttachNumber(KRgseaNTError, static_cast<uint32_t>(s));
        gseaAttachText(KRgseaFileName, path);
        THROW(ssscftErrorOpen);
    }
    e->StreamData.clear();
    uint8_t chunk[65536];
    for (uint64_t at = 0;;) {
        s = readFile(f, chunk, sizeof chunk, at, &io);
        if (!NT_SUCCESS(s) || io.Information == 0) break;
        e->StreamData.insert(e->StreamData.end(), chunk, chunk + io.Information);
        at += io.Information;
    }
    close(f);
}

// --- Unpackaging ----------------------------------------------------------------------

[[noreturn]] void recordRefused() { THROW(ssscftErrorRecord); }

// The object failed on its way here (the rest of it is only consumed).
bool failed(ssscftEntry e) { return e->State == __ssscftStateInvalid && e->ErrorCode; }

// A replicated object that failed and of which nothing more will come: the
// play that waits for it takes the failure (the task heard of it when it
// happened) and is woken for it. The caller touches the entry no more,
// since the play may release it at once. A grouped transfer's parent is
// given up only at the group's end, since its members still join it.
void abandon(ssscftEntry e, bool groupEnded = false) {
    if (e->IsRestore || (e->HasBranchList && !groupEnded)) return;
    __tmpmPolicySpecStruct* spec = e->Policy;
    e->ReceiverHolds = false;
    e->Abandoned = true;
    if (spec) jmInboundPlayMe(spec);
}

// A restore entry of which nothing more will come, whole or failed, is let
// go (a failure was reported when it happened).
void restoreEnded(ssscftEntry e) {
    if (ntftRestoreEntryDone(e)) ssscftObjectClose(e);
}

// A received default stream comes in records of a little less than 64 KiB
// at offsets that are multiples of nothing. Written as they come, every
// write begins and ends inside a page and the file's pages are cached in
// small pieces, at about twice the cost of whole aligned ones (most of the
// receiver's work on a large file). Its bytes gather in WriteBehind and
// leave in writes of kWriteChunk at multiples of it; the rest at the
// stream's end.
constexpr uint64_t kWriteChunk = 0x40000;

// A volume without room for the object (ENOSPC, EDQUOT).
bool noRoom(int error) { return error == ENOSPC || error == EDQUOT; }

void writeFailed(ssscftEntry e) {
    const int error = errno;
    dsTrace(1, u"__ssscftDataUnPackage Error: 0x%x Writing File %s\n", ntdsWindowsErrorOfErrno(error), e->DestPath);
    gseaAttachNumber(KRgseaNTError, static_cast<uint64_t>(error));
    gseaAttachText(KRgseaFileName, e->DestPath);
    // A staged copy the volume has no room for: the object is left out
    // (ssscftObjectDataPut), like one that cannot be placed.
    e->ErrorCode = noRoom(error) && !e->IsRestore ? uint32_t{ntdsErrorDiskFull} : uint32_t{ssscftErrorWrite};
    THROW(e->ErrorCode);
}

// All of [data, data + size) at `at`. A volume that fills up mid-write
// returns a short count with no error, and errno is whatever it was: only
// the write of the rest says ENOSPC.
bool pwriteAll(int fd, const uint8_t* data, size_t size, off_t at) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
        at += n;
    }
    return true;
}

void writeBehindFlush(ssscftEntry e) {
    std::vector<uint8_t>& b = e->WriteBehind;
    if (b.empty()) return;
    const off_t at = static_cast<off_t>(e->PrevNoOfBytes - b.size());
    if (!pwriteAll(e->ObjectHandle, b.data(), b.size(), at)) writeFailed(e);
    b.clear();
}

// The end of the default stream's writes: what gathered is written and
// the room given back (the entry may wait long for its play).
void writeBehindEnd(ssscftEntry e) {
    writeBehindFlush(e);
    std::vector<uint8_t>().swap(e->WriteBehind);
}

void defaultStreamWrite(ssscftEntry e, const uint8_t* data, uint32_t length) {
    std::vector<uint8_t>& b = e->WriteBehind;
    while (length > 0) {
        const uint64_t room = kWriteChunk - e->PrevNoOfBytes % kWriteChunk;
        const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(length, room));
        if (b.empty() && take == kWriteChunk) {
            if (!pwriteAll(e->ObjectHandle, data, take, static_cast<off_t>(e->PrevNoOfBytes))) writeFailed(e);
        } else {
            // A stream of one record takes only its own room.
            if (b.size() + take > b.capacity()) b.reserve(b.empty() ? take : kWriteChunk);
            b.insert(b.end(), data, data + take);
        }
        e->PrevNoOfBytes += take;
        data += take;
        length -= take;
        if (e->PrevNoOfBytes % kWriteChunk == 0) writeBehindFlush(e);
    }
}

void staged(ssscftEntry e, const uint8_t* name, uint32_t nameLength, uint32_t type, const uint8_t* data,
            uint32_t length) {
    // A default stream may come without its name.
    std::u16string streamName(nameLength ? nameLength / 2 - 1 : 1, u':');
    for (size_t i = 0; nameLength && i < streamName.size(); ++i) streamName[i] = kr::le::get16(name + 2 * i);
    if (!streamNameValid(streamName) || (type == 3) != (streamName == u":")) recordRefused();
    if (e->ErrorCode) {
        if (e->State != __ssscftStateInvalid) THROW(e->ErrorCode);
        return;
    }
    if (type == 3) {
        // A restore's copy stays open past its stream's end: a second
        // default stream must not be written onto it.
        if (e->ObjectHandle >= 0 && e->StagedStream != u":") recordRefused();
        if (e->ObjectHandle < 0) {
            e->Flags &= ~0x10000000u;
            const int fd = e->IsRestore ? ntftRestoreFileCreate(e) : ntftFileCreate(e->DestPath);
            if (fd >= 0) kr::nt::compressionSet(fd, e->Flags & ssscftFlagCompressed);
            if (fd < 0) {
                dsTrace(1, u"__ssscftDataUnPackage Error: 0x%x Creating Default Stream %s\n",
                        ntdsWindowsErrorOfErrno(errno), e->DestPath);
                const int error = errno;
                gseaAttachNumber(KRgseaNTError, static_cast<uint64_t>(error));
                gseaAttachText(KRgseaFileName, e->DestPath);
                e->ErrorCode = noRoom(error) && !e->IsRestore ? uint32_t{ntdsErrorDiskFull} : uint32_t{ssscftErrorOpen};
                THROW(e->ErrorCode);
            }
            e->ObjectHandle = fd;
            e->StagedStream = u":";
            e->PrevNoOfBytes = 0;
            e->WriteBehind.clear();
        }
        defaultStreamWrite(e, data, length);
        return;
    }
    // A named stream collects its value and is written at its end.
    if (e->StagedStream != streamName) {
        e->StagedStream = streamName;
        e->StreamData.clear();
        e->Flags |= 0x10000000u | 0x20000000u;
    }
    if (e->StreamData.size() + length > 1u << 20) recordRefused();
    e->StreamData.insert(e->StreamData.end(), data, data + length);
}

void streamEnd(ssscftEntry e) {
    if (e->ErrorCode) return;
    if (e->StagedStream == u":") {
        if (e->ObjectHandle >= 0) writeBehindEnd(e);
        if (e->ObjectHandle >= 0 && e->IsRestore) {
            // A restore's staged copy was made new and written from its
            // start; it stays open for its metadata at the object's end.
            e->Properties.DefaultStreamSize = static_cast<int64_t>(e->PrevNoOfBytes);
        } else if (e->ObjectHandle >= 0) {
            struct stat st{};
            if (::fstat(e->ObjectHandle, &st) == 0) e->Properties.DefaultStreamSize = st.st_size;
            else dsTrace(1, u"__ssscftEOSUnPackage: Unable to get file size for %s\n", e->DestPath);
            ::close(e->ObjectHandle);
            e->ObjectHandle = -1;
        }
    } else if (!e->StagedStream.empty()) {
        using namespace kr::nt;
        const std::u16string path = (e->StagedPath.empty() ? e->DestPath : e->StagedPath) + e->StagedStream;
        File* f = nullptr;
        IoStatus io;
        // An object read back from tape lands in a cache slot, private to the
        // service; a replica's file is made as the file layer makes any.
        const uint32_t createMode = e->ForUnPackaging ? 0600 : kCreateModeDefault;
        NTSTATUS s = createFile(&f, 0x40000000, path, nullptr, 0, 7, FILE_OVERWRITE_IF, FILE_OPEN_FOR_BACKUP_INTENT, &io,
                                createMode);
        if (NT_SUCCESS(s)) {
            if (!e->StreamData.empty())
                s = writeFile(f, e->StreamData.data(), static_cast<uint32_t>(e->StreamData.size()), 0, &io);
            const NTSTATUS c = close(f);
            if (NT_SUCCESS(s)) s = c;
        }
        if (!NT_SUCCESS(s)) {
            // A full volume is reported as the default stream's is, by the
            // system's error, so the one report reads the same.
            const bool full = s == STATUS_DISK_FULL && !e->IsRestore;
            gseaAttachNumber(KRgseaNTError, full ? uint64_t{ENOSPC} : uint64_t{static_cast<uint32_t>(s)});
            gseaAttachText(KRgseaFileName, path);
            e->ErrorCode = full ? uint32_t{ntdsErrorDiskFull} : uint32_t{ssscftErrorWrite};
            THROW(e->ErrorCode);
        }
        e->StreamData.clear();
    }
    e->StagedStream.clear();
}

}  // namespace

void ssscftPauseResumeClientSet(ssscftPauseResumeClient client) { pauseClient = client; }

void __ssscftPauseResume_s(KRtmTaskIDStruct* task, BOOLEAN pause) {
    if (task->TaskType != KRtmTaskTypeRS) THROW(ssscftErrorNotReplication);
    KRtmTaskIDStruct partner = *task;
    uint8_t* last = reinterpret_cast<uint8_t*>(&partner) + sizeof partner - 4;
    last[0] ^= 1;
    if (!tmPolicySpecGet(&partner)) THROW(0x90261B02);
    // Held: the receiver's play that asks is not the sender's thread, and
    // the sending half may be ending meanwhile.
    __tmpmPolicySpec spec = tmpmPolicyHold(&partner);
    if (!spec) THROW(0x90261B02);
    const struct Release {
        __tmpmPolicySpec spec;
        ~Release() { tmpmPolicyRelease(spec); }
    } release{spec};
    dsTrace(1, pause ? u"__ssscftPauseResume_s: pausing FOT\n" : u"__ssscftPauseResume_s: resuming FOT\n");
    const auto& hooks = jmFileTransferHooksGet();
    auto call = pause ? hooks.csFileTaskPause : hooks.csFileTaskResume;
    // A self-replicating source sends without a file-transfer layer: its
    // queue's pause flag holds its sends.
    if (spec->TaskParams.U.Replication.SelfReplication || !call) {
        std::atomic_ref<BOOLEAN>(memOf(spec)->FOTIsPaused) = pause;
        return;
    }
    call(spec->TaskParams.U.Replication.PartnerHandle ? *spec->TaskParams.U.Replication.PartnerHandle : nullptr,
         &spec->TaskParams.TaskID, 0x2);
}

ssscftEntry ssscftObjectCreate(__tmpmPolicySpecStruct* spec, uint32_t fileID, uint32_t transferType,
                               const char16_t* source, const char16_t* destination, uint32_t flags, BOOLEAN rip,
                               BOOLEAN restore, uint32_t ripParent) {
    _ssscftTaskMemory* m = memOf(spec);
    ssscftEntry e = nullptr;
    bool reused = false;
    if (rip && m->FOTRIPParentFileID) {
        ssscftEntry parent = ssscftEntryByFileID(spec, ripParent);
        if (!parent) {
            dsTrace(1, u"__ssscftEntryCreateForRIP Error: RIP error parent not found 0x%x\n", ripParent);
            THROW(ssscftErrorRIPParent);
        }
        e = new _ssscftFOTEntryStruct;
        pismMutexGuard guard(m->FOTQMutex);
        parent->BranchList.push_back(e);
    } else if (rip) {
        e = ssscftEntryByFileID(spec, ripParent);
        if (e && e->State == __ssscftStateRIPBegin) reused = true;
        else e = entryCreateThrottled(spec);
        m->FOTRIPParentFileID = ripParent;
        e->HasBranchList = TRUE;
        e->Grouped = TRUE;
    } else {
        e = entryCreateThrottled(spec);
    }
    e->ReceiverHolds = !restore;
    e->State = __ssscftStateXfrInProcess;
    e->StartTime = static_cast<uint32_t>(::time(nullptr));
    e->ObjectType = transferType;
    e->IsRestore = restore;
    e->Flags = flags;
    e->ErrorCode = 0;
    if (!reused) {
        e->Policy = spec;
        e->ObjectTask = spec->TaskParams.TaskID;
        ssscftEntryFileIDSet(m, e, fileID);
        e->SrcPath = source ? source : u"";
    }
    TRY {
        if (restore) {
            e->DestPath = destination ? destination : u"";
            ntfotDestinationFromDrive(e->DestPath);
            ntftRestoreDestinationCheckOnce(e->DestPath, &spec->TaskParams.Parameters);
        } else if (const ssscftReceivedFileOps* own = ssscftReceivedFileOpsGet(spec)) {
            // The store keeps the object in a file of its own; a folder
            // is no file of it.
            if (!folderKind(transferType)) e->DestPath = own->FileMake(spec, e->SrcPath.c_str());
        } else {
            e->DestPath = ntssDestinationPathGet(spec, e->SrcPath.c_str(), folderKind(transferType) ? FALSE : TRUE);
            ntfotDestinationFromDrive(e->DestPath);
        }
        dsTrace(2, u"ssscftObjectCreate: Created FOT Entry - %s\n", restore ? e->DestPath : e->SrcPath);
        if (folderKind(transferType) && (restore || !ssscftReceivedFileOpsGet(spec)) &&
            !ntftDirectoryCreate(0, e->DestPath.c_str(), e))
            THROW(ssscftErrorOpen);
    }
    CATCH {
        // The receiver gets no entry: nothing of the object will reach it.
        e->State = __ssscftStateInvalid;
        e->ErrorCode = CATCH_CODE;
        if (restore) restoreEnded(e);
        else abandon(e);
        THROW_LAST;
    }
    END
    return e;
}

ssscftEntry ssscftObjectSendEntryCreate(__tmpmPolicySpecStruct* spec, uint32_t fileID, uint32_t transferType,
                                        const char16_t* source, BOOLEAN showStatus) {
    ssscftEntry e = __ssscftEntryCreate(memOf(spec));
    e->State = __ssscftStateXfrInProcess;
    e->StartTime = static_cast<uint32_t>(::time(nullptr));
    e->ObjectType = transferType;
    e->ShowStatus = showStatus;
    e->Policy = spec;
    e->ObjectTask = spec->TaskParams.TaskID;
    ssscftEntryFileIDSet(memOf(spec), e, fileID);
    e->SrcPath = source ? source : u"";
    return e;
}

namespace {

// Opens the entry's source object: its stream list, properties, security
// and default stream. 0x102F250E when it is not there (or not the kind the
// entry says).
void sourceOpen(ssscftEntry e) {
    if (!e->SrcPath.empty()) {
        struct statx st{};
        const int fd = ssntftFileOpenExisting(e->SrcPath.c_str(), &st);
        if (fd < 0) THROW(0x102F250E);
        if (folderKind(e->ObjectType) ? !S_ISDIR(st.stx_mode) : !S_ISREG(st.stx_mode)) {
            ::close(fd);
            THROW(0x102F250E);
        }
        // A file's data (a hive's too) is read through the descriptor of its
        // open, closed with its last byte; a folder's is kept with the entry.
        if (!folderKind(e->ObjectType) && e->ObjectHandle < 0) {
            e->ObjectHandle = fd;
        } else {
            if (e->hExisting >= 0) ::close(e->hExisting);
            e->hExisting = fd;
        }
        const AttributeNames names(fd);
        if (names.error()) {
            dsTrace(1, u"__ssscftObjectOpen: Unable to get stream list for object %s\n", e->SrcPath);
            THROW(0x102F250E);
        }
        streamsOf(fd, st, names, e->StreamList);
        if (!e->IsRestore) propertiesOf(st, &e->Properties);
        // A restore that brought the object's own security (a copy kept
        // in a cache file) sends that, not the cache file's.
        if (!e->IsRestore || !e->HasSecurity) {
            e->Security = securityOf(fd, st, names);
            e->HasSecurity = !e->Security.empty();
        }
        if (e->ObjectType == sfTTypeVolumeRoot) {
            e->Properties.Attributes = 0x10;
            e->Properties.CreationTime = e->Properties.LastAccessedTime = e->Properties.LastWrittenTime =
                e->Properties.ChangedTime = {};
        }
    }
}

// sourceOpen, FALSE for an object that is not there. Callers throw their
// own error once out of the CATCH block: a THROW inside it is an
// assertion of the error layer.
BOOLEAN sourceOpened(ssscftEntry e) {
    BOOLEAN opened = TRUE;
    TRY {
        sourceOpen(e);
    }
    CATCH {
        if (CATCH_CODE != 0x102F250E) THROW_LAST;
        dsTrace(2, u"ssscftObjectOpen: File not available for xfer: %s\n", e->SrcPath);
        opened = FALSE;
    }
    END
    return opened;
}

}  // namespace

BOOLEAN ssscftPackagingOpen(ssscftEntry e) { return sourceOpened(e); }

ssscftEntry ssscftObjectOpen(__tmpmPolicySpecStruct* spec, uint32_t fileID, uint32_t* flags, uint32_t* transferType) {
    ssscftEntry e = ssscftEntryByFileID(spec, fileID);
    if (!e) return nullptr;
    if (!sourceOpened(e)) {
        gseaAttachText(KRgseaFileName, e->SrcPath);
        __ssscftEntryRemove(memOf(spec), e);
        THROW(ssscftErrorNotAvailable);
    }
    if (flags) *flags = (e->Properties.Attributes & 0x800) ? ssscftFlagCompressed : 0;
    if (transferType) *transferType = e->ObjectType;
    dsTrace(2, u"ssscftObjectOpen: Opened FOT Entry - %s\n", e->SrcPath);
    return e;
}

void ssscftObjectDataGet(ssscftEntry e, void* buffer, uint32_t size, uint32_t* packaged, uint32_t* status) {
    Out out{static_cast<uint8_t*>(buffer), size};
    *packaged = 0;
    dsTrace(3, u"ssscftObjectDataGet: Begin packaging FOT entry - %d bytes buffer size\n", size);
    *status = e->State == __ssscftStateXfrComplete && e->StreamList.empty() ? sfFOTProcessingStatusEnd
                                                                             : sfFOTProcessingStatusMoreData;
    bool stopped = false;
    if (!e->SrcPath.empty()) {
        while (!e->StreamList.empty()) {
            ssscftStream& s = e->StreamList.front();
            if (s.StreamName == u":" && folderKind(e->ObjectType)) {
                // A folder sends its properties and security only.
                if (e->State == __ssscftStateXfrInProcess && !propertiesPut(e, out)) {
                    stopped = true;
                    break;
                }
                if (e->State == __ssscftStatePropertiesComplete && !securityPut(e, out)) {
                    stopped = true;
                    break;
                }
                e->Flags |= 0x80;
                e->StreamList.erase(e->StreamList.begin());
                continue;
            }
            if (s.StreamName != u":" && e->StreamData.empty() && e->PrevNoOfBytes == 0 &&
                e->State != __ssscftStateDataComplete)
                namedStreamLoad(e, s.StreamName);
            uint32_t st = 0;
            const uint32_t before = out.Used;
            if (!streamPackage(e, s, out, &st)) {
                stopped = true;
                break;
            }
            if (!e->ForPackaging) ssscftBytesTransferredAdd(e->Policy, out.Used - before);
            if (e->State != __ssscftStateXfrComplete) {
                stopped = true;
                break;
            }
            e->StreamList.erase(e->StreamList.begin());
            if (!e->StreamList.empty()) e->State = __ssscftStateSecurityComplete;
        }
    } else if (e->IsRestore) {
        // An object the store restores without a file of its own (a folder,
        // an empty file) still brings the properties and security it was
        // queued with: without them it arrives with none of its metadata.
        if (e->State == __ssscftStateXfrInProcess && !propertiesPut(e, out)) stopped = true;
        if (!stopped && e->State == __ssscftStatePropertiesComplete && !securityPut(e, out)) stopped = true;
    }
    if (!stopped) {
        if (out.Left() >= ssscftRecordHead) {
            recordHead(out.Buffer + out.Used, 9, 0, 0);
            out.Used += ssscftRecordHead;
            e->State = __ssscftStateXfrComplete;
            *status = sfFOTProcessingStatusEnd;
        } else {
            *status = sfFOTProcessingStatusMoreData;
        }
    } else {
        *status = sfFOTProcessingStatusMoreData;
    }
    *packaged = out.Used;
    dsTrace(3, u"ssscftObjectDataGet: Done packaging FOT entry buffer - %d bytes packaged\n", out.Used);
    dsTrace(3, u"ssscftObjectDataGet: Status is - %d \n", *status);
}

void ssscftObjectDataPut(ssscftEntry e, const void* buffer, uint32_t length, uint32_t* status) {
    const auto* b = static_cast<const uint8_t*>(buffer);
    *status = sfFOTProcessingStatusMoreData;
    dsTrace(3, u"ssscftObjectDataPut: Begin decoding FOT Entry  - %d bytes\n", length);
    uint64_t at = 0;
    TRY {
        while (at < length) {
            if (length - at < ssscftRecordHead) recordRefused();
            const uint8_t* r = b + at;
            const uint32_t type = kr::le::get32(r), dataLength = kr::le::get32(r + 4),
                           nameLength = kr::le::get32(r + 8);
            const uint64_t size = ssscftRecordHead + uint64_t{nameLength} + dataLength;
            if (size > length - at || (nameLength & 1) ||
                (nameLength && kr::le::get16(r + ssscftRecordHead + nameLength - 2) != 0))
                recordRefused();
            const uint8_t* name = r + ssscftRecordHead;
            const uint8_t* data = name + nameLength;
            if (failed(e)) {
                // The rest of a failed object is only consumed.
                if (type == 9) *status = sfFOTProcessingStatusEnd;
                at += size;
                continue;
            }
            switch (type) {
            case 1:
                if (dataLength != ssscftPropertiesLength) recordRefused();
                e->Properties.Attributes = kr::le::get32(data);
                e->Properties.StoreInfo = kr::le::get32(data + 4);
                e->Properties.CreationTime = filetimeGet(data + 8);
                e->Properties.LastAccessedTime = filetimeGet(data + 16);
                e->Properties.LastWrittenTime = filetimeGet(data + 24);
                e->Properties.ChangedTime = filetimeGet(data + 32);
                e->Properties.DefaultStreamSize = static_cast<int64_t>(kr::le::get64(data + 40));
                e->State = __ssscftStatePropertiesComplete;
                break;
            case 2:
                if (nameLength) recordRefused();
                e->Security.assign(data, data + dataLength);
                e->HasSecurity = TRUE;
                e->State = __ssscftStateSecurityComplete;
                break;
            case 3:
            case 4:
                if (nameLength < 4 && (type == 4 || nameLength)) recordRefused();
                staged(e, name, nameLength, type, data, dataLength);
                break;
            case 8:
                if (nameLength || dataLength) recordRefused();
                streamEnd(e);
                break;
            case 9:
                if (nameLength || dataLength) recordRefused();
                // A default stream without its end record still has all
                // of its bytes written.
                if (!e->ErrorCode && e->ObjectHandle >= 0 && e->StagedStream == u":") writeBehindEnd(e);
                // A restore sets the metadata on its copy's open descriptor.
                if (e->IsRestore && !e->ErrorCode) ntftRestoreObjectComplete(e);
                if (e->ObjectHandle >= 0) {
                    ::close(e->ObjectHandle);
                    e->ObjectHandle = -1;
                }
                if (!e->HasBranchList && !e->ErrorCode) e->State = __ssscftStateXfrComplete;
                *status = sfFOTProcessingStatusEnd;
                break;
            default:
                dsTrace(1, u"ssscftObjectDataPut: Unknown Error\n");
                recordRefused();
            }
            at += size;
        }
    }
    CATCH {
        const uint32_t code = CATCH_CODE;
        dsTrace(1, u"ssscftObjectDataPut: Error 0x%x\n", code);
        e->State = __ssscftStateInvalid;
        // Later records of the object must not write it again from where
        // this one failed.
        if (!e->ErrorCode) e->ErrorCode = code;
        std::vector<uint8_t>().swap(e->WriteBehind);
        if (e->ObjectHandle >= 0) {
            ::close(e->ObjectHandle);
            e->ObjectHandle = -1;
        }
        // Only the staged copy is lost; the replica keeps its last good one.
        // An object read back from tape is written in place: its owner
        // decides what becomes of it.
        if (!e->IsRestore && !e->ForUnPackaging && !folderKind(e->ObjectType)) ssscftReceivedFileDrop(e);
        if (!e->StagedPath.empty()) ::unlink(kr::fs::toOs(e->StagedPath).c_str());
        e->StagedPath.clear();
        dsTrace(1, u"ssscftObjectDataPut failed ");
        if (e->Policy && code == ntdsErrorDiskFull) {
            // Named by the object's own name: the staging name tells the
            // administrator nothing.
            __gseaInfo* own = gseaThreadEASInfoGet();
            uint32_t error = ENOSPC;
            if (const void* v = gseaInfoFieldIDGet(own, TRUE, KRgseaNTError)) std::memcpy(&error, v, sizeof error);
            const __gseaInfo kept = *own;
            gseaInfoClearDammit(nullptr);
            ntfotObjectLeftOut(e->Policy, code, static_cast<int>(error), e->SrcPath, u"was not placed on");
            *gseaThreadEASInfoGet() = kept;
        } else if (e->Policy) {
            TRY { tmError(&e->Policy->TaskParams.TaskID, code, gseaThreadEASInfoGet()); }
            CATCH { dsTrace(1, u"ssscftObjectDataPut: Unknown Error Processing a Previous Error\n"); }
            END
        }
        // A receiver reads the rest of a failed buffer without the store;
        // a replicated object is given up by the receiver's completion call.
        if (e->IsRestore && ssscftFOTObjectScan(buffer, length)) restoreEnded(e);
        THROW_LAST;
    }
    END
    dsTrace(3, u"ssscftObjectDataPut: Done decoding FOT Entry  - %d bytes\n", length);
    // A restore entry ends here, whole or failed (the rest of it consumed).
    if (e->IsRestore && *status == sfFOTProcessingStatusEnd &&
        (e->State == __ssscftStateXfrComplete || e->State == __ssscftStateInvalid))
        restoreEnded(e);
}

void ssscftObjectClose(ssscftEntry e) {
    if (!e || !e->Policy) return;
    __tmpmPolicySpecStruct* spec = e->Policy;
    __ssscftEntryRemove(memOf(spec), e);
    lowWaterCheck(spec);
}

void ntfotXfrCompletePlay(ssscftEntry e) {
    if (!e) return;
    if (failed(e)) {
        abandon(e);
        return;
    }
    __tmpmPolicySpecStruct* spec = e->Policy;
    const bool complete = e->State == __ssscftStateXfrComplete;
    // From here the play may take the entry and release it.
    e->ReceiverHolds = false;
    if (complete && spec) jmInboundPlayMe(spec);
}

void ntfotGroupEnd(__tmpmPolicySpecStruct* spec, uint32_t fileID) {
    _ssscftTaskMemory* m = memOf(spec);
    ssscftEntry lost = nullptr;
    if (ssscftEntry e = ssscftEntryByFileID(spec, fileID)) {
        pismMutexGuard guard(m->FOTQMutex);
        if (e->State != __ssscftStateInvalid) e->State = __ssscftStateXfrComplete;
        else if (failed(e)) lost = e;
        e->ReceiverHolds = false;
    }
    m->FOTRIPParentFileID = 0;
    if (lost) abandon(lost, true);
    else jmInboundPlayMe(spec);
}

BOOLEAN ntfotAbandonedRelease(__tmpmPolicySpecStruct* spec, uint32_t fileID, const char16_t* path,
                              const char16_t* where) {
    ssscftEntry e = ssscftAbandonedEntryTake(spec, fileID, path);
    if (!e) return FALSE;
    if (where) dsTrace(1, u"%s: %s did not arrive (0x%x), not placed\n", where, e->SrcPath, e->ErrorCode);
    // What arrived of a group whose parent failed is never placed.
    for (ssscftEntry b : e->BranchList)
        if (!folderKind(b->ObjectType) && b->State != __ssscftStateInvalid) ssscftReceivedFileDrop(b);
    __ssscftEntryFree(e);
    lowWaterCheck(spec);
    return TRUE;
}

void ntfotObjectAwaited(__tmpmPolicySpecStruct* spec, bool waiting) {
    _ssscftTaskMemory* m = memOf(spec);
    if (m->FOTIsSource) return;
    awaited(m) = waiting ? TRUE : FALSE;
    if (!waiting || !std::atomic_ref<BOOLEAN>(m->FOTIsPaused).load()) return;
    // The objects that fill the queue are placed by entries behind the one
    // that waits; the object it waits for may be held by this very pause.
    dsTrace(1, u"ntfotObjectAwaited: the play waits for an object, the source resumes\n");
    TRY { waterMarkCall(spec, m, FALSE); }
    CATCH { dsTrace(1, u"ntfotObjectAwaited: eating error 0x%x, the play asks again\n", CATCH_CODE); }
    END
}

void ntfotObjectLeftOut(__tmpmPolicySpecStruct* spec, uint32_t code, int error, const std::u16string& replica,
                        const char16_t* what) {
    // The administrator's view: which object stayed behind, and why.
    piciPrintf(nullptr, u"%s %s the replica: %s\n", replica, what, kr::fromOs(std::strerror(error)));
    __gseaEAInfoStruct information{};
    TRY {
        gseaAttachNumber(KRgseaNTError, static_cast<uint64_t>(error));
        gseaAttachText(KRgseaFileName, replica);
        information = *gseaThreadEASInfoGet();
        tmError(&spec->TaskParams.TaskID, code, &information);
    } CATCH {
        dsTrace(1, u"ntfotObjectLeftOut: the task could not be told (0x%x)\n", CATCH_CODE);
    } END
}

BOOLEAN ssscftStagedObjectPlace(ssscftEntry e, const std::u16string& finalPath) {
    // A group whose object went on the source before it was read brought
    // nothing to place.
    if (!folderKind(e->ObjectType) && e->DestPath.empty()) {
        dsTrace(1, u"ssscftStagedObjectPlace: nothing arrived for %s\n", finalPath);
        return FALSE;
    }
    if (!folderKind(e->ObjectType) && e->DestPath != finalPath) {
        const int error = ntftStagedFileMove(e->DestPath, finalPath);
        if (error) {
            dsTrace(1, u"_ntdsRenameIntoPolicy: Rename failed for: %s (%s)\n", finalPath,
                    kr::fromOs(std::strerror(error)));
            ::unlink(kr::fs::toOs(e->DestPath).c_str());
            if (e->Policy)
                ntfotObjectLeftOut(e->Policy, noRoom(error) ? ntdsErrorDiskFull : ntdsErrorRename, error, finalPath,
                                   u"was not placed on");
            return FALSE;
        }
        e->DestPath = finalPath;
    }
    _ntssObjectMetaDataSet(finalPath.c_str(), e->Properties.Attributes, filetimeValue(e->Properties.CreationTime),
                           e->Properties.DefaultStreamSize, filetimeValue(e->Properties.LastAccessedTime),
                           filetimeValue(e->Properties.LastWrittenTime), filetimeValue(e->Properties.ChangedTime),
                           e->HasSecurity ? static_cast<uint32_t>(e->Security.size()) : 0,
                           e->HasSecurity ? e->Security.data() : nullptr);
    return TRUE;
}
