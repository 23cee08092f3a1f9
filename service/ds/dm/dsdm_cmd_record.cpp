// The "ds" console commands on records: create, locate, keys, delete,
// release, transactions, detach and attach.
#include <cstring>
#include <memory>

#include "base/pi/pie.h"
#include "base/pi/pis.h"
#include "service/ds/dm/dsdm_cmd_internal.h"

namespace dsdmcmd {

namespace {

// Lets an operator walk, create, lock and delete records from the console, with the dataset handle
// carrying the current record from one command to the next. Each command first resolves its
// handles to live ones, then reads the other arguments, and calls the dataset manager only when
// all of them are usable. Key values are read as text or as a number according to the key
// specifications in the dataset's header. A detach record outlives its command: it is registered
// on detach and freed after a successful attach.
constexpr uint32_t recordNewKeyCapacity = 30;
constexpr uint32_t locateKeyCapacity = 250;

// Gives a reference into the shared dataset area, not a copy. The handle must not be null, so
// callers test the result of handleGet first.
const _dsrmDatasetHeader& headerOf(__dsdmDatasetHandle h) { return h->SharedDatasetArea->DatasetHeader; }

// Checks a key number against the dataset's keys and gives the key's type.
bool keyNumberCheck(__piciScreenHandle screen, __dsdmDatasetHandle h, uint16_t key, uint32_t* type) {
    const _dsrmDatasetHeader& header = headerOf(h);
    // Must come before KeySpecs is indexed. With three keys the numbers 0 to 2 pass; a dataset
    // without keys refuses every number, and the signed cast makes the message show -1 as the
    // upper bound.
    if (key >= header.KeyCount) {
        piciPrintf(screen, u"Invalid key number (must be between 0 and %d)\n", int32_t(header.KeyCount) - 1);
        return false;
    }
    *type = header.KeySpecs[key].KeyType;
    // Callers treat everything that is not CHARPZ as UINT32, so any other type has to be stopped
    // here.
    if (*type != dsdmKeyCHARPZ && *type != dsdmKeyUINT32) {
        piciPrintf(screen, u"Dataset corrupt; invalid key type.\n");
        return false;
    }
    return true;
}

}  // namespace

CP_COMMAND(cmdRecordNew, u"ds/RecordNew <DatasetHandle:__dsdmDatasetHandle> %[<KeyValue>]%",
             u"RecordNew: Create a new record in a dataset\n",
             u"Creates a record with one KeyValue per key of the dataset, in key order.\n",
             u"The new record is current and write locked.\n") {
    __dsdmDatasetHandle h = handleGet(screen, shell);
    if (!h) return 0;
    const _dsrmDatasetHeader& header = headerOf(h);
    // The arrays below have room for dsdmMaxKeys keys, while the count comes from the dataset
    // itself; a larger one would run past their ends.
    if (header.KeyCount > dsdmMaxKeys) {
        piciPrintf(screen, u"Dataset corrupt; invalid key type.\n");
        return 0;
    }
    char16_t texts[dsdmMaxKeys][recordNewKeyCapacity] = {};
    uint32_t numbers[dsdmMaxKeys] = {};
    // Holds one pointer per key into texts or numbers, so both must live until the record is
    // created. With a text key followed by a number key, values[0] points to texts[0] and
    // values[1] to numbers[1]; the unused entries stay null.
    const void* values[dsdmMaxKeys + 1] = {};
    for (uint32_t i = 0; i < header.KeyCount; ++i) {
        const _dsrmKeyInfo& spec = header.KeySpecs[i];
        bool given = false;
        if (spec.KeyType == dsdmKeyCHARPZ) {
            // Takes the smaller of the key's size and the row's length: a KeySize of 12 gives 12,
            // one of 200 gives 30. A size of 0 leaves the key marked as not given.
            uint32_t capacity = spec.KeySize < recordNewKeyCapacity ? spec.KeySize : recordNewKeyCapacity;
            // argPresent asks without a report, so an absent value is announced by the message
            // below, which names the key's number and type.
            given = capacity > 0 && argPresent(shell, u"KeyValue", int(i)) &&
                    argText(shell, u"KeyValue", int(i), texts[i], capacity);
            values[i] = texts[i];
        } else if (spec.KeyType == dsdmKeyUINT32) {
            given = argPresent(shell, u"KeyValue", int(i)) && argU32(shell, u"KeyValue", int(i), &numbers[i]);
            values[i] = &numbers[i];
        } else {
            piciPrintf(screen, u"Dataset corrupt; invalid key type.\n");
            return 0;
        }
        if (!given) {
            piciPrintf(screen, u"Missing key #%d (type %s)\n", i, spec.KeyType == dsdmKeyCHARPZ ? u"CHARPZ" : u"UINT32");
            return 0;
        }
    }
    // Reached only when every key has its value, so a missing or unreadable one leaves the dataset
    // without a half-specified record.
    dsdmRecordNewArray(h, header.KeyCount, values);
    return 0;
}

CP_COMMAND(cmdRecordLocateByKey,
             u"ds/RecordLocateByKey <DatasetHandle:__dsdmDatasetHandle> <KeyNumber:UINT16> <KeyValue>",
             u"RecordLocateByKey: Locate a record by a key value\n",
             u"Makes the record with the key value current and read locked.\n") {
    __dsdmDatasetHandle h = handleGet(screen, shell);
    uint16_t key = 0;
    uint32_t type = 0;
    // The order matters: keyNumberCheck reads the header through h, and the type it gives decides
    // how KeyValue is read below.
    if (!h || !argU16(shell, u"KeyNumber", 0, &key) || !keyNumberCheck(screen, h, key, &type)) return 0;
    char16_t text[locateKeyCapacity] = {};
    uint32_t number = 0;
    if (type == dsdmKeyCHARPZ) {
        if (!argText(shell, u"KeyValue", 0, text, locateKeyCapacity)) return 0;
        // A text key is passed as the text itself, a number key as the address of the number; the
        // dataset manager gets an untyped pointer in both cases.
        dsdmRecordLocateByKey(h, key, text);
    } else {
        if (!argU32(shell, u"KeyValue", 0, &number)) return 0;
        dsdmRecordLocateByKey(h, key, &number);
    }
    return 0;
}

CP_COMMAND(cmdRecordLocateByRecordNumber,
             u"ds/RecordLocateByRecordNumber <DatasetHandle:__dsdmDatasetHandle> <RecordNumber:UINT32>",
             u"RecordLocateByRecordNumber: Locate a record by record number\n",
             u"Makes the record current and read locked; 0 is the first record.\n") {
    __dsdmDatasetHandle h = handleGet(screen, shell);
    uint32_t number = 0;
    if (h && argU32(shell, u"RecordNumber", 0, &number)) dsdmRecordLocateByRecordNumber(h, number);
    return 0;
}

CP_COMMAND(cmdRecordLocateFirst, u"ds/RecordLocateFirst:BOOLEAN <DatasetHandle:__dsdmDatasetHandle>",
             u"RecordLocateFirst: Locates the first record in a dataset\n",
             u"Returns FALSE for an empty dataset.\n") {
    __dsdmDatasetHandle h = handleGet(screen, shell);
    // FALSE is also the answer for a refused handle, but then the reason has been printed.
    return h ? dsdmRecordLocateFirst(h) : FALSE;
}

CP_COMMAND(cmdRecordLocateNext, u"ds/RecordLocateNext:BOOLEAN <DatasetHandle:__dsdmDatasetHandle>",
             u"RecordLocateNext: Locates the next sequential (unsorted) record\n",
             u"Releases the current record; returns FALSE at the end of the dataset.\n") {
    __dsdmDatasetHandle h = handleGet(screen, shell);
    return h ? dsdmRecordLocateNext(h) : FALSE;
}

CP_COMMAND(cmdRecordLocateNextByRecordNumber,
             u"ds/RecordLocateNextByRecordNumber:BOOLEAN <DatasetHandle:__dsdmDatasetHandle> <RecordNumber:UINT32>",
             u"RecordLocateNextByRecordNumber: Locates next record from a previous known record number\n",
             u"Returns FALSE when no record follows the number.\n") {
    __dsdmDatasetHandle h = handleGet(screen, shell);
    uint32_t number = 0;
    // The search starts from the typed number rather than from the handle's current record.
    if (!h || !argU32(shell, u"RecordNumber", 0, &number)) return FALSE;
    return dsdmRecordLocateNextByRecordNumber(h, number);
}

CP_COMMAND(cmdRecordKeyValueGet,
             u"ds/RecordKeyValueGet:VOIDP <DatasetHandle:__dsdmDatasetHandle> <KeyNumber:UINT16>",
             u"RecordKeyValueGet: Returns the value of a key associated with the record\n",
             u"A string key is returned as a new copy of the text, a UINT32 key as the number.\n") {
    __dsdmDatasetHandle h = handleGet(screen, shell);
    uint16_t key = 0;
    uint32_t type = 0;
    if (!h || !argU16(shell, u"KeyNumber", 0, &key) || !keyNumberCheck(screen, h, key, &type)) return 0;
    void* value = dsdmRecordKeyValueGet(h, key);
    // The copy stays readable after the record is released or changed. Its address goes back to
    // the console, and this command does not free it.
    if (type == dsdmKeyCHARPZ) return address(pisStrDup(static_cast<const char16_t*>(value)));
    uint32_t number = 0;
    // Copying the bytes works whatever the alignment of the value inside the record.
    std::memcpy(&number, value, 4);
    return number;
}

CP_COMMAND(cmdRecordNumberGet, u"ds/RecordNumberGet:UINT32 <DatasetHandle:__dsdmDatasetHandle>",
             u"RecordNumberGet: Returns the record number of the current record\n",
             u"The record number is the number of the record's first cluster.\n") {
    __dsdmDatasetHandle h = handleGet(screen, shell);
    // A refused handle also gives 0, which is a valid record number too, so the printed message is
    // what marks the failure.
    return h ? dsdmRecordNumberGet(h) : 0;
}

CP_COMMAND(cmdRecordDelete, u"ds/RecordDelete <DatasetHandle:__dsdmDatasetHandle>",
             u"RecordDelete: Unlocks and deletes the current record\n",
             u"Deletes the current record with all its packages.\n") {
    if (__dsdmDatasetHandle h = handleGet(screen, shell)) dsdmRecordDelete(h);
    return 0;
}

CP_COMMAND(cmdRecordRelease, u"ds/RecordRelease %<DatasetHandle:__dsdmDatasetHandle>%",
             u"RecordRelease: Releases the current lock (read or write) on the record\n",
             u"Releases the current records of up to ten dataset handles.\n") {
    __dsdmDatasetHandle list[dsdmMaxTransactionHandles] = {};
    uint32_t count = 0;
    // Occurrences are read from index 0 until one is absent. All handles are collected before
    // anything is released, so one bad handle in the list leaves every record locked as it was.
    for (; count < dsdmMaxTransactionHandles && argPresent(shell, u"DatasetHandle", int(count)); ++count)
        if (!(list[count] = handleGet(screen, shell, u"DatasetHandle", int(count)))) return 0;
    // Without any handle the command does nothing.
    if (count) dsdmRecordReleaseArray(count, list);
    return 0;
}

CP_COMMAND(cmdTransactionBegin,
             u"ds/TransactionBegin <IgnoreStamps:BOOLEAN> %<DatasetHandle:__dsdmDatasetHandle>%",
             u"TransactionBegin: Starts a write lock on a set of records\n",
             u"Turns the read locked current records of up to nine handles into write\n",
             u"locked records at once.\n") {
    constexpr uint32_t most = 9;
    BOOLEAN ignore = FALSE;
    if (!argBool(shell, u"IgnoreStamps", 0, &ignore)) return 0;
    __dsdmDatasetHandle list[most] = {};
    uint32_t count = 0;
    for (; argPresent(shell, u"DatasetHandle", int(count)); ++count) {
        // Tested before the handle is stored: the array has the indexes 0 to 8, so a tenth handle,
        // at count 9, raises the error instead of being written past its end. No record has been
        // write locked by then.
        if (count == most) {
            piciPrintf(screen, u"Too many dataset handles specified\n");
            THROW(9999);
        }
        if (!(list[count] = handleGet(screen, shell, u"DatasetHandle", int(count)))) return 0;
    }
    // All handles go into a single call so that their records are locked together; locking them
    // one by one could leave the set half locked after an error.
    dsdmTransactionBeginArray(ignore, count, list);
    return 0;
}

CP_COMMAND(cmdRecordDetach, u"ds/RecordDetach:_dsdmDetachInfo* <DatasetHandle:__dsdmDatasetHandle>",
             u"RecordDetach: Unlocks the record & returns a handle for later attaching\n",
             u"Releases the current record and returns a detach handle for ds/RecordAttach.\n") {
    __dsdmDatasetHandle h = handleGet(screen, shell);
    if (!h) return 0;
    // The pointer owns the record until the last line, so an error raised as a C++ exception on
    // the way does not leak it.
    auto info = std::make_unique<_dsdmDetachInfo>();
    dsdmRecordDetach(h, info.get(), FALSE);
    piciPrintf(screen, u"Detached record %ld, stamp 0x%lx\n", info->RecordNumber, info->RecordStamp);
    // Registering makes the address acceptable to detachGet; without it ds/RecordAttach would
    // refuse the handle returned here.
    detachAdd(info.get());
    // Gives up ownership only after the registration. From here on the detach record lives until
    // cmdRecordAttach hands it to detachFree.
    return address(info.release());
}

CP_COMMAND(cmdRecordAttach,
             u"ds/RecordAttach <DatasetHandle:__dsdmDatasetHandle> <DetachHandle:_dsdmDetachInfo*>",
             u"RecordAttach: Re-associates a detach handle to a record\n",
             u"Locates the detached record again; fails when it changed since it was detached.\n") {
    __dsdmDatasetHandle h = handleGet(screen, shell);
    if (!h) return 0;
    // Only an address registered by ds/RecordDetach and not yet freed comes back; anything else is
    // reported by detachGet and ends the command.
    _dsdmDetachInfo* info = detachGet(screen, shell, u"DetachHandle");
    if (!info) return 0;
    // An error here skips the free below, so the detach handle stays registered and can be typed
    // again.
    dsdmRecordAttach(h, info);
    piciPrintf(screen, u"Record %ld reattached\n", info->RecordNumber);
    // Comes last because the message above still reads the record number from info. Once freed,
    // the handle can not be used for a second attach.
    detachFree(info);
    return 0;
}

}  // namespace dsdmcmd
