// The path index of a large folder: the split of its directory over
// extended records, the record list that names them, and the way back
// when the names go again.
#include <algorithm>
#include <random>

#include "base/krle.h"
#include "service/cm/cm_test_env.h"
#include "service/cm/cmnl.h"

namespace {

using cmtest::thrownBy;

class PathIndex : public CmTest {};

// The packages of the path-index record keyed `key` of catalog 0, and the
// first names of the records its record list names (checked against the
// records themselves).
struct Shape {
    std::vector<uint32_t> types;
    uint32_t records = 0;  // records the record list names
    bool listConsistent = true;
};

Shape shapeOf(const std::u16string& key) {
    Shape s;
    __dsdmDatasetHandle h = dsdmDatasetOpen(cmPathDatasetName(0).c_str(), FALSE, 512);
    __dsdmDatasetHandle e = dsdmDatasetDup(h);
    dsdmRecordLocateByKey(h, 0, key.c_str());
    void* list = nullptr;
    void* own = nullptr;
    for (void* p = dsdmPackageDataPtrGet(h); p; p = dsdmPackageDataPtrGetNext(p)) {
        s.types.push_back(dsdmPackageTypeGet(p));
        if (dsdmPackageTypeGet(p) == dsdmPackageExtendedPathIndex) list = p;
        if (dsdmPackageTypeGet(p) == dsdmPackageNameIndex) own = p;
    }
    if (list) {
        s.records = __cmNameListCountGet(list);
        for (uint32_t i = 0; i < s.records; ++i) {
            const std::u16string first = __cmNameListNameGet(list, i);
            const uint32_t record = __cmNameListValueGet(list, i, nullptr);
            void* names = own;
            if (record) {
                dsdmRecordLocateByRecordNumber(e, record);
                names = dsdmPackageDataPtrGet(e);
            }
            if (__cmNameListCountGet(names) == 0 || __cmNameListNameGet(names, 0) != first) s.listConsistent = false;
            if (record) dsdmRecordRelease(e);
        }
    }
    dsdmDatasetClose(e);
    dsdmDatasetClose(h);
    return s;
}

uint32_t extendedRecords() {
    __dsdmDatasetHandle h = dsdmDatasetOpen(cmPathDatasetName(0).c_str(), FALSE, 512);
    uint32_t n = 0, last = 0;
    while (dsdmRecordLocateNextByRecordNumber(h, last)) {
        last = dsdmRecordNumberGet(h);
        const std::u16string key = static_cast<const char16_t*>(dsdmRecordKeyValueGet(h, 0));
        if (key.rfind(u"\\\\\\~$$Korrind$Systems$Extended$Path$", 0) == 0) ++n;
        dsdmRecordRelease(h);
    }
    dsdmDatasetClose(h);
    return n;
}

TEST_F(PathIndex, ALargeFolderSplitsAndJoinsAgain) {
    constexpr int kNames = 20000;
    std::vector<int> order(kNames);
    for (int i = 0; i < kNames; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(3));
    auto name = [](int i) { return kr::format(u"big\\f%05d.dat", i); };
    for (int i : order) ASSERT_EQ(getFails(name(i).c_str(), cmIDGetTypeCreateObject), 0u) << i;

    const Shape split = shapeOf(u"big");
    EXPECT_EQ(split.types, (std::vector<uint32_t>{dsdmPackageContainerInfo, dsdmPackageExtendedPathIndex,
                                                  dsdmPackageNameIndex}));
    EXPECT_GE(split.records, 2u);
    EXPECT_TRUE(split.listConsistent);
    EXPECT_EQ(extendedRecords(), split.records - 1);
    // Every name is found, and the scan lists them once each in order.
    for (int i = 0; i < kNames; i += 7) EXPECT_EQ(getFails(name(i).c_str(), cmIDGetTypeExistingObject), 0u) << i;
    const __cmCatalogID big = get(u"big", cmIDGetTypeExistingObject);
    __cmCatalogScanHandle scan = cmCatalogScanOpen(h_, big.CatalogNumber, big.RecordNumber, nullptr, cmStampLatest, 0);
    __cmCatalogID id;
    std::vector<__cmCatalogID> listed;
    while (cmCatalogScanNext(scan, &id, nullptr, nullptr)) listed.push_back(id);
    cmCatalogScanClose(scan);
    ASSERT_EQ(listed.size(), size_t(kNames));
    __cmObjectHandle o = cmObjectOpen(h_, listed[1234].CatalogNumber, listed[1234].RecordNumber, FALSE);
    EXPECT_EQ(cmtest::pathText(cmObjectStorePathGet(o, {})), u"big\\f01234.dat");
    cmObjectClose(o);

    // Removing the names again: extended records go as they empty, and the
    // record list goes with the base record's last first name.
    std::shuffle(order.begin(), order.end(), std::mt19937(4));
    for (int k = 0; k < kNames; ++k) {
        const __cmCatalogID f = get(name(order[k]).c_str(), cmIDGetTypeExistingObject);
        ASSERT_EQ(thrownBy([&] { cmObjectRemove(h_, f.CatalogNumber, f.RecordNumber, TRUE); }), 0u) << order[k];
        if (k % 2500 == 0) {
            const Shape s = shapeOf(u"big");
            ASSERT_TRUE(s.listConsistent) << k;
        }
    }
    EXPECT_EQ(extendedRecords(), 0u);
    EXPECT_EQ(shapeOf(u"big").types, (std::vector<uint32_t>{dsdmPackageContainerInfo, dsdmPackageNameIndex}));
    EXPECT_EQ(getFails(name(5).c_str(), cmIDGetTypeExistingObject), cmErrorNoInstance);
    // And the folder takes names again.
    EXPECT_EQ(getFails(name(5).c_str(), cmIDGetTypeCreateObject), 0u);
}

// A directory is walked over once per stay of its record in memory: one
// damaged on disk is refused when the record is read again, although the
// same record was found sound (and perhaps at the same address) before.
TEST_F(PathIndex, ADirectoryDamagedOnDiskIsRefusedOnceReadAgain) {
    ASSERT_EQ(getFails(u"damaged\\a.dat", cmIDGetTypeCreateObject), 0u);
    ASSERT_EQ(getFails(u"damaged\\a.dat", cmIDGetTypeExistingObject), 0u);
    {
        __dsdmDatasetHandle h = dsdmDatasetOpen(cmPathDatasetName(0).c_str(), FALSE, 512);
        dsdmRecordLocateByKey(h, 0, u"damaged");
        dsdmTransactionBegin(TRUE, h);
        void* p = dsdmPackageDataPtrGet(h);
        while (p && dsdmPackageTypeGet(p) != dsdmPackageNameIndex) p = dsdmPackageDataPtrGetNext(p);
        ASSERT_NE(p, nullptr);
        // More entries than the block has room for.
        auto* header = static_cast<uint8_t*>(p);
        kr::le::put16(header, uint16_t(kr::le::get16(header + 2) + 1));
        dsdmRecordRelease(h);
        dsdmDatasetClose(h);
    }
    restartAll();
    EXPECT_EQ(getFails(u"damaged\\a.dat", cmIDGetTypeExistingObject), cmErrorPathRecord);
    EXPECT_EQ(getFails(u"damaged\\b.dat", cmIDGetTypeCreateObject), cmErrorPathRecord);
}

}  // namespace
