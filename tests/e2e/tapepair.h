// The target of tests/e2e/pair.sh as a storage server with tape: its
// simulated library, the modified-object manager's intervals lowered so
// that a file left alone for a few seconds is committed and queued for
// tape, and what the target's catalog holds of the source's files, as
// cm\CatalogDump writes it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/pair.h"
#include "tests/support/medialib.h"

namespace e2e {

// One drive and three 16 MiB tapes.
inline std::string tapeLibrary() {
    krtest::MediaLibrary l;
    l.slots = 4;
    l.drives = 1;
    l.tapes = {0, 1, 2};
    l.tapeKB = 16384;
    return l.ini();
}

// A file quiet for two seconds is committed and goes to tape.
constexpr const char* kTapeSettings =
    "[ModifiedObjectManager]\nThreadDelayInterval=500\nModificationCheckInterval=1000\nDefaultCommitInterval=2000\n";

// An instance of an object as the catalog dump's data file gives it.
struct Instance {
    uint32_t Catalog = 0, Record = 0;  // the object's catalog id
    uint32_t Stamp = 0;
    bool Deleted = false;
    uint32_t Size = 0;
    uint32_t Cache = 0;   // the disk-cache slot, 0 for none
    uint32_t Online = 0;  // the tape id of an on-line tape copy, 0 for none
};

// The catalog of the pair's target dumped (cm\CatalogDump) into files of
// its root: each object's instances, newest first, by its path below the
// source's C:\prot ("sub\name"). What the dump held in `shown`.
inline std::map<std::string, std::vector<Instance>> catalogDump(Pair& pair, std::string* shown = nullptr) {
    static int dumps = 0;
    const std::string file = pair.env("DST_ROOT") + "/catalog" + std::to_string(++dumps);
    pair.dst->type("cm\\CatalogDump \"" + file + "\"", 30000);
    const std::string paths = readAll(file + ".Path"), data = readAll(file + ".Data");
    std::remove((file + ".Path").c_str());
    std::remove((file + ".Data").c_str());
    if (shown) *shown = paths + data;
    // Catalog;Record;Path and Catalog;Record;Time;Directory;Deleted;Size;Cache;Online;Offsite
    const auto fields = [](const std::string& line) {
        std::vector<std::string> f;
        std::istringstream in(line);
        for (std::string x; std::getline(in, x, ';');) f.push_back(x);
        return f;
    };
    std::map<std::string, std::string> names;  // "catalog;record" to the name
    std::istringstream pathLines(paths);
    const std::string below = "\\prot\\";
    for (std::string line; std::getline(pathLines, line);) {
        const std::vector<std::string> f = fields(line);
        const size_t at = f.size() == 3 ? f[2].find(below) : std::string::npos;
        if (at != std::string::npos) names[f[0] + ";" + f[1]] = f[2].substr(at + below.size());
    }
    std::map<std::string, std::vector<Instance>> all;
    std::istringstream dataLines(data);
    for (std::string line; std::getline(dataLines, line);) {
        const std::vector<std::string> f = fields(line);
        if (f.size() != 9 || !names.count(f[0] + ";" + f[1])) continue;
        Instance i;
        i.Catalog = static_cast<uint32_t>(std::strtoul(f[0].c_str(), nullptr, 10));
        i.Record = static_cast<uint32_t>(std::strtoul(f[1].c_str(), nullptr, 10));
        i.Stamp = static_cast<uint32_t>(std::strtoul(f[2].c_str(), nullptr, 10));
        i.Deleted = f[4] == "D";
        i.Size = static_cast<uint32_t>(std::strtoul(f[5].c_str(), nullptr, 10));
        i.Cache = static_cast<uint32_t>(std::strtoul(f[6].c_str(), nullptr, 16));
        i.Online = static_cast<uint32_t>(std::strtoul(f[7].c_str(), nullptr, 10));
        all[names[f[0] + ";" + f[1]]].push_back(i);
    }
    return all;
}

// How many of the file's instances have an on-line tape copy.
inline size_t onTape(const std::vector<Instance>& instances) {
    size_t n = 0;
    for (const Instance& i : instances) n += i.Online != 0;
    return n;
}

}  // namespace e2e
