// Tests of the file layer: journalled writes, commit, replay after a crash
// (with writes that never reached the disk), interrupted and refused
// replays, time-outs and the failure mode.
#include "service/ds/fj/dsfj.h"
#include "service/ds/fj/dsfj_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "tests/support/krbase_env.h"
#include "platform/fs/krfs.h"
#include "platform/text/krtext.h"

namespace {

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) { return std::filesystem::exists(std::filesystem::symlink_status(path)); }

// A backend that keeps what was written since the last sync so that a
// crash can take it back (the journal's writes too), and that can time
// out reads or stop writing.
class LossyIo : public dsfjIo {
public:
    ~LossyIo() override {
        for (auto& [key, fd] : keep_) ::close(fd);
    }
    int open(const std::string& path, int flags, mode_t mode) override {
        Guard guard(mutex_);
        return track(dsfjIo::open(path, flags, mode), path);
    }
    int openBeneath(const std::string& root, const std::string& rel, int flags, mode_t mode) override {
        Guard guard(mutex_);
        return track(dsfjIo::openBeneath(root, rel, flags, mode), rel);
    }
    // Reads go through pread, where time-outs can be made.
    const uint8_t* map(int, size_t) override { return nullptr; }
    ssize_t pread(int fd, void* b, size_t n, off_t o) override {
        Guard guard(mutex_);
        if (readTimeouts > 0) {
            --readTimeouts;
            errno = ETIMEDOUT;
            return -1;
        }
        return dsfjIo::pread(fd, b, n, o);
    }
    ssize_t pwrite(int fd, const void* b, size_t n, off_t o) override {
        Guard guard(mutex_);
        if (stopped() || (journal_.count(fd) && failJournalWrites)) return eio();
        remember(fd, o, n);
        return dsfjIo::pwrite(fd, b, n, o);
    }
    int datasync(int fd) override {
        Guard guard(mutex_);
        if (stopped()) return eio();
        struct stat st;
        if (::fstat(fd, &st) == 0) pending_.erase(key(st));
        return dsfjIo::datasync(fd);
    }
    int truncate(int fd, off_t size) override {
        Guard guard(mutex_);
        if (stopped()) return eio();
        off_t old = ::lseek(fd, 0, SEEK_END);
        if (old > size) remember(fd, size, static_cast<size_t>(old - size));
        else remember(fd, old, 0);
        return dsfjIo::truncate(fd, size);
    }
    int allocate(int fd, off_t offset, off_t bytes) override {
        Guard guard(mutex_);
        if (stopped()) return eio();
        remember(fd, ::lseek(fd, 0, SEEK_END), 0);
        return dsfjIo::allocate(fd, offset, bytes);
    }
    int close(int fd) override {
        Guard guard(mutex_);
        journal_.erase(fd);
        return dsfjIo::close(fd);
    }
    int unlinkAt(int dir, const std::string& name) override {
        Guard guard(mutex_);
        return stopped() ? eio() : dsfjIo::unlinkAt(dir, name);
    }
    int renameAt(int a, const std::string& an, int b, const std::string& bn) override {
        Guard guard(mutex_);
        return stopped() ? eio() : dsfjIo::renameAt(a, an, b, bn);
    }

    // Power loss: every data write since its file's last sync is undone.
    void crash() {
        Guard guard(mutex_);
        for (auto& [k, undo] : pending_) {
            for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
                int fd = keep_[k];
                if (::pwrite(fd, it->bytes.data(), it->bytes.size(), it->offset) < 0) ADD_FAILURE();
                if (::ftruncate(fd, it->size) != 0) ADD_FAILURE();
            }
        }
        pending_.clear();
    }

    int readTimeouts = 0;
    bool failJournalWrites = false;
    int mutationsLeft = -1;  // after this many changes, every change fails (-1: never)

private:
    // The layer syncs several files at once, from threads of its own.
    using Guard = std::lock_guard<std::recursive_mutex>;
    std::recursive_mutex mutex_;
    struct Undo {
        off_t offset;
        std::string bytes;
        off_t size;
    };
    using Key = std::pair<dev_t, ino_t>;
    static Key key(const struct stat& st) { return {st.st_dev, st.st_ino}; }
    bool stopped() {
        if (mutationsLeft < 0) return false;
        if (mutationsLeft == 0) return true;
        --mutationsLeft;
        return false;
    }
    static int eio() {
        errno = EIO;
        return -1;
    }
    int track(int fd, const std::string& path) {
        if (fd < 0) return fd;
        if (path.ends_with("/JOURNAL.DAT") || path.ends_with("/JOURNAL.DAT_New")) journal_.insert(fd);
        struct stat st;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !keep_.count(key(st)))
            keep_[key(st)] = ::dup(fd);
        return fd;
    }
    void remember(int fd, off_t offset, size_t n) {
        struct stat st;
        if (::fstat(fd, &st) != 0) return;
        Undo u{offset, std::string(n, '\0'), st.st_size};
        ssize_t got = ::pread(fd, u.bytes.data(), n, offset);
        u.bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
        pending_[key(st)].push_back(std::move(u));
    }
    std::map<Key, int> keep_;
    std::map<Key, std::vector<Undo>> pending_;
    std::set<int> journal_;
};

class DsfjTest : public KrBaseTest {
protected:
    std::string settings() override {
        return "[File Journal]\nJournalInitialEntries=4\nJournalInitialSize=0\n"
               "JournalExtendEntries=2\nJournalExtendSize=0\n";
    }
    void SetUp() override {
        KrBaseTest::SetUp();
        data_ = root() + "/data";
        journal_ = root() + "/journal";
        std::filesystem::create_directories(data_);
    }
    void TearDown() override {
        dsfjDeinitialize();
        KrBaseTest::TearDown();
    }
    uint32_t start(dsfjIo* io = nullptr) {
        return krtest::thrownBy([&] { dsfjInitializeAt({kr::u16(journal_), {kr::u16(data_)}}, io); });
    }
    // A crash: the process is gone, then the service starts again.
    uint32_t restart(dsfjIo* io = nullptr) {
        dsfjAbandon();
        return start(io);
    }
    std::u16string path(const std::string& name) { return kr::u16(data_ + "/" + name); }
    std::string os(const std::string& name) { return data_ + "/" + name; }
    __dsfjHandle open(const std::string& name, bool create) {
        __dsfjHandle h = nullptr;
        EXPECT_EQ(0u, krtest::thrownBy([&] { h = dsfjOpen(path(name).c_str(), create); }));
        return h;
    }
    void put(__dsfjHandle h, uint32_t at, const std::string& bytes) {
        EXPECT_EQ(0u, krtest::thrownBy([&] {
            dsfjPositionSet(h, at);
            dsfjWrite(h, bytes.data(), static_cast<uint32_t>(bytes.size()));
        }));
    }
    std::vector<dsfjJournalEntry> journalEntries() {
        std::string bytes = readAll(journal_ + "/JOURNAL.DAT");
        uint32_t e = dsfjJournalEntrySizeGet();
        std::vector<dsfjJournalEntry> out;
        for (size_t o = 0; e && o + e <= bytes.size(); o += e) {
            dsfjJournalEntry entry;
            // The slots the journal grows by are zero: empty like a NONE entry.
            if (bytes.find_first_not_of('\0', o) >= o + e) {
                out.push_back(entry);
                continue;
            }
            EXPECT_TRUE(dsfjEntryDecode(reinterpret_cast<const uint8_t*>(bytes.data() + o), e, &entry));
            out.push_back(entry);
        }
        return out;
    }
    std::string data_, journal_;
};

