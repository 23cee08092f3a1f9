// Rules and rule sets: creation, validation, the flattened form and its
// checked relocation.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/gs/gsea.h"
#include "base/krle.h"
#include "base/pi/pie.h"
#include "base/pi/pim.h"
#include "platform/text/krtext.h"
#include "service/store/sf/oq/oq.h"

namespace {

using kr::le::get16;
using kr::le::get32;
using kr::le::put16;
using kr::le::put32;

// The sum is done in 64 bits so that a large name length cannot wrap before the rounding; 22
// becomes 24, and 24 stays 24.
constexpr uint32_t round4(uint64_t n) { return static_cast<uint32_t>((n + 3) & ~uint64_t{3}); }
constexpr std::size_t round8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

// A rule's bytes in a flattened block: Flags, Type, NameLength,
// MaximumLength (both NameLength there), the name with its terminator.
constexpr uint32_t kRuleHead = 12;
// For "C:\A" the name length is 5, terminator included: 12 + 10 = 22 bytes, rounded to 24 so that
// the next rule starts on a 4-byte boundary, as Reader::need demands.
uint32_t flatRuleSize(uint32_t nameLength) { return round4(kRuleHead + 2ull * nameLength); }

// Bytes of an in-memory rule with `nameLength` characters.
std::size_t ruleSize(uint32_t nameLength) {
    // An empty name is sized as one character. Rounding to 8 keeps the piece that follows aligned
    // when oqRulesetBufferRelocate lays rules and arrays out in one block.
    return round8(offsetof(KRoqRuleStruct, StorePath) + sfspRecordSize(nameLength ? nameLength : 1));
}
std::size_t arraySize(uint32_t rules) {
    return round8(offsetof(KRoqRuleArrayStruct, RuleArray) + sizeof(KRoqRule) * (rules ? rules : 1));
}

// The checks of oqRuleValidate on a type and the NameLength characters of
// a name (the last should be the terminator).
void validateName(uint32_t type, std::u16string_view chars) {
    if (type != NTVolumeRooted) THROW(oqErrorNotVolumeRooted);
    // The last unit must be zero and also the first zero found, so a name with an embedded
    // terminator is refused.
    if (chars.empty() || chars.back() != 0 || chars.find(u'\0') != chars.size() - 1) THROW(oqErrorNotTerminated);
    std::u16string_view name = chars.substr(0, chars.size() - 1);
    // At least three characters are required before the volume prefix is read. "C:\" itself gets
    // past this test but fails the trailing backslash test below, so the shortest accepted name
    // has four characters.
    if (name.size() < 3 || kr::u16upper(name[0]) < u'A' || kr::u16upper(name[0]) > u'Z' || name[1] != u':' ||
        name[2] != u'\\')
        THROW(oqErrorNoVolume);
    if (name.back() == u'\\') THROW(oqErrorTrailingBackslash);
}

[[noreturn]] void damaged(uint32_t bytes) {
    gseaAttachNumber(KRgseaBytes, bytes);
    THROW(oqErrorBufferSize);
}

// Writing the flattened form.
class Writer {
public:
    // With a null `out` the writer only advances its position. Measuring and writing thus run the
    // same code and arrive at the same size.
    explicit Writer(uint8_t* out) : out_(out) {}
    uint32_t at() const { return at_; }
    void u32(uint32_t v) {
        if (out_) put32(out_ + at_, v);
        at_ += 4;
    }
    // Fills in a slot reserved earlier and leaves the current position alone.
    void u32At(uint32_t offset, uint32_t v) {
        if (out_) put32(out_ + offset, v);
    }
    void rule(const KRoqRuleStruct* r) {
        const KRsfStorePathStruct& p = r->StorePath;
        uint32_t start = at_;
        if (out_) {
            put32(out_ + at_, r->Flags);
            put32(out_ + at_ + 4, p.Type);
            put16(out_ + at_ + 8, p.NameLength);
            // The name length goes into both fields, so spare capacity of the source rule is not
            // carried into the block.
            put16(out_ + at_ + 10, p.NameLength);
            for (uint32_t i = 0; i < p.NameLength; ++i) put16(out_ + at_ + kRuleHead + 2 * i, p.Name[i]);
            // Zeroes the padding up to the 4-byte boundary, two bytes for a name length of 5.
            // oqRulesetBufferCreate allocates without clearing, so these bytes would otherwise
            // hold leftover memory.
            std::memset(out_ + at_ + kRuleHead + 2 * p.NameLength, 0, flatRuleSize(p.NameLength) - kRuleHead - 2u * p.NameLength);
        }
        at_ = start + flatRuleSize(p.NameLength);
    }
    // An array: its count, its element offsets, then its rules.
    void array(const KRoqRuleArrayStruct* a) {
        u32(a->nRules);
        uint32_t table = at_;
        // The offset table is skipped first and filled as each rule's position becomes known. With
        // two rules and the count at X, the table is at X + 4 and the first rule at X + 12. A rule
        // listed twice is written twice.
        at_ += 4 * a->nRules;
        for (uint32_t i = 0; i < a->nRules; ++i) {
            u32At(table + 4 * i, at_);
            rule(a->RuleArray[i]);
        }
    }

private:
    uint8_t* out_;
    uint32_t at_ = oqRulesetBufferHeadSize;
};

// Lays out the head, the excludes if present, the table of array offsets, then the arrays. Offsets
// count from the start of the block, so an excludes offset of 0 can stand for none: no array
// begins inside the head.
uint32_t flatten(const KRoqRulesetStruct* rs, uint8_t* out) {
    Writer w(out);
    uint32_t excludes = 0, table = 0;
    if (rs->pExcludes) {
        excludes = w.at();
        w.array(rs->pExcludes);
    }
    table = w.at();
    for (uint32_t i = 0; i < rs->nRuleArrays; ++i) w.u32(0);
    for (uint32_t i = 0; i < rs->nRuleArrays; ++i) {
        w.u32At(table + 4 * i, w.at());
        w.array(rs->ppRuleArrays[i]);
    }
    if (out) {
        // The head's flags are fixed and do not come from rs->Flags. They mark the block as
        // holding offsets, which oqRulesetBufferRelocate requires.
        put32(out, oqRulesetOneBuffer | oqRulesetOffsets);
        put32(out + 4, rs->nRuleArrays);
        put32(out + 8, excludes);
        put32(out + 12, table);
        // The stored length leaves out the head; relocation compares it with the length it is
        // given.
        put32(out + 16, w.at() - oqRulesetBufferHeadSize);
    }
    return w.at();
}

// Reading a flattened block: every offset is checked before it is used.
class Reader {
public:
    Reader(const uint8_t* bytes, uint32_t length) : b_(bytes), n_(length) {}

