// The "ds" console commands: registration, and the commands on whole
// datasets and on the dataset manager itself.
#include <algorithm>
#include <memory>

#include "base/pi/pie.h"
#include "base/pi/pism.h"
#include "service/ds/dm/dsdm_cmd.h"
#include "service/ds/dm/dsdm_cmd_internal.h"

namespace dsdmcmd {

// The syntax string declares the parameters, and the body fetches them by the same names through
// the arg helpers, so a rename must be made in both places. Arguments are numbered by occurrence
// from 0, which is how repeated KeyType and KeySize pairs are told apart. As in the other commands
// here, a failed argument ends the command with 0 before the dataset manager is called.
CP_COMMAND(cmdCreate,
             u"ds/Create <DatasetName:CHARPZ> <Protected:BOOLEAN> <ClusterAllocationSize:UINT32> "
             u"%[<KeyType:dsdmKeyTypes> <KeySize:UINT16>]%",
             u"Create: Create a dataset\n", u"Creates a new dataset with up to five keys, each given as a\n",
             u"KeyType and a KeySize.  The dataset is not opened.\n",
             u"Note: KeyType of 0 is string, KeyType of 1 is UINT32\n") {
    char16_t name[nameCapacity] = {};
    BOOLEAN isProtected = FALSE;
    uint32_t clusterSize = 0;
    if (!argText(shell, u"DatasetName", 0, name, nameCapacity) || !argBool(shell, u"Protected", 0, &isProtected) ||
        !argU32(shell, u"ClusterAllocationSize", 0, &clusterSize))
        return 0;
    dsdmKeySpec keys[dsdmMaxKeys];
    uint32_t count = 0;
    // Pair n is read as occurrence n of both KeyType and KeySize. The loop stops at the first
    // absent pair, so count ends as the number of complete pairs; with none given it stays 0 and
    // the dataset is created without keys.
    for (; count < dsdmMaxKeys; ++count) {
        uint32_t type = 0;
        uint16_t size = 0;
        if (!argPresent(shell, u"KeyType", int(count)) || !argU32(shell, u"KeyType", int(count), &type) ||
            !argU16(shell, u"KeySize", int(count), &size))
            break;
        // Stored only after both halves of the pair were read, so entries below count are filled
        // in and the ones above are never passed on as valid.
        keys[count] = {type, size};
    }
    // The loop cannot run past the array, so a surplus key shows only as one more occurrence. With
    // a maximum of five, count is 5 here and occurrence 5, the sixth KeyType, is probed. Refusing
    // is better than silently creating a dataset with fewer keys than were asked for.
    if (count == dsdmMaxKeys && argPresent(shell, u"KeyType", int(count))) {
        piciPrintf(screen, u"Too many keys specified (maximum of %d allowed)\n", dsdmMaxKeys);
        return 0;
    }
    // Every cluster carries a 32-byte header; a dataset without payload
    // room could never hold a record.
    if (!clusterSizeCheck(screen, clusterSize)) return 0;
    dsdmDatasetCreate(name, isProtected, dsVersion, clusterSize, count, keys);
    return 0;
}

CP_COMMAND(cmdDelete, u"ds/Delete <DatasetName:CHARPZ> <Protected:BOOLEAN>", u"Delete: Delete a dataset\n",
             u"Deletes a closed dataset and its key indexes.\n") {
    char16_t name[nameCapacity] = {};
    BOOLEAN isProtected = FALSE;
    // The && chain keeps the delete from running on a half-read command line: both arguments must
    // have been read first.
    if (argText(shell, u"DatasetName", 0, name, nameCapacity) && argBool(shell, u"Protected", 0, &isProtected))
        dsdmDatasetDelete(name, isProtected);
    return 0;
}

CP_COMMAND(cmdOpen, u"ds/Open:__dsdmDatasetHandle <DatasetName:CHARPZ> <Protected:BOOLEAN>",
             u"Open: Open a dataset\n", u"Opens a dataset and returns a handle for the other commands.\n") {
    char16_t name[nameCapacity] = {};
    BOOLEAN isProtected = FALSE;
    if (!argText(shell, u"DatasetName", 0, name, nameCapacity) || !argBool(shell, u"Protected", 0, &isProtected))
        return 0;
    __dsdmDatasetHandle h = dsdmDatasetOpen(name, isProtected, dsVersion);
    // Entered in the command group's handle list, from which cmdClose takes it out again and which
    // cmdRestore empties. The caller gets the handle as a number and passes it back as
    // DatasetHandle.
    handleAdd(h);
    return address(h);
}

CP_COMMAND(cmdDup, u"ds/Dup:__dsdmDatasetHandle <DatasetHandle:__dsdmDatasetHandle>",
             u"Dup: Duplicate an open dataset handle\n",
             u"Returns a second handle on the same dataset, without a current record.\n") {
    __dsdmDatasetHandle h = handleGet(screen, shell);
    if (!h) return 0;
    __dsdmDatasetHandle dup = dsdmDatasetDup(h);
    // The duplicate is entered as a handle of its own, so it needs its own ds/Close; closing the
    // first handle does not take this one off the list.
    handleAdd(dup);
    return address(dup);
}

CP_COMMAND(cmdClose, u"ds/Close <DatasetHandle:__dsdmDatasetHandle>", u"Close: Close a dataset\n",
             u"Releases the handle's record and closes the handle.\n") {
    __dsdmDatasetHandle h = handleGet(screen, shell);
    if (!h) return 0;
    // The close frees the handle even when it fails.
    handleRemove(h);
    dsdmDatasetClose(h);
    return 0;
}

CP_COMMAND(cmdUniqueNumberGet, u"ds/UniqueNumberGet:UINT32 <DatasetHandle:__dsdmDatasetHandle>",
             u"UniqueNumberGet: Returns a unique number from an open dataset\n",
             u"Raises the dataset's unique number and returns it.\n") {
    __dsdmDatasetHandle h = handleGet(screen, shell);
    // Without a usable handle the command returns 0 and the dataset's number is not raised.
    return h ? dsdmUniqueNumberGet(h) : 0;
}

CP_COMMAND(cmdLRUScreen, u"ds/LRUScreen <DatasetName:CHARPZ>",
             u"LRUScreen: Enable/disable the LRU screen for a specific dataset filename\n",
             u"Adds the dataset file name to the list shown on the \"Dataset LRU Monitor\"\n",
             u"screen, or removes it when it is listed.  The name should include the\n",
             u".dss extension, or be ALL for every dataset; the dataset need not be open.\n") {
    char16_t raw[50] = {};
    if (!argText(shell, u"DatasetName", 0, raw, 50)) return 0;
    std::u16string name(raw);
    // Only a to z are raised, independent of locale; other characters stay as typed. The search
    // below compares exactly, so "abc.dss" and "ABC.DSS" must become the same entry for the second
    // call to remove what the first one added.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - u'a' + u'A') : c; });
    // Held to the end of the command, because the list pointer itself is created, replaced and
    // deleted below, not just the contents of the vector.
    pismMutexGuard guard(_dsdmGlobal.DebugDatasetMutex);
    // A reference to the global pointer, so assigning to list changes the global. Null means that
    // no dataset is listed.
    std::vector<std::u16string>*& list = _dsdmGlobal.DebugDatasetList;
    std::unique_ptr<std::vector<std::u16string>> created;
    if (!list) {
        // The new vector has two holders for a moment: the global pointer uses it and created owns
        // it, until the entry is safely in.
        created = std::make_unique<std::vector<std::u16string>>();
        list = created.get();
    }
    auto at = std::find(list->begin(), list->end(), name);
    // The command is a toggle: a name not yet listed is added, a listed one is removed. A list
    // created just now is empty, so it always takes the adding path.
    bool add = at == list->end();
    try {
        if (add) {
            list->push_back(name);
        } else {
            list->erase(at);
        }
    } catch (...) {
        // If push_back throws, created frees the new vector during unwinding. The global must be
        // reset first or it would point to freed memory. A list that existed before is left in
        // place.
        if (created) list = nullptr;
        throw;
    }
    // From here the global pointer alone owns the vector. When the list existed already, created
    // is empty and this does nothing.
    created.release();
    if (add) {
        piciPrintf(screen, u"Dataset %s added to debug list\n", name);
    } else {
        piciPrintf(screen, u"Dataset %s removed from debug list\n", name);
        // Removing the last name returns to the null state, so an empty vector is not left behind.
        if (list->empty()) {
            delete list;
            list = nullptr;
        }
    }
    return 0;
}

CP_COMMAND(cmdProtect, u"ds\\Protect:CHARPZ <ProtectFlag:BOOLEAN>",
             u"Protect: Informs the dataset manager of the start and end of a dataset protection\n",
             u"With 1, waits until every dataset is saved and holds new write transactions,\n",
             u"then returns the directory to protect.  End the protection quickly\n",
             u"(by using this command again with a 0).  WARNING:  The datasets must not\n",
             u"stay in the protect state for more than a few seconds.\n") {
    BOOLEAN flag = FALSE;
    if (!argBool(shell, u"ProtectFlag", 0, &flag)) return 0;
    // Returns as soon as protection has started; the state lasts until a second call with 0
    // reaches dsdmProtectComplete. The path goes back as an address.
    if (flag) return address(dsdmProtectStart());
    dsdmProtectComplete();
    return 0;
}

CP_COMMAND(cmdRestore, u"ds\\Restore:CHARPZ <RestoreFlag:BOOLEAN>",
             u"Restore: Informs the dataset manager of the start and end of a dataset restoration\n",
             u"With 1, shuts the dataset manager down (no dataset may be open) and returns\n",
             u"the directory to restore into; with 0, starts the dataset manager again.\n",
             u"Every dataset handle is invalid afterwards.\n") {
    BOOLEAN flag = FALSE;
    if (!argBool(shell, u"RestoreFlag", 0, &flag)) return 0;
    if (flag) {
        const char16_t* path = dsdmRestoreStart();
        // Comes after the shutdown call, so if that call throws, the open handles stay listed and
        // can still be closed.
        handlesForget();
        return address(path);
    }
    dsdmRestoreComplete();
    return 0;
}

CP_COMMAND(cmdFail, u"ds/Fail", u"Fail: Force the dataset manager into failure mode\n",
             u"This test command will simulate a failure in the dataset manager, which\n",
             u"will in turn cause the system to enter into a shutdown mode\n") {
    dsdmFailureSet(dsdmErrorCorrupt);
    return 0;
}

}  // namespace dsdmcmd

void dsdmCommandRegister() {
    using namespace dsdmcmd;
    // A command can be used only if its handler is in this list, so a new CP_COMMAND needs an
    // entry here as well.
    for (cpCallback c :
         {cmdCreate, cmdDelete, cmdOpen, cmdDup, cmdClose, cmdUniqueNumberGet, cmdRecordNew, cmdDatasetBuffers,
          cmdPackageAdd, cmdPackageCountGet, cmdPackageDataPtrGet, cmdPackageDataPtrGetNext, cmdPackageDataSizeGet,
          cmdPackageDelete, cmdPackageResize, cmdPackageTypeGet, cmdRecordDump, cmdRecordLocateByKey,
          cmdRecordLocateByRecordNumber, cmdRecordLocateFirst, cmdRecordLocateNext,
          cmdRecordLocateNextByRecordNumber, cmdRecordKeyValueGet, cmdRecordNumberGet, cmdRecordDelete,
          cmdRecordRelease, cmdTransactionBegin, cmdRecordDetach, cmdRecordAttach, cmdDatasetDumpAll, cmdPerfTest,
          cmdLRUScreen, cmdProtect, cmdRestore, cmdFail, cmdCheck})
        cpCommandRegister(c);
}
