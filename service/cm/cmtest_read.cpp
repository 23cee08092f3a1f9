// The cm\ console commands that read catalogs: cm\Dir, cm\ValidateObjectDS,
// cm\ReadDSObject and cm\CatalogDump.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>

#include "base/gs/gsea.h"
#include "base/krle.h"
#include "base/pi/pidt.h"
#include "base/pi/pit.h"
#include "platform/fs/krfs.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"
#include "service/cm/cmtest_internal.h"
#include "service/ds/dm/dsdm.h"
#include "service/vm/vmop.h"

using kr::le::get16;
using kr::le::get32;
using namespace cmtest;

namespace {

// Converts one code unit at a time, so the length and all positions stay the same. Comparisons
// that ignore case pass both sides through it.
std::u16string upper(std::u16string_view text) {
    std::u16string out(text);
    for (char16_t& c : out) c = kr::u16upper(c);
    return out;
}

// A qualification of one rule, the volume-rooted rest of `path` with "\*"
// and its subfolders; null when the path names no more than a server.
struct Qualification {
    // Null stands for no qualification, and callers hand it to the scan as it is.
    oqQualHandle q = nullptr;
    ~Qualification() {
        if (q) oqQualHandleFree(q);
    }
    // Call it at most once per object, since q is set without freeing an earlier handle. For
    // "C:\Docs" the rule text is "C:\Docs\*".
    void make(const std::u16string& rest) {
        const std::u16string rule = rest + u"\\*";
        KRoqRule r = oqRuleCreate(rule.c_str(), oqRuleSubdirectories);
        KRoqRuleArrayStruct array{1, {r}};
        KRoqRuleArrayStruct* arrays[] = {&array};
        KRoqRulesetStruct set{0, 1, nullptr, arrays};
        // The rule is needed only while the handle is being created, so it is freed on both ways
        // out. A failure leaves q null and is passed on to the caller.
        TRY {
            q = oqQualHandleCreate(&set, FALSE);
        } CATCH {
            pimFree(r);
            THROW_LAST;
        } END
        pimFree(r);
    }
};

// Keeps an object open for one pass of a scan loop, so that a continue in the middle of the loop
// still closes it.
class ObjectHold {
public:
    ObjectHold(__cmHandle h, __cmCatalogID id) : o_(cmObjectOpen(h, id.CatalogNumber, id.RecordNumber, FALSE)) {}
    ~ObjectHold() { cmObjectClose(o_); }
    ObjectHold(const ObjectHold&) = delete;
    ObjectHold& operator=(const ObjectHold&) = delete;
    __cmObjectHandle get() const { return o_; }

private:
    __cmObjectHandle o_;
};

// Starts empty so it can be declared before the scan is opened. Declare it after the HandleHold:
// destruction runs in reverse, and the scan is then closed before its catalog handle.
class ScanHold {
public:
    ~ScanHold() {
        if (s) cmCatalogScanClose(s);
    }
    __cmCatalogScanHandle s = nullptr;
};

// Whether the object has any instance mark at all.
bool hasInstances(__cmObjectHandle o) {
    // The stamp goes in as cmStampLatest and is replaced by a real time when an instance is
    // selected. If it comes back unchanged, the object has none.
    cmInstanceStamp stamp = cmStampLatest;
    BOOLEAN c = FALSE, d = FALSE;
    cmObjectInstanceSelect(o, &stamp, TRUE, &c, &d);
    return stamp != cmStampLatest;
}

}  // namespace

