// The catalog against SQLite on one workload.
//
//   cm_bench [--files N] [--folders F] [--smoke] [-d folder]
//
// The workload (default 100,000 files in 1,000 folders): every file
// created with one version (a properties item and a storage-location
// item), 100 files per transaction; every path resolved; every folder
// listed; a second version added to every file, 100 per transaction.
//
// The catalog runs it in one volume catalog through cmCatalogIDGet,
// cmObjectInstanceAdd and catalog scans, each batch in a catalog
// transaction; SQLite (WAL, synchronous NORMAL) holds a table of
// (parent, name) -> id and a table of versions, each batch one SQL
// transaction. Neither syncs every batch: at the end of each writing phase
// both are made durable (a commit of the record database's journal, a WAL
// checkpoint), inside the phase's time.
//
// Printed: each phase's rate for both and the ratio catalog / SQLite
// (above 1: the catalog is faster). Goals: resolve and list at least 0.5,
// second version at least 0.5, creation at least 0.25; each phase says
// whether its ratio meets its goal. Then each phase's
// processor time for both (the whole process, all its threads) and their
// ratio: on a loaded machine the wall-clock ratios swing with the other
// work, these do not. --smoke runs 2,000 files in 20 folders. A failed
// run says what its error carries and keeps its folder, with the log of
// the catalog's screen.
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pici.h"
#include "base/pi/pilib.h"
#include "platform/root/krroot.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"
#include "service/cm/cm.h"
#include "service/ds/dm/dsdm.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Workload {
    uint32_t files = 100000;
    uint32_t folders = 1000;
    uint32_t batch = 100;
    std::string folderName(uint32_t f) const { return "dir" + std::to_string(f); }
    std::string fileName(uint32_t i) const { return "file" + std::to_string(i) + ".dat"; }
    uint32_t folderOf(uint32_t i) const { return i % folders; }
};

// Wall-clock seconds of each phase, and the processor seconds of the
// whole process (every thread: the record database's flush thread too).
struct Time {
    double wall = 0, cpu = 0;
};
struct Phases {
    Time create, resolve, list, second;
};

std::vector<uint8_t> properties(uint32_t i) {
    std::vector<uint8_t> p(56, 0);
    std::memcpy(p.data() + 48, &i, 4);
    return p;
}
std::vector<uint8_t> location(uint32_t i) {
    std::vector<uint8_t> l(16, 0);
    l[0] = 2;
    std::memcpy(l.data() + 4, &i, 4);
    return l;
}

double processorSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

template <class F>
Time timed(F f) {
    const auto start = Clock::now();
    const double cpu = processorSeconds();
    f();
    return {std::chrono::duration<double>(Clock::now() - start).count(), processorSeconds() - cpu};
}

// --- The catalog ---------------------------------------------------------------------------

void check(uint32_t code, const char* what) {
    if (code) throw std::runtime_error(std::string(what) + kr::toOs(kr::format(u" failed 0x%x", code)));
}

template <class F>
void guarded(const char* what, F f) {
    uint32_t code = 0;
    TRY {
        f();
    } CATCH {
        code = CATCH_CODE;
        // What the error carries (the record's ID, the failing call's
        // site): a rare failure tells more than its code.
        gseaFileInfoDump(code, nullptr, stderr);
    } END
    check(code, what);
}

