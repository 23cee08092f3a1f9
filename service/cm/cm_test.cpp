// The catalog's datasets, start-up, catalogs and path resolution on a
// scratch root with the real record database.
#include <filesystem>

#include "service/cm/cm_test_env.h"

namespace {

namespace fs = std::filesystem;
using cmtest::pathText;
using cmtest::thrownBy;

class Catalog : public CmTest {};

// The records of an object dataset as (number, first package type, path).
struct Row {
    uint32_t number;
    uint32_t type;
    std::u16string path;
};
std::vector<Row> objectRecords(uint32_t catalog) {
    std::vector<Row> rows;
    __dsdmDatasetHandle h = dsdmDatasetOpen(cmObjectDatasetName(catalog).c_str(), FALSE, 512);
    uint32_t last = 0;
    while (dsdmRecordLocateNextByRecordNumber(h, last)) {
        last = dsdmRecordNumberGet(h);
        auto* p = static_cast<uint8_t*>(dsdmPackageDataPtrGet(h));
        std::u16string path;
        const uint32_t size = dsdmPackageDataSizeGet(p);
        for (uint32_t i = 16; i + 1 < size; i += 2) {
            char16_t c;
            std::memcpy(&c, p + i, 2);
            if (!c) break;
            path += c;
        }
        rows.push_back({last, uint32_t(dsdmPackageTypeGet(p)), path});
        dsdmRecordRelease(h);
    }
    dsdmDatasetClose(h);
    return rows;
}

TEST_F(Catalog, FirstStartWritesTheRootRecordsAndASecondStartLoadsThem) {
    EXPECT_TRUE(fs::exists(unprotectedDir() + "/CatOb0000.DSS"));
    EXPECT_TRUE(fs::exists(unprotectedDir() + "/CatPI0000.DSS"));
    auto rows = objectRecords(0);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].number, 1u);
    EXPECT_EQ(rows[1].number, 2u);
    EXPECT_EQ(rows[2].number, 3u);
    EXPECT_EQ(rows[2].path, u"Internal use only: CatalogTransactionRecord");
    for (auto& r : rows) EXPECT_EQ(r.type, uint32_t(dsdmPackageObjectInfo));
    // The root resolves, and what was made survives a restart.
    const __cmCatalogID a = get(u"a", cmIDGetTypeCreateContainer);
    restartAll();
    EXPECT_EQ(objectRecords(0).size(), 4u);
    EXPECT_EQ(get(u"a", cmIDGetTypeExistingObject), a);
}

TEST_F(Catalog, AStartWithoutTheObjectDatasetFailsAndCreatesNothing) {
    catalogStop();
    stop();
    fs::remove(unprotectedDir() + "/CatOb0000.DSS");
    start();
    uint32_t code = 0, number = 0xFFFF;
    TRY {
        cmInitialize();
    } CATCH {
        code = CATCH_CODE;
        number = krtest::attachedNumber<uint32_t>(KRgseaCatalogNumber, 0xFFFF);
    } END
    EXPECT_EQ(code, cmErrorFailure);
    EXPECT_EQ(number, 0u);
    EXPECT_FALSE(fs::exists(unprotectedDir() + "/CatOb0000.DSS"));
}

