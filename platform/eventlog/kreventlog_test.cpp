/*
 * Checks the event log by writing entries and reading the log file back. Each test gets a fresh
 * temporary folder as the root and one registered source, both gone afterwards. Two small helpers
 * cut the file into lines and the lines into tab-separated fields, so the tests compare fields and
 * not raw text. Covered are escaping, type words, parallel writers and the failure results.
 */
#include "platform/eventlog/kreventlog.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "platform/root/krroot.h"

namespace {

namespace fs = std::filesystem;
using namespace kr::evl;

std::vector<std::string> logLines() {
    std::ifstream in(logFilePath(), std::ios::binary);
    std::vector<std::string> lines;
    // getline drops the line end, so the one closing the last entry adds no empty line. A missing
    // file gives an empty list.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
        out.push_back(line.substr(start, tab - start));
    // The rest after the last tab always counts as a field, even when empty; an entry without text
    // therefore still has six.
    out.push_back(line.substr(start));
    return out;
}

class EventLog : public ::testing::Test {
protected:
    void SetUp() override {
        const char* base = std::getenv("KR_TEST_TMP");
        fs::path parent = base && *base ? base : "/tmp";
        fs::create_directories(parent);
        std::string tmpl = (parent / "krevl-XXXXXX").string();
        // mkdtemp overwrites the X characters in place, so tmpl holds the real folder name
        // afterwards.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        kr::rootSet(dir_);
        source_ = registerSource(u"Korrind Test");
        ASSERT_NE(source_, nullptr);
    }
    void TearDown() override {
        deregisterSource(source_);
        fs::remove_all(dir_);
    }
    std::string dir_;
    Source source_ = nullptr;
};

TEST_F(EventLog, OneEscapedLinePerEntry) {
    std::u16string_view strings[] = {u"line1\r\nline2", u"tab\there", u"back\\slash", u"bell\a", u"Zürich"};
    ASSERT_TRUE(report(source_, Error, 7, 0xC000040F, strings));
    auto lines = logLines();
    ASSERT_EQ(lines.size(), 1u);
    auto f = fields(lines[0]);
    ASSERT_EQ(f.size(), 6u) << lines[0];
    EXPECT_TRUE(std::regex_match(f[0], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)"))) << f[0];
    EXPECT_EQ(f[1], "Korrind Test");
    EXPECT_EQ(f[2], "Error");
    EXPECT_EQ(f[3], "7");
    EXPECT_EQ(f[4], "0xC000040F");
    // The five strings are joined by single blanks before escaping, and the bell, which has no
    // short form, becomes \x07. The two UTF-8 bytes of the umlaut stay as they are.
    EXPECT_EQ(f[5], "line1\\r\\nline2 tab\\there back\\\\slash bell\\x07 Zürich");

    struct stat st {};
    ASSERT_EQ(::stat(logFilePath().c_str(), &st), 0);
    // The mask 07777 takes in the set-id and sticky bits too, so nothing beyond owner read and
    // write may be set.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(logFilePath(), dir_ + "/log/EventLog.log");
}

TEST_F(EventLog, TypesAsWords) {
    struct Case { uint16_t type; const char* word; } cases[] = {
        {Error, "Error"}, {Warning, "Warning"}, {Information, "Information"},
        {AuditSuccess, "AuditSuccess"}, {AuditFailure, "AuditFailure"}, {0x0100, "Type0x0100"},
    };
    // The empty braces make an empty span, so the text field must come out empty.
    for (const auto& c : cases) ASSERT_TRUE(report(source_, c.type, 0, 1, {}));
    auto lines = logLines();
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto f = fields(lines[i]);
        ASSERT_EQ(f.size(), 6u);
        EXPECT_EQ(f[2], cases[i].word);
        EXPECT_EQ(f[5], "");
    }
}

TEST_F(EventLog, ConcurrentWritersNeverInterleave) {
    constexpr int kThreads = 4, kEntries = 200;
    const std::u16string big(3000, u'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            Source own = registerSource(u"Writer");
            std::u16string tag = u"t" + std::u16string(1, static_cast<char16_t>(u'0' + t));
            for (int i = 0; i < kEntries; ++i) {
                std::u16string_view strings[] = {tag, big};
                // Odd entries use the thread's own source and even ones the shared source, so one
                // source is also used by several threads at once. EXPECT lets the loop run on to
                // deregisterSource, where ASSERT would leave the lambda early.
                EXPECT_TRUE(report(i % 2 ? own : source_, Information, 0, static_cast<uint32_t>(i), strings));
            }
            deregisterSource(own);
        });
    for (auto& t : threads) t.join();
    auto lines = logLines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEntries));
    const std::string tail = " " + std::string(3000, 'x');
    for (const auto& line : lines) {
        auto f = fields(line);
        ASSERT_EQ(f.size(), 6u);
        // Two characters of tag, such as "t0", then a blank and 3000 times x: 3003 in all. A line
        // torn by another writer would miss this length or the field count.
        ASSERT_EQ(f[5].size(), 2 + tail.size());
        EXPECT_TRUE(f[5].ends_with(tail));
    }
}

TEST_F(EventLog, FailuresAreReportedNotThrown) {
    EXPECT_EQ(registerSource(u""), nullptr);
    EXPECT_FALSE(report(nullptr, Error, 0, 1, {}));
    // The log folder cannot be made: a file stands in its place.
    kr::rootSet(dir_ + "/blocked");
    fs::create_directories(dir_ + "/blocked");
    // The temporary stream is destroyed at the end of the statement, so the file is on disk before
    // the report.
    std::ofstream(dir_ + "/blocked/log") << "not a folder";
    std::u16string_view strings[] = {u"lost"};
    // The source is valid here, so the false comes from the file sink.
    EXPECT_FALSE(report(source_, Warning, 0, 2, strings));
}

}  // namespace
