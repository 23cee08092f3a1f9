// The management records on the wire: byte forms, limits, and what decoding
// and freeing allocate.
#include "service/cs/csxdr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/oncrpc.h"

#ifndef __SANITIZE_ADDRESS__
// The largest block the process asked for, to see that a hostile count
// allocates nothing large (ASan keeps its own allocator, so only here).
namespace {
// Checks the record routines against hand-built wire bytes and by round trips. Wire builds input,
// encode and decode run a routine over a memory stream, and release runs it in free mode, which a
// test must do for a decoded object that owns storage. Exact offsets and sizes pin the byte
// format, so a reordered field shows up here. Outside ASan builds, malloc and calloc are replaced
// for the whole process and share this high-water mark, which the hostile-count test resets before
// it measures.
std::atomic<size_t> gLargestBlock{0};
// Raises the mark to size if it is larger. A failed exchange reloads seen, so the loop ends as
// soon as this or another thread has recorded at least this size.
void noteBlock(size_t size) {
    size_t seen = gLargestBlock.load();
    while (size > seen && !gLargestBlock.compare_exchange_weak(seen, size)) {
    }
}
}  // namespace
// glibc's own entry points. The replacements below forward to them, since calling malloc from
// inside malloc would recurse.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* malloc(size_t size) {
    noteBlock(size);
    return __libc_malloc(size);
}
extern "C" void* calloc(size_t n, size_t size) {
    // Checked before multiplying: a wrapped product would be recorded as a small block. Null is
    // calloc's ordinary answer to a failed request.
    if (size != 0 && n > SIZE_MAX / size) return nullptr;
    noteBlock(n * size);
    return __libc_calloc(n, size);
}
#define KR_TRACK_BLOCKS 1
#endif

namespace {

// Wire bytes built by hand.
struct Wire : krtest::XdrBytes {
    // Hides the base method to return Wire&, so that calls can be chained with storePath. The
    // XdrBytes:: prefix keeps it from calling itself.
    Wire& u32(uint32_t v) {
        XdrBytes::u32(v);
        return *this;
    }
    Wire& units(uint32_t n, uint32_t v = 0) {
        XdrBytes::units(n, v);
        return *this;
    }
    Wire& text(const std::u16string& t) {
        XdrBytes::text(t);
        return *this;
    }
    Wire& opaque(const std::vector<uint8_t>& bytes) {
        XdrBytes::opaque(bytes);
        return *this;
    }
    // Type 1, both length fields 0, then the counted name. The lengths are left at 0 because
    // decoding takes the text's length from its own count.
    Wire& storePath(const std::u16string& name) { return u32(1).u32(0).u32(0).text(name); }
};

// Encodes into a 1 MiB buffer and trims it to the position reached. Failure gives an empty vector;
// pass ok to tell that apart from a record that is meant to be empty.
template <class T>
std::vector<uint8_t> encode(bool_t (*routine)(XDR*, T*, uint32_t), T& object, bool* ok = nullptr) {
    std::vector<uint8_t> buffer(1u << 20);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char*>(buffer.data()), static_cast<u_int>(buffer.size()), XDR_ENCODE);
    const bool done = routine(&x, &object, 0);
    if (ok) *ok = done;
    buffer.resize(done ? xdr_getpos(&x) : 0);
    return buffer;
}

// Takes the bytes by value because xdrmem_create wants a writable buffer. A true result does not
// show that all the input was used, and what the object now owns is the caller's to release.
template <class T>
bool decode(bool_t (*routine)(XDR*, T*, uint32_t), std::vector<uint8_t> bytes, T& object) {
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char*>(bytes.data()), static_cast<u_int>(bytes.size()), XDR_DECODE);
    return routine(&x, &object, 0);
}

// Only the mode is set: freeing walks the object and needs no stream behind it.
template <class T>
void release(bool_t (*routine)(XDR*, T*, uint32_t), T& object) {
    XDR x{};
    x.x_op = XDR_FREE;
    routine(&x, &object, 0);
}