const std::string kHundred = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += static_cast<char>('a' + i % 26);
    return s;
}();

TEST_F(DsfjTest, EntryCodecIsLittleEndianAndRoundTrips) {
    dsfjJournalEntry e;
    e.Prefix.DataFileOffset = 0x01020304;
    e.Prefix.DataSize = 3;
    e.Prefix.FileSize = 0x0A0B0C0D;
    kr::u16copy(e.Prefix.FileName, dsfjNameChars, u"C:\\x\u00e9");
    e.Data = {7, 8, 9};
    e.Suffix = {JournalEntryOVERWRITE, 0x11223344};
    std::vector<uint8_t> bytes = dsfjEntryEncode(e, 4096);
    ASSERT_EQ(4096u, bytes.size());
    EXPECT_EQ((std::vector<uint8_t>{0x00, 0x10, 0, 0, 1, 0, 0, 0, 4, 3, 2, 1}),
              std::vector<uint8_t>(bytes.begin(), bytes.begin() + 12));
    EXPECT_EQ(0xE9, bytes[20 + 2 * 4]);
    EXPECT_EQ(7, bytes[540]);
    EXPECT_EQ(0x44, bytes[4096 - 4]);
    dsfjJournalEntry back;
    ASSERT_TRUE(dsfjEntryDecode(bytes.data(), bytes.size(), &back));
    EXPECT_EQ(std::u16string(u"C:\\x\u00e9"), std::u16string(back.Prefix.FileName));
    EXPECT_EQ(0x0A0B0C0Du, back.Prefix.FileSize);
    EXPECT_EQ(0x11223344u, back.Suffix.TransactionID);
    EXPECT_FALSE(dsfjEntryDecode(bytes.data(), 4095, &back));
}

TEST_F(DsfjTest, CrashUndoesEverythingSinceTheLastCommit) {
    krtest::writeFile(os("a.dss"), kHundred);
    krtest::writeFile(os("gone.dss"), "keep me");
    krtest::writeFile(os("old.dss"), "old name");
    krtest::writeFile(os("src.dss"), "source");
    krtest::writeFile(os("dst.dss"), "destination");
    ASSERT_EQ(0u, start());
    // Only files the layer knows are journalled when deleted; renames of
    // unknown files are journalled too.
    CloseFile(open("gone.dss", false));
    __dsfjHandle a = open("a.dss", false);
    put(a, 10, "AAAA");
    put(a, 100, "ZZ");
    ASSERT_EQ(0u, krtest::thrownBy([] { dsfjCommit(); }));
    const std::string committed = readAll(os("a.dss"));
    ASSERT_EQ(102u, committed.size());

    put(a, 0, "BBBB");
    put(a, 8, std::string(3000, 'C'));  // more than one entry of data
    put(a, 5000, "grow");
    CloseFile(a);
    __dsfjHandle n = open("new.dss", true);
    put(n, 0, "new file");
    CloseFile(n);
    EXPECT_EQ(0u, krtest::thrownBy([&] { dsfjUnlink(path("gone.dss").c_str()); }));
    EXPECT_TRUE(exists(os("gone.dss-DEL000")));
    EXPECT_EQ(0u, krtest::thrownBy([&] { dsfjRename(path("old.dss").c_str(), path("moved.dss").c_str()); }));
    EXPECT_EQ(0u, krtest::thrownBy([&] { dsfjCopy(path("src.dss").c_str(), path("copy.dss").c_str()); }));
    EXPECT_EQ(0u, krtest::thrownBy([&] { dsfjCopy(path("src.dss").c_str(), path("dst.dss").c_str()); }));
    EXPECT_EQ("source", readAll(os("dst.dss")));

    ASSERT_EQ(0u, restart());
    EXPECT_EQ(committed, readAll(os("a.dss")));
    EXPECT_FALSE(exists(os("new.dss")));
    EXPECT_EQ("keep me", readAll(os("gone.dss")));
    EXPECT_FALSE(exists(os("gone.dss-DEL000")));
    EXPECT_EQ("old name", readAll(os("old.dss")));
    EXPECT_FALSE(exists(os("moved.dss")));
    EXPECT_FALSE(exists(os("old.dss-DEL000")));
    EXPECT_FALSE(exists(os("copy.dss")));
    EXPECT_EQ("source", readAll(os("src.dss")));
    EXPECT_EQ("destination", readAll(os("dst.dss")));
    EXPECT_FALSE(exists(os("dst.dss-DEL000")));
    // The journal starts again empty.
    auto entries = journalEntries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(JournalEntryNONE, entries[0].Suffix.EntryType);
}

TEST_F(DsfjTest, CommitAndCleanShutdownKeepTheChanges) {
    krtest::writeFile(os("a.dss"), kHundred);
    krtest::writeFile(os("gone.dss"), "x");
    ASSERT_EQ(0u, start());
    CloseFile(open("gone.dss", false));
    __dsfjHandle a = open("a.dss", false);
    put(a, 0, "Hello");
    CloseFile(a);
    dsfjUnlink(path("gone.dss").c_str());
    dsfjCommit();
    EXPECT_FALSE(exists(os("gone.dss-DEL000")));
    // A crash after the commit undoes nothing.
    ASSERT_EQ(0u, restart());
    EXPECT_EQ("Hello" + kHundred.substr(5), readAll(os("a.dss")));
    EXPECT_FALSE(exists(os("gone.dss")));
    dsfjDeinitialize();
    EXPECT_FALSE(exists(journal_ + "/JOURNAL.DAT"));
}

// Each byte below the size at the transaction's start is journalled once;
// an entry begun for a write takes the bytes behind it too, as many as its
// data area holds, so that later writes there need no entry of their own.
// A shutdown without a commit keeps the whole transaction, writes that
// wait for the journal's sync included, and removes the journal; in
// failure mode it keeps the journal and the next start undoes it all.
TEST_F(DsfjTest, ShutdownWithoutACommitKeepsOrUndoesTheWholeTransaction) {
    for (const bool failure : {false, true}) {
        SCOPED_TRACE(failure ? "failure mode" : "clean");
        krtest::writeFile(os("a.dss"), kHundred);
        std::filesystem::remove(os("new.dss"));
        ASSERT_EQ(0u, start());
        put(open("a.dss", false), 0, "Hello");  // waits for the journal's sync
        put(open("new.dss", true), 0, "fresh");  // goes straight to the new file
        if (failure) dsfjFailureSet();
        dsfjDeinitialize();
        EXPECT_EQ(failure, exists(journal_ + "/JOURNAL.DAT"));
        if (!failure) {
            EXPECT_EQ("Hello" + kHundred.substr(5), readAll(os("a.dss")));
            EXPECT_EQ("fresh", readAll(os("new.dss")));
        } else {
            ASSERT_EQ(0u, start());
            EXPECT_EQ(kHundred, readAll(os("a.dss")));
            EXPECT_FALSE(exists(os("new.dss")));
            dsfjDeinitialize();
        }
    }
}

