// The readers of find replies: store-entry batches (malformed ones
// included) and destination-server names.
#include "ob/obfind.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/krbase_env.h"

namespace {

class ObFind : public KrBaseTest {};

// Writes low byte first, the order the parser reads. The vector must already be large enough.
void findPut32(std::vector<uint8_t>& b, std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> 8 * i);
}

// One store entry as a server writes it; `size` overrides its length.
void storeEntry(std::vector<uint8_t>& b, std::u16string_view name, uint32_t flags, uint64_t fileSize,
           int64_t size = -1) {
    // The length counts the closing zero and the entry is rounded up to 8 bytes: "c.txt" has
    // length 6, which needs 32 + 12 = 44 bytes and takes 48.
    const uint32_t length = static_cast<uint32_t>(name.size() + 1);
    const uint32_t bytes = (32 + 2 * length + 7) & ~7u;
    const std::size_t at = b.size();
    b.resize(at + bytes);
    // An override changes the stated length alone; the bytes written stay the same, so the entry
    // contradicts itself.
    findPut32(b, at, size < 0 ? bytes : static_cast<uint32_t>(size));
    findPut32(b, at + 4, flags);
    // Only the low half is written and resize leaves the rest zero, so sizes passed here must fit
    // 32 bits.
    findPut32(b, at + 8, static_cast<uint32_t>(fileSize));
    findPut32(b, at + 16, 0x11111111);
    findPut32(b, at + 20, 0x01D00000);
    findPut32(b, at + 24, 3);
    // One byte is enough for the short names used here; it must stay below 256 with the closing
    // zero.
    b[at + 28] = static_cast<uint8_t>(length);
    b[at + 30] = static_cast<uint8_t>(length);
    for (std::size_t i = 0; i < name.size(); ++i) {
        b[at + 32 + 2 * i] = static_cast<uint8_t>(name[i]);
        b[at + 33 + 2 * i] = static_cast<uint8_t>(name[i] >> 8);
    }
}

std::vector<std::u16string> childNames(const std::vector<std::unique_ptr<CObStorePath>>& children) {
    std::vector<std::u16string> out;
    for (const auto& c : children) out.push_back(c->GetFileName());
    return out;
}

TEST_F(ObFind, StoreBatches) {
    CObStorePath parent(u"C:\\dir\\");
    std::vector<uint8_t> batch;
    storeEntry(batch, u"c.txt", 0, 3);
    storeEntry(batch, u"sub", 0x20, 0);
    storeEntry(batch, u"old", 0x60, 0);
    std::vector<std::unique_ptr<CObStorePath>> children;
    ASSERT_TRUE(obStoreBatchParse(batch.data(), static_cast<uint32_t>(batch.size()), 3, &parent, false, children));
    ASSERT_EQ(children.size(), 3u);
    EXPECT_EQ(children[0]->GetFileSize(), 3u);
    // Joined from the two words that storeEntry writes at 16 and 20.
    EXPECT_EQ(children[0]->GetLastWriteTime(), 0x01D0000011111111u);
    EXPECT_EQ(children[1]->GetKind(), CObStorePath::KIND_CONTAINER);
    EXPECT_EQ(children[1]->GetVolumeRootedPath(), u"C:\\dir\\sub\\");
    EXPECT_EQ(children[2]->GetKind(), CObStorePath::KIND_CONTAINER) << "deleted only in the Holdfast store";
    // The same bytes are parsed again as a Holdfast batch, so the different kind below comes from
    // the holdfast argument alone.
    CObHXStorePath root(u"\\\\SERVER1\\C:\\");
    children.clear();
    ASSERT_TRUE(obStoreBatchParse(batch.data(), static_cast<uint32_t>(batch.size()), 3, &root, true, children));
    EXPECT_EQ(children[2]->GetKind(), CObStorePath::KIND_CONTAINER | CObStorePath::KIND_DELETED);
    EXPECT_NE(dynamic_cast<CObHXStorePath*>(children[2].get()), nullptr);

    // Malformed batches are refused whole and append nothing.
    struct Case {
        const char* what;
        // The length stated by the second entry; -1 keeps the true one. Here 34 passes the head of
        // 32 but not the 38 bytes that "bb" and its zero need.
        int64_t secondSize;
        uint32_t count;
        // Bytes taken off the end. Both entries are 40 bytes, so a cut of 30 leaves 10 for the
        // second, less than a head.
        uint32_t cut;
    } cases[] = {
        {"a length of 0 (the walk would not move)", 0, 2, 0},
        {"a length below the head", 16, 2, 0},
        {"a length shorter than the name", 34, 2, 0},
        {"a length beyond the reply", 4096, 2, 0},
        {"more entries counted than sent", -1, 3, 0},
        {"a reply cut inside the head", -1, 2, 30},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bad;
        // The first entry is good in each case, so an empty list afterwards shows that it was not
        // kept when the second one failed.
        storeEntry(bad, u"a", 0, 0);
        storeEntry(bad, u"bb", 0, 0, c.secondSize);
        children.clear();
        EXPECT_FALSE(obStoreBatchParse(bad.data(), static_cast<uint32_t>(bad.size() - c.cut), c.count, &parent,
                                       false, children))
            << c.what;
        EXPECT_TRUE(children.empty()) << c.what;
    }
}

