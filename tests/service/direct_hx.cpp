// The Holdfast commands of the test build krsvc_direct: objects of the
// store changed in a task of their own and written to tape by tape
// protection through the tape writer, as after a write session, and what
// the catalog and the media set then say of them:
//   djtest\OffsiteNone
//       offsite copies no longer kept (the offsite rotation RetainNone)
//   djtest\ActiveTapeNew SLOT
//       the media set's current active tape closed and the tape in home
//       slot SLOT of the first library labelled as the new one, kept in
//       the drive (arbitration held off) for the writes that follow;
//       "tape ID" or the error
//   djtest\HoldfastPut PATH SIZE TEXT
//       the object PATH ("\\SYSTEM\C:\...") given SIZE bytes of TEXT
//       repeated, changed in the task and queued for the active tape;
//       "queued" or the error
//   djtest\HoldfastDelete PATH
//       the object deleted, queued the same way
//   djtest\ActiveTapeWrite
//       what is queued for the kept tape written to it, the tape unloaded
//       and arbitration on again; "written" or the error
//   djtest\HoldfastUncache PATH
//       the object's data taken out of the disk cache
//   djtest\HoldfastShow PATH
//       "stamp S deleted D" of its current instance, then "copy TAPE" for
//       each of that instance's copies on an on-line tape, and "cached"
//       when the disk cache holds its data
//   djtest\TapeShow TAPE
//       "tape TAPE type T" (the tape's data type)
#include <algorithm>
#include <utility>

#include "base/cp/cp.h"
#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pidt.h"
#include "base/pi/pie.h"
#include "service/pm/ms/pmms.h"
#include "service/vm/vmvi.h"
#include "tests/support/dstape.h"
#include "tests/support/hxtape.h"