TEST_F(DsfjTest, WritesJournalEachByteOnceInFullEntries) {
    std::string before;
    for (int i = 0; i < 100; ++i) before += kHundred;  // 10000 bytes
    krtest::writeFile(os("a.dss"), before);
    ASSERT_EQ(0u, start());
    const uint32_t d = dsfjEntryDataBytes(dsfjJournalEntrySizeGet(), dsfjEntryVersionChecked);
    ASSERT_LT(5000 + d, 10000u);
    __dsfjHandle a = open("a.dss", false);
    put(a, 10000, "tail");
    put(a, 10100, "more");                 // growth is journalled once
    put(a, 5000, std::string(10, 'x'));    // an entry of bytes 5000 .. 5000 + d
    put(a, 5000 + d - 5, std::string(5, 'y'));  // inside it: no entry
    auto e = journalEntries();
    ASSERT_GE(e.size(), 3u);
    EXPECT_EQ(JournalEntrySIZE, e[0].Suffix.EntryType);
    EXPECT_EQ(10000u, e[0].Prefix.FileSize);
    EXPECT_EQ(JournalEntryOVERWRITE, e[1].Suffix.EntryType);
    EXPECT_EQ(5000u, e[1].Prefix.DataFileOffset);
    EXPECT_EQ(d, e[1].Prefix.DataSize);
    EXPECT_EQ(10000u, e[1].Prefix.FileSize);
    EXPECT_EQ(before.substr(5000, d), std::string(e[1].Data.begin(), e[1].Data.begin() + d));
    EXPECT_EQ(JournalEntryNONE, e[2].Suffix.EntryType);

    // Two adjacent grouped writes at the start: one entry from byte 0.
    std::string g1(32, 'g'), g2(100, 'h');
    dsfjGroupWriteBegin(a);
    dsfjPositionSet(a, 32);
    dsfjGroupWriteAdd(a, g2.data(), 100, FALSE);
    dsfjPositionSet(a, 0);
    dsfjGroupWriteAdd(a, g1.data(), 32, FALSE);
    EXPECT_EQ(dsErrorFJFailure, krtest::thrownBy([&] { dsfjWrite(a, "x", 1); }));
    dsfjGroupWriteEnd(a);
    e = journalEntries();
    ASSERT_GE(e.size(), 4u);
    EXPECT_EQ(JournalEntryOVERWRITE, e[2].Suffix.EntryType);
    EXPECT_EQ(0u, e[2].Prefix.DataFileOffset);
    EXPECT_EQ(d, e[2].Prefix.DataSize);
    EXPECT_EQ(JournalEntryNONE, e[3].Suffix.EntryType);
    // An entry stops where the file stood at the transaction's start.
    put(a, 9990, "zz");
    e = journalEntries();
    ASSERT_GE(e.size(), 5u);
    EXPECT_EQ(9990u, e[3].Prefix.DataFileOffset);
    EXPECT_EQ(10u, e[3].Prefix.DataSize);
    // The writes wait for the journal's sync; the file's reader sees them.
    std::string back(140, '\0');
    dsfjReadAt(a, 0, back.data(), 140);
    EXPECT_EQ(g1 + g2 + before.substr(132, 8), back);
    EXPECT_EQ(before, readAll(os("a.dss")));

    ASSERT_EQ(0u, restart());
    EXPECT_EQ(before, readAll(os("a.dss")));
}

TEST_F(DsfjTest, JournalGrowsAndIsCutBackAtCommit) {
    krtest::writeFile(os("a.dss"), std::string(200000, 'q'));
    ASSERT_EQ(0u, start());
    const uint32_t initial = dsfjJournalSizeGet();
    __dsfjHandle a = open("a.dss", false);
    put(a, 0, std::string(200000, 'w'));
    EXPECT_GT(dsfjJournalSizeGet(), initial);
    ASSERT_EQ(0u, restart());
    EXPECT_EQ(std::string(200000, 'q'), readAll(os("a.dss")));
    a = open("a.dss", false);
    put(a, 0, std::string(200000, 'w'));
    dsfjCommit();
    EXPECT_EQ(initial, dsfjJournalSizeGet());
}

// The journal's growths (the bytes each one took), with those above
// `refuseAbove` bytes refused as a full disk would refuse them.
class GrowthIo : public LossyIo {
public:
    int open(const std::string& path, int flags, mode_t mode) override {
        const int fd = LossyIo::open(path, flags, mode);
        if (fd >= 0 && path.ends_with("/JOURNAL.DAT_New")) journal_ = fd;
        return fd;
    }
    int allocate(int fd, off_t offset, off_t bytes) override {
        if (fd == journal_ && refuseAbove && bytes > refuseAbove) {
            errno = ENOSPC;
            return -1;
        }
        const int rc = LossyIo::allocate(fd, offset, bytes);
        if (fd == journal_ && rc == 0) growths.push_back(bytes);
        return rc;
    }
    std::vector<off_t> growths;
    off_t refuseAbove = 0;

private:
    int journal_ = -1;
};

// One entry to each append, so that every growth is asked for one slot.
class DsfjGrowthTest : public DsfjTest {
protected:
    std::string settings() override { return DsfjTest::settings() + "GroupBufferSize=1\n"; }
};

// A long transaction grows the journal by the set step (two slots here)
// at first and then by as much as it has grown in the transaction: a few
// growths, each synced, instead of one for every step. A commit cuts the
// journal back and the next transaction starts again at the set step; a
// crash after several growths leaves a journal that replays.
TEST_F(DsfjGrowthTest, StepsGrowWithTheTransaction) {
    const std::string committed(1u << 20, 'c');
    krtest::writeFile(os("a.dss"), std::string(committed.size(), 'q'));
    GrowthIo io;
    ASSERT_EQ(0u, start(&io));
    struct Stop {
        ~Stop() { dsfjDeinitialize(); }  // before `io` goes, also on a failed assertion
    } stop;
    const off_t e = dsfjJournalEntrySizeGet();
    const uint32_t initial = dsfjJournalSizeGet();
    __dsfjHandle a = open("a.dss", false);
    for (char c : {'c', 'w'}) {
        SCOPED_TRACE(c);
        io.growths.clear();
        put(a, 0, std::string(committed.size(), c));
        ASSERT_GE(io.growths.size(), 4u);
        off_t grown = 0;
        for (size_t i = 0; i < io.growths.size(); ++i) {
            EXPECT_EQ(i < 2 ? 2 * e : grown, io.growths[i]) << "growth " << i;
            grown += io.growths[i];
        }
        EXPECT_LT(io.growths.size(), 12u);
        // Holding a megabyte of before-images; grown at most twice over.
        EXPECT_EQ(initial + grown, dsfjJournalSizeGet());
        EXPECT_GT(grown - io.growths.back(), 0);
        EXPECT_LT(grown - io.growths.back(), off_t(committed.size()) + e * 32);
        if (c == 'c') {
            dsfjCommit();
            EXPECT_EQ(initial, dsfjJournalSizeGet());
        }
    }
    io.crash();
    ASSERT_EQ(0u, restart(&io));
    EXPECT_EQ(committed, readAll(os("a.dss")));
}

