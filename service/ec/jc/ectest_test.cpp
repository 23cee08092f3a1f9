/*
 * Checks the helpers behind the ectest commands: the long and short text forms of a job identity,
 * and whether one path lies within another. The first test parses a mixed-case identity, prints it
 * for both roles and then tries malformed texts; the second runs a table of path pairs.
 */
#include <gtest/gtest.h>

#include "platform/text/krtext.h"
#include "service/ec/jc/ectest.h"

namespace {

TEST(EctestIdentity, ParsesTheLongFormAndRefusesAnythingElse) {
    KRecJobDescriptorStruct id{};
    ASSERT_TRUE(ectestIdentityParse(u"0000000a-5F000000-DEADbeef", 1, &id));
    EXPECT_EQ(id.serverID, 0xAu);
    EXPECT_EQ(id.serverTimeStamp, 0x5F000000u);
    EXPECT_EQ(id.jobID, 0xDEADBEEFu);
    EXPECT_EQ(id.jobRole, 1u);
    EXPECT_EQ(ectestIdentityShort(id), u"deadbeef-Src");
    id.jobRole = 0;
    EXPECT_EQ(ectestIdentityShort(id), u"deadbeef-Dest");

    // Covers empty text, one digit too few or too many, a wrong separator in either place, a
    // non-hex letter and a sign.
    for (const char16_t* bad : {u"", u"0000000a-5f000000-0000001", u"0000000a-5f000000-000000012",
                                u"0000000a_5f000000-00000001", u"0000000g-5f000000-00000001",
                                u"0000000a-5f000000 00000001", u"+000000a-5f000000-00000001"}) {
        EXPECT_FALSE(ectestIdentityParse(bad, 0, &id)) << kr::toOs(bad);
    }
}

TEST(EctestPaths, AReplicaInsideItsSourceIsSeen) {
    // Case counts in folder names but not in the drive letter.
    struct Case {
        const char16_t* inner;
        const char16_t* outer;
        bool within;
    } cases[] = {
        {u"C:\\prot", u"C:\\prot", true},
        {u"C:\\prot\\replica", u"C:\\prot", true},
        {u"c:\\prot\\replica", u"C:\\prot\\", true},
        {u"C:\\anything", u"C:\\", true},
        {u"C:\\protected", u"C:\\prot", false},
        {u"C:\\Prot\\x", u"C:\\prot", false},
        {u"D:\\prot\\x", u"C:\\prot", false},
        {u"C:\\pro", u"C:\\prot", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ectestPathWithin(c.inner, c.outer), c.within) << kr::toOs(c.inner) << " in " << kr::toOs(c.outer);
}

}  // namespace
