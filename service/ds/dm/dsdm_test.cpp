// The record database through its public interface: datasets, records,
// keys and packages, handle states, unique numbers, detach and attach,
// restore, failure mode, persistence and the undo of unfinished work.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/pi/pie.h"
#include "platform/fs/krfs.h"
#include "service/ds/dm/dsdm_test_env.h"

using namespace dsdmtest;

namespace {

// The tests on this fixture share one cycle: a dataset is created, opened as a handle, and the
// handle is moved onto a record by a new or locate call, which locks it. Packages and keys are
// read or changed while the record is held, then the handle is released and closed. Where
// persistence matters, restart() comes between writing and reading back. Expected errors are
// compared as codes through thrownBy.
class Dsdm : public DsdmTest {};

bool fileExists(const std::string& path) { return std::filesystem::exists(path); }

// Two keys: a string of up to 15 characters and a number.
void peopleCreate() {
    // The string key's size is in bytes and includes the terminator: 32 / 2 - 1 = 15 characters.
    // The order of this list gives the key indexes used by the locate calls, 0 for the name and 1
    // for the number.
    dsdmDatasetCreate(u"People", TRUE, 512, 96, {{dsdmKeyCHARPZ, 32}, {dsdmKeyUINT32, 0}});
}

// Creates a record with one package holding the bytes of note, without a terminator. The handle
// must be unlocked on entry, since a new record is refused while another is held, and it is
// unlocked again on return, so calls can follow each other directly.
void personNew(__dsdmDatasetHandle h, const char16_t* name, uint32_t id, const std::string& note) {
    // Key values are passed as pointers in key order: the string as its text, the number by its
    // address.
    dsdmRecordNew(h, name, &id);
    void* data = dsdmPackageAdd(h, nullptr, dsdmPackageGeneric, uint32_t(note.size()));
    std::memcpy(data, note.data(), note.size());
    // The copy into the package has to be done before this, because the release takes the record
    // away from the handle.
    dsdmRecordRelease(h);
}

// Reads the first package of the record the handle is on. The length comes from the package, as
// personNew stores no terminator. A record without packages gives "", which looks the same as an
// empty note.
std::string noteGet(__dsdmDatasetHandle h) {
    void* data = dsdmPackageDataPtrGet(h);
    if (!data) return "";
    return std::string(static_cast<char*>(data), dsdmPackageDataSizeGet(data));
}

}  // namespace

TEST_F(Dsdm, RecordsAreFoundByEachKeyByNumberAndInOrder) {
    peopleCreate();
    EXPECT_TRUE(fileExists(protectedDir() + "/People.DSS"));
    __dsdmDatasetHandle h = dsdmDatasetOpen(u"People", TRUE, 512);
    const char16_t* names[] = {u"ann", u"bob", u"cyd", u"dan", u"eve"};
    // For i = 2 this stores the keys "cyd" and 102 with the text "note of cyd", the values looked
    // up below.
    for (uint32_t i = 0; i < 5; ++i) personNew(h, names[i], 100 + i, "note of " + kr::toOs(names[i]));
    EXPECT_EQ(dsdmRecordCountGet(h), 5u);

    dsdmRecordLocateByKey(h, 0, u"cyd");
    EXPECT_EQ(noteGet(h), "note of cyd");
    EXPECT_EQ(std::u16string(static_cast<char16_t*>(dsdmRecordKeyValueGet(h, 0))), u"cyd");
    uint32_t id;
    // Copying the bytes out needs no particular alignment of the key inside the record.
    std::memcpy(&id, dsdmRecordKeyValueGet(h, 1), sizeof id);
    EXPECT_EQ(id, 102u);
    // Must be read while the record is held; an unlocked handle has no number to give. It serves
    // below to find the record again without a key.
    const uint32_t cyd = dsdmRecordNumberGet(h);
    dsdmRecordRelease(h);

    const uint32_t dan = 103;
    dsdmRecordLocateByKey(h, 1, &dan);
    EXPECT_EQ(noteGet(h), "note of dan");
    dsdmRecordRelease(h);

    dsdmRecordLocateByRecordNumber(h, cyd);
    EXPECT_EQ(noteGet(h), "note of cyd");
    dsdmRecordRelease(h);
    EXPECT_TRUE(dsdmRecordKeyExists(h, 0, u"eve"));
    EXPECT_FALSE(dsdmRecordKeyExists(h, 0, u"zed"));

    std::vector<std::string> seen;
    std::vector<uint32_t> numbers;
    // The step to the next record starts from the one held, so there must be no release inside the
    // loop. The limit of 10 ends the loop if the walk never reports its end; the size check after
    // it then fails.
    for (BOOLEAN more = dsdmRecordLocateFirst(h); more && seen.size() < 10; more = dsdmRecordLocateNext(h)) {
        seen.push_back(noteGet(h));
        numbers.push_back(dsdmRecordNumberGet(h));
    }
    EXPECT_EQ(seen.size(), 5u);
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    // The step that finds no further record also gives up the last one, so the loop needs no
    // release after it.
    EXPECT_EQ(h->CurrentLockStatus, Unlocked);
    // Number 0 is the first record; "next above" starts behind a number.
    dsdmRecordLocateByRecordNumber(h, 0);
    EXPECT_EQ(dsdmRecordNumberGet(h), numbers[0]);
    dsdmRecordRelease(h);
    // The search is strictly above the given number: behind numbers[3] comes numbers[4], and
    // behind numbers[4] nothing, which is reported as FALSE and not thrown.
    ASSERT_TRUE(dsdmRecordLocateNextByRecordNumber(h, numbers[3]));
    EXPECT_EQ(dsdmRecordNumberGet(h), numbers[4]);
    dsdmRecordRelease(h);
    EXPECT_FALSE(dsdmRecordLocateNextByRecordNumber(h, numbers[4]));

    dsdmRecordLocateByKey(h, 0, u"bob");
    // Deleting works straight from the read lock, without dsdmTransactionBegin, and leaves the
    // handle unlocked, so no release follows.
    dsdmRecordDelete(h);
    EXPECT_EQ(h->CurrentLockStatus, Unlocked);
    EXPECT_EQ(dsdmRecordCountGet(h), 4u);
    EXPECT_EQ(thrownBy([&] { dsdmRecordLocateByKey(h, 0, u"bob"); }), dsdmErrorNoRecord);
    EXPECT_FALSE(dsdmRecordKeyExists(h, 1, &numbers[1]));
    dsdmDatasetClose(h);
}

