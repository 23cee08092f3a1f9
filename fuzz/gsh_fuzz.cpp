// Fuzz target for table and key index files: arbitrary bytes are a hash
// table file, opened as a table (gshOpen) and as a key index (dsiiOpen),
// then read by key, scanned, added to, deleted from and written back. A
// damaged file must give a clear error; a crash, a hang or a runaway
// allocation is a fault of the tables.
//
// Input: the file's bytes, then one control byte that picks the process
// hash mask (so that damaged tables also meet keys that all collide and
// rebuilds with doubled buckets).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/pi/pie.h"
#include "base/pi/pilib.h"
#include "platform/root/krroot.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"
#include "service/ds/fj/dsfj.h"
#include "service/ds/ii/dsii.h"
#include "service/gs/gsh.h"

namespace {

char root[] = "/tmp/kr-gshfuzz-XXXXXX";
std::string dataDir, journalDir, tableOs;
std::u16string tableName;

// The file layer without syncs: the fuzzer never loses power.
class NoSyncIo : public dsfjIo {
public:
    int open(const std::string& path, int flags, mode_t mode) override {
        return dsfjIo::open(path, flags & ~(O_DSYNC | O_SYNC), mode);
    }
    int datasync(int) override { return 0; }
};
NoSyncIo io;

void layerStart() {
    dsfjInitializeAt({kr::fromOs(journalDir), {kr::fromOs(dataDir)}}, &io);
}

void fileWrite(const uint8_t* data, size_t size) {
    std::ofstream out(tableOs, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// A key of the table's type, made from a number.
struct Key {
    std::vector<uint8_t> bytes;
    std::u16string text;
    const void* address() const { return text.empty() ? static_cast<const void*>(bytes.data()) : text.c_str(); }
};

Key keyOf(const __gshHashInfoStruct& info, uint32_t n) {
    Key k;
    if (info.KeyType == TypeCHARPZ) {
        k.text = kr::format(u"k%u", n);
        // Keys that fit and keys that do not (refused by the table).
        if (n % 7 == 0) k.text += u"-a-longer-key-value";
        return k;
    }
    k.bytes.assign(info.KeySize > 8 ? info.KeySize : 8, 0);
    for (size_t i = 0; i < k.bytes.size(); ++i) k.bytes[i] = static_cast<uint8_t>(n >> (8 * (i % 4)));
    return k;
}

// Every call is bounded by the table's size; errors are expected.
template <class F>
void attempt(F f) {
    TRY {
        f();
    } CATCH {
    } END
}

void tableRun() {
    __gshHandle h = nullptr;
    attempt([&] { h = gshOpen(tableName.c_str()); });
    if (!h) return;
    const __gshHashInfoStruct info = h->HashInfo;
    std::vector<uint8_t> data(info.DataSize, 0x5A);
    attempt([&] {
        for (uint32_t n = 0; n < 8; ++n) gshKeyFind(h, keyOf(info, n).address());
    });
    attempt([&] {
        __gshScanHandle scan = gshKeyScanNew(h);
        TRY {
            const void* key = nullptr;
            // A scan visits each cell's bucket once: bounded by the file.
            for (uint32_t steps = 0; steps < 1u << 20 && gshKeyScanNext(scan, &key); ++steps) {
            }
        } CATCH {
            gshKeyScanFree(scan);
            THROW_LAST;
        } END
        gshKeyScanFree(scan);
    });
    attempt([&] {
        for (uint32_t n = 0; n < 40; ++n) gshKeyAdd(h, keyOf(info, n).address(), data.data());
    });
    attempt([&] {
        for (uint32_t n = 0; n < 40; n += 3) gshKeyDelete(h, keyOf(info, n).address());
    });
    attempt([&] { gshFlush(h); });
    attempt([&] { gshFree(h); });
}

void indexRun() {
    __dsiiHandle h = nullptr;
    attempt([&] { h = dsiiOpen(tableName.c_str()); });
    if (!h) return;
    const __gshHashInfoStruct info = h->HashHandle->HashInfo;
    attempt([&] {
        for (uint32_t n = 0; n < 8; ++n) dsiiKeyLocate(h, keyOf(info, n).address());
    });
    attempt([&] {
        for (uint32_t n = 0; n < 24; ++n) dsiiKeyAdd(h, keyOf(info, n).address(), n);
    });
    attempt([&] { dsiiKeyDelete(h, keyOf(info, 3).address()); });
    attempt([&] { dsiiFlush(h); });
    attempt([&] { dsiiClose(h); });
}

// Ends the transaction; a layer that fell into failure mode starts again
// (its replay puts the file back).
void commit() {
    bool failed = false;
    TRY {
        dsfjCommit();
    } CATCH {
        failed = true;
    } END
    if (failed) {
        dsfjAbandon();
        layerStart();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!mkdtemp(root)) {
        std::perror("gsh_fuzz: mkdtemp");
        std::abort();
    }
    setenv("KR_ROOT", root, 1);
    kr::rootSet(root);
    std::filesystem::create_directories(std::string(root) + "/etc");
    std::ofstream(std::string(root) + "/etc/QBSVC.INI")
        << "[File Journal]\nJournalInitialEntries=4\nJournalInitialSize=0\n";
    if (LIBBaseInit() != TRUE) {
        std::fprintf(stderr, "gsh_fuzz: LIBBaseInit failed\n");
        std::abort();
    }
    dataDir = std::string(root) + "/data";
    journalDir = std::string(root) + "/journal";
    std::filesystem::create_directories(dataDir);
    tableOs = dataDir + "/t.DSS000";
    tableName = kr::fromOs(tableOs);
    layerStart();
    std::atexit([] {
        gshHashMaskSet(0xFFFFFFFFu);
        dsfjDeinitialize();
        LIBBaseDeinit();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const uint32_t masks[] = {0xFFFFFFFFu, 3, 0, 0xF};
    gshHashMaskSet(masks[data[size - 1] & 3]);
    --size;
    fileWrite(data, size);
    tableRun();
    commit();
    fileWrite(data, size);
    indexRun();
    commit();
    return 0;
}
