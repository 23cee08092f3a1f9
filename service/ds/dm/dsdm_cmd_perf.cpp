// "ds/PerfTest": timed runs of one dataset manager operation over the
// records of a scratch dataset "PERF".
#include <algorithm>
#include <string>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pidt.h"
#include "base/pi/pie.h"
#include "platform/text/krfmt.h"
#include "service/ds/dm/dsdm_cmd_internal.h"

namespace dsdmcmd {

namespace {

// Measures one dataset manager operation by running a routine over record indexes, first untimed
// to prepare the data and then timed for a number of runs. The command checks its arguments,
// creates and opens the dataset, and calls the chosen routine through a table with phase 0 for
// each record and then phase 1. The routines share one open handle and its current record, so the
// order of their calls matters. They add to a common set of counters, from which the totals and
// rates are printed.
struct Counters {
    uint32_t records = 0;
    uint32_t packages = 0;
};

// Holds the settings of one test, unchanged while it runs. Despite its name, maxPackages is the
// exact number of packages that packagesAdd adds per call. A keyType of 0 means text keys, any
// other value UINT32 keys.
struct Test {
    __dsdmDatasetHandle h;
    uint32_t maxPackages;
    uint32_t packageSize;
    uint32_t keyCount;
    uint16_t keyType;
};

// The key values of one record: every key gets the same value.
struct Keys {
    std::u16string text;
    uint32_t number = 0;
    const void* list[dsdmMaxKeys + 1] = {};
    // The list entries point into this object's own text and number, so it must outlive the call
    // that gets the list and must not be copied. Index 12 gives the text KEY12 and the number 12.
    // Entries from keyCount on stay null.
    Keys(const Test& t, uint64_t index) {
        text = kr::format(u"KEY%I64u", index);
        number = uint32_t(index);
        const void* value = t.keyType == 0 ? static_cast<const void*>(text.c_str()) : &number;
        for (uint32_t k = 0; k < t.keyCount; ++k) list[k] = value;
    }
};

// Leaves the new record current and write locked; the callers release it, or go on to add packages
// to it first.
void recordNew(const Test& t, uint64_t index) {
    Keys keys(t, index);
    dsdmRecordNewArray(t.h, t.keyCount, keys.list);
}

void packagesAdd(const Test& t, Counters* c, bool prepend) {
    for (uint32_t i = 0; i < t.maxPackages; ++i) {
        // When prepending, the first package is looked up again for each add, because the package
        // just added has become the first. An empty record yields null, which appends, so the
        // first add works either way.
        dsdmPackageAdd(t.h, prepend ? dsdmPackageDataPtrGet(t.h) : nullptr, dsdmPackageHistoricalJob,
                       t.packageSize);
        if (c) ++c->packages;
    }
}

// The record of index j: the first for j = 0, else the one after the
// current record.
bool locateIndex(const Test& t, uint32_t j) {
    // Index 0 starts a new pass, so the record still held from the previous pass is released
    // first. Later indexes depend on the current record that the preceding call left behind, which
    // is why the routines using this function do not release it.
    if (j == 0) {
        dsdmRecordRelease(t.h);
        return dsdmRecordLocateFirst(t.h);
    }
    return dsdmRecordLocateNext(t.h);
}

// Phase 0 of most tests: one record with the keys of j, released.
void prepareRecord(const Test& t, uint32_t j) {
    recordNew(t, j);
    dsdmRecordRelease(t.h);
}

void preparePackages(const Test& t, uint32_t j) {
    // Packages can be added only while the new record is write locked, so the release comes last.
    // The null counters keep this work out of the results.
    recordNew(t, j);
    packagesAdd(t, nullptr, false);
    dsdmRecordRelease(t.h);
}

// A routine gets the run's running index besides j: the records that
// RecordNew creates in later runs need keys of their own.
typedef bool (*Routine)(const Test& t, uint32_t j, uint64_t running, int phase, Counters* c);

bool testRecordNew(const Test& t, uint32_t, uint64_t running, int phase, Counters* c) {
    if (phase == 0) return true;
    // The running index keeps the keys distinct over all runs: with 100 records, index 5 of the
    // third run is 2 * 100 + 5 = 205. Nothing needs preparing, as creating records is what is
    // timed.
    recordNew(t, running);
    dsdmRecordRelease(t.h);
    ++c->records;
    return true;
}

bool testLocateByKey(const Test& t, uint32_t j, uint64_t, int phase, Counters* c) {
    if (phase == 0) return prepareRecord(t, j), true;
    // Without keys there is nothing to search by; false ends the whole test at its first timed
    // call, with no records counted.
    if (t.keyCount == 0) return false;
    // Built from j, not from the running index, so that every run looks up the keys that the
    // preparation created.
    Keys keys(t, j);
    dsdmRecordLocateByKey(t.h, 0, keys.list[0]);
    dsdmRecordRelease(t.h);
    ++c->records;
    return true;
}

bool testLocateByNumber(const Test& t, uint32_t j, uint64_t, int phase, Counters* c) {
    if (phase == 0) return prepareRecord(t, j), true;
    dsdmRecordLocateByRecordNumber(t.h, j);
    dsdmRecordRelease(t.h);
    ++c->records;
    return true;
}

bool testRecordDelete(const Test& t, uint32_t j, uint64_t, int phase, Counters* c) {
    if (phase == 0) return prepareRecord(t, j), true;
    bool found = false;
    // A locate that raises an error is caught here and becomes false, which ends the test normally
    // instead of failing the command. The flag is set only after the locate has returned.
    TRY {
        dsdmRecordLocateByRecordNumber(t.h, j + 1);
        found = true;
    }
    CATCH {}
    END
    if (!found) return false;
    dsdmRecordDelete(t.h);
    ++c->records;
    return true;
}

bool packageAdd(const Test& t, uint32_t j, int phase, Counters* c, bool prepend) {
    if (phase == 0) return prepareRecord(t, j), true;
    if (!locateIndex(t, j)) return false;
    // The locate leaves the record read locked, and adding packages needs a write lock. Packages
    // pile up over the runs: with 4 packages per call, a record holds 12 after the third run.
    dsdmTransactionBegin(TRUE, t.h);
    packagesAdd(t, c, prepend);
    ++c->records;
    return true;
}
bool testAppend(const Test& t, uint32_t j, uint64_t, int phase, Counters* c) { return packageAdd(t, j, phase, c, false); }
bool testPrepend(const Test& t, uint32_t j, uint64_t, int phase, Counters* c) { return packageAdd(t, j, phase, c, true); }

bool testScan(const Test& t, uint32_t j, uint64_t, int phase, Counters* c) {
    if (phase == 0) return preparePackages(t, j), true;
    if (!locateIndex(t, j)) return false;
    // Reading needs no write lock, so there is no transaction here. A record without packages ends
    // the loop at once but still counts as a record.
    for (void* p = dsdmPackageDataPtrGet(t.h); p; p = dsdmPackageDataPtrGetNext(p)) ++c->packages;
    ++c->records;
    return true;
}

bool testPackageDelete(const Test& t, uint32_t j, uint64_t, int phase, Counters* c) {
    if (phase == 0) return preparePackages(t, j), true;
    if (!locateIndex(t, j)) return false;
    dsdmTransactionBegin(TRUE, t.h);
    // Asks for the first package again after each delete, since the pointer just used is no longer
    // valid. The first run empties the records, so later runs add to the record count but find no
    // packages.
    for (void* p = dsdmPackageDataPtrGet(t.h); p; p = dsdmPackageDataPtrGet(t.h)) {
        dsdmPackageDelete(t.h, p);
        ++c->packages;
    }
    ++c->records;
    return true;
}

struct Row {
    Routine routine;
    const char16_t* name;
};
// The row with the null name ends the search in cmdPerfTest, so it must stay last. Names are
// matched without regard to case, and messages print the spelling given here.
const Row tests[] = {
    {testRecordNew, u"RecordNew"},
    {testLocateByKey, u"RecordLocateByKey"},
    {testLocateByNumber, u"RecordLocateByRecordNumber"},
    {testRecordDelete, u"RecordDelete"},
    {testAppend, u"PackageAddAppend"},
    {testPrepend, u"PackageAddPrepend"},
    {testScan, u"PackageScan"},
    {testPackageDelete, u"PackageDelete"},
    {nullptr, nullptr},
};

bool sameText(const char16_t* a, const char16_t* b) {
    // Folds only the letters a to z; other characters must match exactly.
    auto up = [](char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - u'a' + u'A') : c; };
    for (; *a && *b; ++a, ++b)
        if (up(*a) != up(*b)) return false;
    // True only when both texts ended together: a name that is merely the beginning of the other
    // leaves a zero against a letter.
    return *a == *b;
}

// Bytes of the largest "KEY<n>" text with its zero, at least the usual 10.
uint16_t textKeySize(uint64_t largest) {
    // Two bytes per character: for 1000 the text KEY1000 has 7 characters, with the zero 8, which
    // makes 16 bytes. For 9 it comes to exactly 10.
    size_t bytes = 2 * (kr::format(u"KEY%I64u", largest).size() + 1);
    return uint16_t(std::max<size_t>(bytes, 10));
}

}  // namespace

