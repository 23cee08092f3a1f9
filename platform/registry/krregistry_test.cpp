/*
 * Tests the registry library from the outside: through Hive and the free functions, through the
 * hive file read and written directly as bytes, and through the command-line tool run as its own
 * process. The fixture gives each test a fresh folder, and the hives, export files and tool roots
 * are placed below it, so tests share no hive. A typical test changes a hive, reads it back by a
 * second route and, for refused input, compares the file's bytes with a copy taken beforehand.
 * Crash, limit and concurrency cases run in forked children that report by exit status.
 */
#include "platform/registry/krregistry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/root/krroot.h"
#include "platform/text/krtext.h"

// The process's environment block, which runTool copies so that the tool inherits it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using kr::reg::Hive;
using kr::reg::NamedValue;
using kr::reg::Status;
using kr::reg::Type;
using kr::reg::Value;

// Returns the raw bytes, with no line-end translation. A file that is absent gives the same empty
// string as an empty one, so callers that care check for existence separately.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Overwrites the file in place, without the hive's lock or its temporary file. The stream is a
// temporary object, so it is flushed and closed before the function returns and the next reader
// sees all the bytes.
void writeAll(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class Registry : public ::testing::Test {
protected:
    // The base folder is KR_TEST_TMP, or /tmp when that is unset or empty. mkdtemp replaces the
    // X's in the buffer it is given, hence the mutable string. dir_ is set only after success; if
    // it stays empty, the remove_all in TearDown removes nothing.
    void SetUp() override {
        const char* base = std::getenv("KR_TEST_TMP");
        fs::path root = base && *base ? base : "/tmp";
        fs::create_directories(root);
        std::string tmpl = (root / "krregistry-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A hive in a folder that does not exist yet.
    Hive hive(const std::string& name = "hive") const { return Hive(dir_ + "/" + name); }

    // Uses EXPECT rather than ASSERT because googletest's ASSERT macros return without a value,
    // which a function with a result cannot do.
    std::vector<std::u16string> subkeys(const Hive& h, std::u16string_view key) {
        std::vector<std::u16string> names;
        EXPECT_EQ(h.subkeys(key, names), Status::Ok) << kr::reg::lastDetail();
        return names;
    }

    // The test's own folder, without a trailing slash; paths are made by appending "/" and a name.
    std::string dir_;
};

// ---- values -------------------------------------------------------------

std::vector<Value> sampleValues() {
    // Holds each byte value once, so the hex form of binary data is tried for the whole range 0x00
    // to 0xFF.
    std::vector<uint8_t> all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<uint8_t>(b));
    // Mixes characters that need an escape, characters that have a meaning elsewhere in the format
    // (% [ ] @) and characters of two, three and four UTF-8 bytes. The last one is a surrogate
    // pair in UTF-16.
    std::u16string odd = u"quote\" back\\ tab\t nl\n cr\r % [x] @ é ∑ 😀";
    // It stays unpaired where it stands: the unit before it is the low half of the emoji's pair,
    // and the unit after it is no low surrogate.
    odd += char16_t(0xD800);  // an unpaired surrogate
    odd += char16_t(0xF041);  // the private escape range of fromOs
    odd += char16_t(0x01);
    return {
        Value::dword(0),
        Value::dword(0xFFFFFFFFu),
        Value::qword(0x0123456789ABCDEFull),
        Value::sz(u""),
        Value::sz(odd),
        Value::expandSz(u"%SystemRoot%\\System32"),
        Value::multiSz({}),
        Value::multiSz({u"one", u"two, \"three\"", odd}),
        Value::binary({}),
        Value::binary(all),
        Value::none(),
        Value::none({1, 2}),
    };
}

// Stores each sample under v0, v1 and so on, then compares three views of the key: the list from
// values, single reads by getValue, and the text of the file itself.
TEST_F(Registry, EveryTypeRoundTripsThroughTheFile) {
    Hive h = hive();
    std::vector<Value> samples = sampleValues();
    // The first call creates the key Types because createKey is true; the later ones find it
    // there.
    for (std::size_t i = 0; i < samples.size(); ++i)
        ASSERT_EQ(h.setValue(u"Types", kr::u16("v" + std::to_string(i)), samples[i], true), Status::Ok)
            << kr::reg::lastDetail();
    // Set last on purpose: values are listed in the order of first setting, so the default value
    // must come out at the back, not at the front.
    ASSERT_EQ(h.setValue(u"Types", u"", Value::sz(u"default"), false), Status::Ok);

    std::vector<NamedValue> listed;
    ASSERT_EQ(h.values(u"Types", listed), Status::Ok);
    ASSERT_EQ(listed.size(), samples.size() + 1);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        EXPECT_EQ(listed[i].name, kr::u16("v" + std::to_string(i)));  // order of first set
        EXPECT_TRUE(listed[i].value == samples[i]) << "sample " << i;
        Value got;
        ASSERT_EQ(h.getValue(u"Types", listed[i].name, got), Status::Ok);
        EXPECT_TRUE(got == samples[i]) << "sample " << i;
    }
    EXPECT_EQ(listed.back().name, u"");
    EXPECT_EQ(listed.back().value.text, u"default");

    // The file is text a person can read.
    std::string text = readAll(h.filePath());
    // rfind with position 0 can only match at the very start, so this asks whether the file begins
    // with the magic line.
    EXPECT_EQ(text.rfind("KRREG 1\n", 0), 0u);
    // Numbers are written with all eight digits in lower case, so 0 becomes 0x00000000. The match
    // also fixes that values follow their section header directly, in order.
    EXPECT_NE(text.find("[Types]\n\"v0\"=dword:0x00000000\n\"v1\"=dword:0xffffffff\n"), std::string::npos) << text;
    // The value has one backslash and the file has two, since a backslash is escaped inside
    // quotes. The '%' stays as it is there; it is escaped only in section headers.
    EXPECT_NE(text.find("\"v5\"=expand_sz:\"%SystemRoot%\\\\System32\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("@=sz:\"default\"\n"), std::string::npos) << text;
}

// Converts each sample to bytes and back without a hive, then feeds fromBytes data that toBytes
// would not produce.
TEST_F(Registry, RegistryByteLayoutRoundTrips) {
    for (const Value& v : sampleValues()) {
        Value back;
        ASSERT_EQ(kr::reg::fromBytes(v.type, kr::reg::toBytes(v), back), Status::Ok);
        EXPECT_TRUE(back == v) << kr::reg::typeName(v.type);
    }
    // Two texts of one unit, a terminator after each and one for the list make five units, so ten
    // bytes.
    EXPECT_EQ(kr::reg::toBytes(Value::multiSz({u"a", u"b"})),
              (std::vector<uint8_t>{'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}));

    // Data as callers hand it in: a text without terminator, a buffer
    // longer than its text, a multi-string cut short.
    Value v;
    // Four bytes with no terminator: the end of the data ends the text.
    const uint8_t bare[] = {'h', 0, 'i', 0};
    ASSERT_EQ(kr::reg::fromBytes(Type::Sz, bare, v), Status::Ok);
    EXPECT_EQ(v.text, u"hi");
    // The text ends at the first terminator, so the 'x' behind it is dropped and not kept as part
    // of the value.
    const uint8_t padded[] = {'h', 0, 0, 0, 'x', 0};
    ASSERT_EQ(kr::reg::fromBytes(Type::Sz, padded, v), Status::Ok);
    EXPECT_EQ(v.text, u"h");
    // Both the terminator of "b" and the one that ends the list are absent, yet "b" still counts
    // as an element.
    const uint8_t multi[] = {'a', 0, 0, 0, 'b', 0};
    ASSERT_EQ(kr::reg::fromBytes(Type::MultiSz, multi, v), Status::Ok);
    EXPECT_EQ(v.strings, (std::vector<std::u16string>{u"a", u"b"}));

    // The same three bytes are refused for three reasons: a Dword needs exactly four, a text needs
    // an even count, and 5 is not one of the types in the enum.
    const uint8_t three[] = {1, 2, 3};
    EXPECT_EQ(kr::reg::fromBytes(Type::Dword, three, v), Status::InvalidArgument);
    EXPECT_EQ(kr::reg::fromBytes(Type::Sz, three, v), Status::InvalidArgument);
    EXPECT_EQ(kr::reg::fromBytes(static_cast<Type>(5), three, v), Status::InvalidArgument);
}

TEST_F(Registry, ExpandsEnvironmentVariables) {
    ::setenv("KRREG_TEST_HOME", "/srv/kr", 1);
    // The last case shows how scanning resumes. KRREG_NO_SUCH_VAR is unknown, so its opening '%'
    // and the name are kept, but the second '%' is not used up: it opens %KRREG_TEST_HOME%, which
    // expands to /srv/kr.
    struct Case {
        std::u16string in, out;
    } cases[] = {
        {u"%KRREG_TEST_HOME%\\data", u"/srv/kr\\data"},
        {u"%krreg_test_home%", u"/srv/kr"},  // names without case, as designed
        {u"%KRREG_NO_SUCH_VAR%", u"%KRREG_NO_SUCH_VAR%"},
        {u"100% and %", u"100% and %"},
        {u"%%", u"%%"},
        {u"%KRREG_NO_SUCH_VAR%KRREG_TEST_HOME%", u"%KRREG_NO_SUCH_VAR/srv/kr"},
    };
    for (const auto& c : cases) EXPECT_EQ(kr::reg::expandEnvironment(c.in), c.out) << kr::toOs(c.in);
    ::unsetenv("KRREG_TEST_HOME");
}

// ---- keys and names -----------------------------------------------------

TEST_F(Registry, NamesCompareWithoutCaseAndKeepTheirCase) {
    Hive h = hive();
    bool created = false;
    ASSERT_EQ(h.createKey(u"Software\\Korrind Systems\\QB\\2.0", &created), Status::Ok);
    EXPECT_TRUE(created);
    // Both keys of this path exist under another case, so the call succeeds, makes nothing and
    // sets created to false.
    ASSERT_EQ(h.createKey(u"SOFTWARE\\korrind systems", &created), Status::Ok);
    EXPECT_FALSE(created);
    EXPECT_EQ(h.openKey(u"software\\KORRIND SYSTEMS\\qb\\2.0"), Status::Ok);
    EXPECT_EQ(subkeys(h, u""), std::vector<std::u16string>{u"Software"});
    EXPECT_EQ(subkeys(h, u"software"), std::vector<std::u16string>{u"Korrind Systems"});

    ASSERT_EQ(h.setValue(u"Software", u"RunMode", Value::dword(1)), Status::Ok);
    ASSERT_EQ(h.setValue(u"SOFTWARE", u"RUNMODE", Value::dword(2)), Status::Ok);
    // Setting RUNMODE replaced the data of RunMode and left its name alone: one value remains,
    // with the first spelling and the second number.
    std::vector<NamedValue> values;
    ASSERT_EQ(h.values(u"software", values), Status::Ok);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].name, u"RunMode");
    EXPECT_EQ(values[0].value.number, 2u);

    // Latin-1 letters too; subkeys listed in case-insensitive order.
    for (auto name : {u"b", u"\u00C4pfel", u"A", u"c"}) ASSERT_EQ(h.createKey(std::u16string(u"Order\\") + name), Status::Ok);
    // Finding the key needs case folding beyond ASCII: U+00C4 and U+00E4 are the two cases of one
    // letter.
    EXPECT_EQ(h.openKey(u"order\\\u00E4PFEL"), Status::Ok);
    // The order goes by folded character codes, not by a dictionary, so U+00C4 comes after "c" and
    // not next to "A".
    EXPECT_EQ(subkeys(h, u"Order"), (std::vector<std::u16string>{u"A", u"b", u"c", u"\u00C4pfel"}));
}

TEST_F(Registry, MissingKeysAndValuesHaveTheirOwnErrors) {
    Hive h = hive();
    Value v;
    std::vector<std::u16string> names;
    EXPECT_EQ(h.openKey(u"Nothing"), Status::KeyNotFound);  // no hive file yet
    EXPECT_EQ(h.openKey(u""), Status::Ok);                  // the root always exists
    ASSERT_EQ(h.createKey(u"Here"), Status::Ok);
    EXPECT_EQ(h.openKey(u"Here\\Not"), Status::KeyNotFound);
    EXPECT_EQ(h.getValue(u"Not", u"x", v), Status::KeyNotFound);
    EXPECT_EQ(h.getValue(u"Here", u"x", v), Status::ValueNotFound);
    EXPECT_EQ(h.getValue(u"Here", u"", v), Status::ValueNotFound);
    EXPECT_EQ(h.deleteValue(u"Here", u"x"), Status::ValueNotFound);
    // createKey is left at false, so a missing key is an error and is not made on the way.
    EXPECT_EQ(h.setValue(u"Not", u"x", Value::dword(1)), Status::KeyNotFound);
    EXPECT_EQ(h.subkeys(u"Not", names), Status::KeyNotFound);
    EXPECT_EQ(h.deleteKey(u"Not"), Status::KeyNotFound);
    // Must directly follow the failing deleteKey, because the next Hive call empties the detail
    // text.
    EXPECT_NE(kr::reg::lastDetail().find("Not"), std::string::npos);
    EXPECT_EQ(h.openKey(u"Not"), Status::KeyNotFound);  // nothing made on the way
}

// Writes input exactly at each limit first, then input just beyond it, and checks that the
// refusals left the file byte for byte as it was.
TEST_F(Registry, RefusesInputOutsideTheLimits) {
    Hive h = hive();
    std::u16string deep;
    // Builds 512 names joined by 511 backslashes; the first name gets none, because a leading
    // backslash would make an empty key name.
    for (std::size_t i = 0; i < kr::reg::kMaxDepth; ++i) deep += i ? u"\\k" : u"k";
    ASSERT_EQ(h.createKey(deep), Status::Ok);  // exactly at the limits
    ASSERT_EQ(h.createKey(std::u16string(255, u'n')), Status::Ok);
    ASSERT_EQ(h.setValue(u"", std::u16string(16383, u'v'), Value::dword(1)), Status::Ok);
    ASSERT_EQ(h.setValue(u"", u"big", Value::binary(std::vector<uint8_t>(kr::reg::kMaxValueBytes))), Status::Ok);
    std::string before = readAll(h.filePath());

    struct Case {
        const char* what;
        Status status;
    };
    // The NUL is appended separately because a string built from a literal pointer ends at the
    // first NUL.
    std::u16string nul(u"a");
    nul += u'\0';
    // The calls run while this array is built, one after another. The text case shows the cap
    // counting bytes with the terminator: 524288 units take exactly 1 MiB, and the terminator's
    // two bytes push it over.
    Case cases[] = {
        {"empty key name", h.createKey(u"a\\\\b")},
        {"leading backslash", h.createKey(u"\\a")},
        {"trailing backslash", h.createKey(u"a\\")},
        {"key name of 256", h.createKey(std::u16string(256, u'n'))},
        {"key name with NUL", h.createKey(nul)},
        {"too deep", h.createKey(deep + u"\\k")},
        {"value name of 16384", h.setValue(u"", std::u16string(16384, u'v'), Value::dword(1))},
        {"value name with NUL", h.setValue(u"", nul, Value::dword(1))},
        {"data above the cap", h.setValue(u"", u"x", Value::binary(std::vector<uint8_t>(kr::reg::kMaxValueBytes + 1)))},
        {"text above the cap", h.setValue(u"", u"x", Value::sz(std::u16string(kr::reg::kMaxValueBytes / 2, u'a')))},
        {"empty text in a list", h.setValue(u"", u"x", Value::multiSz({u"a", u""}))},
        {"NUL in a text", h.setValue(u"", u"x", Value::sz(nul))},
        {"dword above 32 bits", [&] { Value v = Value::dword(0); v.number = 1ull << 32; return h.setValue(u"", u"x", v); }()},
        {"unknown type", [&] { Value v; v.type = static_cast<Type>(9); return h.setValue(u"", u"x", v); }()},
        {"delete the root", h.deleteKey(u"")},
    };
    for (const auto& c : cases) EXPECT_EQ(c.status, Status::InvalidArgument) << c.what;
    // One comparison after all the cases is enough, since a change by any of them would show here.
    EXPECT_EQ(readAll(h.filePath()), before);
}

TEST_F(Registry, DeletesAKeyWithItsSubtree) {
    Hive h = hive();
    ASSERT_EQ(h.setValue(u"Top\\Mid\\Leaf", u"v", Value::dword(1), true), Status::Ok);
    ASSERT_EQ(h.setValue(u"Top\\Mid", u"v", Value::dword(2)), Status::Ok);
    ASSERT_EQ(h.createKey(u"Top\\Sibling"), Status::Ok);

    // Mid still holds Leaf, so the delete without recursion is refused, and the next check shows
    // that the refusal removed nothing.
    EXPECT_EQ(h.deleteKey(u"top\\mid", false), Status::HasSubkeys);
    EXPECT_EQ(h.openKey(u"Top\\Mid\\Leaf"), Status::Ok);
    ASSERT_EQ(h.deleteKey(u"TOP\\MID"), Status::Ok);
    EXPECT_EQ(h.openKey(u"Top\\Mid"), Status::KeyNotFound);
    EXPECT_EQ(h.openKey(u"Top\\Mid\\Leaf"), Status::KeyNotFound);
    EXPECT_EQ(subkeys(h, u"Top"), std::vector<std::u16string>{u"Sibling"});
    // Sibling has no subkeys, so deleting it works without recursion.
    ASSERT_EQ(h.deleteKey(u"Top\\Sibling", false), Status::Ok);
    EXPECT_TRUE(subkeys(h, u"Top").empty());
}

// ---- export and replace ------------------------------------------------

TEST_F(Registry, ExportAndReplaceASubtree) {
    Hive h = hive();
    std::vector<Value> samples = sampleValues();
    for (std::size_t i = 0; i < samples.size(); ++i)
        ASSERT_EQ(h.setValue(u"Src\\A\\Deep", kr::u16("v" + std::to_string(i)), samples[i], true), Status::Ok);
    ASSERT_EQ(h.setValue(u"Src", u"", Value::sz(u"top"), false), Status::Ok);
    ASSERT_EQ(h.createKey(u"Src\\B"), Status::Ok);
    std::string file = dir_ + "/src.krreg";
    ASSERT_EQ(h.exportKey(u"src", file), Status::Ok) << kr::reg::lastDetail();
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Into a missing key, then over a key that holds other things.
    ASSERT_EQ(h.importKey(u"Copy\\One", file), Status::Ok) << kr::reg::lastDetail();
    // Gives the target both a subkey and a value that the export file lacks. The checks below
    // would find them if importing merged instead of replacing.
    ASSERT_EQ(h.setValue(u"Copy\\Two\\Old", u"gone", Value::dword(7), true), Status::Ok);
    ASSERT_EQ(h.setValue(u"Copy\\Two", u"gone", Value::dword(7)), Status::Ok);
    ASSERT_EQ(h.importKey(u"Copy\\Two", file), Status::Ok);
    for (auto key : {u"Copy\\One", u"Copy\\Two"}) {
        std::u16string k(key);
        EXPECT_EQ(subkeys(h, k), (std::vector<std::u16string>{u"A", u"B"}));
        std::vector<NamedValue> values;
        ASSERT_EQ(h.values(k, values), Status::Ok);
        // Only the exported default value is left; "gone" went with the old content.
        ASSERT_EQ(values.size(), 1u);
        EXPECT_EQ(values[0].value.text, u"top");
        ASSERT_EQ(h.values(k + u"\\A\\Deep", values), Status::Ok);
        ASSERT_EQ(values.size(), samples.size());
        for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_TRUE(values[i].value == samples[i]);
    }
    EXPECT_EQ(h.openKey(u"Copy\\Two\\Old"), Status::KeyNotFound);

    // The whole hive from a file; a missing key exports nothing.
    ASSERT_EQ(h.importKey(u"", file), Status::Ok);
    // Importing at the root replaces the whole hive, so Src and Copy themselves are gone and the
    // exported key's children stand at the top.
    EXPECT_EQ(subkeys(h, u""), (std::vector<std::u16string>{u"A", u"B"}));
    EXPECT_EQ(h.exportKey(u"Missing", dir_ + "/missing.krreg"), Status::KeyNotFound);
    // The key is looked up before the output file appears, so a failed export leaves no empty file
    // behind.
    EXPECT_FALSE(fs::exists(dir_ + "/missing.krreg"));
    EXPECT_EQ(h.importKey(u"X", dir_ + "/missing.krreg"), Status::IoError);
    // errno is read right after the call, since IoError alone does not tell a missing file from
    // other failures.
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(Registry, ImportRefusesABadFileAndTooDeepATree) {
    Hive h = hive();
    ASSERT_EQ(h.setValue(u"Keep", u"v", Value::dword(1), true), Status::Ok);
    std::string before = readAll(h.filePath());

    std::string bad = dir_ + "/bad.krreg";
    writeAll(bad, "KRREG 1\n[]\n[A]\n\"v\"=dword:0x1\n");  // no end line
    EXPECT_EQ(h.importKey(u"Keep", bad), Status::Corrupt);
    EXPECT_NE(kr::reg::lastDetail().find("bad.krreg"), std::string::npos) << kr::reg::lastDetail();

    std::u16string deep;
    // Makes 511 names, one fewer than kMaxDepth, so the target key itself is still within the
    // limit.
    for (std::size_t i = 0; i + 1 < kr::reg::kMaxDepth; ++i) deep += i ? u"\\k" : u"k";
    std::string two = dir_ + "/two.krreg";
    // A valid file: the root, A and A\B make the 3 keys of its end line. Its tree is two levels
    // deep, so below the 511-level key it would reach 513.
    writeAll(two, "KRREG 1\n[]\n[A]\n[A\\B]\nend 3 0\n");
    // InvalidArgument and not Corrupt, because the file is sound and only the place it would go to
    // is too deep.
    EXPECT_EQ(h.importKey(deep, two), Status::InvalidArgument);
    EXPECT_EQ(readAll(h.filePath()), before);
}

// ---- damaged files -----------------------------------------------------

TEST_F(Registry, ACorruptFileIsReportedAndKept) {
    Hive h = hive();
    ASSERT_EQ(h.setValue(u"Software\\Sub", u"Name", Value::sz(u"text"), true), Status::Ok);
    ASSERT_EQ(h.setValue(u"Software", u"List", Value::multiSz({u"a", u"b"})), Status::Ok);
    // Three keys (the root, Software, Software\Sub) and two values, hence the "end 3 2" that the
    // edits below look for.
    const std::string good = readAll(h.filePath());

    std::vector<std::string> damaged;
    // Runs from the empty file up to the file without its last "\n". An empty hive file is
    // therefore damage, unlike a hive file that does not exist.
    for (std::size_t n = 0; n < good.size(); ++n) damaged.push_back(good.substr(0, n));  // every truncation
    // Damages a fresh copy of the good text at the first match of `from`, so the edits do not add
    // up.
    auto edit = [&](std::string from, std::string to) {
        std::string s = good;
        std::size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        damaged.push_back(s.replace(at, from.size(), to));
    };
    edit("KRREG 1", "KRREG 2");
    edit("KRREG 1", "REGEDIT4");
    edit("end 3 2", "end 3 1");
    edit("end 3 2", "end 3 2 \n[Extra]");
    edit("end 3 2\n", "end 3 2\njunk\n");
    edit("\"text\"", "\"te\\qxt\"");
    // The escape needs four hex digits and the closing quote comes after two.
    edit("\"text\"", "\"te\\u00\"");
    edit("\"text\"", "\"te\xff\"");
    edit("\"text\"", "\"text");
    edit("sz:\"text\"", "sz:\"text\" trailing");
    // The first match is the tail of List's "multi_sz:", as the section Software comes before its
    // subkey.
    edit("sz:", "szz:");
    edit("\"a\",\"b\"", "\"a\",");
    edit("\"a\",\"b\"", "\"a\",\"\"");
    edit("[Software\\Sub]", "[Software\\Sub]\n\"List\"=dword:0x1\n\"list\"=dword:0x2");
    edit("[Software\\Sub]", "[Software\\Sub]\n\"D\"=dword:0x123456789");
    edit("[Software\\Sub]", "[Software\\Sub]\n\"B\"=binary:abc");
    edit("[Software\\Sub]", "[Software\\Sub]\n\"B\"=binary:zz");
    edit("[Software\\Sub]", "[Software\\Sub]\n\"B\"=dword:12");
    edit("[Software\\Sub]", "[Software\\\\Sub]");
    edit("[Software\\Sub]", "[Software\\Sub");
    // The parent key Other has no section of its own before this one.
    edit("[Software\\Sub]", "[Other\\Sub]");
    // Names the key Software a second time, as names compare without case.
    edit("[Software\\Sub]", "[SOFTWARE]");
    // A '%' in a header takes four hex digits. Neither "00ub" here nor "zzzz" in the next edit is
    // that.
    edit("[Software\\Sub]", "[Software\\S%00ub]");
    edit("[Software\\Sub]", "[Software\\S%zzzzub]");
    edit("[]", "[]\n[]");
    edit("[]", "[A]");

    Value v;
    for (const std::string& bytes : damaged) {
        writeAll(h.filePath(), bytes);
        SCOPED_TRACE(bytes);
        EXPECT_EQ(h.getValue(u"Software\\Sub", u"Name", v), Status::Corrupt);
        EXPECT_NE(kr::reg::lastDetail().find("hive.krreg"), std::string::npos) << kr::reg::lastDetail();
        EXPECT_EQ(h.setValue(u"Software", u"New", Value::dword(1)), Status::Corrupt);
        EXPECT_EQ(h.deleteKey(u"Software"), Status::Corrupt);
        EXPECT_EQ(readAll(h.filePath()), bytes);  // never emptied or rewritten
    }

    // Hand edits that stay within the format are read.
    writeAll(h.filePath(), "KRREG 1\r\n; a comment\r\n[]\r\n\r\n[K%0025]\r\n\"t\"=SZ:\"tab\there\"\r\nend 2 1\r\n");
    // Covers what a person may write: "\r\n" ends, a comment, a blank line, an upper-case type and
    // a raw tab inside quotes. %0025 in the header decodes to '%', so the key is named "K%".
    ASSERT_EQ(h.getValue(u"K%", u"T", v), Status::Ok) << kr::reg::lastDetail();
    EXPECT_EQ(v.text, u"tab\there");
}

// Damages a good file at random places and reads it. Which status comes back matters less than
// that the reader returns one at all.
TEST_F(Registry, DamagedBytesNeverCrashTheReader) {
    Hive h = hive();
    std::vector<Value> samples = sampleValues();
    for (std::size_t i = 0; i < samples.size(); ++i)
        ASSERT_EQ(h.setValue(u"A\\B", kr::u16("v" + std::to_string(i)), samples[i], true), Status::Ok);
    const std::string good = readAll(h.filePath());
    // A fixed seed makes each run produce the same damage, so a failure can be repeated.
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    const char interesting[] = {'\\', '"', '%', '[', ']', '\n', '\0', 'u', ',', ':', '=', '\xff', '\xc3'};
    for (int round = 0; round < 300; ++round) {
        std::string bytes = good;
        // Makes one to three changes a round. Together they erase at most 24 bytes of a much
        // longer file, so the size used as divisor below cannot become zero.
        for (int k = 1 + next() % 3; k > 0; --k) {
            std::size_t at = next() % bytes.size();
            // Either overwrites one byte with a character the parser treats specially, or erases
            // up to eight bytes; erase stops by itself at the end of the string.
            if (next() % 2) bytes[at] = interesting[next() % sizeof interesting];
            else bytes.erase(at, 1 + next() % 8);
        }
        writeAll(h.filePath(), bytes);
        std::vector<NamedValue> values;
        Status st = h.values(u"A\\B", values);
        // Ok is allowed because damage inside a text can leave a valid file, and KeyNotFound
        // because it can turn a key name into another valid one.
        EXPECT_TRUE(st == Status::Ok || st == Status::Corrupt || st == Status::KeyNotFound)
            << kr::reg::statusText(st);
    }
}

TEST_F(Registry, AFailedWriteKeepsThePreviousFile) {
    Hive h = hive();
    ASSERT_EQ(h.setValue(u"Key", u"v", Value::dword(1), true), Status::Ok);
    const std::string before = readAll(h.filePath());

    // A file-size limit makes the write of the new file fail half way.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The limit is set in a child because it binds the whole process. With SIGXFSZ ignored, a
    // write beyond it fails with EFBIG instead of killing the child. The child leaves by _exit, so
    // it neither goes on with the other tests nor deletes the folder in TearDown.
    if (pid == 0) {
        ::alarm(60);
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {};
        // Leaves room for the old content and 4096 bytes more. The new value takes 200000 hex
        // digits, so the write starts and then fails.
        limit.rlim_cur = limit.rlim_max = before.size() + 4096;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        Status st = h.setValue(u"Key", u"big", Value::binary(std::vector<uint8_t>(100000, 0xAB)));
        ::_exit(st == Status::IoError && errno == EFBIG ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // False when a signal ended the child, as the alarm does if it hangs.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(readAll(h.filePath()), before);
    // Only the hive and its lock file may remain: the half-written temporary file must have been
    // removed.
    for (const auto& e : fs::directory_iterator(h.dir()))
        EXPECT_TRUE(e.path().filename() == "hive.krreg" || e.path().filename() == "hive.krreg.lock") << e.path();
    Value v;
    EXPECT_EQ(h.getValue(u"Key", u"big", v), Status::ValueNotFound);
}

// ---- processes ---------------------------------------------------------

TEST_F(Registry, TwoProcessesChangingOneHiveLoseNothing) {
    Hive h = hive();
    constexpr int kProcesses = 2, kEach = 40;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::alarm(120);
            bool ok = true;
            for (int i = 0; i < kEach && ok; ++i) {
                std::u16string name = kr::u16("p" + std::to_string(p) + "-" + std::to_string(i));
                // Two changes a round, a value and a subkey of the same name. Passing true lets
                // whichever child comes first create Shared.
                ok = h.setValue(u"Shared", name, Value::dword(static_cast<uint32_t>(i)), true) == Status::Ok &&
                     h.createKey(u"Shared\\" + name) == Status::Ok;
            }
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    // Both children must have ended before the counts below mean anything.
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<NamedValue> values;
    ASSERT_EQ(h.values(u"Shared", values), Status::Ok);
    // 2 processes with 40 rounds each must leave 80 values, and 80 subkeys as well.
    EXPECT_EQ(values.size(), static_cast<std::size_t>(kProcesses * kEach));
    EXPECT_EQ(subkeys(h, u"Shared").size(), static_cast<std::size_t>(kProcesses * kEach));
    Value v;
    for (int p = 0; p < kProcesses; ++p)
        for (int i = 0; i < kEach; ++i) {
            // Asks for "P0-0" where "p0-0" was stored, so the lookup without case is tried on a
            // crowded key too.
            ASSERT_EQ(h.getValue(u"Shared", kr::u16("P" + std::to_string(p) + "-" + std::to_string(i)), v), Status::Ok);
            EXPECT_EQ(v.number, static_cast<uint64_t>(i));
        }
}

// ---- where hives live ----------------------------------------------------

TEST_F(Registry, RootHivesLiveInTheirFoldersWithPrivateModes) {
    kr::rootSet(dir_ + "/root");
    ::setenv("XDG_CONFIG_HOME", (dir_ + "/xdg").c_str(), 1);
    EXPECT_EQ(kr::reg::rootDir(kr::reg::Root::LocalMachine), dir_ + "/root/registry");
    EXPECT_EQ(kr::reg::rootDir(kr::reg::Root::CurrentUser), dir_ + "/xdg/korrind/registry");

    Hive machine(kr::reg::Root::LocalMachine), user(kr::reg::Root::CurrentUser);
    ASSERT_EQ(machine.setValue(u"Software", u"m", Value::dword(1), true), Status::Ok);
    ASSERT_EQ(user.setValue(u"Software", u"u", Value::dword(2), true), Status::Ok);
    Value v;
    EXPECT_EQ(user.getValue(u"Software", u"m", v), Status::ValueNotFound);
    // The list includes the folder korrind above the user's hive, because a parent folder made on
    // the way must be private as well.
    for (const std::string& folder : {dir_ + "/root/registry", dir_ + "/xdg/korrind", dir_ + "/xdg/korrind/registry"}) {
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
    for (const Hive* hv : {&machine, &user}) {
        struct stat st {};
        ASSERT_EQ(::stat(hv->filePath().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }

    kr::reg::rootDirSet(kr::reg::Root::CurrentUser, dir_ + "/elsewhere");
    // The Hive object was made before the setting changed, yet it follows at once because it keeps
    // the root and not a path.
    EXPECT_EQ(user.dir(), dir_ + "/elsewhere");
    // The new folder has no hive file, which reads as an empty hive and not as an I/O error.
    EXPECT_EQ(user.openKey(u"Software"), Status::KeyNotFound);
    // An empty folder brings the default back, and with it the data written earlier.
    kr::reg::rootDirSet(kr::reg::Root::CurrentUser, "");
    EXPECT_EQ(user.openKey(u"Software"), Status::Ok);
    ::unsetenv("XDG_CONFIG_HOME");
}

// ---- the tool ------------------------------------------------------------

struct ToolResult {
    // Stays -1 when the tool could not be started or was ended by a signal.
    int code = -1;
    std::string out;
};

// Runs krreg with an argument list (no shell); stderr goes to `errFile`.
ToolResult runTool(const std::vector<std::string>& args, const std::string& errFile,
                   const std::vector<std::string>& extraEnv = {}) {
    // Owns the argument strings. argv points into them, so this vector must not change once the
    // pointers are taken. KRREG_PROGRAM has to be a path, as posix_spawn does not search PATH.
    std::vector<std::string> argStore{KRREG_PROGRAM};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The extra settings go before the inherited ones, so a lookup that takes the first match, as
    // getenv does in glibc, finds them first.
    std::vector<std::string> envStore(extraEnv);
    for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    int pipeFds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the tool; the copy that dup2 makes as
    // its standard output stays open.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    // Errors go to a file, so there is only one pipe to drain and no risk of both sides waiting on
    // a second one. Truncating means the file holds the messages of the latest run only.
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, so rc is tested and not errno.
    int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    ToolResult result;
    if (rc != 0) {
        ::close(pipeFds[0]);
        return result;
    }
    char buf[4096];
    // read returns 0 only when no write end is open any more, which is why the parent closed its
    // own above. The output is drained before waitpid because a tool blocked on a full pipe would
    // never exit.
    for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        result.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TEST_F(Registry, ToolMainPaths) {
    const std::string root = dir_ + "/root", err = dir_ + "/stderr.txt";
    // Puts --root and the test's folder before the arguments, so the tool works on a machine hive
    // inside that folder.
    auto tool = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--root", root});
        return runTool(args, err);
    };
    const std::string key = "Software\\Korrind Systems\\QB\\2.0";
    EXPECT_EQ(tool({"set", key, "RunMode", "dword", "0x2A"}).code, 0) << readAll(err);
    EXPECT_EQ(tool({"set", key, "Journal Root", "sz", "/var/lib/kr journals"}).code, 0);
    EXPECT_EQ(tool({"set", key, "List", "multi_sz", "a", "b c"}).code, 0);
    EXPECT_EQ(tool({"set", key, "Blob", "binary", "00ff10"}).code, 0);
    EXPECT_EQ(tool({"set", key, "", "expand_sz", "%HOME%/x"}).code, 0);
    // This is 2^64 - 1, the largest Qword, so a parser that goes through a signed type would fail
    // here.
    EXPECT_EQ(tool({"set", key + "\\Sub", "n", "qword", "18446744073709551615"}).code, 0);

    // The library sees what the tool wrote, and the other way round.
    Hive h(root + "/registry");
    Value v;
    ASSERT_EQ(h.getValue(u"software\\korrind systems\\qb\\2.0", u"runmode", v), Status::Ok);
    EXPECT_TRUE(v == Value::dword(42));

    // The rows fix the exit codes: 0 for success, 1 for a missing key or value, 2 for wrong usage
    // or data that does not parse, 3 for a path the library refuses. 4294967296 is 2^32, one more
    // than a dword holds, and gives 2.
    struct Get {
        std::vector<std::string> args;
        int code;
        std::string out;
    } gets[] = {
        {{"get", key, "runmode"}, 0, "42\n"},
        {{"get", key, "Journal Root"}, 0, "/var/lib/kr journals\n"},
        {{"get", key, "List"}, 0, "a\nb c\n"},
        {{"get", key, "Blob"}, 0, "00ff10\n"},
        {{"get", key}, 0, "%HOME%/x\n"},
        {{"get", key + "\\sub", "N"}, 0, "18446744073709551615\n"},
        {{"get", key, "Missing"}, 1, ""},
        {{"get", "No\\Such\\Key", "x"}, 1, ""},
        {{"list", key}, 0,
         "\"RunMode\"=dword:0x0000002a\n\"Journal Root\"=sz:\"/var/lib/kr journals\"\n"
         "\"List\"=multi_sz:\"a\",\"b c\"\n\"Blob\"=binary:00ff10\n@=expand_sz:\"%HOME%/x\"\n[Sub]\n"},
        {{"set", key, "x", "dword", "4294967296"}, 2, ""},
        {{"set", key, "x", "dword"}, 2, ""},
        {{"set", key, "x", "binary", "0g"}, 2, ""},
        {{"set", key, "x", "text", "y"}, 2, ""},
        {{"set", "a\\\\b", "x", "sz", "y"}, 3, ""},
        {{"frobnicate", key}, 2, ""},
        {{}, 2, ""},
        {{"--bogus", "get", key}, 2, ""},
    };
    for (const auto& g : gets) {
        ToolResult r = tool(g.args);
        EXPECT_EQ(r.code, g.code) << (g.args.empty() ? "" : g.args[0]) << " " << readAll(err);
        EXPECT_EQ(r.out, g.out) << (g.args.empty() ? "" : g.args[0]);
    }
    // Reads the message of the table's last row, a usage error; a row added after it must be one
    // too, as each run empties the file.
    EXPECT_NE(readAll(err).find("Usage: krreg"), std::string::npos);

    // Export, delete, import back.
    const std::string file = dir_ + "/qb.krreg";
    // The export is made before RunMode is deleted, so the value comes back with the import
    // further down.
    EXPECT_EQ(tool({"export", key, file}).code, 0);
    EXPECT_EQ(tool({"delete", key, "RunMode"}).code, 0);
    EXPECT_EQ(tool({"get", key, "RunMode"}).code, 1);
    // Without a value name the command removes the key and its whole subtree.
    EXPECT_EQ(tool({"delete", "Software"}).code, 0);
    EXPECT_EQ(h.openKey(u"Software"), Status::KeyNotFound);
    EXPECT_EQ(tool({"import", "Restored", file}).code, 0) << readAll(err);
    // The file's root stands for the exported key, so its values appear directly under Restored
    // and not under the old path.
    EXPECT_EQ(tool({"get", "Restored", "RunMode"}).out, "42\n");
    EXPECT_EQ(tool({"delete", "Restored", "RunMode"}).code, 0);
    EXPECT_EQ(tool({"delete", "Restored", "RunMode"}).code, 1);

    // A corrupt hive: its own exit code, the file left alone.
    writeAll(h.filePath(), "KRREG 1\n[]\n");
    // The file breaks off before its end line; damage has the exit code 4, apart from the codes
    // for missing keys and bad usage.
    EXPECT_EQ(tool({"list", ""}).code, 4);
    EXPECT_NE(readAll(err).find("truncated"), std::string::npos) << readAll(err);
    EXPECT_EQ(readAll(h.filePath()), "KRREG 1\n[]\n");

    // The user's hive.
    ToolResult u = runTool({"--user", "set", "Software\\Korrind Systems\\OB", "Username", "sz", "ann"}, err,
                           {"XDG_CONFIG_HOME=" + dir_ + "/xdg"});
    // This run goes without --root. XDG_CONFIG_HOME points into the test's folder, so the hive of
    // the person running the tests is not touched.
    EXPECT_EQ(u.code, 0) << readAll(err);
    Hive user(dir_ + "/xdg/korrind/registry");
    ASSERT_EQ(user.getValue(u"Software\\Korrind Systems\\OB", u"Username", v), Status::Ok);
    EXPECT_EQ(v.text, u"ann");
}

}  // namespace
