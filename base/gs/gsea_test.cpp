#include "base/gs/gsea.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "base/cp/cp_standin.h"
#include "base/gs/gsea_internal.h"
#include "base/pi/pie.h"
#include "platform/text/krtext.h"
#include "tests/support/krbase_env.h"

namespace {

using ErrorInfo = KrBaseTest;

std::u16string textAt(void* value) { return reinterpret_cast<const char16_t*>(value); }

TEST(ErrorInfoLayout, BufferBytesAreTheWireFormat) {
    static_assert(offsetof(__gseaEAInfoStruct, AttachedBufferSize) == 0);
    static_assert(offsetof(__gseaEAInfoStruct, AttachedInfoSize) == 4);
    static_assert(offsetof(__gseaEAInfoStruct, CurrentPosition) == 8);
    static_assert(offsetof(__gseaEAInfoStruct, AllowClear) == 12);
    static_assert(offsetof(__gseaEAInfoStruct, BufferOverflow) == 13);
    static_assert(offsetof(__gseaEAInfoStruct, AttachedBuffer) == 16);
    EXPECT_EQ(KRgseaFileName, 0x00100004u);
    EXPECT_EQ(KRgseaKRError, 0x01000014u);
    EXPECT_EQ(KRgseaLineNumber, 0x02000002u);
    EXPECT_EQ(KRgseaErrorTime, 0x80000008u);
    EXPECT_EQ(KRgseaNTError, 0x0002001Du);
}

TEST_F(ErrorInfo, AttachedFieldsHaveTheDesignedBytes) {
    gseaAttachText(KRgseaFileName, u"ab");
    gseaAttachNumber(KRgseaRecordNumber, 0x01020304);
    const uint8_t expected[] = {0x04, 0x00, 0x10, 0x00, 'a', 0, 'b', 0, 0, 0,
                                0x16, 0x00, 0x00, 0x01, 0x04, 0x03, 0x02, 0x01};
    __gseaInfo* b = gseaThreadEASInfoGet();
    ASSERT_EQ(b->AttachedInfoSize, sizeof expected);
    EXPECT_EQ(std::memcmp(b->AttachedBuffer, expected, sizeof expected), 0);
    EXPECT_EQ(b->CurrentPosition, sizeof expected);
    EXPECT_EQ(b->AttachedBufferSize, 2056u);
}

TEST_F(ErrorInfo, ReplaceAndMultiple) {
    gseaAttachText(KRgseaFileName, u"one");
    gseaAttachText(KRgseaServerName, u"srv");
    gseaAttachText(KRgseaFileName, u"two");  // replaces, moves to the end
    KRgseaFieldID id = 0;
    void* v = gseaInfoFieldGetFirst(nullptr, &id);
    EXPECT_EQ(id, KRgseaServerName);
    v = gseaInfoFieldGetNext(nullptr, &id);
    EXPECT_EQ(id, KRgseaFileName);
    EXPECT_EQ(textAt(v), u"two");
    EXPECT_EQ(gseaInfoFieldGetNext(nullptr, &id), nullptr);

    gseaAttachText(KRgseaFileName, u"three", gseaAllowMultiple);
    EXPECT_EQ(gseaInfoFormat(u"[FileName]|[FileName,2]|[ FileName , 3 ]|[filename 0]", 0, nullptr),
              u"two|three|?|two");
    EXPECT_EQ(textAt(gseaInfoFieldIDGet(nullptr, TRUE, KRgseaFileName)), u"two");
    EXPECT_EQ(textAt(gseaInfoFieldIDGet(nullptr, FALSE, KRgseaFileName)), u"three");
    EXPECT_EQ(gseaInfoFieldIDGet(nullptr, FALSE, KRgseaFileName), nullptr);
}

TEST_F(ErrorInfo, AFieldEndingAtTheLastByteIsRefused) {
    __gseaInfo* b = gseaThreadEASInfoGet();
    // Fill with 4-byte fields (8 bytes each) up to 2040, leaving 16 bytes.
    while (b->AttachedInfoSize < 2040) gseaAttachNumber(KRgseaRecordNumber, 1, gseaAllowMultiple);
    ASSERT_EQ(b->AttachedInfoSize, 2040u);
    krtest::ScreenCapture capture1;
    // 4 + 12 bytes would end exactly at 2056: refused.
    gseaAttachText(KRgseaFileName, u"abcde");
    EXPECT_TRUE(b->BufferOverflow);
    EXPECT_EQ(b->AttachedInfoSize, 2040u);
    gseaAttachText(KRgseaFileName, u"abcde");  // reported once only
    std::string printed = capture1.text();
    EXPECT_EQ(printed, "gseaInfoAttach: EAS buffer overflow\n");
    // 4 + 10 bytes fit.
    b->BufferOverflow = FALSE;
    gseaAttachText(KRgseaFileName, u"abcd");
    EXPECT_EQ(b->AttachedInfoSize, 2054u);
}

TEST_F(ErrorInfo, TemplatesAndPlaceholders) {
    gseaAttachText(KRgseaFileName, u"C:\\x.dat");
    gseaAttachNumber(KRgseaRecordNumber, 42);
    gseaAttachNumber(KRgseaLineNumber, static_cast<uint16_t>(-3));
    gseaAttachNumber(KRgseaTapeId, 65535);
    struct Case { std::u16string templ, expected; } cases[] = {
        {u"File [FileName] rec [RecordNumber]", u"File C:\\x.dat rec 42"},
        {u"code [ErrorCode]", u"code 2051"},
        {u"\\[FileName] and \\n", u"[FileName] and \\n"},
        {u"[NoSuchName]", u"(unknown EAS name)"},
        {u"[ServerName]", u"?"},
        {u"open [FileName", u"open (invalid format)FileName"},
        {u"[LineNumber] [TapeId]", u"-3 65535"},
        {u"[KRError]", u"?"},
    };
    for (const auto& c : cases) EXPECT_EQ(gseaInfoFormat(c.templ, 0x90000803, nullptr), c.expected) << kr::toOs(c.templ);
}

TEST_F(ErrorInfo, NestedCausesComeNewestFirst) {
    gseaAttachNumber(KRgseaKRError, 0x90000807, gseaAllowMultiple);  // A
    gseaAttachNumber(KRgseaKRError, 0x90000808, gseaAllowMultiple);  // B
    std::u16string text = gseaErrorStringGet(0x90000803, nullptr);
    std::u16string t = gseaInfoFormat(gseaErrorFormatStringGet(0x90000803), 0x90000803, nullptr);
    std::u16string b = gseaInfoFormat(gseaErrorFormatStringGet(0x90000808), 0x90000808, nullptr);
    std::u16string a = gseaInfoFormat(gseaErrorFormatStringGet(0x90000807), 0x90000807, nullptr);
    EXPECT_EQ(text, t + u" : " + b + u" : " + a);
}

TEST_F(ErrorInfo, MissingCatalogAndMissingTextFallbacks) {
    gseaAttachText(KRgseaModuleName, u"mod.cpp");
    gseaAttachNumber(KRgseaLineNumber, static_cast<uint16_t>(12));
    // A message number that no catalog text has.
    EXPECT_EQ(gseaErrorStringGet(0x90003FFE, nullptr), u"Undocumented error 0x90003FFE detected (mod.cpp/12)");
    gseaErrorTextFree();
    EXPECT_EQ(gseaErrorStringGet(0x90000803, nullptr), u"Error 2051 cannot be translated, (mod.cpp/12)");
    EXPECT_EQ(gseaAssociatedAlertGet(0x90000803), 0u);
    gseaAlertEnumHandle h = gseaAlertEnumOpen();
    EXPECT_EQ(gseaAlertEnumFirst(h), nullptr);
    gseaAlertEnumClose(h);
    gseaErrorTextLoad();
}

TEST_F(ErrorInfo, CorruptBufferFromOutsideIsSurvived) {
    __gseaInfo bad;
    std::memset(&bad, 0xFF, sizeof bad);  // sizes far beyond the area
    gseaBufferSanitize(&bad);
    EXPECT_EQ(bad.AttachedInfoSize, 2056u);
    EXPECT_LE(bad.CurrentPosition, 2056u);
    // Every walk and text stays inside the area.
    KRgseaFieldID id;
    krtest::ScreenCapture capture2;
    for (void* v = gseaInfoFieldGetFirst(&bad, &id); v; v = gseaInfoFieldGetNext(&bad, &id)) {
    }
    (void)gseaErrorStringGet(0x90000803, &bad);
    (void)gseaKRErrorLevelGet(&bad);

    // An unterminated text at the end of the used area.
    __gseaInfo cut;
    _gseaBufferInit(&cut);
    uint32_t fid = KRgseaFileName;
    std::memcpy(cut.AttachedBuffer, &fid, 4);
    cut.AttachedBuffer[4] = 'x';
    cut.AttachedBuffer[5] = 0;
    cut.AttachedInfoSize = 6;
    EXPECT_EQ(gseaInfoFieldGetFirst(&cut, &id), nullptr);
    EXPECT_EQ(gseaInfoFormat(u"[FileName]", 0, &cut), u"?");
    capture2.text();

    // gseaBufferSet takes at most the area.
    std::string big(5000, 'z');
    gseaBufferSet(nullptr, 5000, big.data());
    EXPECT_EQ(gseaThreadEASInfoGet()->AttachedInfoSize, 2056u);
    gseaInfoClearDammit(nullptr);
}

TEST_F(ErrorInfo, PrintsAndDumps) {
    gseaAttachText(KRgseaFileName, u"f\x01");
    gseaAttachNumber(KRgseaRecordNumber, 7);
    krtest::ScreenCapture capture3;
    gseaErrorStringPrint(u"pre", 0x90000803, nullptr, nullptr);
    std::string printed = capture3.text();
    EXPECT_EQ(printed.rfind("pre: ", 0), 0u);
    EXPECT_EQ(printed.back(), '\n');

    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    gseaFileInfoDump(0x90000803, nullptr, f);
    rewind(f);
    char buf[4096] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    std::string dump(buf, n);
    EXPECT_NE(dump.find("* EAS FileName=f[0x01]\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("* EAS RecordNumber=7 (0x7)\n"), std::string::npos) << dump;
    // The caller's cursor is untouched by printing.
    EXPECT_EQ(gseaThreadEASInfoGet()->CurrentPosition, gseaThreadEASInfoGet()->AttachedInfoSize);
}

class ErrorInfoFiltered : public KrBaseTest {
    std::string settings() override { return "[Error Attach]\nFilter=2051,2052\n"; }
};

TEST_F(ErrorInfoFiltered, FilteredCodesPrintNothing) {
    krtest::ScreenCapture capture4;
    gseaFilteredErrorStringPrint(u"pfx", 0x90000803, nullptr, nullptr);
    std::string none = capture4.text();
    EXPECT_EQ(none, "");
    krtest::ScreenCapture capture5;
    gseaFilteredErrorStringPrint(u"pfx", 0x90000809, nullptr, nullptr);
    std::string some = capture5.text();
    EXPECT_EQ(some.rfind("pfx [2057]: ", 0), 0u) << some;
}

TEST_F(ErrorInfo, InfoDumpCommand) {
    auto syntax = cpStandInSyntaxGet(u"gsea\\InfoDump");
    ASSERT_TRUE(syntax.has_value());
    EXPECT_EQ(*syntax, u"gsea\\InfoDump <ErrorCode:UINT32> <InfoBuffer:__gseaInfo *>");
    __gseaInfo info;
    _gseaBufferInit(&info);
    krtest::ScreenCapture capture6;
    cpStandInRun(u"gsea\\InfoDump", {{u"ErrorCode", uint64_t{0x90000803}}, {u"InfoBuffer", static_cast<void*>(&info)}});
    std::string printed = capture6.text();
    EXPECT_FALSE(printed.empty());
}

}  // namespace