// A number that names no record is an error also on a thread without an
// error frame (a caller outside any TRY): it travels out, the handle is
// left without a record.
TEST_F(Dsdm, ANumberNamingNoRecordIsThrownEvenWithoutAnErrorFrame) {
    peopleCreate();
    __dsdmDatasetHandle h = dsdmDatasetOpen(u"People", TRUE, 512);
    personNew(h, u"ann", 1, "a");
    personNew(h, u"bob", 2, "b");
    dsdmRecordLocateByKey(h, 0, u"bob");
    const uint32_t bob = dsdmRecordNumberGet(h);
    dsdmRecordDelete(h);
    // Two ways to name no record: bob's number was in use until the delete, 100000 lies far above
    // what two records can have reached.
    for (const uint32_t number : {bob, 100000u}) {
        SCOPED_TRACE(number);
        // This is the premise of the test. Inside a TRY the thread would have a frame and the case
        // meant here would not be exercised, so the exception itself is caught below.
        ASSERT_EQ(pieThreadErrorFrameGet(), nullptr);
        EXPECT_THROW(dsdmRecordLocateByRecordNumber(h, number), __pieThrowSignal);
        EXPECT_EQ(h->RecordBuffer, nullptr);
        EXPECT_EQ(h->CurrentLockStatus, Unlocked);
    }
    dsdmDatasetClose(h);
}

// The packages go through these states: b; a b; a xy b; then a grows and shrinks, b is deleted, a
// is deleted, and xy alone is left to be found after the restart.
TEST_F(Dsdm, PackagesAreAddedInsertedResizedAndDeletedInPlace) {
    numberDatasetCreate(u"Pkg");
    __dsdmDatasetHandle h = dsdmDatasetOpen(u"Pkg", TRUE, 512);
    const uint32_t key = 1;
    dsdmRecordNew(h, &key);
    EXPECT_EQ(dsdmPackageCountGet(h), 0u);
    EXPECT_EQ(dsdmPackageDataPtrGet(h), nullptr);

    void* b = dsdmPackageAdd(h, nullptr, dsdmPackagePolicy, 300);  // spans clusters of 128 bytes
    std::memset(b, 'b', 300);
    // The second argument names the package to insert in front of. From here on the test fetches
    // addresses from the record again and does not go on using b.
    void* a = dsdmPackageAdd(h, b, dsdmPackageSchedule, 3);  // in front of b
    std::memcpy(a, "aaa", 3);
    EXPECT_EQ(dsdmPackageCountGet(h), 2u);
    void* first = dsdmPackageDataPtrGet(h);
    EXPECT_EQ(dsdmPackageTypeGet(first), dsdmPackageSchedule);
    void* second = dsdmPackageDataPtrGetNext(first);
    EXPECT_EQ(dsdmPackageTypeGet(second), dsdmPackagePolicy);
    EXPECT_EQ(dsdmPackageDataSizeGet(second), 300u);
    EXPECT_EQ(dsdmPackageDataPtrGetNext(second), nullptr);

    // Ready-made packages go in front of the given one.
    std::vector<uint8_t> ready(4 + 2);
    // A ready-made package is its 4-byte header followed by its data, here 4 + 2 = 6 bytes.
    // Passing only 5 of them below cuts off the second data byte that the header announces, so the
    // insert is refused.
    const __dsdmPackageHeader header = __dsdmPackageHeader::make(dsdmPackageGeneric, 2);
    std::memcpy(ready.data(), &header, 4);
    ready[4] = 'x';
    ready[5] = 'y';
    // The position is the second package, so the order becomes a, xy, b.
    void* inserted = dsdmPackagesInsert(h, dsdmPackageDataPtrGetNext(dsdmPackageDataPtrGet(h)), ready.data(),
                                        uint32_t(ready.size()));
    EXPECT_EQ(std::memcmp(inserted, "xy", 2), 0);
    EXPECT_EQ(dsdmPackageCountGet(h), 3u);
    // Bytes that are not whole packages are refused.
    EXPECT_EQ(thrownBy([&] { dsdmPackagesInsert(h, nullptr, ready.data(), 5); }), dsdmErrorHandle);

    // Both resizes return the address to use afterwards. Growing from 3 to 1000 bytes keeps "aaa"
    // at the front, and shrinking to 2 keeps "aa".
    void* grown = dsdmPackageResize(h, dsdmPackageDataPtrGet(h), 1000);
    EXPECT_EQ(std::memcmp(grown, "aaa", 3), 0);
    EXPECT_EQ(dsdmPackageDataSizeGet(grown), 1000u);
    void* shrunk = dsdmPackageResize(h, grown, 2);
    EXPECT_EQ(std::memcmp(shrunk, "aa", 2), 0);
    void* last = dsdmPackageDataPtrGetNext(dsdmPackageDataPtrGetNext(shrunk));
    // Byte 299 is the last of the 300 bytes of b: the packages behind the resized one must come
    // through both moves whole.
    EXPECT_EQ(static_cast<uint8_t*>(last)[299], 'b');
    // A delete returns the package that followed the deleted one, or null when there was none.
    // Deleting the first package below therefore returns xy.
    EXPECT_EQ(dsdmPackageDelete(h, last), nullptr);  // it was the last package
    void* now = dsdmPackageDelete(h, dsdmPackageDataPtrGet(h));
    EXPECT_EQ(std::memcmp(now, "xy", 2), 0);
    EXPECT_EQ(dsdmPackageCountGet(h), 1u);
    dsdmRecordRelease(h);
    dsdmDatasetClose(h);

    // After the restart the record has to come from the files, not from buffers still in memory.
    restart();
    h = dsdmDatasetOpen(u"Pkg", TRUE, 512);
    dsdmRecordLocateByKey(h, 0, &key);
    ASSERT_EQ(dsdmPackageCountGet(h), 1u);
    EXPECT_EQ(std::memcmp(dsdmPackageDataPtrGet(h), "xy", 2), 0);
    dsdmRecordRelease(h);
    dsdmDatasetClose(h);
}

