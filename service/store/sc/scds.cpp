// Prescan and play of the driver's dynamic entries (types 3, 4 and 7 to
// 10): the prescan follows every object through the open file table with
// its prescan identity and open count and classifies each entry for the
// journal manager; the play checks the synchronization barrier and hands
// each operation to the store type.
#include <cstring>

#include "base/gs/gsea.h"
#include "base/krle.h"
#include "base/pi/pii.h"
#include "base/pi/pim.h"
#include "service/ds/dm/dsdm.h"
#include "service/store/sc/sc_internal.h"
#include "service/store/sc/ssscft.h"
#include "service/vm/vmao.h"

using namespace sci;

namespace {

constexpr uint32_t kOptionDirectory = 0x1, kOptionNonDirectory = 0x40;
constexpr uint32_t kClassBasic = 4, kClassRename = 10;
constexpr uint32_t kTransferFile = 0;

// When TRUE, orphan throws on an operation without an open object; when FALSE it logs and lets the
// entry pass. scPlaySettingsRead sets it from the profile.
BOOLEAN orphanIORestart = TRUE;

// Values up to 21 are the Windows IRP major codes. 254 and 255 lie outside that range and mark
// entries that are not plain IRPs.
enum Major : uint8_t {
    Create = 0,
    Close = 2,
    Write = 4,
    SetInformation = 6,
    SetEA = 8,
    FlushBuffers = 9,
    FsControl = 13,
    LockControl = 17,
    Cleanup = 18,
    SetSecurity = 21,
    RenameHelper = 254,
    CloseTimes = 255,
};

// The prescan's open count: raising or lowering a stream's moves its
// file's with it.
void raise(__ssscOpenFileTableEntry e) {
    ++e->TransactionOpenCount;
    // fileOf gives the entry itself for a file, so a file is counted once. One open of a file and
    // two of its streams leave the file at 3.
    if (e != fileOf(e)) ++fileOf(e)->TransactionOpenCount;
}
// Stops at zero on both levels, since the unsigned counts would otherwise wrap to a huge value and
// the object would look open from then on.
void lower(__ssscOpenFileTableEntry e) {
    if (e->TransactionOpenCount) --e->TransactionOpenCount;
    __ssscOpenFileTableEntry file = fileOf(e);
    if (e != file && file->TransactionOpenCount) --file->TransactionOpenCount;
}

bool volumeRoot(std::u16string_view name) { return name.size() == 3 && name[1] == u':' && name[2] == u'\\'; }

bool sameName(__ssscOpenFileTableEntry e, const std::u16string& name) {
    return e->FileName && std::u16string_view(e->FileName->Name) == name;
}

// The classification of a first use: an open when the object was not open.
uint32_t openOrOp(__ssscOpenFileTableEntry e) { return fileOf(e)->TransactionOpenCount ? 4 : 1; }

// The entry of a name, made (with `state`) when missing.
__ssscOpenFileTableEntry entryFindOrMake(__tmpmPolicySpecStruct* spec, const std::u16string& name, uint32_t state) {
    __ssscOpenFileTableEntry file = nullptr;
    __ssscOpenFileTableEntry e = scOFTEntryByNameForPrescan(spec, name.c_str(), &file);
    if (e) return e;
    // The state applies to a new entry alone; one that exists keeps the kind it has.
    e = scOFTEntryCreate(spec, name.c_str(), state, 0);
    scOFTEntryInsert(spec, e, nullptr);
    return e;
}

// An entry that takes a prescan identity it may have had another of: a
// file's count becomes what its streams hold, a stream's goes back.
void identityTake(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry e, uint32_t id) {
    // An entry without an identity, or with this same one, keeps its counts. Only a change of
    // identity drops the opens counted under the former one.
    if (e->PrePlayFileID && e->PrePlayFileID != id) {
        if (e->OFTState & ssscOFTStream) {
            __ssscOpenFileTableEntry file = fileOf(e);
            // The file gives up the share its stream had: with the file at 5 and the stream at 2,
            // the file goes to 3 and the stream to 0. The comparison keeps the subtraction from
            // going below zero.
            file->TransactionOpenCount = static_cast<uint16_t>(
                file->TransactionOpenCount > e->TransactionOpenCount ? file->TransactionOpenCount - e->TransactionOpenCount : 0);
            e->TransactionOpenCount = 0;
        } else {
            // The file's own opens belonged to the former identity, but those of its streams still
            // stand. With a count of 5 and streams holding 2 and 1, it becomes 3.
            uint32_t streams = 0;
            if (e->StreamList)
                for (void* r = gslListGetAbsolute(e->StreamList, 0, 0); r; r = gslListGetRelative(e->StreamList, r, gslListRecordNext)) {
                    __ssscOpenFileTableEntry s;
                    std::memcpy(&s, r, sizeof s);
                    streams += s->TransactionOpenCount;
                }
            e->TransactionOpenCount = static_cast<uint16_t>(streams);
        }
    }
    scOFTPrePlayIDSet(spec, e, id);
    // Entries used by name alone get this flag in setInformation and request; one that takes an
    // identity is being followed again, so the flag goes.
    e->OFTState &= ~ssscOFTRemoveAtRelease;
}

bool closeSetting(__tmpmPolicySpecStruct* spec) {
    const KRpsRepCommonParamsStruct* common = psRepCommonParamsGet(&spec->TaskParams.Parameters);
    return common && common->setting == KRpsXActionSettingClose && !(common->Flags & psFlagGrouped);
}

// An operation on an object the prescan never saw opened.
uint32_t orphan(__tmpmPolicySpecStruct* spec, uint8_t major, uint32_t infoClass) {
    // Outside the ungrouped close setting an orphan is no error: the answer is kind 0 and nothing
    // is logged.
    if (!closeSetting(spec)) return 0;
    if (major == SetInformation)
        dyn(2, u"Got a SetFileInformation(%s) IRP for a file we do not have open\n", ssscSetInfoClassNameGet(infoClass));
    else
        dyn(2, u"Got a %s(%d) IRP for a file we do not have open\n", ssscIrpNameGet(major), major);
    // Both codes are among those PrePlay rethrows without raising a fault. With the restart
    // switched off, the entry ends as kind 0.
    if (orphanIORestart) THROW(major == SetInformation ? scErrorOrphanSetInfo : scErrorOrphanIO);
    return 0;
}

bool qualifies(__tmpmPolicySpecStruct* spec, const std::u16string& name) {
    // A task without a qualification handle takes every name.
    return !spec->QualHandle || oqPathQualify(spec->QualHandle, nullptr, name.c_str(), nullptr, nullptr);
}

// The prescan's answer for one entry; `e` receives the entry it concerns.
struct Answer {
    // FALSE means the entry must wait: PrePlay then returns FALSE and leaves its output parameters
    // untouched.
    BOOLEAN Accepted = TRUE;
    // 0 nothing to do, 1 the file comes into use, 2 its last use or its old name ends, 3 a use
    // ends while the entry may go on, 4 work on an object in use, 5 closed by the rename helper, 6
    // a single operation on a file not open, 7 transaction marker, 8 synchronization complete.
    uint32_t Kind = 0;
    // May be a stream; PrePlay reports the handle of its file. Null when the entry concerns no
    // object.
    __ssscOpenFileTableEntry Entry = nullptr;
};

Answer openFileTableRecord(__tmpmPolicySpecStruct* spec, const jmEntryView* entry) {
    KR_JNL_OFT_ENTRY r;
    std::u16string name;
    if (!jmOFTEntryGet(*entry, r, &name)) refuse(entry, dest(spec).dynContext);
    dyn(2, u"PrePlay: Open File Table entry(%x), ", r.FileID);
    const bool directory = r.IsDirectory || volumeRoot(name);
    __ssscOpenFileTableEntry file = nullptr;
    __ssscOpenFileTableEntry e = scOFTEntryByNameForPrescan(spec, name.c_str(), &file);
    Answer a;
    // Name and identity agree, so this is one more open of an object already followed.
    if (e && e->PrePlayFileID == r.FileID) {
        raise(e);
        a.Kind = 4;
    } else {
        // From here on name and identity must both be free. A name held under another identity, or
        // an identity held under another name, means the table and the journal disagree, and the
        // prescan stops with a mismatch.
        if (e && e->PrePlayFileID) {
            dyn(0, u"PrePlay: *** FOFT FileID mismatch ***\n    %s\n", name);
            THROW(scErrorMismatch);
        }
        if (!e && scOFTEntryByPrePlayID(spec, r.FileID)) {
            __ssscOpenFileTableEntry other = scOFTEntryByPrePlayID(spec, r.FileID);
            dyn(0, u"PrePlay: *** FOFT Name mismatch ***\n    %s\n    %s\n", name, other->FileName->Name);
            THROW(scErrorMismatch);
        }
        if (!e) {
            e = scOFTEntryCreate(spec, name.c_str(), directory ? uint32_t{ssscOFTDirectory} : 0u, 0);
            scOFTEntryInsert(spec, e, nullptr);
        }
        identityTake(spec, e, r.FileID);
        if (!r.RefCount) SC_FAULT();
        // Must be asked before raise, which makes the file's count nonzero: the first record of a
        // file gives 1 and takes the count to 1, a later one gives 4.
        a.Kind = openOrOp(e);
        raise(e);
    }
    // The two kind flags exclude each other, so setting one clears the other.
    if (directory) e->OFTState = (e->OFTState | ssscOFTDirectory) & ~ssscOFTFile;
    a.Entry = e;
    return a;
}

Answer create(__tmpmPolicySpecStruct* spec, const jmEntryView* entry, const KR_JNL_DATA_AREA& area) {
    KR_CREATE_DATA_DESCRIPTION d;
    std::u16string name;
    if (!jmCreateDataGet(*entry, d, &name) || name.empty()) refuse(entry, dest(spec).dynContext);
    // The top byte of this IRP parameter holds the create disposition, the lower 24 bits the
    // options: 0x01000040 leaves 0x40.
    uint32_t options = area.Parameters[1] & 0xFFFFFF;
    if ((options & kOptionNonDirectory) && volumeRoot(name)) options = (options & ~kOptionNonDirectory) | kOptionDirectory;
    Answer a{TRUE, 4, nullptr};
    __ssscOpenFileTableEntry e = scOFTEntryByPrePlayID(spec, area.FileID);
    if (e) {
        // An identity stays with an entry only while it is open; close takes it away when the
        // count reaches zero.
        if (!e->TransactionOpenCount) SC_FAULT();
        // The identity is known under another name, so the entry follows the name in the journal.
        // An entry that synchronization still refers to by SyncFileID is not renamed; the error
        // carries the new name instead.
        if (!sameName(e, name)) {
            dyn(0, u"PrePlay: *** Create IRP Name mismatch ***\n    %s\n    %s\n", name, e->FileName->Name);
            if (e->SyncFileID) {
                gseaAttachText(KRgseaFileName, name);
                THROW(scErrorRenameOpenForSync);
            }
            scOFTEntryRename(spec, e, name.c_str());
        }
    } else {
        __ssscOpenFileTableEntry file = nullptr;
        e = scOFTEntryByNameForPrescan(spec, name.c_str(), &file);
        // The name is already open under some other identity or none. It takes this one, and the
        // kind stays 4 because the object was in use.
        if (e && e->TransactionOpenCount) {
            identityTake(spec, e, area.FileID);
        } else {
            if (!e) {
                // With both options set the non-directory one wins, here and in the two flag
                // updates below, where it is applied last.
                const uint32_t kind = (options & kOptionNonDirectory) ? uint32_t{ssscOFTFile}
                                      : (options & kOptionDirectory) ? ssscOFTDirectory
                                                                     : 0u;
                e = scOFTEntryCreate(spec, name.c_str(), kind, 0);
                scOFTEntryInsert(spec, e, nullptr);
            }
            identityTake(spec, e, area.FileID);
            // Asked after identityTake, which can change the file's count, and before raise. A
            // stream's first open gives 4 when its file is already open, else 1.
            a.Kind = openOrOp(e);
        }
    }
    if (options & kOptionDirectory) e->OFTState = (e->OFTState | ssscOFTDirectory) & ~ssscOFTFile;
    if (options & kOptionNonDirectory) e->OFTState = (e->OFTState | ssscOFTFile) & ~ssscOFTDirectory;
    raise(e);
    a.Entry = e;
    return a;
}

Answer close(__tmpmPolicySpecStruct* spec, const KR_JNL_DATA_AREA& area) {
    __ssscOpenFileTableEntry e = scOFTEntryByPrePlayID(spec, area.FileID);
    // The default answer accepts the entry with kind 0, so closing an object that was never
    // followed has no effect.
    if (!e) return {};
    if (!e->TransactionOpenCount) SC_FAULT();
    lower(e);
    Answer a{TRUE, 0, e};
    if (!e->TransactionOpenCount) {
        scOFTPrePlayIDSet(spec, e, 0);
        // lower has already reduced both counts. A stream at 1 in a file at 2 leaves 0 and 1,
        // giving 3; a file at 1 with no other use leaves 0, giving 2.
        a.Kind = fileOf(e)->TransactionOpenCount ? 3 : 2;
    } else {
        // A file can stay above zero through its streams alone. It then loses its own identity,
        // and the answer is 3 instead of 4 because its own use has ended.
        if (e == fileOf(e) && scOFTStreamsCoverFile(e)) scOFTPrePlayIDSet(spec, e, 0);
        a.Kind = e->PrePlayFileID ? 4 : 3;
    }
    return a;
}

// The new name of a rename: the text after the old one in its data.
std::u16string renameTarget(__tmpmPolicySpecStruct* spec, const jmEntryView* entry, const KR_JNL_DATA_AREA& area) {
    const uint32_t end = jmDynamicDataOffset + area.Parameters[0];
    uint32_t next = 0;
    std::u16string name;
    // The first call passes over the old name and yields just the position behind it; the second
    // reads the new name from there. Both are bounded by the end of the data, and an empty new
    // name is refused.
    if (!jmEntryTextGet(*entry, jmDynamicDataOffset, end, nullptr, &next) ||
        !jmEntryTextGet(*entry, next, end, &name) || name.empty())
        refuse(entry, dest(spec).dynContext);
    return name;
}

uint32_t transferredKind(_ssscftFOTEntryStruct* fot) {
    // Any transferred type other than a file is treated as a directory.
    return ssscftEntryObjectTypeGet(fot) == kTransferFile ? ssscOFTFile : ssscOFTDirectory;
}

Answer setInformation(__tmpmPolicySpecStruct* spec, const jmEntryView* entry, const KR_JNL_DATA_AREA& area) {
    const uint32_t infoClass = area.Parameters[1];
    const bool marked = (area.ContextArg & jmContextMarked) != 0;
    __ssscOpenFileTableEntry e = scOFTEntryByPrePlayID(spec, area.FileID);
    if (e) {
        // An object with an identity can take any class but a rename as ordinary work.
        if (infoClass != kClassRename) return {TRUE, 4, e};
        const std::u16string target = renameTarget(spec, entry, area);
        if (marked) {
            // A marked rename depends on the target's transfer. Until an ended entry for that path
            // exists the answer is not accepted, and nothing has been changed, so the same entry
            // can be prescanned again.
            if (!ssscftEndedEntryByPath(spec, target.c_str())) {
                dyn(2, u"waiting for FOT...\n");
                return {FALSE, 0, e};
            }
            return {TRUE, 4, e};
        }
        // Saved because the opens move whole to the new name: with 3 opens the target ends at 3
        // and the old entry at 0.
        const uint16_t count = e->TransactionOpenCount;
        if (qualifies(spec, target)) {
            __ssscOpenFileTableEntry to = entryFindOrMake(spec, target, e->OFTState & ssscOFTKindMask);
            // The target must be unused, as its count is overwritten below and not added to.
            if (to->PrePlayFileID || to->TransactionOpenCount) SC_FAULT();
            scOFTStreamsMovePrescan(spec, e, to);
            // The identity leaves the old entry before the target receives it, so that it never
            // names two entries.
            scOFTPrePlayIDSet(spec, e, 0);
            e->TransactionOpenCount = 0;
            scOFTPrePlayIDSet(spec, to, area.FileID);
            to->TransactionOpenCount = count;
        } else {
            // The new name lies outside the task's selection. The object is no longer followed,
            // and later entries with this identity find nothing unless it is taken anew.
            scOFTPrePlayIDsClear(spec, e);
            scOFTPrePlayIDSet(spec, e, 0);
            e->TransactionOpenCount = 0;
        }
        // For the old name the rename is the end of use, whichever branch ran, hence the kind of a
        // last close.
        return {TRUE, 2, e};
    }
    // The source name was not followed, but the object now appears under a followed name. Its
    // transfer must have ended first; after that the target counts as newly opened under this
    // identity.
    if (infoClass == kClassRename && marked) {
        const std::u16string target = renameTarget(spec, entry, area);
        _ssscftFOTEntryStruct* fot = ssscftEndedEntryByPath(spec, target.c_str());
        if (!fot) {
            dyn(2, u"waiting for FOT...\n");
            return {FALSE, 0, nullptr};
        }
        __ssscOpenFileTableEntry to = entryFindOrMake(spec, target, transferredKind(fot));
        identityTake(spec, to, area.FileID);
        raise(to);
        to->OFTState |= ssscOFTReservationPassed;
        return {TRUE, 1, to};
    }
    // Basic information can arrive for an object that is not open, with the name behind the
    // fixed-size structure. It is a single operation: no identity is taken and no count raised, so
    // the kind is 6 unless the file is in use.
    if (infoClass == kClassBasic) {
        std::u16string name;
        if (!jmEntryTextGet(*entry, jmDynamicDataOffset + kr::nt::kBasicInformationSize, jmDynamicDataOffset + area.Parameters[0], &name) ||
            name.empty())
            refuse(entry, dest(spec).dynContext);
        __ssscOpenFileTableEntry named = entryFindOrMake(spec, name, 0);
        named->OFTState |= ssscOFTRemoveAtRelease;
        return {TRUE, fileOf(named)->TransactionOpenCount ? 4u : 6u, named};
    }
    return {TRUE, orphan(spec, SetInformation, infoClass), nullptr};
}

Answer renameHelper(__tmpmPolicySpecStruct* spec, const jmEntryView* entry, const KR_JNL_DATA_AREA& area) {
    if (area.ContextArg & jmContextMarked) SC_FAULT();
    // Function 1 closes an object by name and function 2 reports it open again by identity.
    if (area.MinorFunction == 1) {
        std::u16string name;
        if (!jmEntryTextGet(*entry, jmDynamicDataOffset, entry->Size, &name)) refuse(entry, dest(spec).dynContext);
        __ssscOpenFileTableEntry file = nullptr;
        // A name outside the selection is treated like one without an entry, and the answer is
        // kind 0.
        __ssscOpenFileTableEntry e = qualifies(spec, name) ? scOFTEntryByNameForPrescan(spec, name.c_str(), &file) : nullptr;
        if (!e || !e->TransactionOpenCount) return {TRUE, 0, e};
        dyn(2, u"Closing %x, ", e->Handle);
        scOFTPrePlayIDSet(spec, e, 0);
        scOFTPrePlayIDsClear(spec, e);
        // All opens end at once here, unlike close, which takes off one.
        e->TransactionOpenCount = 0;
        return {TRUE, 5, e};
    }
    if (area.MinorFunction == 2) {
        __ssscOpenFileTableEntry e = scOFTEntryByPrePlayID(spec, area.FileID);
        if (!e || !e->TransactionOpenCount) SC_FAULT();
        // The count is left as it is, since the object must already be open at this point.
        return {TRUE, 1, e};
    }
    dyn(2, u"Bogus RENAME_HELPER function = %d\n", area.MinorFunction);
    return {};
}

Answer dynamicEntry(__tmpmPolicySpecStruct* spec, const jmEntryView* entry) {
    KR_JNL_DATA_AREA area;
    if (!jmDynamicEntryGet(*entry, area, nullptr, nullptr)) refuse(entry, dest(spec).dynContext);
    dyn(2, u"PrePlay: IRP %s(%x), ", ssscIrpNameGet(area.MajorFunction), area.MajorFunction);
    switch (area.MajorFunction) {
    case Create: return create(spec, entry, area);
    case Close: return close(spec, area);
    case Write:
    case SetEA:
    case FlushBuffers:
    case FsControl:
    case SetSecurity: {
        __ssscOpenFileTableEntry e = scOFTEntryByPrePlayID(spec, area.FileID);
        // These operations need an open object but change neither count nor identity.
        if (e) return {TRUE, 4, e};
        return {TRUE, orphan(spec, area.MajorFunction, 0), nullptr};
    }
    case SetInformation: return setInformation(spec, entry, area);
    case Cleanup:
    case CloseTimes: {
        __ssscOpenFileTableEntry e = scOFTEntryByPrePlayID(spec, area.FileID);
        if (!e) return {};
        // Cleanup and close times do not lower the count; the Close entry does that. A cleanup
        // that is named or marked counts as work on the object, the others as a use that ends.
        const bool named = area.MajorFunction == Cleanup && (area.ContextArg & (jmContextNamed | jmContextMarked));
        return {TRUE, named ? 4u : 3u, e};
    }
    case RenameHelper: return renameHelper(spec, entry, area);
    default: dyn(1, u"Unhandled IRP: %s(%d)\n", ssscIrpNameGet(area.MajorFunction), area.MajorFunction); return {};
    }
}

// Types 8 and 10: a reprotect or delete request names an object.
Answer request(__tmpmPolicySpecStruct* spec, const jmEntryView* entry) {
    KR_JNL_REQUEST r;
    std::u16string name;
    if (!jmRequestEntryGet(*entry, r, &name)) refuse(entry, dest(spec).dynContext);
    uint32_t kind = 0;
    if (entry->Type == jmEntryTypeReprotectRequest) {
        dyn(2, u"PrePlay: Reprotect Request, ");
        // A reprotect request without a name concerns no object and passes as kind 0.
        if (!r.FileNameLength) return {};
        _ssscftFOTEntryStruct* fot = ssscftEndedEntryByPath(spec, name.c_str());
        // The object has to arrive before it can be reprotected, so the entry waits for its ended
        // transfer. A delete request has no such wait.
        if (!fot) {
            dyn(2, u"waiting for FOT...\n");
            return {FALSE, 0, nullptr};
        }
        kind = transferredKind(fot);
    } else {
        dyn(2, u"PrePlay: DeleteObject Request, ");
    }
    if (name.empty()) refuse(entry, dest(spec).dynContext);
    __ssscOpenFileTableEntry e = entryFindOrMake(spec, name, kind);
    e->OFTState |= ssscOFTRemoveAtRelease;
    // With the file in use the request is work on an open object. Otherwise it stands alone as
    // kind 6, and no count is raised for it.
    if (fileOf(e)->TransactionOpenCount) return {TRUE, 4, e};
    e->OFTState |= ssscOFTReservationPassed;
    return {TRUE, 6, e};
}

// The played time of the task and of the open-file-table entry worked on
// (and its file's).
void playedAt(_ssscDestInfo& d, __ssscOpenFileTableEntry worked, uint64_t time, _jmInboundJournalStruct* journal) {
    const uint32_t when = static_cast<uint32_t>(scEntryTimeToDateTime(time, journal));
    d.EntryPlayedTime = when;
    if (worked) {
        worked->EntryPlayedTime = when;
        // A stream's file gets the same time, so the file's entry shows work done on its streams.
        if (worked != fileOf(worked)) fileOf(worked)->EntryPlayedTime = when;
    }
}

uint64_t entryTime(const jmEntryView* entry) {
    uint64_t t = 0;
    sfEntryTimeStampGet(entry, &t);
    return t;
}

}  // namespace