    // A region of `size` bytes at a 4-byte aligned offset inside the block,
    // not in its head.
    void need(uint32_t offset, uint64_t size) const {
        // `size` is 64 bits wide, so the sum cannot wrap: offset 0xFFFFFFFC with size 8 gives
        // 0x100000004 and is refused.
        if (offset < oqRulesetBufferHeadSize || offset % 4 || offset + size > n_) damaged(n_);
    }
    // Does no check of its own; the caller must have covered the offset with need() or with the
    // head length test.
    uint32_t u32(uint32_t offset) const { return get32(b_ + offset); }

    // A rule at `offset`, checked and validated; its name length.
    uint32_t rule(uint32_t offset) {
        // A rule reached through several references is checked once and appears once in rules_, so
        // relocation sizes and copies it once.
        auto seen = rules_.find(offset);
        if (seen != rules_.end()) return seen->second;
        // The head is checked before the length is read from it, then the whole rule with that
        // length.
        need(offset, kRuleHead);
        uint32_t length = get16(b_ + offset + 8);
        need(offset, kRuleHead + 2ull * length);
        std::u16string chars(length, u'\0');
        for (uint32_t i = 0; i < length; ++i) chars[i] = get16(b_ + offset + kRuleHead + 2 * i);
        validateName(get32(b_ + offset + 4), chars);
        rules_.emplace(offset, length);
        return length;
    }
    // An array at `offset`: its rule count after checking it and its rules.
    // A sound block holds each rule reference in 4 bytes of its own; arrays
    // that share their elements must not make the copy (or the work) grow
    // beyond that.
    uint32_t array(uint32_t offset) {
        need(offset, 4);
        uint32_t count = u32(offset);
        need(offset, 4 + 4ull * count);
        references_ += count;
        // The total runs over all arrays of the block, excludes included. A block of 400 bytes may
        // hold 100 references; three table entries naming one array of 50 rules make 150 and are
        // refused.
        if (references_ > n_ / 4) damaged(n_);
        for (uint32_t i = 0; i < count; ++i) rule(u32(offset + 4 + 4 * i));
        return count;
    }
    // Valid rules cannot overlap (a rule's head holds a zero unit that its
    // neighbour's name cannot), so the distinct rules fit the block.
    const std::map<uint32_t, uint32_t>& rules() const { return rules_; }

private:
    const uint8_t* b_;
    uint32_t n_;
    std::map<uint32_t, uint32_t> rules_;  // offset -> name length
    uint64_t references_ = 0;
};

}  // namespace

