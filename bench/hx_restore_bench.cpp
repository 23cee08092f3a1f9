// Restores from the Holdfast disk cache over the file-transfer channel on
// loopback into a scratch folder (the restore manager, the store's restore
// slots and this server's own restore path, in one process), against
// `cp -a` of the same cache files into another folder of the same disk in
// the same run. Two sets: 1 GiB in 256 files and 10,000 files of 4 KiB
// (--smoke: 64 MiB in 16 files and 1,000 files). Every restored file is
// checked; the lines give MiB/s, files/s and the ratio to `cp -a` with its
// goal.
#include <sys/mman.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "service/dc/dc.h"
#include "service/rm/rmhx_test_env.h"

namespace {

bool smoke = false;

struct Set {
    const char* name;
    size_t files;
    size_t size;  // bytes per file
    double goal;  // the least share of cp -a's speed
};

// The content of file `i`: its own pattern, so a mixed-up file shows.
std::string content(size_t i, size_t size) {
    std::string data(size, '\0');
    uint64_t x = 0x9E3779B97F4A7C15ull * (i + 1);
    for (size_t at = 0; at < size; at += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(data.data() + at, &x, std::min<size_t>(8, size - at));
    }
    return data;
}

std::u16string objectPath(size_t i) {
    return u"\\\\SRV\\C:\\Data\\d" + kr::u16(std::to_string(i / 500)) + u"\\f" + kr::u16(std::to_string(i));
}
std::string restoredPath(const std::string& root, size_t i) {
    return root + "/restored/Restored/Data/d" + std::to_string(i / 500) + "/f" + std::to_string(i);
}

// This machine may hand memory that stayed free for a couple of seconds
// back to its host (a balloon's free page reporting); the next write into
// such memory faults on the host, and a GiB written into new page-cache
// pages then costs about a second instead of a tenth. Whichever side runs
// second would find cold the memory the first left, so each side begins
// right after the bench has touched and freed more memory than it writes.
void memoryWarm(size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p != MAP_FAILED) ::munmap(p, bytes);
}

double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

class HxRestoreBench : public HxRestoreToFiles {
protected:
    Placement placement() const override { return {"bench", u"T:\\Restored", 0x10, u'C', "Restored/Data/", true}; }

    void measure(const Set& set) {
        for (size_t i = 0; i < set.files; ++i) file(objectPath(i).c_str(), content(i, set.size));
        const double mib = double(set.files) * double(set.size) / (1024.0 * 1024.0);

        // cp -a of the cache files into another folder of the same disk.
        const std::string cache = kr::fs::toOs(dcCachePathGet());
        const std::string copy = root() + "/cp-copy";
        const std::string command = "cp -a '" + cache + "' '" + copy + "'";
        const size_t warm = set.files * set.size * 2;
        memoryWarm(warm);
        auto t = std::chrono::steady_clock::now();
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const double cpSeconds = secondsSince(t);

        memoryWarm(warm);
        t = std::chrono::steady_clock::now();
        ASSERT_TRUE(run(3600));
        // The restore's end crosses after its objects, which are placed by
        // then; the wait only covers a receiver still finishing.
        size_t present = 0;
        for (int round = 0; round < 6000 && present < set.files; ++round) {
            for (; present < set.files; ++present) {
                struct stat st{};
                const std::string path = restoredPath(root(), present);
                if (::stat(path.c_str(), &st) != 0 || uint64_t(st.st_size) != set.size) break;
            }
            if (present < set.files) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const double restoreSeconds = secondsSince(t);
        ASSERT_EQ(present, set.files) << "restored files";

        size_t wrong = 0;
        for (size_t i = 0; i < set.files; ++i)
            if (krtest::readFile(restoredPath(root(), i)) != content(i, set.size)) ++wrong;
        EXPECT_EQ(wrong, 0u) << "restored files that differ from their cached data";
        {
            std::lock_guard e(errorsMutex);
            EXPECT_TRUE(errors.empty()) << "the restore reported errors";
        }

        const double ratio = cpSeconds / restoreSeconds;
        std::printf("hx_restore_bench %s: %zu files of %zu bytes (%.1f MiB)\n", set.name, set.files, set.size, mib);
        std::printf("  restore  %8.1f MiB/s %9.0f files/s (%.2f s)\n", mib / restoreSeconds,
                    double(set.files) / restoreSeconds, restoreSeconds);
        std::printf("  cp -a    %8.1f MiB/s %9.0f files/s (%.2f s)\n", mib / cpSeconds, double(set.files) / cpSeconds,
                    cpSeconds);
        std::printf("  ratio    %.2f of cp -a (goal >= %.1f): %s\n", ratio, set.goal,
                    ratio >= set.goal ? "met" : "NOT met");
        std::fflush(stdout);
    }
};

TEST_F(HxRestoreBench, LargeFiles) {
    measure(smoke ? Set{"large", 16, 4u << 20, 0.5} : Set{"large", 256, 4u << 20, 0.5});
}

TEST_F(HxRestoreBench, SmallFiles) {
    measure(smoke ? Set{"small", 1000, 4096, 0.2} : Set{"small", 10000, 4096, 0.2});
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--smoke") == 0) smoke = true;
    return RUN_ALL_TESTS();
}
