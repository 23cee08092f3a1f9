// Store-common: the Holdfast object handles of open-file-table entries.
#include <cstring>
#include <string>

#include "base/pi/pie.h"
#include "base/pi/pim.h"
#include "service/store/sc/sssc.h"
#include "service/tm/tmpm.h"

namespace {

// Opens, shares and closes the object handle kept on open-file-table entries. A stream borrows the
// handle of its DefaultFile, and the reference count and state flags are kept on that file, so a
// stream's open raises the file's count. A close can drop one reference, and it releases the
// handle once the count is 0, unless the file is held and the close isn't forced; it then clears
// the handle in the entries of the file's StreamList.
void streamsLoseHandle(__ssscOpenFileTableEntry file) {
    if (!file->StreamList) return;
    for (void* r = gslListGetAbsolute(file->StreamList, 0, 0); r;
         r = gslListGetRelative(file->StreamList, r, gslListRecordNext)) {
        __ssscOpenFileTableEntry s;
        std::memcpy(&s, r, sizeof s);
        s->VMHandle = nullptr;
    }
}

// The file entry whose handle a stream entry shares (the entry itself for
// a file).
__ssscOpenFileTableEntry holder(__ssscOpenFileTableEntry e) {
    return (e->OFTState & ssscOFTStream) ? e->DefaultFile : e;
}

}  // namespace

// Never returns null: tasks of other types, or without a SourceName, get an empty string.
const char16_t* ssscSystemNameGet(__tmpmPolicySpecStruct* spec) {
    const char16_t* name = spec->TaskParams.TaskID.TaskType == KRtmTaskTypeRS ? spec->TaskParams.U.Replication.SourceName
                                                                               : nullptr;
    return name ? name : u"";
}

void _ssscVMObjectHandleGet(__tmpmPolicySpecStruct* spec, __ssscOpenFileTableEntry e, BOOLEAN count) {
    if (e->VMHandle) return;
    __ssscOpenFileTableEntry file = holder(e);
    // The share counts even when count is FALSE: a file opened uncounted goes from 0 to 1 and
    // loses its uncounted flag.
    if (file && file != e && file->VMHandle) {
        e->VMHandle = file->VMHandle;
        ++file->VMReferenceCount;
        file->OFTState &= ~ssscOFTHandleUncounted;
        return;
    }
    __ssscOpenFileTableEntry target = file ? file : e;
    const vmObjectType type = (target->OFTState & ssscOFTDirectory) ? vmObjectTypeContainer
                              : (target->OFTState & ssscOFTFile)    ? vmObjectTypeOrdinary
                                                                    : vmObjectTypeUnknown;
    std::u16string name = target->FileName->Name;
    // Without a DefaultFile the stream opens its owner by name: C:\A:S is cut at the last colon to
    // C:\A.
    if (target == e && (e->OFTState & ssscOFTStream)) name = name.substr(0, name.rfind(u':'));
    KRsfStorePath path = sfspStorePathCreate(NTSystemRooted, name.c_str(), ssscSystemNameGet(spec), nullptr);
    uint8_t exists = 0;
    _vmObjectHandle handle = nullptr;
    try {
        handle = vmaoObjectOpenByPath(path, &spec->TaskParams.TaskID, type, FALSE, &exists);
    } catch (...) {
        sfspStorePathFree(path);
        throw;
    }
    sfspStorePathFree(path);
    if (piciVolumeLevelGet() >= 2)
        piciPrintf(ssscGlobals.DynamicScreen, u"_ssscVMObjectHandleGet: OFT = 0x%0X\n", target->Handle);
    if (target->VMReferenceCount != 0) pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
    target->VMHandle = handle;
    // Without count, the new handle keeps a count of 0, so the next close releases it unless the
    // file is held.
    if (count) {
        target->OFTState &= ~ssscOFTHandleUncounted;
        target->VMReferenceCount = 1;
    }
    if (target != e) e->VMHandle = handle;
    if (exists) target->OFTState |= ssscOFTHoldfastExisted;
}

void _ssscVMObjectHandleClose(__ssscOpenFileTableEntry e, BOOLEAN decrement, BOOLEAN force) {
    if (!e->VMHandle) return;
    __ssscOpenFileTableEntry file = holder(e);
    if (file != e) {
        if (e->DynamicFileHandle) pitBreakpointNT(__FILE__, __LINE__, pitBreakpointNoStackTrace);
        e->VMHandle = nullptr;
        if (!file || !file->VMHandle) return;
    }
    // The guard keeps the 0 of an uncounted handle from going below zero.
    if (decrement && file->VMReferenceCount > 0) --file->VMReferenceCount;
    if ((file->OFTState & ssscOFTHeld) && !force) return;
    // Force overrides only the held state; remaining references still keep the handle open.
    if (file->VMReferenceCount != 0) return;
    if (piciVolumeLevelGet() >= 2)
        piciPrintf(ssscGlobals.DynamicScreen, u"_ssscVMObjectHandleClose: OFT = 0x%0X\n", file->Handle);
    file->OFTState |= ssscOFTHoldfastClosed;
    vmaoObjectClose(file->VMHandle);
    file->VMHandle = nullptr;
    pimFree(file->SecondName);
    file->SecondName = nullptr;
    file->OFTState &= ssscOFTCloseMask;
    streamsLoseHandle(file);
}

// Zeroing the count first gets past the reference check, and force gets past a held file.
void _ssscVMObjectHandleCloseAlways(__ssscOpenFileTableEntry e) {
    if (piciVolumeLevelGet() >= 2)
        piciPrintf(ssscGlobals.DynamicScreen, u"_ssscVMObjectHandleCloseAlways: OFT = 0x%0X\n", e->Handle);
    if (__ssscOpenFileTableEntry file = holder(e)) file->VMReferenceCount = 0;
    _ssscVMObjectHandleClose(e, FALSE, TRUE);
}