namespace cmtest {

// Maps the path to a volume and a catalog id, scans from there, and selects the instance of each
// object as of ViewTime. Failures to find the path end the command without a summary; errors
// during the scan are printed and the totals so far still follow.
CP_COMMAND(cmdDir,
           u"cm\\Dir <Path:CHARPZ> [<Options:UINT32>] [<ViewTime:UINT32>] [<SearchFor:CHARPZ>] [<QualString:CHARPZ>] "
           u"[<CancelAfter:UINT32>]",
           u"Dir: Provides a directory listing from the catalog (using only CM)\n",
           u"This function will show the files in the passed in directory based on the\n",
           u"data in the catalog.  The optional flags parameter is defined as one or\n",
           u"more of the following vales OR'd together:\n", u"GetContainersOnly\t\t0x00000001\n",
           u"GetNonContainersOnly\t\t0x00000002\n", u"GetSubcontainers\t\t\t0x00000100\n",
           u"GetIncludeDeleted\t\t0x00000200\n", u"sfGetAllObjects\t\t\t0x00000400\n",
           u"sfGetHiddenVolumes       0x00001000\n", u"sfGetUseContainerTime\t0x00008000\n",
           u"sfGetIgnoreParentContainers\t0x00010000\n",
           u"A flag value of 0 will return all current files and subdirs in the\n", u"specified directory.\n",
           u"ViewTime is expressed in time_t. If omitted, time is most recent\n",
           u"If supplied only paths with contain the string \"SearchFor\" are printed.\n",
           u"\t\tIf SearchFor is \"*\", no paths are printed. Use \"+\", for performance tests.\n",
           u"CancelAfter - will cancel the Scan after # of objects have been returned.\n") {
    bool given = false;
    // The buffer holds 260 characters with the terminator, so a longer path is cut to 259.
    const std::u16string path = argText(shell, u"Path", 260, nullptr, &given);
    if (!given) return 0;
    const uint32_t options = argNumber(shell, u"Options", 0);
    const uint32_t viewTime = argNumber(shell, u"ViewTime", cmStampLatest);
    bool searchGiven = false, qualGiven = false;
    const std::u16string search = argText(shell, u"SearchFor", 260, nullptr, &searchGiven);
    const std::u16string qualText = argText(shell, u"QualString", 260, nullptr, &qualGiven);
    const uint32_t cancelAfter = argNumber(shell, u"CancelAfter", 0);
    // "*" still opens each object and selects its instance, but prints no object lines. "+" only
    // steps the scan, so it measures the scan alone and leaves the container and file counts at 0.
    const bool quiet = searchGiven && search == u"*";
    const bool bare = searchGiven && search == u"+";
    std::u16string wanted;
    // The search text goes through a store path as a relative name before it is compared, so it
    // has the form that conversion gives it. It matches as a substring, ignoring case.
    if (searchGiven && !quiet && !bare) {
        PathHold s{sfspStorePathCreate(NTRelative, search.c_str(), nullptr, nullptr)};
        wanted = upper(s.p->Name);
    }
    // scanned counts what the scan returns, including objects that the search text later filters
    // out; the other three count only objects that pass the filter.
    uint32_t containers = 0, files = 0, noMarks = 0, scanned = 0;
    pidtTime start = 0, end = 0;
    // The two inner lookups record failure in a flag and return after their block has ended. Only
    // cmErrorNoInstance means that the path was not found; other codes are thrown again and reach
    // the outer handler. The scan loop has its own handler so that a cancelled scan is reported as
    // such and not as an unexpected error.
    TRY {
        Qualification q;
        if (qualGiven && qualText != u"*") q.make(qualText);
        HandleHold handle;
        PathHold sp{sfspStorePathCreate(NTSystemRooted, path.c_str(), nullptr, nullptr)};
        __cmCatalogID volume;
        PathHold cp;
        bool mapped = true;
        TRY {
            cp.p = vmopPathToCatalogPath(nullptr, sp.p, TRUE, &volume);
        } CATCH {
            mapped = false;
        } END
        if (!mapped) {
            piciPrintf(screen, u"VMOP threw: System volume name not correct? %s\n", path);
            return 0;
        }
        __cmCatalogID id;
        bool found = true;
        TRY {
            id = cmCatalogIDGet(handle.h, volume, cp.p->Name, cmIDGetTypeExistingObject);
        } CATCH {
            if (CATCH_CODE != cmErrorNoInstance) THROW_LAST;
            found = false;
        } END
        if (!found) {
            piciPrintf(screen, u"cmCatalogIDGet: Can not find the catalog path: %s\n", cp.p->Name);
            return 0;
        }
        piciPrintf(screen, u"Scanning directory %s\n", path);
        ScanHold scan;
        scan.s = cmCatalogScanOpen(handle.h, id.CatalogNumber, id.RecordNumber, q.q, viewTime, options);
        start = pidtTimeGet(nullptr);
        TRY {
            __cmCatalogID object;
            while (cmCatalogScanNext(scan.s, &object, nullptr, nullptr)) {
                // The count is raised before the comparison, so a CancelAfter of 5 cancels upon
                // the fifth object, which is still processed. The default 0 does not match, since
                // the count is already 1 at the first test.
                if (++scanned == cancelAfter) cmCatalogScanCancel(scan.s);
                if (bare) continue;
                ObjectHold o(handle.h, object);
                // The path is fetched only when it may be printed, so the quiet mode does not
                // apply the filter and skips that cost.
                if (!quiet) {
                    PathHold p{cmObjectStorePathGet(o.get(), {})};
                    // An object that does not match is left out before its instance is selected,
                    // so it appears in no count but scanned.
                    if (!wanted.empty() && upper(p.p->Name).find(wanted) == std::u16string::npos) continue;
                    piciPrintf(screen, u"\tID %d, %d - %s ", object.CatalogNumber, object.RecordNumber, p.p->Name);
                }
                // In and out: carries the requested view time in and the time of the selected
                // instance out.
                cmInstanceStamp stamp = viewTime;
                BOOLEAN container = FALSE, deleted = FALSE;
                bool selected = true;
                // With a specific ViewTime, a selection that does not throw is enough. With the
                // default, a stamp still equal to cmStampLatest is treated as no instance unless
                // hasInstances finds one. A throw here affects this object alone and the scan goes
                // on.
                TRY {
                    cmObjectInstanceSelect(o.get(), &stamp, TRUE, &container, &deleted);
                    selected = stamp != cmStampLatest || viewTime != cmStampLatest || hasInstances(o.get());
                } CATCH {
                    selected = false;
                } END
                if (!selected) {
                    // Counted only among the objects without instance marks.
                    ++noMarks;
                    if (!quiet) piciPrintf(screen, u"has no instance data... \n");
                    continue;
                }
                // Counted by the flag of the selected instance. Deleted objects are included if
                // the scan returns them.
                ++(container ? containers : files);
                if (!quiet)
                    piciPrintf(screen, u"%s %s\n", container ? u"is a Container" : u"is an Object",
                               deleted ? u" (and is Deleted)" : u"");
            }
        } CATCH {
            if (CATCH_CODE == cmErrorCanceled)
                piciPrintf(screen, u"\ncmErrorOperationCanceled Caught!\n");
            else
                gseaErrorStringPrint(u"***Unexpected error caught!: ", CATCH_CODE, nullptr, screen);
        } END
        end = pidtTimeGet(nullptr);
    } CATCH {
        gseaErrorStringPrint(u"***Unexpected error caught!: ", CATCH_CODE, nullptr, screen);
        end = pidtTimeGet(nullptr);
    } END
    piciPrintf(screen, u"\nNumber of containers: %d\n", containers);
    piciPrintf(screen, u"Number of Files: %d\n", files);
    piciPrintf(screen, u"Number of objects without instance marks: %d\n", noMarks);
    // start stays 0 when the scan was never opened, and the comparison keeps the unsigned
    // difference from wrapping. Zero seconds leads to the message without a division.
    const uint32_t seconds = start && end > start ? uint32_t(end - start) : 0;
    if (seconds > 0)
        piciPrintf(screen, u"Dir: Scanned %d Objects per Sec (Total %d seconds)\n", scanned / seconds, seconds);
    else
        piciPrintf(screen, u"Dir: Scanned %d Objects in less then 1 Sec.\n", scanned);
    return 0;
}

}  // namespace cmtest

