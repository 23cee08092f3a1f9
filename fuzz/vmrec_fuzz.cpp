// Fuzz target for the recovery data that comes back from tape: arbitrary
// bytes merged into the catalog under one path, alternately at a stamp
// (every record's items filed) and as the catalog record alone.
//
// A merge must refuse malformed records with an error code or file them;
// any crash, hang or sanitizer report is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/pi/pie.h"
#include "fuzz/fuzz_base.h"
#include "service/cm/cm.h"
#include "service/ds/dm/dsdm.h"
#include "service/store/sf/sfsp.h"
#include "service/vm/vm.h"
#include "service/vm/vmao.h"

namespace {

KRsfStorePath path = nullptr;
uint32_t stamp = 1000;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    krfuzz::baseStart("vmrec_fuzz");
    // A failure after a partial change would stop every later input: the
    // fuzzer goes on past it.
    dsdmFailureIgnoreSet(TRUE);
    uint32_t code = 0;
    TRY {
        dsdmInitialize();
        cmInitialize();
        vmInitialize();
    } CATCH {
        code = CATCH_CODE;
    } END
    if (code) {
        std::fprintf(stderr, "vmrec_fuzz: start failed 0x%x\n", code);
        std::abort();
    }
    path = sfspStorePathCreate(NTSystemRooted, u"\\\\SRV\\C:\\merged\\object", nullptr, nullptr);
    std::atexit([] {
        sfspStorePathFree(path);
        vmDeinitialize();
        cmDeinitialize();
        dsdmDeinitialize();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte: the catalog record alone, or the next stamp with a
    // tape location and a quality.
    const bool recordOnly = data[0] & 1;
    const vmStorageLocation tape{vmStorageLocationOnlineTape, 0, 1, 2, 3};
    TRY {
        vmaoRecoveryDataMerge(path, data + 1, uint32_t(size - 1), recordOnly ? cmStampLatest : stamp,
                              recordOnly ? nullptr : &tape, data[0] >> 1 & 3);
    } CATCH {
    } END
    stamp += 4;
    return 0;
}
