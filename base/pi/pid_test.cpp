/*
 * Checks file searches and the directory scans built on them against a real folder on disk. A
 * fixture builds that folder afresh for each test, with plain files, a subfolder, a link to it and
 * two names that change on their way into canonical text. Patterns are canonical paths under the
 * folder, while the files themselves are made through its OS path. A search that starts yields its
 * first entry at once, so the loops use the data first and then ask for the next.
 */
#include "base/pi/pid.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pif.h"
#include "platform/fs/krfs.h"
#include "platform/text/krtext.h"
#include "tests/support/krbase_env.h"

namespace {

namespace stdfs = std::filesystem;

class Pid : public KrBaseTest {
protected:
    void SetUp() override {
        KrBaseTest::SetUp();
        dirOs_ = krtest::freshDir("pid");
        ASSERT_FALSE(dirOs_.empty());
        dir_ = kr::fs::fromOs(dirOs_);
        // Each file holds its own name as content, which is why a.txt is 5 bytes long. The last
        // two names come back changed: the colon as U+F03A and the byte FF as U+F0FF.
        for (const char* name : {"a.txt", "b.TXT", "c.log", "Devices", "co:lon", "bad\xFF"})
            krtest::writeFile(dirOs_ + "/" + name, name);
        stdfs::create_directory(dirOs_ + "/sub");
        stdfs::create_directory_symlink(dirOs_ + "/sub", dirOs_ + "/link");
    }
    void TearDown() override {
        stdfs::remove_all(dirOs_);
        KrBaseTest::TearDown();
    }
    std::u16string pattern(std::u16string_view leaf) const { return dir_ + u"\\" + std::u16string(leaf); }

    // Every name a search finds.
    std::set<std::u16string> find(std::u16string_view leaf) {
        std::set<std::u16string> names;
        __pifFindData data;
        int32_t search = pifFindFirst(pattern(leaf).c_str(), &data);
        if (search == -1) return names;
        int rounds = 0;
        // The round limit ends the loop if a search never reports its end.
        do names.insert(data.name);
        while (pifFindNext(search, &data) == 0 && ++rounds < 100);
        pifFindClose(search);
        return names;
    }

    std::string dirOs_;
    std::u16string dir_;
};

TEST_F(Pid, PatternsMatchTheLastComponentCaseSensitively) {
    const std::u16string colon = u"co\uF03Alon", bad = u"bad\uF0FF";
    // A final ".*" may match nothing: "Dev*.*" is also tried as "Dev*", which finds Devices. Case
    // counts, so "devices" finds nothing.
    struct Case { std::u16string leaf; std::set<std::u16string> names; } cases[] = {
        {u"*.txt", {u"a.txt"}},
        {u"?.TXT", {u"b.TXT"}},
        {u"*.*", {u"a.txt", u"b.TXT", u"c.log", u"Devices", colon, bad, u"sub", u"link"}},
        {u"Dev*.*", {u"Devices"}},
        {u"*", {u"a.txt", u"b.TXT", u"c.log", u"Devices", colon, bad, u"sub", u"link"}},
        {u"co\uF03A*", {colon}},
        {u"*\uF0FF", {bad}},
        {u"devices", {}},
        {u"nothing*", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(find(c.leaf), c.names) << kr::toOs(c.leaf);
}

TEST_F(Pid, FindDataDescribesTheEntry) {
    struct stat st;
    ASSERT_EQ(::stat((dirOs_ + "/a.txt").c_str(), &st), 0);
    __pifFindData data;
    int32_t search = pifFindFirst(pattern(u"a.txt").c_str(), &data);
    ASSERT_NE(search, -1);
    EXPECT_EQ(data.size, 5u);
    EXPECT_EQ(data.attrib & pifAttribSubDir, 0u);
    EXPECT_EQ(data.time_write, st.st_mtime);
    EXPECT_EQ(data.time_access, st.st_atime);
    // The pattern is a plain name, so the second step runs off the end. The handle stays open
    // after that, and the close still succeeds.
    EXPECT_EQ(pifFindNext(search, &data), -1);
    EXPECT_EQ(pifFindClose(search), 0);

    search = pifFindFirst(pattern(u"sub").c_str(), &data);
    ASSERT_NE(search, -1);
    EXPECT_NE(data.attrib & pifAttribSubDir, 0u);
    EXPECT_EQ(data.size, 0u);
    pifFindClose(search);
    // A link to a folder is a link, never a folder to descend into.
    search = pifFindFirst(pattern(u"link").c_str(), &data);
    ASSERT_NE(search, -1);
    // Both bits are masked, so equality proves that the link bit is set and the folder bit is
    // clear.
    EXPECT_EQ(data.attrib & (pifAttribSubDir | pifAttribReparse), pifAttribReparse);
    pifFindClose(search);
}

TEST_F(Pid, SearchesThatFindNothingOrCannotStart) {
    __pifFindData data;
    EXPECT_EQ(pifFindFirst(pattern(u"zzz*").c_str(), &data), -1);
    EXPECT_EQ(pifFindFirst((dir_ + u"\\missing\\*").c_str(), &data), -1);
    // With nothing after the last backslash there is no name pattern, and the search is refused
    // before the folder is opened.
    EXPECT_EQ(pifFindFirst((dir_ + u"\\").c_str(), &data), -1);
    EXPECT_EQ(pifFindFirst(nullptr, &data), -1);
    EXPECT_EQ(pifFindFirst(pattern(u"*").c_str(), nullptr), -1);
    EXPECT_EQ(pifFindNext(123456, &data), -1);
    // Closing an unknown handle throws, whereas stepping one just returns -1.
    uint32_t code = 0;
    TRY {
        pifFindClose(123456);
    } CATCH {
        code = CATCH_CODE;
    } END
    EXPECT_EQ(code, 0x90000821u);
}

TEST_F(Pid, DirectoryScanWalksAllEntries) {
    EXPECT_EQ(pidDirectoryOpen(pattern(u"nothing*").c_str()), nullptr);
    pidDir scan = pidDirectoryOpen(pattern(u"*.*").c_str());
    ASSERT_NE(scan, nullptr);
    std::set<std::u16string> names;
    int rounds = 0;
    for (pidDir entry = scan; entry && rounds < 100; entry = pidDirectoryRead(scan), ++rounds) {
        EXPECT_EQ(entry, scan);
        names.insert(scan->pidDirData.name);
        EXPECT_EQ(pidModifiedDateTimeGet(scan), scan->pidDirData.time_write);
        EXPECT_EQ(pidAccessedDateTimeGet(scan), scan->pidDirData.time_access);
    }
    // Six files, the subfolder and the link; "." and ".." are skipped.
    EXPECT_EQ(names.size(), 8u);
    EXPECT_EQ(pidDirectoryRead(scan), nullptr);  // stays at the end
    pidDirectoryClose(scan);
}

}  // namespace