// --- cm\ValidateObjectDS ---------------------------------------------------------------------

namespace {

// Seconds from 1 January 1970 to 1 January 1998, both UTC: 10227 days of 86400 seconds.
constexpr uint32_t k1998 = 883612800;

// Holds the totals of one catalog while check is called for each of its records. The caller, not
// check, counts the non-primary records.
struct Validation {
    __piciScreenHandle screen;
    uint32_t noData = 0, noMarks = 0, nonPrimary = 0, corrupt = 0;

    // Adds one per reported issue, so a single record can raise the total several times. Warnings
    // are printed directly and do not count.
    void issue(std::u16string_view line) {
        piciPrintf(screen, u"%s", line);
        ++corrupt;
    }

    // Expects h to be located on the record and walks its packages in stored order. Items come
    // before the instance mark they belong to, so the flags gathered since the last mark are
    // judged when the next mark arrives.
    void check(__dsdmDatasetHandle h, uint32_t record, bool first) {
        auto* p = static_cast<uint8_t*>(dsdmPackageDataPtrGet(h));
        if (!p || dsdmPackageTypeGet(p) != dsdmPackageObjectInfo) {
            issue(kr::format(u"***CM Issue*** Record %d - First package not ObjectInfo\n", record));
            return;
        }
        // The path starts 16 bytes into the ObjectInfo data. With 16 bytes or fewer the name is
        // empty, and the messages show only the record number.
        const uint32_t infoSize = dsdmPackageDataSizeGet(p);
        const std::u16string name = infoSize > 16 ? pathOf(p + 16, infoSize - 16) : std::u16string();
        // The first record describes the catalog's container: ObjectInfo, ContainerInfo and
        // nothing more. It returns here, so it is not counted among the records without data or
        // marks.
        if (first) {
            auto* next = static_cast<uint8_t*>(dsdmPackageDataPtrGetNext(p));
            if (!next || dsdmPackageTypeGet(next) != dsdmPackageContainerInfo)
                issue(kr::format(u"***CM Issue*** Record %d %s - Second package of first record not Container Info\n",
                                 record, name));
            else if (dsdmPackageDataPtrGetNext(next))
                issue(kr::format(u"***CM Issue*** Record %d %s Additional packages after Container Info in Record 1\n",
                                 record, name));
            return;
        }
        // hasData and hasMarks cover the whole record; the two instance flags cover only the items
        // since the last mark.
        bool hasData = false, hasMarks = false, instanceData = false, instanceTape = false;
        uint32_t previousTime = 0;
        // Addresses of the marks already passed, used to check the backward offsets of later
        // marks.
        std::set<const uint8_t*> marks;
        // The time and size warnings appear from volume level 2; issues are printed at any level.
        const bool loud = piciVolumeLevelGet() >= 2;
        const uint32_t now = uint32_t(pidtTimeGet(nullptr));
        for (auto* q = static_cast<uint8_t*>(dsdmPackageDataPtrGetNext(p)); q;
             q = static_cast<uint8_t*>(dsdmPackageDataPtrGetNext(q))) {
            // The size bounds the reads below: a field is read only after the package has been
            // found long enough for it.
            const uint32_t type = dsdmPackageTypeGet(q), size = dsdmPackageDataSizeGet(q);
            if (type == dsdmPackageObjectInfo) {
                issue(kr::format(u"***CM Issue*** Record %d %s - ObjectInfo package type found in middle\n", record, name));
                return;
            }
            // An item starts with a 16-bit type and a 16-bit size, and its data follows at byte 4.
            if (type == dsdmPackagePersistentObjectData || type == dsdmPackageInstanceObjectData) {
                hasData = instanceData = true;
                // A package too short to hold a type gets 0xFFFF, which fails the range test below
                // and is reported as undefined.
                const uint32_t itemType = size >= 2 ? get16(q) : 0xFFFF, itemSize = size >= 4 ? get16(q + 2) : 0;
                if (itemType > 7)
                    issue(kr::format(u"***CM Issue*** Record %d %s - Object Data type is not defined.\n", record, name));
                if (itemSize > 4000 && loud)
                    piciPrintf(screen, u"***WARNING*** Record %d %s - Object Data size is %d (too big?)\n", record, name,
                               itemSize);
                // The first data byte is the location type; 3 and 4 are the two tape types that
                // locationName lists.
                if (type == dsdmPackageInstanceObjectData && size > 4 && (q[4] == 3 || q[4] == 4)) instanceTape = true;
            } else if (type == dsdmPackageObjectInstanceMark && size >= 12) {
                hasMarks = true;
                // A mark holds the distance back to the previous mark, its time and its type bits,
                // four bytes each. A mark shorter than 12 bytes does not get here and is reported
                // as an unknown package.
                const uint32_t prev = get32(q), time = get32(q + 4), kind = get32(q + 8);
                if (loud && time < k1998)
                    piciPrintf(screen, u"***WARNING*** Record %d %s - Instance Mark time before 1 Jan 98: 0x%x\n", record,
                               name, time);
                if (loud && time > now)
                    piciPrintf(screen, u"***WARNING*** Record %d %s -Instance Mark time is in the future: 0x%x\n", record,
                               name, time);
                // Only bits 1, 2 and 4 are defined, so a value of 9 is reported because bit 8 is
                // set.
                if (kind & ~7u)
                    issue(kr::format(u"***CM Issue*** Record %d %s - Instance mark type has undefined bits set: %x\n",
                                     record, name, kind));
                // Bit 2 stands for a file and bit 4 for a directory, so 6 or 7 contradicts itself.
                if ((kind & 6) == 6)
                    issue(kr::format(
                        u"***CM Issue*** Record %d %s - Instance mark type is *both* Ordinary and Container: %x\n",
                        record, name, kind));
                // Applies from the second mark on; 0 means no earlier mark. Times must rise
                // strictly, so an equal time is an issue as well, and a later mark must point back
                // to an earlier one.
                if (previousTime) {
                    if (time <= previousTime)
                        issue(kr::format(u"***CM Issue*** Record %d %s - Illegal instance time progression %x -> %x\n",
                                         record, name, previousTime, time));
                    if (prev == 0)
                        issue(kr::format(u"***CM Issue*** Record %d %s - The Previous Instance mark offset is zero, but "
                                         u"there is a previous instance to 0x%x\n",
                                         record, name, time));
                }
                previousTime = time;
                // The offset is subtracted from the address of this mark. A mark 200 bytes into
                // the data with offset 80 needs a mark at byte 120. A first mark with an offset
                // other than 0 fails, because none has been recorded yet.
                if (prev != 0 && !marks.count(q - prev))
                    issue(kr::format(u"***CM Issue*** Record %d %s - The Previous Instance mark offset does not resolve "
                                     u"to an Instance mark. (offset = 0x0%d)\n",
                                     record, name, prev));
                // Recorded after the test, so a mark can resolve only to one that comes before it.
                marks.insert(q);
                // Bit 1 marks a deletion, which needs neither data nor a tape location.
                if (!(kind & 1)) {
                    if (!instanceData)
                        issue(kr::format(u"***VM Issue*** Record %d %s - Instance time 0x%x does not have any data.\n",
                                         record, name, time));
                    if (!instanceTape)
                        issue(kr::format(
                            u"***VM Issue*** Record %d %s - Instance time 0x%x does not have any tape locations.\n",
                            record, name, time));
                }
                // The mark closes its group of items. Without this reset, data of an older
                // instance would hide that a newer one has none.
                instanceData = instanceTape = false;
            } else {
                issue(kr::format(u"***CM Issue*** Record %d %s - Unknown package type found\n", record, name));
            }
        }
        const bool verbose = piciVolumeLevelGet() >= 3;
        // These two cases are counted but are not treated as issues; their lines appear only from
        // volume level 3.
        if (!hasData) {
            ++noData;
            if (verbose) piciPrintf(screen, u"Record %d %s - has no Object data\n", record, name);
        }
        if (!hasMarks) {
            ++noMarks;
            if (verbose) piciPrintf(screen, u"Record %d %s - has no Instance Marks\n", record, name);
        }
    }

