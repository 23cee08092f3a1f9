// The dataset stream against a plain copy of the same files, in one run.
//
//   pmdr_dss_bench [--mib N] [--smoke]
//
// N MiB of dataset files (512 by default; --smoke 32): three quarters in
// three large files, the rest in files of 32 KiB. The stream side runs the
// writer over the folder in 64 KiB windows and hands each window straight
// to the reader, which restores into a folder of its own (staging folder,
// moved into place at the end record). The peer reads each file in 64 KiB
// pieces and writes it to a folder of its own. Both sides start with an
// empty destination and the sources in the page cache; each runs twice
// and keeps its better time. Prints both rates and, last, their ratio
// with whether it meets the goal (at least 0.7).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/pi/pie.h"
#include "platform/fs/krfs.h"
#include "service/ms/ae/msae.h"
#include "service/ms/q/msq.h"
#include "service/pm/dr/pmdrdss.h"

namespace {

namespace fs = std::filesystem;
constexpr uint32_t kWindow = 64 * 1024;
constexpr uint64_t kSmall = 32 * 1024;

std::u16string source;
const char16_t* windowStart() { return source.c_str(); }
void windowComplete() {}

void fileMake(const std::string& path, uint64_t size, uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<uint64_t> block(kWindow / 8);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    for (uint64_t done = 0; done < size;) {
        for (auto& w : block) w = random();
        const size_t n = size_t(std::min<uint64_t>(kWindow, size - done));
        if (::write(fd, block.data(), n) != ssize_t(n)) throw std::runtime_error("cannot write " + path);
        done += n;
    }
    ::close(fd);
}

void emptied(const std::string& dir) {
    fs::remove_all(dir);
    fs::create_directories(dir);
}

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double copyRun(const std::string& from, const std::string& to) {
    emptied(to);
    std::vector<uint8_t> buffer(kWindow);
    const auto start = std::chrono::steady_clock::now();
    for (const auto& e : fs::directory_iterator(from)) {
        const int in = ::open(e.path().c_str(), O_RDONLY);
        const int out = ::open((to + "/" + e.path().filename().string()).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0) throw std::runtime_error("copy: cannot open " + e.path().string());
        for (ssize_t n; (n = ::read(in, buffer.data(), buffer.size())) > 0;)
            if (::write(out, buffer.data(), size_t(n)) != n) throw std::runtime_error("copy: cannot write");
        ::close(in);
        ::close(out);
    }
    return seconds(start);
}

double streamRun(const std::string& from, const std::string& to) {
    emptied(to);
    source = kr::fs::fromOs(from);
    const std::u16string target = kr::fs::fromOs(to);
    const __pmdrDSWindow window{windowStart, windowComplete};
    std::vector<uint8_t> buffer(kWindow);
    msObjectData w{}, r{};
    uint32_t failed = 0, readerAction = 0;
    const auto start = std::chrono::steady_clock::now();
    TRY {
        for (uint32_t action = msObjActionMoreData; action != msObjActionComplete;) {
            uint32_t status = 0;
            w.Buffer = buffer.data();
            w.BytesAvail = kWindow;
            __pmdrDSProtect(window, &w, &status, &action, nullptr);
            r.Buffer = buffer.data();
            r.BytesAvail = w.BytesUsed;
            __pmdrDSRestore(target.c_str(), &r, &status, &readerAction, nullptr);
        }
    } CATCH {
        failed = CATCH_CODE;
    } END
    const double s = seconds(start);
    if (failed || readerAction != msObjActionComplete) throw std::runtime_error("stream: the copy did not restore");
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t mib = 512;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--smoke") {
            mib = 32;
        } else if (a == "--mib" && i + 1 < argc) {
            mib = std::stoull(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: pmdr_dss_bench [--mib N] [--smoke]\n");
            return 2;
        }
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string base = std::string(tmp && *tmp ? tmp : "/var/tmp") + "/pmdr_dss_bench-XXXXXX";
    if (!mkdtemp(base.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    try {
        const uint64_t total = mib << 20, large = total / 4, smalls = (total - 3 * large) / kSmall;
        const std::string src = base + "/src";
        fs::create_directories(src);
        for (int i = 0; i < 3; ++i) fileMake(src + "/LARGE" + std::to_string(i) + ".DAT", large, i);
        for (uint64_t i = 0; i < smalls; ++i) fileMake(src + "/S" + std::to_string(i) + ".DAT", kSmall, 100 + i);
        std::printf("pmdr_dss_bench: %llu MiB in 3 files of %llu MiB and %llu of 32 KiB, 64 KiB windows\n",
                    (unsigned long long)mib, (unsigned long long)(large >> 20), (unsigned long long)smalls);
        double copy = 1e30, stream = 1e30;
        for (int round = 0; round < 2; ++round) {
            stream = std::min(stream, streamRun(src, base + "/out"));
            copy = std::min(copy, copyRun(src, base + "/copy"));
        }
        fs::remove_all(base);
        const double bytes = double(3 * large + smalls * kSmall) / (1 << 20);
        std::printf("dataset stream (writer, then reader): %.0f MiB/s\n", bytes / stream);
        std::printf("read-and-write copy:                  %.0f MiB/s\n", bytes / copy);
        const double ratio = copy / stream;
        std::printf("ratio stream/copy: %.3f (goal at least 0.7): goal %s\n", ratio, ratio >= 0.7 ? "met" : "NOT met");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pmdr_dss_bench: %s\n", e.what());
        fs::remove_all(base);
        return 1;
    }
    return 0;
}