TEST_F(Dsdm, PackageSizeLimitsAndBadAddresses) {
    dsdmDatasetCreate(u"Big", TRUE, 512, 1 << 20, {{dsdmKeyUINT32, 0}});  // 16 clusters for 16 MiB
    __dsdmDatasetHandle h = dsdmDatasetOpen(u"Big", TRUE, 512);
    const uint32_t key = 7;
    dsdmRecordNew(h, &key);
    EXPECT_EQ(dsdmPackageSizeMaxGet(), 0xFFFFFFu);
    // The largest size allowed is 0xFFFFFF bytes, so 0xFFFFFE is the last valid index. A new
    // package starts out as zeros up to its end.
    void* big = dsdmPackageAdd(h, nullptr, dsdmPackageGeneric, 0xFFFFFF);
    EXPECT_EQ(static_cast<uint8_t*>(big)[0xFFFFFE], 0);
    // One byte more than the maximum is refused, for a new package as well as for a resize.
    EXPECT_EQ(thrownBy([&] { dsdmPackageAdd(h, nullptr, dsdmPackageGeneric, 0x1000000); }), dsdmErrorHandle);
    EXPECT_EQ(thrownBy([&] { dsdmPackageResize(h, big, 0x1000000); }), dsdmErrorHandle);
    EXPECT_EQ(thrownBy([&] { dsdmPackageResize(h, nullptr, 1); }), dsdmErrorHandle);
    EXPECT_EQ(thrownBy([&] { dsdmPackageDelete(h, nullptr); }), dsdmErrorHandle);
    // These two calls take no handle, and a null package gives a different code from the calls
    // above that do take one.
    EXPECT_EQ(thrownBy([&] { dsdmPackageDataSizeGet(nullptr); }), dsdmErrorTooMany);
    EXPECT_EQ(thrownBy([&] { dsdmPackageDataPtrGetNext(nullptr); }), dsdmErrorTooMany);
    // An address that is no package of the record is refused, not followed.
    EXPECT_EQ(thrownBy([&] { dsdmPackageDelete(h, static_cast<uint8_t*>(big) + 1); }), dsdmErrorHandle);
    EXPECT_EQ(thrownBy([&] { dsdmPackageAdd(h, nullptr, dsdmPackageLast, 4); }), dsdmErrorHandle);
    // The address from the first add still works here, so none of the refused calls moved or
    // changed the package.
    dsdmPackageResize(h, big, 10);
    dsdmRecordRelease(h);
    dsdmDatasetClose(h);
}