    // Reads little-endian 16-bit characters up to a NUL or the end of the data. An odd last byte
    // is ignored: 5 bytes give at most two characters.
    static std::u16string pathOf(const uint8_t* p, uint32_t bytes) {
        std::u16string out;
        for (uint32_t i = 0; i + 1 < bytes; i += 2) {
            const char16_t c = char16_t(get16(p + i));
            if (!c) break;
            out.push_back(c);
        }
        return out;
    }
};

// Opens the dataset of one catalog, walks its records by number and passes each primary record to
// Validation::check. It prints its own errors, so a range run goes on with the next catalog.
void validateCatalog(__piciScreenHandle screen, uint32_t n) {
    piciPrintf(screen, u"Starting Catalog %d Validation...\n", n);
    const std::u16string name = cmObjectDatasetName(n);
    __dsdmDatasetHandle h = nullptr;
    // A failed open is turned into a null handle, so both kinds of failure end in the one message
    // below.
    TRY {
        h = dsdmDatasetOpen(name.c_str(), FALSE, 512);
    } CATCH {
        h = nullptr;
    } END
    if (!h) {
        piciPrintf(screen, u"***ERROR*** Could not open Catalog %s\n", name);
        return;
    }
    Validation v{screen};
    // last remains at the number of the record most recently located, so the error message can say
    // where the walk stopped.
    uint32_t last = 0, checked = 0;
    TRY {
        piciPrintf(screen, u"ValidateObjectDS: Total number of Records in the Object DS = %d\n", dsdmRecordCountGet(h));
        piciPrintf(screen, u"\t(each \".\" represents 1000 objects checked)\n");
        bool first = true;
        for (uint32_t tried = 0;;) {
            bool located = true, end = false;
            TRY {
                // A number that is no record start moves the walk on past it.
                if (tried == 0) {
                    dsdmRecordLocateByRecordNumber(h, 1);
                    tried = 1;
                } else if (!dsdmRecordLocateNextByRecordNumber(h, tried)) {
                    // False from the locate call means there is no further record, the normal end
                    // of the walk.
                    end = true;
                }
            } CATCH {
                located = false;
                const uint32_t code = CATCH_CODE;
                if (code == dsdmErrorSecondary) {
                    // A secondary record is counted and skipped.
                    ++v.nonPrimary;
                } else if (code == dsdmErrorNoRecord) {
                    // Running out of records can also arrive as an error; it ends the walk without
                    // a message.
                    end = true;
                } else if (code != dsdmErrorFreeCluster) {
                    // A free cluster is passed over without being counted. Other codes stop this
                    // catalog and lead to the message with the last record number.
                    THROW_LAST;
                }
            } END
            if (end) break;
            if (!located) {
                // If the first number could not be located, the next record found must not be held
                // to the layout of a first record.
                first = false;
                continue;
            }
            // Takes the number from the dataset rather than adding 1, because record numbers may
            // have gaps.
            tried = last = dsdmRecordNumberGet(h);
            v.check(h, last, first);
            first = false;
            // Released only after check, which reads through pointers obtained from h, and before
            // the next record is located.
            dsdmRecordRelease(h);
            if (++checked % 1000 == 0) piciPrintf(screen, u".");
        }
        piciPrintf(screen, u"\n\nObject DS summary:\n");
        piciPrintf(screen, u"\tNumber of records without Object Data = %d\n", v.noData);
        piciPrintf(screen, u"\tNumber of records without Instance Marks = %d\n", v.noMarks);
        piciPrintf(screen, u"\tNumber of Non Primary records = %d\n", v.nonPrimary);
        piciPrintf(screen, u"\tNumber of Corrupt Record = %d\n", v.corrupt);
    } CATCH {
        piciPrintf(screen, u"***ERROR*** Unexpected THROW. Last record read = %d ", last);
        piciPrintf(screen, u"\n");
    } END
    dsdmDatasetClose(h);
}

}  // namespace

