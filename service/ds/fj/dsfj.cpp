// The file layer: managed files, journalled writes, write groups and commit.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <system_error>
#include <thread>

#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "base/pi/pii.h"
#include "platform/fs/krfs.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"
#include "service/ds/fj/dsfj_internal.h"

__dsfjGlobalStruct dsfjGlobal;

namespace {

using Entry = __dsfjManagedListEntryStruct;
using Lock = std::lock_guard<std::mutex>;

constexpr char16_t kSection[] = u"File Journal";
constexpr uint32_t kMaxEntrySize = 1u << 20;
// The largest step by which the journal grows, set or grown.
constexpr uint64_t kGrowthStepMax = 0x40000000ull;

void assertion() { pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace); }

// Entry to fill for `file`: prefix with the name, suffix with the id.
dsfjJournalEntry entryFor(const std::u16string& name, uint32_t type) {
    dsfjJournalEntry e;
    e.Prefix.EntryVersion = dsfjEntryVersionChecked;
    kr::u16copy(e.Prefix.FileName, dsfjNameChars, name);
    e.Suffix.EntryType = type;
    e.Suffix.TransactionID = dsfjGlobal.TransactionID;
    return e;
}

[[noreturn]] void failureEnter(uint32_t code, int error, std::u16string_view name) {
    dsfjGlobal.FailureFlag = true;
    _dsfjFail(code, error, name);
}

// Makes every entry appended so far durable: the data they protect may go
// to its files from now on.
void journalSync() {
    __dsfjGlobalStruct& g = dsfjGlobal;
    if (!g.JournalUnsynced) return;
    if (g.Io->datasync(g.JournalHandle) != 0) failureEnter(dsErrorFJWrite, errno, g.JournalFullPath);
    g.JournalUnsynced = false;
}

// Grows the journal by at least `bytes` and syncs it: a slot that an entry
// may take must exist on the disk before the entry, or a replay could run
// off the journal's end. A new journal gets NONE entries, written a few at
// a time (the replay learns the entry size and version from the first);
// a journal that grows gets zero slots, allocated without a write. Where
// `bytes` do not fit (the disk or the journal's 32-bit offsets) but
// `least` do, it grows by `least`.
void journalExtend(uint32_t bytes, uint32_t least) {
    __dsfjGlobalStruct& g = dsfjGlobal;
    const uint32_t e = g.JournalEntrySize;
    auto slots = [e](uint32_t n) { return std::max<uint32_t>(1, (n + e - 1) / e); };
    uint32_t count = slots(bytes);
    const uint32_t fallback = std::min(slots(least), count);
    auto fits = [&](uint32_t n) { return uint64_t(g.JournalCurrentSize) + uint64_t(n) * e <= 0xFFFFFFFFull; };
    if (g.SimulateDiskFull) failureEnter(dsErrorFJWrite, ENOSPC, g.JournalFullPath);
    if (!fits(count)) count = fallback;
    if (!fits(count)) failureEnter(dsErrorFJWrite, EFBIG, g.JournalFullPath);
    if (g.JournalCurrentSize != 0) {
        auto allocate = [&] {
            return g.Io->allocate(g.JournalHandle, g.JournalCurrentSize, off_t(count) * e) == 0 ? 0 : errno;
        };
        int rc = allocate();
        if (rc != 0 && count > fallback) {
            count = fallback;
            rc = allocate();
        }
        if (rc != 0) failureEnter(dsErrorFJWrite, rc, g.JournalFullPath);
    } else {
        const std::vector<uint8_t> one = dsfjEntryEncode(entryFor(u"", JournalEntryNONE), e);
        const uint32_t perWrite = std::min<uint32_t>(count, std::max<uint32_t>(1, (1u << 20) / e));
        std::vector<uint8_t> piece;
        piece.reserve(size_t(perWrite) * e);
        for (uint32_t i = 0; i < perWrite; ++i) piece.insert(piece.end(), one.begin(), one.end());
        for (uint32_t done = 0; done < count;) {
            const uint32_t n = std::min(perWrite, count - done);
            int rc = _dsfjIoWrite(g.Io, g.JournalHandle, piece.data(), n * e, g.JournalCurrentSize + done * e);
            if (rc) failureEnter(dsErrorFJWrite, rc, g.JournalFullPath);
            done += n;
        }
    }
    g.JournalUnsynced = true;
    journalSync();
    g.JournalCurrentSize += count * e;
    g.JournalOffsetLastEntry = e * (g.JournalCurrentSize / e - 1);
}

// Written bytes whose write-out is started at once (see journalAppend).
constexpr uint32_t kWritebackStep = 1u << 20;

// Appends whole entries, unsynced (journalSync comes before the data they
// protect); the journal's last slot always stays free so that a replay
// finds the end of the transaction.
void journalAppend(const uint8_t* entries, size_t bytes) {
    __dsfjGlobalStruct& g = dsfjGlobal;
    if (bytes == 0) return;
    const uint64_t end = uint64_t(g.JournalOffsetNextEntry) + bytes;
    if (end > g.JournalOffsetLastEntry) {
        // Every growth is a sync on the writer's path. The first steps of a
        // transaction are the set step; later ones are as large as what the
        // journal has grown by in this transaction, so that a transaction
        // of n steps' entries grows about log2(n) times instead of n times,
        // to at most twice what it needs until the commit cuts it back.
        const uint64_t step = std::max<uint64_t>(end - g.JournalOffsetLastEntry, g.JournalExtendSize);
        const uint64_t grown = g.JournalCurrentSize > g.JournalInitialSize ? g.JournalCurrentSize - g.JournalInitialSize : 0;
        journalExtend(static_cast<uint32_t>(std::max(step, std::min(grown, kGrowthStepMax))),
                      static_cast<uint32_t>(step));
    }
    int rc = _dsfjIoWrite(g.Io, g.JournalHandle, entries, static_cast<uint32_t>(bytes), g.JournalOffsetNextEntry);
    if (rc) failureEnter(dsErrorFJWrite, rc, g.JournalFullPath);
    g.JournalOffsetNextEntry += static_cast<uint32_t>(bytes);
    g.JournalUnsynced = true;
    // A large transaction's entries go to the disk while it goes on: its
    // syncs (each time the journal grows, before waiting writes, at the
    // commit) then wait for the last piece only, not for all of them.
    if (g.JournalOffsetNextEntry - g.JournalWrittenBack >= kWritebackStep) {
        g.Io->writeback(g.JournalHandle, g.JournalWrittenBack, g.JournalOffsetNextEntry - g.JournalWrittenBack);
        g.JournalWrittenBack = g.JournalOffsetNextEntry;
    }
}

// One entry that protects a change made right after it (a create, a
// move, a copy): it is synced at once.
void journalOne(const dsfjJournalEntry& e) {
    const std::vector<uint8_t> bytes = dsfjEntryEncode(e, dsfjGlobal.JournalEntrySize);
    journalAppend(bytes.data(), bytes.size());
    journalSync();
}

void journalSizeEntry(Entry* f, uint32_t type) {
    dsfjJournalEntry e = entryFor(f->FileName, type);
    e.Prefix.FileSize = type == JournalEntrySIZE ? f->FileSizeAtXactionStart : f->FileSize;
    journalOne(e);
    f->SizeInJournal = true;
}

