// Object instances and data items: the marks, their offsets, the selection
// rules, removal, re-stamping and the merge of a saved record.
#include "base/krle.h"
#include "service/cm/cm_test_env.h"

namespace {

using cmtest::item;
using cmtest::thrownBy;
using kr::le::get16;
using kr::le::get32;

struct RawPkg {
    uint32_t type;
    uint32_t off;  // data offset from the first package's data
    std::vector<uint8_t> data;
};

std::vector<RawPkg> raw(__cmCatalogID id) {
    std::vector<RawPkg> out;
    __dsdmDatasetHandle h = dsdmDatasetOpen(cmObjectDatasetName(id.CatalogNumber).c_str(), FALSE, 512);
    dsdmRecordLocateByRecordNumber(h, id.RecordNumber);
    auto* first = static_cast<uint8_t*>(dsdmPackageDataPtrGet(h));
    for (auto* p = first; p; p = static_cast<uint8_t*>(dsdmPackageDataPtrGetNext(p)))
        out.push_back({uint32_t(dsdmPackageTypeGet(p)), uint32_t(p - first),
                       std::vector<uint8_t>(p, p + dsdmPackageDataSizeGet(p))});
    dsdmDatasetClose(h);
    return out;
}

// (stamp, type) of every mark, in record order, after checking that every
// stored offset is the distance the packages lie at.
std::vector<std::pair<uint32_t, uint32_t>> marks(__cmCatalogID id) {
    const auto pkgs = raw(id);
    std::vector<std::pair<uint32_t, uint32_t>> out;
    uint32_t previous = 0, latest = 0;
    for (const RawPkg& p : pkgs) {
        if (p.type != dsdmPackageObjectInstanceMark) continue;
        EXPECT_EQ(get32(p.data.data()), out.empty() ? 0 : p.off - previous) << "prev offset of mark " << out.size();
        out.push_back({get32(p.data.data() + 4), get32(p.data.data() + 8)});
        previous = latest = p.off;
    }
    EXPECT_EQ(get32(pkgs.at(0).data.data() + 4), latest) << "InstanceMarkLatestOffset";
    return out;
}

// The item types of each segment, "|" before each mark.
std::string layout(__cmCatalogID id) {
    std::string s;
    for (const RawPkg& p : raw(id)) {
        if (p.type == dsdmPackageObjectInstanceMark) s += "|";
        if (p.type == dsdmPackagePersistentObjectData) s += "P" + std::to_string(get16(p.data.data()));
        if (p.type == dsdmPackageInstanceObjectData) s += "I" + std::to_string(get16(p.data.data()));
    }
    return s;
}

class Objects : public CmTest {
protected:
    __cmCatalogID file(const char16_t* path) { return get(path, cmIDGetTypeCreateObject); }
    void add(__cmCatalogID id, uint32_t stamp, std::vector<cmObjectDataItem> persistent = {},
             std::vector<cmObjectDataItem> instance = {}, bool keep = false, bool container = false) {
        persistent.push_back({});
        instance.push_back({});
        cmObjectInstanceAdd(h_, id.CatalogNumber, id.RecordNumber, stamp, container, persistent.data(),
                            instance.data(), keep);
    }
    void del(__cmCatalogID id, uint32_t stamp) {
        cmObjectDelete(h_, id.CatalogNumber, id.RecordNumber, stamp, nullptr, nullptr, FALSE);
    }
    std::vector<uint8_t> bytes1{1, 2, 3}, bytes2{4, 5}, bytes3{6};
};

TEST_F(Objects, MarksAreAppendedInsertedAndJoinedWithValidOffsets) {
    const __cmCatalogID f = file(u"d\\f");
    add(f, 100, {}, {item(1, bytes1)});
    const auto one = raw(f);
    ASSERT_EQ(one.back().type, uint32_t(dsdmPackageObjectInstanceMark));
    EXPECT_EQ(get32(one[0].data.data() + 4), one.back().off);  // distance from 44 to the mark
    add(f, 300, {}, {item(1, bytes2)});
    add(f, 200, {item(2, bytes3)}, {item(1, bytes1)});  // between the two
    add(f, 300, {}, {item(6, bytes3)});                 // the same stamp joins its segment
    EXPECT_EQ(marks(f), (std::vector<std::pair<uint32_t, uint32_t>>{{100, 2}, {200, 2}, {300, 2}}));
    EXPECT_EQ(layout(f), "I1|I1P2|I1I6|");
    // A stamp before every instance becomes the first.
    add(f, 50, {}, {item(7, bytes3)});
    EXPECT_EQ(layout(f), "I7|I1|I1P2|I1I6|");
    EXPECT_EQ(marks(f).front(), (std::pair<uint32_t, uint32_t>{50, 2}));
    // The latest stamp's items go to the open segment.
    add(f, cmStampLatest, {}, {item(5, bytes1)});
    EXPECT_EQ(layout(f), "I7|I1|I1P2|I1I6|I5");
    // Items too large for the catalog are refused before anything changes.
    const auto before = raw(f).size();
    std::vector<uint8_t> huge(cmObjectDataSizeMax + 1);
    EXPECT_EQ(thrownBy([&] { add(f, 400, {item(3, huge)}); }), cmErrorItemSize);
    EXPECT_EQ(raw(f).size(), before);
}

TEST_F(Objects, DeletionMarksTakeTheKindOfTheInstanceBefore) {
    const __cmCatalogID f = file(u"f");
    del(f, 10);  // a first deletion of a file: 1 | 2
    EXPECT_EQ(marks(f).back().second, 3u);
    const __cmCatalogID c = get(u"c", cmIDGetTypeCreateContainer);
    del(c, 10);  // of a container: 1 | 4
    EXPECT_EQ(marks(c).back().second, 5u);
    const __cmCatalogID g = file(u"g");
    add(g, 10);
    del(g, 10);  // the same stamp: Deleted ORed into its mark
    EXPECT_EQ(marks(g), (std::vector<std::pair<uint32_t, uint32_t>>{{10, 3}}));
    del(g, 20);
    EXPECT_EQ(marks(g).back(), (std::pair<uint32_t, uint32_t>{20, 3}));
    // The entry in the parent follows the latest instance.
    __cmObjectHandle o = cmObjectOpen(h_, g.CatalogNumber, g.RecordNumber, FALSE);
    cmInstanceStamp s = 20;
    BOOLEAN container = TRUE, deleted = FALSE;
    cmObjectInstanceSelect(o, &s, FALSE, &container, &deleted);
    cmObjectClose(o);
    EXPECT_TRUE(deleted);
    EXPECT_FALSE(container);
}

TEST_F(Objects, KeepOpenDataMovesTheOpenSegmentBehindTheNewMark) {
    const __cmCatalogID f = file(u"f");
    add(f, 10, {}, {item(1, bytes1)});
    add(f, cmStampLatest, {}, {item(4, bytes2)});  // open data
    EXPECT_EQ(layout(f), "I1|I4");
    add(f, 20, {}, {item(1, bytes3)}, true);
    // The withdrawn copy stays with Type 0; the open data follows the new
    // latest mark.
    EXPECT_EQ(layout(f), "I1|I0I1|I4");
    add(f, 30, {}, {}, false);
    EXPECT_EQ(layout(f), "I1|I0I1|I4|");
}

TEST_F(Objects, StampChangesAndRemovalsKeepTheOrderOrChangeNothing) {
    const __cmCatalogID f = file(u"f");
    add(f, 100, {}, {item(1, bytes1)});
    add(f, 200, {}, {item(1, bytes2)});
    add(f, 300, {}, {item(1, bytes3)});
    const auto original = raw(f);
    struct Case {
        uint32_t from, to, code;
    };
    const Case cases[] = {
        {200, 350, cmErrorStamp},  // past the next instance
        {200, 50, cmErrorStamp},   // before the previous one
        {200, 300, cmErrorStamp},  // a stamp another instance carries
        {250, 260, cmErrorStamp},  // nobody carries 250
        {200, 0, cmErrorStamp},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(thrownBy([&] { cmObjectInstanceStampSet(h_, f.CatalogNumber, f.RecordNumber, c.from, c.to); }),
                  c.code)
            << c.from << "->" << c.to;
        EXPECT_EQ(raw(f).size(), original.size());
    }
    EXPECT_EQ(marks(f)[1].first, 200u);
    cmObjectInstanceStampSet(h_, f.CatalogNumber, f.RecordNumber, 200, 250);
    EXPECT_EQ(marks(f)[1].first, 250u);
    // Removing a stamp nobody carries changes nothing.
    EXPECT_EQ(thrownBy([&] { cmObjectInstanceRemove(h_, f.CatalogNumber, f.RecordNumber, 260); }), cmErrorNoInstance);
    EXPECT_EQ(marks(f).size(), 3u);
    // Removing the middle, then the first: the offsets stay valid.
    cmObjectInstanceRemove(h_, f.CatalogNumber, f.RecordNumber, 250);
    EXPECT_EQ(layout(f), "I1|I1|");
    cmObjectInstanceRemove(h_, f.CatalogNumber, f.RecordNumber, 100);
    EXPECT_EQ(marks(f), (std::vector<std::pair<uint32_t, uint32_t>>{{300, 2}}));
    EXPECT_EQ(layout(f), "I1|");
}

TEST_F(Objects, SelectionAndDataItems) {
    const __cmCatalogID f = file(u"f");
    std::vector<uint8_t> props{9, 9}, newer{8};
    add(f, 100, {item(2, props)}, {item(1, bytes1)});
    add(f, 200, {item(3, newer)}, {item(1, bytes2), item(6, bytes3)});
    __cmObjectHandle o = cmObjectOpen(h_, f.CatalogNumber, f.RecordNumber, FALSE);
    cmInstanceStamp s = 150;  // older: the instance at or before the stamp
    BOOLEAN c = FALSE, d = FALSE;
    cmObjectInstanceSelect(o, &s, FALSE, &c, &d);
    EXPECT_EQ(s, 100u);
    s = 250;
    cmObjectInstanceSelect(o, &s, FALSE, &c, &d);
    EXPECT_EQ(s, 200u);
    // A type set only in an older instance comes with that instance's stamp.
    cmObjectDataItem i;
    cmInstanceStamp from = 0;
    cmObjectDataGet(o, 2, &i, &from);
    EXPECT_EQ(from, 100u);
    EXPECT_EQ(i.Size, 2u);
    cmObjectDataGet(o, 3, &i, &from);
    EXPECT_EQ(from, 200u);
    EXPECT_EQ(thrownBy([&] { cmObjectDataGet(o, 4, &i, &from); }), cmErrorNoData);
    std::vector<uint32_t> types;
    while (cmObjectDataNext(o, &i, &from)) types.push_back(i.Type);
    EXPECT_EQ(types, (std::vector<uint32_t>{1, 6}));
    // Before every instance there is none.
    s = 50;
    EXPECT_EQ(thrownBy([&] { cmObjectInstanceSelect(o, &s, FALSE, &c, &d); }), cmErrorNoInstance);
    // Stepping through the instances, newest first.
    s = cmStampLatest;
    cmObjectInstanceSelect(o, &s, TRUE, &c, &d);
    EXPECT_EQ(s, 200u);
    EXPECT_TRUE(cmObjectInstanceLatestGet(o, &s, &c, &d));
    EXPECT_EQ(s, 100u);
    EXPECT_FALSE(cmObjectInstanceLatestGet(o, &s, &c, &d));
    EXPECT_TRUE(cmObjectInstanceNextGet(o, &s, &c, &d));
    EXPECT_EQ(s, 200u);
    cmObjectClose(o);
    // An item withdrawn in place and one deleted.
    o = cmObjectOpen(h_, f.CatalogNumber, f.RecordNumber, FALSE);
    s = 200;
    cmObjectInstanceSelect(o, &s, FALSE, &c, &d);
    EXPECT_EQ(thrownBy([&] { cmObjectDataInvalidate(o); }), cmErrorNoItem);
    ASSERT_TRUE(cmObjectDataNext(o, &i, nullptr));
    cmObjectDataInvalidate(o);
    ASSERT_TRUE(cmObjectDataNext(o, &i, nullptr));
    cmObjectDataDelete(o);
    cmObjectClose(o);
    EXPECT_EQ(layout(f), "I1P2|I0P3|");
}

TEST_F(Objects, RemovalNeedsADeletionAndAnEmptyContainer) {
    const __cmCatalogID f = file(u"d\\f");
    const __cmCatalogID d = get(u"d", cmIDGetTypeExistingObject);
    add(f, 10);
    krtest::ScreenCapture capture;
    EXPECT_EQ(thrownBy([&] { cmObjectRemove(h_, f.CatalogNumber, f.RecordNumber, FALSE); }), cmErrorNotDeleted);
    del(d, 20);
    EXPECT_EQ(thrownBy([&] { cmObjectRemove(h_, d.CatalogNumber, d.RecordNumber, FALSE); }), cmErrorNotEmpty);
    cmObjectRemove(h_, f.CatalogNumber, f.RecordNumber, TRUE);
    EXPECT_EQ(getFails(u"d\\f", cmIDGetTypeExistingObject), cmErrorNoInstance);
    cmObjectRemove(h_, d.CatalogNumber, d.RecordNumber, FALSE);
    EXPECT_EQ(getFails(u"d", cmIDGetTypeExistingObject), cmErrorNoInstance);
    EXPECT_EQ(thrownBy([&] { cmObjectOpen(h_, d.CatalogNumber, d.RecordNumber, FALSE); }), cmErrorNotFound);
    EXPECT_EQ(getFails(u"f", cmIDGetTypeExistingObject, d), cmErrorNotFound);  // below a removed object
    // Refusals and missing records, not faults of the error layer.
    EXPECT_EQ(capture.text().find("ATTEMPTING TO THROW"), std::string::npos);
    // The name can be made again.
    EXPECT_EQ(getFails(u"d\\f", cmIDGetTypeCreateObject), 0u);
}

// --- The merge of a saved record ------------------------------------------------------

std::vector<uint8_t> image(__cmHandle h, __cmCatalogID id) {
    __cmObjectHandle o = cmObjectOpen(h, id.CatalogNumber, id.RecordNumber, FALSE);
    const void* start = nullptr;
    uint32_t size = 0;
    cmObjectRecordImageGet(o, &start, &size);
    std::vector<uint8_t> out(static_cast<const uint8_t*>(start), static_cast<const uint8_t*>(start) + size);
    cmObjectClose(o);
    return out;
}

void pkgPut(std::vector<uint8_t>& out, uint32_t type, const std::vector<uint8_t>& data) {
    const uint32_t header = type | uint32_t(data.size()) << 8;
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(header >> (8 * i)));
    out.insert(out.end(), data.begin(), data.end());
}