// Where the disk has no room for a grown step the journal takes the set
// step; where it has none for that either the layer fails and the crash
// undoes the transaction. Changes that stop at any point of the growth
// (the disk gone) are undone as well.
TEST_F(DsfjGrowthTest, GrowthThatFailsFallsBackOrIsUndone) {
    const std::string before(1u << 19, 'q');
    struct Case {
        off_t refuseAbove;  // in slots, 0: none refused
        int mutationsLeft;
        bool fails;
    } cases[] = {{2, -1, false}, {1, -1, true}, {0, 3, true}, {0, 40, true}, {0, 100, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "refuse above " << c.refuseAbove << " slots, "
                                        << c.mutationsLeft << " changes");
        krtest::writeFile(os("a.dss"), before);
        GrowthIo io;
        ASSERT_EQ(0u, start(&io));
        struct Stop {
            ~Stop() { dsfjDeinitialize(); }
        } stop;
        const off_t e = dsfjJournalEntrySizeGet();
        io.refuseAbove = c.refuseAbove * e;
        __dsfjHandle a = open("a.dss", false);
        io.mutationsLeft = c.mutationsLeft;
        const uint32_t code = krtest::thrownBy([&] {
            dsfjPositionSet(a, 0);
            dsfjWrite(a, std::string(before.size(), 'w').data(), uint32_t(before.size()));
        });
        EXPECT_EQ(c.fails ? dsErrorFJWrite : 0u, code);
        if (!c.fails) {
            for (off_t g : io.growths) EXPECT_EQ(2 * e, g);
        }
        io.mutationsLeft = -1;
        io.crash();
        ASSERT_EQ(0u, restart(&io));
        EXPECT_EQ(before, readAll(os("a.dss")));
    }
}

TEST_F(DsfjTest, LostUnsyncedWritesAfterCommitStillReplay) {
    krtest::writeFile(os("a.dss"), kHundred);
    LossyIo io;
    ASSERT_EQ(0u, start(&io));
    __dsfjHandle a = open("a.dss", false);
    put(a, 0, "committed");
    dsfjCommit();
    put(a, 20, "lost or not");
    put(a, 150, "growth");
    io.crash();  // the committed bytes were synced and stay
    ASSERT_EQ(0u, restart());
    EXPECT_EQ("committed" + kHundred.substr(9), readAll(os("a.dss")));
}

TEST_F(DsfjTest, InterruptedReplayIsRunAgain) {
    krtest::writeFile(os("a.dss"), kHundred);
    krtest::writeFile(os("b.dss"), "b contents");
    ASSERT_EQ(0u, start());
    CloseFile(open("b.dss", false));
    __dsfjHandle a = open("a.dss", false);
    put(a, 0, std::string(60, '1'));
    put(a, 70, std::string(60, '2'));
    CloseFile(a);
    dsfjUnlink(path("b.dss").c_str());
    __dsfjHandle n = open("n.dss", true);
    put(n, 0, "n");
    CloseFile(n);
    dsfjAbandon();
    const std::string journal = readAll(journal_ + "/JOURNAL.DAT");

    // Table: how far the first replay gets before the power goes.
    for (int steps : {0, 1, 2, 3, 5}) {
        SCOPED_TRACE(steps);
        {
            LossyIo io;
            io.mutationsLeft = steps;
            EXPECT_NE(0u, start(&io));
            io.crash();
            dsfjAbandon();
        }
        ASSERT_TRUE(exists(journal_ + "/JOURNAL.DAT"));
        ASSERT_EQ(0u, start());
        EXPECT_EQ(kHundred, readAll(os("a.dss")));
        EXPECT_EQ("b contents", readAll(os("b.dss")));
        EXPECT_FALSE(exists(os("b.dss-DEL000")));
        EXPECT_FALSE(exists(os("n.dss")));
        dsfjAbandon();
        // Back to the crashed state for the next row.
        krtest::writeFile(journal_ + "/JOURNAL.DAT", journal);
        std::filesystem::rename(os("b.dss"), os("b.dss-DEL000"));
        krtest::writeFile(os("n.dss"), "n");
        krtest::writeFile(os("a.dss"), std::string(60, '1') + kHundred.substr(60, 10) + std::string(60, '2'));
    }
}

TEST_F(DsfjTest, CommitKeepsUndoDataUntilTheCommitRecordIsWritten) {
    krtest::writeFile(os("gone.dss"), "precious");
    krtest::writeFile(os("a.dss"), kHundred);
    LossyIo io;
    ASSERT_EQ(0u, start(&io));
    CloseFile(open("gone.dss", false));
    __dsfjHandle a = open("a.dss", false);
    put(a, 0, "changed");
    dsfjUnlink(path("gone.dss").c_str());
    io.failJournalWrites = true;
    EXPECT_EQ(dsErrorFJWrite, krtest::thrownBy([] { dsfjCommit(); }));
    EXPECT_TRUE(exists(os("gone.dss-DEL000")));
    ASSERT_EQ(0u, restart());
    EXPECT_EQ("precious", readAll(os("gone.dss")));
    EXPECT_EQ(kHundred, readAll(os("a.dss")));
}

