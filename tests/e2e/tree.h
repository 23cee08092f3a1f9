// Trees of files for the two-server test and benchmark: seeded trees, and
// the comparison of a replica with its source (names, types, sizes, bytes,
// permission bits).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace e2etree {

namespace fs = std::filesystem;

// `size` bytes of a seeded sequence.
inline std::string randomBytes(size_t size, uint64_t seed) {
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

inline void put(const fs::path& file, uint64_t size, std::mt19937_64& random) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::string block(64 * 1024, 0);
    for (uint64_t done = 0; done < size;) {
        for (auto& c : block) c = static_cast<char>(random());
        const uint64_t n = std::min<uint64_t>(block.size(), size - done);
        out.write(block.data(), static_cast<std::streamsize>(n));
        done += n;
    }
}

// About 300 files over nested folders, with the sizes around the transfer
// pieces' boundaries and names that need care on the way: blanks,
// non-ASCII letters, ':' and '\'.
inline void seedRoad(const fs::path& top) {
    std::mt19937_64 random(7);
    const uint64_t sizes[] = {0, 1, 65535, 65536, 65537, 3 * 1024 * 1024 + 7};
    const char* names[] = {"plain", "with blanks", "ünïcødé", "colon:name", "back\\slash"};
    int n = 0;
    for (int d = 0; d < 6; ++d) {
        fs::path folder = top / ("folder " + std::to_string(d)) / ("nested" + std::to_string(d % 3));
        fs::create_directories(folder);
        for (int f = 0; f < 50; ++f, ++n) {
            const uint64_t size = f < 6 ? sizes[f] : 100 + random() % 8000;
            if (size > 65537 && d > 0) continue;  // one large file is enough
            put(folder / (std::string(names[f % 5]) + " " + std::to_string(f)), size, random);
        }
    }
}

// `count` files of 512 B to 4 KiB, 100 a folder.
inline void seedUniform(const fs::path& top, int count, uint64_t seed) {
    std::mt19937_64 random(seed);
    for (int i = 0; i < count; ++i) {
        const fs::path folder = top / ("d" + std::to_string(i / 100));
        if (i % 100 == 0) fs::create_directories(folder);
        put(folder / ("f" + std::to_string(i)), 512 + random() % (4096 - 512 + 1), random);
    }
}