TEST_F(Catalog, ResolutionCreatesWhatTheGetTypeAsksFor) {
    // Three components with type 2 make three containers top-down.
    const __cmCatalogID c = get(u"a\\b\\c", cmIDGetTypeCreateContainer);
    const __cmCatalogID a = get(u"a", cmIDGetTypeExistingObject);
    const __cmCatalogID b = get(u"a\\b", cmIDGetTypeExistingObject);
    EXPECT_LT(a.RecordNumber, b.RecordNumber);
    EXPECT_LT(b.RecordNumber, c.RecordNumber);
    // Each container has its own path-index record and one child.
    for (const char16_t* p : {u"a", u"a\\b", u"a\\b\\c"}) {
        __cmCatalogScanHandle s = nullptr;
        const __cmCatalogID id = get(p, cmIDGetTypeExistingObject);
        ASSERT_EQ(thrownBy([&] { s = cmCatalogScanOpen(h_, id.CatalogNumber, id.RecordNumber, nullptr, cmStampLatest, 0); }), 0u);
        __cmCatalogID child;
        int n = 0;
        while (cmCatalogScanNext(s, &child, nullptr, nullptr)) ++n;
        cmCatalogScanClose(s);
        EXPECT_EQ(n, std::u16string(p) == u"a\\b\\c" ? 0 : 1) << kr::toOs(p);
    }

    struct Case {
        const char16_t* path;
        cmIDGetType type;
        uint32_t code;
    };
    const __cmCatalogID f = get(u"a\\f.txt", cmIDGetTypeCreateObject);
    const Case cases[] = {
        {u"a\\b", cmIDGetTypeCreateObject, cmErrorTypeConflict},          // a container asked for as a file
        {u"a\\f.txt\\x", cmIDGetTypeCreateContainer, cmErrorParentMissing}, // below an ordinary object
        {u"a\\f.txt", cmIDGetTypeCreateContainer, cmErrorTypeConflict},
        {u"a\\..\\b", cmIDGetTypeCreateObject, cmErrorNotFound},           // refused before anything is written
        {u"a\\\\b", cmIDGetTypeCreateObject, cmErrorNotFound},
        {u"a\\.\\b", cmIDGetTypeCreateContainer, cmErrorNotFound},
        {u"a\\..\\b", cmIDGetTypeExistingObject, cmErrorNoInstance},
        {u"nothing\\here", cmIDGetTypeExistingObject, cmErrorNoInstance},
        {u"a\\b", cmIDGetType(8), cmErrorNotFound},
    };
    for (const Case& t : cases) {
        krtest::ScreenCapture capture;
        EXPECT_EQ(getFails(t.path, t.type), t.code) << kr::toOs(t.path);
        // Refusals, not faults of the error layer.
        EXPECT_EQ(capture.text().find("ATTEMPTING TO THROW"), std::string::npos) << kr::toOs(t.path);
    }
    // A trailing backslash is dropped; case makes another name.
    EXPECT_EQ(get(u"a\\b\\", cmIDGetTypeExistingObject), b);
    const __cmCatalogID upperF = get(u"a\\F.txt", cmIDGetTypeCreateObject);
    EXPECT_NE(upperF.RecordNumber, f.RecordNumber);
    EXPECT_EQ(get(u"a\\f.txt", cmIDGetTypeCreateObject), f);
    // Resolution relative to a base object.
    EXPECT_EQ(get(u"b\\c", cmIDGetTypeExistingObject, a), c);
}

TEST_F(Catalog, AContainerPathLongerThanTheKeyIsRefusedBeforeAnythingIsWritten) {
    const std::u16string longName(1020, u'x');
    const std::u16string deep = u"top\\" + longName;
    const size_t before = objectRecords(0).size();
    uint32_t code = 0;
    std::u16string named;
    TRY {
        cmCatalogIDGet(h_, {}, deep.c_str(), cmIDGetTypeCreateContainer);
    } CATCH {
        code = CATCH_CODE;
        named = krtest::attachedText(KRgseaPathName);
    } END
    EXPECT_EQ(code, cmErrorKeyTooLong);
    EXPECT_EQ(named, deep);
    EXPECT_EQ(objectRecords(0).size(), before);  // not even "top"
    EXPECT_EQ(getFails(u"top", cmIDGetTypeExistingObject), cmErrorNoInstance);
    // A file of that name is fine: its parent is the key.
    EXPECT_EQ(getFails(deep.c_str(), cmIDGetTypeCreateObject), 0u);
    // The record database is not in failure mode.
    EXPECT_EQ(getFails(u"after", cmIDGetTypeCreateContainer), 0u);
}