TEST_F(DsfjTest, ReplayRefusesPathsOutsideTheDatasetFolder) {
    const std::string outside = root() + "/outside.dss";
    std::filesystem::create_symlink(outside, os("link.dss"));
    struct Case {
        const char* name;
        std::string target;
    } cases[] = {
        {"absolute", outside},
        {"dot-dot", data_ + "/../outside.dss"},
        {"symlink", os("link.dss")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        krtest::writeFile(outside, "untouched");
        std::filesystem::create_directories(journal_);
        std::filesystem::remove(journal_ + "/JOURNAL.DAT_Saved");
        dsfjJournalEntry e;
        kr::u16copy(e.Prefix.FileName, dsfjNameChars, kr::u16(c.target));
        e.Prefix.DataSize = 4;
        e.Prefix.FileSize = 4;
        e.Data = {'e', 'v', 'i', 'l'};
        e.Suffix = {JournalEntryOVERWRITE, 7};
        std::vector<uint8_t> bytes = dsfjEntryEncode(e, 4096);
        dsfjJournalEntry none;
        std::vector<uint8_t> end = dsfjEntryEncode(none, 4096);
        bytes.insert(bytes.end(), end.begin(), end.end());
        krtest::writeFile(journal_ + "/JOURNAL.DAT", std::string(bytes.begin(), bytes.end()));

        EXPECT_EQ(dsErrorFJReplay, start());
        EXPECT_EQ("untouched", readAll(outside));
        EXPECT_TRUE(exists(journal_ + "/JOURNAL.DAT_Saved"));
        // Blocked until an operator deals with the saved journal.
        EXPECT_EQ(dsErrorFJReplay, start());
    }
    std::filesystem::remove(journal_ + "/JOURNAL.DAT_Saved");
    EXPECT_EQ(0u, start());
}

// One journal slot of entry size `e` (default 4096).
std::vector<uint8_t> slot(uint32_t type, const std::u16string& name, uint32_t id = 1,
                          std::vector<uint8_t> data = {}, uint32_t dataSize = 0, uint32_t e = 4096) {
    dsfjJournalEntry entry;
    kr::u16copy(entry.Prefix.FileName, dsfjNameChars, name);
    entry.Prefix.DataSize = dataSize;
    entry.Prefix.FileSize = 4;
    entry.Data = std::move(data);
    entry.Suffix = {type, id};
    return dsfjEntryEncode(entry, e);
}

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<uint8_t> utf16z(const std::u16string& text) {
    std::vector<uint8_t> out;
    for (char16_t c : text + u'\0') {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    return out;
}

// Malformed journals: each stops the start with a clear code, keeps the
// journal as "_Saved" and harms no file.
TEST_F(DsfjTest, BadJournalsStopTheStart) {
    std::filesystem::create_directories(journal_);
    krtest::writeFile(os("a.dss"), "abcd");
    krtest::writeFile(os("a.dss-DEL000"), "saved");  // not touched while the journal is kept
    const std::u16string a = path("a.dss");
    const std::vector<uint8_t> end = slot(JournalEntryNONE, u"");
    std::vector<uint8_t> v2 = slot(JournalEntrySIZE, a), v3 = v2;
    v2[4] = 2;
    v3[4] = 3;
    std::vector<uint8_t> sizeSmall = slot(JournalEntrySIZE, a), sizeHuge = sizeSmall;
    sizeSmall[0] = 100;
    sizeSmall[1] = 0;
    sizeHuge[3] = 0x7F;
    std::vector<uint8_t> unterminated = slot(JournalEntrySIZE, a);
    for (size_t i = 20; i < 540; ++i) unterminated[i] = 'x';
    std::vector<uint8_t> bigData = slot(JournalEntryOVERWRITE, a, 1, {}, 0xFFFFFFF0u);
    const std::vector<uint8_t> whole = slot(JournalEntrySIZE, a);
    const std::vector<uint8_t> cutShort(whole.begin(), whole.begin() + 2048);
    std::vector<uint8_t> deleteShort = slot(JournalEntryDELETE, a, 1, utf16z(path("a.dss-DEL000")), 3);
    std::vector<uint8_t> deleteOutside =
        slot(JournalEntryDELETE, a, 1, utf16z(kr::u16(root() + "/x-DEL000")),
             static_cast<uint32_t>(root().size() + 10));
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint32_t code;
    } cases[] = {
        {"version 3", v3 + end, dsErrorFJVersion},
        {"version 2 in a later entry of a version-1 journal", slot(JournalEntrySIZE, a) + v2 + end,
         dsErrorFJVersion},
        {"entry size below the prefix", sizeSmall + end, dsErrorFJVersion},
        {"huge entry size", sizeHuge + end, dsErrorFJVersion},
        {"later entry of another size", slot(JournalEntrySIZE, a) + slot(JournalEntrySIZE, a, 1, {}, 0, 8192),
         dsErrorFJVersion},
        {"short", {1, 2, 3}, dsErrorFJRead},
        {"entry cut short", cutShort, dsErrorFJRead},
        {"only the first eight bytes", std::vector<uint8_t>(cutShort.begin(), cutShort.begin() + 8), dsErrorFJRead},
        {"no end slot", slot(JournalEntrySIZE, a), dsErrorFJRead},
        {"name without its zero", unterminated + end, dsErrorFJReplay},
        {"name outside the folders", slot(JournalEntrySIZE, kr::u16(root() + "/a.dss")) + end, dsErrorFJReplay},
        {"unknown entry type", slot(9, a) + end, dsErrorFJReplay},
        {"data size beyond the entry", bigData + end, dsErrorFJReplay},
        {"saved name longer than its size", deleteShort + end, dsErrorFJReplay},
        {"saved name outside the folders", deleteOutside + end, dsErrorFJReplay},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        krtest::writeFile(journal_ + "/JOURNAL.DAT", std::string(c.bytes.begin(), c.bytes.end()));
        EXPECT_EQ(c.code, start());
        EXPECT_FALSE(exists(journal_ + "/JOURNAL.DAT"));
        EXPECT_TRUE(exists(journal_ + "/JOURNAL.DAT_Saved"));
        EXPECT_EQ("abcd", readAll(os("a.dss")));
        EXPECT_EQ("saved", readAll(os("a.dss-DEL000")));
        std::filesystem::remove(journal_ + "/JOURNAL.DAT_Saved");
    }
}

TEST_F(DsfjTest, UnlinkOfAFileNotYetSeenIsUndone) {
    krtest::writeFile(os("a.dss"), "keep me");
    krtest::writeFile(root() + "/outside.dss", "outside");
    ASSERT_EQ(0u, start());
    EXPECT_EQ(0u, krtest::thrownBy([&] { dsfjUnlink(path("a.dss").c_str()); }));
    EXPECT_FALSE(exists(os("a.dss")));
    EXPECT_EQ(dsErrorFJDelete, krtest::thrownBy([&] { dsfjUnlink(path("missing.dss").c_str()); }));
    // The journal may name only files beneath the dataset folders.
    EXPECT_EQ(dsErrorFJDelete, krtest::thrownBy([&] { dsfjUnlink(kr::u16(root() + "/outside.dss").c_str()); }));
    EXPECT_EQ("outside", readAll(root() + "/outside.dss"));
    ASSERT_EQ(0u, restart());
    EXPECT_EQ("keep me", readAll(os("a.dss")));
    EXPECT_FALSE(exists(os("a.dss-DEL000")));
    // Committed, it stays deleted.
    dsfjUnlink(path("a.dss").c_str());
    dsfjCommit();
    ASSERT_EQ(0u, restart());
    EXPECT_FALSE(exists(os("a.dss")));
}

TEST_F(DsfjTest, SavedCopiesThatNoJournalNeedsGoAtStart) {
    std::filesystem::create_directories(data_ + "/sub");
    // Only the dataset folder itself is swept, where the datasets live.
    const std::vector<std::string> strays = {"a.dss-DEL000", "b.DSS001-DEL123"};
    const std::vector<std::string> others = {"c.dss-DELx12", "d.dss-DEL0000", "e.DEL000", "a.dss",
                                             "sub/f.dss-DEL000"};
    for (const auto& f : strays) krtest::writeFile(os(f), "stray");
    for (const auto& f : others) krtest::writeFile(os(f), "other");
    // A replay that fails leaves them for the operator, with the journal.
    std::filesystem::create_directories(journal_);
    auto bad = slot(JournalEntrySIZE, kr::u16(root() + "/a.dss")) + slot(JournalEntryNONE, u"");
    krtest::writeFile(journal_ + "/JOURNAL.DAT", std::string(bad.begin(), bad.end()));
    EXPECT_EQ(dsErrorFJReplay, start());
    for (const auto& f : strays) EXPECT_TRUE(exists(os(f))) << f;
    std::filesystem::remove(journal_ + "/JOURNAL.DAT_Saved");
    ASSERT_EQ(0u, start());
    for (const auto& f : strays) EXPECT_FALSE(exists(os(f))) << f;
    for (const auto& f : others) EXPECT_TRUE(exists(os(f))) << f;
}

// An 80-byte dataset header: check fields, cluster count, cluster size.
std::string datasetHeader(uint32_t count, uint32_t clusterSize, uint32_t check = dsfjDatasetCheckfield) {
    std::string h(dsfjDatasetHeaderBytes, '\0');
    auto put = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) h[at + i] = static_cast<char>(v >> (8 * i));
    };
    put(0, check);
    put(16, count);
    put(28, clusterSize);
    put(76, dsfjDatasetCheckfield);
    return h;
}

