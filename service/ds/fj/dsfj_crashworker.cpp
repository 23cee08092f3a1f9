// A process for crash tests of the file layer: it starts the base library
// and the layer, runs a script of changes and can kill itself with SIGKILL
// between two steps or in the middle of one of the layer's I/O calls.
//
//   dsfj_crashworker <root> <data folder> <journal folder> [options] <steps...>
//     --kill-step N      SIGKILL once step N is done (0: right after start)
//     --kill-io N        SIGKILL at the Nth changing I/O call (counted from
//                        the start, replay included); a write of more than
//                        one page is cut after about half its pages first
//     --kill-io-before N the same, but nothing of the call is done
//     --kill-io-tear N P the same, and of the write it dies in only the
//                        512-byte sectors that the pattern P of 0 and 1
//                        picks reach the disk (P repeats over the sectors)
//   steps:  W:name:offset:length:char   open an existing file, write, close
//           K:name:offset:length:char   the same, but the file stays open (its
//                                       writes wait for the journal's sync)
//                                       until a step other than K, P or C
//           P   write what waits, without a commit
//           N:name:length:char          create a file, write, close
//           R:old:new  C (commit)
//           U:name   open and close a file, then delete it
//           D:name   delete a file the layer has not seen
// Without steps it only starts (replaying the journal) and shuts down.
// Prints "start io M" and then "step K io M" after every step, M being the
// changing I/O calls so far.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/pi/pie.h"
#include "base/pi/pilib.h"
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"
#include "service/ds/fj/dsfj.h"
#include "service/ds/fj/dsfj_crash_harness.h"
#include "service/ds/fj/dsfj_killio.h"

namespace {

// Counts the calls that change the disk and kills the process at one.
dsfjKillIo gIo;

int usage(const char* why) {
    std::fprintf(stderr, "dsfj_crashworker: %s\n", why);
    return 2;
}

bool number(const std::string& text, uint64_t* out) {
    if (text.empty() || text.size() > 12) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    *out = std::stoull(text);
    return true;
}

void progress(const char* what, uint64_t step) {
    if (step == UINT64_MAX) std::printf("%s io %llu\n", what, static_cast<unsigned long long>(gIo.calls));
    else
        std::printf("%s %llu io %llu\n", what, static_cast<unsigned long long>(step),
                    static_cast<unsigned long long>(gIo.calls));
    std::fflush(stdout);
}

// Files of K steps, open until a step other than K, P or C.
std::map<std::string, __dsfjHandle> gKept;

void keptClose() {
    for (auto& [name, h] : gKept) CloseFile(h);
    gKept.clear();
}

// Runs one step; false when it is malformed.
bool runStep(const std::string& data, const std::string& step) {
    std::vector<std::string> f = dsfjcrash::stepFields(step);
    auto path = [&](const std::string& name) { return kr::u16(data + "/" + name); };
    uint64_t offset = 0, length = 0;
    if (f[0] != "K" && f[0] != "P" && f[0] != "C") keptClose();
    if ((f[0] == "W" || f[0] == "K") && f.size() == 5 && number(f[2], &offset) && number(f[3], &length) &&
        f[4].size() == 1 && offset + length <= 0xFFFFFFFFull && length <= (1u << 24)) {
        std::string bytes(length, f[4][0]);
        __dsfjHandle& kept = gKept[f[1]];
        __dsfjHandle h = f[0] == "K" && kept ? kept : dsfjOpen(path(f[1]).c_str(), FALSE);
        dsfjPositionSet(h, static_cast<uint32_t>(offset));
        dsfjWrite(h, bytes.data(), static_cast<uint32_t>(length));
        if (f[0] == "K") {
            kept = h;
        } else {
            gKept.erase(f[1]);
            CloseFile(h);
        }
        return true;
    }
    if (f[0] == "P" && f.size() == 1) {
        dsfjPendingWrite();
        return true;
    }
    if (f[0] == "N" && f.size() == 4 && number(f[2], &length) && f[3].size() == 1 &&
        length <= (1u << 24)) {
        std::string bytes(length, f[3][0]);
        __dsfjHandle h = dsfjOpen(path(f[1]).c_str(), TRUE);
        dsfjWrite(h, bytes.data(), static_cast<uint32_t>(length));
        CloseFile(h);
        return true;
    }
    if (f[0] == "R" && f.size() == 3) {
        dsfjRename(path(f[1]).c_str(), path(f[2]).c_str());
        return true;
    }
    if (f[0] == "U" && f.size() == 2) {
        CloseFile(dsfjOpen(path(f[1]).c_str(), FALSE));
        dsfjUnlink(path(f[1]).c_str());
        return true;
    }
    if (f[0] == "D" && f.size() == 2) {
        dsfjUnlink(path(f[1]).c_str());
        return true;
    }
    if (f[0] == "C" && f.size() == 1) {
        dsfjCommit();
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return usage("usage: <root> <data folder> <journal folder> [options] <steps...>");
    const std::string root = argv[1], data = argv[2], journal = argv[3];
    uint64_t killStep = UINT64_MAX;
    std::vector<std::string> steps;
    for (int i = 4; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--kill-step" || a == "--kill-io" || a == "--kill-io-before") {
            uint64_t n = 0;
            if (i + 1 >= argc || !number(argv[i + 1], &n)) return usage("option needs a number");
            ++i;
            if (a == "--kill-step") killStep = n;
            else {
                gIo.killAt = n;
                gIo.half = a == "--kill-io";
            }
        } else if (a == "--kill-io-tear") {
            uint64_t n = 0;
            if (i + 2 >= argc || !number(argv[i + 1], &n)) return usage("--kill-io-tear needs a number and a pattern");
            gIo.killAt = n;
            gIo.tear = argv[i + 2];
            if (gIo.tear.find_first_not_of("01") != std::string::npos) return usage("a pattern is made of 0 and 1");
            i += 2;
        } else {
            steps.push_back(a);
        }
    }
    ::setenv("KR_ROOT", root.c_str(), 1);
    kr::rootSet(root);
    if (LIBBaseInit() != TRUE) return usage("LIBBaseInit failed");
    int rc = 0;
    TRY {
        dsfjInitializeAt({kr::u16(journal), {kr::u16(data)}}, &gIo);
        progress("start", UINT64_MAX);
        if (killStep == 0) ::raise(SIGKILL);
        for (size_t i = 0; i < steps.size(); ++i) {
            if (!runStep(data, steps[i])) {
                std::fprintf(stderr, "dsfj_crashworker: bad step %s\n", steps[i].c_str());
                rc = 2;
                break;
            }
            progress("step", i + 1);
            if (killStep == i + 1) ::raise(SIGKILL);
        }
        keptClose();
        dsfjDeinitialize();
    } CATCH {
        std::fprintf(stderr, "dsfj_crashworker: error %08X\n", CATCH_CODE);
        rc = 1;
    } END
    LIBBaseDeinit();
    return rc;
}
