// The generated type dictionary: the library's own (from the listed
// headers) and one generated from tsxr_gen_sample.h in this test's build,
// checked against the compiler's sizeof and offsetof.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/cp/tsxr.h"
#include "base/cp/tsxr_gen.h"
#include "base/cp/tsxr_gen_sample.h"
#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "platform/text/krtext.h"

// Comes from the dictionary generated out of the sample header. It has the same form as
// tsxrGeneratedHeads: the head array is returned and its length stored through `count`.
const __tsxrEntry* const* tsxrSampleHeads(uint32_t* count);

namespace {

// One dictionary seen as its array of heads. Each head is the first entry of a run, so the entries
// behind it are reached by stepping the pointer on from it.
struct Heads {
    const __tsxrEntry* const* heads;
    uint32_t count;

    // Scans in generation order and compares names exactly, case included, unlike tsxrLookup. The
    // kind is part of the match because definitions and typedefs sit in the same array. Returns
    // null when nothing matches.
    const __tsxrEntry* find(std::u16string_view name, __tsxrEntryType kind) const {
        for (uint32_t i = 0; i < count; ++i)
            if (heads[i]->Name && heads[i]->Name == name && heads[i]->EntryType == kind) return heads[i];
        return nullptr;
    }
};

Heads generated() {
    Heads h{};
    h.heads = tsxrGeneratedHeads(&h.count);
    return h;
}
Heads sample() {
    Heads h{};
    h.heads = tsxrSampleHeads(&h.count);
    return h;
}

// Starts behind the head and walks to EntryEnd, so `def` must be the head of a terminated run.
// Entries without a name are passed over, since a string_view cannot be built from null. The first
// match wins, and case counts here, while tsxrMemberFind ignores it.
const __tsxrEntry* member(const __tsxrEntry* def, const char16_t* name) {
    for (const __tsxrEntry* e = def + 1; e->EntryType != EntryEnd; ++e)
        if (e->Name && std::u16string_view(e->Name) == name) return e;
    return nullptr;
}

// Used in failure messages, where an entry without a name has to print as an empty string.
std::string nameOf(const __tsxrEntry* e) { return e->Name ? kr::toOs(e->Name) : std::string(); }

// A null detail reads as the empty string, so expectations can write u"" for members without array
// dimensions.
std::u16string detail(const __tsxrEntry* e) { return e->DereferenceDetail ? e->DereferenceDetail : u""; }

}  // namespace

TEST(TsxrGenerated, ErrorInfoRecordHasTheCompilersLayout) {
    const __tsxrEntry* def = generated().find(u"__gseaEAInfoStruct", EntryDefinition);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->Type, tsxrTypeStruct);
    EXPECT_EQ(def->Size, sizeof(__gseaEAInfoStruct));
    const __tsxrEntry* buffer = member(def, u"AttachedBuffer");
    ASSERT_NE(buffer, nullptr);
    // The literal pins the layout itself. The offsetof check below would still pass if the
    // structure and its generated entry moved together.
    EXPECT_EQ(buffer->Offset, 16u);
    EXPECT_EQ(buffer->Offset, offsetof(__gseaEAInfoStruct, AttachedBuffer));
    EXPECT_EQ(buffer->Size, sizeof(__gseaEAInfoStruct::AttachedBuffer));
    // For an array, Type is that of one element, the element count is decimal text in the detail,
    // and Size covers the whole array.
    EXPECT_EQ(buffer->Type, tsxrTypeUnsignedChar);
    EXPECT_EQ(buffer->DereferenceType, tsxrDerefArray);
    EXPECT_EQ(detail(buffer), u"2056");
    EXPECT_EQ(member(def, u"AllowClear")->Type, tsxrTypeBOOLEAN);

    const __tsxrEntry* alias = generated().find(u"__gseaInfo", EntryTypedef);
    ASSERT_NE(alias, nullptr);
    // The typedef leads to the same definition entry, not to a copy. Because it names the record
    // by value, the entry after its head is an EntryMap; a typedef of a pointer has an
    // EntryInstance there.
    EXPECT_EQ(alias->Pointer, def);
    EXPECT_EQ(alias[1].EntryType, EntryMap);
}