TEST_F(Dsdm, HandleStatesAndArgumentsAreChecked) {
    peopleCreate();
    __dsdmDatasetHandle h = dsdmDatasetOpen(u"People", TRUE, 512);
    personNew(h, u"ann", 1, "a");
    uint32_t one = 1;
    // One forbidden call and the code it must throw; name only labels the failure output.
    struct Case {
        const char* name;
        std::function<void()> call;
        uint32_t code;
    };
    // Unlocked handle.
    const Case unlocked[] = {
        {"next", [&] { dsdmRecordLocateNext(h); }, dsdmErrorHandle},
        {"key value", [&] { dsdmRecordKeyValueGet(h, 0); }, dsdmErrorHandle},
        {"number", [&] { dsdmRecordNumberGet(h); }, dsdmErrorHandle},
        {"delete", [&] { dsdmRecordDelete(h); }, dsdmErrorHandle},
        {"transaction", [&] { dsdmTransactionBegin(FALSE, h); }, dsdmErrorHandle},
        {"package count", [&] { dsdmPackageCountGet(h); }, dsdmErrorHandle},
        {"package add", [&] { dsdmPackageAdd(h, nullptr, dsdmPackageGeneric, 1); }, dsdmErrorHandle},
        {"unknown key", [&] { dsdmRecordLocateByKey(h, 2, &one); }, dsdmErrorHandle},
        {"key missing", [&] { dsdmRecordNew(h, u"x"); }, dsdmErrorHandle},
        {"key too many", [&] { dsdmRecordNew(h, u"x", &one, &one); }, dsdmErrorHandle},
        {"null handle", [&] { dsdmRecordLocateFirst(nullptr); }, dsdmErrorHandle},
        {"string too long", [&] { dsdmRecordNew(h, u"sixteen-chars-xx", &one); }, dsdmErrorKeySize},
        {"duplicate key", [&] { dsdmRecordNew(h, u"ann", &one); }, dsdmErrorDuplicateKey},
    };
    // Each refusal must leave the handle unlocked, so the next case starts from the same state.
    // That includes the last two, which name valid keys but fail on a value: "sixteen-chars-xx"
    // has 16 characters where 15 fit, and "ann" is taken. The too long name comes with the number
    // 1, also taken, yet the size error is the one reported.
    for (const Case& c : unlocked) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(thrownBy(c.call), c.code);
        EXPECT_EQ(h->CurrentLockStatus, Unlocked);
    }
    // Read-locked handle.
    dsdmRecordLocateByKey(h, 0, u"ann");
    // A held record rules out locating or creating another one on the same handle, and a read lock
    // is not enough to change packages; that takes dsdmTransactionBegin first. A refusal leaves
    // the read lock in place.
    const Case readLocked[] = {
        {"locate", [&] { dsdmRecordLocateByKey(h, 0, u"ann"); }, dsdmErrorHandle},
        {"new", [&] { dsdmRecordNew(h, u"bob", &one); }, dsdmErrorHandle},
        {"package add", [&] { dsdmPackageAdd(h, nullptr, dsdmPackageGeneric, 1); }, dsdmErrorHandle},
        {"package resize", [&] { dsdmPackageResize(h, dsdmPackageDataPtrGet(h), 9); }, dsdmErrorHandle},
    };
    for (const Case& c : readLocked) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(thrownBy(c.call), c.code);
        EXPECT_EQ(h->CurrentLockStatus, ReadLocked);
    }
    dsdmRecordRelease(h);
    dsdmDatasetClose(h);

    EXPECT_EQ(thrownBy([] { dsdmDatasetCreate(u"Six", TRUE, 512, 64, 6, nullptr); }), dsdmErrorHandle);
    EXPECT_EQ(thrownBy([] { dsdmDatasetCreate(u"Tiny", TRUE, 512, 32, {}); }), dsdmErrorHandle);
    EXPECT_EQ(thrownBy([] { dsdmDatasetCreate(u"Odd", TRUE, 512, 64, {{7, 4}}); }), dsdmErrorKeyType);
    EXPECT_EQ(thrownBy([] { dsdmDatasetCreate(u"People", TRUE, 512, 64, {}); }), dsdmErrorExists);
    // A refused create must leave no file behind.
    EXPECT_FALSE(fileExists(protectedDir() + "/Six.DSS"));
    EXPECT_FALSE(fileExists(protectedDir() + "/Tiny.DSS"));
}

TEST_F(Dsdm, StringKeyFitsItsSizeLessTheTerminator) {
    dsdmDatasetCreate(u"Short", FALSE, 512, 64, {{dsdmKeyCHARPZ, 10}});
    __dsdmDatasetHandle h = dsdmDatasetOpen(u"Short", FALSE, 512);
    dsdmRecordNew(h, u"abcd");  // 10 / 2 - 1 characters
    dsdmRecordRelease(h);
    // Five characters and the terminator take 12 bytes, more than the 10 of the key. The refused
    // record is not counted either, so the count stays at 1.
    EXPECT_EQ(thrownBy([&] { dsdmRecordNew(h, u"abcde"); }), dsdmErrorKeySize);
    EXPECT_EQ(dsdmRecordCountGet(h), 1u);
    dsdmDatasetClose(h);
}

// A new record whose key area alone is longer than one cluster's payload
// must get the clusters it needs before it is written.
TEST_F(Dsdm, ARecordWhoseKeysNeedSeveralClustersSurvivesARestart) {
    dsdmDatasetCreate(u"Wide", FALSE, 512, 64, {{dsdmKeyCHARPZ, 400}});
    __dsdmDatasetHandle h = dsdmDatasetOpen(u"Wide", FALSE, 512);
    // 151 characters with the terminator are 302 bytes; at 32 bytes a cluster the key alone fills
    // nine clusters and part of a tenth.
    const std::u16string wide(150, u'w');  // 302 key bytes, 32-byte payloads
    // 141 characters with the terminator are 282 bytes, nine clusters. As this record never gets a
    // package, creating it is the only step that can provide them.
    const std::u16string bare(140, u'b');
    dsdmRecordNew(h, wide.c_str());
    void* data = dsdmPackageAdd(h, nullptr, dsdmPackageGeneric, 3);
    std::memcpy(data, "abc", 3);
    dsdmRecordRelease(h);
    dsdmRecordNew(h, bare.c_str());  // no package: nothing resizes it
    dsdmRecordRelease(h);
    dsdmDatasetClose(h);
    restart();
    h = dsdmDatasetOpen(u"Wide", FALSE, 512);
    dsdmRecordLocateByKey(h, 0, wide.c_str());
    EXPECT_EQ(noteGet(h), "abc");
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(dsdmRecordKeyValueGet(h, 0))), wide);
    dsdmRecordRelease(h);
    dsdmRecordLocateByKey(h, 0, bare.c_str());
    EXPECT_EQ(dsdmPackageCountGet(h), 0u);
    dsdmRecordRelease(h);
    EXPECT_EQ(dsdmRecordCountGet(h), 2u);
    dsdmDatasetClose(h);
}