CP_COMMAND(cmdPerfTest,
             u"ds/PerfTest <TestName:CHARPZ> <MaxTime:UINT32> <MaxRuns:UINT32> <MaxRecords:UINT32> "
             u"<MaxPackages:UINT32> <PackageSize:UINT32> <ClusterSize:UINT32> <KeyCount:UINT32> <KeyType:UINT16>",
             u"PerfTest: Test the performance of the dataset manager\n",
             u"Runs a specified performance test on the dataset manager, and\n",
             u"displays the results of the test on the screen.  Logging is\n", u"highly recommended.\n") {
    char16_t name[40] = {};
    uint32_t maxTime = 0, maxRuns = 0, maxRecords = 0, maxPackages = 0, packageSize = 0, clusterSize = 0,
             keyCount = 0;
    uint16_t keyType = 0;
    if (!argText(shell, u"TestName", 0, name, 40) || !argU32(shell, u"MaxTime", 0, &maxTime) ||
        !argU32(shell, u"MaxRuns", 0, &maxRuns) || !argU32(shell, u"MaxRecords", 0, &maxRecords) ||
        !argU32(shell, u"MaxPackages", 0, &maxPackages) || !argU32(shell, u"PackageSize", 0, &packageSize) ||
        !argU32(shell, u"ClusterSize", 0, &clusterSize) || !argU32(shell, u"KeyCount", 0, &keyCount) ||
        !argU16(shell, u"KeyType", 0, &keyType))
        return 0;
    const Row* row = tests;
    while (row->name && !sameText(row->name, name)) ++row;
    if (!row->name) {
        piciPrintf(screen, u"Test %s unknown\n", name);
        return 0;
    }
    // Keys fills its list up to keyCount without a check of its own, so this limit keeps it and
    // the specs array within bounds. All arguments are checked before PERF is created.
    if (keyCount > dsdmMaxKeys) {
        piciPrintf(screen, u"Too many keys specified (maximum of %d allowed)\n", dsdmMaxKeys);
        return 0;
    }
    if (!clusterSizeCheck(screen, clusterSize)) return 0;
    if (packageSize > dsdmPackageSizeLimit) {
        piciPrintf(screen, u"Package size of %d is too large (at most %d)\n", packageSize, dsdmPackageSizeLimit);
        return 0;
    }

    piciPrintf(screen, u"Preparing for test %s...\n", row->name);
    // Text keys are sized for the largest value a run can give, so that
    // every record fits its key.
    const uint64_t largest = uint64_t(maxRuns) * maxRecords;
    // Must agree with the choice in Keys, which also takes 0 as text and everything else as a
    // number.
    const dsdmKeyTypes type = keyType == 0 ? dsdmKeyCHARPZ : dsdmKeyUINT32;
    dsdmKeySpec specs[dsdmMaxKeys];
    for (dsdmKeySpec& s : specs) s = {type, type == dsdmKeyCHARPZ ? textKeySize(largest) : uint16_t(10)};
    dsdmDatasetCreate(u"PERF", TRUE, dsVersion, clusterSize, keyCount, specs);
    __dsdmDatasetHandle h = dsdmDatasetOpen(u"PERF", TRUE, dsVersion);
    const Test t{h, maxPackages, packageSize, keyCount, keyType};
    Counters c;
    pidtClock start = 0, end = 0;
    // Both phases run inside the frame, so an error in either closes the handle before it is
    // raised again. The counters and the clock are reset after the preparation. The time limit is
    // tested before each timed call, so a call under way is never cut short, and a routine that
    // returns false stops all remaining runs, not just its own.
    TRY {
        for (uint32_t j = 0; j < maxRecords; ++j) row->routine(t, j, j, 0, &c);
        piciPrintf(screen, u"Starting test %s...\n", row->name);
        c = {};
        start = pidtClockGet();
        bool go = true;
        for (uint32_t k = 0; go && k < maxRuns; ++k)
            for (uint32_t j = 0; go && j < maxRecords; ++j)
                go = pidtClock(pidtClockGet() - start) <= maxTime &&
                     row->routine(t, j, uint64_t(k) * maxRecords + j, 1, &c);
    }
    CATCH {
        // The close's own frame clears the thread's error information:
        // keep the error's for the command processor.
        uint32_t size = 0;
        void* data = nullptr;
        gseaBufferGet(nullptr, &size, &data);
        std::vector<uint8_t> saved(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
        TRY { dsdmDatasetClose(h); }
        CATCH {}
        END
        gseaBufferSet(nullptr, uint32_t(saved.size()), saved.data());
        THROW_LAST;
    }
    END
    end = pidtClockGet();
    // The clock counts hundredths of a second, and MaxTime is compared in the same unit: 500
    // allows five seconds. A test shorter than 100 ticks gives 0 seconds, and the rates are then
    // left out to avoid dividing by zero.
    const uint32_t seconds = pidtClock(end - start) / 100;
    piciPrintf(screen, u"Test %s completed in %d seconds:\n", row->name, seconds);
    piciPrintf(screen, u"          Max time=%d, Max runs=%d, Max records=%d, Max packages=%d\n", maxTime, maxRuns,
               maxRecords, maxPackages);
    piciPrintf(screen, u"          Package size=%d, Cluster size=%d, Key count=%d, Key type=%s\n", packageSize,
               clusterSize, keyCount, keyType ? u"UINT32" : u"CHARPZ");
    piciPrintf(screen, u"Results:  Total of %d records, and %d packages\n", c.records, c.packages);
    if (seconds > 0)
        piciPrintf(screen, u"          Resulting with %d records/second, and %d packages/second\n",
                   c.records / seconds, c.packages / seconds);
    dsdmDatasetClose(h);
    dsdmDatasetDelete(u"PERF", TRUE);
    return 0;
}

}  // namespace dsdmcmd
