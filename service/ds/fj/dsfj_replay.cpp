// Undoing an unfinished transaction from the journal at start-up.
//
// The replay is idempotent: every undo step sets absolute contents or
// sizes, a saved file that is already back is left alone, and nothing is
// removed until the restored files are on the disk. So a replay that is
// cut short (a crash during the start) is simply run again.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <set>

#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "platform/fs/krfs.h"
#include "platform/text/krtext.h"
#include "service/ds/fj/dsfj_internal.h"

namespace {

constexpr uint32_t kMaxEntrySize = 1u << 20;

struct ReplayFile {
    int fd = -1;
    __dsfjManagedStatusEnum status = MSError;
    uint32_t size = 0;
    uint32_t clusterSize = 0;  // of a dataset file, 0 for any other
};

bool datasetName(const std::u16string& name) {
    if (name.size() < 4) return false;
    std::u16string ext = name.substr(name.size() - 4);
    for (char16_t& c : ext) c = c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
    return ext == u".DSS";
}

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

class Replay {
public:
    Replay(const std::string& journalOs, const std::u16string& journalName)
        : io_(dsfjGlobal.Io), journalOs_(journalOs), journalName_(journalName) {}
    ~Replay() {
        for (auto& [name, f] : files_)
            if (f.fd >= 0) io_->close(f.fd);
        if (fd_ >= 0) io_->close(fd_);
    }
    Replay(const Replay&) = delete;
    Replay& operator=(const Replay&) = delete;

    void run();

private:
    void read(uint64_t offset, uint32_t bytes, uint8_t* out);
    // The entry at `offset`; `intact` (version 2 only) tells whether its
    // checksum holds. A version-1 journal accepts only version-1 entries.
    dsfjJournalEntry entryAt(uint64_t offset, bool* intact = nullptr);
    void undo(const dsfjJournalEntry& e);
    // A dataset file is cut back to the length its restored header gives.
    void datasetCut(const std::u16string& name, ReplayFile* f);
    void clustersCheck(const std::u16string& name, uint32_t clusterSize, const __dsfjJournalEntryPrefix& p,
                       const std::vector<uint8_t>& data);
    void error(int err, std::u16string_view name);
    // Opens the folder that holds `name` beneath its dataset folder and
    // gives the last component; -1 when the name is not confined.
    int parentOpen(const std::u16string& name, std::string* base);