void scPlaySettingsRead() {
    // A missing setting counts as 1, so orphans throw by default.
    orphanIORestart = piiProfileIntGet(u"Store Common", u"OrphanIORestart", 1) ? TRUE : FALSE;
}

BOOLEAN PrePlay(__tmpmPolicySpecStruct* spec, const jmEntryView* entry, uint32_t* classification, uint32_t* object) {
    _ssscDestInfo& d = dest(spec);
    // Held for the whole prescan, so that the lookups, the count changes and the final read of the
    // file's handle see one state of the table.
    pismMutexGuard guard(d.OpenFileListMutex);
    Answer a;
    TRY {
        if (entry->Type != jmEntryTypeDynamicOpenFileTable && entry->Type <= jmEntryTypeDeleteRequest &&
            !_scssCanWePlayDynamicEntry(spec, entryTime(entry))) {
            // Open file table records skip the barrier test; the other known types must pass it.
            // Nothing has been altered yet, so the entry can be offered again.
            dyn(2, u"cannot play right now...\n");
            a.Accepted = FALSE;
        } else {
            switch (entry->Type) {
            case jmEntryTypeDynamicOpenFileTable: a = openFileTableRecord(spec, entry); break;
            case jmEntryTypeNTDynamic: a = dynamicEntry(spec, entry); break;
            case jmEntryTypeTransactionMarker: dyn(2, u"PrePlay: Transaction Marker, "); a.Kind = 7; break;
            case jmEntryTypeSyncComplete:
                dyn(2, u"PrePlay: Sync done (task %x), ", reinterpret_cast<uintptr_t>(spec));
                a.Kind = 8;
                break;
            case jmEntryTypeReprotectRequest:
            case jmEntryTypeDeleteRequest: a = request(spec, entry); break;
            default: dyn(1, u"PrePlay: Entry not recognized, type = %d\n", entry->Type); break;
            }
        }
        if (a.Accepted && a.Entry && (a.Kind == 1 || a.Kind == 6)) {
            // Kinds 1 and 6 are those where a file comes into use. The flag and the restore go to
            // the file even when the entry is a stream's.
            __ssscOpenFileTableEntry file = fileOf(a.Entry);
            file->OFTState |= ssscOFTPrescanOpen;
            if (spec->StoreTag == sfHXFileStore) {
                if (file->VMHandle) {
                    vmaoObjectHSMRestore(nullptr, &spec->TaskParams.TaskID, file->VMHandle);
                } else {
                    // Without a handle the object is named by a path made for this one call.
                    KRsfStorePath path =
                        sfspStorePathCreate(NTSystemRooted, file->FileName->Name, ssscSystemNameGet(spec), nullptr);
                    // The path is freed on both ways out, and the error goes on to the outer
                    // handler.
                    TRY {
                        vmaoObjectHSMRestore(path, &spec->TaskParams.TaskID, nullptr);
                    } CATCH {
                        sfspStorePathFree(path);
                        THROW_LAST;
                    } END
                    sfspStorePathFree(path);
                }
            }
        }
    } CATCH {
        const uint32_t code = CATCH_CODE;
        if (code != scErrorOrphanIO && code != scErrorOrphanSetInfo && code != scErrorMismatch &&
            code != scErrorRenameOpenForSync && code != jmErrorBadEntry) {
            // The codes listed above are expected results of a prescan and go to the caller as
            // they are; any other is reported as a fault and traced before it is rethrown.
            SC_FAULT();
            dyn(0, u"PrePlay: Error caught = 0x%0X\n", code);
        }
        THROW_LAST;
    } END
    if (!a.Accepted) return FALSE;
    *classification = a.Kind;
    *object = a.Entry ? fileOf(a.Entry)->Handle : 0;
    // The trace shows the file's count but the entry's own handle, with a star for a stream.
    if (a.Entry)
        dyn(2, u"Type = %d(%d), OFT = 0x%0X%c\n", a.Kind, fileOf(a.Entry)->TransactionOpenCount, a.Entry->Handle,
            (a.Entry->OFTState & ssscOFTStream) ? u'*' : u' ');
    else
        dyn(2, u"Type = %d, OFT = NULL\n", a.Kind);
    return TRUE;
}