TEST(TsxrGenerated, ScreenMembersSitAtTheCompilersOffsets) {
    const __tsxrEntry* def = generated().find(u"__piciScreen", EntryDefinition);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->Size, sizeof(__piciScreen));
// Builds a whole row from one member name, so the text looked up and the member measured cannot
// drift apart: LogFile gives u"LogFile", its offsetof and its sizeof.
#define KR_FIELD(name) {u## #name, offsetof(__piciScreen, name), sizeof(__piciScreen::name)}
    const struct {
        const char16_t* name;
        std::size_t offset, size;
    } fields[] = {KR_FIELD(ScreenHandle),   KR_FIELD(CharPos),     KR_FIELD(LogFile),
                  KR_FIELD(CharBuffer),     KR_FIELD(RecallBuffer), KR_FIELD(AttachedConnections),
                  KR_FIELD(ScreenName),     KR_FIELD(OldBuffer),   KR_FIELD(PauseOnFullScreen),
                  KR_FIELD(AttributeWash)};
#undef KR_FIELD
    for (const auto& f : fields) {
        // Names the field in every failure of this round, which the shared line numbers of the
        // loop would not tell.
        SCOPED_TRACE(kr::toOs(f.name));
        const __tsxrEntry* m = member(def, f.name);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->Offset, f.offset);
        EXPECT_EQ(m->Size, f.size);
    }
    EXPECT_EQ(member(def, u"OldBuffer")->DereferenceType, tsxrDerefArray2);
    // Both dimensions stand in the detail, outermost first, with one space between them.
    EXPECT_EQ(detail(member(def, u"OldBuffer")), u"10 514");
    EXPECT_EQ(member(def, u"AttachedConnections")->DereferenceType, tsxrDerefArrayOfPointers);
    // A FILE* is the system's: a pointer to void.
    EXPECT_EQ(member(def, u"LogFile")->Type, tsxrTypeVoid);
    EXPECT_EQ(member(def, u"LogFile")->DereferenceType, tsxrDerefPointer);
}

TEST(TsxrGenerated, EveryMemberLiesInsideItsRecord) {
    Heads h = generated();
    // Without a lower bound an empty or nearly empty dictionary would pass, as the loop would have
    // little or nothing to check.
    ASSERT_GT(h.count, 20u);
    for (uint32_t i = 0; i < h.count; ++i) {
        const __tsxrEntry* def = h.heads[i];
        // Only structures and unions have a member list closed by an end marker. Enumerations and
        // typedefs would send the walk below past the end of their run.
        if (def->EntryType != EntryDefinition || (def->Type != tsxrTypeStruct && def->Type != tsxrTypeUnion))
            continue;
        // Entry 0 is the head and entry 1 the start marker, so members begin at 2. The EntryEnd
        // assertion stops the walk at the end of the run if the closing marker is absent.
        for (const __tsxrEntry* e = def + 2; e->EntryType != EntryStructEnd && e->EntryType != EntryUnionEnd; ++e) {
            ASSERT_NE(e->EntryType, EntryEnd);
            // The sum is formed in 64 bits so that a huge offset cannot wrap round to a small
            // value and pass. Bit fields, with offset and size 0, meet the bound trivially.
            EXPECT_LE(uint64_t(e->Offset) + e->Size, def->Size) << nameOf(def) << "." << nameOf(e);
            if (e->EntryType == EntryMap) {
                // An EntryMap is a record held by value, so the member and the definition it leads
                // to must have the same size.
                EXPECT_EQ(tsxrDefinitionOf(e)->Size, e->Size) << nameOf(def) << "." << nameOf(e);
            }
        }
    }
}

