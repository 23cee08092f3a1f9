// Store-common: the open file table with its stream entries, entry
// handles and exact names, the Holdfast handle bookkeeping, and the
// scanned-folder trees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "base/pi/pim.h"
#include "base/prf/prf.h"
#include "platform/text/krtext.h"
#include "service/im/imseam.h"
#include "service/store/sc/sssc.h"
#include "service/tm/tmpm.h"
#include "service/vm/vm.h"
#include "service/cm/cm.h"
#include "service/ds/dm/dsdm_test_env.h"
#include "base/prf/prf_test_env.h"
#include "tests/support/krbase_env.h"

namespace {

// The counters are on, so that counters 204 and 205 are their own.
class StoreCommon : public PrfCountersOn {
protected:
    StoreCommon() : PrfCountersOn(u"KRscTest") {}
    // The counters come up before ssscInitialize and go down after ssscDeinitialize, so
    // store-common runs wholly within their lifetime.
    void SetUp() override {
        PrfCountersOn::SetUp();
        ssscInitialize();
        imSeamReset();
    }
    // Tasks are released while store-common is still up. release() erases the task from specs_,
    // which is what ends the loop.
    void TearDown() override {
        while (!specs_.empty()) release(specs_.back());
        ssscDeinitialize();
        PrfCountersOn::TearDown();
    }
    // The task must still be in specs_: the result of std::find goes to erase unchecked. A test
    // may call this early to look at the counters afterwards; TearDown then no longer sees the
    // task.
    void release(__tmpmPolicySpec s) {
        ssscPolicyMemDeinit(s, ssscPolicyMemGet(s)->SourceMachine);
        pimFree(s);
        specs_.erase(std::find(specs_.begin(), specs_.end(), s));
    }
    // A zeroed task with just the fields these tests need. `source` TRUE gives the source side,
    // whose memory holds the scanned-folder table; the source name SRV comes back in the Holdfast
    // object path.
    __tmpmPolicySpec spec(BOOLEAN source, uint32_t storeTag = sfNTFileStore) {
        auto* s = static_cast<__tmpmPolicySpec>(pimCalloc(1, sizeof(__tmpmPolicySpecStruct)));
        s->TaskParams.TaskID.TaskType = KRtmTaskTypeRS;
        s->TaskParams.U.Replication.SourceName = u"SRV";
        s->StoreTag = storeTag;
        ssscPolicyMemInit(s, source);
        specs_.push_back(s);
        return s;
    }
    // The tests compare against a value read beforehand instead of against fixed totals.
    static uint32_t entries() { return *prfGetCtr32(204, 0); }
    static uint32_t folders() { return *prfGetCtr32(205, 0); }

private:
    std::vector<__tmpmPolicySpec> specs_;
};

std::u16string nameOf(__ssscOpenFileTableEntry e) { return e->FileName->Name; }

TEST_F(StoreCommon, StreamEntriesHangOnTheirFile) {
    __tmpmPolicySpec s = spec(FALSE);
    const uint32_t before = entries();
    // The suffix ":s" makes this a stream although ssscOFTFile is passed, and the kind bits are
    // dropped. The negative identity lands in DynamicFileID as its unsigned form, 4294967289 for
    // -7; a positive one such as 12 goes to SyncFileID.
    __ssscOpenFileTableEntry stream = scOFTEntryCreate(s, u"C:\\a\\b.txt:s", ssscOFTFile, -7);
    EXPECT_TRUE(stream->OFTState & ssscOFTStream);
    EXPECT_FALSE(stream->OFTState & ssscOFTKindMask);
    EXPECT_EQ(std::u16string(stream->SecondName), u":s");
    EXPECT_EQ(stream->DynamicFileID, static_cast<uint32_t>(-7));
    // Inserting the stream also makes the missing entry of its file. The second name given here
    // goes to that file entry, since the stream's own SecondName already holds ":s".
    scOFTEntryInsert(s, stream, u"D:\\replica\\b.txt");

    __ssscOpenFileTableEntry file = scOFTEntryByName(s, u"C:\\a\\b.txt");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(stream->DefaultFile, file);
    EXPECT_EQ(file->NumStreams, 1);
    // The OR is zero only when both identities are, so the file entry is there on its stream's
    // account alone.
    EXPECT_EQ(file->SyncFileID | file->DynamicFileID, 0u);
    EXPECT_EQ(std::u16string(file->SecondName), u"D:\\replica\\b.txt");
    EXPECT_EQ(nameOf(stream), u"C:\\a\\b.txt:s");
    EXPECT_EQ(scOFTEntryByName(s, u"C:\\a\\b.txt:s"), stream);
    __ssscOpenFileTableEntry fileOf = nullptr;
    EXPECT_EQ(scOFTEntryByNameForPrescan(s, u"C:\\a\\b.txt:s", &fileOf), stream);
    EXPECT_EQ(fileOf, file);
    EXPECT_EQ(scOFTEntryByID(s, static_cast<uint32_t>(-7)), stream);
    EXPECT_EQ(entries(), before + 2);

    // The handle stands for the entry.
    EXPECT_NE(stream->Handle, file->Handle);
    EXPECT_EQ(scOFTEntryFromHandle(s, stream->Handle), stream);
    // A handle is bound to its task: asked for under another task, it finds nothing.
    EXPECT_EQ(scOFTEntryFromHandle(spec(FALSE), stream->Handle), nullptr);
    // The name comes back as a store path that the caller owns and must free.
    KRsfStorePath copy = sfOFTEntryNameGet(stream->Handle);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::u16string(copy->Name), u"C:\\a\\b.txt:s");
    sfspStorePathFree(copy);

