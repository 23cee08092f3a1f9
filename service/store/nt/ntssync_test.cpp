// The source's region comparison: what it writes for matching, longer,
// shorter, new and vanished streams, cancellation, flow control and
// unsound region descriptors.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "base/pi/pis.h"
#include "platform/fs/krfs.h"
#include "platform/text/krtext.h"
#include "service/store/nt/ntssync.h"
#include "service/store/nt/ntssync_test_support.h"
#include "tests/support/volume.h"

using krtest::thrownBy;

namespace {

using ntsstest::kRegion;
using ntsstest::Orda;
using ntsstest::Recorder;

// Deterministic test bytes. The i / 997 term keeps regions apart: without it the pattern repeats
// every 256 bytes, so all 64 KiB regions of one string would hold the same bytes and share one
// checksum.
std::string bytes(std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = char(seed + i * 7 + i / 997);
    return s;
}

// Fixture that puts content in a real file on the test volume and compares it, through the path
// T:\f, with a hand-built target.
class RegionCompare : public KrVolumeTest {
protected:
    // Writes the file, lists ":" first and then `named`, and returns what the sink recorded.
    // `named` must already be in ordinal order, because ntssObjectCompare walks both lists in
    // step. When the comparison throws, the entries written so far stay in `sink`.
    std::vector<std::string> compare(const std::string& content, Orda& target, Recorder& sink,
                                     std::vector<ntssLocalStream> named = {}, ntssFlowControl flow = {},
                                     uint64_t targetLength = sfLengthUnknown) {
        krtest::writeFile(dir_ + "/f", content);
        std::vector<ntssLocalStream> streams{{u":", content.size()}};
        streams.insert(streams.end(), named.begin(), named.end());
        std::vector<uint8_t> region;
        ntssObjectCompare(u"T:\\f", FALSE, streams, target.get(), sink, flow, region, targetLength);
        return sink.entries;
    }
};

using V = std::vector<std::string>;

TEST_F(RegionCompare, DefaultStream) {
    // 196708 bytes: three full regions and a last one of 100 bytes.
    const std::string base = bytes(3 * kRegion + 100, 1);
    {
        Orda t;
        t.add(u":", base);
        Recorder r;
        // The number after "open" is the count of local streams, not an identity. Metadata and
        // close are written even when no stream entry is.
        EXPECT_EQ(compare(base, t, r), (V{"open 1", "meta 196708", "close"}));  // everything matches
    }
    {
        Orda t;
        // Regions 2 and 3 are missing on the target, so they form one run of 65636 bytes from
        // 131072. It goes as 65472 bytes, then the 64 left over plus the last 100.
        t.add(u":", base.substr(0, 2 * kRegion));
        Recorder r;
        // The regions beyond the target's, then the size; an entry holds
        // at most 64 KiB with its headers.
        EXPECT_EQ(compare(base, t, r), (V{"open 1", "sopen 1 :", "region 1 131072 65472", "region 1 196544 164",
                                          "size 1 196708", "sclose 1", "meta 196708", "close"}));
    }
    {
        Orda t;
        std::string changed = base;
        // Only region 1 differs. Its first 65472 bytes go at once, and the matching region 2
        // flushes the other 64 at 131008. The size entry follows although the length is the same,
        // because the target's length is not given here.
        changed[kRegion + 5] ^= 1;
        t.add(u":", changed);
        Recorder r;
        EXPECT_EQ(compare(base, t, r), (V{"open 1", "sopen 1 :", "region 1 65536 65472", "region 1 131008 64",
                                          "size 1 196708", "sclose 1", "meta 196708", "close"}));
    }
    {
        // Shortened exactly at a region boundary: cut, though every region matches.
        Orda t;
        t.add(u":", base);
        Recorder r;
        // The loop ends after two matching regions while the target has four, so the stream is
        // opened just to carry the new size.
        EXPECT_EQ(compare(base.substr(0, 2 * kRegion), t, r),
                  (V{"open 1", "sopen 1 :", "size 1 131072", "sclose 1", "meta 131072", "close"}));
    }
}

// With the target's length known, only what it does not hold of its last,
// partial region goes, and a stream that did not get shorter needs no size
// entry; adjacent differing regions share entries of up to 64 KiB each.
TEST_F(RegionCompare, TargetLengthAndJoinedRegions) {
    constexpr uint32_t kSmall = 4096;
    const std::string base = bytes(3 * kRegion + 100, 1);
    std::string headChanged = base + bytes(5000, 2);
    // The target holds 100 bytes of region 3, so the checksum over those 100 bytes fails and all
    // 5100 local bytes of the region must go.
    headChanged[3 * kRegion + 10] ^= 1;  // within the 100 bytes the target holds of its last region
    const std::string even = bytes(24 * kSmall + 300, 4);
    std::string scattered = even;
    // Regions 1 and 2 join, 4 stands alone, and 6 to 23 make a run of 73728 bytes, split into
    // 65472 and 8256. Regions 3 and 5 match and so end the runs before them.
    for (int r : {1, 2, 4}) scattered[r * kSmall + 1] ^= 1;
    for (int r = 6; r <= 23; ++r) scattered[r * kSmall + 1] ^= 1;
    struct Case {
        const char* what;
        std::string target, local;
        uint32_t region;
        // Passed on as the listing's length, so it may disagree with `target`: 262244 would mean
        // five regions where four are described. The partial region is then not used, and as the
        // local 201708 is below it, the size is still sent.
        uint64_t targetLength;
        V entries;
    } cases[] = {
        {"appended, length known: the rest of the last region only, no size", base, base + bytes(5000, 2), kRegion,
         base.size(), V{"open 1", "sopen 1 :", "region 1 196708 5000", "sclose 1", "meta 201708", "close"}},
        {"appended, length not known: the whole last region and the size", base, base + bytes(5000, 2), kRegion,
         sfLengthUnknown,
         V{"open 1", "sopen 1 :", "region 1 196608 5100", "size 1 201708", "sclose 1", "meta 201708", "close"}},
        {"appended, the bytes the target holds changed too", base, headChanged, kRegion, base.size(),
         V{"open 1", "sopen 1 :", "region 1 196608 5100", "sclose 1", "meta 201708", "close"}},
        {"a length that does not fit the target's regions is not used", base, base + bytes(5000, 2), kRegion,
         base.size() + kRegion, V{"open 1", "sopen 1 :", "region 1 196608 5100", "size 1 201708", "sclose 1",
                            "meta 201708", "close"}},
        {"shorter, length known: still cut", base, base.substr(0, kRegion + 3), kRegion, base.size(),
         V{"open 1", "sopen 1 :", "region 1 65536 3", "size 1 65539", "sclose 1", "meta 65539", "close"}},
        {"appended within small regions, the new ones joined to the rest of the last", base.substr(0, 2 * kSmall + 10),
         base.substr(0, 2 * kSmall + 10) + bytes(3 * kSmall, 3), kSmall, 2 * kSmall + 10,
         V{"open 1", "sopen 1 :", "region 1 8202 12288", "sclose 1", "meta 20490", "close"}},
        {"adjacent differing regions joined in entries of up to 64 KiB, not across a matching one", even, scattered, kSmall,
         even.size(),
         V{"open 1", "sopen 1 :", "region 1 4096 8192", "region 1 16384 4096", "region 1 24576 65472",
           "region 1 90048 8256", "sclose 1", "meta 98604", "close"}},
    };
    for (const Case& c : cases) {
        Orda t;
        // Must be set before add(), which cuts the bytes into checksums by it.
        t.region = c.region;
        t.add(u":", c.target);
        Recorder r;
        EXPECT_EQ(compare(c.local, t, r, {}, {}, c.targetLength), c.entries) << c.what;
    }
}

TEST_F(RegionCompare, NamedStreams) {
    const std::string base = bytes(1000, 3);
    krtest::writeFile(dir_ + "/f", base);
    const std::string os = dir_ + "/f";
    // The file must exist before attributes can be set on it. A volume that refuses user
    // attributes skips the test instead of failing it.
    if (::setxattr(os.c_str(), "user.new", "fresh", 5, 0) != 0) GTEST_SKIP() << "skip: no user xattrs here";
    const std::string longValue = bytes(3000, 9);
    ASSERT_EQ(::setxattr(os.c_str(), "user.kept", longValue.data(), longValue.size(), 0), 0);
    Orda t;
    t.add(u":", base);
    t.add(u":user.gone", "old");           // only the target: deleted
    t.add(u":user.kept", longValue + "tail");  // one region longer there: cut
    Recorder r;
    // ":user.gone" < ":user.kept" < ":user.new" in ordinal order.
    std::vector<ntssLocalStream> named{{u":user.kept", longValue.size()}, {u":user.new", 5}};
    krtest::writeFile(dir_ + "/f", base);  // keeps the attributes
    std::vector<uint8_t> region;
    std::vector<ntssLocalStream> streams{{u":", base.size()}};
    streams.insert(streams.end(), named.begin(), named.end());
    // Called directly, not through compare().
    ntssObjectCompare(u"T:\\f", FALSE, streams, t.get(), r, {}, region);
    // "open 3" counts local streams only, so the deleted one is not in it. The object takes
    // identity 1, and the two named streams take 2 and 3 from NewId(). The kept stream is a single
    // region whose checksum differs, so it goes whole with a size; the new one needs no size.
    EXPECT_EQ(r.entries, (V{"open 3", "sdelete :user.gone", "sopen 2 :user.kept", "region 2 0 3000", "size 2 3000",
                            "sclose 2", "sopen 3 :user.new", "region 3 0 5", "sclose 3", "meta 1000", "close"}));
}

TEST_F(RegionCompare, CancelFlowControlAndUnsoundDescriptors) {
    const std::string base = bytes(2 * kRegion, 5);
    {
        Orda t;
        // Seeds 5 and 6 make every byte differ by one, so neither region matches and flow control
        // is asked twice.
        t.add(u":", bytes(2 * kRegion, 6));
        Recorder r;
        r.cancel = true;
        EXPECT_EQ(thrownBy([&] { compare(base, t, r); }), ntssErrorCancelled);
        // Cancelling is first looked at after the open entry, so the group is still closed, marked
        // as not sent, before the error goes on.
        EXPECT_EQ(r.entries, (V{"open 1", "close notsent"}));
    }
    {
        // 41 waiting: the first mismatch waits until at most 10 are left.
        Orda t;
        t.add(u":", bytes(2 * kRegion, 6));
        Recorder r;
        r.waiting = 41;
        // A delay of 1 ms keeps the roughly 30 pauses short.
        compare(base, t, r, {}, {40, 10, 1});
        EXPECT_LE(r.waiting.load(), 10u);
        // Each look takes one away: the wait ends on the look that returns 10 and leaves 9, and
        // the second mismatch looks once more and leaves 8.
        EXPECT_GE(r.waiting.load(), 8u);  // and no further than needed
        Recorder below;
        below.waiting = 40;
        compare(base, t, below, {}, {40, 10, 1});
        EXPECT_EQ(below.waiting.load(), 38u);  // one look per mismatch, no wait
    }
    struct Case {
        const char* what;
        // Spoils one field of a sound descriptor, so that each case fails on its own check.
        void (*spoil)(KRsfORDAStruct&);
    } cases[] = {
        {"version 2", [](KRsfORDAStruct& o) { o.Version = 2; }},
        {"more used than allocated", [](KRsfORDAStruct& o) { o.UsedStreamCount = o.AllocatedStreams + 1; }},
        {"region size 0", [](KRsfORDAStruct& o) { o.StreamInfo[0].RegionSize = 0; }},
        {"name unterminated", [](KRsfORDAStruct& o) { o.StreamInfo[0].NameLengthUsed = 260; }},
    };
    for (const Case& c : cases) {
        Orda t;
        t.add(u":", base);
        c.spoil(const_cast<KRsfORDAStruct&>(*t.get()));
        Recorder r;
        EXPECT_EQ(thrownBy([&] {
                      std::vector<uint8_t> region;
                      krtest::writeFile(dir_ + "/f", base);
                      // Passes &t.orda because get() would rebuild the descriptor and undo the
                      // spoiling.
                      ntssObjectCompare(u"T:\\f", FALSE, {{u":", base.size()}}, &t.orda, r, {}, region);
                  }),
                  ntssErrorORDAVersion)
            << c.what;
        // The descriptor is checked before the sink is opened, so not even an open and close pair
        // appears.
        EXPECT_TRUE(r.entries.empty()) << c.what;
    }
}

}  // namespace
