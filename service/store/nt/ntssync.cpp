// The source's region comparison of one object (ntssync.h).
#include "service/store/nt/ntssync.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pis.h"
#include "platform/fs/krfs.h"
#include "platform/text/krtext.h"
#include "service/store/nt/ntssinject.h"

namespace {

// One local stream open for reading: the file's data through a
// descriptor (no access-time update, sequential read-ahead in place of
// unbuffered reads), a named stream from its attribute's value.
class StreamReader {
public:
    StreamReader() = default;
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;
    ~StreamReader() {
        if (fd_ >= 0) ::close(fd_);
    }

    // 0, or the errno of the open (ENOENT / ENODATA: the stream is gone).
    int open(const std::u16string& path, const std::u16string& stream, BOOLEAN isDirectory) {
        const std::string os = kr::fs::toOs(path);
        if (stream != u":") {
            const std::string attribute = kr::toOs(std::u16string_view(stream).substr(1));
            for (int tries = 0; tries < 3; ++tries) {
                const ssize_t n = ::lgetxattr(os.c_str(), attribute.c_str(), nullptr, 0);
                if (n < 0) return errno == ENODATA ? ENOENT : errno;
                value_.resize(static_cast<std::size_t>(n));
                const ssize_t got = ::lgetxattr(os.c_str(), attribute.c_str(), value_.data(), value_.size());
                if (got >= 0) {
                    value_.resize(static_cast<std::size_t>(got));
                    return 0;
                }
                if (errno != ERANGE) return errno == ENODATA ? ENOENT : errno;
            }
            return ERANGE;
        }
        if (isDirectory) return 0;  // a folder's data stream is empty
        fd_ = ::open(os.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOATIME);
        if (fd_ < 0 && errno == EPERM) fd_ = ::open(os.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd_ < 0) return errno == ENOTDIR ? ENOENT : errno;
        ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
        return 0;
    }

    // Up to `length` bytes (fewer only at the end); -1 with errno.
    ssize_t read(uint8_t* buffer, std::size_t length) {
        if (fd_ < 0) {
            const std::size_t n = std::min(length, value_.size() - std::min(position_, value_.size()));
            std::copy_n(value_.data() + position_, n, buffer);
            position_ += n;
            return static_cast<ssize_t>(n);
        }
        std::size_t done = 0;
        while (done < length) {
            const ssize_t n = ::read(fd_, buffer + done, length - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return -1;
            }
            if (n == 0) break;
            done += static_cast<std::size_t>(n);
        }
        return static_cast<ssize_t>(done);
    }

    // The length read so far (the local stream's length once at its end).
    uint64_t length() const { return fd_ >= 0 ? static_cast<uint64_t>(::lseek(fd_, 0, SEEK_CUR)) : position_; }

private:
    int fd_ = -1;
    std::string value_;
    std::size_t position_ = 0;
};

[[noreturn]] void unsound(uint32_t version) {
    gseaAttachNumber(KRgseaUINT32, version);
    THROW(ntssErrorORDAVersion);
}

void cancelCheck(ntssSyncSink& sink) {
    if (sink.Cancelling()) THROW(ntssErrorCancelled);
}

// Pauses while more outbound journals wait than the high water allows,
// until no more than the low water are left.
void flowControl(ntssSyncSink& sink, const ntssFlowControl& flow) {
    if (sink.OutboundJournalsWaiting() <= flow.HighWater) return;
    while (sink.OutboundJournalsWaiting() > flow.LowWater) {
        std::this_thread::sleep_for(std::chrono::milliseconds(flow.Delay));
        cancelCheck(sink);
    }
}

std::u16string remoteName(const KRsfStreamInfoStruct& s) { return std::u16string(s.Name, s.NameLengthUsed); }

// Reads the next region to `at` bytes into the buffer (grown to hold it).
ssize_t readRegion(StreamReader& reader, std::vector<uint8_t>& buffer, std::size_t at, uint64_t size,
                   const std::u16string& name) {
    if (buffer.size() < at + size) buffer.resize(at + size);
    const ssize_t got = reader.read(buffer.data() + at, size);
    if (got < 0) {
        gseaAttachNumber(KRgseaNTError, static_cast<uint64_t>(errno));
        gseaAttachText(KRgseaPathName, name);
        THROW(ntssErrorStreamRead);
    }
    return got;
}

}  // namespace

void ntssORDACheck(const KRsfORDAStruct* orda) {
    if (!orda) unsound(0);
    if (orda->Version != 1) unsound(orda->Version);
    if (orda->UsedStreamCount > orda->AllocatedStreams || (orda->UsedStreamCount && !orda->StreamInfo))
        unsound(orda->Version);
    for (uint32_t i = 0; i < orda->UsedStreamCount; ++i) {
        const KRsfStreamInfoStruct& s = orda->StreamInfo[i];
        if (s.RegionSize == 0 || !s.Name || !s.StreamRDA) unsound(orda->Version);
        // Names end within 260 characters and within their allocation.
        if (s.NameLengthUsed >= ntssORDANameCharacters || s.NameLengthUsed >= s.NameLengthAllocated ||
            s.Name[s.NameLengthUsed] != u'\0')
            unsound(orda->Version);
        if (s.StreamRDA->NumberOfRegions && !s.StreamRDA->Checksum) unsound(orda->Version);
    }
}

