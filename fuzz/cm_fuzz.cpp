// Fuzz target for the catalog's readers of stored bytes: a saved object
// record (an image that came back from tape) merged into the catalog, and
// the packages of a path-index record read by name resolution and scans.
//
// The first byte picks the reader; the rest is the input. A merge must
// refuse a malformed image or merge it; a path-index record that is not as
// the formats require must give an error code. Any crash, hang or
// sanitizer report is a fault.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/pi/pie.h"
#include "base/pi/pilib.h"
#include "platform/root/krroot.h"
#include "service/cm/cm.h"
#include "service/ds/dm/dsdm.h"

namespace {

char root[] = "/tmp/kr-cm-fuzz-XXXXXX";
__cmHandle handle = nullptr;
__cmCatalogID folder;

void merge(const uint8_t* data, size_t size) {
    TRY {
        cmObjectRecoveryMerge(handle, {}, u"merged\\object", cmIDGetTypeCreateObject, 1000, FALSE, FALSE, nullptr,
                              nullptr, data, uint32_t(size));
    } CATCH {
    } END
}

// The folder's path-index record takes the input as its packages, then is
// resolved through and scanned.
void pathIndex(const uint8_t* data, size_t size) {
    __dsdmDatasetHandle h = nullptr;
    TRY {
        h = dsdmDatasetOpen(cmPathDatasetName(0).c_str(), FALSE, 512);
        dsdmRecordLocateByKey(h, 0, u"folder");
        dsdmTransactionBegin(TRUE, h);
        while (void* p = dsdmPackageDataPtrGet(h)) dsdmPackageDelete(h, p);
        dsdmPackagesInsert(h, nullptr, data, uint32_t(size));
    } CATCH {
    } END
    if (h) dsdmDatasetClose(h);
    TRY {
        cmCatalogIDGet(handle, {}, u"folder\\name", cmIDGetTypeExistingObject);
    } CATCH {
    } END
    for (uint32_t options : {0u, uint32_t(cmScanSubcontainers | cmScanIncludeDeleted)}) {
        __cmCatalogScanHandle scan = nullptr;
        TRY {
            scan = cmCatalogScanOpen(handle, folder.CatalogNumber, folder.RecordNumber, nullptr, cmStampLatest, options);
            __cmCatalogID id;
            for (int i = 0; i < 1000 && cmCatalogScanNext(scan, &id, nullptr, nullptr); ++i) {
            }
        } CATCH {
        } END
        if (scan) cmCatalogScanClose(scan);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!mkdtemp(root)) {
        std::perror("cm_fuzz: mkdtemp");
        std::abort();
    }
    setenv("KR_ROOT", root, 1);
    kr::rootSet(root);
    if (LIBBaseInit() != TRUE) {
        std::fprintf(stderr, "cm_fuzz: LIBBaseInit failed\n");
        std::abort();
    }
    // A failure after a partial change would stop every later input: the
    // fuzzer goes on past it.
    dsdmFailureIgnoreSet(TRUE);
    uint32_t code = 0;
    TRY {
        dsdmInitialize();
        cmInitialize();
        handle = cmCatalogHandleOpen();
        folder = cmCatalogIDGet(handle, {}, u"folder", cmIDGetTypeCreateContainer);
        cmCatalogIDGet(handle, {}, u"folder\\name", cmIDGetTypeCreateObject);
    } CATCH {
        code = CATCH_CODE;
    } END
    if (code) {
        std::fprintf(stderr, "cm_fuzz: start failed 0x%x\n", code);
        std::abort();
    }
    std::atexit([] {
        cmCatalogHandleClose(handle);
        cmDeinitialize();
        dsdmDeinitialize();
        LIBBaseDeinit();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] & 1)
        pathIndex(data + 1, size - 1);
    else
        merge(data + 1, size - 1);
    return 0;
}