namespace cmtest {

CP_COMMAND(cmdValidateObjectDS, u"cm\\ValidateObjectDS <CatalogNumber:UINT32> [<Range:UINT32>]",
           u"ValidateObjectDS: Does a varity of validation checks on the entire catalog\n",
           u"CatalogNumber is the first catalog to start with.\n",
           u"Range is the number of catalogs to check (0 = do all).\n",
           u"NOTE: No writes (corrections) are *ever* done to the Catalog\n") {
    uint32_t n = 0;
    if (!cpArgGetUINT32(shell, u"CatalogNumber", &n)) return 0;
    const uint32_t range = argNumber(shell, u"Range", 1);
    // A single catalog, the default, is not tested for existence first, so a wrong number gives
    // the open error and not silence.
    if (range == 1) {
        validateCatalog(screen, n);
        return 0;
    }
    const uint32_t high = cmCatalogNumberHighGet();
    // The sum is formed in 64 bits so a large Range cannot wrap, and is then limited to the
    // highest catalog. Catalog 5 with Range 3 ends at 7; Range 0 runs from CatalogNumber to the
    // highest.
    const uint64_t last = range == 0 ? high : std::min<uint64_t>(uint64_t(n) + range - 1, high);
    // The 64-bit counter also lets the loop end if the highest number is the largest 32-bit value.
    // Numbers without a catalog are skipped silently, and a start above the highest checks
    // nothing.
    for (uint64_t c = n; c <= last; ++c)
        if (cmCatalogExists(uint32_t(c))) validateCatalog(screen, uint32_t(c));
    return 0;
}

}  // namespace cmtest

// --- cm\ReadDSObject ---------------------------------------------------------------------------