TEST_F(Dsdm, DuplicateKeyLeavesNoRecordAndNoKey) {
    peopleCreate();
    __dsdmDatasetHandle h = dsdmDatasetOpen(u"People", TRUE, 512);
    personNew(h, u"ann", 1, "a");
    uint32_t two = 2;
    dsdmRecordNew(h, u"bob", &two);
    dsdmRecordRelease(h);
    // Clusters in use are the total less the empty ones. The difference can still be compared if
    // the dataset grows by empty clusters in between, while either count alone could not.
    const uint32_t used = h->SharedDatasetArea->DatasetHeader.TotalClusterCount -
                          h->SharedDatasetArea->DatasetHeader.EmptyClusterCount;
    // The first key is new and is added before the second one clashes.
    EXPECT_EQ(thrownBy([&] { dsdmRecordNew(h, u"cyd", &two); }), dsdmErrorDuplicateKey);
    EXPECT_EQ(h->CurrentLockStatus, Unlocked);
    // The name key was already added when the number 2 clashed, so it has to be taken out again.
    EXPECT_FALSE(dsdmRecordKeyExists(h, 0, u"cyd"));
    EXPECT_EQ(dsdmRecordCountGet(h), 2u);
    const _dsrmDatasetHeader& header = h->SharedDatasetArea->DatasetHeader;
    EXPECT_EQ(header.TotalClusterCount - header.EmptyClusterCount, used);  // no cluster of cyd stays in use
    dsdmDatasetClose(h);
}

TEST_F(Dsdm, TwoOpensShareOneDatasetWhichCannotBeDeletedMeanwhile) {
    numberDatasetCreate(u"Shared");
    __dsdmDatasetHandle a = dsdmDatasetOpen(u"Shared", TRUE, 512);
    __dsdmDatasetHandle b = dsdmDatasetOpen(u"Shared", TRUE, 512);
    // A duplicated handle counts as a further open of the same dataset, which makes three. Each of
    // them has to be closed before the rename below can succeed.
    __dsdmDatasetHandle c = dsdmDatasetDup(a);
    EXPECT_EQ(a->SharedDatasetArea, b->SharedDatasetArea);
    EXPECT_EQ(a->SharedDatasetArea->OpenDatasetCount, 3);
    EXPECT_EQ(thrownBy([] { dsdmDatasetDelete(u"Shared", TRUE); }), dsdmErrorInUse);
    EXPECT_EQ(thrownBy([] { dsdmDatasetRename(u"Shared", u"Other", TRUE); }), dsdmErrorInUse);
    numberRecordNew(a, 1, 11);
    // Written through a and read through c: the handles work on the same shared area.
    EXPECT_EQ(valueByKey(c, 1), 11u);
    dsdmDatasetClose(a);
    dsdmDatasetClose(b);
    dsdmDatasetClose(c);

    // Closed but still kept open by the record database: the flush thread
    // lets it go, then the files are renamed and deleted.
    dsdmDatasetRename(u"Shared", u"Other", TRUE);
    EXPECT_FALSE(fileExists(protectedDir() + "/Shared.DSS"));
    EXPECT_TRUE(fileExists(protectedDir() + "/Other.DSS"));
    __dsdmDatasetHandle o = dsdmDatasetOpen(u"Other", TRUE, 512);
    EXPECT_EQ(valueByKey(o, 1), 11u);
    dsdmDatasetClose(o);
    dsdmDatasetDelete(u"Other", TRUE);
    EXPECT_FALSE(fileExists(protectedDir() + "/Other.DSS"));
    // The dataset also has a file with 000 appended to its name, and the delete has to remove
    // both.
    EXPECT_FALSE(fileExists(protectedDir() + "/Other.DSS000"));
    // Opening a deleted dataset must fail; which code it gives is left open here.
    EXPECT_NE(thrownBy([] { dsdmDatasetOpen(u"Other", TRUE, 512); }), 0u);
}

TEST_F(Dsdm, UniqueNumbersEmptyDatasetsAndDetachAttach) {
    numberDatasetCreate(u"Uniq");
    __dsdmDatasetHandle h = dsdmDatasetOpen(u"Uniq", TRUE, 512);
    EXPECT_EQ(dsdmUniqueNumberCurrentGet(h), 0u);
    EXPECT_EQ(dsdmUniqueNumberGet(h), 1u);
    EXPECT_EQ(dsdmUniqueNumberGet(h), 2u);
    // Returns the current unique number without using one up, as the two reads after it show.
    EXPECT_EQ(dsdmDatasetReadLock(h), 2u);
    EXPECT_EQ(dsdmUniqueNumberCurrentGet(h), 2u);  // and nothing changed
    EXPECT_EQ(dsdmUniqueNumberCurrentGet(h), 2u);
    // Number 0 stands for the first record, so in an empty dataset it names none and is thrown.
    // Locating the first record reports the same state as FALSE.
    EXPECT_EQ(thrownBy([&] { dsdmRecordLocateByRecordNumber(h, 0); }), dsdmErrorNoRecord);
    EXPECT_FALSE(dsdmRecordLocateFirst(h));
    // Sets the last number given out, not the next one: after the restart below the first request
    // returns 41.
    dsdmUniqueNumberSet(h, 40);

    numberRecordNew(h, 5, 50);
    uint32_t five = 5;
    dsdmRecordLocateByKey(h, 0, &five);
    _dsdmDetachInfo info;
    // FALSE gives up the lock, and info keeps what is needed to come back to the record without a
    // key.
    dsdmRecordDetach(h, &info, FALSE);
    EXPECT_EQ(h->CurrentLockStatus, Unlocked);
    dsdmRecordAttach(h, &info);
    EXPECT_EQ(valueGet(h), 50u);
    // TRUE fills info but keeps the record held, so the same handle can go on to change it.
    dsdmRecordDetach(h, &info, TRUE);
    EXPECT_EQ(h->CurrentLockStatus, ReadLocked);
    dsdmTransactionBegin(FALSE, h);
    valueSet(h, 51);
    dsdmRecordRelease(h);
    // The value was changed after info was filled, so the attach is refused with a stamp error and
    // does not hand back a record that is no longer the one detached.
    EXPECT_EQ(thrownBy([&] { dsdmRecordAttach(h, &info); }), dsdmErrorStamp);
    EXPECT_EQ(h->CurrentLockStatus, Unlocked);
    dsdmDatasetClose(h);

    restart();
    h = dsdmDatasetOpen(u"Uniq", TRUE, 512);
    EXPECT_EQ(dsdmUniqueNumberGet(h), 41u);
    EXPECT_EQ(valueByKey(h, 5), 51u);
    dsdmDatasetClose(h);
}