    dsfjIo* io_;
    std::string journalOs_;
    std::u16string journalName_;
    int fd_ = -1;
    uint64_t size_ = 0;
    uint32_t entrySize_ = 0;
    uint32_t version_ = dsfjEntryVersion;  // entry 0's
    uint32_t errors_ = 0;
    std::map<std::u16string, ReplayFile> files_;
};

void Replay::error(int err, std::u16string_view name) {
    ++errors_;
    gseaAttachNumber(KRgseaNTError, static_cast<uint64_t>(err));
    gseaAttachText(KRgseaFileName, name);
    piciPrintf(nullptr, u"dsfj replay: error %d undoing %s\n", err, std::u16string(name).c_str());
    pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
}

void Replay::datasetCut(const std::u16string& name, ReplayFile* f) {
    if (!datasetName(name)) return;
    uint8_t h[dsfjDatasetHeaderBytes];
    if (f->size < sizeof h || _dsfjIoRead(io_, f->fd, h, sizeof h, 0) != 0) return;
    uint64_t end = 0;
    if (!dsfjDatasetEnd(h, &end)) {
        // Not a dataset header: the file is left as the journal has it.
        piciPrintf(nullptr, u"dsfj replay: %s has no valid dataset header; its size is left alone\n",
                   name.c_str());
        pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
        return;
    }
    if (end < f->size) {
        piciPrintf(nullptr, u"dsfj replay: %s cut from %u to %u bytes, as its header says\n",
                   name.c_str(), f->size, static_cast<uint32_t>(end));
        pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
        f->size = static_cast<uint32_t>(end);
    }
}

// Every cluster of a dataset file starts with the check field; saved
// bytes that hold a cluster start without it are reported, not refused.
void Replay::clustersCheck(const std::u16string& name, uint32_t clusterSize,
                           const __dsfjJournalEntryPrefix& p, const std::vector<uint8_t>& data) {
    const uint64_t first = p.DataFileOffset, last = first + p.DataSize;
    uint64_t k = first <= dsfjDatasetHeaderBytes ? 0 : (first - dsfjDatasetHeaderBytes + clusterSize - 1) / clusterSize;
    for (uint64_t at = dsfjDatasetHeaderBytes + k * clusterSize; at + 4 <= last; at += clusterSize) {
        if (le32(&data[at - first]) == dsfjDatasetCheckfield) continue;
        piciPrintf(nullptr, u"dsfj replay: the cluster at %u of %s has no check field\n",
                   static_cast<uint32_t>(at), name.c_str());
        pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
        return;
    }
}

void Replay::read(uint64_t offset, uint32_t bytes, uint8_t* out) {
    // A slot past the journal's end is a read failure, not an empty slot.
    if (offset + bytes > size_) _dsfjFail(dsErrorFJRead, EIO, journalName_);
    int rc = _dsfjIoRead(io_, fd_, out, bytes, offset);
    if (rc) _dsfjFail(dsErrorFJRead, rc, journalName_);
}

dsfjJournalEntry Replay::entryAt(uint64_t offset, bool* intact) {
    std::vector<uint8_t> bytes(entrySize_);
    read(offset, entrySize_, bytes.data());
    dsfjJournalEntry e;
    if (version_ == dsfjEntryVersionChecked) {
        if (intact) *intact = dsfjEntryChecked(bytes.data(), bytes.size());
        if (dsfjEntryDecode(bytes.data(), bytes.size(), &e)) return e;
        // Not even an entry of this size: its suffix alone still says
        // whether it is the journal's end.
        const uint8_t* suffix = bytes.data() + entrySize_ - dsfjSuffixBytes;
        e.Suffix.EntryType = _dsfjGet32(suffix);
        e.Suffix.TransactionID = _dsfjGet32(suffix + 4);
        return e;
    }
    if (!dsfjEntryDecode(bytes.data(), bytes.size(), &e) || e.Prefix.EntryVersion != dsfjEntryVersion) {
        gseaAttachNumber(KRgseaVersionNumber, e.Prefix.EntryVersion);
        _dsfjFail(dsErrorFJVersion, 0, journalName_);
    }
    if (intact) *intact = true;
    return e;
}

int Replay::parentOpen(const std::u16string& name, std::string* base) {
    std::string os = kr::fs::toOs(name);
    std::string relative;
    int root = _dsfjRootFind(dsfjGlobal.DatasetRootsOs, os, &relative);
    if (root < 0) {
        errno = EXDEV;
        return -1;
    }
    size_t slash = relative.find_last_of('/');
    *base = slash == std::string::npos ? relative : relative.substr(slash + 1);
    if (base->empty() || *base == "." || *base == "..") {
        errno = EXDEV;
        return -1;
    }
    const std::string& rootOs = dsfjGlobal.DatasetRootsOs[static_cast<size_t>(root)];
    if (slash == std::string::npos) return io_->open(rootOs, O_RDONLY | O_DIRECTORY, 0);
    return io_->openBeneath(rootOs, relative.substr(0, slash), O_RDONLY | O_DIRECTORY, 0);
}

void Replay::undo(const dsfjJournalEntry& e) {
    const __dsfjJournalEntryPrefix& p = e.Prefix;
    const uint32_t type = e.Suffix.EntryType;
    if (p.FileName[dsfjNameChars - 1] != 0 || p.FileName[0] == 0) {
        error(EINVAL, u"");
        return;
    }
    const std::u16string name(p.FileName);
    auto known = files_.find(name);
    if (known != files_.end() && known->second.status == MSError) return;

    switch (type) {
        case JournalEntryOVERWRITE:
        case JournalEntrySIZE: {
            if (type == JournalEntryOVERWRITE && p.DataSize > e.Data.size()) {
                error(EINVAL, name);
                return;
            }
            if (known == files_.end()) {
                ReplayFile f;
                std::string os = kr::fs::toOs(name), relative;
                int root = _dsfjRootFind(dsfjGlobal.DatasetRootsOs, os, &relative);
                if (root < 0) errno = EXDEV;
                else f.fd = io_->openBeneath(dsfjGlobal.DatasetRootsOs[static_cast<size_t>(root)],
                                             relative, O_RDWR, 0);
                int err = errno;
                f.status = f.fd < 0 ? MSError : MSNewOpen;
                if (f.fd >= 0 && datasetName(name)) {
                    uint8_t h[dsfjDatasetHeaderBytes];
                    uint64_t end = 0;
                    if (_dsfjIoRead(io_, f.fd, h, sizeof h, 0) == 0 && dsfjDatasetEnd(h, &end))
                        f.clusterSize = le32(h + 28);
                }
                known = files_.emplace(name, f).first;
                if (f.fd < 0) {
                    error(err, name);
                    return;
                }
            }
            ReplayFile& f = known->second;
            f.size = p.FileSize;
            if (type == JournalEntryOVERWRITE && p.DataSize > 0) {
                int rc = _dsfjIoWrite(io_, f.fd, e.Data.data(), p.DataSize, p.DataFileOffset);
                if (rc) {
                    f.status = MSError;
                    error(rc, name);
                }
                if (f.clusterSize) clustersCheck(name, f.clusterSize, p, e.Data);
            }
            return;
        }
        case JournalEntryDELETE:
        case JournalEntryCREATE: {
            if (known != files_.end()) {
                known->second.status = MSError;
                error(EBUSY, name);
                return;
            }
            std::string base;
            int dir = parentOpen(name, &base);
            if (dir < 0) {
                error(errno, name);
                return;
            }
            struct stat st;
            const bool exists = ::fstatat(dir, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            if (type == JournalEntryCREATE) {
                if (exists && io_->unlinkAt(dir, base) != 0 && errno != ENOENT) error(errno, name);
                else if (io_->datasync(dir) != 0) error(errno, name);
                io_->close(dir);
                return;
            }
            // DELETE: the saved copy's name, confined like every other name.
            const size_t chars = std::min<size_t>(p.DataSize, e.Data.size() / 2);
            std::u16string saved;
            for (size_t i = 0; i < chars; ++i) {
                char16_t c = static_cast<char16_t>(e.Data[2 * i] | e.Data[2 * i + 1] << 8);
                if (c == 0) break;
                saved += c;
            }
            std::string savedBase;
            int savedDir = saved.size() + 1 == p.DataSize ? parentOpen(saved, &savedBase) : -1;
            if (savedDir < 0) {
                error(saved.size() + 1 == p.DataSize ? errno : EINVAL, name);
                io_->close(dir);
                return;
            }
            // The rename replaces whatever is at the name in one step, so a
            // crash in between never leaves neither file.
            const bool savedExists =
                ::fstatat(savedDir, savedBase.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            if (!savedExists) {
                // Already back from an earlier, interrupted replay, or never
                // moved away: the file at the name is the one to keep.
                if (!exists) error(ENOENT, saved);
            } else if (io_->renameAt(savedDir, savedBase, dir, base) != 0) {
                error(errno, name);
            } else if (io_->datasync(dir) != 0 || io_->datasync(savedDir) != 0) {
                error(errno, name);
            }
            io_->close(savedDir);
            io_->close(dir);
            return;
        }
        default:
            error(EINVAL, name);
    }
}

void Replay::run() {
    fd_ = io_->open(journalOs_, O_RDWR, 0);
    if (fd_ < 0) {
        int err = errno;
        pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
        _dsfjFail(dsfjErrorOpen, err, journalName_);
    }
    off_t size = io_->size(fd_);
    if (size < 0) _dsfjFail(dsErrorFJRead, errno, journalName_);
    size_ = static_cast<uint64_t>(size);
    uint8_t head[8];
    read(0, 8, head);
    const uint32_t entrySize = uint32_t(head[0]) | uint32_t(head[1]) << 8 |
                               uint32_t(head[2]) << 16 | uint32_t(head[3]) << 24;
    const uint32_t version = uint32_t(head[4]) | uint32_t(head[5]) << 8 |
                             uint32_t(head[6]) << 16 | uint32_t(head[7]) << 24;
    if ((version != dsfjEntryVersion && version != dsfjEntryVersionChecked) ||
        entrySize < dsfjPrefixBytes + dsfjChecksumBytes + dsfjSuffixBytes || entrySize > kMaxEntrySize) {
        gseaAttachText(KRgseaFileName, journalName_);
        gseaAttachNumber(KRgseaVersionNumber, version, gseaAllowMultiple);
        gseaAttachNumber(KRgseaVersionNumber, dsfjEntryVersion, gseaAllowMultiple);
        THROW(dsErrorFJVersion);
    }
    entrySize_ = entrySize;
    version_ = version;
    bool intact = true;
    dsfjJournalEntry entry = entryAt(0, &intact);
    if (entry.Suffix.EntryType == JournalEntryNONE) return;
    // With checksums, the transaction ends before the first entry that does
    // not check: an entry torn by a power loss, whose write (and everything
    // after it) had not been synced, so no data write had started behind it.
    auto torn = [&](uint64_t at) {
        piciPrintf(nullptr, u"dsfj replay: the entry at %u of %s is torn; the transaction ends before it\n",
                   static_cast<uint32_t>(at), journalName_.c_str());
    };
    if (!intact) {
        torn(0);
        return;
    }
    const uint32_t id = entry.Suffix.TransactionID;
    uint64_t end = 0;
    while (entry.Suffix.EntryType != JournalEntryNONE) {
        end += entrySize_;
        entry = entryAt(end, &intact);
        if (entry.Suffix.TransactionID != id) break;
        if (entry.Suffix.EntryType != JournalEntryNONE && !intact) {
            torn(end);
            break;
        }
    }
    for (uint64_t offset = end; offset > 0;) {
        offset -= entrySize_;
        undo(entryAt(offset));
    }
    // Sizes last, then everything onto the disk before the journal goes.
    for (auto& [name, f] : files_) {
        if (f.status == MSError || f.fd < 0) continue;
        datasetCut(name, &f);
        if (io_->truncate(f.fd, f.size) != 0 || io_->datasync(f.fd) != 0) {
            f.status = MSError;
            error(errno, name);
        }
        io_->close(f.fd);
        f.fd = -1;
    }
    if (errors_) {
        gseaAttachNumber(KRgseaFileCount, errors_);
        THROW(dsErrorFJReplay);
    }
}

}  // namespace

void _dsfjReplay(const std::string& journalOs, const std::u16string& journalName) {
    Replay replay(journalOs, journalName);
    replay.run();
}

bool _dsfjSavedCopyName(std::string_view name) {
    if (name.size() < 8) return false;
    std::string_view tail = name.substr(name.size() - 7);
    return tail.substr(0, 4) == "-DEL" && std::isdigit(static_cast<unsigned char>(tail[4])) &&
           std::isdigit(static_cast<unsigned char>(tail[5])) &&
           std::isdigit(static_cast<unsigned char>(tail[6]));
}

void _dsfjSavedCopiesRemove() {
    namespace fs = std::filesystem;
    dsfjIo* io = dsfjGlobal.Io;
    std::set<std::string> dirs;
    for (const std::string& root : dsfjGlobal.DatasetRootsOs) {
        std::error_code ec;
        // Only the folder itself, where the record database keeps its
        // files: a root set wrongly to a large tree must not be walked.
        fs::directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            const fs::path& p = it->path();
            if (!_dsfjSavedCopyName(p.filename().native())) continue;
            std::error_code sec;
            if (!fs::is_regular_file(it->symlink_status(sec))) continue;
            if (io->unlinkAt(AT_FDCWD, p.native()) != 0 && errno != ENOENT) {
                piciPrintf(nullptr, u"dsfj: error %d deleting the saved copy %s\n", errno,
                           kr::fs::fromOs(p.native()).c_str());
                continue;
            }
            piciPrintf(nullptr, u"dsfj: deleted the saved copy %s left by a crash\n",
                       kr::fs::fromOs(p.native()).c_str());
            dirs.insert(p.parent_path().native());
        }
    }
    for (const std::string& dir : dirs) _dsfjDirectorySync(io, dir);
}