// `count` files of 1 to 4 KiB, 100 a folder ("dN/fI"), each file's size
// and bytes a function of the seed and its number alone: the tree is made
// on several threads with plain system calls, made again the same for a
// peer, and a copy is checked against it without reading the original
// (which may sit behind a slow mount).
class SmallFiles {
public:
    SmallFiles(int count, uint64_t seed) : count_(count), seed_(seed) {}
    int count() const { return count_; }
    static fs::path name(int i) { return fs::path("d" + std::to_string(i / kPerFolder)) / ("f" + std::to_string(i)); }
    std::string bytes(int i) const {
        uint64_t state = seed_ * 0x100000001b3ULL ^ static_cast<uint64_t>(i);
        std::string out(1024 + next(state) % (4096 - 1024 + 1), '\0');
        for (size_t at = 0; at < out.size(); at += 8) {
            const uint64_t word = next(state);
            std::memcpy(out.data() + at, &word, std::min<size_t>(8, out.size() - at));
        }
        return out;
    }
    // Makes the tree below `top` (made if missing): "" or what failed.
    std::string make(const fs::path& top) const {
        std::error_code ec;
        fs::create_directories(top, ec);
        if (ec) return top.string() + ": " + ec.message();
        return eachFolder([&](int folder, std::string& failed) {
            const fs::path dir = top / ("d" + std::to_string(folder));
            if (::mkdir(dir.c_str(), 0755) != 0) return void(failed = dir.string() + ": " + std::strerror(errno));
            for (int i = folder * kPerFolder; i < std::min(count_, (folder + 1) * kPerFolder); ++i) {
                const fs::path file = top / name(i);
                const std::string data = bytes(i);
                const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                const bool written = fd >= 0 && ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
                if (fd >= 0) ::close(fd);
                if (!written) return void(failed = file.string() + ": " + std::strerror(errno));
            }
        });
    }
    // "" when `copy` holds exactly the tree (names, types, modes 0755 and
    // 0644, sizes, bytes), else the first difference found.
    std::string differences(const fs::path& copy) const {
        if (const std::string extra = onlyIn(copy, folders(), "d"); !extra.empty()) return extra;
        return eachFolder([&](int folder, std::string& differs) {
            const fs::path dir = copy / ("d" + std::to_string(folder));
            const int first = folder * kPerFolder, end = std::min(count_, first + kPerFolder);
            struct stat st{};
            if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 07777) != 0755)
                return void(differs = "missing, or not a folder of mode 0755: " + dir.string());
            if (const std::string extra = onlyIn(dir, end - first, ""); !extra.empty()) return void(differs = extra);
            for (int i = first; i < end; ++i) {
                const fs::path file = copy / name(i);
                if (::lstat(file.c_str(), &st) != 0) return void(differs = "missing: " + file.string());
                if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0644)
                    return void(differs = "type or mode differs: " + file.string());
                std::ifstream in(file, std::ios::binary);
                const std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                if (held != bytes(i)) return void(differs = "content differs: " + file.string());
            }
        });
    }
    // Removes a tree of many files (any tree: a copy may hold more), its
    // folders on several threads.
    static void remove(const fs::path& top) {
        std::vector<fs::path> subfolders;
        std::error_code ec;
        for (auto it = fs::directory_iterator(top, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            subfolders.push_back(it->path());
        std::atomic<size_t> next{0};
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < threadCount(); ++t)
            threads.emplace_back([&] {
                for (size_t i; (i = next++) < subfolders.size();) {
                    std::error_code ignored;
                    fs::remove_all(subfolders[i], ignored);
                }
            });
        for (auto& t : threads) t.join();
        fs::remove_all(top, ec);
    }

private:
    static constexpr int kPerFolder = 100;
    static uint64_t next(uint64_t& state) {
        uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    static unsigned threadCount() { return std::max(1u, std::min(8u, std::thread::hardware_concurrency())); }
    int folders() const { return (count_ + kPerFolder - 1) / kPerFolder; }
    // Runs `work` on every folder's number, on several threads; the first
    // failure it reported ("" when none).
    std::string eachFolder(const std::function<void(int, std::string&)>& work) const {
        std::atomic<int> next{0};
        std::atomic<bool> failed{false};
        std::string first;
        std::mutex lock;
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < threadCount(); ++t)
            threads.emplace_back([&] {
                for (int folder; !failed && (folder = next++) < folders();) {
                    std::string said;
                    work(folder, said);
                    if (said.empty()) continue;
                    std::lock_guard<std::mutex> held(lock);
                    if (!failed.exchange(true)) first = said;
                }
            });
        for (auto& t : threads) t.join();
        return first;
    }
    // "" when `dir` holds exactly `expected` entries named with `prefix`
    // (the names themselves are checked by looking each up), else why not.
    static std::string onlyIn(const fs::path& dir, int expected, const std::string& prefix) {
        int seen = 0;
        std::error_code ec;
        for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const std::string entry = it->path().filename().string();
            if (entry.rfind(prefix, 0) != 0) return "extra: " + it->path().string();
            ++seen;
        }
        if (ec) return "cannot list " + dir.string() + ": " + ec.message();
        return seen == expected ? ""
                                : dir.string() + " holds " + std::to_string(seen) + " entries, not " +
                                      std::to_string(expected);
    }

    int count_;
    uint64_t seed_;
};

inline bool sameBytes(const fs::path& a, const fs::path& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> bx(1 << 16), by(1 << 16);
    while (x && y) {
        x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
        y.read(by.data(), static_cast<std::streamsize>(by.size()));
        if (x.gcount() != y.gcount() || !std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin())) return false;
    }
    return !x && !y;
}

// "" when `replica` equals `source`, else the first differences found.
inline std::string differences(const fs::path& source, const fs::path& replica) {
    std::ostringstream out;
    std::set<std::string> a, b;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(source, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        a.insert(fs::relative(it->path(), source).string());
    if (ec) return "cannot list " + source.string() + ": " + ec.message();
    for (auto it = fs::recursive_directory_iterator(replica, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        b.insert(fs::relative(it->path(), replica).string());
    if (ec) return "cannot list " + replica.string() + ": " + ec.message();
    int shown = 0;
    for (const auto& name : a)
        if (!b.count(name) && shown++ < 5) out << "missing on the replica: " << name << "\n";
    for (const auto& name : b)
        if (!a.count(name) && shown++ < 5) out << "extra on the replica: " << name << "\n";
    for (const auto& name : a) {
        if (!b.count(name) || shown >= 5) continue;
        struct stat x{}, y{};
        if (::lstat((source / name).c_str(), &x) != 0 || ::lstat((replica / name).c_str(), &y) != 0) continue;
        if ((x.st_mode & S_IFMT) != (y.st_mode & S_IFMT)) {
            out << "type differs: " << name << "\n";
            ++shown;
        } else if ((x.st_mode & 07777) != (y.st_mode & 07777)) {
            out << "mode differs: " << name << "\n";
            ++shown;
        } else if (S_ISREG(x.st_mode) && (x.st_size != y.st_size || !sameBytes(source / name, replica / name))) {
            out << "content differs: " << name << " (" << x.st_size << " / " << y.st_size << " bytes)\n";
            ++shown;
        }
    }
    return out.str();
}

}  // namespace e2etree