TEST_F(Dsdm, ElevenHandlesInOneTransactionAreRefused) {
    numberDatasetCreate(u"Many");
    __dsdmDatasetHandle h[11];
    // Each handle read-locks a record of its own, key i + 1 with value i, so the refusal below can
    // only come from the number of handles.
    for (uint32_t i = 0; i < 11; ++i) {
        h[i] = dsdmDatasetOpen(u"Many", TRUE, 512);
        numberRecordNew(h[i], i + 1, i);
        const uint32_t key = i + 1;
        dsdmRecordLocateByKey(h[i], 0, &key);
    }
    EXPECT_EQ(thrownBy([&] { dsdmTransactionBeginArray(FALSE, 11, h); }), dsdmErrorTooMany);
    // The count is refused as a whole: no handle has been moved to a write lock.
    for (auto* x : h) EXPECT_EQ(x->CurrentLockStatus, ReadLocked);
    // Ten are one transaction.
    dsdmTransactionBeginArray(FALSE, 10, h);
    for (uint32_t i = 0; i < 10; ++i) valueSet(h[i], 100 + i);
    // One call releases a mixed array, ten write-locked handles and one that only reads.
    dsdmRecordReleaseArray(11, h);
    // The handle with i = 9 reads 109, while i = 10 was outside the transaction and still reads
    // 10.
    for (uint32_t i = 0; i < 11; ++i) EXPECT_EQ(valueByKey(h[i], i + 1), i < 10 ? 100 + i : i);
    for (auto* x : h) dsdmDatasetClose(x);
}

TEST_F(Dsdm, RestoreIsRefusedWhileADatasetIsOpenAndKeepsTheRecords) {
    numberDatasetCreate(u"Rest");
    __dsdmDatasetHandle h = dsdmDatasetOpen(u"Rest", TRUE, 512);
    numberRecordNew(h, 1, 10);
    // One open handle is enough to refuse the restore; after the close the same call goes through.
    EXPECT_EQ(thrownBy([] { dsdmRestoreStart(); }), dsdmErrorRestoreOpen);
    dsdmDatasetClose(h);
    const std::u16string dir = dsdmRestoreStart();
    EXPECT_EQ(kr::fs::toOs(dir), protectedDir());
    EXPECT_FALSE(fileExists(root() + "/journal/JOURNAL.DAT"));  // down after a clean shutdown
    // Ends the restore, after which datasets can be opened again.
    dsdmRestoreComplete();
    h = dsdmDatasetOpen(u"Rest", TRUE, 512);
    EXPECT_EQ(valueByKey(h, 1), 10u);
    dsdmDatasetClose(h);
}

namespace {
// The callbacks below capture nothing, so they report through these two variables. They outlive a
// test, which is why it resets them first.
uint32_t statusCode = 0;
uint32_t restarts = 0;
}  // namespace

// A record changed after the last commit and written to its file, then the
// service fails: the next start undoes the change from the journal.
TEST_F(Dsdm, FailureModeRefusesWorkAndTheNextStartUndoesTheUnfinishedTransaction) {
    statusCode = restarts = 0;
    // The second function receives the failure code, the fourth counts the requests for a restart.
    dsdmHostServicesSet({nullptr, [](uint32_t code) { statusCode = code; }, nullptr, [] { ++restarts; }});
    numberDatasetCreate(u"Fail");
    __dsdmDatasetHandle h = dsdmDatasetOpen(u"Fail", TRUE, 512);
    numberRecordNew(h, 1, 10);
    // Fixes the state the undo must return to: record 1 with value 10 and no record 2.
    commitWait();

    dsdmTransactionSessionBegin();  // no commit from here on
    uint32_t one = 1;
    dsdmRecordLocateByKey(h, 0, &one);
    dsdmTransactionBegin(FALSE, h);
    valueSet(h, 20);
    dsdmRecordRelease(h);
    numberRecordNew(h, 2, 30);
    _dsdmDatasetSharedObject* shared = h->SharedDatasetArea;
    // Once nothing is dirty, the value 20 and record 2 are in the file. Without this wait the file
    // might still hold the old state, and the next start would have nothing to undo.
    ASSERT_TRUE(waitFor([&] { return !shared->DirtyBuffers && !shared->DirtyHeader; }));

    dsdmFailureSet(dsdmErrorCorrupt);
    dsdmFailureSet(dsdmErrorFreeCluster);  // only the first counts
    EXPECT_EQ(statusCode, dsdmErrorCorrupt);
    EXPECT_EQ(restarts, 1u);
    uint32_t two = 2;
    // In failure mode new work is refused with one and the same code, whether or not the call uses
    // a handle. Ending the session and closing the handle below still work.
    const std::function<void()> refused[] = {
        [&] { dsdmRecordNew(h, &two); },
        [&] { dsdmRecordLocateByKey(h, 0, &one); },
        [&] { dsdmDatasetOpen(u"Fail", TRUE, 512); },
        [&] { dsdmUniqueNumberGet(h); },
        [&] { dsdmProtectStart(); },
        [&] { dsdmDatasetDelete(u"Fail", TRUE); },
    };
    for (const auto& call : refused) EXPECT_EQ(thrownBy(call), dsdmErrorFailureMode);
    dsdmTransactionSessionEnd();
    dsdmDatasetClose(h);
    // Takes the test's callbacks away before the database is restarted.
    dsdmHostServicesSet({});

    restart();
    h = dsdmDatasetOpen(u"Fail", TRUE, 512);
    EXPECT_EQ(valueByKey(h, 1), 10u);
    EXPECT_FALSE(dsdmRecordKeyExists(h, 0, &two));
    EXPECT_EQ(dsdmRecordCountGet(h), 1u);
    dsdmDatasetClose(h);
}

