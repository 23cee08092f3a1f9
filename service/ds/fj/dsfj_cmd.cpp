// Console commands of the file layer: its operations one by one, and
// listings of the managed files and of the journal.
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/pi/pie.h"
#include "platform/fs/krfs.h"
#include "service/ds/fj/dsfj_cmd_internal.h"
#include "service/ds/fj/dsfj_internal.h"

namespace dsfjcmd {

// Turns console arguments into calls on the file layer and prints the layer's state. An operation
// command fetches its arguments, gives up with 0 when one cannot be had, and otherwise makes a
// single layer call; a handle typed at the console is first checked against those the layer knows.
// The listing commands instead take dsfjChangeLock and read dsfjGlobal directly. Both journal
// commands share one walk over the entries, which hands each entry to a visitor and keeps scratch
// marks in the managed files, so the lock must be held from the reset of the marks to the last
// visit.
__dsfjHandle handleGet(__piciScreenHandle screen, __cpHandle shell, const char16_t* name, int index) {
    void* p = nullptr;
    if (!__cpasArgVGetVOIDP(shell, name, index, &p, u"" __FILE__, __LINE__)) return nullptr;
    {
        // The scope ends the lock before the message below is printed, so console output never
        // runs under JournalAccess.
        std::lock_guard<std::mutex> lock(dsfjGlobal.JournalAccess);
        // The pointer is a number typed by a user, so it is only compared here and not followed
        // until the layer has confirmed it. A null falls through to the same message as an unknown
        // value.
        if (p && _dsfjHandleKnownLocked(static_cast<__dsfjHandle>(p))) return static_cast<__dsfjHandle>(p);
    }
    piciPrintf(screen, u"%lx is not a file of dsfj/Open\n", address(p));
    return nullptr;
}

// The array reference fixes the buffer at kPathChars, so a caller cannot pass a shorter one. An
// empty path counts as a failure, which keeps it from reaching the layer.
bool pathGet(__cpHandle shell, const char16_t* name, char16_t (&out)[kPathChars]) {
    return cpArgGetCHARPZ(shell, name, out, kPathChars) && out[0];
}

// Reads the offset under the change lock and returns a copy; the journal may have moved on by the
// time the caller looks at it.
uint32_t journalOffsetNextEntry() {
    dsfjChangeLock lock;
    return dsfjGlobal.JournalOffsetNextEntry;
}

}  // namespace dsfjcmd