BOOLEAN _scdsDynamicEntryPlay(__tmpmPolicySpecStruct* spec, const jmEntryView* entry, _jmInboundJournalStruct* journal) {
    _ssscDestInfo& d = dest(spec);
    d.JMPlayActive = TRUE;
    d.dynContext = journal;
    scStoreTypeOps type = ops(spec);
    __ssscOpenFileTableEntry worked = nullptr;
    // An operation for which the store type has no handler counts as played: the result is TRUE
    // and worked stays null.
    auto handle = [&](scStoreTypeOpsStruct::DynamicHandler h) { return h ? h(spec, entry, &worked) : TRUE; };
    auto played = [&](uint64_t time) { playedAt(d, worked, time, journal); };
    BOOLEAN result = TRUE;
    switch (entry->Type) {
    case jmEntryTypeDynamicOpenFileTable: {
        KR_JNL_OFT_ENTRY r;
        if (!jmOFTEntryGet(*entry, r, nullptr)) refuse(entry, journal);
        result = handle(type->OFTEntryProcess);
        // The record carries its own time, which is used even when the handler names no entry;
        // then just the task's time moves.
        if (result) played(r.FOFTTime);
        break;
    }
    case jmEntryTypeNTDynamic: {
        KR_JNL_DATA_AREA area;
        if (!jmDynamicEntryGet(*entry, area, nullptr, nullptr)) refuse(entry, journal);
        dyn(3, u"Processing IRP: %s(%x)\n", ssscIrpNameGet(area.MajorFunction), area.MajorFunction);
        // The barrier is checked before a handler is chosen, so a refused entry reaches no store
        // code.
        if (!_scssCanWePlayDynamicEntry(spec, area.Time)) {
            dyn(2, u"_scssCanWePlayDynamicEntry indicates we cannot play entry\n");
            result = FALSE;
            break;
        }
        scStoreTypeOpsStruct::DynamicHandler h = nullptr;
        switch (area.MajorFunction) {
        case Create: h = type->CreateFileIRPProcess; break;
        case Close: h = type->CloseFileIRPProcess; break;
        case Write: h = type->WriteIRPProcess; break;
        case SetInformation: h = type->SetFileInfoIRPProcess; break;
        case FlushBuffers: h = type->FlushBuffersIRPProcess; break;
        case FsControl: h = type->FsCtrlIRPProcess; break;
        case Cleanup: h = type->CleanupIRPProcess; break;
        case SetSecurity: h = type->SetSecurityIRPProcess; break;
        case CloseTimes: h = type->CloseFileTimesProcess; break;
        // Locks are accepted without work, since the handler stays null.
        case LockControl: break;
        case RenameHelper:
            if (area.ContextArg & jmContextMarked) SC_FAULT();
            // Function 1 did its work in the prescan, so here it passes without a handler.
            if (area.MinorFunction == 2) h = type->PostRenameHelperProcess;
            break;
        default:
            dyn(1, u"_scdsDynamicEntryPlay: Unhandled IRP: %s(%d)\n", ssscIrpNameGet(area.MajorFunction),
                area.MajorFunction);
            break;
        }
        result = handle(h);
        // Unlike a table record, an operation that touched no entry does not move the task's
        // played time.
        if (result && worked) played(area.Time);
        break;
    }
    case jmEntryTypeTransactionMarker:
        dyn(2, u"Processing Transaction Marker\n");
        if (_scssCanWePlayDynamicEntry(spec, entryTime(entry))) {
            d.EntryPlayedTime = static_cast<uint32_t>(scEntryTimeToDateTime(entryTime(entry), journal));
        } else {
            result = FALSE;
        }
        break;
    case jmEntryTypeReprotectRequest:
    case jmEntryTypeDeleteRequest:
        if (!_scssCanWePlayDynamicEntry(spec, entryTime(entry))) {
            result = FALSE;
            break;
        }
        result = handle(entry->Type == jmEntryTypeReprotectRequest ? type->ReProtectRequestProcess
                                                                    : type->DelObjectRequestProcess);
        // Requests record the task's time alone; worked is not used for them.
        if (result) d.EntryPlayedTime = static_cast<uint32_t>(scEntryTimeToDateTime(entryTime(entry), journal));
        break;
    case jmEntryTypeSyncComplete:
        dyn(1, u"Processing sync complete entry (task %x)\n", reinterpret_cast<uintptr_t>(spec));
        if (!_scssCanWePlayDynamicEntry(spec, entryTime(entry))) {
            result = FALSE;
            break;
        }
        if (!d.LastSyncEntryPlayed) SC_FAULT();
        // What the synchronization stored is on disk before the source
        // hears it is complete: from then on the source sends only
        // changes, and a crash would otherwise undo the store's records of
        // up to a minute of it for good.
        dsdmCommitNow();
        // Set after the commit and before the callback, so whoever the callback tells finds the
        // phase already complete.
        d.SyncPhaseIsComplete = TRUE;
        if (spec->TaskSyncCompleteFunc) spec->TaskSyncCompleteFunc(&spec->TaskParams.TaskID);
        break;
    default: break;
    }
    // Runs for refused entries too, but not when something above throws.
    if (type->PlayEnd) type->PlayEnd(spec);
    return result;
}