// Short limits for the lock and window waits.
class DsdmShort : public DsdmTest {
protected:
    // The tests below run into these limits on purpose, so larger values make them slower.
    std::string extraSettings() override { return "BufferTimeout=1\nGlobalTimeout=2\n"; }
};

// Both handles read the same record. The write lock for a has to wait until b lets go, which
// cannot happen while the only thread is waiting, so the timeout alone ends it.
TEST_F(DsdmShort, ATransactionOnARecordTheSameThreadReadsElsewhereTimesOut) {
    numberDatasetCreate(u"Two");
    __dsdmDatasetHandle a = dsdmDatasetOpen(u"Two", TRUE, 512);
    __dsdmDatasetHandle b = dsdmDatasetOpen(u"Two", TRUE, 512);
    numberRecordNew(a, 1, 10);
    uint32_t one = 1;
    dsdmRecordLocateByKey(b, 0, &one);
    dsdmRecordLocateByKey(a, 0, &one);
    std::u16string text;
    uint32_t code = 0;
    // Written out in place of thrownBy because the text of the error is checked too, and it is
    // fetched inside the CATCH.
    TRY {
        dsdmTransactionBegin(FALSE, a);
    } CATCH {
        code = CATCH_CODE;
        auto* t = static_cast<const char16_t*>(gseaInfoFieldIDGet(nullptr, TRUE, KRgseaDatasetText));
        text = t ? t : u"";
    } END
    EXPECT_EQ(code, kLockTimeout);
    EXPECT_EQ(text, u"buffer write lock(s)");
    // Unlike a call refused at once, the timeout also costs a its read lock, so the record has to
    // be located again before the second try. The lock of b is untouched.
    EXPECT_EQ(a->CurrentLockStatus, Unlocked);
    EXPECT_EQ(valueGet(b), 10u);
    dsdmRecordRelease(b);
    dsdmRecordLocateByKey(a, 0, &one);
    dsdmTransactionBegin(FALSE, a);
    valueSet(a, 11);
    dsdmRecordRelease(a);
    EXPECT_EQ(valueByKey(b, 1), 11u);
    dsdmDatasetClose(a);
    dsdmDatasetClose(b);
}

// Deleting a closed dataset waits for a commit. A caller that itself keeps
// the commit off is refused at once; a record another thread keeps
// write-locked makes the wait end after GlobalTimeout.
TEST_F(DsdmShort, DeletingAClosedDatasetNeverWaitsForEver) {
    numberDatasetCreate(u"Busy");
    numberDatasetCreate(u"Gone");
    __dsdmDatasetHandle h = dsdmDatasetOpen(u"Busy", TRUE, 512);
    numberRecordNew(h, 1, 10);
    uint32_t one = 1;
    dsdmRecordLocateByKey(h, 0, &one);
    dsdmTransactionBegin(FALSE, h);
    // First way to keep the commit off: this thread holds a write lock itself. The open session
    // below is the second. Waiting could never end in either case, hence the immediate refusal.
    EXPECT_EQ(thrownBy([] { dsdmDatasetDelete(u"Gone", TRUE); }), dsdmErrorHandle);
    dsdmRecordRelease(h);
    dsdmTransactionSessionBegin();
    EXPECT_EQ(thrownBy([] { dsdmDatasetDelete(u"Gone", TRUE); }), dsdmErrorHandle);
    dsdmTransactionSessionEnd();

    std::atomic<bool> locked{false}, done{false};
    std::thread other([&] {
        // The thread works through a handle of its own, since the lock state belongs to the handle
        // and h stays with the main thread.
        __dsdmDatasetHandle o = dsdmDatasetDup(h);
        dsdmRecordLocateByKey(o, 0, &one);
        dsdmTransactionBegin(FALSE, o);
        locked = true;
        waitFor([&] { return done.load(); });
        dsdmRecordRelease(o);
        dsdmDatasetClose(o);
    });
    ASSERT_TRUE(waitFor([&] { return locked.load(); }));
    EXPECT_EQ(thrownBy([] { dsdmDatasetDelete(u"Gone", TRUE); }), kLockTimeout);
    // The delete that timed out must leave no request pending behind it.
    EXPECT_FALSE(dsdmProtectPendingGet());
    done = true;
    other.join();
    // With the other thread's lock gone, the delete that timed out before now succeeds.
    dsdmDatasetDelete(u"Gone", TRUE);
    EXPECT_FALSE(fileExists(protectedDir() + "/Gone.DSS"));
    dsdmDatasetClose(h);
}