namespace {

using dsfjcmd::address;
using dsfjcmd::handleGet;
using dsfjcmd::kPathChars;
using dsfjcmd::pathGet;

DSFJ_COMMAND(cmdOpen, u"dsfj/Open: __dsfjHandle <Path:CHARPZ> <Create:BOOLEAN>",
             u"Open: Open a file for file journal management.\n",
             u"Opens an existing file (Create FALSE) or creates a new one (Create TRUE);\n",
             u"   its changes are journalled until the next commit.\n") {
    char16_t path[kPathChars] = {};
    BOOLEAN create = FALSE;
    if (!pathGet(shell, u"Path", path) || !cpArgGetBOOLEAN(shell, u"Create", &create)) return 0;
    // The handle goes back to the console as a number, the form in which the other commands take
    // it as their Handle argument and handleGet checks it.
    return address(dsfjOpen(path, create));
}

DSFJ_COMMAND(cmdClose, u"dsfj/Close <Handle:__dsfjHandle>",
             u"Close: Close a file currently under file journal management.\n",
             u"Flushes the file when it was written and closes it; it stays managed.\n") {
    // A null needs no message here, because handleGet has already printed one for a handle that
    // the layer does not know.
    if (__dsfjHandle h = handleGet(screen, shell, u"Handle")) CloseFile(h);
    return 0;
}

DSFJ_COMMAND(cmdPositionSet, u"dsfj/PositionSet <Handle:__dsfjHandle> <Offset:UINT32>",
             u"PositionSet: Set position within a file.\n",
             u"The next read or write starts at Offset.\n") {
    __dsfjHandle h = handleGet(screen, shell, u"Handle");
    uint32_t offset = 0;
    if (!h || !cpArgGetUINT32(shell, u"Offset", &offset)) return 0;
    dsfjPositionSet(h, offset);
    return 0;
}

DSFJ_COMMAND(cmdRead, u"dsfj/Read <Handle:__dsfjHandle> <Buffer:VOIDP> <Count:UINT32>",
             u"Read: Read from a managed file.\n",
             u"Reads Count bytes at the current position into Buffer; the position follows.\n") {
    __dsfjHandle h = handleGet(screen, shell, u"Handle");
    void* buffer = nullptr;
    uint32_t count = 0;
    if (!h || !cpArgGetUINT32(shell, u"Count", &count)) return 0;
    // Buffer is fetched only for a count above zero, and with that count, so that the lookup knows
    // how many bytes the read will fill. With Count 0 the layer is called with a null buffer and
    // no bytes.
    if (count && !cpArgGetAddress(shell, u"Buffer", count, nullptr, nullptr, &buffer)) return 0;
    dsfjRead(h, buffer, count);
    return 0;
}

DSFJ_COMMAND(cmdWrite, u"dsfj/Write <Handle:__dsfjHandle> <Buffer:VOIDP> <Count:UINT32>",
             u"Write: write to a managed file.\n",
             u"Journals the bytes about to be overwritten, then writes Count bytes of\n",
             u"   Buffer at the current position; the position follows.\n") {
    __dsfjHandle h = handleGet(screen, shell, u"Handle");
    void* buffer = nullptr;
    uint32_t count = 0;
    if (!h || !cpArgGetUINT32(shell, u"Count", &count)) return 0;
    // As in the read command, Count is fetched before Buffer because the address lookup needs the
    // length; a zero count passes a null buffer.
    if (count && !cpArgGetAddress(shell, u"Buffer", count, nullptr, nullptr, &buffer)) return 0;
    dsfjWrite(h, buffer, count);
    return 0;
}

DSFJ_COMMAND(cmdUnlink, u"dsfj/Unlink <Name:CHARPZ>", u"Unlink: Unlink (delete) a managed file.\n",
             u"Deletes a closed file in the current transaction; an undo brings it back.\n") {
    char16_t name[kPathChars] = {};
    if (pathGet(shell, u"Name", name)) dsfjUnlink(name);
    return 0;
}

DSFJ_COMMAND(cmdRename, u"dsfj/Rename <OldName:CHARPZ> <NewName:CHARPZ>", u"Rename: Rename a file.\n",
             u"Renames a file in the current transaction; an undo puts both names back.\n") {
    char16_t from[kPathChars] = {}, to[kPathChars] = {};
    // Both names must be fetched before anything happens; if either is missing or empty, no rename
    // is started.
    if (pathGet(shell, u"OldName", from) && pathGet(shell, u"NewName", to)) dsfjRename(from, to);
    return 0;
}

DSFJ_COMMAND(cmdCopy, u"dsfj/Copy <Source:CHARPZ> <Destination:CHARPZ>", u"Copy: Copy a file.\n",
             u"Copies Source over Destination in the current transaction; the destination\n",
             u"   is replaced completely and an undo brings its old contents back.\n") {
    char16_t from[kPathChars] = {}, to[kPathChars] = {};
    if (pathGet(shell, u"Source", from) && pathGet(shell, u"Destination", to)) dsfjCopy(from, to);
    return 0;
}

DSFJ_COMMAND(cmdCommit, u"dsfj/Commit", u"Commit: commit the current transaction.\n",
             u"Makes every change durable, empties the journal and begins a new transaction.\n") {
    dsfjCommit();
    return 0;
}

DSFJ_COMMAND(cmdJournalSize, u"dsfj/JournalSize: UINT32", u"JournalSize: return the size of journal entries.\n",
             u"Returns the journal file's current size in bytes.\n") {
    return dsfjJournalSizeGet();
}

DSFJ_COMMAND(cmdFailure, u"dsfj/Failure", u"Failure: Set the failure condition.\n",
             u"The file journal stops accepting work; the next start undoes the transaction.\n") {
    dsfjFailureSet();
    return 0;
}

DSFJ_COMMAND(cmdDiskFull, u"dsfj/DiskFull <Full:UINT32>", u"DiskFull: Simulate a disk full condition.\n",
             u"Full not 0 makes every write fail as on a full disk; 0 ends it.\n") {
    uint32_t full = 0;
    // Any value but 0 is passed on as 1, so 7 switches the simulation on just as 1 does. If the
    // argument cannot be read, the current setting stays.
    if (cpArgGetUINT32(shell, u"Full", &full)) dsfjDiskFullSimulate(full != 0 ? 1 : 0);
    return 0;
}

const char16_t* statusCode(__dsfjManagedStatusEnum s) {
    switch (s) {
        case MSError: return u"ER";
        case MSExistsOpen: return u"XO";
        case MSNewOpen: return u"NO";
        case MSExistsClosed: return u"XC";
        case MSNewClosed: return u"NC";
        case MSDeletedClosed: return u"DC";
    }
    return u"??";
}

DSFJ_COMMAND(cmdManagedFilesDump, u"dsfj/ManagedFilesDump",
             u"ManagedFilesDump: generate listing of managed file list.\n",
             u"One line per managed file: status (ER XO NO XC NC DC) with + when its size\n",
             u"   is journalled, its position, its size and its name.\n") {
    // Held for the whole listing, since the loop follows the list's own entries and prints from
    // their name buffers.
    dsfjChangeLock lock;
    for (const auto& f : dsfjGlobal.ManagedFileList)
        piciPrintf(screen, u"%s%s O%8d S%8d %s\n", statusCode(f->ManagedStatus), f->SizeInJournal ? u"+" : u"-",
                   f->FileOffset, f->FileSize, f->FileName.c_str());
    return 0;
}

// Walks the journal's entries of the current transaction (the caller
// holds the journal's lock), calling `visit` for each, and prints why the
// walk ended; the two commands word the transaction-id stop differently.
template <class Visit>
uint32_t journalScan(__piciScreenHandle screen, bool verifyOrder, Visit visit) {
    __dsfjGlobalStruct& g = dsfjGlobal;
    // The Test fields are scratch space of one scan. Clearing them first keeps marks of an earlier
    // dump or verify from counting as entries seen in this one.
    for (auto& f : g.ManagedFileList) {
        f->TestSize = 0;
        f->TestSeen = f->TestDelete = f->TestCreate = false;
    }
    const uint32_t e = g.JournalEntrySize;
    std::vector<uint8_t> bytes(e);
    uint32_t count = 0, firstId = 0;
    // The test of e matters before the layer is up: with an entry size of 0 the offset would never
    // advance. Entries lie back to back, so slot n starts at n x e.
    for (uint32_t offset = 0; e && g.JournalHandle >= 0 && offset < g.JournalOffsetLastEntry; offset += e) {
        int rc = _dsfjIoRead(g.Io, g.JournalHandle, bytes.data(), e, offset);
        // Made anew for each slot, so its suffix starts as type NONE. An all-zero slot that fails
        // to decode therefore passes the error test and stops at the NONE test below, while a slot
        // with other bytes that fails to decode is turned into EINVAL and reported like a failed
        // read.
        dsfjJournalEntry entry;
        // A slot the journal grew by is zero bytes: the end, as a NONE entry.
        if (rc == 0 && !dsfjEntryDecode(bytes.data(), e, &entry) &&
            std::any_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; }))
            rc = EINVAL;
        // This must come before the entry is looked at, because after a failed read or decode its
        // fields say nothing about the journal.
        if (rc) {
            piciPrintf(screen, u"Journal scan ended by ReadFile NTError %d\n", rc);
            break;
        }
        if (entry.Suffix.EntryType == JournalEntryNONE) {
            piciPrintf(screen, u"Journal scan ended by NONE entry\n");
            break;
        }
        // The transaction is identified by the entry in the first slot, not by the layer's current
        // TransactionID.
        if (count == 0) firstId = entry.Suffix.TransactionID;
        // Slots behind the last entry may still hold entries of an earlier transaction, and the
        // change of id marks that border. With ids 7, 7, 6 the walk visits two entries and stops
        // at the third.
        if (entry.Suffix.TransactionID != firstId) {
            if (verifyOrder)
                piciPrintf(screen, u"Journal scan ended by ID difference. Record %d Journal %d\n",
                           entry.Suffix.TransactionID, firstId);
            else
                piciPrintf(screen, u"Journal scan ended by ID difference. Journal %d Entry %d\n", firstId,
                           entry.Suffix.TransactionID);
            break;
        }
        ++count;
        // The file the entry names, by the name as journalled.
        __dsfjManagedListEntryStruct* file = nullptr;
        // The search for the terminator is bounded by the field, so a name that fills all 260
        // characters is taken whole without reading beyond it.
        const std::u16string name(entry.Prefix.FileName,
                                  std::find(entry.Prefix.FileName, entry.Prefix.FileName + dsfjNameChars, u'\0'));
        // The comparison is exact, with no folding of case or path form. The pointer stays null
        // when no managed file has this name, and visitors must allow for that.
        for (auto& f : g.ManagedFileList)
            if (f->FileName == name) file = f.get();
        // The checksum covers the encoded entry, so it is taken from the raw bytes and not from
        // the decoded fields. It is also false for a version-1 entry, which carries none.
        visit(entry, name, file, dsfjEntryChecked(bytes.data(), e));
    }
    return count;
}