    // Taking the last identity away removes the stream and its file entry.
    const uint32_t handle = stream->Handle;
    // The handle was copied out first because the entry is gone after this call. The file entry
    // has no identity, no reference and now no stream, so it goes too and the counter drops by
    // two.
    _ssscOFTEntryRemove(s, static_cast<uint32_t>(-7), stream);
    EXPECT_EQ(scOFTEntryByName(s, u"C:\\a\\b.txt:s"), nullptr);
    EXPECT_EQ(scOFTEntryByName(s, u"C:\\a\\b.txt"), nullptr);
    EXPECT_EQ(scOFTEntryFromHandle(nullptr, handle), nullptr);
    EXPECT_EQ(sfOFTEntryNameGet(handle), nullptr);
    EXPECT_EQ(entries(), before);
}

TEST_F(StoreCommon, FileEntriesNamesAndIdentities) {
    __tmpmPolicySpec s = spec(FALSE);
    __ssscOpenFileTableEntry e = scOFTEntryCreate(s, u"C:\\DATA", ssscOFTDirectory, 12);
    EXPECT_FALSE(e->OFTState & ssscOFTStream);
    EXPECT_EQ(e->SyncFileID, 12u);
    scOFTEntryInsert(s, e, nullptr);
    EXPECT_EQ(scOFTEntryByName(s, u"C:\\DATA"), e);
    EXPECT_EQ(scOFTEntryByName(s, u"C:\\data"), nullptr);  // names are exact
    // Two names that differ only in case are two entries, each with its own identity.
    __ssscOpenFileTableEntry lower = scOFTEntryCreate(s, u"C:\\data", ssscOFTDirectory, 13);
    scOFTEntryInsert(s, lower, nullptr);
    EXPECT_EQ(scOFTEntryByName(s, u"C:\\data"), lower);
    EXPECT_EQ(scOFTEntryByID(s, 12), e);
    EXPECT_EQ(scOFTEntryByID(s, 13), lower);

    // A stream of a file that holds a reference keeps its file entry.
    __ssscOpenFileTableEntry stream = scOFTStreamEntryCreate(s, u"C:\\DATA", u"user.x", 0, 14);
    // Created from a file name and a bare stream name, the entry gets the colon added: "user.x"
    // becomes ":user.x". Its file is already in the table, so it joins that entry.
    scOFTEntryInsert(s, stream, nullptr);
    EXPECT_EQ(std::u16string(stream->SecondName), u":user.x");
    EXPECT_EQ(stream->DefaultFile, e);
    e->ReferenceCount = 1;
    _ssscOFTEntryRemove(s, 14, stream);
    EXPECT_EQ(scOFTEntryByName(s, u"C:\\DATA"), e);
    EXPECT_EQ(e->NumStreams, 0);
    // Still held by its identity: only the identity goes.
    e->ReferenceCount = 0;
    // 99 is not this entry's identity, so the entry stays. Passing 12 takes its last hold away,
    // and neither lookup finds it any more.
    _ssscOFTEntryRemove(s, 99, e);
    EXPECT_EQ(scOFTEntryByName(s, u"C:\\DATA"), e);
    _ssscOFTEntryRemove(s, 12, e);
    EXPECT_EQ(scOFTEntryByName(s, u"C:\\DATA"), nullptr);
    EXPECT_EQ(scOFTEntryByID(s, 12), nullptr);
    // The task's memory frees what is left.
}