// A shutdown that cannot make its final commit (a record stays
// write-locked) keeps the journal, so the next start undoes everything
// since the last commit, the change already written included.
TEST_F(DsdmShort, ShutdownWithoutTheFinalCommitKeepsTheJournalForTheUndo) {
    numberDatasetCreate(u"Sess");
    __dsdmDatasetHandle a = dsdmDatasetOpen(u"Sess", TRUE, 512);
    __dsdmDatasetHandle b = dsdmDatasetOpen(u"Sess", TRUE, 512);
    numberRecordNew(a, 1, 10);
    numberRecordNew(a, 2, 20);
    // The last commit of this test: records 1 and 2 hold 10 and 20, and both must read so at the
    // end.
    commitWait();

    dsdmTransactionSessionBegin();
    uint32_t one = 1, two = 2;
    dsdmRecordLocateByKey(a, 0, &one);
    dsdmTransactionBegin(FALSE, a);
    valueSet(a, 11);
    // Taken before the release, after which the handle no longer points to the buffer. It is
    // needed to see when the change has been written.
    _dsbmBufferInfo* first = a->RecordBuffer;
    dsdmRecordRelease(a);
    dsdmRecordLocateByKey(b, 0, &two);
    dsdmTransactionBegin(FALSE, b);
    valueSet(b, 21);
    // The first change reaches the file; the second record stays locked.
    ASSERT_TRUE(waitFor([&] { return !first->WriteBackRequired.load(); }));
    // Lifts one of the two things that hold back a commit. The write lock of b remains, so the
    // shutdown still cannot make one.
    dsdmTransactionSessionEnd();
    dsdmDatasetClose(a);

    stop();
    EXPECT_TRUE(fileExists(root() + "/journal/JOURNAL.DAT"));
    delete b;  // outlived the record database; only its memory is left
    start();
    a = dsdmDatasetOpen(u"Sess", TRUE, 512);
    // The value 11 had reached the file and is undone from the journal; 21 was set in a record
    // that was never released.
    EXPECT_EQ(valueByKey(a, 1), 10u);
    EXPECT_EQ(valueByKey(a, 2), 20u);
    dsdmDatasetClose(a);
}

// --- A killed process -------------------------------------------------------------------

namespace {
// Both sides must use the same name: childRunAndKill is given it along with the root directory,
// and childStart gets the directory by it.
constexpr char kCrashRoot[] = "DSDM_CRASH_ROOT";
}

// Run by the crash test in a process of its own, which it then kills.
TEST(DsdmCrashChild, DISABLED_WorkThenWaitToBeKilled) {
    // Without a root directory the process was not started by the crash test, and nothing may be
    // created.
    const std::string root = childStart(kCrashRoot);
    if (root.empty()) GTEST_SKIP();
    numberDatasetCreate(u"Crash");
    __dsdmDatasetHandle h = dsdmDatasetOpen(u"Crash", TRUE, 512);
    for (uint32_t k = 1; k <= 3; ++k) numberRecordNew(h, k, 10 * k);
    commitWait();

    // From here on nothing is committed. A change, a delete and a new record follow, so the start
    // after the kill has one of each kind to undo.
    dsdmTransactionSessionBegin();
    uint32_t one = 1, two = 2;
    dsdmRecordLocateByKey(h, 0, &one);
    dsdmTransactionBegin(FALSE, h);
    valueSet(h, 11);
    dsdmRecordRelease(h);
    dsdmRecordLocateByKey(h, 0, &two);
    dsdmRecordDelete(h);
    numberRecordNew(h, 4, 40);
    _dsdmDatasetSharedObject* shared = h->SharedDatasetArea;
    // All three changes must be in the files before the kill, or the restart would prove nothing
    // about the undo.
    ASSERT_TRUE(waitFor([&] { return !shared->DirtyBuffers && !shared->DirtyHeader; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a few more passes without a commit
    // Written last, as the sign that everything before it is done.
    krtest::writeFile(root + "/ready", "1");
    // Keeps the process alive with the session still open, so it ends by the kill and not by an
    // orderly exit. The limit stops it from staying for ever if no kill comes.
    std::this_thread::sleep_for(std::chrono::seconds(60));
}

class DsdmCrash : public DsdmTest {
protected:
    // The parent must not have the database running on the directory the child works in. The test
    // calls start() itself once the child is gone.
    bool startDatabase() override { return false; }
};

TEST_F(DsdmCrash, AKilledServiceComesBackAtItsLastCommit) {
    ASSERT_TRUE(childRunAndKill(root(), kCrashRoot, "DsdmCrashChild.*")) << "the child did not get its work done";
    // A clean shutdown leaves no journal, so its presence shows that the child was really cut off,
    // and the start below needs it.
    EXPECT_TRUE(fileExists(root() + "/journal/JOURNAL.DAT"));

    start();
    __dsdmDatasetHandle h = dsdmDatasetOpen(u"Crash", TRUE, 512);
    // The count alone proves little: with record 2 deleted and record 4 added it was 3 before the
    // undo as well. The checks by key tell the two states apart.
    EXPECT_EQ(dsdmRecordCountGet(h), 3u);
    EXPECT_EQ(valueByKey(h, 1), 10u);
    EXPECT_EQ(valueByKey(h, 2), 20u);
    EXPECT_EQ(valueByKey(h, 3), 30u);
    uint32_t four = 4;
    EXPECT_FALSE(dsdmRecordKeyExists(h, 0, &four));
    // The record database goes on from there.
    numberRecordNew(h, 4, 44);
    // Key 4 is free again after the undo, so the new record is no duplicate and reads 44, not the
    // child's 40.
    EXPECT_EQ(valueByKey(h, 4), 44u);
    dsdmDatasetClose(h);
}
