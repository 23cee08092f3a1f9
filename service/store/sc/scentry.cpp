// Reading a dynamic entry's data for the store types' handlers.
#include <algorithm>
#include <vector>

#include "base/gs/gsea.h"
#include "base/krle.h"
#include "base/pi/pie.h"
#include "platform/fs/krnt.h"
#include "service/store/sc/scplay.h"

// Ends by throwing, so the readers below can go on without testing for a bad entry again.
void scEntryBad(const jmEntryView& entry) {
    gseaAttachNumber(KRgseaUINT32, entry.Type);
    THROW(jmErrorBadEntry);
}

scDynamicData scDynamicOf(const jmEntryView& entry) {
    scDynamicData d;
    if (!jmDynamicEntryGet(entry, d.Area, &d.Data, &d.Length)) scEntryBad(entry);
    return d;
}

std::u16string scEntryTextAt(const jmEntryView& entry, const scDynamicData& d, uint32_t at, uint32_t* next) {
    std::u16string text;
    // Positions are bytes and a character takes two. The length is tested before each read, so
    // text without a terminator is refused. With 6 bytes holding two characters and a zero, next
    // becomes 6.
    for (uint32_t i = at;; i += 2) {
        if (i + 2 > d.Length) scEntryBad(entry);
        const char16_t c = kr::le::get16(d.Data + i);
        if (!c) {
            if (next) *next = i + 2;
            return text;
        }
        text.push_back(c);
    }
}

bool scWriteRunGet(const jmEntryView* entries, uint32_t count, scWriteRun* run) {
    run->Parts.resize(count);
    uint64_t next = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const scDynamicData d = scDynamicOf(entries[i]);
        // Paging writes are not combined; on false the run may be partly filled and must not be
        // used.
        if (d.Area.ContextArg & jmContextPagingIO) return false;
        const uint64_t at = d.Area.Parameters[2] | (uint64_t{d.Area.Parameters[3]} << 32);
        // Each write must be for the same file and start where the one before ended: 512 bytes at
        // 4096 require the next at 4608.
        if (d.Area.Parameters[0] > d.Length || (i && (d.Area.FileID != run->FileID || at != next)))
            scEntryBad(entries[i]);
        if (!i) run->FileID = d.Area.FileID, run->Offset = at;
        next = at + d.Area.Parameters[0];
        // Holds a pointer and not a copy, so the entry data must outlive the run.
        run->Parts[i] = {const_cast<uint8_t*>(d.Data), d.Area.Parameters[0]};
    }
    return true;
}

int32_t scZeroDataWrite(kr::nt::File* file, uint64_t from, uint64_t to) {
    using namespace kr::nt;
    NTSTATUS s = STATUS_SUCCESS;
    if (to <= from) return s;
    IoStatus io;
    // One buffer of at most 1 MiB serves all writes: 2.5 MiB takes two full writes and one of half
    // a MiB. The first failure ends the loop.
    std::vector<uint8_t> zeros(size_t(std::min<uint64_t>(to - from, 1u << 20)));
    for (uint64_t at = from; at < to && NT_SUCCESS(s); at += zeros.size())
        s = writeFile(file, zeros.data(), uint32_t(std::min<uint64_t>(zeros.size(), to - at)), at, &io);
    return s;
}