TEST_F(Catalog, DeletedObjectsAreRevivedByTheNonDeletedTypes) {
    const __cmCatalogID f = get(u"d\\f", cmIDGetTypeCreateObject);
    cmObjectInstanceAdd(h_, f.CatalogNumber, f.RecordNumber, 100, FALSE, nullptr, nullptr, FALSE);
    cmObjectDelete(h_, f.CatalogNumber, f.RecordNumber, 200, nullptr, nullptr, FALSE);
    // Type 1 returns the deleted object and leaves its flags.
    EXPECT_EQ(get(u"d\\f", cmIDGetTypeCreateObject), f);
    __cmObjectHandle o = cmObjectOpen(h_, f.CatalogNumber, f.RecordNumber, FALSE);
    cmInstanceStamp s = cmStampLatest;
    BOOLEAN container = TRUE, deleted = FALSE;
    cmObjectInstanceSelect(o, &s, TRUE, &container, &deleted);
    cmObjectClose(o);
    EXPECT_TRUE(deleted);
    EXPECT_FALSE(container);
    // A scan without deleted objects does not see it; type 6 revives it
    // with its id and clears the entry's flags.
    auto listed = [&] {
        const __cmCatalogID d = get(u"d", cmIDGetTypeExistingObject);
        __cmCatalogScanHandle scan = cmCatalogScanOpen(h_, d.CatalogNumber, d.RecordNumber, nullptr, cmStampLatest, 0);
        __cmCatalogID id;
        int n = 0;
        while (cmCatalogScanNext(scan, &id, nullptr, nullptr)) ++n;
        cmCatalogScanClose(scan);
        return n;
    };
    EXPECT_EQ(listed(), 0);
    EXPECT_EQ(get(u"d\\f", cmIDGetTypeNonDeletedObject), f);
    EXPECT_EQ(listed(), 1);
}

// A resolution says what it did with the path's last name (the object
// layer takes a new object's record as holding nothing without reading it).
TEST_F(Catalog, AResolutionTellsWhetherTheNameWasFoundRevivedOrCreated) {
    const __cmCatalogID gone = get(u"o\\gone", cmIDGetTypeCreateObject);
    cmObjectInstanceAdd(h_, gone.CatalogNumber, gone.RecordNumber, 100, FALSE, nullptr, nullptr, FALSE);
    cmObjectDelete(h_, gone.CatalogNumber, gone.RecordNumber, 200, nullptr, nullptr, FALSE);
    struct Case {
        const char16_t* path;
        cmIDGetType type;
        cmIDGetOutcome outcome;
        uint32_t code = 0;
    };
    const Case cases[] = {
        {u"o\\p\\new", cmIDGetTypeCreateObject, cmIDGetCreated},  // its folder made on the way
        {u"o\\p\\new", cmIDGetTypeCreateObject, cmIDGetFound},
        {u"o\\p\\new", cmIDGetTypeExistingObject, cmIDGetFound},
        {u"o\\p", cmIDGetTypeCreateContainer, cmIDGetFound},
        {u"o\\p\\d", cmIDGetTypeCreateContainer, cmIDGetCreated},
        {u"o\\p\\new", cmIDGetTypeCreateContainer, cmIDGetFound, cmErrorTypeConflict},
        {u"o\\gone", cmIDGetTypeCreateObject, cmIDGetFound},        // left deleted
        {u"o\\gone", cmIDGetTypeNonDeletedObject, cmIDGetRevived},
        {u"o\\gone", cmIDGetTypeNonDeletedObject, cmIDGetFound},
        {u"", cmIDGetTypeCreateObject, cmIDGetFound},                // the base itself
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(kr::toOs(c.path) + " type " + std::to_string(c.type));
        cmIDGetOutcome outcome = cmIDGetOutcome(99);
        EXPECT_EQ(thrownBy([&] { cmCatalogIDGet(h_, {}, c.path, c.type, &outcome); }), c.code);
        EXPECT_EQ(outcome, c.outcome);
    }
    // What the path resolved to is the same with the outcome asked for.
    cmIDGetOutcome outcome;
    EXPECT_EQ(cmCatalogIDGet(h_, {}, u"o\\gone", cmIDGetTypeCreateObject, &outcome), gone);
}