TEST_F(StoreCommon, HoldfastHandles) {
    // The real Holdfast objects over a scratch catalog.
    dsdmHostServicesSet({});
    dsdmtest::foldersSet(root());
    // The three services start in this order and stop in reverse at the end of the test. A result
    // of 0 means that nothing was thrown.
    ASSERT_EQ(krtest::thrownBy([] {
                  dsdmInitialize();
                  cmInitialize();
                  vmInitialize();
              }),
              0u);
    __tmpmPolicySpec s = spec(FALSE, sfHXFileStore);
    __ssscOpenFileTableEntry stream = scOFTEntryCreate(s, u"C:\\a\\f:s", 0, 3);
    scOFTEntryInsert(s, stream, nullptr);
    __ssscOpenFileTableEntry file = stream->DefaultFile;
    // The file entry was made through its stream, which was created with kind 0, so the test sets
    // the file kind itself.
    file->OFTState |= ssscOFTFile;
    _ssscVMObjectHandleGet(s, file, TRUE);
    ASSERT_NE(file->VMHandle, nullptr);
    EXPECT_EQ(file->VMReferenceCount, 1);
    EXPECT_FALSE(file->OFTState & ssscOFTHoldfastExisted);  // a new object
    _vmObjectHandle handle = file->VMHandle;
    EXPECT_EQ(vmaoObjectOpenCountGet(handle), 1u);
    KRsfStorePath path = vmaoObjectPathGet(handle);
    EXPECT_EQ(std::u16string(path->Name), u"\\\\SRV\\C:\\a\\f");
    sfspStorePathFree(path);
    // The stream shares its file's handle, and the reference is counted on the file: 1 becomes 2.
    _ssscVMObjectHandleGet(s, stream, TRUE);
    EXPECT_EQ(stream->VMHandle, file->VMHandle);
    EXPECT_EQ(file->VMReferenceCount, 2);
    // The stream lets go; the file's last reference closes the object.
    _ssscVMObjectHandleClose(stream, TRUE, FALSE);
    EXPECT_EQ(stream->VMHandle, nullptr);
    EXPECT_NE(file->VMHandle, nullptr);
    file->OFTState |= ssscOFTHeld;  // held: kept open
    _ssscVMObjectHandleClose(file, TRUE, FALSE);
    EXPECT_NE(file->VMHandle, nullptr);
    EXPECT_TRUE(vmaoHandleLive(handle));
    // Unlike the close before it, this one disregards ssscOFTHeld and brings the count to 0.
    _ssscVMObjectHandleCloseAlways(file);
    EXPECT_EQ(file->VMHandle, nullptr);
    EXPECT_EQ(file->VMReferenceCount, 0);
    EXPECT_FALSE(vmaoHandleLive(handle));
    vmDeinitialize();
    cmDeinitialize();
    dsdmDeinitialize();
}

