// The record database against SQLite and LMDB on one workload.
//
//   dsdm_bench [-n records] [-c operations-per-commit] [-r rounds] [-d folder]
//              [--only names] [--keep] [--smoke]
//
// Every engine runs the same four timed phases on N records (default
// 20000), each record one 32-bit key and one 100-byte package: insert in
// key-scattered order, look every key up in random order, rewrite every
// package in another random order, then read everything once in storage
// order. After the phases each engine is closed and opened again (untimed)
// and every record is checked against its rewritten package, so a number
// is printed only for an engine that kept every record.
//
// Commit frequency. Writes are grouped in batches of C operations
// (default 100); each batch is one atomic unit, committed at its end:
//   - SQLite and LMDB: one write transaction per batch. LMDB syncs every
//     commit (its default); SQLite runs in WAL mode with synchronous FULL
//     (syncs every commit) and NORMAL (syncs at checkpoints only: a commit
//     survives a crash of the program, not of the machine).
//   - The record database has no commit call: its flush thread commits
//     the journal when no record is write-locked, no transaction session
//     is open and every changed record was written. Each batch runs inside
//     a transaction session (dsdmTransactionSessionBegin/End), so the
//     flush thread never commits half a batch, as with an SQL transaction.
//     "dsdm per batch" then opens and closes the protect window
//     (dsdmProtectStart/Complete) after every batch: the window is granted
//     only right after a commit, so when it returns the batch is durable,
//     commit for commit like LMDB and SQLite FULL.
//     "dsdm flush thread" leaves the commits to the flush thread as a
//     module does (default settings: a commit when the last one is older
//     than MaximumTimeBetweenTransactions or ForceCommitWriteBytes were
//     written since) and forces one
//     commit at the end of each writing phase, so its clock stops only
//     when the phase's work is durable. It commits less often than the
//     others: it shows what the design's group commit buys.
//   Reads take a read transaction per batch in SQLite and LMDB; the record
//   database reads without one.
//
// Each engine runs in a process of its own, whose peak resident memory
// (VmHWM) is printed beside its rates. With -r, every engine runs that
// many times, in turn, and each phase shows its median: on a busy machine
// one round says little. --only runs the engines whose names contain one
// of the comma-separated words (the first one run is the ratios' base).
//
// The data folder (default: a fresh folder in $TMPDIR or /var/tmp) should
// be on a disk, not tmpfs; its file system is printed. --smoke runs 500
// records, enough to prove that the bench still works.
#include <lmdb.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#ifdef KR_BENCH_DSDM
#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "base/pi/pilib.h"
#include "platform/root/krroot.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"
#include "service/ds/dm/dsdm.h"
#include "service/ds/dm/dsdm_host.h"
#include "service/im/imglobal.h"
#include "service/ws/wsreg.h"
#include "tests/support/freeport.h"
#endif

namespace {

constexpr uint32_t kPackageBytes = 100;
using Package = std::array<uint8_t, kPackageBytes>;

// The package of `key` in generation `gen` (0 inserted, 1 rewritten).
Package packageOf(uint32_t key, uint32_t gen) {
    Package p;
    uint64_t x = (uint64_t(key) << 1 | gen) * 0x9E3779B97F4A7C15ull;
    for (uint32_t i = 0; i < kPackageBytes; ++i) {
        if (i % 8 == 0) {
            x ^= x >> 31;
            x *= 0xBF58476D1CE4E5B9ull;
            x ^= x >> 29;
        }
        p[i] = uint8_t(x >> (8 * (i % 8)));
    }
    return p;
}

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// One engine: phases call these; batchEnd(true) makes the batch durable.
class Engine {
public:
    virtual ~Engine() = default;
    virtual const char* name() const = 0;
    virtual void open(const std::string& dir) = 0;  // creates the store on first use
    virtual void close() = 0;
    virtual void batchBegin(bool write) = 0;
    virtual void batchEnd(bool write) = 0;
    virtual void phaseEnd(bool /*write*/) {}
    virtual void insert(uint32_t key, const Package& p) = 0;
    virtual bool lookup(uint32_t key, const Package& expected) = 0;
    virtual void update(uint32_t key, const Package& p) = 0;
    // Visits every record; returns how many matched their rewritten package.
    virtual uint32_t scan() = 0;
    // Runs `f`, turning the engine's own errors into std::runtime_error.
    virtual void guarded(const std::function<void()>& f) { f(); }
};

// --- SQLite -------------------------------------------------------------------------
class SqliteEngine : public Engine {
public:
    explicit SqliteEngine(bool full) : full_(full) {}
    ~SqliteEngine() override { close(); }
    const char* name() const override { return full_ ? "sqlite WAL FULL" : "sqlite WAL NORMAL"; }

