// Fuzz target for the record database's journal replay: arbitrary bytes
// are the journal "JOURNAL.DAT" that the file layer finds at its start.
// The start must either replay and come up, or refuse with an error code;
// any crash, hang or sanitizer report is a fault of the replay.
//
// So that the fuzzer reaches the undo steps, a name in a slot (the file
// name of each entry, and the saved name in the data of a DELETE entry)
// that begins with "~" has the "~" replaced by the data folder: the
// fuzzer could never guess the temporary folder itself. Nor could it
// guess a checksum: one of a version-2 slot that holds "CRC!" there is
// filled in.
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/pi/pie.h"
#include "base/pi/pilib.h"
#include "platform/fs/krfs.h"
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"
#include "service/ds/fj/dsfj.h"

namespace {

char root[] = "/tmp/kr-dsfj-fuzz-XXXXXX";
std::string dataDir, journalDir;
std::u16string dataCanonical;

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

void put32(std::vector<uint8_t>& b, size_t at, size_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Characters of the UTF-16 name at `at` before its zero (at most `chars`).
size_t nameChars(const std::vector<uint8_t>& b, size_t at, size_t chars) {
    size_t n = 0;
    while (n < chars && at + 2 * n + 1 < b.size() && (b[at + 2 * n] | b[at + 2 * n + 1])) ++n;
    return n;
}

// Replaces a leading "~" of the UTF-16 name at `at` (up to `chars`
// characters) by the data folder, when it fits.
void expandName(std::vector<uint8_t>& b, size_t at, size_t chars) {
    if (at + 2 > b.size() || b[at] != '~' || b[at + 1] != 0) return;
    std::u16string rest;
    for (size_t i = 1; i < chars && at + 2 * i + 1 < b.size(); ++i) {
        char16_t c = static_cast<char16_t>(b[at + 2 * i] | b[at + 2 * i + 1] << 8);
        if (!c) break;
        rest += c;
    }
    const std::u16string name = dataCanonical + u"\\" + rest;
    if (name.size() + 1 > chars || at + 2 * (name.size() + 1) > b.size()) return;
    for (size_t i = 0; i <= name.size(); ++i) {
        const char16_t c = i < name.size() ? name[i] : 0;
        b[at + 2 * i] = static_cast<uint8_t>(c);
        b[at + 2 * i + 1] = static_cast<uint8_t>(c >> 8);
    }
}

std::vector<uint8_t> expand(const uint8_t* data, size_t size) {
    std::vector<uint8_t> b(data, data + size);
    if (b.size() < 8) return b;
    const uint32_t e = get32(b, 0);
    if (e < dsfjPrefixBytes + dsfjSuffixBytes || e > (1u << 20)) return b;
    const size_t dataBytes = e - dsfjPrefixBytes - dsfjSuffixBytes;
    for (size_t slot = 0; slot + e <= b.size(); slot += e) {
        expandName(b, slot + 20, dsfjNameChars);
        if (get32(b, slot + dsfjPrefixBytes + dataBytes) != JournalEntryDELETE) continue;
        // The saved name's size follows its expansion when it was right.
        const size_t before = nameChars(b, slot + dsfjPrefixBytes, dataBytes / 2);
        expandName(b, slot + dsfjPrefixBytes, dataBytes / 2);
        if (get32(b, slot + 12) == before + 1) put32(b, slot + 12, nameChars(b, slot + dsfjPrefixBytes, dataBytes / 2) + 1);
    }
    // A slot of version 2 whose checksum field holds "CRC!" gets its true
    // checksum, so that checked entries reach the undo steps too; others
    // keep whatever they hold, as a torn entry would.
    for (size_t slot = 0; slot + e <= b.size(); slot += e) {
        const size_t sum = slot + e - dsfjSuffixBytes - dsfjChecksumBytes;
        if (get32(b, slot) != e || get32(b, slot + 4) != dsfjEntryVersionChecked || get32(b, sum) != 0x21435243u)
            continue;
        put32(b, sum, dsfjEntryChecksum(b.data() + slot, e));
    }
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!mkdtemp(root)) {
        std::perror("dsfj_fuzz: mkdtemp");
        std::abort();
    }
    setenv("KR_ROOT", root, 1);
    kr::rootSet(root);
    dataDir = std::string(root) + "/data";
    journalDir = std::string(root) + "/journal";
    std::filesystem::create_directories(dataDir);
    std::filesystem::create_directories(std::string(root) + "/etc");
    // A small journal; assertions are expected for bad journals and need
    // no event-log entry each.
    writeFile(std::string(root) + "/etc/QBSVC.INI",
              "[File Journal]\nJournalInitialEntries=2\nJournalInitialSize=0\n"
              "JournalExtendEntries=1\nJournalExtendSize=0\n"
              "[Error Management]\nDoEventLog=0\n");
    // A journal may ask for sizes up to 4 GB: writes beyond this limit
    // fail with EFBIG instead of filling the disk.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {64u << 20, 64u << 20};
    setrlimit(RLIMIT_FSIZE, &limit);
    if (LIBBaseInit() != TRUE) {
        std::fprintf(stderr, "dsfj_fuzz: LIBBaseInit failed\n");
        std::abort();
    }
    dataCanonical = kr::fs::canonical(kr::u16(dataDir));
    std::atexit([] {
        LIBBaseDeinit();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::error_code ec;
    std::filesystem::remove_all(dataDir, ec);
    std::filesystem::remove_all(journalDir, ec);
    std::filesystem::create_directories(dataDir);
    std::filesystem::create_directories(journalDir);
    writeFile(dataDir + "/a.dss", std::string(300, 'a'));
    writeFile(dataDir + "/b.dss-DEL000", "saved");
    const std::vector<uint8_t> journal = expand(data, size);
    writeFile(journalDir + "/JOURNAL.DAT", std::string(journal.begin(), journal.end()));
    bool up = false;
    TRY {
        dsfjInitializeAt({kr::u16(journalDir), {kr::u16(dataDir)}});
        up = true;
    } CATCH {
        // A refused journal: the start failed with a code, as it should.
    } END
    if (up) dsfjDeinitialize();
    return 0;
}