TEST(TsxrGenerated, InstalledTypesAreFoundByName) {
    tsxrGeneratedInstall();
    // The name is in capitals on purpose: lookup ignores case. The qualifier is needed because
    // this is a tag.
    const __tsxrEntry* tag = tsxrLookup(u"__GSEAEAINFOSTRUCT", tsxrTypeStruct);
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tsxrLookup(u"__gseaEAInfoStruct"), nullptr);  // a bare tag name is not a type
    const __tsxrEntry* info = tsxrLookup(u"__gseaInfo");
    ASSERT_NE(info, nullptr);
    // Compared by address: the typedef and the qualified tag must end at one and the same entry.
    EXPECT_EQ(tsxrDefinitionOf(info), tag);
    EXPECT_NE(tsxrMemberFind(tag, u"attachedbuffer"), nullptr);
    // The command processor's own records are there too.
    EXPECT_NE(tsxrLookup(u"__tsxrEntry", tsxrTypeStruct), nullptr);
    EXPECT_NE(tsxrLookup(u"void"), nullptr);

    const __tsxrEntry* flag = tsxrLookup(u"gseaFlagEnum", tsxrTypeEnum);
    ASSERT_NE(flag, nullptr);
    // For an enumeration, Pointer leads to a table of values rather than to another entry, hence
    // the cast. The table has no count and ends at a null Identifier, which the check of values[2]
    // below confirms.
    auto values = static_cast<const __tsxrEnumValue*>(flag->Pointer);
    ASSERT_NE(values, nullptr);
    EXPECT_EQ(std::u16string_view(values[0].Identifier), u"gseaReplace");
    EXPECT_EQ(values[0].Value, gseaReplace);
    EXPECT_EQ(std::u16string_view(values[1].Identifier), u"gseaAllowMultiple");
    EXPECT_EQ(values[1].Value, gseaAllowMultiple);
    EXPECT_EQ(values[2].Identifier, nullptr);
    tsxrReset();
}

