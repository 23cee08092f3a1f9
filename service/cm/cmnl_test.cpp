// The name directory block against a sorted-vector model.
#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "service/cm/cmnl.h"
#include "tests/support/krbase_env.h"

namespace {

using krtest::thrownBy;

class NameList : public KrBaseTest {
protected:
    std::vector<uint8_t> block_;
    void* make(uint32_t size) {
        block_.assign(size, 0xEE);
        __cmNameListInit(block_.data());
        __cmNameListLayout(block_.data(), size);
        return block_.data();
    }
    // The block's entries as the model sees them.
    static std::map<std::u16string, std::pair<uint32_t, uint8_t>> contents(const void* b) {
        std::map<std::u16string, std::pair<uint32_t, uint8_t>> out;
        for (uint32_t i = 0; i < __cmNameListCountGet(b); ++i) {
            uint8_t flags = 0;
            const uint32_t value = __cmNameListValueGet(b, i, &flags);
            out[__cmNameListNameGet(b, i)] = {value, flags};
        }
        return out;
    }
};

std::u16string name(std::mt19937& rng) {
    static const char16_t kChars[] = u"aAbBzZ09._-~\u00e9\u4e2d";
    std::u16string n;
    const int length = 1 + int(rng() % 12);
    for (int i = 0; i < length; ++i) n += kChars[rng() % (std::size(kChars) - 1)];
    return n;
}

// Ordinal order of 16-bit units is std::u16string's own.
TEST_F(NameList, AgreesWithASortedModelForEveryLength) {
    std::mt19937 rng(7);
    for (uint32_t length = 0; length <= 320; ++length) {
        void* b = make(64);
        std::map<std::u16string, std::pair<uint32_t, uint8_t>> model;
        while (model.size() < length) {
            const std::u16string n = name(rng);
            uint32_t index = 0;
            const bool found = __cmNameListFind(b, n, nullptr, nullptr, &index);
            ASSERT_EQ(found, model.count(n) == 1);
            if (found) continue;
            const auto position = std::distance(model.begin(), model.lower_bound(n));
            ASSERT_EQ(index, uint32_t(position));
            if (!__cmNameListRoomFor(b, n.size())) {
                // The owner's growth: compact into a larger block.
                const uint32_t size = uint32_t(block_.size());
                const uint32_t need = std::max(__cmNameListCompactSize(b, 1, 2), size);
                block_.resize(need);
                const uint32_t grown = __cmNameListCompact(block_.data(), 1, 2) + 512;
                block_.resize(grown);
                __cmNameListLayout(block_.data(), grown);
                b = block_.data();
                ASSERT_TRUE(__cmNameListCheck(b, grown));
            }
            const uint32_t value = uint32_t(rng());
            const uint8_t flags = uint8_t(rng() % 8);
            __cmNameListInsert(b, index, n, value, flags);
            model[n] = {value, flags};
        }
        ASSERT_EQ(contents(b), model) << "length " << length;
        // Every present name at its own index, every absent one where it goes.
        uint32_t i = 0;
        for (const auto& [n, vf] : model) {
            uint32_t index = 99999, value = 0;
            uint8_t flags = 0;
            ASSERT_TRUE(__cmNameListFind(b, n, &value, &flags, &index));
            EXPECT_EQ(index, i++);
            EXPECT_EQ(value, vf.first);
            EXPECT_EQ(flags, vf.second);
        }
        // Deletions keep the rest findable; compaction removes the holes.
        std::vector<std::u16string> names;
        for (const auto& e : model) names.push_back(e.first);
        std::shuffle(names.begin(), names.end(), rng);
        for (std::size_t k = 0; k < names.size() / 2; ++k) {
            uint32_t index = 0;
            ASSERT_TRUE(__cmNameListFind(b, names[k], nullptr, nullptr, &index));
            __cmNameListDelete(b, index);
            model.erase(names[k]);
        }
        ASSERT_EQ(contents(b), model);
        const uint32_t size = uint32_t(block_.size());
        block_.resize(std::max(size, __cmNameListCompactSize(b, 0, 0)));
        const uint32_t compacted = __cmNameListCompact(block_.data(), 0, 0);
        __cmNameListLayout(block_.data(), std::max(compacted, size));
        ASSERT_EQ(contents(block_.data()), model);
    }
}

TEST_F(NameList, CaseMakesAnotherName) {
    void* b = make(400);
    __cmNameListInsert(b, 0, u"a.txt", 1, 0);
    uint32_t index = 0;
    EXPECT_FALSE(__cmNameListFind(b, u"A.txt", nullptr, nullptr, &index));
    EXPECT_EQ(index, 0u);  // 'A' sorts before 'a'
    __cmNameListInsert(b, index, u"A.txt", 2, 0);
    uint32_t value = 0;
    EXPECT_TRUE(__cmNameListFind(b, u"a.txt", &value, nullptr, nullptr));
    EXPECT_EQ(value, 1u);
    EXPECT_TRUE(__cmNameListFind(b, u"A.txt", &value, nullptr, nullptr));
    EXPECT_EQ(value, 2u);
    EXPECT_FALSE(__cmNameListFind(b, u"A.TXT", nullptr, nullptr, nullptr));
}

TEST_F(NameList, LayoutSlotsDeletionHolesAndAddSize) {
    // An empty block: find says "insert at 0".
    void* b = make(16);
    uint32_t index = 7;
    EXPECT_FALSE(__cmNameListFind(b, u"x", nullptr, nullptr, &index));
    EXPECT_EQ(index, 0u);
    // 24 bytes over what is in use: exactly one slot.
    make(16 + 24);
    EXPECT_EQ(block_[2], 1);
    // Far more: at most 400 slots, the rest to names.
    make(100000);
    EXPECT_EQ(block_[2] | block_[3] << 8, 400);
    // All slots taken: Insert fails though names have room, and the block
    // is unchanged.
    b = make(16 + 24);
    __cmNameListInsert(b, 0, u"ab", 1, 0);
    const auto before = block_;
    EXPECT_EQ(thrownBy([&] { __cmNameListInsert(b, 0, u"c", 2, 0); }), cmErrorNameListNoRoom);
    EXPECT_EQ(block_, before);
    EXPECT_EQ(thrownBy([&] { __cmNameListDelete(b, 1); }), cmErrorNameListIndex);
    EXPECT_EQ(thrownBy([&] { __cmNameListFlagsSet(b, 5, 1); }), cmErrorNameListIndex);
    EXPECT_EQ(block_, before);
    // AddSize: 8 more without a free slot.
    const uint32_t full = __cmNameListAddSize(b);
    b = make(1000);
    __cmNameListInsert(b, 0, u"ab", 1, 0);
    const uint32_t spare = __cmNameListAddSize(b);
    EXPECT_EQ(full, 2 * 3 + 8 * 1 + 528 + 8u);
    EXPECT_EQ(spare, 2 * 3 + 8 * uint32_t(block_[2] | block_[3] << 8) + 528u);
    // Deleting the last inserted name gives its characters back; deleting
    // another leaves a hole until Compact.
    b = make(1000);
    __cmNameListInsert(b, 0, u"bb", 1, 0);
    __cmNameListInsert(b, 1, u"cc", 2, 0);
    auto namesSize = [&] { return uint32_t(block_[8] | block_[9] << 8); };
    EXPECT_EQ(namesSize(), 6u);
    __cmNameListDelete(b, 1);
    EXPECT_EQ(namesSize(), 3u);
    __cmNameListInsert(b, 1, u"cc", 2, 0);
    __cmNameListDelete(b, 0);
    EXPECT_EQ(namesSize(), 6u);
    __cmNameListCompact(b, 0, 0);
    EXPECT_EQ(namesSize(), 3u);
    EXPECT_EQ(__cmNameListNameGet(b, 0), u"cc");
}

TEST_F(NameList, CheckRefusesInconsistentBlocks) {
    void* b = make(200);
    __cmNameListInsert(b, 0, u"name", 1, 0);
    EXPECT_TRUE(__cmNameListCheck(b, 200));
    EXPECT_FALSE(__cmNameListCheck(b, 100));  // the names area runs past the package
    auto broken = block_;
    broken[16] = 0x7F;  // a name offset past the used names
    EXPECT_FALSE(__cmNameListCheck(broken.data(), 200));
    broken = block_;
    broken[0] = 0xFF;  // more entries than slots
    EXPECT_FALSE(__cmNameListCheck(broken.data(), 200));
    EXPECT_FALSE(__cmNameListCheck(b, 8));
}

}  // namespace