namespace {

// Takes the first data byte of a storage location item. Type 3 gives "OnlineTape"; 5 and above
// give "UNKNOWN", which keeps the index inside the table.
const char16_t* locationName(uint8_t type) {
    static const char16_t* const kNames[] = {u"None", u"Empty", u"DiskCache", u"OnlineTape", u"OffSiteTape"};
    return type < 5 ? kNames[type] : u"UNKNOWN";
}

// Prints a record that the caller has located and will release. Damage is reported at any level,
// even at 0, where otherwise only the path line appears.
void recordPrint(__piciScreenHandle screen, __dsdmDatasetHandle h, uint32_t record, uint32_t volume) {
    piciPrintf(screen, u"Record: %d ", record);
    auto* p = static_cast<uint8_t*>(dsdmPackageDataPtrGet(h));
    if (!p || dsdmPackageTypeGet(p) != dsdmPackageObjectInfo) {
        piciPrintf(screen, u"***CORRUPT*** First package not ObjectInfo\n");
        return;
    }
    const uint32_t infoSize = dsdmPackageDataSizeGet(p);
    piciPrintf(screen, u"Path: %s ", infoSize > 16 ? Validation::pathOf(p + 16, infoSize - 16) : std::u16string());
    auto* q = static_cast<uint8_t*>(dsdmPackageDataPtrGetNext(p));
    // The ContainerInfo package is expected in record 1 only. The parent's catalog and record
    // numbers are read at bytes 4 and 8, hence the minimum of 12 bytes.
    if (record == 1) {
        if (!q || dsdmPackageTypeGet(q) != dsdmPackageContainerInfo || dsdmPackageDataSizeGet(q) < 12) {
            piciPrintf(screen, u"***CORRUPT*** Second package of first record not Container Info\n");
            return;
        }
        piciPrintf(screen, u"Parent ID = %d, %d", get32(q + 4), get32(q + 8));
        // Steps past ContainerInfo, which the loop below would report as an unknown package.
        q = static_cast<uint8_t*>(dsdmPackageDataPtrGetNext(q));
    }
    piciPrintf(screen, u"\n");
    for (; q; q = static_cast<uint8_t*>(dsdmPackageDataPtrGetNext(q))) {
        const uint32_t type = dsdmPackageTypeGet(q), size = dsdmPackageDataSizeGet(q);
        const bool item = type == dsdmPackagePersistentObjectData || type == dsdmPackageInstanceObjectData;
        if (type == dsdmPackageObjectInfo) {
            piciPrintf(screen, u"\t***CORRUPT*** ObjectInfo package type found in middle\n");
        } else if (item && size >= 4) {
            // The stated size is limited to what the package holds after its 4-byte header, so the
            // dump below stays inside it. A package of 20 bytes that claims 40 gives 16.
            const uint32_t itemType = get16(q), itemSize = std::min<uint32_t>(get16(q + 2), size - 4);
            if (volume >= 1) {
                // The location name is printed only for an instance item of the storage location
                // type with at least one data byte, because the name comes from that byte.
                if (type == dsdmPackagePersistentObjectData)
                    piciPrintf(screen, u"\tPersistent Data type %d, size %d\n", itemType, itemSize);
                else if (itemType == cmObjectDataTypeVmStorageLocation && itemSize > 0)
                    piciPrintf(screen, u"\tInstance Data type %d, VM type %s; size = %d\n", itemType,
                               locationName(q[4]), itemSize);
                else
                    piciPrintf(screen, u"\tInstance Data type %d  size = %d\n", itemType, itemSize);
            }
            // Dumps the data without the item header. A size of 0 prints nothing.
            if (volume >= 2) cmTestHexDump(screen, q + 4, int32_t(itemSize));
        } else if (type == dsdmPackageObjectInstanceMark && size >= 12) {
            if (volume >= 1) {
                // Bit 4 is tested before bit 2, and bit 1 adds the deleted note, so 5 prints as a
                // deleted directory. A value with neither prints "None!".
                const uint32_t kind = get32(q + 8);
                const pidtTime time = pidtTime(get32(q + 4));
                piciPrintf(screen, u"\tInstance Mark 0x%x, %s%s (T: %d) %s", get32(q + 4),
                           kind & 4   ? u"Directory"
                           : kind & 2 ? u"File"
                                      : u"None!",
                           kind & 1 ? u" *Deleted*" : u" ", kind, pidtCTimeGet(&time));
            }
        } else {
            piciPrintf(screen, u"\t***CORRUPT*** Unknown package type found\n");
        }
    }
}

}  // namespace

namespace cmtest {

CP_COMMAND(cmdReadDSObject,
           u"cm\\ReadDSObject <CatalogNumber:UINT32> [<RecordNumber:UINT32>] [<Range:UINT32>] [<VolumeLevel:UINT32>]",
           u"ReadDSObject: Reads one or more objects from an Object catalog\n", u"Volume level:\n",
           u"\t0 = Just print the path names\n", u"\t1 = print 1 line per instance (Default)\n",
           u"\t2 = dump instance data\n", u"\n") {
    uint32_t n = 0;
    if (!cpArgGetUINT32(shell, u"CatalogNumber", &n)) return 0;
    // With only a catalog number given, the command prints record 1 at one line per instance.
    const uint32_t record = argNumber(shell, u"RecordNumber", 1);
    const uint32_t range = argNumber(shell, u"Range", 1);
    const uint32_t volume = argNumber(shell, u"VolumeLevel", 1);
    // Null until the open succeeds, which decides whether the dataset is closed at the end.
    __dsdmDatasetHandle h = nullptr;
    uint32_t nonPrimary = 0;
    TRY {
        h = dsdmDatasetOpen(cmObjectDatasetName(n).c_str(), FALSE, 512);
        piciPrintf(screen, u"ReadDSObject: Total number of Records = %d\n", dsdmRecordCountGet(h));
        uint32_t tried = record;
        for (uint32_t step = 0; step < range; ++step) {
            // Range counts attempts, not printed records: a secondary record uses up a step
            // without output.
            bool located = true;
            TRY {
                if (step == 0) {
                    // The first step asks for exactly the given number; later steps ask for the
                    // next record after the last one tried.
                    dsdmRecordLocateByRecordNumber(h, record);
                } else if (!dsdmRecordLocateNextByRecordNumber(h, tried)) {
                    // No further record ends the loop early, so a large Range simply reads to the
                    // end.
                    break;
                }
            } CATCH {
                if (CATCH_CODE != dsdmErrorSecondary) THROW_LAST;
                ++nonPrimary;
                located = false;
            } END
            if (!located) continue;
            // The next search continues from the number actually found.
            tried = dsdmRecordNumberGet(h);
            recordPrint(screen, h, tried, volume);
            // The record is released before the next locate, once the printing no longer needs its
            // package pointers.
            dsdmRecordRelease(h);
            if (volume >= 1) {
                if (piciVolumeLevelGet() >= 2) piciPrintf(screen, u"\n");
                pitDelay(1);
            }
        }
    } CATCH {
        gseaErrorStringPrint(u"TESTcmReadDSObject: Unexpected THROW", CATCH_CODE, nullptr, screen);
    } END
    if (h) dsdmDatasetClose(h);
    // Reported after the dataset is closed, also when an error ended the loop.
    if (nonPrimary) piciPrintf(screen, u"TESTcmReadDSObject: There were 0d0%d non-primary records.\n", nonPrimary);
    return 0;
}

}  // namespace cmtest

