// One writer process of the synchronization-under-writers test and its
// benchmark-sized run (sync_writers_test): until the stop file exists (or
// a bounded number of rounds has passed) it writes, truncates, renames
// and deletes files of a folder of its own, appends a few bytes to files
// of the seeded tree and renames them to NAMEr and back, and (writer 0)
// patches bytes at scattered offsets of the large files.
//
//   sync_writer ROOT INDEX WRITERS FOLDERS FILES LARGE STOP ROUNDS_FILE
//
// ROOT: the protected folder, seeded with dFOLDER/fFILE and LARGE files
// big0 ... (see sync_writers_test); its rounds are written to ROUNDS_FILE
// when it ends.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

bool exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

void put(const std::string& path, size_t size, char c) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string bytes(size, c);
    (void)!::write(fd, bytes.data(), bytes.size());
    ::close(fd);
}

// A few bytes at the end of an existing file (none made when it is gone).
void append(const std::string& path, int round) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    char bytes[16];
    std::snprintf(bytes, sizeof bytes, "+%07d", round % 10000000);
    (void)!::write(fd, bytes, 8);
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 9) {
        std::fprintf(stderr, "usage: sync_writer ROOT INDEX WRITERS FOLDERS FILES LARGE STOP ROUNDS_FILE\n");
        return 2;
    }
    const std::string root = argv[1], stop = argv[7];
    const int w = std::atoi(argv[2]), writers = std::atoi(argv[3]), folders = std::atoi(argv[4]),
              files = std::atoi(argv[5]), large = std::atoi(argv[6]);
    if (writers <= 0 || folders <= 0 || files <= 0) return 2;
    const std::string own = root + "/w" + std::to_string(w);
    ::mkdir(own.c_str(), 0755);
    // The seeded files this writer touches: every WRITERS-th of them, so
    // that no two writers rename the same one.
    const int total = folders * files, mine = (total - w + writers - 1) / writers;
    int round = 0;
    // Bounded: a writer whose stop never comes ends by itself.
    for (; round < 200000 && !exists(stop); ++round) {
        const std::string f = own + "/f" + std::to_string(round % 10), g = own + "/g" + std::to_string(round % 10);
        put(f, 300 + 97 * (round % 40), static_cast<char>('A' + (w + round) % 26));
        if (round % 3 == 0) (void)::truncate(f.c_str(), 100);
        if (round % 4 == 0) (void)::rename(f.c_str(), g.c_str());
        if (round % 5 == 0) (void)::unlink((own + "/g" + std::to_string((round + 3) % 10)).c_str());
        if (mine > 0) {
            // Most rounds go to a few files of its share, spread over the
            // tree, which are away under NAMEr for a moment now and then;
            // the others get an append now and then.
            const int hot = std::min(mine, 6);
            const int k = round % 4 == 3 ? (round * 7) % mine : ((round / 4) % hot) * (mine / hot);
            const int n = w + writers * k;
            const std::string seeded = root + "/d" + std::to_string(n / files) + "/f" + std::to_string(n % files);
            append(seeded, round);
            if (round % 4 != 3 && ::rename(seeded.c_str(), (seeded + "r").c_str()) == 0) {
                append(seeded + "r", round);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                (void)::rename((seeded + "r").c_str(), seeded.c_str());
            }
        }
        if (w == 0 && large > 0 && round % 3 == 0) {
            const std::string big = root + "/big" + std::to_string(round % large);
            const int fd = ::open(big.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0) {
                struct stat st{};
                if (::fstat(fd, &st) == 0 && st.st_size > 16) {
                    char bytes[16];
                    std::snprintf(bytes, sizeof bytes, "patch%07d", round % 10000000);
                    const off_t at = static_cast<off_t>((uint64_t{static_cast<unsigned>(round)} * 2654435761u) %
                                                        static_cast<uint64_t>(st.st_size - 16));
                    (void)!::pwrite(fd, bytes, 12, at);
                }
                ::close(fd);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    std::ofstream(argv[8]) << round << "\n";
    return 0;
}