// Stops at the end of the data, so output that is too short gives a shorter string and a failed
// comparison, not a read past the vector.
std::string hex(const std::vector<uint8_t>& b, size_t from, size_t n) {
    std::string s;
    char part[4];
    for (size_t i = from; i < from + n && i < b.size(); ++i) {
        std::snprintf(part, sizeof part, "%02x", b[i]);
        s += part;
    }
    return s;
}

TEST(CsXdr, HandleRecordWithoutAttachedInformationIs88Bytes) {
    __csHandleRecord h{};
    h.sessionID = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
    h.errorCode = 0x90200E23;
    h.easInfo.AttachedBufferSize = GSEA_AREA_SIZE;
    h.hOutboundBinding = 7;
    h.bIsOutbound = 1;
    const auto bytes = encode(xdr___csHandleRecord, h);
    ASSERT_EQ(bytes.size(), 88u);
    // The GUID: Data1, Data2 and Data3 each a unit, Data4 eight units.
    EXPECT_EQ(hex(bytes, 0, 12), "010203040000050600000708");
    // Offset 12 is the fourth unit, Data4[0] with value 9; offset 40 is the eleventh, Data4[7]
    // with value 16.
    EXPECT_EQ(hex(bytes, 12, 4), "00000009");
    EXPECT_EQ(hex(bytes, 40, 4), "00000010");
    // errorCode, then the information: three sizes, two flags, two reserved
    // units and an empty byte string.
    EXPECT_EQ(hex(bytes, 44, 4), "90200e23");
    // AttachedBufferSize, so GSEA_AREA_SIZE is 0x808, or 2056. The empty byte string's count comes
    // seven units later, at offset 76.
    EXPECT_EQ(hex(bytes, 48, 4), "00000808");
    EXPECT_EQ(hex(bytes, 76, 4), "00000000");
    EXPECT_EQ(hex(bytes, 80, 8), "0000000700000001");

    // Attached information travels, and freeing the decoded record leaves
    // the in-record buffer alone.
    h.easInfo.AttachedInfoSize = 5;
    std::memcpy(h.easInfo.AttachedBuffer, "abcde", 5);
    __csHandleRecord back{};
    ASSERT_TRUE(decode(xdr___csHandleRecord, encode(xdr___csHandleRecord, h), back));
    EXPECT_EQ(back.easInfo.AttachedInfoSize, 5u);
    EXPECT_EQ(std::memcmp(back.easInfo.AttachedBuffer, "abcde", 5), 0);
    EXPECT_EQ(std::memcmp(&back.sessionID, &h.sessionID, sizeof h.sessionID), 0);
    release(xdr___csHandleRecord, back);
    EXPECT_EQ(std::memcmp(back.easInfo.AttachedBuffer, "abcde", 5), 0);
}

TEST(CsXdr, WideTextsAreBigEndianUnitsPaddedToFour) {
    KRcsCredentialsStruct c{};
    char16_t user[] = u"ann";
    c.loginUserName = user;  // loginDomainName stays null: travels as count 0
    c.authPassword[31] = 0xAB;
    const auto bytes = encode(xdr_KRcsCredentialsStruct, c);
    // Count 3, six bytes of text and two of padding make 12 bytes. The next 12 are the counts of
    // the three null texts.
    EXPECT_EQ(hex(bytes, 0, 12), "000000030061006e006e0000");
    EXPECT_EQ(hex(bytes, 12, 12), "000000000000000000000000");
    EXPECT_EQ(bytes.size(), 12u + 12 + 32 * 4);
    EXPECT_EQ(hex(bytes, bytes.size() - 4, 4), "000000ab");

    KRcsCredentialsStruct back{};
    ASSERT_TRUE(decode(xdr_KRcsCredentialsStruct, bytes, back));
    EXPECT_EQ(std::u16string(back.loginUserName), u"ann");
    EXPECT_EQ(std::u16string(back.loginDomainName), u"");  // a null text arrives empty
    EXPECT_EQ(back.authPassword[31], 0xAB);
    // Only the decoded copy is released; the text in c is an array on the stack and must not be
    // freed.
    release(xdr_KRcsCredentialsStruct, back);
    EXPECT_EQ(back.loginUserName, nullptr);
}

