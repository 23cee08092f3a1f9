// Key indexes: journal-type hash tables of key value -> record number.
#include "service/ds/ii/dsii.h"

#include <memory>

#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "platform/text/krfmt.h"

namespace {

[[noreturn]] void badArgument(const char16_t* what) {
    gseaAttachText(KRgseaDatasetText, what);
    THROW(dsiiErrorArgument);
}

void checkHandle(__dsiiHandle handle, const void* keyValue) {
    if (!handle || !handle->HashHandle || !handle->HashProtection) badArgument(u"no open key index");
    if (!keyValue) badArgument(u"no key value");
}

void checkFilename(const char16_t* filename) {
    // An empty name would give the hash tables a memory table.
    if (!filename || !*filename) badArgument(u"no key index file name");
}

// The record number travels in the table as 4 little-endian bytes.
void numberEncode(uint32_t n, uint8_t* p) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(n >> (8 * i));
}
uint32_t numberDecode(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Frees a table whose opening went wrong; its own failure is only logged.
void tableDrop(__gshHandle table) {
    TRY {
        gshFree(table);
    } CATCH {
        piciPrintf(nullptr, u"dsii: eating error %08X closing a key index\n", CATCH_CODE);
    } END
}

// A handle whose table is open; closes both when it is not released.
struct HandleOwner {
    std::unique_ptr<__dsiiHandleStruct> handle = std::make_unique<__dsiiHandleStruct>();
    ~HandleOwner() {
        if (!handle) return;
        if (handle->HashHandle) tableDrop(handle->HashHandle);
        if (handle->HashProtection) pismMutexClose(handle->HashProtection);
    }
    __dsiiHandle release() { return handle.release(); }
};

// Refuses a table that cannot be a key index: the rest of the record
// database trusts the data of every entry to be a 4-byte record number.
void checkIndexTable(const char16_t* filename, const __gshHashInfoStruct& info) {
    bool number = info.KeyType == TypeUINT32;
    if ((info.KeyType != TypeCHARPZ && !number) || info.DataSize != dsiiDataSize ||
        info.StoreType != StoreTypeJOURNAL || (number && info.KeySize != 4)) {
        gseaAttachText(KRgseaFileName, filename);
        gseaAttachText(KRgseaDatasetText,
                       kr::format(u"not a key index (key type %u, key size %u, data size %u, store type %u)",
                                  info.KeyType, info.KeySize, info.DataSize, info.StoreType));
        THROW(gshErrorInconsistent);
    }
}

}  // namespace

std::u16string dsiiFilename(const std::u16string& datasetPath, uint32_t keyNumber) {
    return datasetPath + kr::format(u"%03d", keyNumber);
}

__dsiiHandle dsiiOpen(const char16_t* filename) {
    checkFilename(filename);
    HandleOwner owner;
    owner.handle->HashProtection = pismMutexOpen(nullptr, FALSE);
    owner.handle->HashHandle = gshOpen(filename);
    checkIndexTable(filename, owner.handle->HashHandle->HashInfo);
    return owner.release();
}

__dsiiHandle dsiiCreate(const char16_t* filename, uint32_t keyType, uint16_t keySize) {
    checkFilename(filename);
    if (keyType != dsiiKeyCHARPZ && keyType != dsiiKeyUINT32) {
        gseaAttachText(KRgseaFileName, filename);
        gseaAttachText(KRgseaDatasetText, kr::format(u"invalid key type %u", keyType));
        THROW(dsiiErrorKeyType);
    }
    // A dataset keeps no size for a number key; the table needs exactly
    // the number's 4 bytes.
    if (keyType == dsiiKeyUINT32) keySize = 4;
    if (keySize < 2) {
        // Not even the terminating zero of a string fits.
        gseaAttachText(KRgseaFileName, filename);
        gseaAttachText(KRgseaDatasetText, kr::format(u"invalid key size %u", keySize));
        THROW(dsiiErrorKeyType);
    }
    __dsiiHandle handle = nullptr;
    TRY {
        gshFree(gshNew(keyType, keySize, dsiiDataSize, dsiiKeysPerBucket, StoreTypeJOURNAL, filename));
        handle = dsiiOpen(filename);
    } CATCH {
        TRY {
            gshDelete(filename);
        } CATCH {
            piciPrintf(nullptr, u"dsii: eating error %08X deleting %s\n", CATCH_CODE, filename);
        } END
        THROW_LAST;
    } END
    return handle;
}

void dsiiClose(__dsiiHandle handle) {
    if (!handle) return;
    std::unique_ptr<__dsiiHandleStruct> owned(handle);
    __gshHandle table = handle->HashHandle;
    handle->HashHandle = nullptr;
    TRY {
        gshFree(table);  // frees the table even when its last write fails
    } CATCH {
        if (handle->HashProtection) pismMutexClose(handle->HashProtection);
        THROW_LAST;
    } END
    if (handle->HashProtection) pismMutexClose(handle->HashProtection);
}

void dsiiDelete(const char16_t* filename) {
    checkFilename(filename);
    gshDelete(filename);
}

void dsiiKeyAdd(__dsiiHandle handle, const void* keyValue, uint32_t recordNumber) {
    checkHandle(handle, keyValue);
    uint8_t data[dsiiDataSize];
    numberEncode(recordNumber, data);
    pismMutexGuard hold(handle->HashProtection);
    // The index's own code is thrown after the frame: a throw inside a
    // CATCH block would be reported as an assertion.
    bool duplicate = false;
    TRY {
        gshKeyAdd(handle->HashHandle, keyValue, data);
    } CATCH {
        if (CATCH_CODE != gshErrorKeyExists) THROW_LAST;
        duplicate = true;
    } END
    if (duplicate) THROW(dsiiErrorKeyDuplicate);
}

void dsiiKeyDelete(__dsiiHandle handle, const void* keyValue) {
    checkHandle(handle, keyValue);
    pismMutexGuard hold(handle->HashProtection);
    gshKeyDelete(handle->HashHandle, keyValue);
}

uint32_t dsiiKeyLocate(__dsiiHandle handle, const void* keyValue) {
    checkHandle(handle, keyValue);
    uint32_t recordNumber = 0;
    pismMutexGuard hold(handle->HashProtection);
    bool missing = false;
    TRY {
        // The entry's address is good only until the next call on the table.
        recordNumber = numberDecode(static_cast<const uint8_t*>(gshKeyLocate(handle->HashHandle, keyValue)));
    } CATCH {
        if (CATCH_CODE != gshErrorKeyMissing) THROW_LAST;
        missing = true;
    } END
    if (missing) THROW(dsiiErrorKeyMissing);
    return recordNumber;
}

void dsiiFlush(__dsiiHandle handle) {
    if (!handle || !handle->HashHandle || !handle->HashProtection) badArgument(u"no open key index");
    pismMutexGuard hold(handle->HashProtection);
    gshFlush(handle->HashHandle);
}

void dsiiInitialize() { dsiiCommandRegister(); }
void dsiiDeinitialize() {}