    void open(const std::string& dir) override {
        std::filesystem::create_directories(dir);
        if (sqlite3_open((dir + "/bench.db").c_str(), &db_) != SQLITE_OK) check(SQLITE_ERROR);
        exec("PRAGMA journal_mode=WAL");
        exec(full_ ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
        exec("CREATE TABLE IF NOT EXISTS r(k INTEGER PRIMARY KEY, v BLOB NOT NULL)");
        insert_ = prepare("INSERT INTO r(k, v) VALUES(?1, ?2)");
        lookup_ = prepare("SELECT v FROM r WHERE k = ?1");
        update_ = prepare("UPDATE r SET v = ?2 WHERE k = ?1");
        scan_ = prepare("SELECT k, v FROM r");
    }
    void close() override {
        for (sqlite3_stmt* s : {insert_, lookup_, update_, scan_}) sqlite3_finalize(s);
        insert_ = lookup_ = update_ = scan_ = nullptr;
        if (db_) sqlite3_close(db_);
        db_ = nullptr;
    }
    void batchBegin(bool write) override { exec(write ? "BEGIN IMMEDIATE" : "BEGIN"); }
    void batchEnd(bool) override { exec("COMMIT"); }
    void insert(uint32_t key, const Package& p) override { write(insert_, key, p); }
    void update(uint32_t key, const Package& p) override {
        write(update_, key, p);
        if (sqlite3_changes(db_) != 1) fail("update found no record");
    }
    bool lookup(uint32_t key, const Package& expected) override {
        sqlite3_bind_int64(lookup_, 1, key);
        bool same = sqlite3_step(lookup_) == SQLITE_ROW && matches(lookup_, 0, expected);
        sqlite3_reset(lookup_);
        return same;
    }
    uint32_t scan() override {
        uint32_t good = 0;
        exec("BEGIN");
        int rc;
        while ((rc = sqlite3_step(scan_)) == SQLITE_ROW)
            good += matches(scan_, 1, packageOf(uint32_t(sqlite3_column_int64(scan_, 0)), 1));
        sqlite3_reset(scan_);
        check(rc == SQLITE_DONE ? SQLITE_OK : rc);
        exec("COMMIT");
        return good;
    }

private:
    void check(int rc) {
        if (rc != SQLITE_OK && rc != SQLITE_DONE) fail(std::string("sqlite: ") + (db_ ? sqlite3_errmsg(db_) : "open"));
    }
    void exec(const char* sql) { check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr)); }
    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* s = nullptr;
        check(sqlite3_prepare_v2(db_, sql, -1, &s, nullptr));
        return s;
    }
    void write(sqlite3_stmt* s, uint32_t key, const Package& p) {
        sqlite3_bind_int64(s, 1, key);
        sqlite3_bind_blob(s, 2, p.data(), int(p.size()), SQLITE_STATIC);
        int rc = sqlite3_step(s);
        sqlite3_reset(s);
        check(rc);
    }
    static bool matches(sqlite3_stmt* s, int column, const Package& expected) {
        return sqlite3_column_bytes(s, column) == int(kPackageBytes) &&
               std::memcmp(sqlite3_column_blob(s, column), expected.data(), kPackageBytes) == 0;
    }

    bool full_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* lookup_ = nullptr;
    sqlite3_stmt* update_ = nullptr;
    sqlite3_stmt* scan_ = nullptr;
};

// --- LMDB ---------------------------------------------------------------------------------
class LmdbEngine : public Engine {
public:
    explicit LmdbEngine(uint32_t records) : mapBytes_(std::max<size_t>(size_t(64) << 20, size_t(records) * 2048)) {}
    ~LmdbEngine() override { close(); }
    const char* name() const override { return "lmdb"; }