uint32_t _scdsWriteRunPlay(__tmpmPolicySpecStruct* spec, const jmEntryView* entries, uint32_t count,
                           _jmInboundJournalStruct* journal) {
    scStoreTypeOps type = ops(spec);
    if (!type->WriteRunProcess) {
        // The entries are played singly up to the first refusal: if the third of five is refused,
        // the result is 2.
        uint32_t played = 0;
        while (played < count && _scdsDynamicEntryPlay(spec, &entries[played], journal)) ++played;
        return played;
    }
    // The run ends before the first write that may not be played yet.
    uint32_t playable = 0;
    uint64_t last = 0;
    for (; playable < count; ++playable) {
        KR_JNL_DATA_AREA area;
        // The whole run must consist of writes; anything else is a bad entry and nothing of the
        // run has been stored yet.
        if (!jmDynamicEntryGet(entries[playable], area, nullptr, nullptr) || area.MajorFunction != Write)
            refuse(&entries[playable], journal);
        if (!_scssCanWePlayDynamicEntry(spec, area.Time)) break;
        last = area.Time;
    }
    // A run of one gains nothing, and for none the single play repeats the barrier test and
    // normally gives 0.
    if (playable < 2) return _scdsDynamicEntryPlay(spec, entries, journal) ? 1 : 0;
    _ssscDestInfo& d = dest(spec);
    d.JMPlayActive = TRUE;
    d.dynContext = journal;
    dyn(3, u"Processing IRP: Write, a run of %d\n", playable);
    __ssscOpenFileTableEntry worked = nullptr;
    const BOOLEAN result = type->WriteRunProcess(spec, entries, playable, &worked);
    // The time is that of the last write included, as the run is recorded as one step.
    if (result && worked) playedAt(d, worked, last, journal);
    if (type->PlayEnd) type->PlayEnd(spec);
    // The run counts as a whole: the result is all playable entries or none, and may be less than
    // count because of the barrier.
    return result ? playable : 0;
}