TEST_F(Objects, RecoveryMergeRebuildsAnObjectFromItsSavedRecord) {
    const __cmCatalogID f = file(u"old\\f");
    std::vector<uint8_t> disk{2, 0, 1, 1}, tape{3, 0, 2, 2}, props{7};
    add(f, 100, {item(2, props)}, {item(1, disk), item(1, tape)});
    del(f, 200);
    const std::vector<uint8_t> saved = image(h_, f);
    const __cmCatalogID m = cmObjectRecoveryMerge(h_, {}, u"new\\deep\\f", cmIDGetTypeCreateObject, 300, FALSE, FALSE,
                                                  nullptr, nullptr, saved.data(), uint32_t(saved.size()));
    EXPECT_EQ(get(u"new\\deep\\f", cmIDGetTypeExistingObject), m);
    // The disk-cache location does not survive; the marks and the rest do.
    EXPECT_EQ(layout(m), "I1P2|||");
    EXPECT_EQ(marks(m), (std::vector<std::pair<uint32_t, uint32_t>>{{100, 2}, {200, 3}, {300, 2}}));
    // Merging again adds nothing twice.
    cmObjectRecoveryMerge(h_, {}, u"new\\deep\\f", cmIDGetTypeCreateObject, 300, FALSE, FALSE, nullptr, nullptr,
                          saved.data(), uint32_t(saved.size()));
    EXPECT_EQ(layout(m), "I1P2|||");
}

