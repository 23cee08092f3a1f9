// The header of an open Holdfast object: its catalog id and store path
// from the version manager, read back as the reader sees them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/pm/dr/pmdr.h"
#include "service/vm/vmao_test_env.h"

namespace {

class PmdrObjectHeader : public VmObjects {};

TEST_F(PmdrObjectHeader, AnOpenObjectsHeaderNamesItsCatalogIdAndPath) {
    _vmObjectHandle h = open(u"\\\\SRV\\C:\\data\\report.txt");
    __cmCatalogID id;
    vmaoObjectCatalogIDGet(h, &id);
    KRsfStorePath path = vmaoObjectPathGet(h);
    const std::u16string name(path->Name);
    sfspStorePathFree(path);

    // Written through windows of 5 bytes, suspect.
    std::vector<uint8_t> tape(1024);
    msObjectData w{};
    w.Buffer = tape.data();
    BOOLEAN done = FALSE;
    for (int n = 0; !done && n < 1000; ++n) {
        w.BytesAvail = 5;
        done = pmdrObjectHeaderWrite(h, 77, &w, 0, TRUE);
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(w.Context, 0u);
    EXPECT_EQ(tape[16], 1);  // ObjectStatus DataSuspect

    std::vector<char16_t> buffer(4096);
    _pmdrObjectHeader header{};
    header.Name = buffer.data();
    header.NameCharsAvail = 8192;
    msObjectData r{};
    r.Buffer = tape.data();
    r.BytesAvail = w.BytesUsed;
    ASSERT_TRUE(pmdrObjectHeaderRead(&header, 0, &r));
    EXPECT_EQ(header.CatalogID.CatalogNumber, id.CatalogNumber);
    EXPECT_EQ(header.CatalogID.RecordNumber, id.RecordNumber);
    EXPECT_EQ(header.InstanceTime, 77u);
    EXPECT_EQ(std::u16string(buffer.data()), name);
    uint32_t free = 0;
    EXPECT_TRUE(pmdrCatalogDataRead(&header, 0, nullptr, &free, &r));
    EXPECT_EQ(r.BytesUsed, w.BytesUsed);
}

}  // namespace
