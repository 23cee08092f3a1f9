/*
 * Checks the catalog parser and its file search, and also the content of the catalog that ships
 * with the service. Two tests parse the shipped source file directly: one compares each data entry
 * with the placeholders of its text, the other scans the source tree for code literals that have
 * no text. The others go through load() and parse() with the installed catalog, small files
 * written for the purpose, or malformed input. The fixture gives each test its own temporary
 * folder and root and clears KR_MSG_PATH, so the search order depends on what the test itself sets
 * up.
 */
#include "platform/msgtext/krmsgtext.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "base/gs/gsea.h"  // field identities (constants only)
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string and no error, so a caller that needs the
// content has to check for that. Binary mode keeps the bytes as they are in the file.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The error codes the base library throws; each needs a text and data.
constexpr uint32_t kLibraryCodes[] = {
    0x90000802, 0x90000803, 0x90000804, 0x90000805, 0x90000806, 0x90000807, 0x90000808, 0x90000809,
    0x9000080A, 0x9000080B, 0x9000080C, 0x9000080D, 0x9000080F, 0x90000810, 0x90000811, 0x90000812,
    0x90000813, 0x90000814, 0x90000815, 0x90000816, 0x90000817, 0x90000819, 0x9000081A, 0x9000081B,
    0x9000081C, 0x9000081D, 0x9000081E, 0x9000081F, 0x90000820, 0x90000821, 0x90000822, 0x90000823,
    0x90000828, 0x90000829, 0x9000082A, 0x9000082B, 0x9000082C, 0x9000083C, 0x90000842, 0x90000844,
    0x90000845, 0x90000846, 0x90000847, 0x90010C03, 0xB0808404,
};

// The field names the catalog's templates may use.
const std::map<std::u16string, uint32_t> kFields = {
    {u"NTError", KRgseaNTError},         {u"FileName", KRgseaFileName},
    {u"ThreadName", KRgseaThreadName},   {u"MemoryRequest", KRgseaMemoryRequest},
    {u"ExceptionAddress", KRgseaExceptionAddress}, {u"LineNumber", KRgseaLineNumber},
    {u"RecordNumber", KRgseaRecordNumber},     {u"CommandString", KRgseaCommandString},
    {u"ScreenName", KRgseaScreenName},         {u"SocketAddress", KRgseaSocketAddress},
    {u"SocketService", KRgseaSocketService},   {u"UserName", KRgseaUserName},
    {u"PathName", KRgseaPathName},             {u"WorkItemSignature", KRgseaWorkItemSignature},
    {u"WorkHandle", KRgseaWorkHandle},         {u"ServerName", KRgseaServerName},
    {u"Bytes", KRgseaBytes},                   {u"UINT32", KRgseaUINT32},
    {u"RegistryKey", KRgseaRegistryKey},       {u"RegistryValue", KRgseaRegistryValue},

    {u"SymbolName", KRgseaSymbolName},         {u"DriveName", KRgseaDriveName},
    {u"KRError", KRgseaKRError},               {u"MegabytesFree", KRgseaMegabytesFree},
    {u"MegabytesRequired", KRgseaMegabytesRequired}, {u"Bytes64", KRgseaBytes64},
    {u"StreamName", KRgseaStreamName},         {u"StageString", KRgseaStageString},
    {u"PercentComplete", KRgseaPercentComplete}, {u"TimeInSeconds", KRgseaTimeInSeconds},
    {u"TimeInMinutes", KRgseaTimeInMinutes},
    {u"ObjectsScanned", KRgseaObjectsScanned}, {u"JobName", KRgseaJobName},
    {u"VolumeName", KRgseaVolumeName},
    {u"CatalogNumber", KRgseaCatalogNumber},   {u"CacheSlotType", KRgseaCacheSlotType},
    {u"CacheSlotPercentage", KRgseaCacheSlotPercentage}, {u"SlotNumber", KRgseaSlotNumber},
    {u"PolicyName", KRgseaPolicyName},         {u"StatusTest", KRgseaStatusTest},
    {u"VersionString", KRgseaVersionString},
    {u"RestoreCounter", KRgseaRestoreCounter}, {u"RestoreError", KRgseaRestoreError},
    {u"RestoreBytes", KRgseaRestoreBytes},     {u"RestoreBytesTotal", KRgseaRestoreBytesTotal},
    {u"RestoreTotal", KRgseaRestoreTotal},     {u"RestoreRate", KRgseaRestoreRate},
    {u"RestoreObject", KRgseaRestoreObject},   {u"TapeId", KRgseaTapeId},
};

