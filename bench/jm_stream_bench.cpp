// Streaming of outbound journals against a plain walk of their entries,
// in one run.
//
//   jm_stream_bench [--mib N]
//
// A self-replicating task (preprocessing accepts every entry): N MiB (1024
// by default) of 4 KiB write entries are written into journals of 32 MiB
// while the monitor is held; then the monitor streams each journal to the
// destination half (every entry read through its read window and handed
// to the store's preprocessing, the bytes handed over, the journal ended)
// and the time until nothing is outstanding is taken. The peer walks the
// same entries of the same files through one mmap each, entry by entry.
// Prints both rates in entries per second, their ratio, the goal (at
// least 0.5) and whether the ratio meets it.
#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/krle.h"
#include "tests/support/jmselfrep.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kEntry = 4096;
constexpr uint64_t kJournal = 32ull << 20;

// The entries of a journal file through one mmap: the peer.
uint64_t walk(const std::u16string& file, uint32_t size, double* seconds) {
    const int fd = ::open(kr::fs::toOs(file).c_str(), O_RDONLY | O_CLOEXEC);
    const auto start = Clock::now();
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    uint64_t entries = 0;
    if (map != MAP_FAILED) {
        const auto* p = static_cast<const uint8_t*>(map);
        for (uint32_t at = 0; at + 8 <= size;) {
            const uint32_t length = kr::le::get32(p + at);
            if (length < 8) break;
            entries += kr::le::get32(p + at + 4) == jmEntryTypeNTDynamic;
            at += jmRound8(length);
        }
        ::munmap(map, size);
    }
    *seconds += std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    return entries;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t mib = 1024;
    for (int i = 1; i + 1 < argc; i += 2)
        if (!std::strcmp(argv[i], "--mib")) mib = std::strtoull(argv[i + 1], nullptr, 10);
    krtest::JournalService service("MaxOutboundJournalFileSize=1073741824\nMBytesPreProcessQuota=64\n"
                                   "MonitorThreadSleepTime=1\nMaxOutJrnlsInOneCall=8\n",
                                   false);
    if (!service.started()) return 1;
    const krtest::JournalService::Pair pair = service.pairStart(1);
    // The stand-in play below takes the inbound journals and lets them go:
    // the target's process threads must not play and retire them too.
    jmi::at(jmi::memoryOf(pair.Target)->In.PauseCount).store(1);
    krtest::StandInPlay play(pair.Target);
    KR_JNL_DATA_AREA area{};
    area.MajorFunction = jmMajorWrite;
    area.Parameters[0] = kEntry - jmDynamicDataOffset;
    const std::string data = jmDynamicEntryData(area, std::string(kEntry - jmDynamicDataOffset, 'b'));

    double streamed = 0, walked = 0;
    uint64_t entries = 0, walkedEntries = 0;
    std::string refusal;
    for (uint64_t done = 0; done < (mib << 20) && refusal.empty(); done += kJournal) {
        {
            pismMutexGuard hold(_jmGlobals.OutboundPolicyListMutex);  // the monitor waits
            krtest::StandInWriter writer(pair.Source, jmDynamicJournal);
            for (uint64_t n = 0; n < kJournal / kEntry; ++n) writer.append(jmEntryTypeNTDynamic, data);
            writer.finish(FALSE);
            refusal = writer.refusal();
            entries += kJournal / kEntry;
        }
        const auto start = Clock::now();
        jmMonitorWake();
        while (jmOutboundJournalCountGet(pair.Source)) std::this_thread::sleep_for(std::chrono::microseconds(50));
        streamed += std::chrono::duration<double>(Clock::now() - start).count();
        play.consume([&](_jmInboundJournal j, const uint8_t*) { walkedEntries += walk(j->FileName, j->FileSize, &walked); });
    }
    KRtmTaskIDStruct source = pair.SourceID, target = pair.TargetID;
    tmStop(&source);
    tmStop(&target);
    if (!refusal.empty()) {
        std::printf("%s\n", refusal.c_str());
        return 1;
    }
    if (walkedEntries != entries) {
        std::printf("the walk found %llu entries of %llu\n", static_cast<unsigned long long>(walkedEntries),
                    static_cast<unsigned long long>(entries));
        return 1;
    }
    const double stream = entries / streamed, peer = entries / walked, ratio = stream / peer;
    std::printf("journal streaming: %.0f entries/s; mmap walk: %.0f entries/s; ratio %.2f (goal >= 0.5): goal %s\n",
                stream, peer, ratio, ratio >= 0.5 ? "met" : "NOT met");
    return 0;
}