Phases catalogRun(const Workload& w, const std::string& dir) {
    std::filesystem::create_directories(dir + "/etc");
    setenv("KR_ROOT", dir.c_str(), 1);
    kr::rootSet(dir);
    // No terminal watches a run, and the default console port may be
    // another program's.
    piciServerWantedSet(FALSE);
    if (LIBBaseInit() != TRUE) throw std::runtime_error("LIBBaseInit failed");
    Phases ph;
    guarded("catalog run", [&] {
        dsdmInitialize();
        cmInitialize();
        // The catalog reports what went wrong underneath a failed change
        // on its screen only: kept beside the data.
        const std::u16string screenLog = kr::fromOs(dir + "/catalog-screen.log");
        piciLogStart(cmScreenGet(), screenLog.c_str(), FALSE);
        __cmHandle h = cmCatalogHandleOpen();
        const __cmCatalogID volume = cmCatalogIDGet(h, {}, u"volume", cmIDGetTypeCreateDataset);
        auto path = [&](uint32_t i) {
            return kr::fromOs(w.folderName(w.folderOf(i)) + "\\" + w.fileName(i));
        };
        auto durable = [] {
            dsdmProtectStart();
            dsdmProtectComplete();
        };
        std::vector<__cmCatalogID> ids(w.files);
        auto versionAdd = [&](uint32_t i, uint32_t stamp) {
            std::vector<uint8_t> p = properties(i), l = location(i);
            const cmObjectDataItem persistent[] = {{cmObjectDataTypeVmProperties, uint32_t(p.size()), p.data()}, {}};
            const cmObjectDataItem instance[] = {{cmObjectDataTypeVmStorageLocation, uint32_t(l.size()), l.data()}, {}};
            cmObjectInstanceAdd(h, ids[i].CatalogNumber, ids[i].RecordNumber, stamp, FALSE, persistent, instance,
                                FALSE);
        };
        ph.create = timed([&] {
            for (uint32_t i = 0; i < w.files; i += w.batch) {
                const uint32_t token = cmCatalogTransactionBegin();
                for (uint32_t k = i; k < std::min(w.files, i + w.batch); ++k) {
                    ids[k] = cmCatalogIDGet(h, volume, path(k).c_str(), cmIDGetTypeCreateObject);
                    versionAdd(k, 1000000);
                }
                cmCatalogTransactionEnd(token);
            }
            durable();
        });
        ph.resolve = timed([&] {
            for (uint32_t i = 0; i < w.files; ++i)
                if (!(cmCatalogIDGet(h, volume, path(i).c_str(), cmIDGetTypeExistingObject) == ids[i]))
                    throw std::runtime_error("resolved to another id");
        });
        uint64_t listed = 0;
        ph.list = timed([&] {
            for (uint32_t f = 0; f < w.folders; ++f) {
                const __cmCatalogID folder =
                    cmCatalogIDGet(h, volume, kr::fromOs(w.folderName(f)).c_str(), cmIDGetTypeExistingObject);
                __cmCatalogScanHandle s =
                    cmCatalogScanOpen(h, folder.CatalogNumber, folder.RecordNumber, nullptr, cmStampLatest, 0);
                __cmCatalogID id;
                while (cmCatalogScanNext(s, &id, nullptr, nullptr)) ++listed;
                cmCatalogScanClose(s);
            }
        });
        if (listed != w.files) throw std::runtime_error("the catalog listed " + std::to_string(listed));
        ph.second = timed([&] {
            for (uint32_t i = 0; i < w.files; i += w.batch) {
                const uint32_t token = cmCatalogTransactionBegin();
                for (uint32_t k = i; k < std::min(w.files, i + w.batch); ++k) versionAdd(k, 2000000);
                cmCatalogTransactionEnd(token);
            }
            durable();
        });
        cmCatalogHandleClose(h);
        cmDeinitialize();
        dsdmDeinitialize();
    });
    LIBBaseDeinit();
    return ph;
}

// --- SQLite -------------------------------------------------------------------------------------

struct Sql {
    sqlite3* db = nullptr;
    void exec(const char* s) {
        char* error = nullptr;
        if (sqlite3_exec(db, s, nullptr, nullptr, &error) != SQLITE_OK) {
            std::string e = error ? error : "?";
            sqlite3_free(error);
            throw std::runtime_error("sqlite: " + e);
        }
    }
    sqlite3_stmt* prepare(const char* s) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, s, -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
        return st;
    }
};

int64_t step(sqlite3_stmt* st) {
    const int rc = sqlite3_step(st);
    int64_t v = rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw std::runtime_error("sqlite step");
    sqlite3_reset(st);
    return v;
}

