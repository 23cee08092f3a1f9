// A process for the crash test of the key indexes: it creates an index
// through the file layer, commits 200 keys, then changes the index (adds,
// deletes, splits, merges, a rebuild under a small hash mask) and flushes
// without a commit. It can kill itself with SIGKILL at the Nth changing
// I/O call of the file layer after the commit (a write of more than one
// page is cut after about half its pages first).
//
//   dsii_crashworker <root> <hash mask> <kill at>   (kill at 0: never)
// The settings file of <root> is used; the index is <root>/data/idx.DSS000,
// the journal folder <root>/journal. Prints "io M" at the end, M being
// the changing calls after the commit, and ends without a commit.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/pi/pie.h"
#include "base/pi/pilib.h"
#include "platform/root/krroot.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"
#include "service/ds/fj/dsfj.h"
#include "service/ds/fj/dsfj_killio.h"
#include "service/ds/ii/dsii.h"

namespace {

// Counts from the commit on: armed once the committed index is in place.
dsfjKillIo gIo;

std::u16string key(uint32_t i) { return kr::format(u"Key-%u", i); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: dsii_crashworker <root> <hash mask> <kill at>\n");
        return 2;
    }
    const std::string root = argv[1];
    const uint32_t mask = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0));
    gIo.killAt = std::strtoull(argv[3], nullptr, 10);
    gIo.armed = false;
    setenv("KR_ROOT", root.c_str(), 1);
    kr::rootSet(root);
    if (LIBBaseInit() != TRUE) return 3;
    uint32_t code = 0;
    TRY {
        dsfjInitializeAt({kr::fromOs(root + "/journal"), {kr::fromOs(root + "/data")}}, &gIo);
        gshHashMaskSet(mask);
        const std::u16string file = kr::fromOs(root + "/data/idx.DSS000");
        __dsiiHandle h = dsiiCreate(file.c_str(), dsiiKeyCHARPZ, 32);
        for (uint32_t i = 0; i < 200; ++i) dsiiKeyAdd(h, key(i).c_str(), i + 1);
        dsiiFlush(h);
        dsfjCommit();
        gIo.armed = true;
        for (uint32_t i = 200; i < 800; ++i) dsiiKeyAdd(h, key(i).c_str(), i + 1);
        for (uint32_t i = 0; i < 200; i += 2) dsiiKeyDelete(h, key(i).c_str());
        dsiiFlush(h);
        dsiiClose(h);
    } CATCH {
        code = CATCH_CODE;
    } END
    std::printf("io %llu\n", static_cast<unsigned long long>(gIo.calls));
    std::fflush(stdout);
    if (code) {
        std::fprintf(stderr, "dsii_crashworker: error %08X\n", code);
        return 1;
    }
    _exit(0);  // as a crash: no commit, no shutdown
}