// The generator on a small header with one of every shape.
TEST(TsxrGeneratedSample, MembersOfEveryShape) {
    Heads h = sample();
    const __tsxrEntry* def = h.find(u"tsxrSampleRecord", EntryDefinition);
    const __tsxrEntry* inner = h.find(u"tsxrSampleInner", EntryDefinition);
    const __tsxrEntry* colour = h.find(u"tsxrSampleColour", EntryDefinition);
    ASSERT_TRUE(def && inner && colour);
    EXPECT_EQ(def->Size, sizeof(tsxrSampleRecord));
    EXPECT_EQ(inner->Size, sizeof(tsxrSampleInner));
    // The members follow this marker, which is why walks over a record's members can begin at
    // entry 2.
    EXPECT_EQ(def[1].EntryType, EntryStructStart);

    using R = tsxrSampleRecord;
    // The record points to itself through Next, and that member must lead back to this very
    // definition.
    const void* self = def;
    // Here `code` is the type of the element or pointee, `deref` the shape around it and `dims`
    // the detail text. Sizes cover the whole member: Grid is 3 * 4 * 4 = 48 bytes and Texts is 3 *
    // 8 = 24, with 8-byte pointers.
    const struct {
        const char16_t* name;
        __tsxrEntryType kind;
        uint32_t code, deref;
        const char16_t* dims;
        std::size_t offset, size;
        const void* target;
    } cases[] = {
        {u"Ok", EntryInstance, tsxrTypeBOOLEAN, 0, u"", offsetof(R, Ok), 1, tsxrBase_BOOLEAN},
        {u"Name", EntryInstance, tsxrTypeCHARZ, tsxrDerefArray, u"10", offsetof(R, Name), 20, tsxrBase_CHARZ},
        {u"Text", EntryInstance, tsxrTypeCHARPZ, tsxrDerefPointer, u"", offsetof(R, Text), 8, tsxrBase_CHARPZ},
        {u"Texts", EntryInstance, tsxrTypeCHARPZ, tsxrDerefArrayOfPointers, u"3", offsetof(R, Texts), 24,
         tsxrBase_CHARPZ},
        {u"Ptrs", EntryInstance, tsxrTypeVoid, tsxrDerefArrayOfPointers, u"4", offsetof(R, Ptrs), 32, tsxrBase_void},
        {u"Grid", EntryInstance, tsxrTypeInt, tsxrDerefArray2, u"3 4", offsetof(R, Grid), 48, tsxrBase_int},
        {u"In", EntryMap, tsxrTypeStruct, 0, u"", offsetof(R, In), sizeof(tsxrSampleInner), inner},
        {u"InnerP", EntryInstance, tsxrTypeStruct, tsxrDerefPointer, u"", offsetof(R, InnerP), 8, inner},
        {u"Next", EntryInstance, tsxrTypeStruct, tsxrDerefPointer, u"", offsetof(R, Next), 8, self},
        {u"Colour", EntryInstance, tsxrTypeEnum, 0, u"", offsetof(R, Colour), 4, colour},
        {u"Label", EntryInstance, tsxrTypeUnsignedChar, tsxrDerefArray, u"32", offsetof(R, Label),
         sizeof(std::string), tsxrBase_unsignedchar},
        {u"LabelP", EntryInstance, tsxrTypeVoid, tsxrDerefPointer, u"", offsetof(R, LabelP), 8, tsxrBase_void},
        {u"Flag:3", EntryBitField, tsxrTypeUnsigned, 0, u"", 0, 0, nullptr},
        {u"Whole", EntryInstance, tsxrTypeInt, 0, u"", offsetof(R, Whole), 4, tsxrBase_int},
        {u"Halves", EntryInstance, tsxrTypeUnsignedShort, tsxrDerefArray, u"2", offsetof(R, Halves), 4,
         tsxrBase_unsignedshort},
        {u"Callback", EntryInstance, tsxrTypeVoid, tsxrDerefFunctionPointer, u"", offsetof(R, Callback), 8,
         tsxrBase_void},
        {u"Signed64", EntryInstance, tsxrTypeInt64, 0, u"", offsetof(R, Signed64), 8, tsxrBase___int64},
    };
    // Some rows are not plain mirrors of the declaration. A std::string held by value is expected
    // as an array of 32 unsigned chars, and a pointer to one as a pointer to void. Whole and
    // Halves belong to an unnamed union, so they are listed directly in the outer record, both at
    // the union's offset.
    for (const auto& c : cases) {
        SCOPED_TRACE(kr::toOs(c.name));
        const __tsxrEntry* m = member(def, c.name);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->EntryType, c.kind);
        EXPECT_EQ(m->Type, c.code);
        EXPECT_EQ(m->DereferenceType, c.deref);
        EXPECT_EQ(detail(m), c.dims);
        EXPECT_EQ(m->Offset, c.offset);
        EXPECT_EQ(m->Size, c.size);
        EXPECT_EQ(m->Pointer, c.target);
    }
    EXPECT_EQ(member(inner, u"B")->Type, tsxrTypeUINT64);
}

TEST(TsxrGeneratedSample, AnonymousRecordIsReachedOnlyThroughItsMember) {
    Heads h = sample();
    const __tsxrEntry* def = h.find(u"tsxrSampleRecord", EntryDefinition);
    ASSERT_NE(def, nullptr);
    const __tsxrEntry* point = member(def, u"Point");
    ASSERT_NE(point, nullptr);
    EXPECT_EQ(point->EntryType, EntryMap);
    EXPECT_EQ(point->Offset, offsetof(tsxrSampleRecord, Point));
    // The member's Pointer is the way to this definition, since find() sees only heads and the
    // record is not among them.
    auto anon = static_cast<const __tsxrEntry*>(point->Pointer);
    ASSERT_NE(anon, nullptr);
    std::u16string_view name(anon->Name);
    // The name is "__", six characters and "(Point)", 2 + 6 + 7 = 15 in all. The six in the middle
    // are left unchecked; only their number is fixed.
    EXPECT_EQ(name.size(), 2 + 6 + 7u);
    EXPECT_EQ(name.substr(0, 2), u"__");
    EXPECT_EQ(name.substr(8), u"(Point)");
    EXPECT_EQ(anon->Size, sizeof(tsxrSampleRecord::Point));
    const __tsxrEntry* y = member(anon, u"Y");
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(y->Type, tsxrTypeDouble);
    // The record has no name to write, so its type is taken from the member with decltype.
    EXPECT_EQ(y->Offset, offsetof(decltype(tsxrSampleRecord::Point), Y));
    // Compared by address, so the definition would be noticed in the head array under whatever
    // name it had.
    for (uint32_t i = 0; i < h.count; ++i) EXPECT_NE(h.heads[i], anon);
}