    void open(const std::string& dir) override {
        std::filesystem::create_directories(dir);
        check(mdb_env_create(&env_));
        check(mdb_env_set_mapsize(env_, mapBytes_));
        check(mdb_env_open(env_, dir.c_str(), 0, 0600));  // no NOSYNC: every commit is synced
        batchBegin(true);
        check(mdb_dbi_open(txn_, nullptr, MDB_INTEGERKEY, &dbi_));
        batchEnd(true);
    }
    void close() override {
        if (txn_) mdb_txn_abort(txn_);
        txn_ = nullptr;
        if (env_) mdb_env_close(env_);
        env_ = nullptr;
    }
    void batchBegin(bool write) override { check(mdb_txn_begin(env_, nullptr, write ? 0 : MDB_RDONLY, &txn_)); }
    void batchEnd(bool write) override {
        MDB_txn* t = txn_;
        txn_ = nullptr;
        if (write) check(mdb_txn_commit(t));
        else mdb_txn_abort(t);
    }
    void insert(uint32_t key, const Package& p) override { put(key, p, MDB_NOOVERWRITE); }
    void update(uint32_t key, const Package& p) override { put(key, p, 0); }
    bool lookup(uint32_t key, const Package& expected) override {
        unsigned int k = key;
        MDB_val kv{sizeof k, &k}, dv{};
        return mdb_get(txn_, dbi_, &kv, &dv) == 0 && matches(dv, expected);
    }
    uint32_t scan() override {
        batchBegin(false);
        MDB_cursor* c = nullptr;
        check(mdb_cursor_open(txn_, dbi_, &c));
        MDB_val kv{}, dv{};
        uint32_t good = 0;
        for (int rc = mdb_cursor_get(c, &kv, &dv, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &kv, &dv, MDB_NEXT)) {
            unsigned int k = 0;
            if (kv.mv_size == sizeof k) std::memcpy(&k, kv.mv_data, sizeof k);
            good += matches(dv, packageOf(k, 1));
        }
        mdb_cursor_close(c);
        batchEnd(false);
        return good;
    }

private:
    static void check(int rc) {
        if (rc != 0) fail(std::string("lmdb: ") + mdb_strerror(rc));
    }
    void put(uint32_t key, const Package& p, unsigned flags) {
        unsigned int k = key;
        MDB_val kv{sizeof k, &k}, dv{p.size(), const_cast<uint8_t*>(p.data())};
        check(mdb_put(txn_, dbi_, &kv, &dv, flags));
    }
    static bool matches(const MDB_val& v, const Package& expected) {
        return v.mv_size == kPackageBytes && std::memcmp(v.mv_data, expected.data(), kPackageBytes) == 0;
    }

    size_t mapBytes_;
    MDB_env* env_ = nullptr;
    MDB_txn* txn_ = nullptr;
    MDB_dbi dbi_ = 0;
};

#ifdef KR_BENCH_DSDM
// --- The record database -------------------------------------------------------------------
// The base library under its own root in the data folder, the registry
// values the record database reads (under the service's root key, which
// it uses when the host names no other), and the module itself; kept for
// all the record database's runs. Settings: the defaults, without the
// monitor screen. No host services: a failure is printed, not restarted.
// A TCP port for the console listener, handed to nobody else meanwhile.
unsigned freePort() {
    const unsigned port = krtest::heldFreePort();
    return port ? port : 20480;
}

class KrRecordDatabase {
public:
    explicit KrRecordDatabase(const std::string& top) {
        namespace fs = std::filesystem;
        root_ = top + "/root";
        for (const char* sub : {"/etc", "/data/protected", "/data/unprotected", "/journal"})
            fs::create_directories(root_ + sub);
        // The console listener takes a port that is free now, so that a
        // bench next to a running service does not meet its port.
        std::FILE* ini = std::fopen((root_ + "/etc/QBSVC.INI").c_str(), "w");
        if (ini) {
            std::fprintf(ini, "[Dataset Manager]\nLRUScreen=0\n[Console Interface]\nServiceName=%u\n", freePort());
            std::fclose(ini);
        }
        setenv("KR_ROOT", root_.c_str(), 1);
        kr::rootSet(root_);
        if (LIBBaseInit() != TRUE) {
            error_ = "LIBBaseInit failed";
            return;
        }
        base_ = true;
        piciLogStart(nullptr, u"DefaultOutput.log", TRUE);
        const std::pair<const char16_t*, std::string> values[] = {
            {imValueProtectedDatasetDirectory, root_ + "/data/protected"},
            {imValueUnprotectedDatasetDirectory, root_ + "/data/unprotected"},
            {imValueJournalRoot, root_ + "/journal"},
        };
        uint32_t code = 0;
        TRY {
            for (const auto& [name, folder] : values) {
                const std::u16string text = kr::fromOs(folder);
                const char16_t* textp = text.c_str();
                wsRegValueSet(dsdmDefaultRootKey, name, TypeString, MultiUnused, &textp, 0);
            }
            dsdmInitialize();
            up_ = true;
        } CATCH {
            code = CATCH_CODE;
        } END
        if (code) error_ = kr::format8("starting the record database: error 0x%08X", code);
    }
    ~KrRecordDatabase() { shutDown(); }
    KrRecordDatabase(const KrRecordDatabase&) = delete;
    KrRecordDatabase& operator=(const KrRecordDatabase&) = delete;

