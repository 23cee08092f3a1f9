/*
 * Checks the texts, codes and fields that the library's exceptions and status records hand to
 * callers, and the local calls for host names and alert texts. Library and connection errors build
 * their message from an id, while CObKRException also takes the error information caught around a
 * throw. statusRecord builds a raw record through the thread's own error information, and
 * CObKRStatus then reads it back by identity and index. That information is shared by the whole
 * thread, so the helper clears it before and after use and leaves nothing for the next test.
 */
#include "ob/obexception.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "ob/oblocal.h"
#include "platform/text/krtext.h"
#include "tests/support/krbase_env.h"

namespace {

using ObExceptions = KrBaseTest;

// Ids just outside the known range (39999 and 40028) and well past it (40100) fall back to a text
// made from the number.
TEST_F(ObExceptions, LibraryTextsByIdentity) {
    const struct {
        uint32_t id;
        const char16_t* text;
    } cases[] = {
        {40000, u"OB Calling error: Must Lookup Rules before modifying them"},
        {40005, u"Invalid source path - must be in form d:\\"},
        {40010, u"Server is busy; please wait for the previous action to finish"},
        {40015, u"Path must start with two backslashes (\\)"},
        {40017, u"Internal error; Invalid report configuration received from server"},
        {40027, u"Internal error: Invalid Dests information received from server"},
        {39999, u"Error code 39999"},
        {40028, u"Error code 40028"},
        {40100, u"Error code 40100"},
    };
    for (const auto& c : cases) EXPECT_EQ(CObLibException(c.id).GetErrorMessage(), c.text) << c.id;
    // A text given to the constructor wins over the library's own text for the same id, here the
    // busy message of 40010.
    EXPECT_EQ(CObLibException(40010, u"ready").GetErrorMessage(), u"ready");
    EXPECT_EQ(obConnectionException(40001, u"kra").GetErrorMessage(), u"Unable to connect to server 'kra'");
    EXPECT_EQ(obConnectionException(40026, u"kra").GetErrorMessage(), u"Communication to server 'kra' has been lost");
    EXPECT_EQ(obConnectionException(40026, u"kra").GetErrorCode(), 40026u);
}

TEST_F(ObExceptions, ServerCodesCarryTheirFields) {
    __gseaInfo info;
    obEASInfoInit(info);
    // The server name is attached before the throw, so it travels with the error, and
    // obEASInfoTake moves both into info. The thread's information must be empty afterwards, as
    // checked below.
    TRY {
        gseaAttachText(KRgseaServerName, u"kra");
        THROW(0x90200E0C);
    } CATCH {
        obEASInfoTake(&info);
    } END
    const CObKRException e(0x90200E0C, &info);
    const std::u16string text = e.GetErrorMessage();
    EXPECT_NE(text.find(u"kra"), std::u16string::npos) << kr::toOs(text);
    EXPECT_EQ(gseaThreadEASInfoGet()->AttachedInfoSize, 0u);
    // The exception keeps its own copy.
    std::memset(&info, 0, sizeof info);
    EXPECT_EQ(e.GetErrorMessage(), text);
}

// A status record: the head, then the error information with three
// fields of one identity and two of another.
std::vector<uint8_t> statusRecord(uint32_t code, uint32_t time) {
    __gseaInfo* t = gseaThreadEASInfoGet();
    // Anything left from an earlier error would become part of the record, so the thread's
    // information is emptied first.
    gseaInfoClearDammit(t);
    gseaInfoAttach(KRgseaTimeInSeconds, std::array<uint8_t, 4>{1, 0, 0, 0}.data(), gseaAllowMultiple);
    gseaInfoAttach(KRgseaObjectsScanned, std::array<uint8_t, 4>{7, 0, 0, 0}.data(), gseaAllowMultiple);
    // A second time field, with the value 2, follows the objects field. A lookup by index
    // therefore has to count fields of one identity and pass over the others.
    gseaInfoAttach(KRgseaTimeInSeconds, std::array<uint8_t, 4>{2, 0, 0, 0}.data(), gseaAllowMultiple);
    gseaAttachText(KRgseaPathName, u"C:\\data", gseaAllowMultiple);
    // The two halves differ, so swapped words would give another number.
    const uint64_t bytes = 0x0000000500000006ull;
    gseaInfoAttach(KRgseaBytes64, &bytes, gseaAllowMultiple);
    std::vector<uint8_t> r(OB_STATUS_HEAD + t->AttachedInfoSize);
    // The first word is the size of the whole record, head included, and the last is the size of
    // the fields alone. CObKRStatus checks the first against the bytes it is given.
    const uint32_t head[5] = {static_cast<uint32_t>(r.size()), time, code, 9, t->AttachedInfoSize};
    std::memcpy(r.data(), head, sizeof head);
    std::memcpy(r.data() + OB_STATUS_HEAD, t->AttachedBuffer, t->AttachedInfoSize);
    gseaInfoClearDammit(t);
    return r;
}

TEST_F(ObExceptions, StatusParametersByIndex) {
    const std::vector<uint8_t> r = statusRecord(0x90200E0C, 0);
    const CObKRStatus s(r.data(), static_cast<uint32_t>(r.size()));
    const struct {
        int index;
        uint32_t value;
    } cases[] = {{-1, 1}, {0, 1}, {1, 1}, {2, 2}};
    for (const auto& c : cases) EXPECT_EQ(s.GetUint32Parameter(KRgseaTimeInSeconds, c.index), c.value) << c.index;
    try {
        s.GetUint32Parameter(KRgseaTimeInSeconds, 3);
        // Reached only if the lookup of a missing field returns instead of throwing.
        ADD_FAILURE() << "a third field";
    } catch (const CObLibException& e) {
        EXPECT_EQ(e.GetErrorCode(), 40004u);
    }
    EXPECT_EQ(s.GetInt32Parameter(KRgseaObjectsScanned, 1), 7);
    EXPECT_EQ(s.GetUint64Parameter(KRgseaBytes64, 1), 0x0000000500000006ull);
    EXPECT_EQ(s.GetStringParameter(KRgseaPathName, 0), u"C:\\data");
    EXPECT_EQ(s.GetStatusCode(), 0x90200E0Cu);
    EXPECT_EQ(s.GetTime(), 0);
    EXPECT_FALSE(s.GetMessageW().empty());

    // Copies own their record; a record whose size reaches past what
    // was given, or a status without one, has no parameter.
    CObKRStatus copy = s;
    EXPECT_EQ(copy.GetUint32Parameter(KRgseaTimeInSeconds, 2), 2u);
    // Assigning a status to itself must not free the record it is about to copy.
    copy = copy;
    EXPECT_EQ(copy.GetStatusCode(), 0x90200E0Cu);
    // One byte less than the size in the head is enough to lose the record.
    const CObKRStatus cut(r.data(), static_cast<uint32_t>(r.size()) - 1);
    EXPECT_FALSE(cut.HasRecord());
    EXPECT_THROW(cut.GetUint32Parameter(KRgseaTimeInSeconds, 1), CObLibException);
    EXPECT_EQ(CObKRStatus().GetStatusCode(), 0u);
}

// The local jackets of names and alert texts.
TEST_F(ObExceptions, LocalJacketsOfNamesAndAlerts) {
    __gseaInfo eas;
    obEASInfoInit(eas);

    std::u16string fqdn;
    ASSERT_EQ(objkFQDNGet(u"kra.example.org", fqdn, &eas), 0u);
    EXPECT_EQ(fqdn, u"kra.example.org");

    __gseaAlertEnum* alerts = nullptr;
    ASSERT_EQ(objkAlertEnumOpen(&alerts, &eas), 0u);
    uint32_t alert = 0, seen = 0;
    std::u16string text;
    ASSERT_EQ(objkAlertEnumFirst(alerts, &alert, text, &eas), 0u);
    // Alert 0 marks the end. The bound of 100 stops an enumeration that never reports it, and the
    // check after the loop then fails because alert is still set.
    for (int i = 0; i < 100 && alert != 0; ++i) {
        EXPECT_GE(alert, 1024u);
        EXPECT_LE(alert, 1043u);
        EXPECT_GE(text.size(), 8u);
        ++seen;
        ASSERT_EQ(objkAlertEnumNext(alerts, &alert, text, &eas), 0u);
    }
    EXPECT_EQ(alert, 0u);
    EXPECT_GT(seen, 0u);
    EXPECT_EQ(objkAlertEnumClose(alerts, &eas), 0u);
}

}  // namespace
