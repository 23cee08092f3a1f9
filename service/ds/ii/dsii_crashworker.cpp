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
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "base/pi/pie.h"
#include "base/pi/pilib.h"
#include "platform/root/krroot.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"
#include "service/ds/fj/dsfj.h"
#include "service/ds/ii/dsii.h"

namespace {

class KillIo : public dsfjIo {
public:
    bool armed = false;
    uint64_t calls = 0;
    uint64_t killAt = 0;

    ssize_t pwrite(int fd, const void* b, size_t n, off_t o) override {
        if (hit()) {
            const size_t page = 4096;
            if (n > page) dsfjIo::pwrite(fd, b, std::max(page, n / 2 / page * page), o);
            die();
        }
        return dsfjIo::pwrite(fd, b, n, o);
    }
    int datasync(int fd) override { return hit() ? die() : dsfjIo::datasync(fd); }
    int truncate(int fd, off_t size) override { return hit() ? die() : dsfjIo::truncate(fd, size); }
    int unlinkAt(int dir, const std::string& name) override { return hit() ? die() : dsfjIo::unlinkAt(dir, name); }
    int renameAt(int a, const std::string& an, int b, const std::string& bn) override {
        return hit() ? die() : dsfjIo::renameAt(a, an, b, bn);
    }

private:
    bool hit() {
        if (!armed) return false;
        ++calls;
        return killAt != 0 && calls == killAt;
    }
    static int die() {
        ::raise(SIGKILL);
        return -1;
    }
};

KillIo gIo;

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
