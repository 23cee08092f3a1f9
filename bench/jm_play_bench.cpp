// Play on the target by the process threads, into the file-backed test
// store, against the same pwrite calls made directly, in one run.
//
//   jm_play_bench [--mib N]
//
// Two self-replicating tasks each receive N MiB (1024 by default) of 4 KiB
// writes in journals of 2048 entries while their play is paused:
//   - write order: 64 files, each created, written from start to end and
//     closed;
//   - UGFC (file close, ungrouped): files of an open, 64 writes and a
//     close, as many as the size needs; the prescan classifies each entry
//     through the open file table and plays each file's chain.
// Then the pause is lifted and the time until every entry is played is
// taken. The peer makes the same calls itself on the same files (open,
// pwrite of the same 4 KiB at the same offsets, close), first, on files
// that are then removed, so that both write new files. Prints both rates
// in MiB/s, their ratio and the goal, at least 0.7 (write order) and 0.5
// (UGFC) of the direct rate, with "goal met" or "goal NOT met".
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/fs/krfs.h"
#include "service/store/sc/sc_test_store.h"
#include "tests/support/jmselfrep.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kWrite = 4096;
constexpr uint32_t kJournalEntries = 2048;

struct Shape {
    const char* Name;
    uint32_t Setting;
    uint32_t Files;
    uint32_t WritesPerFile;
    double Goal;
};

std::string fileName(uint32_t f) { return krtest::JournalBatches::fileName(f); }

// The direct peer: the same calls on the same files.
double direct(const std::string& folder, const Shape& s, const std::string& block) {
    const auto start = Clock::now();
    for (uint32_t f = 0; f < s.Files; ++f) {
        const int fd = ::open((folder + "/" + fileName(f)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return 0;
        for (uint32_t w = 0; w < s.WritesPerFile; ++w)
            if (::pwrite(fd, block.data(), kWrite, off_t{w} * kWrite) != kWrite) return 0;
        ::close(fd);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The journals of one shape: create, writes and close of each file; a
// journal the service refuses stops the writing with its message.
uint64_t journalsWrite(__tmpmPolicySpec source, const Shape& s, const std::string& block, std::string* refusal) {
    krtest::JournalBatches journals(source, kJournalEntries);
    journals.appendFiles(s.Files, s.WritesPerFile, [&](uint32_t, uint32_t) -> const std::string& { return block; });
    journals.finish();
    *refusal = journals.refusal();
    return journals.entries();
}

// Plays one shape; the seconds from the pause's end to the last entry.
double play(krtest::JournalService& service, uint32_t job, const Shape& s, const std::string& block, uint64_t* played) {
    const krtest::JournalService::Pair pair = service.pairStart(job);
    if (KRpsRepCommonParamsStruct* common = psRepCommonParamsGet(&pair.Target->TaskParams.Parameters)) {
        common->setting = s.Setting;
        common->Flags &= ~psFlagGrouped;
    }
    ssscPolicyMemGet(pair.Target)->Info.Dest.LastSyncEntryPlayed = TRUE;  // past its synchronization
    _jmInboundMemory& m = jmi::memoryOf(pair.Target)->In;
    jmi::at(m.PauseCount).store(1);
    std::string refusal;
    const uint64_t entries = journalsWrite(pair.Source, s, block, &refusal);
    if (!refusal.empty()) std::printf("%s: %s\n", s.Name, refusal.c_str());
    jmMonitorWake();
    while (jmOutboundJournalCountGet(pair.Source)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = Clock::now();
    jmi::at(m.PauseCount).store(0);
    jmInboundPlayMe(pair.Target);
    const auto deadline = start + std::chrono::minutes(30);
    while (jmi::at(m.Statistics[jmStatDynamicPlayed]).load() < entries && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    *played = jmi::at(m.Statistics[jmStatDynamicPlayed]).load();
    KRtmTaskIDStruct source = pair.SourceID, target = pair.TargetID;
    tmStop(&source);
    tmStop(&target);
    sctest::DynamicFiles::forget(pair.Target);
    if (*played != entries) std::printf("%s: %llu of %llu entries played\n", s.Name,
                                        static_cast<unsigned long long>(*played), static_cast<unsigned long long>(entries));
    return *played == entries ? seconds : 0;
}

bool sameFiles(const std::string& folder, const Shape& s, const std::string& block) {
    std::string got(kWrite, '\0');
    for (uint32_t f = 0; f < s.Files; ++f) {
        const int fd = ::open((folder + "/" + fileName(f)).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        bool same = ::lseek(fd, 0, SEEK_END) == off_t{s.WritesPerFile} * kWrite;
        for (uint32_t w = 0; same && w < s.WritesPerFile; w += 17)
            same = ::pread(fd, got.data(), kWrite, off_t{w} * kWrite) == kWrite && got == block;
        ::close(fd);
        if (!same) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t mib = 1024;
    for (int i = 1; i + 1 < argc; i += 2)
        if (!std::strcmp(argv[i], "--mib")) mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (mib < 16) mib = 16;
    krtest::JournalService service("MaxOutboundJournalFileSize=1073741824\nMBytesPreProcessQuota=64\n"
                                   "MonitorThreadSleepTime=1\nMaxOutJrnlsInOneCall=8\n",
                                   false);
    if (!service.started()) return 1;
    const std::string volume = krtest::freshDir("jmplayvolume"), folder = volume + "/DATA";
    std::filesystem::create_directories(folder);
    if (!kr::fs::volumeSet(u'T', volume)) return 1;
    scStoreTypeOpsSet(sfNTFileStore, sctest::FileStore::ops());
    const std::string block(kWrite, 'p');
    const uint32_t writes = static_cast<uint32_t>((mib << 20) / kWrite);
    const Shape shapes[] = {
        {"write order", KRpsXActionSettingWriteOrder, 64, writes / 64, 0.7},
        {"UGFC", KRpsXActionSettingClose, writes / 64, 64, 0.5},
    };
    int status = 0;
    uint32_t job = 1;
    for (const Shape& s : shapes) {
        const double peer = direct(folder, s, block);
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        uint64_t entries = 0;
        const double seconds = play(service, job++, s, block, &entries);
        if (!peer || !seconds || !sameFiles(folder, s, block) || sctest::DynamicFiles::Failures.load()) {
            std::printf("%s: the play did not rebuild the files (%u failures)\n", s.Name,
                        sctest::DynamicFiles::Failures.load());
            status = 1;
        } else {
            const double bytes = double(s.Files) * s.WritesPerFile * kWrite / double(1 << 20);
            const double ratio = peer / seconds;
            std::printf("%s play: %llu entries, %.0f MiB/s; direct pwrite: %.0f MiB/s; ratio %.2f (goal >= %.1f): "
                        "goal %s\n",
                        s.Name, static_cast<unsigned long long>(entries), bytes / seconds, bytes / peer, ratio, s.Goal,
                        ratio >= s.Goal ? "met" : "NOT met");
        }
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
    }
    scStoreTypeOpsSet(sfNTFileStore, nullptr);
    kr::fs::volumesReset();
    std::filesystem::remove_all(volume);
    return status;
}