// Subtracts `done` from [b, e) and appends the rest to `out`.
void rangeSubtract(const dsfjRanges& done, uint32_t b, uint32_t e, dsfjRanges* out) {
    // The first range that ends after b; those before it cannot overlap.
    auto it = std::upper_bound(done.begin(), done.end(), b,
                               [](uint32_t v, const std::pair<uint32_t, uint32_t>& r) { return v < r.second; });
    for (; it != done.end(); ++it) {
        const auto& r = *it;
        if (r.first >= e) break;
        if (r.first > b) out->push_back({b, r.first});
        b = std::max(b, r.second);
        if (b >= e) return;
    }
    if (b < e) out->push_back({b, e});
}

// Joins the overlapping and adjacent ranges of a sorted list.
dsfjRanges coalesce(const dsfjRanges& sorted) {
    dsfjRanges merged;
    merged.reserve(sorted.size());
    for (const auto& r : sorted) {
        if (!merged.empty() && r.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, r.second);
        else
            merged.push_back(r);
    }
    return merged;
}

// Adds the sorted ranges `more` to the set: one merge of two sorted lists,
// however many ranges the transaction has journalled already.
void rangesAdd(dsfjRanges* set, const dsfjRanges& more) {
    if (more.empty()) return;
    // A transaction that changes a file front to back adds its ranges past
    // those it has: only the seam can join, the rest is appended.
    if (set->empty() || more.front().first >= set->back().second) {
        dsfjRanges joined = coalesce(more);
        auto from = joined.begin();
        if (!set->empty() && from->first <= set->back().second) {
            set->back().second = from->second;
            ++from;
        }
        set->insert(set->end(), from, joined.end());
        return;
    }
    dsfjRanges all;
    all.reserve(set->size() + more.size());
    std::merge(set->begin(), set->end(), more.begin(), more.end(), std::back_inserter(all));
    *set = coalesce(all);
}

// Records are read once each, a few to a page: a fault per page costs
// more than the copy. The first read in a 2 MiB piece of the mapping
// populates the piece up to the file's end in one call instead.
constexpr uint64_t kPopulatePiece = uint64_t{2} << 20;

void mapPopulate(Entry* f, uint64_t offset, uint64_t bytes) {
    const uint64_t page = 4096;
    for (uint64_t piece = offset / kPopulatePiece; piece <= (offset + bytes - 1) / kPopulatePiece; ++piece) {
        if (f->MapPopulated.size() <= piece) f->MapPopulated.resize(piece + 1, 0);
        const uint64_t base = piece * kPopulatePiece;
        const uint64_t done = base + f->MapPopulated[piece];
        const uint64_t want = std::min(base + kPopulatePiece, f->DiskSize / page * page);
        if (std::min(offset + bytes, base + kPopulatePiece) <= done || want <= done) continue;
        // A kernel without it faults page by page, as before; it is not
        // asked again.
        ::madvise(const_cast<uint8_t*>(f->Map) + done, want - done, MADV_POPULATE_READ);
        f->MapPopulated[piece] = static_cast<uint32_t>(want - base);
    }
}

// The file's bytes as its writer sees them: its pending writes over what
// the file holds (through its mapping when it has one; beyond the end of
// the file, zero bytes).
int readLogical(Entry* f, uint8_t* buffer, uint32_t bytes, uint32_t offset) {
    if (f->Map) {
        const uint64_t have = offset < f->DiskSize ? std::min<uint64_t>(bytes, f->DiskSize - offset) : 0;
        if (have) mapPopulate(f, offset, have);
        std::memcpy(buffer, f->Map + offset, have);
        std::memset(buffer + have, 0, bytes - have);
    } else if (int rc = _dsfjIoRead(dsfjGlobal.Io, f->FileHandle, buffer, bytes, offset)) {
        return rc;
    }
    f->Pending.overlay(offset, buffer, bytes);
    return 0;
}

// Opens the platform file of `f` and maps it for reading; the handle is
// -1 (errno set) when the open fails.
void fileOpenOs(Entry* f, int flags) {
    dsfjIo* io = dsfjGlobal.Io;
    f->FileHandle = io->open(f->OsName, flags, 0600);
    if (f->FileHandle < 0) return;
    const off_t size = (flags & O_TRUNC) ? 0 : io->size(f->FileHandle);
    f->DiskSize = size > 0 ? static_cast<uint64_t>(size) : 0;
    f->Map = io->map(f->FileHandle, dsfjMapLength);
}

int fileCloseOs(Entry* f) {
    dsfjIo* io = dsfjGlobal.Io;
    io->unmap(f->Map, dsfjMapLength);
    f->Map = nullptr;
    f->MapPopulated = {};
    const int rc = io->close(f->FileHandle);
    f->FileHandle = -1;
    return rc;
}

// Assembles entries in the group buffer and appends them a buffer at a
// time; flush() appends what is left.
class EntryWriter {
public:
    EntryWriter() : size_(dsfjGlobal.JournalEntrySize) {
        std::vector<uint8_t>& b = dsfjGlobal.GroupBuffer;
        if (b.size() < size_) b.resize(size_);
        capacity_ = b.size() / size_ * size_;
    }
    // A zero-filled slot for the next entry.
    uint8_t* slot() {
        if (used_ + size_ > capacity_) flush();
        uint8_t* p = dsfjGlobal.GroupBuffer.data() + used_;
        std::memset(p, 0, size_);
        used_ += size_;
        return p;
    }
    void flush() {
        journalAppend(dsfjGlobal.GroupBuffer.data(), used_);
        used_ = 0;
    }

private:
    uint32_t size_;
    size_t capacity_ = 0, used_ = 0;
};

// Journals the before-images of `ranges` of an existing file: each byte
// below the size at transaction start once per transaction, the entries a
// group buffer at a time; and one SIZE entry the first time the file
// grows. An entry carries its whole data area whatever it is filled with:
// one begun for a piece takes the bytes behind it too, up to its size (or
// the size at transaction start), so that later writes there find them
// journalled already. Bytes so taken that this transaction wrote before
// are journalled again with what they hold now, harmlessly: the undo goes
// backwards, and their first entry brings back what they held at its
// start.
void journalRanges(Entry* f, dsfjRanges ranges) {
    __dsfjGlobalStruct& g = dsfjGlobal;
    std::sort(ranges.begin(), ranges.end());
    dsfjRanges pieces;
    bool grows = false;
    for (const auto& r : ranges) {
        if (r.second > f->FileSizeAtXactionStart) grows = true;
        uint32_t e = std::min(r.second, f->FileSizeAtXactionStart);
        if (r.first < e) rangeSubtract(f->JournaledRanges, r.first, e, &pieces);
    }
    // Overlapping ranges of one group can leave their pieces out of order.
    std::sort(pieces.begin(), pieces.end());
    const dsfjRanges merged = coalesce(pieces);
    const bool sizeEntry = grows && !f->SizeInJournal;
    if (merged.empty() && !sizeEntry) return;
    const uint32_t d = g.JournalEntryDataSize, e = g.JournalEntrySize;
    EntryWriter writer;
    dsfjRanges covered;
    uint32_t reached = 0;  // the end of the last entry
    for (const auto& p : merged) {
        for (uint32_t o = std::max(p.first, reached); o < p.second;) {
            const uint32_t n = std::min(d, f->FileSizeAtXactionStart - o);
            uint8_t* slot = writer.slot();
            int rc = readLogical(f, slot + dsfjPrefixBytes, n, o);
            if (rc) _dsfjFail(dsErrorFJRead, rc, f->FileName);
            _dsfjEntrySeal(slot, e, f->FileName, JournalEntryOVERWRITE, g.TransactionID, o, n,
                           f->FileSizeAtXactionStart);
            covered.push_back({o, o + n});
            o = reached = o + n;
        }
    }
    if (sizeEntry)
        _dsfjEntrySeal(writer.slot(), e, f->FileName, JournalEntrySIZE, g.TransactionID, 0, 0,
                       f->FileSizeAtXactionStart);
    writer.flush();
    rangesAdd(&f->JournaledRanges, coalesce(covered));
    f->SizeInJournal = true;
}