void ntssObjectCompare(const std::u16string& path, BOOLEAN isDirectory, const std::vector<ntssLocalStream>& streams,
                       const KRsfORDAStruct* remote, ntssSyncSink& sink, const ntssFlowControl& flow,
                       std::vector<uint8_t>& region, uint64_t targetLength) {
    ntssORDACheck(remote);
    _ntssErrorInject(__ntssObjectSyncErrorSrc1);
    const uint32_t fileId = sink.Open(isDirectory, path, static_cast<uint32_t>(streams.size()));
    TRY {
        _ntssErrorInject(__ntssObjectSyncErrorSrc2);
        uint64_t defaultLength = streams.empty() ? 0 : streams.front().Length;
        std::size_t i = 0, j = 0;
        while (i < streams.size() || j < remote->UsedStreamCount) {
            cancelCheck(sink);
            int order;
            if (i == streams.size()) order = 1;
            else if (j == remote->UsedStreamCount) order = -1;
            else order = streams[i].Name.compare(remoteName(remote->StreamInfo[j]));
            if (order > 0) {  // only the target has it
                sink.StreamDelete(fileId, remoteName(remote->StreamInfo[j++]));
                continue;
            }
            const ntssLocalStream& local = streams[i++];
            const KRsfStreamInfoStruct* target = order == 0 ? &remote->StreamInfo[j++] : nullptr;
            StreamReader reader;
            if (int error = reader.open(path, local.Name, isDirectory)) {
                if (error == ENOENT) continue;  // the stream went meanwhile: not synchronized
                gseaAttachNumber(KRgseaNTError, static_cast<uint64_t>(error));
                gseaAttachText(KRgseaPathName, path + (local.Name == u":" ? u"" : local.Name));
                THROW(ntssErrorStreamOpen);
            }
            _ntssErrorInject(__ntssObjectSyncErrorSrc3);
            const uint32_t streamId = local.Name == u":" ? fileId : 0;
            uint32_t openedId = 0;
            bool opened = false;
            auto open = [&] {
                if (opened) return;
                openedId = streamId ? streamId : sink.NewId();
                sink.StreamOpen(fileId, openedId, local.Name);
                opened = true;
            };
            const uint64_t regionSize = target ? target->RegionSize : sink.RegionSizeFor(local.Length);
            // The target's last region when it is partial and the listing's
            // length agrees with its regions: the target holds its first
            // `held` bytes.
            uint64_t partial = UINT64_MAX, held = 0;
            if (target && local.Name == u":" && targetLength != sfLengthUnknown && targetLength % regionSize &&
                targetLength / regionSize + 1 == target->StreamRDA->NumberOfRegions) {
                partial = targetLength / regionSize;
                held = targetLength % regionSize;
            }
            // The differing bytes not yet written: [runOffset, runOffset +
            // runLength) of the stream, at the start of the buffer. They go
            // in entries of ntssRegionRunMost bytes as they fill them, and
            // the rest when a matching region or the stream's end comes.
            uint64_t runOffset = 0;
            std::size_t runLength = 0;
            auto emit = [&](bool all) {
                std::size_t done = 0;
                while (runLength - done >= ntssRegionRunMost || (all && runLength > done)) {
                    const std::size_t piece = std::min<std::size_t>(ntssRegionRunMost, runLength - done);
                    sink.StreamRegion(fileId, openedId, runOffset + done, region.data() + done,
                                      static_cast<uint32_t>(piece));
                    done += piece;
                }
                if (!done) return;
                std::memmove(region.data(), region.data() + done, runLength - done);
                runOffset += done;
                runLength -= done;
            };
            uint64_t n = 0;
            while (true) {
                const ssize_t got = readRegion(reader, region, runLength, regionSize, local.Name);
                if (got <= 0) break;
                uint8_t* const bytes = region.data() + runLength;
                const bool match = target && n < target->StreamRDA->NumberOfRegions &&
                                   pickGenCRC32(bytes, static_cast<uint32_t>(got)) == target->StreamRDA->Checksum[n];
                if (match) {
                    emit(true);
                } else {
                    _ntssErrorInject(__ntssObjectSyncErrorSrc4);
                    flowControl(sink, flow);
                    open();
                    if (n == partial && static_cast<uint64_t>(got) > held &&
                        pickGenCRC32(bytes, static_cast<uint32_t>(held)) == target->StreamRDA->Checksum[n]) {
                        // What the target holds of this region is unchanged:
                        // only the rest goes.
                        const std::size_t before = runLength;
                        emit(true);
                        std::memmove(region.data(), region.data() + before + held, static_cast<std::size_t>(got) - held);
                        runOffset = n * regionSize + held;
                        runLength = static_cast<std::size_t>(got) - held;
                    } else {
                        if (!runLength) runOffset = n * regionSize;
                        runLength += static_cast<std::size_t>(got);
                    }
                    emit(false);
                }
                ++n;
                cancelCheck(sink);
            }
            emit(true);
            if (local.Name == u":") defaultLength = reader.length();
            if (target && !opened && n < target->StreamRDA->NumberOfRegions) {
                // Every local region matched but the target's stream goes
                // on: it is cut even when it is a named stream, which the
                // metadata's length would not cut.
                open();
            }
            if (opened) {
                // A data stream known not to have got shorter has its
                // length from its last region written.
                const bool grown = local.Name == u":" && targetLength != sfLengthUnknown &&
                                   reader.length() >= targetLength;
                if (target && !grown) sink.StreamSize(fileId, openedId, reader.length());
                sink.StreamClose(fileId, openedId);
            } else if (!target) {
                // An empty stream that only the source has.
                open();
                sink.StreamClose(fileId, openedId);
            }
        }
        sink.MetaData(fileId, path, defaultLength);
        sink.Close(fileId, FALSE);
    } CATCH {
        sink.Close(fileId, TRUE);
        THROW_LAST;
    } END
}
