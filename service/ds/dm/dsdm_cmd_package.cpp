// The "ds" console commands on the packages of a current record. Every
// package pointer typed at the console is checked against the packages of
// a current record before the dataset manager sees it.
#include "service/ds/dm/dsdm_cmd_internal.h"

namespace dsdmcmd {

// Turns console arguments into single dataset manager calls on the packages of a current record.
// The data addresses that some commands return are what the operator types back into the others. A
// command that takes both a handle and a package pointer accepts only packages of that handle's
// current record, while one that takes just a pointer searches the current records of all live
// handles. A refused or missing argument ends the command with 0 before the dataset manager is
// called.
CP_COMMAND(cmdPackageAdd,
             u"ds/PackageAdd:VOIDP <DatasetHandle:__dsdmDatasetHandle> <DataPointer:VOIDP> "
             u"<PackageType:dsdmPackageType> <DataSize:UINT32>",
             u"PackageAdd: Add a new package to a write locked record\n",
             u"Adds a zero-filled package in front of the package at DataPointer, or after\n",
             u"the last package when DataPointer is 0; returns the new package's data.\n") {
    __dsdmDatasetHandle h = handleGet(screen, shell);
    void* before = nullptr;
    uint32_t type = 0, size = 0;
    if (!h || !argPointer(shell, u"DataPointer", 0, &before) || !argU32(shell, u"PackageType", 0, &type) ||
        !argU32(shell, u"DataSize", 0, &size))
        return 0;
    // A null pointer skips the check because it is the request to append; any other value must be
    // the data address of a package in this handle's record.
    if (before && !packageCheck(screen, h, before)) return 0;
    // Type 0 closes a record's package list and the stored type has 8 bits.
    if (type == dsdmPackageLast || type > 0xFF) {
        piciPrintf(screen, u"Invalid package type %d (must be between 1 and 255)\n", type);
        return 0;
    }
    return address(dsdmPackageAdd(h, before, static_cast<dsdmPackageType>(type), size));
}

CP_COMMAND(cmdPackageCountGet, u"ds/PackageCountGet:int <DatasetHandle:__dsdmDatasetHandle>",
             u"PackageCountGet: Returns the number of packages in the current record\n",
             u"Counts the packages of the handle's current record.\n") {
    __dsdmDatasetHandle h = handleGet(screen, shell);
    // 0 stands both for a refused handle and for a record without packages; only the printed
    // reason tells them apart.
    return h ? dsdmPackageCountGet(h) : 0;
}

CP_COMMAND(cmdPackageDataPtrGet, u"ds/PackageDataPtrGet:VOIDP <DatasetHandle:__dsdmDatasetHandle>",
             u"PackageDataPtrGet: Return a pointer to the first packages data in a record\n",
             u"Returns 0 when the record has no package.\n") {
    __dsdmDatasetHandle h = handleGet(screen, shell);
    return h ? address(dsdmPackageDataPtrGet(h)) : 0;
}

CP_COMMAND(cmdPackageDataPtrGetNext, u"ds/PackageDataPtrGetNext:VOIDP <DataPointer:VOIDP>",
             u"PackageDataPtrGetNext: Return a pointer to the next packages data in a record\n",
             u"Returns 0 after the last package.\n") {
    void* data = nullptr;
    // No handle is given here, so the pointer may belong to the current record of any live handle.
    // The check must come first because the next call works from the bare address.
    if (!argPointer(shell, u"DataPointer", 0, &data) || !packageCheckAny(screen, data)) return 0;
    return address(dsdmPackageDataPtrGetNext(data));
}

CP_COMMAND(cmdPackageDataSizeGet, u"ds/PackageDataSizeGet:int <DataPointer:VOIDP>",
             u"PackageDataSizeGet: Return the size of the current package in a record\n",
             u"Returns the number of data bytes of the package.\n") {
    void* data = nullptr;
    if (!argPointer(shell, u"DataPointer", 0, &data) || !packageCheckAny(screen, data)) return 0;
    return dsdmPackageDataSizeGet(data);
}

CP_COMMAND(cmdPackageDelete, u"ds/PackageDelete:VOIDP <DatasetHandle:__dsdmDatasetHandle> <DataPointer:VOIDP>",
             u"PackageDelete: Delete the current package in a record\n",
             u"Returns the package that followed it, or 0.\n") {
    __dsdmDatasetHandle h = handleGet(screen, shell);
    void* data = nullptr;
    // A package of another handle's record is refused even when that handle is live, since the
    // delete works on the record of h.
    if (!h || !argPointer(shell, u"DataPointer", 0, &data) || !packageCheck(screen, h, data)) return 0;
    return address(dsdmPackageDelete(h, data));
}

CP_COMMAND(cmdPackageResize,
             u"ds/PackageResize:VOIDP <DatasetHandle:__dsdmDatasetHandle> <DataPtr:VOIDP> <DataSize:UINT32>",
             u"PackageResize: Change the size of a package within a record\n",
             u"Returns the package's data, which may have moved.\n") {
    __dsdmDatasetHandle h = handleGet(screen, shell);
    void* data = nullptr;
    uint32_t size = 0;
    // The pointer argument is called DataPtr in this command's syntax, not DataPointer as in the
    // others, and the getter must ask for it by that name.
    if (!h || !argPointer(shell, u"DataPtr", 0, &data) || !argU32(shell, u"DataSize", 0, &size) ||
        !packageCheck(screen, h, data))
        return 0;
    // The operator has to go on with the returned address: after a move the typed one no longer
    // starts a package, and packageCheck compares with the record as it is now.
    return address(dsdmPackageResize(h, data, size));
}

CP_COMMAND(cmdPackageTypeGet, u"ds/PackageTypeGet:dsdmPackageType <DataPointer:VOIDP>",
             u"PackageTypeGet: Return the type of the current package in a record\n",
             u"Returns the package's type.\n") {
    void* data = nullptr;
    if (!argPointer(shell, u"DataPointer", 0, &data) || !packageCheckAny(screen, data)) return 0;
    return dsdmPackageTypeGet(data);
}

}  // namespace dsdmcmd