Entry* findLocked(const std::u16string& name) {
    for (auto& e : dsfjGlobal.ManagedFileList)
        if (e->FileName == name) return e.get();
    return nullptr;
}

std::u16string canonicalName(const char16_t* path) {
    if (!path || !*path) _dsfjFail(dsfjErrorOpen, ENOENT, u"");
    std::u16string name = kr::fs::canonical(path);
    if (name.size() >= dsfjNameChars) _dsfjFail(dsfjErrorOpen, ENAMETOOLONG, name);
    return name;
}

// Every managed file must lie beneath a dataset folder: the replay
// refuses anything else.
std::string confinedOs(const std::u16string& name) {
    std::string os = kr::fs::toOs(name);
    if (_dsfjRootFind(dsfjGlobal.DatasetRootsOs, os, nullptr) < 0)
        _dsfjFail(dsfjErrorOpen, EXDEV, name);
    return os;
}

Entry* addEntry(const std::u16string& name, const std::string& os) {
    auto e = std::make_unique<Entry>();
    e->FileName = name;
    e->OsName = os;
    Entry* raw = e.get();
    dsfjGlobal.ManagedFileList.push_back(std::move(e));
    return raw;
}

bool existsOs(const std::string& os) {
    struct stat st;
    return ::lstat(os.c_str(), &st) == 0;
}

void dirDirty(const std::string& os) { dsfjGlobal.DirtyDirectories.insert(_dsfjParentOs(os)); }

// Copies `from` to a new file `to` (failing when it exists) and syncs it.
int copyFile(const std::string& from, const std::string& to) {
    dsfjIo* io = dsfjGlobal.Io;
    int in = io->open(from, O_RDONLY, 0);
    if (in < 0) return errno;
    int out = io->open(to, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (out < 0) {
        int err = errno;
        io->close(in);
        return err;
    }
    std::vector<uint8_t> buf(1 << 16);
    int rc = 0;
    for (uint64_t off = 0;;) {
        ssize_t n = io->pread(in, buf.data(), buf.size(), static_cast<off_t>(off));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            rc = errno;
            break;
        }
        if (n == 0) break;
        rc = _dsfjIoWrite(io, out, buf.data(), static_cast<uint32_t>(n), off);
        if (rc) break;
        off += static_cast<uint64_t>(n);
    }
    if (!rc && io->datasync(out) != 0) rc = errno;
    io->close(in);
    io->close(out);
    if (rc) ::unlink(to.c_str());
    // The copy may be what an undo brings back: its name is on the disk too.
    if (!rc) rc = _dsfjDirectorySync(io, _dsfjParentOs(to));
    return rc;
}

// Moves or copies a file away to its first free "-DELnnn" name and
// journals how to bring it back. A move is journalled first (the replay
// finds nothing at the saved name and leaves the file alone); a copy is
// complete and on the disk before it is journalled.
void fileSave(Entry* f, bool copy) {
    std::u16string saved;
    for (uint32_t n = 0; n < 1000 && saved.empty(); ++n) {
        std::u16string candidate = kr::format(u"%s-DEL%03d", f->FileName.c_str(), n);
        if (!existsOs(kr::fs::toOs(candidate))) saved = candidate;
    }
    const uint32_t dataChars = dsfjGlobal.JournalEntryDataSize / 2;
    if (saved.empty() || saved.size() >= dsfjNameChars || saved.size() >= dataChars) {
        gseaAttachText(KRgseaFileName, f->FileName);
        _dsfjFail(copy ? dsErrorFJCopy : dsfjErrorMove, EEXIST, saved);
    }
    const std::string savedOs = kr::fs::toOs(saved);
    dsfjJournalEntry e = entryFor(f->FileName, JournalEntryDELETE);
    e.Prefix.FileSize = f->FileSize;
    e.Prefix.DataSize = static_cast<uint32_t>(saved.size() + 1);
    e.Data.assign((saved.size() + 1) * 2, 0);
    for (size_t i = 0; i < saved.size(); ++i) {
        e.Data[2 * i] = static_cast<uint8_t>(saved[i]);
        e.Data[2 * i + 1] = static_cast<uint8_t>(saved[i] >> 8);
    }
    if (copy) {
        int rc = copyFile(f->OsName, savedOs);
        if (rc) {
            gseaAttachText(KRgseaFileName, f->FileName);
            _dsfjFail(dsErrorFJCopy, rc, saved);
        }
        journalOne(e);
    } else {
        journalOne(e);
        if (dsfjGlobal.Io->renameAt(AT_FDCWD, f->OsName, AT_FDCWD, savedOs) != 0) {
            int err = errno;
            gseaAttachText(KRgseaFileName, f->FileName);
            _dsfjFail(dsfjErrorMove, err, saved);
        }
        dirDirty(f->OsName);
    }
    f->SavedName = saved;
    f->SizeInJournal = true;
}

void checkOpen(Entry* f) {
    if (!f) _dsfjFail(dsErrorFJHandle, EBADF, u"");
    if (f->ManagedStatus == MSExistsOpen || f->ManagedStatus == MSNewOpen) {
        if (f->FileHandle < 0) _dsfjFail(dsErrorFJHandle, EBADF, f->FileName);
        return;
    }
    if (f->ManagedStatus == MSExistsClosed || f->ManagedStatus == MSNewClosed ||
        f->ManagedStatus == MSDeletedClosed) {
        f->ManagedStatus = MSError;
        _dsfjFail(dsErrorFJAccess, 0, f->FileName);
    }
    _dsfjFail(dsErrorFJPrevious, 0, f->FileName);
}

void checkNoGroup(Entry* f) {
    if (f && f->GroupWriteStarted) {
        assertion();
        _dsfjFail(dsErrorFJFailure, 0, f->FileName);
    }
}

// A group call without its dsfjGroupWriteBegin is a fault of the caller.
void checkGroup(Entry* f) {
    if (!f || !f->GroupWriteStarted) {
        assertion();
        THROW(dsErrorFJFailure);
    }
}

void groupEnd(Entry* f) {
    f->GroupedWriteEntries.clear();
    f->GroupWriteStarted = false;
}

void checkFailure() {
    if (dsfjGlobal.FailureFlag) THROW(dsErrorFJFailure);
}

uint32_t endOf(Entry* f, uint32_t bytes) {
    uint64_t end = uint64_t(f->FileOffset) + bytes;
    if (end > 0xFFFFFFFFull) _dsfjFail(dsErrorFJWrite, EFBIG, f->FileName);
    return static_cast<uint32_t>(end);
}

// The write alone; the caller keeps the file's sizes.
void fileWrite(Entry* f, const void* buffer, uint32_t bytes, uint32_t offset) {
    int rc = _dsfjIoWrite(dsfjGlobal.Io, f->FileHandle, buffer, bytes, offset);
    if (rc) failureEnter(dsErrorFJWrite, rc, f->FileName);
}

void dataWrite(Entry* f, const void* buffer, uint32_t bytes, uint32_t offset) {
    fileWrite(f, buffer, bytes, offset);
    f->DirtyFlag = true;
    f->FileSize = std::max(f->FileSize, offset + bytes);
    f->DiskSize = std::max<uint64_t>(f->DiskSize, uint64_t(offset) + bytes);
}