// The new rule belongs to the caller. The type is set here, but the path is not put through
// validateName; oqRuleValidate does that separately.
KRoqRule oqRuleCreate(const char16_t* path, uint32_t flags) {
    std::size_t n = kr::u16len(path);
    if (n + 1 > sfspMaximumCharacters) THROW(sfspErrorNameTooLong);
    auto* rule = static_cast<KRoqRule>(pimCalloc(1, ruleSize(static_cast<uint32_t>(n + 1))));
    rule->Flags = flags;
    rule->StorePath.MaximumLength = static_cast<uint16_t>(n + 1);
    sfspStorePathSet(&rule->StorePath, NTVolumeRooted, path ? path : u"");
    return rule;
}

void oqRuleValidate(const KRoqRuleStruct* rule) {
    const KRsfStorePathStruct& p = rule->StorePath;
    // NameLength counts the terminator, so the view includes it, as validateName expects.
    validateName(p.Type, std::u16string_view(p.Name, p.NameLength));
}

uint32_t oqRulesetFlatSize(const KRoqRulesetStruct* ruleset) { return flatten(ruleset, nullptr); }

uint32_t oqRulesetFlatten(const KRoqRulesetStruct* ruleset, BOOLEAN /*shortNames*/, KRoqRulesetBuffer buffer,
                          uint32_t sizeLimit) {
    uint32_t size = flatten(ruleset, nullptr);
    // A limit of 0 means no limit. The test also applies when no buffer is given, and it comes
    // before any write, so a refused call leaves the buffer untouched.
    if (sizeLimit && size > sizeLimit) {
        gseaAttachNumber(KRgseaBytes, size);
        THROW(oqErrorBufferSize);
    }
    if (buffer) flatten(ruleset, reinterpret_cast<uint8_t*>(buffer));
    return size;
}

KRoqRulesetBuffer oqRulesetBufferCreate(const KRoqRulesetStruct* ruleset) {
    uint32_t size = flatten(ruleset, nullptr);
    auto* block = static_cast<uint8_t*>(pimMalloc(size));
    flatten(ruleset, block);
    return reinterpret_cast<KRoqRulesetBuffer>(block);
}