namespace {

constexpr uint32_t kPolicy = 4242;
constexpr uint32_t kPathChars = 261;

__tmpmPolicySpec task = nullptr;
// The drive and tape of the write session ActiveTapeNew began.
_msDevHandle drive = nullptr;
uint16_t tape = msTapeIdNone;
// Each change gets a later transaction-safe point than the last.
uint32_t lastStamp = 0;

KRtmTaskID taskGet() {
    if (!task) task = krtest::holdfastTask(kPolicy, false);
    return &task->TaskParams.TaskID;
}

uint32_t stampNext() {
    krtest::nextSecond();
    lastStamp = std::max(lastStamp + 1, uint32_t(pidtTimeGet(nullptr)));
    return lastStamp;
}

// Runs a command's work; what it throws is printed as the answer.
template <class Work>
void answer(__piciScreenHandle screen, Work work) {
    TRY {
        work();
    } CATCH {
        gseaErrorStringPrint(u"Error thrown: ", CATCH_CODE, nullptr, screen);
    } END
}

bool pathArg(__cpHandle shell, char16_t (&path)[kPathChars]) { return cpArgGetCHARPZ(shell, u"Path", path, kPathChars); }

__cmCatalogID idOf(const char16_t* path) {
    KRsfStorePath p = sfspStorePathCreate(NTSystemRooted, path, nullptr, nullptr);
    _vmObjectHandle h = nullptr;
    TRY {
        h = vmaoObjectOpenByPath(p, nullptr, vmObjectTypeOrdinary, FALSE, nullptr);
    } CATCH {
        sfspStorePathFree(p);
        THROW_LAST;
    } END
    sfspStorePathFree(p);
    __cmCatalogID id{};
    vmaoObjectCatalogIDGet(h, &id);
    vmaoObjectClose(h);
    return id;
}

// Runs `work` on the object reserved as `type`; false when the
// reservation was not granted at once.
template <class Work>
bool reserved(__cmCatalogID id, vmReserveType type, Work work) {
    _vmObjectHandle h = vmaoObjectOpenByID(id);
    bool granted = false;
    TRY {
        granted = vmaoReserve(h, type, FALSE, 0, nullptr, nullptr, nullptr, nullptr);
        if (granted) {
            TRY {
                work(h);
            } CATCH {
                vmaoRelease(h);
                THROW_LAST;
            } END
            vmaoRelease(h);
        }
    } CATCH {
        vmaoObjectClose(h);
        THROW_LAST;
    } END
    vmaoObjectClose(h);
    return granted;
}

// Whether the version manager holds the object's data in the disk cache
// (the catalog's locations do not show it once the object is on tape).
bool cached(__cmCatalogID id) {
    bool in = false;
    TRY {
        reserved(id, vmReserveTypeRead, [&](_vmObjectHandle h) {
            BOOLEAN placeholder = TRUE;
            vmaoObjectCacheSlotPathGet(h, &placeholder);
            in = !placeholder;
        });
    } CATCH {
        // No disk-cache location (0x90322a07).
    } END
    return in;
}

// The object's change queued for the kept tape, as the tape-queue thread
// queues an aged object.
void queue(__cmCatalogID id, uint32_t stamp) {
    KRtmTaskID t = taskGet();
    const uint32_t instance = krtest::holdfastObjectAged(t, id, stamp, true);
    if (!instance) THROW(pmmomErrorObjectNotFound);
    _pmtpObjectQueue(t, id, FALSE, instance);
}

CP_COMMAND(cmdOffsiteNone, u"djtest\\OffsiteNone:VOID", u"OffsiteNone: Keeps no offsite copies\n",
           u"The offsite rotation is set to RetainNone.\n") {
    answer(screen, [&] {
        KRpmmsRotationInfoStruct offsite{};
        pmmsRotationInfoGet(pmmsRotationOffsite, &offsite);
        offsite.ExpireType = KRpmmsETRetainNone;
        pmmsRotationInfoSet(pmmsRotationOffsite, &offsite);
        piciPrintf(screen, u"offsite none\n");
    });
    return 0;
}

CP_COMMAND(cmdActiveTapeNew, u"djtest\\ActiveTapeNew:VOID <Slot:UINT32>",
           u"ActiveTapeNew: Labels a new current active tape for the writes\n",
           u"The tape in the home slot Slot of the first library becomes the\n",
           u"media set's current active tape and stays in the drive.\n") {
    uint32_t slot = 0;
    if (!cpArgGetUINT32(shell, u"Slot", &slot)) return 0;
    if (drive) {
        piciPrintf(screen, u"a tape is kept already\n");
        return 0;
    }
    answer(screen, [&] {
        _msMigrationHandle g = msGlobalGet();
        _msJBHandle jukebox = msmsJukeBoxScan(g, nullptr);
        _msDevHandle d = jukebox ? msmsDeviceScan(jukebox, nullptr) : nullptr;
        _msOLMHandle olm = nullptr;
        for (_msOLMHandle o = jukebox ? msmsOLMScan(jukebox, nullptr) : nullptr; o; o = msmsOLMScan(jukebox, o))
            if (o->Public.HomeSlotNumber == slot) olm = o;
        if (!d || !olm) {
            piciPrintf(screen, u"no such slot\n");
        } else {
            g->NoArbitrate = TRUE;
            _msmsDeviceReserve(d);
            drive = d;
            mssMediaSetCurrentTapeClose(msMediaDataTypeActive);
            __mssDSSITapeCreate(d, olm, mssMediaSetScan(nullptr)->MediaSetId, mssMigrationOperationMigrateActive, &tape);
            piciPrintf(screen, u"tape %u\n", uint32_t(tape));
        }
    });
    return 0;
}

CP_COMMAND(cmdHoldfastPut, u"djtest\\HoldfastPut:VOID <Path:CHARPZ> <Size:UINT32> <Text:CHARPZ>",
           u"HoldfastPut: Writes an object of the store and queues it for tape\n",
           u"The object Path gets Size bytes of Text repeated.\n") {
    char16_t path[kPathChars] = {}, text[kPathChars] = {};
    uint32_t size = 0;
    if (!pathArg(shell, path) || !cpArgGetUINT32(shell, u"Size", &size) || !cpArgGetCHARPZ(shell, u"Text", text, kPathChars))
        return 0;
    const std::string pattern = kr::toOs(text);
    if (pattern.empty() || size > (64u << 20)) {
        piciPrintf(screen, u"bad size or text\n");
        return 0;
    }
    std::string data(size, '\0');
    for (uint32_t i = 0; i < size; ++i) data[i] = pattern[i % pattern.size()];
    answer(screen, [&] {
        const uint32_t stamp = stampNext();
        if (!krtest::holdfastObjectWrite(path, data)) THROW(vmErrorNoCacheLocation);
        queue(idOf(path), stamp);
        piciPrintf(screen, u"queued\n");
    });
    return 0;
}

CP_COMMAND(cmdHoldfastDelete, u"djtest\\HoldfastDelete:VOID <Path:CHARPZ>",
           u"HoldfastDelete: Deletes an object of the store and queues it for tape\n", u"The deletion goes to tape.\n") {
    char16_t path[kPathChars] = {};
    if (!pathArg(shell, path)) return 0;
    answer(screen, [&] {
        const __cmCatalogID id = idOf(path);
        const uint32_t stamp = stampNext();
        if (!reserved(id, vmReserveTypeModify, [&](_vmObjectHandle h) { vmaoObjectDelete(h, stamp); }))
            THROW(vmErrorObjectNotReserved);
        queue(id, stamp);
        piciPrintf(screen, u"queued\n");
    });
    return 0;
}

CP_COMMAND(cmdActiveTapeWrite, u"djtest\\ActiveTapeWrite:VOID", u"ActiveTapeWrite: Writes what is queued for the kept tape\n",
           u"The tape is then unloaded and arbitration runs again.\n") {
    if (!drive) {
        piciPrintf(screen, u"no tape is kept\n");
        return 0;
    }
    const uint32_t code =
        krtest::queueWrite(drive, tape, mssMigrationOperationMigrateActive, msqQueueTypeActive);
    TRY {
        _msmsDeviceUnloadMedia(drive);
    } CATCH {
    } END
    _msmsDeviceRelease(drive);
    drive->RunMode = _msDevRunModeIdle;
    drive = nullptr;
    msGlobalGet()->NoArbitrate = FALSE;
    if (code)
        gseaErrorStringPrint(u"Error thrown: ", code, nullptr, screen);
    else
        piciPrintf(screen, u"written\n");
    return 0;
}

CP_COMMAND(cmdHoldfastUncache, u"djtest\\HoldfastUncache:VOID <Path:CHARPZ>",
           u"HoldfastUncache: Takes an object's data out of the disk cache\n", u"Its copies on tape stay.\n") {
    char16_t path[kPathChars] = {};
    if (!pathArg(shell, path)) return 0;
    answer(screen, [&] {
        if (!reserved(idOf(path), vmReserveTypeModify, vmaoObjectCacheSlotRemove)) THROW(vmErrorObjectNotReserved);
        piciPrintf(screen, u"uncached\n");
    });
    return 0;
}

CP_COMMAND(cmdHoldfastShow, u"djtest\\HoldfastShow:VOID <Path:CHARPZ>",
           u"HoldfastShow: Shows an object's current instance and its tapes\n",
           u"The stamp and each on-line tape holding a copy of it.\n") {
    char16_t path[kPathChars] = {};
    if (!pathArg(shell, path)) return 0;
    answer(screen, [&] {
        const __cmCatalogID id = idOf(path);
        __vmviScanHandle scan = vmviScanOpenByID(id, cmStampLatest, vmviIncludeDeleted | vmviAsIs);
        TRY {
            if (const vmviScanObjectData* d = vmviScanObjectDataGet(scan)) {
                piciPrintf(screen, u"stamp %u deleted %u\n", d->Instance, uint32_t(d->IsDeleted));
                vmStorageLocation l;
                while (vmviScanNextStorageLocation(scan, &l))
                    if (l.Type == vmStorageLocationOnlineTape)
                        piciPrintf(screen, u"copy %u\n", uint32_t(uint16_t(l.Value3)));
            } else {
                piciPrintf(screen, u"no instance\n");
            }
        } CATCH {
            vmviScanClose(scan);
            THROW_LAST;
        } END
        vmviScanClose(scan);
        if (cached(id)) piciPrintf(screen, u"cached\n");
    });
    return 0;
}

CP_COMMAND(cmdTapeShow, u"djtest\\TapeShow:VOID <Tape:UINT32>", u"TapeShow: Shows a tape's data type\n",
           u"Blank 0, active 1, history 2, offsite 3.\n") {
    uint32_t id = 0;
    if (!cpArgGetUINT32(shell, u"Tape", &id)) return 0;
    answer(screen, [&] {
        KRmsMediaStruct media{};
        mssMediaGet(uint16_t(id), &media);
        piciPrintf(screen, u"tape %u type %u\n", id, media.DataType);
    });
    return 0;
}

}  // namespace

void djtestHoldfastRegister() {
    cpCommandRegister(cmdOffsiteNone);
    cpCommandRegister(cmdActiveTapeNew);
    cpCommandRegister(cmdHoldfastPut);
    cpCommandRegister(cmdHoldfastDelete);
    cpCommandRegister(cmdActiveTapeWrite);
    cpCommandRegister(cmdHoldfastUncache);
    cpCommandRegister(cmdHoldfastShow);
    cpCommandRegister(cmdTapeShow);
}
