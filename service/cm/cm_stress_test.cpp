// The catalog under a steady stream of changes while the record database's
// flush thread writes, evicts and commits underneath: files created and
// given versions in catalog transactions, as a protected volume's traffic
// does, with few record buffers so that records leave them and are read
// back from the file all the time.
#include <cstring>
#include <string>
#include <vector>

#include "base/gs/gsea.h"
#include "service/cm/cm_test_env.h"

namespace {

using cmtest::thrownBy;

// Drives two rounds of catalog transactions over many files, then checks that both versions of
// each file read back intact. The first round creates the files and fills the table of ids that
// the second round and the checks rely on, so it has to come first. Between the rounds, lookups
// and folder scans confirm that the names lead to the same ids. The check runs twice, before and
// after a restart, against the same ids and expected bytes.
class CatalogStress : public CmTest {
protected:
    std::string extraSettings() override {
        return "MaximumBuffersPerDataset=" + std::to_string(buffers()) +
               "\nMaximumDirtyBuffersPerDataset=" + std::to_string(buffers() - 2) + "\n";
    }
    // The dirty limit is set two below this, so 8 buffers allow 6 dirty ones.
    static constexpr uint32_t buffers() { return 8; }
};

// Needs a size of at least 4, as the index is copied over the first four bytes. The fill alone
// repeats every 256 files: 300 and 44 both fill with 44, and only the index tells them apart.
std::vector<uint8_t> bytesOf(uint32_t i, std::size_t size) {
    std::vector<uint8_t> b(size, uint8_t(i));
    std::memcpy(b.data(), &i, 4);
    return b;
}

// CM_STRESS_FILES sets the number of files (a longer hunt).
TEST_F(CatalogStress, VersionsOfManyFilesStayReadableWhileTheFlushThreadWorks) {
    const char* env = std::getenv("CM_STRESS_FILES");
    // The default of 4000 files gives 40 folders; fewer than 100 files still get one, which keeps
    // the modulo in the path valid.
    const uint32_t files = env ? uint32_t(std::stoul(env)) : 4000, folders = files / 100 ? files / 100 : 1;
    const __cmCatalogID volume = get(u"volume", cmIDGetTypeCreateDataset);
    auto path = [&](uint32_t i) {
        return kr::fromOs("dir" + std::to_string(i % folders) + "\\file" + std::to_string(i) + ".dat");
    };
    std::vector<__cmCatalogID> ids(files);
    // The properties are the same for both stamps, while the location bytes depend on file and
    // stamp, so a mix-up of versions shows in the location. An empty item ends each list.
    auto versionAdd = [&](uint32_t i, uint32_t stamp) {
        std::vector<uint8_t> p = bytesOf(i, 56), l = bytesOf(i + stamp, 16);
        const cmObjectDataItem persistent[] = {{cmObjectDataTypeVmProperties, uint32_t(p.size()), p.data()}, {}};
        const cmObjectDataItem instance[] = {{cmObjectDataTypeVmStorageLocation, uint32_t(l.size()), l.data()}, {}};
        cmObjectInstanceAdd(h_, ids[i].CatalogNumber, ids[i].RecordNumber, stamp, FALSE, persistent, instance, FALSE);
    };
    auto phase = [&](uint32_t stamp) {
        for (uint32_t i = 0; i < files; i += 100) {
            uint32_t failed = 0, at = 0;
            TRY {
                const uint32_t token = cmCatalogTransactionBegin();
                for (uint32_t k = i; k < std::min(files, i + 100); ++k) {
                    // Kept outside the loop's scope so that the message after the catch can name
                    // the file that failed.
                    at = k;
                    if (stamp == 1000000u) ids[k] = get(path(k).c_str(), cmIDGetTypeCreateObject, volume);
                    versionAdd(k, stamp);
                }
                cmCatalogTransactionEnd(token);
            } CATCH {
                failed = CATCH_CODE;
                gseaFileInfoDump(failed, nullptr, stderr);
            } END
            ASSERT_EQ(failed, 0u) << "file " << at << " stamp " << stamp;
        }
        dsdmProtectStart();
        dsdmProtectComplete();
    };
    // A fatal assertion inside a lambda leaves only the lambda, so the test body has to ask for
    // the failure itself before going on.
    phase(1000000u);
    if (HasFatalFailure()) return;
    for (uint32_t i = 0; i < files; ++i) ASSERT_EQ(get(path(i).c_str(), cmIDGetTypeExistingObject, volume), ids[i]);
    uint32_t listed = 0;
    // Each file lies in one folder, so the counts of the separate scans must add up to the number
    // of files.
    for (uint32_t f = 0; f < folders; ++f) {
        const __cmCatalogID folder =
            get(kr::fromOs("dir" + std::to_string(f)).c_str(), cmIDGetTypeExistingObject, volume);
        __cmCatalogScanHandle s = cmCatalogScanOpen(h_, folder.CatalogNumber, folder.RecordNumber, nullptr, cmStampLatest, 0);
        __cmCatalogID id;
        while (cmCatalogScanNext(s, &id, nullptr, nullptr)) ++listed;
        cmCatalogScanClose(s);
    }
    EXPECT_EQ(listed, files);
    phase(2000000u);
    if (HasFatalFailure()) return;
    // Every file holds both versions with the bytes they were given, also
    // once everything has been written and read back after a restart.
    auto check = [&] {
        for (uint32_t i = 0; i < files; ++i) {
            __cmObjectHandle o = cmObjectOpen(h_, ids[i].CatalogNumber, ids[i].RecordNumber, FALSE);
            for (uint32_t stamp : {1000000u, 2000000u}) {
                // Passed by address and compared afterwards, to show that the selection stayed on
                // the requested version.
                cmInstanceStamp s = stamp;
                BOOLEAN container = FALSE, deleted = FALSE;
                cmObjectDataItem props{}, location{};
                cmInstanceStamp from = 0;
                bool hasLocation = false;
                // The order matters: the instance is selected first, then the properties are
                // fetched, and the next item after them is expected to be the location.
                ASSERT_EQ(thrownBy([&] {
                    cmObjectInstanceSelect(o, &s, FALSE, &container, &deleted);
                    cmObjectDataGet(o, cmObjectDataTypeVmProperties, &props, &from);
                    hasLocation = cmObjectDataNext(o, &location, nullptr);
                }), 0u) << "file " << i << " stamp " << stamp;
                ASSERT_EQ(s, stamp) << "file " << i;
                EXPECT_EQ(from, stamp) << "file " << i;
                auto bytes = [](const cmObjectDataItem& d) {
                    const auto* p = static_cast<const uint8_t*>(d.DataPtr);
                    return std::vector<uint8_t>(p, p + d.Size);
                };
                EXPECT_EQ(bytes(props), bytesOf(i, 56)) << "file " << i << " stamp " << stamp;
                // Stops here when there was no second item, since the location would still be the
                // empty one set up above.
                ASSERT_TRUE(hasLocation) << "file " << i << " stamp " << stamp;
                ASSERT_EQ(location.Type, uint32_t(cmObjectDataTypeVmStorageLocation));
                ASSERT_EQ(bytes(location), bytesOf(i + stamp, 16)) << "file " << i << " stamp " << stamp;
            }
            cmObjectClose(o);
        }
    };
    check();
    if (HasFatalFailure()) return;
    restartAll();
    check();
}

}  // namespace