TEST(CsXdr, SixtyFourBitFieldsTravelLowWordFirst) {
    KRpsLastRunDataStruct d{};
    d.uint64Value[0] = 0x1122334455667788ull;
    const auto bytes = encode(xdr_KRpsLastRunDataStruct, d);
    // Four 32-bit values take the first 16 bytes, four 64-bit values the other 32.
    ASSERT_EQ(bytes.size(), 16u + 32);
    EXPECT_EQ(hex(bytes, 16, 8), "5566778811223344");
    KRpsLastRunDataStruct back{};
    ASSERT_TRUE(decode(xdr_KRpsLastRunDataStruct, bytes, back));
    EXPECT_EQ(back.uint64Value[0], d.uint64Value[0]);
}

TEST(CsXdr, EveryScheduleByteIsAUnitOfItsOwn) {
    KRpsSchedStruct s{};
    s.aEnableTimes[339] = 1;
    const auto bytes = encode(xdr_KRpsSchedStruct, s);
    // idSched, 340 one-byte entries widened to a unit each, timLastUpdated and four reserved
    // units: 1384 bytes.
    EXPECT_EQ(bytes.size(), 4u + 340 * 4 + 4 + 16);
    EXPECT_EQ(hex(bytes, 4 + 339 * 4, 4), "00000001");
}

// Unions: the arm follows the discriminant; one without an arm fails.
TEST(CsXdr, UnionArms) {
    KRtmTaskIDStruct t{};
    t.TaskType = KRtmTaskTypeDS;
    t.U.Holdfast.PolicyID = 42;
    // Set to show that it stays off the wire: the encoding still ends after the type and PolicyID.
    t.U.Holdfast.Unused[0] = 99;
    EXPECT_EQ(hex(encode(xdr_KRtmTaskIDStruct, t), 0, 8), "000000020000002a");
    EXPECT_EQ(encode(xdr_KRtmTaskIDStruct, t).size(), 8u);
    t.TaskType = KRtmTaskTypeRS;
    // The type plus the four identifiers of the replication arm: 5 units.
    EXPECT_EQ(encode(xdr_KRtmTaskIDStruct, t).size(), 20u);

    // Each case has to fail in both directions: encodes builds a record with the bad discriminant,
    // and decodes reads wire bytes carrying it.
    struct Case {
        const char* what;
        std::function<bool()> encodes;
        std::vector<uint8_t> wire;
        std::function<bool(const std::vector<uint8_t>&)> decodes;
    };
    const Case cases[] = {
        {"task type 3",
         [] {
             KRtmTaskIDStruct x{};
             // ok starts as true in these cases, so the result is false only if encode really
             // reported a failure.
             x.TaskType = 3;
             bool ok = true;
             encode(xdr_KRtmTaskIDStruct, x, &ok);
             return ok;
         },
         Wire().u32(3).units(4).b,
         [](const std::vector<uint8_t>& w) {
             KRtmTaskIDStruct x{};
             return decode(xdr_KRtmTaskIDStruct, w, x);
         }},
        {"job type 12",
         [] {
             KRpsJobParamsStruct x{};
             x.jobtype = 12;
             bool ok = true;
             encode(xdr_KRpsJobParamsStruct, x, &ok);
             return ok;
         },
         Wire().u32(12).units(20).b,
         [](const std::vector<uint8_t>& w) {
             KRpsJobParamsStruct x{};
             return decode(xdr_KRpsJobParamsStruct, w, x);
         }},
        {"gsda record type 4",
         [] {
             __gsdaArrayHeader x{};
             x.RecordType = static_cast<gsdaRecordType>(4);
             bool ok = true;
             encode(xdr___gsdaArrayHeader, x, &ok);
             return ok;
         },
         Wire().units(3).u32(4).units(5).units(2).b,
         [](const std::vector<uint8_t>& w) {
             __gsdaArrayHeader x{};
             return decode(xdr___gsdaArrayHeader, w, x);
         }},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(c.encodes()) << c.what;
        EXPECT_FALSE(c.decodes(c.wire)) << c.what;
    }

    // Every job type 1 to 11 has its arm.
    for (uint32_t type = 1; type <= 11; ++type) {
        KRpsJobParamsStruct p{};
        p.jobtype = type;
        KRpsJobParamsStruct back{};
        EXPECT_TRUE(decode(xdr_KRpsJobParamsStruct, encode(xdr_KRpsJobParamsStruct, p), back)) << type;
        EXPECT_EQ(back.jobtype, type);
    }
}

