/*
 * Checks reading and writing of INI files through getString, getInt and writeString, on real files
 * in a folder made fresh for each test. A typical test lays down exact bytes, calls one of the
 * three functions and compares the value read or the complete bytes left behind, so a lost comment
 * or changed line ending fails as plainly as a wrong value. Expected results mostly sit in tables
 * that loops walk through. Later tests turn to errno on refused writes, damaged or oversized
 * input, a symbolic link, and several writing threads beside a reading one.
 */
#include "platform/profile/krprofile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/text/krtext.h"

namespace {

namespace fs = std::filesystem;
using kr::profile::getInt;
using kr::profile::getString;
using kr::profile::writeString;

class Profile : public ::testing::Test {
protected:
    void SetUp() override {
        const char* base = std::getenv("KR_TEST_TMP");
        fs::path root = base && *base ? base : "/tmp";
        fs::create_directories(root);
        std::string tmpl = (root / "krprofile-XXXXXX").string();
        // mkdtemp writes the chosen name over the six X's in the string's own storage, which is
        // why tmpl is mutable and is copied to dir_ only afterwards.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/TEST.INI";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The stream is a temporary, so it closes at the end of the statement and the bytes are in the
    // file before the next call opens it. Existing contents are replaced.
    void put(const std::string& bytes) { std::ofstream(path_, std::ios::binary) << bytes; }
    std::string content() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::u16string get(const char16_t* section, const char16_t* key, const char16_t* def = u"<none>") {
        char16_t buffer[256];
        uint32_t n = getString(section, key, def, buffer, 256, path_);
        return std::u16string(buffer, n);
    }

    std::string dir_, path_;
};

TEST_F(Profile, ReadsValuesWithTheDesignedRules) {
    put("; leading comment\n"
        "stray=before any section\n"
        "[Error Management]\n"
        "  DoBreakpoint =  1  \n"
        "Quoted=\" padded \"\n"
        "Single='x'\n"
        "Mismatched=\"x'\n"
        "Lone=\"\n"
        "Empty=\n"
        "# DoCoreDump=1\n"
        "no equals sign here\n"
        "=no key\n"
        "dup=first\n"
        "DUP=second\n"
        "[error management]\n"
        "Later=hidden\n"
        "[Broken\n"
        "Leak=should not be seen\n"
        "[Other]\n"
        "Leak=other\n"
        "Bytes=a\xFF" "b\n");
    // Quotes come off only as a matching pair, so "x' and a lone quote stay as written. The byte
    // 0xFF is not UTF-8 and comes back as U+F0FF.
    struct Case { const char16_t* section; const char16_t* key; std::u16string want; } cases[] = {
        {u"Error Management", u"DoBreakpoint", u"1"},
        {u"ERROR MANAGEMENT", u"dobreakpoint", u"1"},
        {u" Error Management ", u" DoBreakpoint ", u"1"},
        {u"Error Management", u"Quoted", u" padded "},
        {u"Error Management", u"Single", u"x"},
        {u"Error Management", u"Mismatched", u"\"x'"},
        {u"Error Management", u"Lone", u"\""},
        {u"Error Management", u"Empty", u""},
        {u"Error Management", u"DoCoreDump", u"<none>"},
        {u"Error Management", u"dup", u"first"},
        {u"Error Management", u"Later", u"<none>"},  // the first section counts
        {u"Error Management", u"stray", u"<none>"},
        {u"Error Management", u"Leak", u"<none>"},
        {u"Other", u"Leak", u"other"},
        {u"Other", u"Bytes", u"a\uF0FF" "b"},
        {u"Missing", u"Key", u"<none>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(get(c.section, c.key), c.want) << kr::toOs(c.section) << "/" << kr::toOs(c.key);
    EXPECT_EQ(get(u"Missing", u"Key", u"dflt  \t"), u"dflt");
    EXPECT_EQ(get(u"Missing", u"Key", nullptr), u"");
}

TEST_F(Profile, AcceptsBomAndCrLf) {
    put("\xEF\xBB\xBF[A]\r\nk = v\r\n");
    EXPECT_EQ(get(u"A", u"k"), u"v");
    EXPECT_EQ(get(nullptr, nullptr), std::u16string(u"A\0", 2));
}

TEST_F(Profile, ListsAndTruncation) {
    // A=3 repeats a, [one] repeats [One] and [] has no name, so none of them adds a list entry;
    // c=4 stays out too, as it sits in the repeated section.
    put("[One]\na=1\nbb=2\nA=3\n[Two]\n[one]\nc=4\n[]\nd=5\n");
    EXPECT_EQ(get(nullptr, u"ignored"), std::u16string(u"One\0Two\0", 8));
    EXPECT_EQ(get(u"one", nullptr), std::u16string(u"a\0bb\0", 5));
    EXPECT_EQ(get(u"Two", nullptr), u"");
    EXPECT_EQ(get(u"Nope", nullptr), u"");

    // A list of 8 units needs size 9. With size 8 it is cut to 8 - 2 = 6 units, One, a zero and
    // Tw, and two zeros follow; a single value loses just one unit to its terminator, so size 2
    // still holds 1.
    struct Case {
        const char16_t* section;
        const char16_t* key;
        uint32_t size;
        uint32_t result;
        std::u16string buffer;
    } cases[] = {
        {u"One", u"bb", 1, 0, std::u16string(u"\0", 1)},
        {u"One", u"a", 2, 1, std::u16string(u"1\0", 2)},
        {u"Two", u"x", 3, 2, std::u16string(u"<n\0", 3)},          // default cut too
        {nullptr, nullptr, 9, 8, std::u16string(u"One\0Two\0\0", 9)},  // fits exactly
        {nullptr, nullptr, 8, 6, std::u16string(u"One\0Tw\0\0", 8)},
        {nullptr, nullptr, 5, 3, std::u16string(u"One\0\0", 5)},
        {nullptr, nullptr, 4, 2, std::u16string(u"On\0\0", 4)},
        {nullptr, nullptr, 1, 0, std::u16string(u"\0", 1)},
        {u"One", nullptr, 5, 3, std::u16string(u"a\0b\0\0", 5)},
    };
    for (const auto& c : cases) {
        std::u16string buffer(c.size, u'#');
        EXPECT_EQ(getString(c.section, c.key, u"<n>", buffer.data(), c.size, path_), c.result) << c.size;
        EXPECT_EQ(buffer, c.buffer) << c.size;
    }
    char16_t one = u'#';
    EXPECT_EQ(getString(u"One", u"a", u"", &one, 0, path_), 0u);
    EXPECT_EQ(one, u'#');
    EXPECT_EQ(getString(u"One", u"a", u"", nullptr, 10, path_), 0u);
}

TEST_F(Profile, ReadsIntegers) {
    put("[N]\nplain=42\nblanks=   -7  \nplus=+3\nword=abc\nempty=\ntail=12abc\nbig=99999999999\n"
        "small=-99999999999\nquoted='5'\nsign=-\n");
    // tail stops at the first non-digit and gives 12, while a sign without digits counts as not a
    // number and gives 0; an empty or missing value falls back to 99.
    struct Case { const char16_t* key; int32_t want; } cases[] = {
        {u"plain", 42}, {u"blanks", -7}, {u"plus", 3}, {u"word", 0}, {u"empty", 99}, {u"tail", 12},
        {u"big", INT32_MAX}, {u"small", INT32_MIN}, {u"quoted", 5}, {u"sign", 0}, {u"missing", 99},
    };
    for (const auto& c : cases) EXPECT_EQ(getInt(u"N", c.key, 99, path_), c.want) << kr::toOs(c.key);
    EXPECT_EQ(getInt(u"N", nullptr, 99, path_), 99);
    EXPECT_EQ(getInt(u"N", u"plain", 99, dir_ + "/absent.ini"), 99);
}

TEST_F(Profile, WriteCreatesFileAndSectionWithMode0600) {
    ASSERT_TRUE(writeString(u"Locking", u"AssertOnTimeout", u"1", path_));
    EXPECT_EQ(content(), "[Locking]\nAssertOnTimeout=1\n");
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_TRUE(writeString(u"PerfMon", u"EnableCounters", u"0", path_));
    EXPECT_EQ(content(), "[Locking]\nAssertOnTimeout=1\n\n[PerfMon]\nEnableCounters=0\n");
    EXPECT_EQ(getInt(u"perfmon", u"enablecounters", 7, path_), 0);
}

TEST_F(Profile, WriteKeepsLayoutAndComments) {
    const std::string before =
        "; settings\n"
        "[A]\n"
        "  Key  =  old  ; not a comment\n"
        "# note\n"
        "other=1\n"
        "\n"
        "; belongs to B\n"
        "[B]\n"
        "junk line\n"
        "[Broken\n"
        "x=\xFF\x00y\n"
        "b=2";  // no final line break
    put(std::string(before.data(), before.size()));
    // Only the value is exchanged: the key's spelling and the blanks round the = stay. The text
    // from the ; onwards goes too, as it was part of the old value.
    ASSERT_TRUE(writeString(u"a", u"KEY", u"new", path_));
    ASSERT_TRUE(writeString(u"A", u"added", u"v", path_));
    // No key line stands between [B] and the broken header, so the new key lands directly below
    // [B]; added, by contrast, follows other=1 and stays above the blank line.
    ASSERT_TRUE(writeString(u"B", u"c", u"3", path_));
    const std::string after =
        "; settings\n"
        "[A]\n"
        "  Key  =  new\n"
        "# note\n"
        "other=1\n"
        "added=v\n"
        "\n"
        "; belongs to B\n"
        "[B]\n"
        "c=3\n"
        "junk line\n"
        "[Broken\n"
        "x=\xFF\x00y\n"
        "b=2";
    EXPECT_EQ(content(), std::string(after.data(), after.size()));
    EXPECT_EQ(get(u"A", u"Key"), u"new");
}

TEST_F(Profile, WriteKeepsBomCrLfAndMode) {
    put("\xEF\xBB\xBF[S]\r\na=1\r\n");
    // A mode other than the 0600 of new files, so that a replacement file which failed to take
    // over the old mode would be noticed.
    ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
    ASSERT_TRUE(writeString(u"S", u"b", u"2", path_));
    ASSERT_TRUE(writeString(u"T", u"c", u"3", path_));
    EXPECT_EQ(content(), "\xEF\xBB\xBF[S]\r\na=1\r\nb=2\r\n\r\n[T]\r\nc=3\r\n");
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(Profile, DeletesKeysAndSections) {
    // Deleting k takes both k and K from the first section but leaves k=4 in the later [a];
    // deleting the section then removes both blocks of that name, whatever their case.
    put("[A]\nk=1\nK=2\nm=3\n[B]\n; comment of B\nx=1\n[a]\nk=4\n");
    ASSERT_TRUE(writeString(u"A", u"k", nullptr, path_));
    EXPECT_EQ(content(), "[A]\nm=3\n[B]\n; comment of B\nx=1\n[a]\nk=4\n");
    EXPECT_EQ(get(u"A", u"k"), u"<none>");
    ASSERT_TRUE(writeString(u"a", nullptr, nullptr, path_));
    EXPECT_EQ(content(), "[B]\n; comment of B\nx=1\n");
    ASSERT_TRUE(writeString(u"Missing", nullptr, nullptr, path_));
    ASSERT_TRUE(writeString(u"B", u"missing", nullptr, path_));
    EXPECT_EQ(content(), "[B]\n; comment of B\nx=1\n");
    // Deleting from a file that does not exist creates nothing.
    ASSERT_TRUE(writeString(u"A", u"k", nullptr, dir_ + "/none.ini"));
    EXPECT_FALSE(fs::exists(dir_ + "/none.ini"));
}

TEST_F(Profile, RefusesWritesThatWouldNotReadBack) {
    put("[A]\nk=1\n");
    // U+F00A stands for the raw byte 0x0A once converted, so checking the UTF-16 text for line
    // breaks alone would let it split the line. A key without a section is refused, unlike three
    // nulls.
    struct Case { const char16_t* section; const char16_t* key; const char16_t* value; } cases[] = {
        {u"A", u"k", u"1\n[Evil]\nx=1"}, {u"A", u"k", u"a\rb"}, {u"A", u"k=x", u"1"}, {u"A", u"", u"1"},
        {u"A", u"  ", u"1"}, {u"A", u";k", u"1"}, {u"A", u"#k", u"1"}, {u"A", u"[k", u"1"},
        {u"A]x", u"k", u"1"}, {u"A\n", u"k", u"1"}, {u"A", u"k", u"\uF00A"},  // escaped line-feed byte
        {nullptr, u"k", u"1"},
    };
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_FALSE(writeString(c.section, c.key, c.value, path_));
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(content(), "[A]\nk=1\n");
    EXPECT_TRUE(writeString(nullptr, nullptr, nullptr, path_));
}

TEST_F(Profile, FailedWriteSetsErrno) {
    errno = 0;
    EXPECT_FALSE(writeString(u"A", u"k", u"1", dir_ + "/no/such/folder/x.ini"));
    EXPECT_EQ(errno, ENOENT);
    fs::create_directory(dir_ + "/sub.ini");
    errno = 0;
    EXPECT_FALSE(writeString(u"A", u"k", u"1", dir_ + "/sub.ini"));
    EXPECT_EQ(errno, EISDIR);
    EXPECT_FALSE(writeString(u"A", u"k", u"1", ""));
}

TEST_F(Profile, SurvivesMalformedFiles) {
    // 200000 bytes pass the line limit of 64 KiB = 65536, so the line is ignored on reading yet
    // must come through a write byte for byte.
    std::string huge(200000, 'v');
    std::string bytes = "[A]\nhuge=" + huge + "\nnul=a" + std::string(1, '\0') + "b\n[\n]\n===\nk=ok\n";
    put(bytes);
    EXPECT_EQ(get(u"A", u"huge"), u"<none>");
    EXPECT_EQ(get(u"A", u"nul"), u"<none>");
    EXPECT_EQ(get(u"A", u"k"), u"<none>");  // behind the broken header "["
    ASSERT_TRUE(writeString(u"A", u"k2", u"x", path_));
    EXPECT_EQ(content(), "[A]\nk2=x\nhuge=" + huge + "\nnul=a" + std::string(1, '\0') + "b\n[\n]\n===\nk=ok\n");
    // A file above the size bound is not read, and not replaced.
    put("[A]\nk=1\n" + std::string(17u << 20, ';'));
    EXPECT_EQ(get(u"A", u"k"), u"<none>");
    errno = 0;
    EXPECT_FALSE(writeString(u"A", u"k", u"2", path_));
    EXPECT_EQ(errno, EFBIG);
}

TEST_F(Profile, EveryReadSeesTheFileAsItIs) {
    put("[A]\nk=1\n");
    EXPECT_EQ(getInt(u"A", u"k", 0, path_), 1);
    // Same length as before and perhaps the same timestamp, so a cache keyed on size and time
    // would return the old 1.
    put("[A]\nk=2\n");
    EXPECT_EQ(getInt(u"A", u"k", 0, path_), 2);
    fs::remove(path_);
    EXPECT_EQ(getInt(u"A", u"k", 0, path_), 0);
}

TEST_F(Profile, WriteThroughSymlinkKeepsTheLink) {
    std::string real = dir_ + "/real.ini";
    std::ofstream(real) << "[A]\nk=1\n";
    fs::create_symlink(real, path_);
    // Renaming a new file onto the link's own path would turn the link into a regular file; the
    // write has to reach real.ini instead.
    ASSERT_TRUE(writeString(u"A", u"k", u"2", path_));
    EXPECT_TRUE(fs::is_symlink(path_));
    EXPECT_EQ(getInt(u"A", u"k", 0, real), 2);
}

TEST_F(Profile, ConcurrentWritersLoseNothingAndReadersSeeWholeFiles) {
    // Written before the threads start, so a reader that gets a value other than 1 has seen a
    // missing or partial file.
    ASSERT_TRUE(writeString(u"Always", u"There", u"1", path_));
    constexpr int kWriters = 4, kKeys = 25;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        for (int i = 0; i < 100000 && !done; ++i)
            if (getInt(u"Always", u"There", 0, path_) != 1) ++torn;
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            for (int k = 0; k < kKeys; ++k) {
                std::u16string key = kr::u16("w" + std::to_string(w) + "k" + std::to_string(k));
                std::u16string value = kr::u16(std::to_string(w * 1000 + k));
                EXPECT_TRUE(writeString(u"Data", key.c_str(), value.c_str(), path_));
            }
        });
    for (auto& t : writers) t.join();
    // Set after the writers have finished, so the reader overlaps their work unless it reaches its
    // own bound of 100000 reads first.
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0);
    for (int w = 0; w < kWriters; ++w)
        for (int k = 0; k < kKeys; ++k) {
            std::u16string key = kr::u16("w" + std::to_string(w) + "k" + std::to_string(k));
            EXPECT_EQ(getInt(u"Data", key.c_str(), -1, path_), w * 1000 + k);
        }
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    // The lock file stays for the next call; a third name would be a temporary file that some
    // write failed to rename or remove.
    EXPECT_EQ(left, (std::vector<std::string>{"TEST.INI", "TEST.INI.lock"}));  // no temporary files
}

}  // namespace