// Runs of pending writes that lie this close together go to the file in
// one write, the bytes between them taken from the file as they are: the
// records of a dataset change a cluster's head and leave its tail, so
// that runs of neighbouring records would otherwise cost a write each.
// Writing a byte's own value again changes nothing, and a torn write
// leaves it as it was, so the undo needs no entry for these bytes.
constexpr uint32_t kPendingGapJoin = 4096;
constexpr uint32_t kPendingJoinedMax = 1u << 20;

// The I/O of pendingWrite: the journal's sync, then the runs (joined
// where they lie close), then the start of their write-out.
void pendingRunsWrite(Entry* f) {
    journalSync();
    const auto& runs = f->Pending.runs();
    std::vector<uint8_t>& joinBuffer = dsfjGlobal.JoinBuffer;
    for (auto it = runs.begin(); it != runs.end();) {
        const uint32_t start = it->first;
        uint64_t end = start + uint64_t(it->second.size());
        auto next = std::next(it);
        // Only through the mapping: a read system call per gap would cost
        // what the join saves.
        while (f->Map && next != runs.end() && next->first - end <= kPendingGapJoin &&
               next->first + uint64_t(next->second.size()) - start <= kPendingJoinedMax) {
            end = next->first + uint64_t(next->second.size());
            ++next;
        }
        if (std::next(it) == next) {
            fileWrite(f, it->second.data(), static_cast<uint32_t>(it->second.size()), start);
        } else {
            // Every byte of the join is written below: runs and gaps.
            if (joinBuffer.size() < end - start) joinBuffer.resize(static_cast<size_t>(end - start));
            uint8_t* joined = joinBuffer.data();
            for (auto r = it; r != next; ++r) {
                const uint64_t runEnd = r->first + uint64_t(r->second.size());
                std::copy(r->second.begin(), r->second.end(), joined + (r->first - start));
                auto following = std::next(r);
                if (following == next) break;
                // The gap as the file holds it: the disk's bytes, zero
                // past them (no pending write falls in a gap).
                const uint64_t from = runEnd, to = following->first;
                const uint64_t have = from < f->DiskSize ? std::min(to, f->DiskSize) - from : 0;
                std::memcpy(joined + (from - start), f->Map + from, have);
                std::memset(joined + (from - start) + have, 0, to - from - have);
            }
            fileWrite(f, joined, static_cast<uint32_t>(end - start), start);
        }
        it = next;
    }
    // Their write-out starts now, so that the commit's sync of the file
    // finds little left to write.
    const uint32_t first = runs.begin()->first;
    dsfjGlobal.Io->writeback(f->FileHandle, first, off_t(f->Pending.end() - first));
}

// Writes a file's pending writes, once the journal entries that protect
// them are on the disk. Reads go on meanwhile: until the runs are written
// they find the newest bytes in them, and the file's size that they go by
// grows only afterwards.
void pendingWrite(Entry* f) {
    if (f->Pending.empty()) return;
    const uint64_t pendingEnd = f->Pending.end();
    // Set first: a write that fails half way still leaves a file to sync.
    f->DirtyFlag = true;
    {
        dsfjReadersLet readers;
        pendingRunsWrite(f);
    }
    f->FileSize = std::max<uint32_t>(f->FileSize, static_cast<uint32_t>(pendingEnd));
    f->DiskSize = std::max(f->DiskSize, pendingEnd);
    dsfjGlobal.PendingBytes -= f->Pending.bytes();
    f->Pending.clear();
}

// Every file's pending writes, after one sync of the journal.
void pendingWriteAll() {
    for (auto& f : dsfjGlobal.ManagedFileList) pendingWrite(f.get());
}

// In failure mode nothing more reaches the files: the next start undoes
// the transaction, whose entries are all in the journal.
void pendingDrop(Entry* f) {
    dsfjGlobal.PendingBytes -= f->Pending.bytes();
    f->Pending.clear();
}

void pendingAdd(Entry* f, const void* bytes, uint32_t count, uint32_t offset) {
    // The simulated full disk refuses every write, kept back or not.
    if (dsfjGlobal.SimulateDiskFull) failureEnter(dsErrorFJWrite, ENOSPC, f->FileName);
    const size_t before = f->Pending.bytes();
    f->Pending.add(offset, static_cast<const uint8_t*>(bytes), count);
    dsfjGlobal.PendingBytes += f->Pending.bytes() - before;
    f->FileSize = std::max(f->FileSize, offset + count);
}

// Pending writes are memory: past this many bytes they go to the files.
constexpr size_t kPendingLimit = 4u << 20;

void pendingLimitKeep() {
    if (dsfjGlobal.PendingBytes > kPendingLimit) pendingWriteAll();
}

// Before a file is synced, closed or cut: its pending writes reach it, or
// in failure mode are dropped.
void pendingSettle(Entry* f) {
    if (dsfjGlobal.FailureFlag) pendingDrop(f);
    else pendingWrite(f);
}

// Syncs the files together, each but the first on a thread of its own:
// a disk flushes its cache for all of them at once, where one after the
// other would cost a flush each.
void datasyncTogether(const std::vector<Entry*>& files) {
    dsfjIo* io = dsfjGlobal.Io;
    std::vector<int> errors(files.size(), 0);
    auto sync = [&](size_t i) { errors[i] = io->datasync(files[i]->FileHandle) == 0 ? 0 : errno; };
    std::vector<std::thread> helpers;
    for (size_t i = 1; i < files.size(); ++i) {
        try {
            helpers.emplace_back(sync, i);
        } catch (const std::system_error&) {
            sync(i);  // no thread to be had: in turn
        }
    }
    if (!files.empty()) sync(0);
    for (std::thread& t : helpers) t.join();
    for (size_t i = 0; i < files.size(); ++i) {
        if (errors[i]) failureEnter(dsErrorFJFlush, errors[i], files[i]->FileName);
        files[i]->DirtyFlag = false;
    }
}

// Flushes every written file and the folders whose entries changed.
void flushAll() {
    __dsfjGlobalStruct& g = dsfjGlobal;
    for (auto& f : g.ManagedFileList) pendingSettle(f.get());
    std::vector<Entry*> dirty;
    for (auto& f : g.ManagedFileList)
        if (f->DirtyFlag && f->FileHandle >= 0) dirty.push_back(f.get());
    dsfjReadersLet readers;
    datasyncTogether(dirty);
    for (const std::string& dir : g.DirtyDirectories) {
        int rc = _dsfjDirectorySync(g.Io, dir);
        if (rc) failureEnter(dsErrorFJFlush, rc, kr::fs::fromOs(dir));
    }
    g.DirtyDirectories.clear();
}

void savedFilesDelete() {
    __dsfjGlobalStruct& g = dsfjGlobal;
    std::set<std::string> dirs;
    for (auto& f : g.ManagedFileList) {
        if (f->SavedName.empty()) continue;
        std::string os = kr::fs::toOs(f->SavedName);
        if (g.Io->unlinkAt(AT_FDCWD, os) != 0 && errno != ENOENT)
            piciPrintf(nullptr, u"dsfj: eating error %d deleting %s\n", errno, f->SavedName.c_str());
        dirs.insert(_dsfjParentOs(os));
        f->SavedName.clear();
    }
    for (const std::string& dir : dirs) _dsfjDirectorySync(g.Io, dir);
}

