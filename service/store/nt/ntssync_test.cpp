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

std::string bytes(std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = char(seed + i * 7 + i / 997);
    return s;
}

class RegionCompare : public KrVolumeTest {
protected:
    std::vector<std::string> compare(const std::string& content, Orda& target, Recorder& sink,
                                     std::vector<ntssLocalStream> named = {}, ntssFlowControl flow = {}) {
        krtest::writeFile(dir_ + "/f", content);
        std::vector<ntssLocalStream> streams{{u":", content.size()}};
        streams.insert(streams.end(), named.begin(), named.end());
        std::vector<uint8_t> region;
        ntssObjectCompare(u"T:\\f", FALSE, streams, target.get(), sink, flow, region);
        return sink.entries;
    }
};

using V = std::vector<std::string>;

TEST_F(RegionCompare, DefaultStream) {
    const std::string base = bytes(3 * kRegion + 100, 1);
    {
        Orda t;
        t.add(u":", base);
        Recorder r;
        EXPECT_EQ(compare(base, t, r), (V{"open 1", "meta 196708", "close"}));  // everything matches
    }
    {
        Orda t;
        t.add(u":", base.substr(0, 2 * kRegion));
        Recorder r;
        // The regions beyond the target's, then the size.
        EXPECT_EQ(compare(base, t, r), (V{"open 1", "sopen 1 :", "region 1 131072 65536", "region 1 196608 100",
                                          "size 1 196708", "sclose 1", "meta 196708", "close"}));
    }
    {
        Orda t;
        std::string changed = base;
        changed[kRegion + 5] ^= 1;
        t.add(u":", changed);
        Recorder r;
        EXPECT_EQ(compare(base, t, r), (V{"open 1", "sopen 1 :", "region 1 65536 65536", "size 1 196708", "sclose 1",
                                          "meta 196708", "close"}));
    }
    {
        // Shortened exactly at a region boundary: cut, though every region matches.
        Orda t;
        t.add(u":", base);
        Recorder r;
        EXPECT_EQ(compare(base.substr(0, 2 * kRegion), t, r),
                  (V{"open 1", "sopen 1 :", "size 1 131072", "sclose 1", "meta 131072", "close"}));
    }
}

TEST_F(RegionCompare, NamedStreams) {
    const std::string base = bytes(1000, 3);
    krtest::writeFile(dir_ + "/f", base);
    const std::string os = dir_ + "/f";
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
    ntssObjectCompare(u"T:\\f", FALSE, streams, t.get(), r, {}, region);
    EXPECT_EQ(r.entries, (V{"open 3", "sdelete :user.gone", "sopen 2 :user.kept", "region 2 0 3000", "size 2 3000",
                            "sclose 2", "sopen 3 :user.new", "region 3 0 5", "sclose 3", "meta 1000", "close"}));
}

TEST_F(RegionCompare, CancelFlowControlAndUnsoundDescriptors) {
    const std::string base = bytes(2 * kRegion, 5);
    {
        Orda t;
        t.add(u":", bytes(2 * kRegion, 6));
        Recorder r;
        r.cancel = true;
        EXPECT_EQ(thrownBy([&] { compare(base, t, r); }), ntssErrorCancelled);
        EXPECT_EQ(r.entries, (V{"open 1", "close notsent"}));
    }
    {
        // 41 waiting: the first mismatch waits until at most 10 are left.
        Orda t;
        t.add(u":", bytes(2 * kRegion, 6));
        Recorder r;
        r.waiting = 41;
        compare(base, t, r, {}, {40, 10, 1});
        EXPECT_LE(r.waiting.load(), 10u);
        EXPECT_GE(r.waiting.load(), 8u);  // and no further than needed
        Recorder below;
        below.waiting = 40;
        compare(base, t, below, {}, {40, 10, 1});
        EXPECT_EQ(below.waiting.load(), 38u);  // one look per mismatch, no wait
    }
    struct Case {
        const char* what;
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
                      ntssObjectCompare(u"T:\\f", FALSE, {{u":", base.size()}}, &t.orda, r, {}, region);
                  }),
                  ntssErrorORDAVersion)
            << c.what;
        EXPECT_TRUE(r.entries.empty()) << c.what;
    }
}

}  // namespace