// The field names in a template's placeholders ("\[" is no placeholder).
std::vector<std::u16string> placeholders(std::u16string_view t) {
    // The name ends at the first comma, blank or tab inside the brackets, so "[FileName, x]" would
    // give "FileName". A bracket without a closing partner ends the scan. Names are returned as
    // often as they occur; the caller puts them in a set.
    std::vector<std::u16string> names;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] != u'[' || (i > 0 && t[i - 1] == u'\\')) continue;
        std::size_t end = t.find(u']', i);
        if (end == std::u16string_view::npos) break;
        std::u16string_view inner = t.substr(i + 1, end - i - 1);
        names.emplace_back(inner.substr(0, inner.find_first_of(u", \t")));
        i = end;
    }
    return names;
}

// Holds the temporary folder of one test. The search path and the root are process-wide settings,
// so SetUp() puts both in a known state before each test, and TearDown() clears the variable again
// and deletes the folder.
class MsgText : public ::testing::Test {
protected:
    void SetUp() override {
        const char* base = std::getenv("KR_TEST_TMP");
        // The conditional runs first: a variable that is unset or empty falls back to /tmp.
        fs::path parent = base && *base ? base : "/tmp";
        fs::create_directories(parent);
        std::string tmpl = (parent / "krmsg-XXXXXX").string();
        // mkdtemp() replaces the six X characters in place, so it needs the string's own writable
        // buffer, and `tmpl` holds the real folder name only after this call.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        kr::rootSet(dir_ + "/root");
        ::unsetenv("KR_MSG_PATH");
    }
    void TearDown() override {
        ::unsetenv("KR_MSG_PATH");
        fs::remove_all(dir_);
    }
    std::string dir_;
};