void closeJournal() {
    __dsfjGlobalStruct& g = dsfjGlobal;
    if (g.JournalHandle >= 0) g.Io->close(g.JournalHandle);
    g.JournalHandle = -1;
}

void stateReset() {
    __dsfjGlobalStruct& g = dsfjGlobal;
    for (auto* list : {&g.ManagedFileList, &g.Retired})
        for (auto& f : *list)
            if (f->FileHandle >= 0) fileCloseOs(f.get());
    closeJournal();
    g.ManagedFileList.clear();
    g.Retired.clear();
    g.DirtyDirectories.clear();
    g.DatasetRootsOs.clear();
    g.GroupBuffer = {};
    g.JoinBuffer = {};
    g.PendingBytes = 0;
    g.JournalUnsynced = false;
    g.Up = false;
    g.Io = &g.DefaultIo;
}

// The commit record, then what may go once it is on the disk: the saved
// copies and the journal's growth. Reads go on meanwhile: none of this is
// theirs.
void commitRecordWrite() {
    __dsfjGlobalStruct& g = dsfjGlobal;
    dsfjReadersLet readers;
    if (g.JournalOffsetNextEntry != 0) {
        ++g.TransactionID;
        // The commit record is only the first slot's suffix: eight bytes
        // inside one sector, which reach the disk whole or not at all. A
        // whole empty entry of several pages could tear and leave a
        // nameless first entry that no replay could undo.
        uint8_t suffix[dsfjSuffixBytes] = {};
        for (int i = 0; i < 4; ++i) suffix[4 + i] = static_cast<uint8_t>(g.TransactionID >> (8 * i));
        static_assert(JournalEntryNONE == 0);
        int rc = _dsfjIoWrite(g.Io, g.JournalHandle, suffix, dsfjSuffixBytes,
                              g.JournalEntrySize - dsfjSuffixBytes);
        if (rc == 0 && g.Io->datasync(g.JournalHandle) != 0) rc = errno;
        if (rc) failureEnter(dsErrorFJWrite, rc, g.JournalFullPath);
        g.JournalUnsynced = false;
        g.JournalOffsetNextEntry = 0;
        g.JournalWrittenBack = 0;
    }
    // Only now that the commit record is on the disk may the undo
    // information go.
    savedFilesDelete();
    if (g.JournalCurrentSize > g.JournalInitialSize) {
        if (g.Io->truncate(g.JournalHandle, g.JournalInitialSize) != 0)
            failureEnter(dsErrorFJWrite, errno, g.JournalFullPath);
        g.JournalCurrentSize = g.JournalInitialSize;
        g.JournalOffsetLastEntry = g.JournalEntrySize * (g.JournalCurrentSize / g.JournalEntrySize - 1);
    }
}

void commitLocked() {
    __dsfjGlobalStruct& g = dsfjGlobal;
    flushAll();
    if (g.FailureFlag) return;
    commitRecordWrite();
    for (auto it = g.ManagedFileList.begin(); it != g.ManagedFileList.end();) {
        Entry* f = it->get();
        f->JournaledRanges.clear();
        f->SizeInJournal = false;
        switch (f->ManagedStatus) {
            case MSExistsOpen:
            case MSNewOpen:
                f->ManagedStatus = MSExistsOpen;
                f->FileSizeAtXactionStart = f->FileSize;
                break;
            case MSExistsClosed:
            case MSNewClosed:
                f->ManagedStatus = MSExistsClosed;
                break;
            default:
                f->ManagedStatus = MSError;
                g.Retired.splice(g.Retired.end(), g.ManagedFileList, it++);
                continue;
        }
        ++it;
    }
}

uint32_t settingGet(const char16_t* key, uint32_t def) {
    int32_t v = piiProfileIntGet(kSection, key, static_cast<int32_t>(def));
    return v < 0 ? def : static_cast<uint32_t>(v);
}

// The journal volume's sector: the unit of direct I/O on the journal
// file where the file system tells it, else the folder's block size. The
// block size of a file system is often a multiple of its disk's sectors,
// and entries sized by it would be larger than they need be.
uint32_t sectorSize(int journal, const struct stat& folder) {
    uint64_t unit = static_cast<uint64_t>(folder.st_blksize);
    struct statx sx {};
    if (::statx(journal, "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) == 0 && (sx.stx_mask & STATX_DIOALIGN) &&
        sx.stx_dio_offset_align != 0)
        unit = sx.stx_dio_offset_align;
    uint32_t sector = 512;
    while (sector < unit && sector < 65536) sector *= 2;
    return sector;
}

// E, D, the journal's sizes and the group buffer, from the settings.
void entrySizesSet(uint32_t sector) {
    __dsfjGlobalStruct& g = dsfjGlobal;
    g.VolumeSectorSize = sector;
    uint32_t d = std::max(settingGet(u"MinimumEntryDataBytes", 1024), sector);
    uint32_t e = std::max(d + dsfjPrefixBytes + dsfjSuffixBytes, settingGet(u"MinimumEntrySize", 4096));
    e = std::min((e + sector - 1) / sector * sector, kMaxEntrySize);
    g.JournalEntrySize = e;
    g.JournalEntryDataSize = dsfjEntryDataBytes(e, dsfjEntryVersionChecked);
    uint64_t initial = std::max<uint64_t>(uint64_t(settingGet(u"JournalInitialEntries", 3000)) * e,
                                          settingGet(u"JournalInitialSize", 12288000));
    uint64_t extend = std::max<uint64_t>(uint64_t(settingGet(u"JournalExtendEntries", 1000)) * e,
                                         settingGet(u"JournalExtendSize", 4096000));
    initial = std::clamp<uint64_t>(initial / e * e, 2ull * e, 0x40000000ull / e * e);
    extend = std::clamp<uint64_t>(extend / e * e, e, kGrowthStepMax / e * e);
    g.JournalInitialSize = static_cast<uint32_t>(initial);
    g.JournalExtendSize = static_cast<uint32_t>(extend);
    const uint32_t group = std::min<uint32_t>(settingGet(u"GroupBufferSize", 65536), 1u << 26);
    g.GroupBuffer.assign(std::max(e, group / e * e), 0);
}

}  // namespace

// --- Start-up and shutdown ----------------------------------------------------

