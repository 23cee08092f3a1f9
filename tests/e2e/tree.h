// Trees of files for the two-server test and benchmark: seeded trees, and
// the comparison of a replica with its source (names, types, sizes, bytes,
// permission bits).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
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
