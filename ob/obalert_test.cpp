// Alert routing records without a server: recipient lists, the mail
// sender record (malformed ones included), alert records.
#include "ob/obalert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/krbase_env.h"

namespace {

// Drives the recipient list, sender record and alert record code on bytes held in memory. The
// sender and alert tests first prove that a good record is taken, then spoil single fields of it
// and expect a refusal. Refusals show in two ways: the sender calls throw, which alertCode turns
// into a number, while obAlertRecordTake returns false.
class ObAlert : public KrBaseTest {};

template <class F>
uint32_t alertCode(F&& call) {
    try {
        call();
    } catch (const CObException& e) {
        return e.GetErrorCode();
    }
    return 0;
}

// Reads the low byte first. The top byte is widened before its shift, as a value of 128 or more
// would not fit a signed int.
uint32_t at32(const std::vector<uint8_t>& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

TEST_F(ObAlert, RecipientLists) {
    CObAlertItem item(1024, u"kind", OB_ALERT_EVENTLOG, {0, 0}, {0, 0});
    std::vector<std::u16string> names{u"stale"};
    item.GetMapiSendNames(names);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(item.IsChanged(), 0);
    // Setting an empty list marks the item changed, though its list was already empty; the two
    // bytes are the closing zero character.
    item.SetMapiSendNames({});
    EXPECT_EQ(item.m_Mail.size(), 2u);
    EXPECT_EQ(item.IsChanged(), 1);
    item.SetNetSendNames({u"a", u"bc"});
    // Each name keeps its own zero character and one more ends the list: 4 + 6 + 2 = 12 bytes.
    EXPECT_EQ(item.m_NetSend, (std::vector<uint8_t>{'a', 0, 0, 0, 'b', 0, 'c', 0, 0, 0, 0, 0}));
    item.GetNetSendNames(names);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"a", u"bc"}));
}

TEST_F(ObAlert, MailSenderRecords) {
    uint8_t block[32];
    for (int i = 0; i < 32; ++i) block[i] = static_cast<uint8_t>(i + 1);
    const std::vector<uint8_t> r = obMapiSenderBuild(u"bob", u"domain", block);
    // The domain takes 14 bytes with its zero, so 32 + 14 = 46 is rounded up to 48, and the
    // 32-byte block ends the record at 80.
    EXPECT_EQ(at32(r, 12), 32u) << "the domain's offset";
    EXPECT_EQ(at32(r, 8), 48u) << "the password's offset";
    EXPECT_EQ(at32(r, 0), 80u);
    EXPECT_EQ(r.size(), 80u);
    std::u16string user, domain;
    uint8_t back[32] = {};
    obMapiSenderRead(r.data(), 80, user, domain, back);
    EXPECT_EQ(user, u"bob");
    EXPECT_EQ(domain, u"domain");
    EXPECT_EQ(std::memcmp(back, block, 32), 0);
    struct Case {
        const char* what;
        uint32_t at, value, bytes;
    } cases[] = {
        {"a size other than the bytes", 0, 88, 80},
        {"a user beyond the record", 4, 80, 80},
        {"a domain beyond the record", 12, 90, 80},
        {"a password block running past it", 8, 56, 80},
        {"fewer bytes than the head", 0, 80, 20},
    };
    // Each case spoils a fresh copy of the 80-byte record. The block moved to 56 would end at 88;
    // the last case leaves the fields intact and only passes fewer bytes.
    for (const Case& c : cases) {
        std::vector<uint8_t> bad = r;
        for (int i = 0; i < 4; ++i) bad[c.at + i] = static_cast<uint8_t>(c.value >> 8 * i);
        EXPECT_EQ(alertCode([&] { obMapiSenderRead(bad.data(), c.bytes, user, domain, back); }), 40011u) << c.what;
    }
    CObAlertConfiguration config(nullptr);
    // The sixteen-character password is refused before the null server matters, and the
    // configuration stays unchanged.
    EXPECT_EQ(alertCode([&] { config.WriteMAPISenderCredentials(u"bob", u"d", u"0123456789abcdef"); }), 40012u);
    EXPECT_EQ(config.IsChanged(), 0);
}

TEST_F(ObAlert, AlertRecords) {
    std::vector<uint8_t> r(28 + 24, 0);
    r[0] = static_cast<uint8_t>(r.size());
    r[12] = 9;   // the job number
    r[20] = 77;  // the key
    r[28] = 24;  // the status record's size
    r[36] = 0x42;
    CObAlert alert;
    uint32_t size = 0;
    ASSERT_TRUE(obAlertRecordTake(nullptr, r.data(), static_cast<uint32_t>(r.size()), alert, &size));
    EXPECT_EQ(size, r.size());
    EXPECT_EQ(alert.m_Key, 77u);
    EXPECT_EQ(alert.m_Job.m_Descriptor.jobID, 9u);
    EXPECT_EQ(alert.m_Status.GetStatusCode(), 0x42u);
    CObAlert copy;
    copy = alert;
    EXPECT_EQ(copy.m_Key, 77u);
    // 0 and 20 are below the 52 bytes of both heads, and 200 runs past the batch.
    for (uint8_t bad : {uint8_t{0}, uint8_t{20}, uint8_t{200}}) {
        r[0] = bad;
        EXPECT_FALSE(obAlertRecordTake(nullptr, r.data(), static_cast<uint32_t>(r.size()), alert, &size)) << int(bad);
    }
}

}  // namespace