TEST_F(MsgText, ShippedCatalogIsCompleteAndConsistent) {
    std::string content = readAll(KR_MSG_CATALOG_SOURCE);
    // An unreadable file would otherwise pass as an empty catalog with no skipped lines.
    ASSERT_FALSE(content.empty());
    std::vector<uint32_t> skipped;
    auto cat = kr::msg::parse(content, &skipped);
    EXPECT_TRUE(skipped.empty()) << "first skipped line " << (skipped.empty() ? 0 : skipped[0]);

    // Every entry line ended in the catalog (none lost as a duplicate).
    std::size_t entries = 0;
    // Counts entries independently of the parser, by the raw start of the line. An entry that is
    // indented, or has a tab after the keyword, would not be counted and the totals would differ.
    std::istringstream lines(content);
    for (std::string line; std::getline(lines, line);)
        entries += line.starts_with("text ") || line.starts_with("data ");
    EXPECT_EQ(entries, kr::msg::textIds(*cat).size() + kr::msg::dataIds(*cat).size());

    // A text is found by the low 14 bits of a code and data by the low 16. For 0xB0808404 that is
    // text 0x0404 but data 0x8404; for 0x90000802 both are 0x0802.
    for (uint32_t code : kLibraryCodes) {
        std::u16string text;
        std::vector<uint32_t> words;
        EXPECT_TRUE(kr::msg::text(*cat, code & 0x3FFF, text)) << std::hex << code;
        EXPECT_TRUE(kr::msg::data(*cat, code & 0xFFFF, words)) << std::hex << code;
    }
    // Each data entry: alert 0, the count, and exactly the fields its text shows.
    for (uint32_t id : kr::msg::dataIds(*cat)) {
        std::vector<uint32_t> words;
        std::u16string text;
        ASSERT_TRUE(kr::msg::data(*cat, id, words));
        // A data id still carries two bits that text ids lack, so it is masked again: data 0x8404
        // belongs to text 0x0404.
        ASSERT_TRUE(kr::msg::text(*cat, id & 0x3FFF, text)) << std::hex << id;
        // Must stop the test on failure, because words[0], words[1] and begin() + 2 are used
        // below.
        ASSERT_GE(words.size(), 2u);
        // An alert: a failure (type 3), something to look at where nothing
        // failed (type 2) or a start, end or cancel (type 1), numbered 1024
        // to 1043, with its own text, data and description.
        if (const uint32_t alert = words[0]) {
            // The shift binds tighter than the &, so the type is bits 28 to 30. A value of
            // 0xB0000400, for example, gives number 1024 and type 3, with the top bit set as the
            // next check demands.
            const uint32_t number = alert & 0x3FFF, type = alert >> 28 & 7;
            EXPECT_TRUE(alert & 0x80000000u) << std::hex << id;
            EXPECT_TRUE(type >= 1 && type <= 3) << std::hex << id;
            EXPECT_TRUE(number >= 1024 && number <= 1043) << std::hex << id;
            std::vector<uint32_t> alertWords;
            std::u16string description;
            EXPECT_TRUE(kr::msg::data(*cat, alert & 0xFFFF, alertWords)) << std::hex << id;
            // Descriptions sit at 21024 to 21043, above 0x3FFF (16383), so no masked code can
            // reach one by accident.
            EXPECT_TRUE(kr::msg::text(*cat, 20000 + number, description)) << std::hex << id;
            // The data of an alert must not name a further alert. An empty vector passes here
            // because the failed lookup above has already been reported.
            EXPECT_TRUE(alertWords.empty() || alertWords[0] == 0) << std::hex << id;
        }
        // The second word counts the fields after it: "0 2 0x0002001D 7" means no alert and two
        // fields.
        EXPECT_EQ(words[1], words.size() - 2) << std::hex << id;
        EXPECT_LE(words[1], 10u);
        std::set<uint32_t> required(words.begin() + 2, words.end());
        // A set drops repeats, so a smaller size means that a field was listed twice.
        EXPECT_EQ(required.size(), words.size() - 2) << std::hex << id;
        EXPECT_FALSE(required.count(KRgseaErrorCode));
        std::set<uint32_t> shown;
        for (const auto& name : placeholders(text)) {
            auto it = kFields.find(name);
            // Stops the test on an unknown name, since the iterator is dereferenced next.
            ASSERT_NE(it, kFields.end()) << kr::toOs(name) << " in " << kr::toOs(text);
            shown.insert(it->second);
        }
        // Compares both ways: a field that is shown but not listed fails, and so does one that is
        // listed but not shown. A text may show the same field more than once.
        EXPECT_EQ(shown, required) << kr::toOs(text);
    }
    std::u16string assertion;
    ASSERT_TRUE(kr::msg::text(*cat, 0xB0808404 & 0x3FFF, assertion));
    EXPECT_EQ(assertion, u"Assertion in [FileName] at line [LineNumber]");
}

// Every status, alert and error code that a source of the service names,
// as a constant or written out, has its text in the shipped catalog: one
// without shows to the person reading the event log or a status as an
// "Undocumented error", and a status raised with an alert finds none.
TEST_F(MsgText, EveryCodeTheSourcesNameHasItsText) {
    auto cat = kr::msg::parse(readAll(KR_MSG_CATALOG_SOURCE), nullptr);
    ASSERT_TRUE(cat);
    // Numbers that only look like codes: the checksum table of the base
    // library, and a pattern the service host searches memory for.
    const fs::path notCodesFile = "base/pi/picrc.cpp";
    const std::set<uint32_t> notCodes = {0x99AABBCC};
    // Matches whole literals of exactly eight digits that begin with 9. The word boundaries keep
    // it from picking eight digits out of a longer number.
    const std::regex literal(R"(\b0x9[0-9A-Fa-f]{7}\b)");
    std::string missing;
    std::size_t seen = 0;
    for (const char* top : {"base", "platform", "service", "ob"}) {
        for (const auto& e : fs::recursive_directory_iterator(fs::path(KR_SOURCE_ROOT) / top)) {
            const std::string name = e.path().filename().string();
            // Test sources are left out, as they may name codes that are meant to have no text;
            // this file's own name contains "_test" too.
            if (!e.is_regular_file() || name.find("_test") != std::string::npos ||
                !(name.ends_with(".h") || name.ends_with(".cpp")) ||
                fs::relative(e.path(), KR_SOURCE_ROOT) == notCodesFile)
                continue;
            // The regex iterators point into this string, so it has to be a named object that
            // outlives the loop.
            const std::string text = readAll(e.path().string());
            for (std::sregex_iterator it(text.begin(), text.end(), literal), end; it != end; ++it) {
                const uint32_t code = uint32_t(std::stoul(it->str(), nullptr, 16));
                if (notCodes.count(code)) continue;
                std::u16string shown;
                ++seen;
                // Gaps are collected instead of failing at once, so a single run lists each
                // literal without a text together with its file.
                if (!kr::msg::text(*cat, code & 0x3FFF, shown)) missing += it->str() + " in " + e.path().string() + "\n";
            }
        }
    }
    // Guards against a scan that finds nothing, which would leave `missing` empty and look like
    // success. Occurrences are counted, not distinct codes.
    EXPECT_GT(seen, 1000u);
    EXPECT_EQ(missing, "");
}