    // Stops and starts the module, as a service restart would.
    void restart() {
        up_ = false;
        dsdmDeinitialize();
        dsdmInitialize();
        up_ = true;
    }
    const std::string& root() const { return root_; }
    const std::string& error() const { return error_; }  // empty when up

private:
    void shutDown() {
        if (up_) {
            TRY {
                dsdmDeinitialize();
            } CATCH {
                std::printf("dsdmDeinitialize: error 0x%08X\n", CATCH_CODE);
            } END
        }
        if (base_) LIBBaseDeinit();
    }

    std::string root_;
    std::string error_;
    bool base_ = false;
    bool up_ = false;
};

class DsdmEngine : public Engine {
public:
    // `perBatch`: force a commit after every write batch (see the top).
    DsdmEngine(KrRecordDatabase& db, bool perBatch) : db_(db), perBatch_(perBatch) {}
    ~DsdmEngine() override { close(); }
    const char* name() const override { return perBatch_ ? "dsdm per batch" : "dsdm flush thread"; }

    void open(const std::string&) override {
        const char16_t* dataset = perBatch_ ? u"BENCHB" : u"BENCHF";
        if (!created_) {
            // One cluster holds a record: the key, the package with its
            // header and the end package.
            const uint32_t cluster = dsdmRecordSizeCompute(kPackageBytes + 2 * sizeof(__dsdmPackageHeader), 4);
            dsdmDatasetCreate(dataset, TRUE, 512, cluster, {dsdmKeySpec{dsdmKeyUINT32, 4}});
            created_ = true;
        } else {
            db_.restart();  // the check after reopening reads what the files hold
        }
        h_ = dsdmDatasetOpen(dataset, TRUE, 512);
    }
    void close() override {
        if (!h_) return;
        TRY {
            if (h_->CurrentLockStatus != Unlocked) dsdmRecordRelease(h_);
            if (inSession_) dsdmTransactionSessionEnd();
            inSession_ = false;
            dsdmDatasetClose(h_);
        } CATCH {
            std::printf("%s: closing: error 0x%08X\n", name(), CATCH_CODE);
        } END
        h_ = nullptr;
    }
    void batchBegin(bool write) override {
        if (!write) return;
        dsdmTransactionSessionBegin();
        inSession_ = true;
    }
    void batchEnd(bool write) override {
        if (!write) return;
        inSession_ = false;
        dsdmTransactionSessionEnd();
        if (perBatch_) commit();
    }
    void phaseEnd(bool write) override {
        if (write && !perBatch_) commit();
    }
    void insert(uint32_t key, const Package& p) override {
        dsdmRecordNew(h_, &key);
        void* data = dsdmPackageAdd(h_, nullptr, dsdmPackageGeneric, kPackageBytes);
        std::memcpy(data, p.data(), kPackageBytes);
        dsdmRecordRelease(h_);
    }
    bool lookup(uint32_t key, const Package& expected) override {
        dsdmRecordLocateByKey(h_, 0, &key);
        const bool same = matches(dsdmPackageDataPtrGet(h_), expected);
        dsdmRecordRelease(h_);
        return same;
    }
    // A module rewrites a package in place inside a transaction, which
    // marks the record changed.
    void update(uint32_t key, const Package& p) override {
        dsdmRecordLocateByKey(h_, 0, &key);
        dsdmTransactionBegin(FALSE, h_);
        void* data = dsdmPackageDataPtrGet(h_);
        if (!data || dsdmPackageDataSizeGet(data) != kPackageBytes) fail("update found no package");
        std::memcpy(data, p.data(), kPackageBytes);
        dsdmRecordRelease(h_);
    }
    uint32_t scan() override {
        uint32_t good = 0;
        for (BOOLEAN more = dsdmRecordLocateFirst(h_); more; more = dsdmRecordLocateNext(h_)) {
            uint32_t key = 0;
            std::memcpy(&key, dsdmRecordKeyValueGet(h_, 0), sizeof key);
            good += matches(dsdmPackageDataPtrGet(h_), packageOf(key, 1));
        }
        return good;
    }
    void guarded(const std::function<void()>& f) override {
        uint32_t code = 0;
        std::string text;
        TRY {
            f();
        } CATCH {
            code = CATCH_CODE;
            text = kr::toOs(gseaErrorStringGet(code, nullptr));
        } END
        if (code) fail(kr::format8("error 0x%08X %s", code, text));
    }

private:
    // The protect window is granted right after a commit of the flush
    // thread; opening and closing it waits for that commit.
    static void commit() {
        dsdmProtectStart();
        dsdmProtectComplete();
    }
    static bool matches(void* data, const Package& expected) {
        return data && dsdmPackageDataSizeGet(data) == kPackageBytes &&
               std::memcmp(data, expected.data(), kPackageBytes) == 0;
    }

