// Catalog scans: path scans with their options, view times, other
// catalogs, budgets and cancels, and the all-objects scan.
#include "service/cm/cm_test_env.h"

namespace {

using cmtest::pathText;
using cmtest::thrownBy;

class Scans : public CmTest {
protected:
    bool withHoldfast() override { return true; }

    // The paths (from catalog 0's root) a scan returns.
    std::vector<std::u16string> scan(__cmCatalogID start, uint32_t options, uint32_t view = cmStampLatest) {
        std::vector<std::u16string> out;
        __cmCatalogScanHandle s = cmCatalogScanOpen(h_, start.CatalogNumber, start.RecordNumber, nullptr, view, options);
        __cmCatalogID id;
        while (cmCatalogScanNext(s, &id, nullptr, nullptr)) {
            __cmObjectHandle o = cmObjectOpen(h_, id.CatalogNumber, id.RecordNumber, FALSE);
            out.push_back(pathText(cmObjectStorePathGet(o, {})));
            cmObjectClose(o);
        }
        cmCatalogScanClose(s);
        return out;
    }
    void version(__cmCatalogID id, uint32_t stamp, bool container = false) {
        cmObjectInstanceAdd(h_, id.CatalogNumber, id.RecordNumber, stamp, container, nullptr, nullptr, FALSE);
    }
    using Paths = std::vector<std::u16string>;
};

TEST_F(Scans, PathScansWalkInNameOrderWithTheirOptions) {
    const __cmCatalogID t = get(u"t", cmIDGetTypeCreateContainer);
    for (const char16_t* p : {u"t\\b\\x", u"t\\a", u"t\\c", u"t\\b\\w\\v"}) get(p, cmIDGetTypeCreateObject);
    get(u"t\\b\\w", cmIDGetTypeExistingObject);
    EXPECT_EQ(scan(t, 0), (Paths{u"t\\a", u"t\\b", u"t\\c"}));
    EXPECT_EQ(scan(t, cmScanSubcontainers),
              (Paths{u"t\\a", u"t\\b", u"t\\b\\w", u"t\\b\\w\\v", u"t\\b\\x", u"t\\c"}));
    EXPECT_EQ(scan(t, cmScanSubcontainers | cmScanContainersOnly), (Paths{u"t\\b", u"t\\b\\w"}));
    EXPECT_EQ(scan(t, cmScanSubcontainers | cmScanNonContainersOnly),
              (Paths{u"t\\a", u"t\\b\\w\\v", u"t\\b\\x", u"t\\c"}));
    // Both "only" bits are ignored together.
    EXPECT_EQ(scan(t, cmScanContainersOnly | cmScanNonContainersOnly), (Paths{u"t\\a", u"t\\b", u"t\\c"}));
    // The reserved container never shows.
    const Paths top = scan({}, 0);
    EXPECT_EQ(std::count(top.begin(), top.end(), u"\\\\"), 0);
    EXPECT_EQ(top, (Paths{u"t"}));
}

TEST_F(Scans, AScanDescendsIntoAnotherCatalogAndComesBack) {
    const __cmCatalogID t = get(u"t", cmIDGetTypeCreateContainer);
    get(u"t\\a", cmIDGetTypeCreateObject);
    const __cmCatalogID v = get(u"t\\m", cmIDGetTypeCreateDataset);
    get(u"t\\m\\in\\deep", cmIDGetTypeCreateObject);
    get(u"t\\z", cmIDGetTypeCreateObject);
    EXPECT_EQ(v.CatalogNumber, 1u);
    EXPECT_EQ(scan(t, cmScanSubcontainers),
              (Paths{u"t\\a", u"\\\\t\\m", u"\\\\t\\m\\in", u"\\\\t\\m\\in\\deep", u"t\\z"}));
    // A scan that starts inside the other catalog.
    EXPECT_EQ(scan(v, cmScanSubcontainers), (Paths{u"\\\\t\\m\\in", u"\\\\t\\m\\in\\deep"}));
}

TEST_F(Scans, DeletedObjectsAndViewTimes) {
    const __cmCatalogID v = get(u"vol", cmIDGetTypeCreateDataset);
    const __cmCatalogID old = get(u"vol\\old", cmIDGetTypeCreateObject);
    const __cmCatalogID gone = get(u"vol\\gone", cmIDGetTypeCreateObject);
    const __cmCatalogID dir = get(u"vol\\dir", cmIDGetTypeCreateContainer);
    const __cmCatalogID inner = get(u"vol\\dir\\f", cmIDGetTypeCreateObject);
    version(v, 50, true);
    version(old, 100);
    version(gone, 100);
    cmObjectDelete(h_, gone.CatalogNumber, gone.RecordNumber, 200, nullptr, nullptr, FALSE);
    version(dir, 300, true);
    version(inner, 300);
    EXPECT_EQ(scan(v, 0), (Paths{u"\\\\vol\\dir", u"\\\\vol\\old"}));
    EXPECT_EQ(scan(v, cmScanIncludeDeleted), (Paths{u"\\\\vol\\dir", u"\\\\vol\\gone", u"\\\\vol\\old"}));
    cmObjectUndeleteSet(gone, TRUE);
    EXPECT_EQ(scan(v, 0).size(), 3u);
    cmObjectUndeleteSet(gone, FALSE);
    // At 150 "gone" was there; "dir" and its file were not.
    EXPECT_EQ(scan(v, cmScanSubcontainers, 150), (Paths{u"\\\\vol\\gone", u"\\\\vol\\old"}));
    // Before everything nothing is seen; a directory made later is walked,
    // not returned, unless containers are judged by their own time.
    EXPECT_EQ(scan(v, cmScanSubcontainers, 50), (Paths{}));
    EXPECT_EQ(scan(v, cmScanSubcontainers, 400), (Paths{u"\\\\vol\\dir", u"\\\\vol\\dir\\f", u"\\\\vol\\old"}));
    EXPECT_EQ(scan(v, cmScanSubcontainers | cmScanUseContainerTime, 150), (Paths{u"\\\\vol\\gone", u"\\\\vol\\old"}));
    EXPECT_EQ(thrownBy([&] { scan(v, cmScanUseContainerTime, 10); }), cmErrorNoInstance);
}

// A scan that judges its start container by its own instance: a container
// the catalog knows by its name only (a volume's root, a folder with no
// instance of its own) is there at any time; one with instances is judged
// by them.
TEST_F(Scans, AContainerKnownByItsNameOnlyIsThereWhenJudgedByItsOwnTime) {
    const __cmCatalogID v = get(u"vol", cmIDGetTypeCreateDataset);
    const __cmCatalogID dir = get(u"vol\\dir", cmIDGetTypeCreateContainer);
    version(get(u"vol\\dir\\f", cmIDGetTypeCreateObject), 100);
    EXPECT_EQ(thrownBy([&] { scan(v, cmScanUseContainerTime); }), 0u);
    EXPECT_EQ(scan(v, cmScanSubcontainers | cmScanUseContainerTime), (Paths{u"\\\\vol\\dir", u"\\\\vol\\dir\\f"}));
    for (uint32_t view : {cmStampLatest, 150u})
        EXPECT_EQ(scan(dir, cmScanUseContainerTime, view), (Paths{u"\\\\vol\\dir\\f"})) << view;
    cmObjectDelete(h_, dir.CatalogNumber, dir.RecordNumber, 200, nullptr, nullptr, FALSE);
    EXPECT_EQ(thrownBy([&] { scan(dir, cmScanUseContainerTime); }), cmErrorNoInstance);
    EXPECT_EQ(thrownBy([&] { scan(dir, cmScanUseContainerTime | cmScanIncludeDeleted, 150); }), cmErrorNoInstance);
}

TEST_F(Scans, BudgetsCancelsAndChangesBetweenCalls) {
    const __cmCatalogID t = get(u"t", cmIDGetTypeCreateContainer);
    for (int i = 0; i < 10; ++i) get(kr::format(u"t\\f%d", i).c_str(), cmIDGetTypeCreateObject);
    __cmCatalogScanHandle s = cmCatalogScanOpen(h_, t.CatalogNumber, t.RecordNumber, nullptr, cmStampLatest, 0);
    __cmCatalogID id;
    uint32_t budget = 0;
    EXPECT_EQ(thrownBy([&] { cmCatalogScanNext(s, &id, nullptr, &budget); }), cmErrorTimeBudget);
    budget = 60000;
    BOOLEAN moved = FALSE;
    ASSERT_TRUE(cmCatalogScanNext(s, &id, &moved, &budget));
    EXPECT_TRUE(moved);
    EXPECT_LE(budget, 60000u);
    ASSERT_TRUE(cmCatalogScanNext(s, &id, &moved, nullptr));
    EXPECT_FALSE(moved);
    // A name added behind the scan's position meanwhile: the walk re-finds
    // its place by the last name and goes on to see the new one.
    get(u"t\\f1a", cmIDGetTypeCreateObject);
    int rest = 0;
    while (cmCatalogScanNext(s, &id, nullptr, nullptr)) ++rest;
    EXPECT_EQ(rest, 9);  // f1a, f2 ... f9
    cmCatalogScanClose(s);

    s = cmCatalogScanOpen(h_, t.CatalogNumber, t.RecordNumber, nullptr, cmStampLatest, 0);
    ASSERT_TRUE(cmCatalogScanNext(s, &id, nullptr, nullptr));
    cmCatalogScanCancel(s);
    EXPECT_EQ(thrownBy([&] { cmCatalogScanNext(s, &id, nullptr, nullptr); }), cmErrorCanceled);
    cmCatalogScanClose(s);
}

// A folder longer than what one call reads ahead: a name changed between
// calls ahead of the scan's position is seen as it is now, and a change
// elsewhere in the catalog leaves the walk where it was.
TEST_F(Scans, ChangesAheadOfTheScanPositionAreSeenInALongFolder) {
    get(u"other", cmIDGetTypeCreateContainer);
    struct Case {
        const char* what;
        const char16_t* added;    // below the folder, or elsewhere when it has a backslash
        const char16_t* removed;  // below the folder
        int names;
        bool moved;
    } cases[] = {
        {"nothing", nullptr, nullptr, 100, false},
        {"a name added right after the position", u"f004a", nullptr, 101, true},
        {"a name added near the end", u"f098a", nullptr, 101, true},
        {"a name ahead removed", nullptr, u"f006", 99, true},
        {"a name added in another folder", u"other\\x", nullptr, 100, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::u16string folder = kr::format(u"t%d", n++);
        const __cmCatalogID t = get(folder.c_str(), cmIDGetTypeCreateContainer);
        for (int i = 0; i < 100; ++i) get(kr::format(u"%s\\f%03d", folder, i).c_str(), cmIDGetTypeCreateObject);
        __cmCatalogScanHandle s = cmCatalogScanOpen(h_, t.CatalogNumber, t.RecordNumber, nullptr, cmStampLatest, 0);
        Paths seen;
        __cmCatalogID id;
        BOOLEAN moved = FALSE;
        auto next = [&] {
            if (!cmCatalogScanNext(s, &id, &moved, nullptr)) return false;
            __cmObjectHandle o = cmObjectOpen(h_, id.CatalogNumber, id.RecordNumber, FALSE);
            seen.push_back(pathText(cmObjectStorePathGet(o, {})));
            cmObjectClose(o);
            return true;
        };
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(next());
        if (c.added) {
            const std::u16string path = std::u16string(c.added).find(u'\\') != std::u16string::npos
                                            ? std::u16string(c.added)
                                            : folder + u"\\" + c.added;
            get(path.c_str(), cmIDGetTypeCreateObject);
        }
        if (c.removed) {
            const __cmCatalogID r = get((folder + u"\\" + c.removed).c_str(), cmIDGetTypeExistingObject);
            cmObjectRemove(h_, r.CatalogNumber, r.RecordNumber, TRUE);
        }
        ASSERT_TRUE(next());
        EXPECT_EQ(bool(moved), c.moved);
        while (next()) {
        }
        cmCatalogScanClose(s);
        EXPECT_EQ(int(seen.size()), c.names);
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        if (c.added && !std::u16string(c.added).starts_with(u"other")) {
            EXPECT_EQ(std::count(seen.begin(), seen.end(), folder + u"\\" + c.added), 1);
        }
        if (c.removed) {
            EXPECT_EQ(std::count(seen.begin(), seen.end(), folder + u"\\" + c.removed), 0);
        }
    }
}

TEST_F(Scans, TheAllObjectsScanReturnsEveryRecordButTheReservedOnes) {
    get(u"a\\b", cmIDGetTypeCreateObject);
    get(u"v1", cmIDGetTypeCreateDataset);
    get(u"v1\\x", cmIDGetTypeCreateObject);
    EXPECT_EQ(scan({}, cmScanAllObjects), (Paths{u"a", u"a\\b", u"\\\\v1", u"\\\\v1\\x"}));
}

}  // namespace