DSFJ_COMMAND(cmdJournalDump, u"dsfj/JournalDump", u"JournalDump: dump information about the current journal file.\n",
             u"Prints the journal's sizes and offsets and counts the current transaction's\n",
             u"   entries by type.\n") {
    __dsfjGlobalStruct& g = dsfjGlobal;
    dsfjChangeLock lock;
    piciPrintf(screen, u"VSS %4d JES 0x%04x (%6d) JEDS 0x%04x (%6d)\n", g.VolumeSectorSize, g.JournalEntrySize,
               g.JournalEntrySize, g.JournalEntryDataSize, g.JournalEntryDataSize);
    piciPrintf(screen, u"JONE 0x%06x (%08d) JOLE 0x%06x (%08d) JCS %7d JXS %7d\n", g.JournalOffsetNextEntry,
               g.JournalOffsetNextEntry, g.JournalOffsetLastEntry, g.JournalOffsetLastEntry, g.JournalCurrentSize,
               g.JournalExtendSize);
    piciPrintf(screen, u"TID %04d %s\nDirectory: '%s'\nJournal file: '%s'\n", g.TransactionID,
               g.FailureFlag ? u"FAILURE" : u"ACTIVE ", g.JournalDirectory.c_str(), g.JournalFullPath.c_str());
    uint32_t ovr = 0, del = 0, sz = 0, crt = 0, files = 0;
    // The visitor only tallies; the walk itself prints why it ended, so that line appears before
    // the totals. The returned count includes entries of a type the switch does not know, and can
    // then exceed the sum of the four tallies.
    const uint32_t count = journalScan(screen, false, [&](const dsfjJournalEntry& e, const std::u16string&,
                                                          __dsfjManagedListEntryStruct* f, bool) {
        switch (e.Suffix.EntryType) {
            case JournalEntryOVERWRITE: ++ovr; break;
            case JournalEntryDELETE: ++del; break;
            case JournalEntrySIZE: ++sz; break;
            case JournalEntryCREATE: ++crt; break;
            default: break;
        }
        // Counts distinct files, not entries: three overwrites of one file and a size entry of
        // another give 2 files and 4 entries. Entries for unmanaged files are left out of the file
        // count but not of the entry count.
        if (f && !f->TestSeen) {
            f->TestSeen = true;
            ++files;
        }
    });
    piciPrintf(screen, u"Managed files in journal: %d\n", files);
    piciPrintf(screen, u"Signficant entries: %d (Ovr %d Del %d Sz %d Crt %d)\n", count, ovr, del, sz, crt);
    return 0;
}