    KrRecordDatabase& db_;
    bool perBatch_;
    bool created_ = false;
    bool inSession_ = false;
    __dsdmDatasetHandle h_ = nullptr;
};
#endif

// --- The run --------------------------------------------------------------------------------
struct Options {
    uint32_t records = 20000;
    uint32_t perCommit = 100;
    std::string folder;
    bool keep = false;
    uint32_t rounds = 1;
    std::vector<std::string> only;  // engines whose name contains one of these; empty: all
};

bool chosen(const Options& o, const std::string& name) {
    if (o.only.empty()) return true;
    return std::any_of(o.only.begin(), o.only.end(), [&](const std::string& w) { return name.find(w) != std::string::npos; });
}

enum Phase { Insert, Lookup, Update, Scan, PhaseCount };
const char* const kPhaseNames[PhaseCount] = {"insert", "lookup", "update", "scan"};

struct Result {
    std::string name;
    double perSecond[PhaseCount] = {};
    std::string error;  // empty when every phase ran and every record was found again
    uint64_t peakKb = 0;  // the engine's process: VmHWM
};

// The process's peak resident memory in KiB, 0 when unknown.
uint64_t peakKbGet() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    uint64_t kb = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmHWM: %" SCNu64, &kb) == 1) break;
    std::fclose(f);
    return kb;
}