TEST(TsxrGeneratedSample, EnumerationsTypedefsAndWhatIsLeftOut) {
    Heads h = sample();
    const __tsxrEntry* colour = h.find(u"tsxrSampleColour", EntryDefinition);
    ASSERT_NE(colour, nullptr);
    EXPECT_EQ(colour->Type, tsxrTypeEnum);
    EXPECT_EQ(colour->Size, sizeof(tsxrSampleColour));
    auto values = static_cast<const __tsxrEnumValue*>(colour->Pointer);
    ASSERT_NE(values, nullptr);
    // In declaration order, which the generated table has to keep. INT32_MIN shows that a negative
    // value at the limit comes through unchanged.
    const std::pair<std::u16string_view, int32_t> expected[] = {
        {u"tsxrSampleRed", 1}, {u"tsxrSampleGreen", 2}, {u"tsxrSampleBig", INT32_MIN}};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        // Has to end the test rather than just fail: in a table that is too short the next line
        // would read a string through the null Identifier of the terminator.
        ASSERT_NE(values[i].Identifier, nullptr);
        EXPECT_EQ(values[i].Identifier, expected[i].first);
        EXPECT_EQ(values[i].Value, expected[i].second);
    }
    // Three values take places 0 to 2, so the terminator is at 3.
    EXPECT_EQ(values[3].Identifier, nullptr);

    const __tsxrEntry* def = h.find(u"tsxrSampleRecord", EntryDefinition);
    // `memberKind` is the kind of the entry behind the head: EntryMap for a record by value,
    // EntryInstance for a pointer or a plain type. The handle is therefore 8 bytes and an
    // instance, though its target is the same definition as the alias's.
    const struct {
        const char16_t* name;
        uint32_t code, deref, size;
        __tsxrEntryType memberKind;
        const void* target;
    } typedefs[] = {
        {u"tsxrSampleAlias", tsxrTypeStruct, 0, sizeof(tsxrSampleRecord), EntryMap, def},
        {u"tsxrSampleHandle", tsxrTypeStruct, tsxrDerefPointer, 8, EntryInstance, def},
        {u"tsxrSampleWord", tsxrTypeUnsignedInt, 0, 4, EntryInstance, tsxrBase_unsignedint},
    };
    for (const auto& t : typedefs) {
        const __tsxrEntry* e = h.find(t.name, EntryTypedef);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->Type, t.code);
        EXPECT_EQ(e->DereferenceType, t.deref);
        EXPECT_EQ(e->Size, t.size);
        EXPECT_EQ(e->Pointer, t.target);
        // A typedef's run is three entries long: the head, one entry without a name that describes
        // the type, and EntryEnd.
        EXPECT_EQ(e[1].EntryType, t.memberKind);
        EXPECT_EQ(e[1].Name, nullptr);
        EXPECT_EQ(e[2].EntryType, EntryEnd);
    }

    // Only the repository's own global types: nothing of the standard
    // library or the C library, and the built-ins not a second time.
    for (uint32_t i = 0; i < h.count; ++i) {
        std::u16string_view name(h.heads[i]->Name);
        // An angle bracket would give away a template instance, which the std::string members of
        // the sample could otherwise pull in.
        EXPECT_EQ(name.find(u'<'), std::u16string_view::npos);
        EXPECT_NE(name, u"basic_string");
        EXPECT_NE(name, u"uint32_t");
        EXPECT_NE(name, u"BOOLEAN");
    }
}
