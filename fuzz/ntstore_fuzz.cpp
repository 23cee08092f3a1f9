// Fuzz target for the NT store's readers of bytes from a peer: Fast Object
// Transfer buffers unpackaged into a received object, and dynamic journal
// entries replayed onto replica files.
//
// The first byte picks the reader; the rest is the input. Buffers go to a
// new receiving entry one after the other; journals are read entry by
// entry (the reader checks the framing as the play does) and each entry is
// played through its handler. Either must end in a result or an error
// code, and nothing may be written outside the replica root: any crash,
// hang, sanitizer report or file beside the root is a fault.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/pi/pie.h"
#include "base/pi/pilib.h"
#include "base/pi/pim.h"
#include "platform/fs/krfs.h"
#include "platform/root/krroot.h"
#include "service/store/nt/ntds.h"
#include "service/store/nt/ntdsplay.h"
#include "service/store/nt/ntfot.h"
#include "service/store/nt/ntms.h"
#include "service/store/sf/sfsp.h"
#include "service/tm/tmpm.h"

namespace {

char root[] = "/tmp/kr-ntstore-fuzz-XXXXXX";
__tmpmPolicySpec spec = nullptr;
uint32_t nextID = 1;

void objectPut(const uint8_t* data, size_t size) {
    TRY {
        ssscftEntry e = ssscftObjectCreate(spec, nextID++, sfTTypeFile, u"S:\\fuzz\\object", nullptr, 0, FALSE, FALSE, 0);
        uint32_t status = 0;
        TRY {
            ssscftObjectDataPut(e, data, static_cast<uint32_t>(size), &status);
        } CATCH {
        } END
        ssscftObjectClose(e);
    } CATCH {
    } END
}

void entriesPlay(const uint8_t* data, size_t size) {
    TRY {
        jmEntryReader reader(data, 0, size & ~size_t{7}, u"fuzz");
        jmEntryView v;
        while (reader.Next(v)) {
            __ssscOpenFileTableEntry worked = nullptr;
            TRY {
                ntdsEntryPlay(spec, v, &worked);
            } CATCH {
            } END
        }
    } CATCH {
    } END
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!mkdtemp(root)) {
        std::perror("ntstore_fuzz: mkdtemp");
        std::abort();
    }
    setenv("KR_ROOT", root, 1);
    kr::rootSet(root);
    if (LIBBaseInit() != TRUE) {
        std::fprintf(stderr, "ntstore_fuzz: LIBBaseInit failed\n");
        std::abort();
    }
    const std::string replica = std::string(root) + "/replica";
    std::filesystem::create_directories(replica);
    kr::fs::volumeSet(u'T', replica);
    kr::fs::volumeSet(u'S', std::string(root) + "/source");
    static KRpsStorepathMappingTableStruct table{};
    table.NumStorePaths = 2;
    table.StorePaths[0] = sfspStorePathCreate(NTVolumeRooted, u"S:\\", nullptr, nullptr);
    table.StorePaths[1] = sfspStorePathCreate(NTVolumeRooted, u"T:\\", nullptr, nullptr);
    spec = static_cast<__tmpmPolicySpec>(pimCalloc(1, sizeof(__tmpmPolicySpecStruct)));
    spec->TaskParams.TaskID.TaskType = KRtmTaskTypeRS;
    spec->StoreTag = sfNTFileStore;
    spec->ComponentMemory.Replication.MappingObject = ntmsMappingObjectCreate(&table);
    ssscPolicyMemInit(spec, FALSE);
    __ntdsGlobals.OrphanIORestart = 1;
    std::atexit([] {
        ssscPolicyMemDeinit(spec, FALSE);
        LIBBaseDeinit();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] & 1)
        entriesPlay(data + 1, size - 1);
    else
        objectPut(data + 1, size - 1);
    // Nothing beside the replica, the source volume and the service's own
    // folders may appear under the root.
    for (const auto& e : std::filesystem::directory_iterator(root)) {
        const std::string name = e.path().filename();
        if (name != "replica" && name != "source" && name != "log" && name != "etc" && name != "registry" &&
            name != "pins" && name != "run")
            std::abort();
    }
    return 0;
}