// --- cm\CatalogDump ----------------------------------------------------------------------------

namespace {

// A dump file created for writing with mode 0600.
FILE* dumpOpen(const std::u16string& name) {
    // The caller owns the returned file and must close it. It is never null, because failure
    // throws.
    const std::string os = kr::fs::toOs(name);
    // An existing file is emptied. The mode applies only when the file is created, so an existing
    // one keeps its permissions.
    const int fd = ::open(os.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!f) {
        // Saved at once, because the close below may overwrite errno.
        const int error = errno;
        // Needed when the descriptor was opened but fdopen failed; on success the FILE owns the
        // descriptor.
        if (fd >= 0) ::close(fd);
        // The file name and the system error are attached before the throw so that they accompany
        // it.
        gseaAttachText(KRgseaFileName, name);
        gseaAttachNumber(KRgseaNTError, uint32_t(error));
        THROW(0x90000804);
    }
    return f;
}

// Writes by length, so no terminator is needed. The FILE pointer as first argument keeps these
// calls apart from the write function that unistd.h declares.
void write(FILE* f, std::u16string_view text) {
    const std::string utf8 = kr::toOs(text);
    std::fwrite(utf8.data(), 1, utf8.size(), f);
}

// One data line per instance, newest first, each with its own items: the
// object-level view would give the newest line the open segment's items
// (the object's current data) in place of its own, hiding its tape copies.
void instancesDump(FILE* data, __cmObjectHandle o, __cmCatalogID id, const std::u16string& d) {
    cmInstanceStamp stamp = cmStampLatest;
    BOOLEAN container = FALSE, deleted = FALSE;
    bool none = false;
    // An object without instances is an expected case and sets the flag; other errors go on to the
    // command's handler.
    TRY {
        cmObjectInstanceSelect(o, &stamp, FALSE, &container, &deleted);
    } CATCH {
        if (CATCH_CODE != cmErrorNoInstance) THROW_LAST;
        none = true;
    } END
    if (none) return;  // a ".Path" line only
    // The selection above supplies the first instance, so the body runs before the step. That step
    // updates the stamp and both flags for the next line and returns false when no instance is
    // left.
    do {
        // The columns must keep the order of the header line that cmdCatalogDump writes. With ";"
        // a line begins like 2;15;900000000;F;N; for a file that is not deleted.
        std::u16string line = kr::format(u"%d%s%d%s", id.CatalogNumber, d, id.RecordNumber, d);
        line += kr::format(u"%d%s", stamp, d);
        line += kr::format(container ? u"D%s" : u"F%s", d);
        line += kr::format(deleted ? u"D%s" : u"N%s", d);
        uint32_t size = 0;
        // The size is read from bytes 48 to 51 of the properties, hence the minimum of 52. Missing
        // or shorter properties, or an error in the lookup, give 0 so that the column is still
        // filled.
        bool sized = false;
        TRY {
            cmObjectDataItem item;
            cmObjectDataGet(o, cmObjectDataTypeVmProperties, &item, nullptr);
            if (item.Size >= 52) {
                size = get32(static_cast<uint8_t*>(item.DataPtr) + 48);
                sized = true;
            }
        } CATCH {
        } END
        line += sized ? kr::format(u"%d%s", size, d) : kr::format(u"0%s", d);
        // These start at 0 for each instance, so an instance without such a location prints zeros
        // and does not inherit the values of the line before.
        uint32_t cache = 0, online = 0, offsite = 0;
        cmObjectDataItem item;
        // Makes the walk start at the first item, whatever position the lookup above left.
        cmObjectDataRewind(o);
        while (cmObjectDataNext(o, &item, nullptr)) {
            // The farthest field read is two bytes at offset 12, so 14 bytes are required for all
            // location types.
            if (item.Type != cmObjectDataTypeVmStorageLocation || item.Size < 14) continue;
            const auto* b = static_cast<const uint8_t*>(item.DataPtr);
            // A cache location counts only when the 16-bit value at byte 2 is 0. Where several
            // locations share a type, the last one determines the column.
            if (b[0] == 2 && get16(b + 2) == 0) cache = get32(b + 4);
            if (b[0] == 3) online = get16(b + 12);
            if (b[0] == 4) offsite = get16(b + 12);
        }
        // The cache value is hexadecimal with a 0x prefix; the two tape values are decimal.
        line += kr::format(u"0x%x%s%d%s%d%s\n", cache, d, online, d, offsite, d);
        write(data, line);
    } while (cmObjectInstanceLatestGet(o, &stamp, &container, &deleted));
}

}  // namespace

