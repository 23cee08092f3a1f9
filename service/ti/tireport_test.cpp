// The tape operator report's configuration over a console's UI session on
// loopback, and the report file beneath the log folder: what an
// administrator may name as the file, and how the file keeps reports.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/root/krroot.h"
#include "platform/text/krtext.h"
#include "service/ec/sm/ecsm_test_env.h"
#include "service/ti/ti_test_fixture.h"
#include "service/ti/tireport.h"
#include "service/ws/wsconfig.h"
#include "tests/support/krbase_env.h"

namespace {

using krtest::thrownBy;
namespace fs = std::filesystem;

// This size is pinned because the structure is handed whole through the console's UI session. A
// field added or resized stops the build here.
static_assert(sizeof(KRtiReportParametersStruct) == 532);

// The get and set helpers go through the session's client entries, so the service's checks run as
// they do for a console. The file test calls the writer directly instead and needs no stored
// configuration.
class TiReport : public TiSessionTest {
protected:
    void servicesStart() override { wsConfigInitialize(); }
    void servicesStop() override { wsConfigDeinitialize(); }
    void entriesSet(bool on) override { __tiReportConfigEntriesSet(on); }

    struct Config {
        KRtiReportParametersStruct params{};
        std::u16string recipients;
    };
    Config get() {
        Config c;
        // The room is given in bytes, 64 characters making 128, and the length comes back in bytes
        // too, hence the division by two when the list is assigned.
        std::vector<char16_t> list(64);
        uint32_t length = 0;
        KRtiReportConfigGet_c(ui_.client, &c.params, uint32_t(list.size() * 2), &length,
                              reinterpret_cast<uint8_t*>(list.data()));
        c.recipients.assign(list.data(), length / 2);
        return c;
    }
    // Returns the code thrown by the call, or 0 when it was accepted. The preset minute 75 and the
    // 4 KB limit differ from the defaults 360 and 0, so a stored value cannot be mistaken for a
    // default.
    uint32_t set(const std::u16string& path, const std::u16string& recipients = u"", uint32_t flags = 0,
                 uint32_t minute = 75) {
        KRtiReportParametersStruct p{};
        p.Flags = flags;
        p.MaxKBSave = 4;
        p.RunMinute = minute;
        kr::u16copy(p.ReportPath, std::size(p.ReportPath), path);
        return thrownBy([&] {
            KRtiReportConfigSet_c(ui_.client, &p, uint32_t(recipients.size() * 2),
                                  reinterpret_cast<const uint8_t*>(recipients.data()));
        });
    }
    static std::string logFolder() { return tiReportLogFolder(); }
    static std::string read(const std::string& path) {
        // Binary mode keeps each carriage return for the exact comparisons. A file that cannot be
        // opened reads as an empty string.
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST_F(TiReport, TheConfigurationAndItsDefaults) {
    // This must come before the first set, since it expects the values that hold while nothing is
    // stored.
    const Config defaults = get();
    EXPECT_EQ(defaults.params.Flags, 0u);
    EXPECT_EQ(defaults.params.MaxKBSave, 0u);
    EXPECT_EQ(defaults.params.RunMinute, 360u);
    EXPECT_EQ(kr::toOs(defaults.params.ReportPath), logFolder() + "/TapeReport.txt");
    EXPECT_TRUE(defaults.recipients.empty());

    // The length is explicit because a plain literal would end at its first null. The names take
    // 15 and 19 characters, each with its terminator, and one more null closes the list: 16 + 20 +
    // 1 = 37.
    const std::u16string list(u"op@example.test\0backup@example.test\0\0", 37);
    // Flags 0x9 joins 0x1, keep earlier reports, with 0x8, write the file.
    EXPECT_EQ(set(u"daily.txt", list, 0x9), 0u);
    const Config c = get();
    EXPECT_EQ(c.params.Flags, 0x9u);
    EXPECT_EQ(c.params.MaxKBSave, 4u);
    EXPECT_EQ(c.params.RunMinute, 75u);
    EXPECT_EQ(std::u16string(c.params.ReportPath), u"daily.txt");
    EXPECT_EQ(c.recipients, list);
    EXPECT_EQ(ecsmtest::storedCount(nullptr, tiStatusReportConfig), 1u);

    // A recipient list larger than the caller's buffer.
    KRtiReportParametersStruct p{};
    // Four characters give 8 bytes of room, while the stored list needs 74.
    char16_t small[4];
    uint32_t length = 0;
    EXPECT_EQ(thrownBy([&] {
                  KRtiReportConfigGet_c(ui_.client, &p, sizeof small, &length, reinterpret_cast<uint8_t*>(small));
              }),
              tiErrorBufferSize);
}

TEST_F(TiReport, NoFileOutsideTheLogFolder) {
    // This accepted path is the baseline: after the refusals below it must still be the stored
    // one.
    ASSERT_EQ(set(u"kept.txt"), 0u);
    fs::create_directories(logFolder() + "/sub");
    // One link leads to a folder and the other to a file, so links are tried both along the path
    // and as its last part.
    fs::create_symlink("/tmp", logFolder() + "/out");
    fs::create_symlink("/etc/passwd", logFolder() + "/pw");
    const std::u16string inside = kr::fromOs(logFolder());
    struct Case {
        const char* why;
        std::u16string path;
    };
    // The look-alike case starts with the log folder's own characters but has no slash after them,
    // so comparing the prefix alone would let it through.
    for (const Case& c : {Case{"another folder", u"/etc/passwd"}, Case{"a climb", u"../x"},
                          Case{"a climb inside the name", u"sub/../../x"},
                          Case{"a climb after the folder", inside + u"/../x"}, Case{"a folder", u"sub"},
                          Case{"a folder by its slash", u"sub/"}, Case{"a linked folder", u"out/x"},
                          Case{"a link", u"pw"}, Case{"a look-alike folder", inside + u"x/r.txt"}}) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(set(c.path), tiErrorReportConfig);
    }
    // Nothing was stored.
    EXPECT_EQ(std::u16string(get().params.ReportPath), u"kept.txt");
    // So is a run minute past the day's last one.
    EXPECT_EQ(set(u"late.txt", u"", 0, 1440), tiErrorReportConfig);
    // The 75 is still the one stored with kept.txt, which shows that the refused call changed
    // nothing.
    EXPECT_EQ(get().params.RunMinute, 75u);
    // A malformed recipient list is refused too.
    EXPECT_EQ(set(u"kept.txt", std::u16string(u"op@example.test", 15)), tiErrorReportConfig);
    // Inside the folder, given either way.
    EXPECT_EQ(set(inside + u"/sub/r.txt"), 0u);
    // A backslash is accepted as a separator, and 1439, which is 23:59, is the last minute
    // allowed.
    EXPECT_EQ(set(u"sub\\r.txt", u"", 0, 1439), 0u);
    EXPECT_EQ(get().params.RunMinute, 1439u);
    // Three changes were accepted: kept.txt and the two paths to sub/r.txt. The refused ones left
    // no record.
    EXPECT_EQ(ecsmtest::storedCount(nullptr, tiStatusReportConfig), 3u);
}

TEST_F(TiReport, TheFileKeepsWholeReports) {
    KRtiReportParametersStruct config{};
    kr::u16copy(config.ReportPath, std::size(config.ReportPath), u"report.txt");
    const std::string file = logFolder() + "/report.txt";
    const std::string end = "*************************** END OF REPORT ****************************";
    // Builds the bytes expected on disk: the body, the end line and two empty lines, all with
    // carriage returns.
    const auto report = [&](const std::string& body) { return body + "\r\n" + end + "\r\n\r\n\r\n"; };

    // Without 0x1 each report replaces the last.
    __tiWriteReportToFile(config, u"first");
    __tiWriteReportToFile(config, u"second ü");
    EXPECT_EQ(read(file), report("second ü"));
    // With 0x1 and no limit the newest comes first and nothing goes.
    config.Flags = 0x1;
    __tiWriteReportToFile(config, u"third");
    EXPECT_EQ(read(file), report("third") + report("second ü"));
    // A limit keeps whole reports only.
    config.MaxKBSave = 1;
    // With their end line the 900 characters fit in 1024 bytes, but the rest is too small for
    // "third" and its end line, so both older reports go.
    const std::u16string big(900, u'x');
    __tiWriteReportToFile(config, big);
    EXPECT_EQ(read(file), report(std::string(900, 'x')));
    // A new report over the limit stands alone.
    __tiWriteReportToFile(config, std::u16string(2000, u'y'));
    EXPECT_EQ(read(file), report(std::string(2000, 'y')));
    EXPECT_FALSE(fs::exists(logFolder() + "/.report.txt.tmp"));

    // A link put in the file's place is replaced, not written through.
    const std::string outside = root() + "/outside.txt";
    // The unnamed stream closes at the end of the statement, so the text is on disk before the
    // link is made.
    std::ofstream(outside) << "untouched";
    fs::remove(file);
    fs::create_symlink(outside, file);
    __tiWriteReportToFile(config, u"fourth");
    EXPECT_EQ(read(outside), "untouched");
    EXPECT_FALSE(fs::is_symlink(file));
    // Flag 0x1 is still set, yet "untouched" is not carried over: the old file is opened with
    // O_NOFOLLOW, which fails on a link.
    EXPECT_EQ(read(file), report("fourth"));

    // A file that cannot be written.
    kr::u16copy(config.ReportPath, std::size(config.ReportPath), u"missing/report.txt");
    // The writer creates only the log folder itself, so a missing folder beneath it is an error.
    EXPECT_EQ(thrownBy([&] { __tiWriteReportToFile(config, u"lost"); }), tiErrorReportWrite);
}

}  // namespace