DSFJ_COMMAND(cmdJournalVerify, u"dsfj/JournalVerify",
             u"JournalVerify: verify the contents of the current journal file.\n",
             u"* Only files in the managed file list have entries.\n",
             u"* No entries occur after a delete for a file.\n",
             u"* No entries occur after a create for a file.\n",
             u"* Prefix and suffix information is consistent, and each entry's checksum holds.\n",
             u"* Transaction identifiers are consistent until the end.\n", u"* File sizes don't get smaller.\n",
             u"* Saved delete files exist.\n") {
    __dsfjGlobalStruct& g = dsfjGlobal;
    dsfjChangeLock lock;
    const uint32_t count = journalScan(screen, true, [&](const dsfjJournalEntry& e, const std::u16string& name,
                                                         __dsfjManagedListEntryStruct* f, bool intact) {
        const uint32_t type = e.Suffix.EntryType;
        // The remaining checks keep their marks in the managed file, so an entry without one is
        // reported and left at that; it still counts as processed.
        if (!f) {
            piciPrintf(screen, u"*** Entry for unmanaged file '%s' ***\n", name.c_str());
            return;
        }
        // The marks are tested before the switch sets them, so a delete or create entry does not
        // report itself, but a second one for the same file is reported.
        if (f->TestDelete) piciPrintf(screen, u"*** %d entry after delete for '%s' ***\n", type, name.c_str());
        if (f->TestCreate) piciPrintf(screen, u"*** %d entry after create for '%s' ***\n", type, name.c_str());
        switch (type) {
            case JournalEntryOVERWRITE:
            case JournalEntrySIZE:
                // The file's first entry sets the size that later ones are held against. If that
                // is 4096, a later 4096 or 8192 passes and 1024 is reported.
                if (!f->TestSeen) f->TestSize = e.Prefix.FileSize;
                else if (e.Prefix.FileSize < f->TestSize)
                    piciPrintf(screen, u"*** Size %d is smaller than %d for '%s' ***\n", e.Prefix.FileSize,
                               f->TestSize, name.c_str());
                break;
            // A file that the transaction created has no old contents to bring back, so no further
            // entry is expected once this mark is set.
            case JournalEntryCREATE:
                f->TestCreate = true;
                break;
            case JournalEntryDELETE: {
                f->TestDelete = true;
                std::u16string saved;
                // The data area of a delete entry holds the saved copy's path as little-endian
                // 16-bit characters: bytes 0x41 0x00 give 'A'. The bound i + 1 keeps an odd last
                // byte from being read as half a character, and the first zero character ends the
                // path before the padding.
                for (size_t i = 0; i + 1 < e.Data.size(); i += 2) {
                    char16_t c = static_cast<char16_t>(e.Data[i] | e.Data[i + 1] << 8);
                    if (!c) break;
                    saved += c;
                }
                struct stat st;
                // An empty path is reported without asking the system. lstat looks at the name
                // itself, so a symbolic link there counts as existing even if its target is gone.
                if (saved.empty() || ::lstat(kr::fs::toOs(saved).c_str(), &st) != 0)
                    piciPrintf(screen, u"*** Delete rollback file '%s' does not exist ***\n", saved.c_str());
                break;
            }
            default:
                piciPrintf(screen, u"*** Unknown entry type %d for '%s' ***\n", type, name.c_str());
        }
        if (e.Prefix.EntrySize != g.JournalEntrySize)
            piciPrintf(screen, u"*** Entry size %d is not %d for '%s' ***\n", e.Prefix.EntrySize,
                       g.JournalEntrySize, name.c_str());
        // The version is tested first because the checksum result is false for any other version;
        // the else keeps such an entry from being reported twice.
        if (e.Prefix.EntryVersion != dsfjEntryVersionChecked)
            piciPrintf(screen, u"*** Entry version %d is not %d for '%s' ***\n", e.Prefix.EntryVersion,
                       dsfjEntryVersionChecked, name.c_str());
        else if (!intact)
            piciPrintf(screen, u"*** Entry checksum does not hold for '%s' ***\n", name.c_str());
        // Set last, since the size check above uses it to tell a file's first entry from the later
        // ones.
        f->TestSeen = true;
    });
    piciPrintf(screen, u"Entries processed: %d\n", count);
    return 0;
}

}  // namespace

// A command defined with DSFJ_COMMAND in this file is registered through this list, so a new one
// must be added here as well. The commands over test files are registered by their own function
// afterwards.
void dsfjCommandRegister() {
    for (cpCallback c : {cmdOpen, cmdClose, cmdPositionSet, cmdRead, cmdWrite, cmdUnlink, cmdRename, cmdCopy,
                         cmdCommit, cmdJournalSize, cmdFailure, cmdDiskFull, cmdManagedFilesDump, cmdJournalDump,
                         cmdJournalVerify})
        cpCommandRegister(c);
    dsfjcmd::testFileCommandsRegister();
}