TEST_F(ObFind, ChildrenSortWithoutCase) {
    CObStorePath parent(u"C:\\dir\\");
    std::vector<uint8_t> batch;
    // Given out of order and in mixed case, since a plain comparison would put "B.txt" before all
    // the lower-case names.
    for (std::u16string_view n : {u"c.txt", u"B.txt", u"a.txt", u"b", u"ab"}) storeEntry(batch, n, 0, 0);
    std::vector<std::unique_ptr<CObStorePath>> children;
    ASSERT_TRUE(obStoreBatchParse(batch.data(), static_cast<uint32_t>(batch.size()), 5, &parent, false, children));
    obStoreChildrenSort(children);
    // The dot sorts before letters, so "a.txt" precedes "ab", and "b" precedes "B.txt" because it
    // is a prefix of it once both are upper-cased.
    EXPECT_EQ(childNames(children), (std::vector<std::u16string>{u"a.txt", u"ab", u"b", u"B.txt", u"c.txt"}));
}

TEST_F(ObFind, DestinationNames) {
    // Splits each character low byte first, as the parser joins them.
    auto bytesOf = [](std::u16string_view text) {
        std::vector<uint8_t> b;
        for (char16_t c : text) {
            b.push_back(static_cast<uint8_t>(c));
            b.push_back(static_cast<uint8_t>(c >> 8));
        }
        return b;
    };
    struct Case {
        // The views are given their lengths because the texts hold zeros, at which a plain literal
        // would be cut short. In the first case the ninth character is a spare zero that a count
        // of 2 never reaches.
        std::u16string_view reply;
        uint32_t count;
        bool valid;
        std::vector<std::u16string> names;
    } cases[] = {
        {std::u16string_view(u"kra\0krb\0\0", 9), 2, true, {u"kra", u"krb"}},
        {std::u16string_view(u"\0", 1), 0, true, {}},
        {std::u16string_view(u"kra", 3), 1, false, {}},          // not ended by a zero
        {std::u16string_view(u"kra\0\0", 5), 2, false, {}},       // an empty name counted
        {std::u16string_view(u"kra\0", 4), 2, false, {}},         // a name beyond the bytes received
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> b = bytesOf(c.reply);
        std::vector<std::u16string> got;
        EXPECT_EQ(obDestNamesParse(b.data(), static_cast<uint32_t>(b.size()), c.count, got), c.valid);
        if (c.valid) {
            EXPECT_EQ(got, c.names);
        }
    }
    // Refused even with a count of 0, because one byte cannot hold the closing zero character.
    const uint8_t one = 0;
    std::vector<std::u16string> got;
    EXPECT_FALSE(obDestNamesParse(&one, 1, 0, got)) << "a reply of 1 byte";
}

}  // namespace
