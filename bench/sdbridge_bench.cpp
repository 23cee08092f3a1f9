// The simulated tape against a plain file on the same disk: raw writes and
// reads of the same bytes in 64 KiB buffers through the storage device at
// block sizes 65536 and 4096, and sequential write() and read() calls of
// 64 KiB on a file. Prints MB/s and the device's share of the plain rate;
// the goal is 0.7 or more at 65536-byte blocks (the tape path's goal of
// 70 % of a file copy rests on it), 4096 is reported.
//
//   sdbridge_bench [--mib N] [--rounds N] [--dir FOLDER]
//
// Both sides end their writes durable (the device's closing file mark
// syncs the image; the file gets fdatasync) and drop the file from the
// page cache before reading it back. The three runs take turns for
// --rounds rounds (3 by default) and each keeps its best rates, so that
// other work on the disk weighs on all of them alike.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/root/krroot.h"
#include "platform/sms/krsms.h"
#include "sdbridge/sdbridge.h"

namespace {

constexpr uint32_t kBuffer = 64 * 1024;

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

void fail(const char* what) {
    std::fprintf(stderr, "sdbridge_bench: %s\n", what);
    std::exit(1);
}

void dropCache(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot open a file to drop it from the cache");
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

struct Rates {
    double write = 0, read = 0;  // MB/s
    void keepBest(const Rates& other) {
        write = std::max(write, other.write);
        read = std::max(read, other.read);
    }
};

Rates plain(const std::string& dir, uint64_t bytes) {
    const std::string path = dir + "/plain.bin";
    std::vector<uint8_t> buffer(kBuffer, 0x5A);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail("cannot create the plain file");
    auto start = Clock::now();
    for (uint64_t done = 0; done < bytes; done += kBuffer)
        if (::write(fd, buffer.data(), kBuffer) != ssize_t(kBuffer)) fail("plain write");
    if (::fdatasync(fd) != 0) fail("plain fdatasync");
    const double w = seconds(start);
    ::close(fd);
    dropCache(path);
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    start = Clock::now();
    for (uint64_t done = 0; done < bytes; done += kBuffer)
        if (::read(fd, buffer.data(), kBuffer) != ssize_t(kBuffer)) fail("plain read");
    const double r = seconds(start);
    ::close(fd);
    std::filesystem::remove(path);
    return {bytes / 1e6 / w, bytes / 1e6 / r};
}

Rates device(const std::string& dir, uint64_t bytes, uint32_t blockSize) {
    const std::string root = dir + "/root" + std::to_string(blockSize);
    std::filesystem::create_directories(root + "/etc");
    kr::rootSet(root);
    sdbLibraryReset();
    std::ofstream(root + "/etc/DUREDER.INI")
        << "[IDS]\nID0=DRIVE\nID1=TAPE0\nID2=LAST ID\n[DRIVE]\nType=2\nID=0\n"
        << "[TAPE0]\nType=4\nID=1\nFileName=bench.img\nBlkSize=" << blockSize
        << "\nTapeLength=" << bytes / 1024 + 1024 << "\n";
    uint32_t connection = 0, handle = 0;
    if (NWSMSDConnectToSDI(nullptr, &connection, nullptr) != 0) fail("connect");
    NWSMSD_OBJECT_INFO object{};
    for (uint32_t id : {0u, 1u}) {
        object.uniqueID = id;
        if (NWSMSDReserveObject(connection, &object, &handle, nullptr) != 0) fail("reserve");
    }
    if (NWSMSDMediaMount(connection, 0, 1, nullptr) != 0) fail("mount");

    std::vector<uint8_t> buffer(kBuffer, 0x5A);
    NWSMSD_CONTROL_BLOCK control{};
    control.transferBuffer = buffer.data();
    control.transferBufferSizeAllocated = kBuffer;
    control.handle = 1;
    auto start = Clock::now();
    for (uint64_t done = 0; done < bytes; done += kBuffer)
        if (NWSMSDWriteRawData(connection, 0, &control) != 0) fail("device write");
    control.transferBufferSizeAllocated = 0;
    if (NWSMSDWriteRawData(connection, 1, &control) != 0) fail("device file mark");
    const double w = seconds(start);

    dropCache(root + "/tapes/bench.img");
    NWSMSD_MEDIA_POSITION position{};
    if (NWSMSDMediaPosition(connection, 1, &position, smsPositionRewind, nullptr) != 0) fail("rewind");
    control.transferBufferSizeAllocated = kBuffer;
    start = Clock::now();
    for (uint64_t done = 0; done < bytes; done += kBuffer)
        if (NWSMSDReadRawData(connection, &control) != 0 || control.transferBufferSizeData != kBuffer)
            fail("device read");
    const double r = seconds(start);
    NWSMSDMediaDismount(connection, 1, nullptr);
    NWSMSDReleaseSDI(&connection);
    std::filesystem::remove_all(root);
    return {bytes / 1e6 / w, bytes / 1e6 / r};
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t mib = 256, rounds = 3;
    std::string dir;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--mib")) mib = std::strtoull(argv[i + 1], nullptr, 10);
        else if (!std::strcmp(argv[i], "--rounds")) rounds = std::strtoull(argv[i + 1], nullptr, 10);
        else if (!std::strcmp(argv[i], "--dir")) dir = argv[i + 1];
        else fail("usage: sdbridge_bench [--mib N] [--rounds N] [--dir FOLDER]");
    }
    if (mib == 0 || rounds == 0) fail("--mib and --rounds must be at least 1");
    std::string scratch = (dir.empty() ? std::string(".") : dir) + "/sdbridge-bench-XXXXXX";
    if (!mkdtemp(scratch.data())) fail("cannot create the scratch folder");
    const uint64_t bytes = mib << 20;
    const uint32_t blockSizes[] = {65536, 4096};

    std::printf("%llu MiB in %u-byte calls, best of %llu rounds, in %s\n", static_cast<unsigned long long>(mib),
                kBuffer, static_cast<unsigned long long>(rounds), scratch.c_str());
    Rates file, tape[2];
    for (uint64_t round = 0; round < rounds; ++round) {
        file.keepBest(plain(scratch, bytes));
        for (int i = 0; i < 2; ++i) tape[i].keepBest(device(scratch, bytes, blockSizes[i]));
    }
    std::printf("%-22s write %8.1f MB/s   read %8.1f MB/s\n", "plain file", file.write, file.read);
    for (int i = 0; i < 2; ++i) {
        const double wr = tape[i].write / file.write, rr = tape[i].read / file.read;
        const char* goal = blockSizes[i] != 65536 ? "" : wr >= 0.7 && rr >= 0.7 ? "   goal 0.7 met" : "   goal 0.7 NOT met";
        std::printf("%-22s write %8.1f MB/s   read %8.1f MB/s   ratio write %.2f read %.2f%s\n",
                    (std::string("device, ") + std::to_string(blockSizes[i]) + " blocks").c_str(), tape[i].write,
                    tape[i].read, wr, rr, goal);
    }
    std::filesystem::remove_all(scratch);
    return 0;
}
