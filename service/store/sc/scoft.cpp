// The open file table as the play changes it: identities, renames, the
// streams of a file, and taking an object for writing. Every change is
// made under the task's OpenFileListMutex (recursive for its owner, so the
// prescan may hold it around these calls).
#include <cstring>
#include <vector>

#include "base/gs/gsea.h"
#include "service/store/sc/sc_internal.h"

using namespace sci;

namespace {

// Keeps the open file table's name and identity keys in step with its entries while renames,
// identity changes and stream moves are played. A file entry lists its streams in StreamList,
// whose records are entry pointers; they are copied into a vector before anything works on them.
// Renames go through nameChange and identities through identityTable, both under the recursive
// OpenFileListMutex. scOFTStreams and scOFTStreamsCoverFile take no lock, so their caller must
// hold it.
std::vector<__ssscOpenFileTableEntry> streamsOf(__ssscOpenFileTableEntry file) {
    std::vector<__ssscOpenFileTableEntry> out;
    if (!file->StreamList) return out;
    for (void* r = gslListGetAbsolute(file->StreamList, 0, 0); r; r = gslListGetRelative(file->StreamList, r, gslListRecordNext)) {
        __ssscOpenFileTableEntry s;
        std::memcpy(&s, r, sizeof s);
        out.push_back(s);
    }
    return out;
}

// The stream of `file` with this stream name (":x"), or null.
__ssscOpenFileTableEntry streamNamed(__ssscOpenFileTableEntry file, const char16_t* name) {
    // Names are compared unit by unit, so case counts; an entry without a SecondName never
    // matches.
    for (__ssscOpenFileTableEntry s : streamsOf(file))
        if (s->SecondName && name && std::u16string_view(s->SecondName) == name) return s;
    return nullptr;
}

// Takes an entry out of the name table and back in under `name`.
void nameChange(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry e, const std::u16string& name) {
    _ssscDestInfo& d = dest(spec);
    // The old key must go while FileName still holds the old name, because the key is read from
    // there.
    if (e->FileName && gshKeyExists(d.OpenFileNameTable, e->FileName->Name))
        gshKeyDelete(d.OpenFileNameTable, e->FileName->Name);
    KRsfStorePath path = sfspStorePathAlloc(static_cast<uint32_t>(name.size() + 1));
    sfspStorePathSet(path, NTVolumeRooted, name.c_str());
    if (e->FileName) sfspStorePathFree(e->FileName);
    e->FileName = path;
    bool taken = false;
    TRY {
        gshKeyAdd(d.OpenFileNameTable, e->FileName->Name, &e->Handle);
    } CATCH {
        if (CATCH_CODE != gshErrorKeyExists) THROW_LAST;
        taken = true;
    } END
    // Thrown once out of the CATCH block (a throw inside one is an
    // assertion of the error layer).
    if (taken) {
        gseaAttachText(KRgseaFileName, name);
        THROW(scErrorMismatch);
    }
}

// Swaps one identity field and its table key: going from 5 to 9 deletes key 5, stores 9 and adds
// key 9. Identity 0 only deletes.
void identityTable(__tmpmPolicySpecStruct* spec, __gshHandle table, uint32_t& field, uint32_t identity,
                   __ssscOpenFileTableEntry e) {
    pismMutexGuard guard(dest(spec).OpenFileListMutex);
    if (field && gshKeyExists(table, &field)) gshKeyDelete(table, &field);
    // The field is recognised by its address, since its value may be 0 in either field.
    const bool sync = &field == &e->SyncFileID;
    if (sync) scOFTSyncOpenCount(e, false);
    field = identity;
    if (sync) scOFTSyncOpenCount(e, true);
    if (identity) {
        // A key still present from another entry would make the add fail, so it is taken out first
        // and the identity then leads to `e`.
        if (gshKeyExists(table, &identity)) gshKeyDelete(table, &identity);
        gshKeyAdd(table, &identity, &e->Handle);
    }
}

}  // namespace

void scOFTEntryIDSet(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry e, uint32_t identity) {
    if (!identity) return;
    // Bit 31 picks the field: 0x80000007 goes to DynamicFileID, 7 to SyncFileID. One table serves
    // both because the bit keeps the two ranges apart.
    uint32_t& field = (identity & scDynamicIDBit) ? e->DynamicFileID : e->SyncFileID;
    identityTable(spec, dest(spec).OpenFileIDTable, field, identity, e);
}

void scOFTEntryIDClear(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry e, uint32_t identity) {
    if (!identity) return;
    uint32_t& field = (identity & scDynamicIDBit) ? e->DynamicFileID : e->SyncFileID;
    // An identity the entry does not hold is ignored, so a late clear cannot remove a newer one.
    if (field == identity) identityTable(spec, dest(spec).OpenFileIDTable, field, 0, e);
}

void scOFTPrePlayIDSet(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry e, uint32_t identity) {
    identityTable(spec, dest(spec).PrePlayFileIDTable, e->PrePlayFileID, identity, e);
}

std::vector<__ssscOpenFileTableEntry> scOFTStreams(__ssscOpenFileTableEntry file) { return streamsOf(file); }