TEST_F(DsfjTest, ReplayCutsDatasetFilesToTheirHeader) {
    struct Case {
        const char* name;
        std::string file, header;
        size_t want;
    } cases[] = {
        {"longer than its header", "a.DSS", datasetHeader(2, 64), 208},
        {"lower-case extension", "b.dss", datasetHeader(2, 64), 208},
        {"bad check field", "c.DSS", datasetHeader(2, 64, 0x1A2B3C4E), 300},
        {"cluster size not above 32", "d.DSS", datasetHeader(2, 32), 300},
        {"shorter than its header", "e.DSS", datasetHeader(10, 64), 300},
        {"not a dataset name", "f.DSS000", datasetHeader(2, 64), 300},
    };
    for (const Case& c : cases) krtest::writeFile(os(c.file), c.header + std::string(220, 'x'));
    ASSERT_EQ(0u, start());
    for (const Case& c : cases) {
        // Part of the header (not its check fields) and the first
        // cluster's start are overwritten, and the file grows; all undone.
        __dsfjHandle h = open(c.file, false);
        put(h, 40, std::string(20, 'h'));
        put(h, 80, std::string(20, 'h'));
        put(h, 400, "grow");
        CloseFile(h);
    }
    krtest::ScreenCapture screen;
    ASSERT_EQ(0u, restart());
    // A cluster start without its check field is reported, nothing more.
    const std::string said = screen.text();
    EXPECT_NE(std::string::npos, said.find("the cluster at 80 of " + kr::toOs(kr::fs::canonical(path("a.DSS")))));
    EXPECT_EQ(std::string::npos, said.find("the cluster at 80 of " + kr::toOs(kr::fs::canonical(path("c.DSS")))));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = readAll(os(c.file));
        EXPECT_EQ(c.want, got.size());
        EXPECT_EQ(c.header, got.substr(0, 80));
    }
}