// The limits of counted data, each at its edge.
TEST(CsXdr, LimitsAtTheirEdges) {
    struct Case {
        const char* what;
        std::vector<uint8_t> wire;
        std::function<bool(const std::vector<uint8_t>&)> decodes;
        bool expected;
    };
    // Four units of Ruleset, nBufferSize, then the counted bytes, whose own length repeats the
    // size.
    auto rules = [](uint32_t size) {
        return Wire().units(4).u32(size).opaque(std::vector<uint8_t>(size, 0x5A)).b;
    };
    auto decodeRules = [](const std::vector<uint8_t>& w) {
        // On the heap because the record holds its whole rule buffer. A plain delete is enough, as
        // the bytes are stored inside it.
        auto* r = new KRoqRulesetBufferStruct{};
        const bool ok = decode(xdr_KRoqRulesetBufferStruct, w, *r);
        if (ok) {
            // The last byte is checked so that a decode that stopped early would be noticed.
            EXPECT_EQ(r->RuleData[r->nBufferSize - 1], 0x5A);
        }
        delete r;
        return ok;
    };
    auto mapping = [](uint32_t n) {
        Wire w;
        // No registry mapping, then the count twice: once as NumStorePaths and once as the table's
        // own length. Each entry starts with a unit marking it present.
        w.u32(0).u32(n).u32(n);
        for (uint32_t i = 0; i < n; ++i) w.u32(1).storePath(u"C:\\p");
        return w.b;
    };
    auto decodeMapping = [](const std::vector<uint8_t>& w) {
        KRpsStorepathMappingTableStruct t{};
        const bool ok = decode(xdr_KRpsStorepathMappingTableStruct, w, t);
        if (ok) {
            EXPECT_EQ(std::u16string(t.StorePaths[t.NumStorePaths - 1]->Name), u"C:\\p");
        }
        // Runs after a failed decode too, so release has to cope with a table that was only partly
        // filled.
        release(xdr_KRpsStorepathMappingTableStruct, t);
        EXPECT_EQ(t.NumStorePaths == 0 || t.StorePaths[0] == nullptr, true);
        return ok;
    };
    // 4095 characters plus the terminator fill the name field exactly; one more leaves no room for
    // the terminator.
    auto path = [](size_t chars) { return Wire().storePath(std::u16string(chars, u'x')).b; };
    auto decodePath = [](const std::vector<uint8_t>& w) {
        auto* p = new KRsfStorePathStruct{};
        const bool ok = decode(xdr_KRsfStorePathStruct, w, *p);
        delete p;
        return ok;
    };
    const Case cases[] = {
        {"rule set of 63535 bytes", rules(63535), decodeRules, true},
        {"rule set of 63536 bytes", rules(63536), decodeRules, false},
        {"52 store paths", mapping(52), decodeMapping, true},
        {"53 store paths", mapping(53), decodeMapping, false},
        {"store path of 4095 characters", path(4095), decodePath, true},
        {"store path of 4096 characters", path(4096), decodePath, false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.decodes(c.wire), c.expected) << c.what;

    // A name that fills its whole field has no room for its terminator.
    auto* p = new KRsfStorePathStruct{};
    std::fill(std::begin(p->Name), std::end(p->Name), u'y');
    bool ok = true;
    encode(xdr_KRsfStorePathStruct, *p, &ok);
    EXPECT_FALSE(ok);
    delete p;
}

TEST(CsXdr, DecodedCountsFollowTheWireNotTheCapacities) {
    // An ORDA announcing 1000 allocated streams carries two.
    Wire w;
    // Version, checksum, 2 used, 1000 allocated, the IsRPCGenerated flag, then the table's own
    // length of 2.
    w.u32(1).u32(0xC0FFEE).u32(2).u32(1000).u32(1).u32(2);
    // Per stream: allocated and used name length, region size and name, then a unit marking the
    // checksum record present, its region count twice, and the checksums 7, 8 and 9.
    for (int i = 0; i < 2; ++i) w.u32(8).u32(4).u32(65536).text(u"::$DATA").u32(1).u32(3).u32(3).u32(7).u32(8).u32(9);
    KRsfORDAStruct o{};
    ASSERT_TRUE(decode(xdr_KRsfORDAStruct, w.b, o));
    EXPECT_EQ(o.UsedStreamCount, 2u);
    EXPECT_EQ(o.AllocatedStreams, 2u);
    EXPECT_EQ(std::u16string(o.StreamInfo[1].Name), u"::$DATA");
    ASSERT_NE(o.StreamInfo[1].StreamRDA, nullptr);
    EXPECT_EQ(o.StreamInfo[1].StreamRDA->Checksum[2], 9u);
    release(xdr_KRsfORDAStruct, o);
    EXPECT_EQ(o.StreamInfo, nullptr);

    // A page holds its written part only.
    __ruqmPageStruct page{};
    ASSERT_TRUE(decode(xdr___ruqmPageStruct, Wire().u32(4096).u32(3).u32(10).opaque(std::vector<uint8_t>(10, 1)).b, page));
    EXPECT_EQ(page.WriteOffset, 10u);
    ASSERT_NE(page.Page, nullptr);
    EXPECT_EQ(page.Page[9], 1);
    release(xdr___ruqmPageStruct, page);

    // A received array's capacity is what it holds, and its record size
    // must be this side's.
    __gsdaArrayHeader a{};
    Wire messages;
    // The header claims room for 500 records, while the next line sends one.
    messages.u32(4).u32(4).u32(500).u32(gsdaMessageBuffer).u32(sizeof(__rummMessageQueueEntryStruct)).units(4);
    // Used count and array length, both 1, then the entry: task type 1 with identifiers 7 to 10,
    // Container 11, Object 12 and Message 13. Message arriving as 13 shows that the fields before
    // it were read in step.
    messages.u32(1).u32(1).u32(1).u32(7).u32(8).u32(9).u32(10).u32(11).u32(12).u32(13);
    ASSERT_TRUE(decode(xdr___gsdaArrayHeader, messages.b, a));
    EXPECT_EQ(a.AllocatedRecords, 1u);
    EXPECT_EQ(a.Buffer.MessageBuffer.MessageBuffer[0].Message, 13u);
    release(xdr___gsdaArrayHeader, a);
    __gsdaArrayHeader wrongSize{};
    Wire bad;
    bad.u32(4).u32(4).u32(1).u32(gsdaMessageBuffer).u32(8).units(4).u32(1).u32(1).units(8);
    EXPECT_FALSE(decode(xdr___gsdaArrayHeader, bad.b, wrongSize));
}

TEST(CsXdr, AHostileCountFailsBeforeAnythingLargeIsAllocated) {
    // 0x40000000 message entries announced, none sent.
    Wire w;
    w.u32(0).u32(0).u32(0).u32(gsdaMessageBuffer).u32(sizeof(__rummMessageQueueEntryStruct)).units(4);
    w.u32(0x40000000).u32(0x40000000);
#ifdef KR_TRACK_BLOCKS
    // Reset here because encode in earlier tests already asked for 1 MiB blocks, which alone would
    // break the limit checked below.
    gLargestBlock = 0;
#endif
    __gsdaArrayHeader a{};
    EXPECT_FALSE(decode(xdr___gsdaArrayHeader, w.b, a));
    EXPECT_EQ(a.Buffer.MessageBuffer.MessageBuffer, nullptr);
#ifdef KR_TRACK_BLOCKS
    EXPECT_LT(gLargestBlock.load(), size_t{1} << 20);
#endif
    // The same through a reference, and an unbounded text of 2^30 units.
    __gsdaArrayHeader* viaRef = nullptr;
    // The leading 1 marks the record present; the same header bytes follow it.
    std::vector<uint8_t> refWire = Wire().u32(1).b;
    refWire.insert(refWire.end(), w.b.begin(), w.b.end());
    EXPECT_FALSE(decode(xdr___gsdaArrayHandle, refWire, viaRef));
    // The failed decode must take back the header it created for the reference, leaving no pointer
    // to a half-read record.
    EXPECT_EQ(viaRef, nullptr);
    KRcsCredentialsStruct c{};
    EXPECT_FALSE(decode(xdr_KRcsCredentialsStruct, Wire().u32(0x40000000).b, c));
#ifdef KR_TRACK_BLOCKS
    // The mark was not reset in between, so this covers all three decodes.
    EXPECT_LT(gLargestBlock.load(), size_t{1} << 20);
#endif
}

// A decode that fails half way leaves nothing behind (ASan finds leaks).
TEST(CsXdr, AFailedDecodeReleasesWhatItMade) {
    Wire w;
    w.u32(1).storePath(u"C:\\container").u32(5).u32(1);  // ContainerInfo, ContainerID, Index present...
    w.u32(0).u32(0).u32(0).u32(7);                        // ...with record type 7: no arm
    KRruqmQCacheHandleStruct q{};
    EXPECT_FALSE(decode(xdr_KRruqmQCacheHandleStruct, w.b, q));
    // A caller may release after a failed decode as well, so this second pass must find nothing
    // left to free.
    release(xdr_KRruqmQCacheHandleStruct, q);
    EXPECT_EQ(q.ContainerInfo, nullptr);
    EXPECT_EQ(q.Index, nullptr);
}

// Round trips of records with every kind of item.
TEST(CsXdr, RoundTrips) {
    // Zeroed on creation, as is the copy, so the memcmp below can also compare the unused tails of
    // the text fields.
    auto* policy = new KRpsPolicyStruct{};
    policy->idPolicy = 3;
    std::u16string name = u"Nightly";
    std::copy(name.begin(), name.end(), policy->PolicyName);
    // Type 7 selects the restore arm, so the path has to be written through U.restore; text in
    // another arm might not travel.
    policy->JobParams.jobtype = 7;
    std::u16string redirect = u"D:\\restore";
    std::copy(redirect.begin(), redirect.end(), policy->JobParams.U.restore.RedirectionPath);
    policy->Reserved[3] = 0xFFFFFFFF;
    auto* back = new KRpsPolicyStruct{};
    ASSERT_TRUE(decode(xdr_KRpsPolicyStruct, encode(xdr_KRpsPolicyStruct, *policy), *back));
    // A whole-record comparison works because the record holds its data in line; pointers to
    // separately allocated data would differ between the copies.
    EXPECT_EQ(std::memcmp(policy, back, sizeof *policy), 0);
    delete policy;
    delete back;

    auto* action = new KRtiTapeActionStruct{};
    action->OLM.Media.LabelName[0] = u'L';
    action->OLM.Media.Id = 0xBEEF;
    action->RemoveReason = 2;
    auto* actionBack = new KRtiTapeActionStruct{};
    ASSERT_TRUE(decode(xdr_KRtiTapeActionStruct, encode(xdr_KRtiTapeActionStruct, *action), *actionBack));
    EXPECT_EQ(std::memcmp(action, actionBack, sizeof *action), 0);
    delete action;
    delete actionBack;

    KRmsMediaSetStruct set{};
    // The two halves differ, so swapping the words on just one side would change the value.
    set.TotalBytes = 0xFFFFFFFF00000001ull;
    set.FixupLevel = 9;
    KRmsMediaSetStruct setBack{};
    ASSERT_TRUE(decode(xdr_KRmsMediaSetStruct, encode(xdr_KRmsMediaSetStruct, set), setBack));
    EXPECT_EQ(std::memcmp(&set, &setBack, sizeof set), 0);
}

}  // namespace