void scOFTEntryRename(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry e, const char16_t* newName) {
    if (spec->StoreTag == sfHXFileStore) _ssscVMObjectHandleCloseAlways(e);
    pismMutexGuard guard(dest(spec).OpenFileListMutex);
    std::u16string name = newName ? newName : u"";
    if (e->OFTState & ssscOFTStream) {
        // A stream's new name is cut at its last colon and the whole file is renamed: "C:\a:s"
        // gives "C:\a". In "C:\a" the last colon is the drive's, at index 1, and the name is
        // refused.
        const std::size_t colon = name.rfind(u':');
        if (colon == std::u16string::npos || colon < 2) {
            SC_FAULT();
            gseaAttachText(KRgseaFileName, name);
            THROW(scErrorMismatch);
        }
        name.resize(colon);
        e = fileOf(e);
    }
    nameChange(spec, e, name);
    // The streams are keyed by full name, so each must follow the file: "C:\b" and ":s" give
    // "C:\b:s".
    for (__ssscOpenFileTableEntry s : streamsOf(e)) nameChange(spec, s, name + (s->SecondName ? s->SecondName : u""));
}

void scOFTPrePlayIDsClear(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry file) {
    pismMutexGuard guard(dest(spec).OpenFileListMutex);
    for (__ssscOpenFileTableEntry s : streamsOf(file)) {
        scOFTPrePlayIDSet(spec, s, 0);
        s->TransactionOpenCount = 0;
    }
}

BOOLEAN scOFTStreamsCoverFile(__ssscOpenFileTableEntry file) {
    const std::vector<__ssscOpenFileTableEntry> streams = streamsOf(file);
    // A file without streams is not covered, even when its own count is 0. Otherwise stream counts
    // 2 and 1 cover a file count of 3 but not one of 4.
    if (streams.empty()) return FALSE;
    uint32_t sum = 0;
    for (__ssscOpenFileTableEntry s : streams) sum += s->TransactionOpenCount;
    if (sum > file->TransactionOpenCount) SC_FAULT();
    return sum >= file->TransactionOpenCount ? TRUE : FALSE;
}

void scOFTStreamsMovePrescan(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry from, __ssscOpenFileTableEntry to) {
    pismMutexGuard guard(dest(spec).OpenFileListMutex);
    for (__ssscOpenFileTableEntry s : streamsOf(from)) {
        // Streams the prescan has not touched are passed over, so no empty entries appear under
        // `to`.
        if (!s->PrePlayFileID && !s->TransactionOpenCount) continue;
        __ssscOpenFileTableEntry target = streamNamed(to, s->SecondName);
        if (!target) {
            target = scOFTStreamEntryCreate(spec, to->FileName->Name, s->SecondName, 0, 0);
            scOFTEntryInsert(spec, target, nullptr);
        }
        const uint32_t id = s->PrePlayFileID;
        // The source gives up the identity before the target gets it. In the other order, clearing
        // the source would delete the key just added for the target.
        scOFTPrePlayIDSet(spec, s, 0);
        scOFTPrePlayIDSet(spec, target, id);
        target->TransactionOpenCount = s->TransactionOpenCount;
        s->TransactionOpenCount = 0;
    }
}

void scOFTStreamsMove(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry from, __ssscOpenFileTableEntry to) {
    pismMutexGuard guard(dest(spec).OpenFileListMutex);
    for (__ssscOpenFileTableEntry s : streamsOf(from)) {
        __ssscOpenFileTableEntry target = streamNamed(to, s->SecondName);
        if (!target) {
            target = scOFTStreamEntryCreate(spec, to->FileName->Name, s->SecondName, 0, 0);
            scOFTEntryInsert(spec, target, nullptr);
        }
        // Only the dynamic identity moves; SyncFileID and SyncFileHandle stay with the source. It
        // is saved first because the clear sets the field to 0.
        const uint32_t id = s->DynamicFileID;
        scOFTEntryIDClear(spec, s, id);
        scOFTEntryIDSet(spec, target, id);
        target->ReferenceCount = s->ReferenceCount;
        target->OpenWriteCount = s->OpenWriteCount;
        target->NumStreams = s->NumStreams;
        target->DesiredAccess = s->DesiredAccess;
        target->CreateOptions = s->CreateOptions;
        target->DynamicFileHandle = s->DynamicFileHandle;
        target->VMHandle = s->VMHandle;
        // The source is emptied so that each handle is left with one entry only.
        s->ReferenceCount = s->OpenWriteCount = s->NumStreams = 0;
        s->DesiredAccess = s->CreateOptions = 0;
        s->DynamicFileHandle = nullptr;
        s->VMHandle = nullptr;
    }
}

BOOLEAN scOFTObjectTake(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry e) {
    scStoreTypeOps type = ops(spec);
    // The reservation is made for the file, even when `e` is a stream. A store type without
    // ObjectReserve has nothing to wait for, hence TRUE.
    return type->ObjectReserve ? type->ObjectReserve(spec, fileOf(e), FALSE, FALSE) : TRUE;
}

void scOFTObjectRelease(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry e) {
    scStoreTypeOps type = ops(spec);
    if (type->ObjectRelease) type->ObjectRelease(spec, fileOf(e));
}