TEST_F(MsgText, LoadsTheCatalogBesideTheLibrary) {
    // SetUp() has cleared KR_MSG_PATH and pointed the root at a new folder, so the catalog is
    // expected from the library's own folder.
    auto cat = kr::msg::load("KRMSG");
    ASSERT_NE(cat, nullptr);
    std::u16string text;
    ASSERT_TRUE(kr::msg::text(*cat, 0x0805, text));
    EXPECT_EQ(text, u"The file [FileName] cannot be changed or examined: [NTError]");
    EXPECT_EQ(kr::msg::load("NOSUCHCATALOG"), nullptr);
    // validName() refuses these before any folder is searched: the empty name, the two dot names,
    // and names with a slash, which could lead out of the search folders.
    for (const char* bad : {"", ".", "..", "../KRMSG", "/etc/passwd"}) EXPECT_EQ(kr::msg::load(bad), nullptr) << bad;
}

TEST_F(MsgText, SearchPathOrder) {
    fs::create_directories(dir_ + "/a");
    fs::create_directories(dir_ + "/b");
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before load() reads it.
    std::ofstream(dir_ + "/b/TESTCAT.txt") << "text 1 from b\n";
    std::ofstream(kr::rootSub("etc") + "/TESTCAT.txt") << "text 1 from etc\n";
    std::ofstream(kr::rootSub("etc") + "/ETCONLY.txt") << "text 1 etc only\n";
    ::setenv("KR_MSG_PATH", (":" + dir_ + "/missing:" + dir_ + "/a:" + dir_ + "/b").c_str(), 1);
    auto paths = kr::msg::searchPath();
    // Three folders from the variable, the library's own and etc make five. The variable starts
    // with ':', and the check of paths[0] shows that the empty item is dropped.
    ASSERT_GE(paths.size(), 5u);
    EXPECT_EQ(paths[0], dir_ + "/missing");
    EXPECT_EQ(paths.back(), kr::rootSub("etc"));

    std::u16string text;
    // The search passes "missing", which does not exist, and "a", which has no such file, and
    // stops at "b" before it reaches the copy in etc.
    auto cat = kr::msg::load("TESTCAT");
    ASSERT_NE(cat, nullptr);
    ASSERT_TRUE(kr::msg::text(*cat, 1, text));
    EXPECT_EQ(text, u"from b");
    cat = kr::msg::load("ETCONLY");
    ASSERT_NE(cat, nullptr);
    ASSERT_TRUE(kr::msg::text(*cat, 1, text));
    EXPECT_EQ(text, u"etc only");
    // A folder in the way of a catalog name is not a catalog.
    fs::create_directories(dir_ + "/a/DIRCAT.txt");
    // The folder can be opened, but readFile() refuses it as no regular file; the search goes on
    // and finds no DIRCAT.txt elsewhere.
    EXPECT_EQ(kr::msg::load("DIRCAT"), nullptr);
}