Phases sqliteRun(const Workload& w, const std::string& dir) {
    Sql s;
    if (sqlite3_open((dir + "/catalog.db").c_str(), &s.db) != SQLITE_OK) throw std::runtime_error("sqlite open");
    s.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
    s.exec("CREATE TABLE names(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, name TEXT NOT NULL);"
           "CREATE UNIQUE INDEX byname ON names(parent, name);"
           "CREATE TABLE versions(id INTEGER NOT NULL, stamp INTEGER NOT NULL, props BLOB, loc BLOB,"
           " PRIMARY KEY(id, stamp)) WITHOUT ROWID;");
    sqlite3_stmt* find = s.prepare("SELECT id FROM names WHERE parent=? AND name=?");
    sqlite3_stmt* add = s.prepare("INSERT INTO names(parent, name) VALUES(?, ?)");
    sqlite3_stmt* version = s.prepare("INSERT INTO versions VALUES(?, ?, ?, ?)");
    sqlite3_stmt* children = s.prepare("SELECT id, name FROM names WHERE parent=? ORDER BY name");
    auto lookup = [&](int64_t parent, const std::string& name) {
        sqlite3_bind_int64(find, 1, parent);
        sqlite3_bind_text(find, 2, name.c_str(), int(name.size()), SQLITE_TRANSIENT);
        return step(find);
    };
    auto create = [&](int64_t parent, const std::string& name) {
        int64_t id = lookup(parent, name);
        if (id >= 0) return id;
        sqlite3_bind_int64(add, 1, parent);
        sqlite3_bind_text(add, 2, name.c_str(), int(name.size()), SQLITE_TRANSIENT);
        step(add);
        return int64_t(sqlite3_last_insert_rowid(s.db));
    };
    std::vector<int64_t> ids(w.files);
    auto versionAdd = [&](uint32_t i, int64_t stamp) {
        std::vector<uint8_t> p = properties(i), l = location(i);
        sqlite3_bind_int64(version, 1, ids[i]);
        sqlite3_bind_int64(version, 2, stamp);
        sqlite3_bind_blob(version, 3, p.data(), int(p.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(version, 4, l.data(), int(l.size()), SQLITE_TRANSIENT);
        step(version);
    };
    Phases ph;
    ph.create = timed([&] {
        for (uint32_t i = 0; i < w.files; i += w.batch) {
            s.exec("BEGIN");
            for (uint32_t k = i; k < std::min(w.files, i + w.batch); ++k) {
                const int64_t folder = create(0, w.folderName(w.folderOf(k)));
                ids[k] = create(folder, w.fileName(k));
                versionAdd(k, 1000000);
            }
            s.exec("COMMIT");
        }
        s.exec("PRAGMA wal_checkpoint(FULL)");
    });
    ph.resolve = timed([&] {
        for (uint32_t i = 0; i < w.files; i += w.batch) {
            s.exec("BEGIN");
            for (uint32_t k = i; k < std::min(w.files, i + w.batch); ++k)
                if (lookup(lookup(0, w.folderName(w.folderOf(k))), w.fileName(k)) != ids[k])
                    throw std::runtime_error("sqlite resolved to another id");
            s.exec("COMMIT");
        }
    });
    uint64_t listed = 0;
    ph.list = timed([&] {
        for (uint32_t f = 0; f < w.folders; ++f) {
            s.exec("BEGIN");
            sqlite3_bind_int64(children, 1, lookup(0, w.folderName(f)));
            while (sqlite3_step(children) == SQLITE_ROW) ++listed;
            sqlite3_reset(children);
            s.exec("COMMIT");
        }
    });
    if (listed != w.files) throw std::runtime_error("sqlite listed " + std::to_string(listed));
    ph.second = timed([&] {
        for (uint32_t i = 0; i < w.files; i += w.batch) {
            s.exec("BEGIN");
            for (uint32_t k = i; k < std::min(w.files, i + w.batch); ++k) versionAdd(k, 2000000);
            s.exec("COMMIT");
        }
        s.exec("PRAGMA wal_checkpoint(FULL)");
    });
    for (sqlite3_stmt* st : {find, add, version, children}) sqlite3_finalize(st);
    sqlite3_close(s.db);
    return ph;
}

}  // namespace

int main(int argc, char** argv) {
    Workload w;
    std::string base;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--smoke") {
            w.files = 2000;
            w.folders = 20;
        } else if (a == "--files" && i + 1 < argc) {
            w.files = uint32_t(std::stoul(argv[++i]));
        } else if (a == "--folders" && i + 1 < argc) {
            w.folders = uint32_t(std::stoul(argv[++i]));
        } else if (a == "-d" && i + 1 < argc) {
            base = argv[++i];
        } else {
            std::fprintf(stderr, "usage: cm_bench [--files N] [--folders F] [--smoke] [-d folder]\n");
            return 2;
        }
    }
    if (base.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        base = std::string(tmp && *tmp ? tmp : "/var/tmp") + "/cm_bench-XXXXXX";
        if (!mkdtemp(base.data())) {
            std::perror("mkdtemp");
            return 1;
        }
    }
    std::filesystem::create_directories(base + "/sqlite");
    try {
        std::printf("cm_bench: %u files in %u folders, %u per transaction, in %s\n", w.files, w.folders, w.batch,
                    base.c_str());
        const Phases sql = sqliteRun(w, base + "/sqlite");
        const Phases cat = catalogRun(w, base + "/catalog");
        struct Row {
            const char* name;
            Time catalog, sqlite;
            double ops, goal;
        };
        const Row rows[] = {{"create", cat.create, sql.create, double(w.files), 0.25},
                            {"resolve", cat.resolve, sql.resolve, double(w.files), 0.5},
                            {"list", cat.list, sql.list, double(w.folders), 0.5},
                            {"second version", cat.second, sql.second, double(w.files), 0.5}};
        std::printf("%-16s %14s %14s %8s %6s\n", "phase", "catalog /s", "sqlite /s", "ratio", "goal");
        for (const Row& r : rows) {
            const double ratio = r.sqlite.wall / r.catalog.wall;
            std::printf("%-16s %14.0f %14.0f %8.2f %6.2f  %s\n", r.name, r.ops / r.catalog.wall, r.ops / r.sqlite.wall,
                        ratio, r.goal, ratio >= r.goal ? "met" : "NOT met");
        }
        // On a loaded machine the wall-clock rates follow the scheduler;
        // the processor time follows each side's own work.
        std::printf("\n%-16s %14s %14s %8s\n", "processor time", "catalog s", "sqlite s", "ratio");
        for (const Row& r : rows)
            std::printf("%-16s %14.3f %14.3f %8.2f\n", r.name, r.catalog.cpu, r.sqlite.cpu,
                        r.catalog.cpu > 0 ? r.sqlite.cpu / r.catalog.cpu : 0.0);
    } catch (const std::exception& e) {
        // The data of a failed run stays for a look at what went wrong.
        std::fprintf(stderr, "cm_bench: %s (data kept in %s)\n", e.what(), base.c_str());
        return 1;
    }
    std::filesystem::remove_all(base);
    return 0;
}