// Works in two passes: Reader checks every offset and name, then the rules and arrays are copied
// into one new block with pointers in place of offsets. The second pass reads the offsets from
// `buffer` again, so its contents must not change during the call.
KRoqRuleset oqRulesetBufferRelocate(const void* buffer, uint32_t length) {
    const auto* b = static_cast<const uint8_t*>(buffer);
    // The length must match exactly; extra bytes at the end are refused like missing ones. The
    // null and head size tests come first because the stored length is read from the head.
    if (!b || length < oqRulesetBufferHeadSize || get32(b + 16) != length - oqRulesetBufferHeadSize) damaged(length);
    Reader r(b, length);
    uint32_t flags = r.u32(0), arrays = r.u32(4), excludes = r.u32(8), table = r.u32(12);
    if (!(flags & oqRulesetOffsets) || (flags & oqRulesetCompiled)) damaged(length);

    // Check everything and size the new block.
    std::vector<uint32_t> counts;
    uint32_t excludeCount = excludes ? r.array(excludes) : 0;
    if (arrays) r.need(table, 4ull * arrays);
    for (uint32_t i = 0; i < arrays; ++i) counts.push_back(r.array(r.u32(table + 4 * i)));
    // This sum must match the take() calls below piece by piece, since take() does not check the
    // end of the block. An array named twice in the table is counted and copied twice.
    std::size_t size = round8(sizeof(KRoqRulesetStruct)) + round8(sizeof(KRoqRuleArray) * arrays);
    if (excludes) size += arraySize(excludeCount);
    for (uint32_t c : counts) size += arraySize(c);
    for (const auto& [offset, nameLength] : r.rules()) size += ruleSize(nameLength);

    auto* block = static_cast<uint8_t*>(pimCalloc(1, size));
    std::size_t at = 0;
    auto take = [&](std::size_t bytes) {
        uint8_t* p = block + at;
        at += bytes;
        return p;
    };
    auto* rs = reinterpret_cast<KRoqRuleset>(take(round8(sizeof(KRoqRulesetStruct))));
    // The offsets flag is cleared because the result holds pointers, and the one-buffer flag makes
    // oqRulesetFree release it with a single call.
    rs->Flags = (flags & ~(oqRulesetOffsets | oqRulesetStrict)) | oqRulesetOneBuffer;
    rs->nRuleArrays = arrays;
    rs->ppRuleArrays = reinterpret_cast<KRoqRuleArray*>(take(round8(sizeof(KRoqRuleArray) * arrays)));
    std::map<uint32_t, KRoqRule> copies;
    for (const auto& [offset, nameLength] : r.rules()) {
        auto* rule = reinterpret_cast<KRoqRule>(take(ruleSize(nameLength)));
        rule->Flags = get32(b + offset);
        rule->StorePath.Type = get32(b + offset + 4);
        rule->StorePath.NameLength = rule->StorePath.MaximumLength = static_cast<uint16_t>(nameLength);
        for (uint32_t i = 0; i < nameLength; ++i) rule->StorePath.Name[i] = get16(b + offset + kRuleHead + 2 * i);
        copies.emplace(offset, rule);
    }
    auto arrayCopy = [&](uint32_t offset, uint32_t count) {
        auto* a = reinterpret_cast<KRoqRuleArray>(take(arraySize(count)));
        a->nRules = count;
        // The lookup finds every element because Reader::array has passed each of these offsets
        // through rule(). Arrays that name the same offset share one copy.
        for (uint32_t i = 0; i < count; ++i) a->RuleArray[i] = copies.at(get32(b + offset + 4 + 4 * i));
        return a;
    };
    if (excludes) rs->pExcludes = arrayCopy(excludes, excludeCount);
    for (uint32_t i = 0; i < arrays; ++i) rs->ppRuleArrays[i] = arrayCopy(get32(b + table + 4 * i), counts[i]);
    return rs;
}

// Builds a new ruleset and leaves both inputs unchanged. The joined array borrows the rule
// pointers only until flattening has copied their contents. Relocation then validates all rules,
// so an invalid one throws here.
KRoqRuleset oqRulesetExcludesAdd(const KRoqRulesetStruct* ruleset, const KRoqRuleArrayStruct* excludes) {
    uint32_t own = ruleset->pExcludes ? ruleset->pExcludes->nRules : 0;
    uint32_t more = excludes ? excludes->nRules : 0;
    std::vector<uint8_t> joined(arraySize(own + more));
    auto* a = reinterpret_cast<KRoqRuleArray>(joined.data());
    a->nRules = own + more;
    for (uint32_t i = 0; i < own; ++i) a->RuleArray[i] = ruleset->pExcludes->RuleArray[i];
    // The ruleset's own excludes keep their places and the added ones follow: with 2 own and 1
    // added, the new one goes to index 2. Duplicates are kept.
    for (uint32_t i = 0; i < more; ++i) a->RuleArray[own + i] = excludes->RuleArray[i];
    KRoqRulesetStruct copy = *ruleset;
    copy.pExcludes = a;
    std::vector<uint8_t> flat(flatten(&copy, nullptr));
    flatten(&copy, flat.data());
    return oqRulesetBufferRelocate(flat.data(), static_cast<uint32_t>(flat.size()));
}

void oqRulesetFree(KRoqRuleset ruleset, BOOLEAN uncompileOnly) {
    if (!ruleset || uncompileOnly) return;
    // Arrays and rules lie inside the one allocation here, so they must not be freed one by one.
    if (ruleset->Flags & (oqRulesetOneBuffer | oqRulesetOffsets)) {
        pimFree(ruleset);
        return;
    }
    auto arrayFree = [](KRoqRuleArray a) {
        if (!a) return;
        // Each array frees its own rules, so in a ruleset built from separate allocations no rule
        // may be listed twice or shared between arrays.
        for (uint32_t i = 0; i < a->nRules; ++i) pimFree(a->RuleArray[i]);
        pimFree(a);
    };
    arrayFree(ruleset->pExcludes);
    for (uint32_t i = 0; i < ruleset->nRuleArrays; ++i) arrayFree(ruleset->ppRuleArrays[i]);
    pimFree(ruleset->ppRuleArrays);
    pimFree(ruleset);
}