TEST_F(MsgText, SurvivesMalformedLines) {
    // One unit over the limit of 512; id 21 below has exactly 512 and is kept.
    std::string longText(513, 'x');
    std::string content =
        "\xEF\xBB\xBF# comment\n"                  // 1
        "text 0x10 Tabs\\tand\\\\ \\[x] \\q end  \r\n"  // 2
        "text 17\n"                                  // 3: empty text
        "text 0x10 duplicate\n"                      // 4: skipped
        "text 4294967295 top id\n"                   // 5
        "text 4294967296 too big\n"                  // 6: skipped
        "text 0x1G bad hex\n"                        // 7: skipped
        "text -1 negative\n"                         // 8: skipped
        "text\n"                                     // 9: skipped
        "text 20 " + longText + "\n"                 // 10: skipped
        "text 21 " + std::string(512, 'y') + "\n"    // 11
        "data 0x10 0 2 0x0002001D 7\n"               // 12
        "data 0x11\n"                                // 13: skipped (no words)
        "data 0x12 1 two 3\n"                        // 14: skipped
        "data 0x13" + std::string(65 * 2, ' ') + "\n"  // 15: skipped (no words)
        "   \t\n"                                    // 16
        "frobnicate 1 2\n"                           // 17: skipped
        "text 22 a" + std::string(1, '\0') + "b\n"   // 18: skipped
        "text 23 " + std::string(5000, 'z') + "\n"   // 19: skipped
        "text 24 bytes \xFF\n"                       // 20
        "text 25 last line without break";           // 21
    // Each word takes two characters, so substr(2) below removes exactly one and turns 65 words
    // into 64, the most a line may have.
    std::string words;
    for (int i = 0; i < 65; ++i) words += " 1";
    content += "\ndata 0x14" + words + "\n";         // 22: skipped (65 words)
    content += "data 0x15" + words.substr(2) + "\n"; // 23: 64 words

    std::vector<uint32_t> skipped;
    auto cat = kr::msg::parse(content, &skipped);
    EXPECT_EQ(skipped, (std::vector<uint32_t>{4, 6, 7, 8, 9, 10, 13, 14, 15, 17, 18, 19, 22}));
    EXPECT_EQ(kr::msg::textIds(*cat), (std::vector<uint32_t>{16, 17, 21, 24, 25, 0xFFFFFFFF}));
    EXPECT_EQ(kr::msg::dataIds(*cat), (std::vector<uint32_t>{0x10, 0x15}));

    std::u16string text;
    ASSERT_TRUE(kr::msg::text(*cat, 0x10, text));
    // "\t" and the doubled backslash are resolved, while "\[" and "\q" keep their backslash. The
    // carriage return goes first, then the two blanks before it.
    EXPECT_EQ(text, u"Tabs\tand\\ \\[x] \\q end");
    ASSERT_TRUE(kr::msg::text(*cat, 17, text));
    EXPECT_EQ(text, u"");
    ASSERT_TRUE(kr::msg::text(*cat, 21, text));
    EXPECT_EQ(text.size(), 512u);
    ASSERT_TRUE(kr::msg::text(*cat, 24, text));
    // The lone byte 0xFF is not valid UTF-8; the conversion is expected to map it to U+F0FF and
    // not to drop the line.
    EXPECT_EQ(text, u"bytes \uF0FF");
    // A text that is too long is left out entirely, not cut to 512 units.
    EXPECT_FALSE(kr::msg::text(*cat, 20, text));
    std::vector<uint32_t> data;
    ASSERT_TRUE(kr::msg::data(*cat, 0x10, data));
    EXPECT_EQ(data, (std::vector<uint32_t>{0, 2, 0x0002001D, 7}));
    ASSERT_TRUE(kr::msg::data(*cat, 0x15, data));
    EXPECT_EQ(data.size(), 64u);
    EXPECT_FALSE(kr::msg::data(*cat, 0x11, data));

    // A whole file of garbage loads as an empty catalog.
    std::string garbage;
    // 7919 leaves 239 when divided by 256, an odd number, so each run of 256 steps yields every
    // byte value once, line breaks and NULs included.
    for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 7919) & 0xFF);
    fs::create_directories(dir_ + "/g");
    std::ofstream(dir_ + "/g/GARBAGE.txt", std::ios::binary) << garbage;
    ::setenv("KR_MSG_PATH", (dir_ + "/g").c_str(), 1);
    auto junk = kr::msg::load("GARBAGE");
    // load() asks only whether the file can be read, so the result is a catalog and not null.
    ASSERT_NE(junk, nullptr);
    EXPECT_FALSE(kr::msg::text(*junk, 0x0805, text));
}

}  // namespace
