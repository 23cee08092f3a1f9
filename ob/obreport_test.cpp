// The readers of report, report-configuration and catalog replies.
#include "ob/obreport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ob/obexception.h"
#include "tests/support/krbase_env.h"

namespace {

// Feeds hand-made byte buffers straight to the parsers, with no server call in between. Refusals
// are checked by error code through reportCode, and well-formed input is built with utf16 or
// obRecipientsBuild, so the builder is tested against its own reader. The cases sit mostly at the
// limits: full buffers, odd sizes and missing end marks.
class ObReport : public KrBaseTest {};

// Gives 0 when nothing is thrown; an exception of another type escapes and fails the test.
template <class F>
uint32_t reportCode(F&& call) {
    try {
        call();
    } catch (const CObException& e) {
        return e.GetErrorCode();
    }
    return 0;
}

// Adds no ending zero, so a test that needs one must put it in the text.
std::vector<uint8_t> utf16(std::u16string_view text) {
    std::vector<uint8_t> b;
    for (char16_t c : text) {
        b.push_back(static_cast<uint8_t>(c));
        b.push_back(static_cast<uint8_t>(c >> 8));
    }
    return b;
}

TEST_F(ObReport, ReportText) {
    const std::vector<uint8_t> full(64000, 'a');
    EXPECT_EQ(obReportTextParse(full.data(), 63998, true).size(), 31998u);
    EXPECT_EQ(reportCode([&] { obReportTextParse(full.data(), 63996, true); }), 40016u);
    // 64000 / 2 is 32000 characters, the first count refused.
    EXPECT_EQ(reportCode([&] { obReportTextParse(full.data(), 64000, false); }), 40016u);
    const std::vector<uint8_t> b = utf16(u"done");
    EXPECT_EQ(obReportTextParse(b.data(), static_cast<uint32_t>(b.size()), false), u"done");
}

TEST_F(ObReport, Recipients) {
    const std::vector<uint8_t> wire = obRecipientsBuild({u"ann", u"bo"});
    EXPECT_EQ(wire.size(), 2u * (3 + 1 + 2 + 1) + 2);
    EXPECT_EQ(obRecipientsParse(wire.data(), static_cast<uint32_t>(wire.size())),
              (std::vector<std::u16string>{u"ann", u"bo"}));
    const uint8_t zero[3] = {};
    EXPECT_TRUE(obRecipientsParse(zero, 0).empty());
    EXPECT_TRUE(obRecipientsParse(zero, 1).empty());
    EXPECT_EQ(reportCode([&] { obRecipientsParse(zero, 3); }), 40017u);
    const std::vector<uint8_t> open = utf16(u"ann");
    EXPECT_EQ(reportCode([&] { obRecipientsParse(open.data(), static_cast<uint32_t>(open.size())); }), 40017u);
}

TEST_F(ObReport, ReportConfiguration) {
    const std::vector<uint8_t> wire = obRecipientsBuild({u"ann"});
    KRtiReportParametersStruct p{};
    CObReportConfig config;
    p.RunMinute = 1439;
    obReportConfigTake(p, wire.data(), static_cast<uint32_t>(wire.size()), config);
    EXPECT_EQ(config.m_Parameters.RunMinute, 1439u);
    EXPECT_EQ(config.m_Recipients, (std::vector<std::u16string>{u"ann"}));
    p.RunMinute = 1440;
    EXPECT_EQ(reportCode([&] { obReportConfigTake(p, wire.data(), static_cast<uint32_t>(wire.size()), config); }),
              40017u);
    p.RunMinute = 5;
    // The minute is valid here, so the refusal comes from the odd size of 3. Together with 1440
    // above, both kinds of refusal are shown to leave 1439 in place.
    EXPECT_EQ(reportCode([&] { obReportConfigTake(p, wire.data(), 3, config); }), 40017u);
    EXPECT_EQ(config.m_Parameters.RunMinute, 1439u) << "unchanged by a refused reply";
}

TEST_F(ObReport, CatalogNames) {
    // The length is given because the zeros inside would otherwise end the view early: 4 + 4 + 1 +
    // 2 makes 11. The "zz" after the empty name must not appear.
    const std::vector<uint8_t> ended = utf16(std::u16string_view(u"kra\0krb\0\0zz", 11));
    EXPECT_EQ(obCatalogNamesParse(ended.data(), static_cast<uint32_t>(ended.size())),
              (std::vector<std::u16string>{u"kra", u"krb"}));
    // Not ended by an empty name: only what the bytes hold.
    const std::vector<uint8_t> open = utf16(std::u16string_view(u"kra\0krb", 7));
    EXPECT_EQ(obCatalogNamesParse(open.data(), static_cast<uint32_t>(open.size())),
              (std::vector<std::u16string>{u"kra", u"krb"}));
}

}  // namespace