TEST_F(Objects, MalformedSavedRecordsAreRefusedBeforeAnythingIsWritten) {
    std::vector<uint8_t> info(16 + 2, 0);
    info[0] = 2;
    std::vector<uint8_t> mark(12, 0);
    mark[4] = 100;
    mark[8] = 2;
    std::vector<uint8_t> goodItem{1, 0, 2, 0, 9, 9, 0, 0};  // Type 1, Size 2, data, 2 spare bytes
    auto build = [&](std::function<void(std::vector<uint8_t>&)> body) {
        std::vector<uint8_t> out;
        body(out);
        out.insert(out.end(), {0, 0, 0, 0});
        return out;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> badType = goodItem;
    badType[0] = 9;
    std::vector<uint8_t> badSize = goodItem;
    badSize[2] = 3;
    const std::vector<Case> cases = {
        {"empty", {}},
        {"no 44 first", build([&](auto& o) { pkgPut(o, 47, mark); })},
        {"mark of 8 bytes", build([&](auto& o) { pkgPut(o, 44, info); pkgPut(o, 47, std::vector<uint8_t>(8)); })},
        {"item type above 7", build([&](auto& o) { pkgPut(o, 44, info); pkgPut(o, 45, badType); })},
        {"Size + 6 not the package size", build([&](auto& o) { pkgPut(o, 44, info); pkgPut(o, 46, badSize); })},
        {"package past the end", [&] {
             std::vector<uint8_t> o;
             pkgPut(o, 44, info);
             pkgPut(o, 46, goodItem);
             o.resize(o.size() - 3);
             return o;
         }()},
        {"unknown package", build([&](auto& o) { pkgPut(o, 44, info); pkgPut(o, 40, std::vector<uint8_t>(12)); })},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(thrownBy([&] {
                      cmObjectRecoveryMerge(h_, {}, u"m\\f", cmIDGetTypeCreateObject, 300, FALSE, FALSE, nullptr,
                                            nullptr, c.bytes.data(), uint32_t(c.bytes.size()));
                  }),
                  cmErrorImage)
            << c.what;
        EXPECT_EQ(getFails(u"m", cmIDGetTypeExistingObject), cmErrorNoInstance) << c.what;
    }
}

}  // namespace