TEST_F(Catalog, CatalogsAreCreatedNumberedAndDeletedWithTheirChildren) {
    const __cmCatalogID one = get(u"v1", cmIDGetTypeCreateDataset);
    EXPECT_EQ(one, (__cmCatalogID{1, 2}));
    EXPECT_EQ(__cmDSRootPathGet(1), u"v1");
    // A catalog below catalog 1: its root path is the full path, its
    // boundary keyed relative to catalog 1.
    const __cmCatalogID two = get(u"v1\\Ab", cmIDGetTypeCreateDataset);
    EXPECT_EQ(two, (__cmCatalogID{2, 2}));
    EXPECT_EQ(__cmDSRootPathGet(2), u"v1\\Ab");
    const __cmCatalogID inner = get(u"v1\\Ab\\x\\y", cmIDGetTypeCreateObject);
    EXPECT_EQ(inner.CatalogNumber, 2u);
    EXPECT_EQ(get(u"x\\y", cmIDGetTypeExistingObject, two), inner);
    // The store path of an object in catalog 2 from catalog 0's root.
    __cmObjectHandle o = cmObjectOpen(h_, inner.CatalogNumber, inner.RecordNumber, FALSE);
    EXPECT_EQ(pathText(cmObjectStorePathGet(o, {})), u"\\\\v1\\Ab\\x\\y");
    EXPECT_EQ(pathText(cmObjectStorePathGet(o, one)), u"Ab\\x\\y");
    EXPECT_EQ(pathText(cmObjectStorePathGet(o, two)), u"x\\y");
    cmObjectClose(o);

    // Deleting catalog 2 alone removes its entry and boundary from catalog 1.
    const __cmCatalogID three = get(u"v1\\Cd", cmIDGetTypeCreateDataset);
    cmCatalogDelete(h_, two);
    EXPECT_FALSE(cmCatalogExists(2));
    EXPECT_EQ(getFails(u"Ab", cmIDGetTypeExistingObject, one), cmErrorNoInstance);
    EXPECT_EQ(getFails(u"v1\\Ab", cmIDGetTypeExistingObject), cmErrorNoInstance);
    EXPECT_EQ(get(u"Ab", cmIDGetTypeCreateContainer, one).CatalogNumber, 1u);
    // Deleting catalog 1 takes catalog 3 along; numbers are not reused.
    cmCatalogDelete(h_, one);
    EXPECT_FALSE(cmCatalogExists(1));
    EXPECT_FALSE(cmCatalogExists(three.CatalogNumber));
    EXPECT_EQ(get(u"v9", cmIDGetTypeCreateDataset).CatalogNumber, 4u);
    EXPECT_EQ(thrownBy([&] { cmCatalogDelete(h_, {4, 3}); }), cmErrorNotFound);
    EXPECT_EQ(thrownBy([&] { cmCatalogDelete(h_, {0, 2}); }), cmErrorNotFound);
}

TEST_F(Catalog, NestedTransactionsShareOneSession) {
    const uint32_t a = cmCatalogTransactionBegin();
    const uint32_t b = cmCatalogTransactionBegin();
    EXPECT_EQ(a, 0x1234u);
    EXPECT_EQ(b, a);
    EXPECT_EQ(_dsdmGlobal.TransactionSessions, 1u);
    cmCatalogTransactionEnd(b);
    EXPECT_EQ(_dsdmGlobal.TransactionSessions, 1u);
    cmCatalogTransactionEnd(a);
    EXPECT_EQ(_dsdmGlobal.TransactionSessions, 0u);
}

}  // namespace