TEST_F(StoreCommon, ScannedFolders) {
    const uint32_t before = folders();
    __tmpmPolicySpec s = spec(TRUE);
    // scDirScannedAdd copies the components into its own nodes, so the path can be freed at once.
    auto add = [&](const char16_t* path) {
        KRsfStorePath p = sfspStorePathCreate(NTVolumeRooted, path, nullptr, nullptr);
        scDirScannedAdd(s, p);
        sfspStorePathFree(p);
    };
    // The lookup drops the last component and searches for the parent folder, hence the made-up
    // last names in the calls below. The node belongs to the table and outlives the path.
    auto find = [&](const char16_t* path) {
        KRsfStorePath p = sfspStorePathCreate(NTVolumeRooted, path, nullptr, nullptr);
        __ssscDirScannedTableEntry node = nullptr;
        BOOLEAN found = scDirScannedFind(s, p, &node);
        sfspStorePathFree(p);
        return found ? std::u16string(node->ContainerName) : std::u16string(u"(none)");
    };
    add(u"C:\\DATA\\sub");
    EXPECT_EQ(folders(), before + 3);  // "C:", "DATA", "sub"
    EXPECT_EQ(find(u"C:\\DATA\\sub\\file"), u"sub");
    EXPECT_EQ(find(u"C:\\Data\\sub\\file"), u"(none)");  // exact names
    EXPECT_EQ(find(u"C:\\OTHER\\x"), u"(none)");

    // Insertion order: 'b', then 'A', then 'c' under one parent.
    __ssscDirScannedTableEntry parent = ssscPolicyMemGet(s)->Info.Source.DirScannedTable['C' - 'A'];
    ASSERT_NE(parent, nullptr);
    // DATA is already the root below C:. Each add searches before it inserts, and the miss for "c"
    // splays "b" to the root, so "A" ends up two levels down, under DATA.
    add(u"C:\\b");
    add(u"C:\\A");
    add(u"C:\\c");
    EXPECT_EQ(find(u"C:\\A\\x"), u"A");  // splays 'A' to the root of C:'s children
    EXPECT_EQ(std::u16string(parent->RootLink->ContainerName), u"A");

    // 100,000 sorted sub-folders of one folder: recorded, found, and freed
    // with the task's memory (a chain down which nothing may recurse).
    for (int i = 0; i < 100000; ++i) add(kr::u16("C:\\big\\" + std::to_string(1000000 + i)).c_str());
    // Three earlier folders, then b, A and c, then "big" with its 100,000 children. The numbers
    // all have seven digits, so code unit order is numeric order. Each miss splays the previous
    // name to the root and the new one hangs on its right, leaving a long chain of left children.
    EXPECT_EQ(folders(), before + 3 + 3 + 100001);
    // This name lies 99,498 links below the root 1099998, so the search and the splay both run
    // down the chain.
    EXPECT_EQ(find(u"C:\\big\\1000500\\x"), u"1000500");
    EXPECT_EQ(find(u"C:\\big\\1099999\\x"), u"1099999");
    release(s);
    EXPECT_EQ(folders(), before);
}

TEST_F(StoreCommon, SplayTreeShape) {
    __ssscDirScannedTableEntry parent = nullptr;
    auto node = [](const char16_t* name) {
        auto* n = static_cast<__ssscDirScannedTableEntry>(pimCalloc(1, sizeof(__ssscDirScannedTableEntryStruct)));
        n->ContainerName = static_cast<char16_t*>(pimCalloc(8, sizeof(char16_t)));
        std::copy_n(name, std::char_traits<char16_t>::length(name), n->ContainerName);
        // A node that is its own parent is a root. The counter is raised by hand because
        // ssscSplayFree lowers it once per node.
        n->Parent = n;
        ++*prfGetCtr32(205, 0);
        return n;
    };
    parent = node(u"P");
    __ssscDirScannedTableEntry b = node(u"b"), a = node(u"A"), c = node(u"c");
    ssscSplayInsert(parent, b);
    ssscSplayInsert(parent, a);
    ssscSplayInsert(parent, c);
    // Insertion does not splay, so the first node stays the root; in code unit order "A" < "b" <
    // "c".
    EXPECT_EQ(parent->RootLink, b);
    EXPECT_EQ(b->LeftChild, a);
    EXPECT_EQ(b->RightChild, c);
    EXPECT_EQ(ssscSplayFind(&parent->RootLink, u"c"), c);
    EXPECT_EQ(parent->RootLink, c);
    EXPECT_EQ(c->Parent, c);
    // "B" sorts between "A" and "b", so the search ends at "A". It returns null, yet "A" is now
    // the root.
    EXPECT_EQ(ssscSplayFind(&parent->RootLink, u"B"), nullptr);
    const uint32_t before = folders();
    // Frees P and the three nodes reached through its RootLink, four in all.
    ssscSplayFree(parent);
    EXPECT_EQ(folders(), before - 4);
}

}  // namespace