// Journals made by hand, replayed: version-1 entries as ever, version-2
// entries checked, the transaction ending before a torn one.
TEST_F(DsfjTest, ReplayReadsBothVersionsAndStopsBeforeATornEntry) {
    std::filesystem::create_directories(journal_);
    const std::u16string a = kr::fs::canonical(path("a.dss"));
    // OVERWRITE entries that put "old" back at 0 and "OLD" at 10.
    auto overwrite = [&](uint32_t version, uint32_t at, const std::string& bytes) {
        dsfjJournalEntry e;
        e.Prefix.EntryVersion = version;
        kr::u16copy(e.Prefix.FileName, dsfjNameChars, a);
        e.Prefix.DataFileOffset = at;
        e.Prefix.DataSize = static_cast<uint32_t>(bytes.size());
        e.Prefix.FileSize = 20;
        e.Data.assign(bytes.begin(), bytes.end());
        e.Suffix = {JournalEntryOVERWRITE, 5};
        return dsfjEntryEncode(e, 4096);
    };
    auto none = [](uint32_t version) {
        dsfjJournalEntry e;
        e.Prefix.EntryVersion = version;
        e.Suffix = {JournalEntryNONE, 5};
        return dsfjEntryEncode(e, 4096);
    };
    std::vector<uint8_t> torn = overwrite(2, 10, "OLD");
    torn[600] ^= 1;  // one byte of its data never reached the disk
    struct Case {
        const char* name;
        std::vector<uint8_t> journal;
        std::string want;
    } cases[] = {
        {"version 1", overwrite(1, 0, "old") + overwrite(1, 10, "OLD") + none(1), "old-------OLD-------"},
        {"version 2", overwrite(2, 0, "old") + overwrite(2, 10, "OLD") + none(2), "old-------OLD-------"},
        {"version 2, second entry torn", overwrite(2, 0, "old") + torn + none(2), "old-------new-------"},
        {"version 2, first entry torn", torn + overwrite(2, 0, "old") + none(2), "new-------new-------"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        krtest::writeFile(os("a.dss"), "new-------new-------");
        krtest::writeFile(journal_ + "/JOURNAL.DAT", std::string(c.journal.begin(), c.journal.end()));
        ASSERT_EQ(0u, start());
        EXPECT_EQ(c.want, readAll(os("a.dss")));
        dsfjDeinitialize();
    }
}

// The journal's checksum is zlib's CRC-32 whatever way it is reckoned:
// every length around the 16-byte blocks and the 64-byte minimum of the
// folding, at every alignment, from any running value.
TEST(DsfjChecksum, MatchesZlibForEveryLengthAndAlignment) {
    EXPECT_EQ(0xCBF43926u, _dsfjCrc32(0, reinterpret_cast<const uint8_t*>("123456789"), 9));
    std::mt19937 random(49);
    std::vector<uint8_t> bytes(4200);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    for (size_t at = 0; at < 16; ++at)
        for (size_t count = 0; count + at <= bytes.size(); count += count < 300 ? 1 : 97) {
            const uint32_t from = count % 2 ? static_cast<uint32_t>(random()) : 0;
            ASSERT_EQ(crc32(from, bytes.data() + at, static_cast<uInt>(count)), _dsfjCrc32(from, bytes.data() + at, count))
                << "at " << at << ", " << count << " bytes";
        }
}

// The pending writes of a file: a later write replaces what it covers of
// earlier ones, runs that touch are joined, reads see them over the file.
TEST(DsfjPending, WritesJoinReplaceAndOverlay) {
    struct Write {
        uint32_t at;
        std::string bytes;
    };
    struct Case {
        const char* name;
        std::vector<Write> writes;
        std::vector<std::pair<uint32_t, std::string>> runs;
    } cases[] = {
        {"apart", {{0, "ab"}, {10, "cd"}}, {{0, "ab"}, {10, "cd"}}},
        {"touching", {{0, "ab"}, {2, "cd"}}, {{0, "abcd"}}},
        {"touching below", {{2, "cd"}, {0, "ab"}}, {{0, "abcd"}}},
        {"inside", {{0, "abcdef"}, {2, "XY"}}, {{0, "abXYef"}}},
        {"over two", {{0, "ab"}, {4, "cd"}, {1, "XYZW"}}, {{0, "aXYZWd"}}},
        {"covering", {{2, "ab"}, {0, "XYZWVU"}}, {{0, "XYZWVU"}}},
        {"past the end", {{0, "abcd"}, {2, "XYZW"}}, {{0, "abXYZW"}}},
        {"past the end into the next", {{0, "ab"}, {4, "cdef"}, {1, "XYZWV"}}, {{0, "aXYZWVef"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dsfjPendingWrites p;
        for (const Write& w : c.writes)
            p.add(w.at, reinterpret_cast<const uint8_t*>(w.bytes.data()), static_cast<uint32_t>(w.bytes.size()));
        std::vector<std::pair<uint32_t, std::string>> runs;
        size_t bytes = 0;
        for (const auto& [at, run] : p.runs()) {
            runs.push_back({at, std::string(run.begin(), run.end())});
            bytes += run.size();
        }
        EXPECT_EQ(c.runs, runs);
        EXPECT_EQ(bytes, p.bytes());
        // Read over a file of dots.
        std::string file(16, '.');
        p.overlay(1, reinterpret_cast<uint8_t*>(file.data() + 1), 14);
        std::string want(16, '.');
        for (const auto& [at, run] : c.runs)
            for (size_t i = 0; i < run.size(); ++i)
                if (at + i >= 1 && at + i < 15) want[at + i] = run[i];
        EXPECT_EQ(want, file);
    }
}

// Arenas fill, clear and fill again with blocks kept from one another:
// what waits is always what was written last.
TEST(DsfjPending, ArenasFilledAgainHoldWhatWasWritten) {
    std::vector<dsfjPendingWrites> files(3);
    for (int round = 0; round < 4; ++round) {
        for (size_t f = 0; f < files.size(); ++f) {
            for (uint32_t r = 0; r < 2000; ++r) {
                const std::string bytes(40, char('a' + (round + f + r) % 26));
                files[f].add(r * 100, reinterpret_cast<const uint8_t*>(bytes.data()), 40);
            }
        }
        for (size_t f = 0; f < files.size(); ++f) {
            ASSERT_EQ(2000u, files[f].runs().size());
            EXPECT_EQ(2000u * 40, files[f].bytes());
            for (const auto& [at, run] : files[f].runs())
                ASSERT_EQ(std::string(40, char('a' + (round + f + at / 100) % 26)), std::string(run.begin(), run.end()));
            files[f].clear();
            EXPECT_TRUE(files[f].empty());
        }
    }
}

// Writes of a file that existed at the transaction's start wait for the
// journal's sync; they reach the file at its close, at the commit, when
// the flusher asks (dsfjPendingWrite) or when too many wait.
TEST_F(DsfjTest, WritesWaitForTheJournalsSyncUntilTheyMustGo) {
    for (const char* name : {"a.dss", "b.dss", "c.dss", "d.dss"}) krtest::writeFile(os(name), kHundred);
    ASSERT_EQ(0u, start());
    struct Case {
        const char* name;
        const char* file;
        std::function<void(__dsfjHandle)> then;
    } cases[] = {
        {"closed", "a.dss", [](__dsfjHandle h) { CloseFile(h); }},
        {"committed", "b.dss", [](__dsfjHandle) { dsfjCommit(); }},
        {"asked for", "c.dss", [](__dsfjHandle) { dsfjPendingWrite(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        __dsfjHandle h = open(c.file, false);
        put(h, 10, "waits");
        EXPECT_EQ(kHundred, readAll(os(c.file)));
        char back[5];
        dsfjReadAt(h, 10, back, 5);
        EXPECT_EQ("waits", std::string(back, 5));
        c.then(h);
        EXPECT_EQ(kHundred.substr(0, 10) + "waits" + kHundred.substr(15), readAll(os(c.file)));
    }
    // More than a few megabytes do not wait.
    __dsfjHandle d = open("d.dss", false);
    const std::string big(6u << 20, 'B');
    put(d, 0, big);
    EXPECT_EQ(big, readAll(os("d.dss")));
    ASSERT_EQ(0u, restart());
    EXPECT_EQ(kHundred, readAll(os("d.dss")));
}

// Counts the writes that reach one file; reads stay on the mapping.
class CountingIo : public dsfjIo {
public:
    explicit CountingIo(std::string suffix) : suffix_(std::move(suffix)) {}
    int open(const std::string& path, int flags, mode_t mode) override {
        const int fd = dsfjIo::open(path, flags, mode);
        if (fd >= 0 && path.ends_with(suffix_)) counted_ = fd;
        return fd;
    }
    ssize_t pwrite(int fd, const void* b, size_t n, off_t o) override {
        if (fd == counted_) ++writes;
        return dsfjIo::pwrite(fd, b, n, o);
    }
    int writes = 0;

private:
    std::string suffix_;
    int counted_ = -1;
};

// Waiting writes a few bytes apart (records that change the head of their
// clusters) reach the file in one write with the bytes between them as
// they were; a gap that reaches past the file's end reads as zeros there;
// far apart they are written apart. The undo brings back the file.
TEST_F(DsfjTest, PendingWritesCloseTogetherGoInOneWrite) {
    std::string before(20000, '\0');
    for (size_t i = 0; i < before.size(); ++i) before[i] = static_cast<char>('A' + i % 23);
    krtest::writeFile(os("a.dss"), before);
    CountingIo io("/a.dss");
    ASSERT_EQ(0u, start(&io));
    struct Stop {
        ~Stop() { dsfjDeinitialize(); }  // before `io` goes, also on a failed assertion
    } stop;
    __dsfjHandle a = open("a.dss", false);
    std::string want = before;
    struct Piece {
        uint32_t at;
        std::string bytes;
    } pieces[] = {
        {100, std::string(30, '1')},   {1124, std::string(30, '2')},   // 994 bytes apart
        {5000, std::string(10, '3')},  {4000, std::string(10, '4')},   // added out of order
        {15000, std::string(10, '5')},                                 // 9990 bytes further
        {19990, std::string(20, '6')}, {21000, std::string(10, '7')},  // past the end, gap across it
    };
    for (const Piece& p : pieces) {
        put(a, p.at, p.bytes);
        if (want.size() < p.at + p.bytes.size()) want.resize(p.at + p.bytes.size(), '\0');
        want.replace(p.at, p.bytes.size(), p.bytes);
    }
    EXPECT_EQ(before, readAll(os("a.dss")));
    const int writesBefore = io.writes;
    ASSERT_EQ(0u, krtest::thrownBy([] { dsfjPendingWrite(); }));
    EXPECT_EQ(want, readAll(os("a.dss")));
    EXPECT_EQ(3, io.writes - writesBefore);
    ASSERT_EQ(0u, restart(&io));
    EXPECT_EQ(before, readAll(os("a.dss")));
}

// Holds a commit at one of its waits on the disk until the test lets it
// go (at the latest after 30 s, so that nothing hangs): the write of a
// file's waiting bytes, the file's sync, or the commit record's sync (the
// journal's first sync after a file's).
class HoldIo : public dsfjIo {
public:
    enum Step { FileWrite, FileSync, CommitRecordSync };
    explicit HoldIo(std::string file) : file_(std::move(file)) {}
    int open(const std::string& path, int flags, mode_t mode) override {
        const int fd = dsfjIo::open(path, flags, mode);
        std::lock_guard lock(mutex_);
        if (fd >= 0 && path == file_) fileFd_ = fd;
        if (fd >= 0 && path.ends_with("/JOURNAL.DAT_New")) journalFd_ = fd;
        return fd;
    }
    ssize_t pwrite(int fd, const void* b, size_t n, off_t o) override {
        bool wait;
        {
            std::lock_guard lock(mutex_);
            wait = take(fd == fileFd_ && step_ == FileWrite);
        }
        if (wait) hold();
        return dsfjIo::pwrite(fd, b, n, o);
    }
    int datasync(int fd) override {
        bool wait = false;
        {
            std::lock_guard lock(mutex_);
            if (fd == fileFd_) {
                wait = take(step_ == FileSync);
                fileSynced_ = true;
            } else if (fd == journalFd_) {
                wait = take(step_ == CommitRecordSync && fileSynced_);
            }
        }
        if (wait) hold();
        return dsfjIo::datasync(fd);
    }
    void arm(Step step) {
        std::lock_guard lock(mutex_);
        step_ = step;
        armed_ = true;
        fileSynced_ = held_ = released_ = false;
    }
    bool waitHeld() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    // Only the first call that meets the step is held.
    bool take(bool meets) {
        if (!meets || !armed_) return false;
        armed_ = false;
        return true;
    }
    void hold() {
        std::unique_lock lock(mutex_);
        held_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return released_; });
    }
    std::string file_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int fileFd_ = -1, journalFd_ = -1;
    Step step_ = FileWrite;
    bool armed_ = false, fileSynced_ = false, held_ = false, released_ = false;
};

// A commit that waits on the disk keeps writers out but not readers: a
// read of a file the transaction changed (and grew) finishes meanwhile
// and sees its newest bytes, whether they still wait to be written or are
// in the file already; a write waits for the commit's end and belongs to
// the next transaction, which a crash then undoes.
TEST_F(DsfjTest, ReadsGoOnWhileACommitWaitsOnTheDisk) {
    const struct {
        const char* name;
        HoldIo::Step step;
    } cases[] = {
        {"write of the waiting bytes", HoldIo::FileWrite},
        {"sync of the file", HoldIo::FileSync},
        {"sync of the commit record", HoldIo::CommitRecordSync},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data_);
        std::filesystem::create_directories(data_);
        krtest::writeFile(os("a.dss"), std::string(8192, 'o'));
        krtest::writeFile(os("b.dss"), kHundred);
        HoldIo io(os("a.dss"));
        ASSERT_EQ(0u, start(&io));
        __dsfjHandle a = open("a.dss", false), b = open("b.dss", false);
        const std::string newest = std::string(4096, 'o') + std::string(8192, 'n');
        put(a, 4096, newest.substr(4096));

        io.arm(c.step);
        uint32_t commitCode = ~0u;
        std::thread committer([&] { commitCode = krtest::thrownBy([] { dsfjCommit(); }); });
        EXPECT_TRUE(io.waitHeld());
        auto read = std::async(std::launch::async, [a] {
            std::string got(12288, '\0');
            const uint32_t code = krtest::thrownBy([&] { dsfjReadAt(a, 0, got.data(), 12288); });
            return code ? std::string("error") : got;
        });
        const bool readDone = read.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        EXPECT_TRUE(readDone) << "the read waited for the commit";
        auto write = std::async(std::launch::async, [&] {
            return krtest::thrownBy([&] {
                dsfjPositionSet(b, 0);
                dsfjWrite(b, "later", 5);
            });
        });
        EXPECT_EQ(std::future_status::timeout, write.wait_for(std::chrono::milliseconds(200)))
            << "a write went on during the commit";
        io.release();
        committer.join();
        EXPECT_EQ(0u, commitCode);
        EXPECT_EQ(0u, write.get());
        EXPECT_TRUE(read.get() == newest);

        ASSERT_EQ(0u, restart());
        EXPECT_TRUE(readAll(os("a.dss")) == newest);
        EXPECT_EQ(kHundred, readAll(os("b.dss")));
        dsfjDeinitialize();
    }
}

TEST_F(DsfjTest, GroupsJournalEveryByteTheyCover) {
    krtest::writeFile(os("a.dss"), kHundred);
    ASSERT_EQ(0u, start());
    __dsfjHandle a = open("a.dss", false);
    // The second group starts where the first did but reaches further:
    // the bytes beyond the first group's must be journalled too.
    for (uint32_t bytes : {10u, 100u}) {
        std::string fill(bytes, static_cast<char>('0' + bytes % 10));
        dsfjGroupWriteBegin(a);
        dsfjPositionSet(a, 0);
        dsfjGroupWriteAdd(a, fill.data(), bytes, FALSE);
        dsfjGroupWriteEnd(a);
    }
    ASSERT_EQ(0u, restart());
    EXPECT_EQ(kHundred, readAll(os("a.dss")));
}

// A file the transaction created needs no journal entries for its writes
// (the undo removes it): a group's pieces still wait for the group's end,
// and reach the file there in their order; a cancel drops them.
TEST_F(DsfjTest, GroupsOfANewFileReachItAtTheirEnd) {
    ASSERT_EQ(0u, start());
    __dsfjHandle a = open("new.dss", true);
    uint8_t header[36] = {0x4D, 0x3C, 0x2B, 0x1A};  // the dataset check field
    std::memset(header + 4, 'h', sizeof header - 4);
    const std::string payload(200, 'p'), later(10, 'L');
    dsfjGroupWriteBegin(a);
    dsfjPositionSet(a, 100);
    dsfjGroupWriteAdd(a, header, sizeof header, TRUE);
    std::memset(header + 4, 'X', sizeof header - 4);  // a copied piece is the bytes as added
    dsfjGroupWriteAdd(a, payload.data(), static_cast<uint32_t>(payload.size()), FALSE);
    dsfjPositionSet(a, 130);
    dsfjGroupWriteAdd(a, later.data(), static_cast<uint32_t>(later.size()), FALSE);
    EXPECT_EQ("", readAll(os("new.dss")));
    EXPECT_EQ(336u, dsfjFileSizeGet(a));
    dsfjGroupWriteEnd(a);
    const std::string written = std::string(100, '\0') + "\x4D\x3C\x2B\x1A" + std::string(26, 'h') + later +
                                payload.substr(4);
    EXPECT_EQ(written, readAll(os("new.dss")));

    dsfjGroupWriteBegin(a);
    dsfjPositionSet(a, 1000);
    dsfjGroupWriteAdd(a, payload.data(), static_cast<uint32_t>(payload.size()), FALSE);
    dsfjGroupWriteCancel(a);
    EXPECT_EQ(written, readAll(os("new.dss")));
    EXPECT_EQ(336u, dsfjFileSizeGet(a));
    ASSERT_EQ(0u, restart());
    EXPECT_FALSE(exists(os("new.dss")));
}

TEST_F(DsfjTest, TimeOutsAndDiskFull) {
    krtest::writeFile(os("a.dss"), kHundred);
    LossyIo io;
    ASSERT_EQ(0u, start(&io));
    __dsfjHandle a = open("a.dss", false);
    char buf[10];
    io.readTimeouts = 1;  // retried once
    EXPECT_EQ(0u, krtest::thrownBy([&] { dsfjRead(a, buf, 10); }));
    EXPECT_EQ(kHundred.substr(0, 10), std::string(buf, 10));
    io.readTimeouts = 2;
    EXPECT_EQ(dsErrorFJRead, krtest::thrownBy([&] { dsfjRead(a, buf, 10); }));
    io.readTimeouts = 0;

    put(a, 0, "before");
    dsfjDiskFullSimulate(1);
    EXPECT_EQ(dsErrorFJWrite, krtest::thrownBy([&] { dsfjWrite(a, "x", 1); }));
    dsfjDiskFullSimulate(0);
    // Failure mode: nothing changes any more and the journal is kept.
    EXPECT_EQ(dsErrorFJFailure, krtest::thrownBy([&] { dsfjWrite(a, "x", 1); }));
    EXPECT_EQ(dsErrorFJFailure, krtest::thrownBy([&] { dsfjOpen(path("b.dss").c_str(), TRUE); }));
    EXPECT_EQ(0u, krtest::thrownBy([] { dsfjCommit(); }));
    dsfjDeinitialize();
    EXPECT_TRUE(exists(journal_ + "/JOURNAL.DAT"));
    ASSERT_EQ(0u, start());
    EXPECT_EQ(kHundred, readAll(os("a.dss")));
}

TEST_F(DsfjTest, MisuseIsRefused) {
    krtest::writeFile(os("a.dss"), kHundred);
    ASSERT_EQ(0u, start());
    __dsfjHandle a = open("a.dss", false);
    EXPECT_EQ(dsErrorFJAccess, krtest::thrownBy([&] { dsfjOpen(path("a.dss").c_str(), FALSE); }));
    EXPECT_EQ(dsErrorFJPrevious, krtest::thrownBy([&] { dsfjWrite(a, "x", 1); }));
    EXPECT_EQ(dsfjErrorOpen, krtest::thrownBy([&] { dsfjOpen(kr::u16(root() + "/x.dss").c_str(), TRUE); }));
    EXPECT_EQ(dsfjErrorOpen, krtest::thrownBy([&] { dsfjOpen(path("missing.dss").c_str(), FALSE); }));
    EXPECT_EQ(dsErrorFJHandle, krtest::thrownBy([&] { dsfjWrite(nullptr, "x", 1); }));
    dsfjCommit();  // drops the errored entry; the handle stays refused
    EXPECT_EQ(dsErrorFJPrevious, krtest::thrownBy([&] { dsfjWrite(a, "x", 1); }));
    EXPECT_EQ(nullptr, dsfjManagedFileFind(path("a.dss").c_str()));
}

}  // namespace