void dsfjInitializeAt(const dsfjFolders& folders, dsfjIo* io) {
    __dsfjGlobalStruct& g = dsfjGlobal;
    dsfjChangeLock lock;
    if (g.Up) THROW(dsErrorFJFailure);
    g.Io = io ? io : &g.DefaultIo;
    g.FailureFlag = false;
    g.SimulateDiskFull = false;
    TRY {
        g.JournalDirectory = kr::fs::canonical(folders.JournalRoot);
        if (g.JournalDirectory.empty() || g.JournalDirectory.back() != u'\\')
            g.JournalDirectory += u'\\';
        g.JournalFullPath = g.JournalDirectory + u"JOURNAL.DAT";
        for (const std::u16string& d : folders.DatasetDirectories) {
            std::string os = kr::fs::toOs(kr::fs::canonical(d));
            while (os.size() > 1 && os.back() == '/') os.pop_back();
            if (os.empty() || os[0] != '/') _dsfjFail(dsfjErrorJournalFile, EINVAL, d);
            g.DatasetRootsOs.push_back(os);
        }
        const std::string dirOs = kr::fs::toOs(g.JournalDirectory);
        const std::string journalOs = kr::fs::toOs(g.JournalFullPath);
        if (::mkdir(dirOs.c_str(), 0700) != 0 && errno != EEXIST)
            _dsfjFail(dsfjErrorJournalFile, errno, g.JournalFullPath);
        if (::access(dirOs.c_str(), R_OK | W_OK | X_OK) != 0)
            _dsfjFail(dsfjErrorJournalFile, errno, g.JournalFullPath);
        struct stat st;
        if (::stat(dirOs.c_str(), &st) != 0) _dsfjFail(dsErrorFJSectorSize, errno, g.JournalDirectory);
        g.IoTimeout = settingGet(u"Io Timeout", 30000);

        // A replay that failed before waits for an operator.
        const std::u16string savedName = g.JournalFullPath + u"_Saved";
        const std::string savedOs = kr::fs::toOs(savedName);
        if (existsOs(savedOs)) {
            piciPrintf(nullptr, u"dsfj: %s is left from a failed replay; delete it or rename it to %s\n",
                       savedName.c_str(), g.JournalFullPath.c_str());
            _dsfjFail(dsErrorFJReplay, EEXIST, savedName);
        }
        struct stat js;
        if (::stat(journalOs.c_str(), &js) == 0 && js.st_size > 0) {
            TRY {
                _dsfjReplay(journalOs, g.JournalFullPath);
            } CATCH {
                if (g.Io->renameAt(AT_FDCWD, journalOs, AT_FDCWD, savedOs) == 0)
                    _dsfjDirectorySync(g.Io, dirOs);
                THROW_LAST;
            } END
        }
        // Whatever the journal needed is back in place; saved copies that
        // are left belong to no transaction any more.
        _dsfjSavedCopiesRemove();
        // The new journal is made whole under another name and then takes
        // the journal's name in one step: a journal cut short while it is
        // made (its first entry torn) would stop every later start, while
        // the old one, already undone, can be replayed again harmlessly.
        const std::string freshOs = journalOs + "_New";
        if (g.Io->unlinkAt(AT_FDCWD, freshOs) != 0 && errno != ENOENT)
            _dsfjFail(dsErrorFJDelete, errno, g.JournalFullPath + u"_New");
        g.JournalHandle = g.Io->open(freshOs, O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (g.JournalHandle < 0) _dsfjFail(dsfjErrorJournalFile, errno, g.JournalFullPath);
        entrySizesSet(sectorSize(g.JournalHandle, st));
        g.TransactionID = 0;
        g.JournalCurrentSize = g.JournalOffsetNextEntry = g.JournalOffsetLastEntry = g.JournalWrittenBack = 0;
        journalExtend(g.JournalInitialSize, g.JournalInitialSize);
        if (g.Io->renameAt(AT_FDCWD, freshOs, AT_FDCWD, journalOs) != 0)
            _dsfjFail(dsfjErrorJournalFile, errno, g.JournalFullPath);
        int rc = _dsfjDirectorySync(g.Io, dirOs);
        if (rc) _dsfjFail(dsfjErrorJournalFile, rc, g.JournalFullPath);
        g.Up = true;
        commitLocked();
    } CATCH {
        stateReset();
        THROW_LAST;
    } END
}

void dsfjDeinitialize() {
    __dsfjGlobalStruct& g = dsfjGlobal;
    dsfjChangeLock lock;
    if (!g.Up) return;
    bool failed = g.FailureFlag;
    TRY {
        // Writes that wait for the journal's sync reach their files before
        // the journal goes: the shutdown keeps every change made, as it
        // does those written already.
        if (!failed) pendingWriteAll();
        g.FailureFlag = true;
        flushAll();
        if (!failed) savedFilesDelete();
    } CATCH {
        // Data that did not reach the disk still needs its undo.
        failed = true;
        g.FailureFlag = true;
        piciPrintf(nullptr, u"dsfj: eating error %08X at shutdown\n", CATCH_CODE);
    } END
    const std::string journalOs = kr::fs::toOs(g.JournalFullPath);
    closeJournal();
    if (!failed) {
        g.Io->unlinkAt(AT_FDCWD, journalOs);
        _dsfjDirectorySync(g.Io, _dsfjParentOs(journalOs));
    }
    stateReset();
}

void dsfjAbandon() {
    dsfjChangeLock lock;
    stateReset();
}

// --- Files ------------------------------------------------------------------------

__dsfjHandle dsfjOpen(const char16_t* path, BOOLEAN create) {
    __dsfjGlobalStruct& g = dsfjGlobal;
    checkFailure();
    dsfjChangeLock lock;
    if (!g.Up) THROW(dsErrorFJFailure);
    const std::u16string name = canonicalName(path);
    Entry* f = findLocked(name);
    if (f) {
        switch (f->ManagedStatus) {
            case MSExistsOpen:
            case MSNewOpen:
                f->ManagedStatus = MSError;
                _dsfjFail(dsErrorFJAccess, 0, name);
            case MSExistsClosed:
                if (create) {
                    fileSave(f, false);
                    f->ManagedStatus = MSNewOpen;
                } else {
                    // The transaction's journalling state of the file is
                    // kept: what was journalled before the close still holds.
                    f->ManagedStatus = MSExistsOpen;
                }
                break;
            case MSNewClosed:
            case MSDeletedClosed:
                f->ManagedStatus = MSNewOpen;
                break;
            default:
                _dsfjFail(dsErrorFJPrevious, 0, name);
        }
    } else {
        const std::string os = confinedOs(name);
        const bool exists = existsOs(os);
        f = addEntry(name, os);
        if (exists && !create) {
            f->ManagedStatus = MSExistsOpen;
        } else if (exists) {
            fileSave(f, false);
            f->ManagedStatus = MSNewOpen;
        } else {
            f->ManagedStatus = MSNewOpen;
            if (create) journalSizeEntry(f, JournalEntryCREATE);
        }
    }
    if (piciVolumeLevelGet() > 1) piciPrintf(nullptr, u"Enter CreateFile: %s\n", name.c_str());
    fileOpenOs(f, create ? O_RDWR | O_CREAT | O_TRUNC : O_RDWR);
    if (f->FileHandle < 0) {
        int err = errno;
        if (f->ManagedStatus == MSNewOpen) f->ManagedStatus = MSNewClosed;
        if (f->ManagedStatus == MSExistsOpen) f->ManagedStatus = MSExistsClosed;
        _dsfjFail(dsfjErrorOpen, err, name);
    }
    if (create) dirDirty(f->OsName);
    if (piciVolumeLevelGet() > 1)
        piciPrintf(nullptr, u"Exit  CreateFile: %s with handle=%08X\n", name.c_str(),
                   static_cast<uint32_t>(f->FileHandle));
    f->FileOffset = 0;
    f->FileSize = static_cast<uint32_t>(std::min<uint64_t>(f->DiskSize, 0xFFFFFFFF));
    if (f->ManagedStatus == MSExistsOpen && f->JournaledRanges.empty() && !f->SizeInJournal)
        f->FileSizeAtXactionStart = f->FileSize;
    else if (f->ManagedStatus == MSNewOpen)
        f->FileSizeAtXactionStart = 0;
    return f;
}

void CloseFile(__dsfjHandle f) {
    __dsfjGlobalStruct& g = dsfjGlobal;
    dsfjChangeLock lock;
    checkNoGroup(f);
    checkOpen(f);
    pendingSettle(f);
    int syncError = 0;
    if (f->DirtyFlag) {
        dsfjReadersLet readers;
        if (g.Io->datasync(f->FileHandle) != 0) syncError = errno;
    }
    f->ManagedStatus = f->ManagedStatus == MSExistsOpen ? MSExistsClosed : MSNewClosed;
    f->DirtyFlag = false;
    if (syncError) {
        fileCloseOs(f);
        _dsfjFail(dsErrorFJFlush, syncError, f->FileName);
    }
    if (piciVolumeLevelGet() > 1)
        piciPrintf(nullptr, u"CloseFile: for handle=%08X\n", static_cast<uint32_t>(f->FileHandle));
    int rc = fileCloseOs(f);
    if (rc != 0) _dsfjFail(dsfjErrorClose, errno, f->FileName);
}

void dsfjPositionSet(__dsfjHandle f, uint32_t offset) {
    checkFailure();
    Lock lock(dsfjGlobal.JournalAccess);
    checkOpen(f);
    f->FileOffset = offset;
}

namespace {

// Reads at `offset`, or at the file's position when there is none.
void readLocked(Entry* f, const uint32_t* offset, void* buffer, uint32_t bytes) {
    checkNoGroup(f);
    checkFailure();
    checkOpen(f);
    if (offset) f->FileOffset = *offset;
    int rc = readLogical(f, static_cast<uint8_t*>(buffer), bytes, f->FileOffset);
    if (rc) _dsfjFail(dsErrorFJRead, rc, f->FileName);
    f->FileOffset = endOf(f, bytes);
}

}  // namespace

void dsfjRead(__dsfjHandle f, void* buffer, uint32_t bytes) {
    Lock lock(dsfjGlobal.JournalAccess);
    readLocked(f, nullptr, buffer, bytes);
}

void dsfjReadAt(__dsfjHandle f, uint32_t offset, void* buffer, uint32_t bytes) {
    Lock lock(dsfjGlobal.JournalAccess);
    readLocked(f, &offset, buffer, bytes);
}

void dsfjReadPieces(__dsfjHandle f, const dsfjReadPiece* pieces, size_t count) {
    Lock lock(dsfjGlobal.JournalAccess);
    if (count == 0) return;
    checkNoGroup(f);
    checkFailure();
    checkOpen(f);
    for (size_t i = 0; i < count; ++i) {
        const dsfjReadPiece& p = pieces[i];
        if (int rc = readLogical(f, static_cast<uint8_t*>(p.buffer), p.bytes, p.offset))
            _dsfjFail(dsErrorFJRead, rc, f->FileName);
    }
    f->FileOffset = pieces[count - 1].offset;
    f->FileOffset = endOf(f, pieces[count - 1].bytes);
}

void dsfjWrite(__dsfjHandle f, const void* buffer, uint32_t bytes) {
    dsfjChangeLock lock;
    checkNoGroup(f);
    checkFailure();
    checkOpen(f);
    const uint32_t end = endOf(f, bytes);
    if (bytes == 0) return;
    if (f->ManagedStatus == MSExistsOpen) {
        journalRanges(f, {{f->FileOffset, end}});
        pendingAdd(f, buffer, bytes, f->FileOffset);
        f->FileOffset = end;
        pendingLimitKeep();
        return;
    }
    dataWrite(f, buffer, bytes, f->FileOffset);
    f->FileOffset = end;
}

void dsfjGroupWriteBegin(__dsfjHandle f) {
    dsfjChangeLock lock;
    checkNoGroup(f);
    checkOpen(f);
    f->GroupWriteStarted = true;
    f->GroupedWriteEntries.clear();
}

void dsfjGroupWriteAdd(__dsfjHandle f, const void* bytes, uint32_t count, BOOLEAN copy) {
    dsfjChangeLock lock;
    checkGroup(f);
    checkFailure();
    checkOpen(f);
    const uint32_t end = endOf(f, count);
    if (count == 0) return;
    // Every write waits for the group's end, that of a file the
    // transaction created too (its undo removes the whole file, so its
    // writes need no entries): the group then reaches the file in a few
    // runs instead of a write per piece.
    __dsfjGroupedWriteEntryStruct w;
    w.Offset = f->FileOffset;
    w.Bytes = count;
    w.Buffer = static_cast<const uint8_t*>(bytes);
    if (copy) {
        if (count > w.BufferedData.size()) {
            assertion();
            _dsfjFail(dsErrorFJFailure, EINVAL, f->FileName);
        }
        std::memcpy(w.BufferedData.data(), bytes, count);
        w.UseBufferedData = true;
        // Copied writes are cluster headers, which begin with the
        // dataset check field.
        uint32_t check = 0;
        if (count >= 4) {
            for (int i = 0; i < 4; ++i) check |= uint32_t(w.BufferedData[i]) << (8 * i);
            if (check != dsfjDatasetCheckfield) assertion();
        }
    }
    f->GroupedWriteEntries.push_back(w);
    f->FileSize = std::max(f->FileSize, end);
    f->FileOffset = end;
}

namespace {

const uint8_t* groupBytes(const __dsfjGroupedWriteEntryStruct& w) {
    return w.UseBufferedData ? w.BufferedData.data() : w.Buffer;
}

// Gives a group's pieces to `each` (offset, bytes, count) in the order
// added (a later one wins where two overlap); pieces that continue one
// another (a cluster header and its payload, neighbouring clusters) as
// one of at most 1 MiB, joined in `run`.
template <class Each>
void groupRuns(const std::vector<__dsfjGroupedWriteEntryStruct>& ws, std::vector<uint8_t>& run, Each each) {
    for (size_t i = 0; i < ws.size();) {
        size_t j = i + 1;
        uint64_t end = uint64_t(ws[i].Offset) + ws[i].Bytes;
        while (j < ws.size() && ws[j].Offset == end && end - ws[i].Offset + ws[j].Bytes <= (1u << 20))
            end += ws[j++].Bytes;
        if (j == i + 1) {
            each(ws[i].Offset, groupBytes(ws[i]), ws[i].Bytes);
        } else {
            run.clear();
            for (size_t k = i; k < j; ++k) run.insert(run.end(), groupBytes(ws[k]), groupBytes(ws[k]) + ws[k].Bytes);
            each(ws[i].Offset, run.data(), static_cast<uint32_t>(run.size()));
        }
        i = j;
    }
}

void groupWrite(Entry* f, const std::vector<__dsfjGroupedWriteEntryStruct>& ws) {
    std::vector<uint8_t> run;
    groupRuns(ws, run,
              [f](uint32_t offset, const uint8_t* bytes, uint32_t count) { dataWrite(f, bytes, count, offset); });
}

}  // namespace

void dsfjGroupWriteEnd(__dsfjHandle f) {
    dsfjChangeLock lock;
    checkGroup(f);
    TRY {
        checkFailure();
        const auto& ws = f->GroupedWriteEntries;
        if (f->ManagedStatus != MSExistsOpen) {
            groupWrite(f, ws);
        } else {
            dsfjRanges ranges;
            size_t bytes = 0;
            for (const auto& w : ws) {
                ranges.push_back({w.Offset, w.Offset + w.Bytes});
                bytes += w.Bytes;
            }
            if (!ranges.empty()) journalRanges(f, ranges);
            if (dsfjGlobal.PendingBytes + bytes <= kPendingLimit) {
                // A record's header and payload wait as one run, not as a
                // run grown by a second piece.
                std::vector<uint8_t> run;
                groupRuns(ws, run, [f](uint32_t offset, const uint8_t* bytes, uint32_t count) {
                    pendingAdd(f, bytes, count, offset);
                });
            } else {
                // Too much to keep: everything waiting goes first, then the
                // group straight from its callers' bytes.
                pendingWriteAll();
                journalSync();
                groupWrite(f, ws);
            }
        }
    } CATCH {
        groupEnd(f);
        THROW_LAST;
    } END
    groupEnd(f);
}

void dsfjGroupWriteCancel(__dsfjHandle f) {
    dsfjChangeLock lock;
    checkGroup(f);
    groupEnd(f);
    // Sizes raised by the dropped writes go back to what the file and
    // its pending writes make.
    off_t size = dsfjGlobal.Io->size(f->FileHandle);
    if (size >= 0)
        f->FileSize = static_cast<uint32_t>(
            std::min<uint64_t>(std::max<uint64_t>(static_cast<uint64_t>(size), f->Pending.end()), 0xFFFFFFFF));
}

void dsfjUnlink(const char16_t* path) {
    __dsfjGlobalStruct& g = dsfjGlobal;
    dsfjChangeLock lock;
    checkFailure();
    const std::u16string name = canonicalName(path);
    Entry* f = findLocked(name);
    checkNoGroup(f);
    auto removeNow = [&](const std::string& os) {
        if (g.Io->unlinkAt(AT_FDCWD, os) != 0) _dsfjFail(dsErrorFJDelete, errno, name);
        dirDirty(os);
    };
    if (!f) {
        // A file the layer has not seen yet is saved and journalled like a
        // known one, so that an undo brings it back.
        const std::string os = kr::fs::toOs(name);
        if (_dsfjRootFind(g.DatasetRootsOs, os, nullptr) < 0) _dsfjFail(dsErrorFJDelete, EXDEV, name);
        if (!existsOs(os)) _dsfjFail(dsErrorFJDelete, ENOENT, name);
        f = addEntry(name, os);
        f->ManagedStatus = MSExistsClosed;
    }
    switch (f->ManagedStatus) {
        case MSExistsOpen:
        case MSNewOpen:
            f->ManagedStatus = MSError;
            _dsfjFail(dsErrorFJAccess, 0, name);
        case MSExistsClosed:
            fileSave(f, false);
            f->ManagedStatus = MSDeletedClosed;
            break;
        case MSNewClosed:
        case MSDeletedClosed:
            f->ManagedStatus = MSDeletedClosed;
            removeNow(f->OsName);
            break;
        default:
            _dsfjFail(dsErrorFJPrevious, 0, name);
    }
}

namespace {

// Gives a closed file that a rename or copy touches the state `to`; a
// committed one is saved first (copied when `copy`) so that the undo can
// bring it back. An open file keeps its state.
void closedStateSet(Entry* f, bool copy, __dsfjManagedStatusEnum to, const std::u16string& name) {
    switch (f->ManagedStatus) {
        case MSExistsOpen:
        case MSNewOpen:
            break;
        case MSExistsClosed:
            fileSave(f, copy);
            f->ManagedStatus = to;
            break;
        case MSNewClosed:
        case MSDeletedClosed:
            f->ManagedStatus = to;
            break;
        default:
            _dsfjFail(dsErrorFJPrevious, 0, name);
    }
}

// Prepares `name` to receive a file by rename or copy: an existing
// committed file is saved first, a new name is journalled as created, so
// that the undo removes what the transaction put there.
Entry* destinationPrepare(const std::u16string& name) {
    Entry* f = findLocked(name);
    if (!f) {
        const std::string os = confinedOs(name);
        f = addEntry(name, os);
        if (existsOs(os)) {
            f->ManagedStatus = MSExistsClosed;
            fileSave(f, false);
        } else {
            journalSizeEntry(f, JournalEntryCREATE);
        }
        f->ManagedStatus = MSNewClosed;
        return f;
    }
    closedStateSet(f, false, MSNewClosed, name);
    return f;
}

}  // namespace

void dsfjRename(const char16_t* oldPath, const char16_t* newPath) {
    __dsfjGlobalStruct& g = dsfjGlobal;
    dsfjChangeLock lock;
    checkFailure();
    const std::u16string oldName = canonicalName(oldPath);
    const std::u16string newName = canonicalName(newPath);
    Entry* from = findLocked(oldName);
    if (!from) {
        // A file the layer has not seen yet still has to come back under
        // its name when the transaction is undone.
        const std::string os = confinedOs(oldName);
        if (existsOs(os)) {
            from = addEntry(oldName, os);
            from->ManagedStatus = MSExistsClosed;
        }
    }
    checkNoGroup(from);
    checkNoGroup(findLocked(newName));
    if (from) closedStateSet(from, true, MSDeletedClosed, oldName);
    Entry* to = destinationPrepare(newName);
    if (g.Io->renameAt(AT_FDCWD, kr::fs::toOs(oldName), AT_FDCWD, to->OsName) != 0) {
        int err = errno;
        gseaAttachText(KRgseaFileName, oldName);
        _dsfjFail(dsfjErrorMove, err, newName);
    }
    dirDirty(kr::fs::toOs(oldName));
    dirDirty(to->OsName);
}

void dsfjCopy(const char16_t* source, const char16_t* destination) {
    dsfjChangeLock lock;
    checkFailure();
    const std::u16string from = canonicalName(source);
    const std::u16string toName = canonicalName(destination);
    checkNoGroup(findLocked(toName));
    // The copy is made from the disk: what the source's writer wrote goes there first.
    if (Entry* source = findLocked(from)) pendingWrite(source);
    Entry* to = destinationPrepare(toName);
    int rc = copyFile(kr::fs::toOs(from), to->OsName);
    if (rc) {
        gseaAttachText(KRgseaFileName, from);
        _dsfjFail(dsErrorFJCopy, rc, toName);
    }
}

void dsfjCommit() {
    dsfjChangeLock lock;
    if (!dsfjGlobal.Up) THROW(dsErrorFJFailure);
    commitLocked();
}

void dsfjPendingWrite() {
    dsfjChangeLock lock;
    if (!dsfjGlobal.Up || dsfjGlobal.FailureFlag) return;
    pendingWriteAll();
}

void dsfjFailureSet() { dsfjGlobal.FailureFlag = true; }

uint32_t dsfjJournalSizeGet() { return dsfjGlobal.JournalCurrentSize; }

__dsfjHandle dsfjManagedFileFind(const char16_t* path) {
    if (!path) return nullptr;
    Lock lock(dsfjGlobal.JournalAccess);
    return findLocked(kr::fs::canonical(path));
}

uint32_t dsfjFileSizeGet(__dsfjHandle f) {
    // Other threads may be writing through the same handle.
    Lock lock(dsfjGlobal.JournalAccess);
    return f ? f->FileSize : 0;
}

void dsfjTruncate(__dsfjHandle f, uint32_t size) {
    dsfjChangeLock lock;
    if (!f || f->FileHandle < 0) return;
    pendingSettle(f);
    if (dsfjGlobal.Io->truncate(f->FileHandle, size) == 0) f->DiskSize = size;
}

void dsfjDiskFullSimulate(uint32_t full) {
    if (full <= 1) dsfjGlobal.SimulateDiskFull = full == 1;
}

bool _dsfjHandleKnownLocked(__dsfjHandle h) {
    for (auto* list : {&dsfjGlobal.ManagedFileList, &dsfjGlobal.Retired})
        for (auto& f : *list)
            if (f.get() == h) return true;
    return false;
}

std::u16string dsfjJournalPathGet() { return dsfjGlobal.JournalFullPath; }
uint32_t dsfjJournalEntrySizeGet() { return dsfjGlobal.JournalEntrySize; }