// Runs `work` in a child process and brings its result back through a
// pipe: "<peak kB> <rate> x4\n<error>".
Result inChild(const std::string& name, const std::function<Result()>& work) {
    std::fflush(stdout);
    int fds[2];
    if (pipe(fds) != 0) return Result{name, {}, "pipe failed", 0};
    const pid_t pid = fork();
    if (pid < 0) return Result{name, {}, "fork failed", 0};
    if (pid == 0) {
        ::close(fds[0]);
        Result r = work();
        std::string out = std::to_string(peakKbGet());
        for (double v : r.perSecond) out += " " + std::to_string(v);
        out += "\n" + r.error;
        for (size_t at = 0; at < out.size();) {
            const ssize_t n = ::write(fds[1], out.data() + at, out.size() - at);
            if (n <= 0) break;
            at += size_t(n);
        }
        std::fflush(stdout);
        _exit(0);
    }
    ::close(fds[1]);
    std::string in;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        in.append(buffer, size_t(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    Result r{name, {}, "", 0};
    const size_t eol = in.find('\n');
    if (eol == std::string::npos) {
        r.error = WIFSIGNALED(status) ? "crashed with signal " + std::to_string(WTERMSIG(status)) : "no result";
        return r;
    }
    std::istringstream numbers(in.substr(0, eol));
    numbers >> r.peakKb;
    for (double& v : r.perSecond) numbers >> v;
    r.error = in.substr(eol + 1);
    return r;
}

// Each phase's median over the rounds (the lower middle for an even
// count); the peak memory's largest. A failed round fails the engine.
Result median(const std::vector<Result>& rounds) {
    Result m = rounds.front();
    for (const Result& r : rounds) {
        if (!r.error.empty()) return r;
        m.peakKb = std::max(m.peakKb, r.peakKb);
    }
    for (int p = 0; p < PhaseCount; ++p) {
        std::vector<double> v;
        for (const Result& r : rounds) v.push_back(r.perSecond[p]);
        std::sort(v.begin(), v.end());
        m.perSecond[p] = v[(v.size() - 1) / 2];
    }
    return m;
}

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Runs `op` on every key of `order` in batches of `perCommit`.
double batched(Engine& e, const std::vector<uint32_t>& order, uint32_t perCommit, bool write,
               const std::function<void(uint32_t)>& op) {
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < order.size(); i += perCommit) {
        e.batchBegin(write);
        for (size_t j = i; j < std::min(order.size(), i + perCommit); ++j) op(order[j]);
        e.batchEnd(write);
    }
    e.phaseEnd(write);
    return seconds(start);
}

// The four phases, then the check after reopening. Throws on a fault.
void runPhases(Engine& e, const std::string& dir, const Options& o, Result& r) {
    // Distinct keys spread over the 32-bit range (an odd multiplier is a
    // bijection), inserted in that order; lookups and updates shuffle them.
    std::vector<uint32_t> keys(o.records);
    for (uint32_t i = 0; i < o.records; ++i) keys[i] = (i + 1) * 2654435761u;
    std::mt19937 rng(12345);
    std::vector<uint32_t> lookOrder = keys, updateOrder = keys;
    std::shuffle(lookOrder.begin(), lookOrder.end(), rng);
    std::shuffle(updateOrder.begin(), updateOrder.end(), rng);
    const double n = o.records;

    e.open(dir);
    r.perSecond[Insert] = n / batched(e, keys, o.perCommit, true, [&](uint32_t k) { e.insert(k, packageOf(k, 0)); });
    uint32_t found = 0;
    r.perSecond[Lookup] = n / batched(e, lookOrder, o.perCommit, false,
                                      [&](uint32_t k) { found += e.lookup(k, packageOf(k, 0)); });
    if (found != o.records) fail("lookup found " + std::to_string(found) + " records");
    r.perSecond[Update] = n / batched(e, updateOrder, o.perCommit, true, [&](uint32_t k) { e.update(k, packageOf(k, 1)); });
    const auto start = std::chrono::steady_clock::now();
    const uint32_t scanned = e.scan();
    r.perSecond[Scan] = n / seconds(start);
    if (scanned != o.records) fail("scan found " + std::to_string(scanned) + " rewritten records");

    e.close();
    e.open(dir);
    found = 0;
    batched(e, keys, o.perCommit, false, [&](uint32_t k) { found += e.lookup(k, packageOf(k, 1)); });
    e.close();
    if (found != o.records) fail("after reopening " + std::to_string(found) + " records were intact");
}

Result run(Engine& e, const std::string& dir, const Options& o) {
    Result r;
    r.name = e.name();
    std::printf("running %s ...\n", r.name.c_str());
    std::fflush(stdout);
    try {
        e.guarded([&] { runPhases(e, dir, o, r); });
    } catch (const std::runtime_error& x) {
        r.error = x.what();
        e.guarded([&] { e.close(); });
    }
    return r;
}

std::string fileSystemOf(const std::string& path) {
    struct statfs s {};
    if (statfs(path.c_str(), &s) != 0) return "unknown file system";
    switch (s.f_type) {
    case 0x01021994: return "tmpfs: memory, not a disk; give -d a folder on a disk";
    case 0xEF53: return "ext2/3/4";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x794C7630: return "overlayfs";
    default: return "file system type 0x" + [&] { char b[20]; std::snprintf(b, sizeof b, "%lx", long(s.f_type)); return std::string(b); }();
    }
}

void usage() {
    std::fprintf(stderr, "usage: dsdm_bench [-n records] [-c operations-per-commit] [-r rounds] [-d folder] [--only names] [--keep] [--smoke]\n");
}

bool parse(int argc, char** argv, Options& o) {
    auto number = [](const char* text, uint32_t& out) {
        char* end = nullptr;
        const unsigned long long v = std::strtoull(text ? text : "", &end, 10);
        if (!text || !*text || *end || v == 0 || v > 10000000) return false;
        out = uint32_t(v);
        return true;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "-n" && number(next, o.records)) ++i;
        else if (a == "-c" && number(next, o.perCommit)) ++i;
        else if (a == "-r" && number(next, o.rounds) && o.rounds <= 100) ++i;
        else if (a == "-d" && next) o.folder = argv[++i];
        else if (a == "--keep") o.keep = true;
        else if (a == "--smoke") o.records = 500;
        else if (a == "--only" && next) {
            std::string list = argv[++i];
            for (size_t at = 0; at <= list.size();) {
                size_t comma = std::min(list.find(',', at), list.size());
                if (comma > at) o.only.push_back(list.substr(at, comma - at));
                at = comma + 1;
            }
        }
        else return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        usage();
        return 2;
    }
    std::string parent = o.folder;
    if (parent.empty()) {
        const char* t = std::getenv("TMPDIR");
        parent = t && *t ? t : "/var/tmp";
    }
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    std::string top = parent + "/dsdm_bench-XXXXXX";
    if (!mkdtemp(top.data())) {
        std::fprintf(stderr, "dsdm_bench: cannot create a folder in %s\n", parent.c_str());
        return 2;
    }
    std::printf("dsdm_bench: %u records, one 32-bit key and a %u-byte package each, a commit every %u operations\n",
                o.records, kPackageBytes, o.perCommit);
    std::printf("data folder: %s (%s)\n\n", top.c_str(), fileSystemOf(top).c_str());

    // Each engine runs in a process of its own, so that its peak memory
    // is its own and a crash of one engine does not end the bench.
    struct Job {
        std::string name;
        std::function<Result()> work;
    };
    std::vector<Job> jobs;
    const std::string normalName = SqliteEngine(false).name(), fullName = SqliteEngine(true).name();
    jobs.push_back({normalName, [&] { SqliteEngine e(false); return run(e, top + "/sqlite-normal", o); }});
    jobs.push_back({fullName, [&] { SqliteEngine e(true); return run(e, top + "/sqlite-full", o); }});
    jobs.push_back({"lmdb", [&] { LmdbEngine e(o.records); return run(e, top + "/lmdb", o); }});
#ifdef KR_BENCH_DSDM
    for (bool perBatch : {true, false}) {
        const std::string name = perBatch ? "dsdm per batch" : "dsdm flush thread";
        jobs.push_back({name, [&o, &top, perBatch, name] {
                            KrRecordDatabase db(top + (perBatch ? "/kr-batch" : "/kr-flush"));
                            std::printf("record database root: %s\n", db.root().c_str());
                            if (!db.error().empty()) return Result{name, {}, db.error(), 0};
                            DsdmEngine e(db, perBatch);
                            return run(e, "", o);
                        }});
    }
#else
    std::printf("(the record database was not built into this bench)\n");
#endif
    std::erase_if(jobs, [&](const Job& j) { return !chosen(o, j.name); });
    // Rounds run the engines in turn; the table shows each phase's median.
    std::vector<std::vector<Result>> rounds(jobs.size());
    for (uint32_t round = 0; round < o.rounds; ++round) {
        if (o.rounds > 1) std::printf("round %u of %u\n", round + 1, o.rounds);
        for (size_t j = 0; j < jobs.size(); ++j) {
            for (const char* dir : {"/sqlite-normal", "/sqlite-full", "/lmdb", "/kr-batch", "/kr-flush"})
                std::filesystem::remove_all(top + dir, ec);
            rounds[j].push_back(inChild(jobs[j].name, jobs[j].work));
        }
    }
    std::vector<Result> results;
    for (size_t j = 0; j < jobs.size(); ++j) results.push_back(median(rounds[j]));

    std::printf("\n%-22s", "records/s");
    for (const char* p : kPhaseNames) std::printf("%12s", p);
    std::printf("%12s\n", "peak MiB");
    bool ok = true;
    for (const Result& r : results) {
        std::printf("%-22s", r.name.c_str());
        if (!r.error.empty()) {
            std::printf("  FAILED: %s\n", r.error.c_str());
            ok = false;
            continue;
        }
        for (double v : r.perSecond) std::printf("%12.0f", v);
        std::printf("%12.1f\n", double(r.peakKb) / 1024);
    }
    if (!results.empty() && results.front().error.empty()) {
        const Result& base = results.front();
        std::printf("\nratio to %s (above 1: faster)\n", base.name.c_str());
        for (const Result& r : results) {
            if (!r.error.empty()) continue;
            std::printf("%-22s", r.name.c_str());
            for (int p = 0; p < PhaseCount; ++p) std::printf("%12.2f", r.perSecond[p] / base.perSecond[p]);
            std::printf("\n");
        }
    }
    if (!o.keep) std::filesystem::remove_all(top, ec);
    return ok ? 0 : 1;
}