namespace cmtest {

CP_COMMAND(cmdCatalogDump, u"cm\\CatalogDump <Dumpfile:CHARPZ> [<Path:CHARPZ>] [<Delimiter:CHARPZ>]",
           u"CatalogDump: Dump catalog entries to an ASCII, deliminated file.\n",
           u"By default, dumps every object in the catalog.\n", u"By default, deliminator is \";\"\n") {
    bool given = false;
    const std::u16string dumpFile = argText(shell, u"Dumpfile", 260, nullptr, &given);
    if (!given) return 0;
    bool pathGiven = false;
    std::u16string path = argText(shell, u"Path", 260, nullptr, &pathGiven);
    // "*" counts as no path, so the whole catalog is dumped.
    if (path == u"*") pathGiven = false;
    // The delimiter may be longer than one character, as it is inserted as a string.
    const std::u16string d = argText(shell, u"Delimiter", 260, u";");
    // Both suffixes are five characters long, so the name itself may have at most 254. The test
    // comes before a file is opened.
    if (dumpFile.size() + 5 > 259) {
        piciPrintf(screen, u"Dumpfile too long for \".Data\" and \".Path\": %s\n", dumpFile);
        return 0;
    }
    std::u16string system;
    Qualification q;
    // The path is split into a server name and the rest, because the qualification rule covers
    // only what lies below the server. This happens before the files are opened, so a bad path
    // leaves existing dumps untouched.
    if (pathGiven) {
        if (path.size() < 2 || path[0] != u'\\' || path[1] != u'\\') {
            piciPrintf(screen, u"Path must be system rooted: %s\n", path);
            return 0;
        }
        // The search starts behind the two leading backslashes. "\\SRV\C:\Docs" has its next one
        // at position 5, which gives "SRV" and "C:\Docs".
        const std::size_t at = path.find(u'\\', 2);
        system = path.substr(2, at == std::u16string::npos ? std::u16string::npos : at - 2);
        // "\\SRV" and "\\SRV\" have no rest, so no qualification is made and only the server name
        // selects.
        if (at != std::u16string::npos && at + 1 < path.size()) q.make(path.substr(at + 1));
    }
    FILE* data = dumpOpen(dumpFile + u".Data");
    FILE* paths = nullptr;
    // If the second file cannot be opened, the first is closed here, since a plain FILE pointer
    // has no holder to do it. The error then leaves the command.
    TRY {
        paths = dumpOpen(dumpFile + u".Path");
    } CATCH {
        std::fclose(data);
        THROW_LAST;
    } END
    HandleHold handle;
    // Declared outside the TRY block, after the handle, so the scan outlives the block and is
    // closed before the handle.
    ScanHold scan;
    // The scan starts at the root record and asks for all objects. The header lines are written
    // once it is open, so a failed open leaves two empty files. A later error is printed, and the
    // files keep what was written before it.
    TRY {
        scan.s = cmCatalogScanOpen(handle.h, 0, cmRootRecord, q.q, cmStampLatest, cmScanAllObjects);
        write(data, kr::format(u"Catalog%sRecord%sTime%sDirectory%sDeleted%sSize%sCache%sOnline%sOffsite\n", d, d, d, d,
                               d, d, d, d));
        write(paths, kr::format(u"Catalog%sRecord%sPath%s\n", d, d, d));
        __cmCatalogID id;
        while (cmCatalogScanNext(scan.s, &id, nullptr, nullptr)) {
            // Both holders last for one pass, so the object stays open while its instances are
            // dumped and is closed before the next one is opened.
            ObjectHold o(handle.h, id);
            PathHold p{cmObjectStorePathGet(o.get(), {})};
            const std::u16string text = p.p->Name;
            // The length is tested first because substr throws when its start lies beyond the end.
            // The comparison skips two characters and takes as many as the server name has,
            // ignoring case.
            if (!system.empty() && !(text.size() >= 2 + system.size() &&
                                     upper(text.substr(2, system.size())) == upper(system)))
                continue;
            // One line per object here and one per instance in the other file; the catalog and
            // record numbers link the two.
            write(paths, kr::format(u"%d%s%d%s%s\n", id.CatalogNumber, d, id.RecordNumber, d, text));
            instancesDump(data, o.get(), id, d);
        }
    } CATCH {
        gseaErrorStringPrint(u"CatalogDump: Unexpected THROW", CATCH_CODE, nullptr, screen);
    } END
    std::fclose(data);
    // Reached after a scan error as well, so buffered lines are flushed in both files.
    std::fclose(paths);
    return 0;
}

}  // namespace cmtest
