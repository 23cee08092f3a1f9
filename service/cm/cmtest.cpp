// The cm\ console commands that build catalogs (cm\FillCatalog,
// cm\DirStructCreate, cm\SetInstanceTime), the hex dump they share with
// the catalog and the Holdfast object commands, and the registration.
#include <cstring>
#include <memory>

#include "base/cp/cp.h"
#include "base/gs/gsea.h"
#include "base/pi/pidt.h"
#include "base/pi/pit.h"
#include "platform/text/krfmt.h"
#include "service/cm/cm.h"
#include "service/cm/cmtest_internal.h"
#include "service/vm/vmop.h"

// Builds generated directories and files in a catalog from the console, reports how fast they were
// added, and restamps single instances. A build command reads its arguments, opens a catalog
// handle and resolves the root with rootOf. For each generated path it then calls cmCatalogIDGet
// and, if asked, TestData::instancesAdd inside one Transaction. The current directory path lives
// in one string that is extended and cut back with componentRemove, so each name depends on the
// state the last one left. The buffers in TestData are refilled in place and serve a whole command
// run.
void cmTestHexDump(__piciScreenHandle screen, const void* data, int32_t length) {
    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Rows hold up to eight bytes, so 11 bytes give a row of 8 and a row of 3. A zero or negative
    // length prints nothing. A short row is not padded, so its text column starts further left.
    for (int32_t at = 0; at < length; at += 8) {
        const int32_t n = std::min<int32_t>(8, length - at);
        std::u16string hex = u"\t";
        for (int32_t i = 0; i < n; ++i) {
            hex += kDigits[bytes[at + i] >> 4];
            hex += kDigits[bytes[at + i] & 0xF];
            hex += u' ';
        }
        hex += u'\t';
        // The hex half carries no newline; the row ends only with the text half printed below.
        piciPrintf(screen, u"%s", hex);
        pitDelay(1);
        std::u16string text;
        for (int32_t i = 0; i < n; ++i) {
            const uint8_t b = bytes[at + i];
            // Space (0x20) and "~" (0x7E) fall outside the range and print as dots too. Control
            // bytes such as tab or newline therefore cannot break the row layout.
            text += b >= 0x21 && b <= 0x7D ? char16_t(b) : u'.';
        }
        text += u'\n';
        piciPrintf(screen, u"%s", text);
        pitDelay(1);
    }
}

void cmTestDeinit() {}

namespace cmtest {

// The items hold raw pointers into the three vectors, so the vectors must keep their size and
// buffers for the life of the object. This is also why copying is deleted: a copy would point into
// the source's buffers.
TestData::TestData() {
    properties.assign(60, 0xAA);
    properties[0] = 1;
    security.assign(100, 0x55);
    security[0] = 2;
    location.assign(16, 0);
    persistent[0] = {cmObjectDataTypeVmProperties, uint32_t(properties.size()), properties.data()};
    persistent[1] = {cmObjectDataTypeVmSecurityData, uint32_t(security.size()), security.data()};
    // Only the pointer is stored here, so refilling location later changes what this item delivers
    // without touching the item.
    instance[0] = {cmObjectDataTypeVmStorageLocation, uint32_t(location.size()), location.data()};
}

// The order matters: the first call passes cmStampLatest, the two later ones pass the fixed time
// t, and only the second carries the persistent items. All three share one location buffer, which
// has to be refilled before each call.
void TestData::instancesAdd(__cmHandle handle, __cmCatalogID id, bool container) {
    const uint32_t t = uint32_t(pidtTimeGet(nullptr));
    // Assigning 16 bytes to a 16-byte vector reuses its buffer, so instance[0] stays valid. Type 1
    // with timeAt 2 gives 01 00, four time bytes, then ten fill bytes; type 3 with timeAt 1 gives
    // 03, four time bytes, then eleven fill bytes.
    auto locationFill = [&](uint8_t fill, uint8_t type, std::size_t timeAt) {
        location.assign(16, fill);
        location[0] = type;
        if (timeAt == 2) location[1] = 0;
        std::memcpy(location.data() + timeAt, &t, 4);
    };
    // The distinct fill bytes 0xCC, 0xDD and 0xEE let a hex dump show which of the three calls
    // wrote a location.
    locationFill(0xCC, 1, 2);
    cmObjectInstanceAdd(handle, id.CatalogNumber, id.RecordNumber, cmStampLatest, container, nullptr, instance, FALSE);
    locationFill(0xDD, 2, 2);
    // Bytes 1 to 4 take the time, leaving the leading byte set by the constructor intact. The
    // persistent data thus differs between runs at different times.
    std::memcpy(properties.data() + 1, &t, 4);
    std::memcpy(security.data() + 1, &t, 4);
    cmObjectInstanceAdd(handle, id.CatalogNumber, id.RecordNumber, t, container, persistent, instance, FALSE);
    locationFill(0xEE, 3, 1);
    cmObjectInstanceAdd(handle, id.CatalogNumber, id.RecordNumber, t, container, nullptr, instance, FALSE);
}

Transaction::Transaction() : token_(cmCatalogTransactionBegin()) {}
// Ending in the destructor ties the transaction to a block. Callers declare it after the handle,
// so it ends before the handle is closed.
Transaction::~Transaction() { cmCatalogTransactionEnd(token_); }

HandleHold::HandleHold() : h(cmCatalogHandleOpen()) {}
// Copying is deleted in the class, so one holder closes the handle once.
HandleHold::~HandleHold() { cmCatalogHandleClose(h); }

PathHold::~PathHold() {
    // A holder that never received a path is left alone.
    if (p) sfspStorePathFree(p);
}

// The buffer size includes the terminator. Without a fallback, a missing argument and an empty one
// both return an empty string; only the given flag tells them apart.
std::u16string argText(__cpHandle shell, const char16_t* name, uint32_t capacity, const char16_t* fallback,
                       bool* given) {
    std::u16string buffer(capacity, u'\0');
    const bool ok = __cpasArgVGetCHARPZ(shell, name, 0, buffer.data(), capacity, KR_WFILE, __LINE__) != FALSE;
    if (given) *given = ok;
    if (!ok) return fallback ? std::u16string(fallback) : std::u16string();
    // Cuts the buffer back to the text before the first NUL. Otherwise the string would keep
    // capacity characters, and comparisons and joins would see the padding.
    buffer.resize(std::char_traits<char16_t>::length(buffer.c_str()));
    return buffer;
}

// The fallback applies only when the argument cannot be read. An explicit 0 is returned as 0,
// which is how AddData 0 switches the data off.
uint32_t argNumber(__cpHandle shell, const char16_t* name, uint32_t fallback) {
    uint32_t v = 0;
    return __cpasArgVGetUINT32(shell, name, 0, &v, KR_WFILE, __LINE__) ? v : fallback;
}

// Works in two steps: the store path is mapped to a volume id and a path within it, then that path
// is looked up or created under the volume. Errors are not caught here, so both callers run it
// inside their TRY block.
__cmCatalogID rootOf(__cmHandle handle, const std::u16string& rootPath, bool create) {
    PathHold sp{sfspStorePathCreate(NTSystemRooted, rootPath.c_str(), nullptr, nullptr)};
    __cmCatalogID volume;
    PathHold cp{vmopPathToCatalogPath(nullptr, sp.p, create ? FALSE : TRUE, &volume)};
    return cmCatalogIDGet(handle, volume, cp.p->Name, create ? cmIDGetTypeCreateDataset : cmIDGetTypeExistingObject);
}

}  // namespace cmtest

using namespace cmtest;

namespace {

// "D0\D1" becomes "D0", and "D0" becomes empty because it has no separator. An empty path stays
// empty.
void componentRemove(std::u16string& p) {
    const std::size_t at = p.rfind(u'\\');
    p = at == std::u16string::npos ? std::u16string() : p.substr(0, at);
}

// The fill is 250 characters, built once on first use.
std::u16string padded(std::u16string name, uint32_t length) {
    static const std::u16string kFill = [] {
        std::u16string f;
        for (int i = 0; i < 25; ++i) f += u"0123456789";
        return f;
    }();
    // "D5" with length 6 becomes "D50123". A name already long enough is returned whole, never
    // cut, and at most 250 characters are added.
    if (name.size() < length) name += kFill.substr(0, std::min<std::size_t>(length - name.size(), kFill.size()));
    return name;
}

CP_COMMAND(cmdFillCatalog,
           u"cm\\FillCatalog <NumberOfObjects:UINT32> [<AddData:UINT32>] [<RootPath:CHARPZ>] [<FilesPerDir:UINT32>] "
           u"[<Dirwidth:UINT32>] [<ElementLength:UINT32>]",
           u"FillCatalog: Fills the catalog with the number of objects requested\n",
           u"This function will fill the Catalog with a configurable\n", u"number of objects.\n\n",
           u"NumberOfObjects - The total number of objects to create\n",
           u"AddData - [0 | 1] - adds instance data (default is to add)\n",
           u"RootPath - System rooted path name to add objects to (default \\\\cmtestfill\\c:\n",
           u"FilesPerDir - The max # of files to put in each directory (default 100)\n",
           u"Dirwidth - The max # of directories to create in each directory (default 10)\n",
           u"ElementLength - The number of characters each element in the path should be\n") {
    uint32_t count = 0;
    // Only this argument is required; without it the command ends before a catalog is opened.
    if (!cpArgGetUINT32(shell, u"NumberOfObjects", &count)) return 0;
    const uint32_t addData = argNumber(shell, u"AddData", 1);
    const std::u16string rootPath = argText(shell, u"RootPath", 2048, u"\\\\cmTestFill\\c:");
    const uint32_t filesPerDir = argNumber(shell, u"FilesPerDir", 100);
    const uint32_t dirWidth = argNumber(shell, u"Dirwidth", 10);
    const uint32_t elementLength = argNumber(shell, u"ElementLength", 0);
    // The root gets its own transaction, which ends before the loop starts, and the clock is read
    // after that, so the root is not part of the measured time. The rate divides only when the two
    // times differ, which avoids a division by zero within one second.
    TRY {
        TestData data;
        HandleHold handle;
        __cmCatalogID root;
        {
            Transaction t;
            root = rootOf(handle.h, rootPath, true);
            if (addData) data.instancesAdd(handle.h, root, true);
        }
        std::u16string p;
        const pidtTime start = pidtTimeGet(nullptr);
        uint32_t counter = 0;
        for (uint32_t j = 0; j < count; ++j) {
            // Each object with its instances commits as one.
            Transaction t;
            // A directory starts at every multiple of FilesPerDir, in the same transaction as the
            // first file placed in it. With FilesPerDir 0 the first test also keeps the modulo
            // from dividing by zero.
            if (filesPerDir == 0 || j % filesPerDir == 0) {
                const std::u16string name = padded(kr::format(u"D%d", j), elementLength);
                // While the counter stays below Dirwidth, the last component is dropped and the
                // new directory becomes a sibling; otherwise it nests in the current one. With the
                // defaults, D0 to D800 are siblings, object 900 makes D800\D900, and D1000 then
                // joins D900. A Dirwidth of 0 or 1 nests each new directory in the one before.
                if (++counter < dirWidth)
                    componentRemove(p);
                else
                    counter = 0;
                p = p.empty() ? name : p + u"\\" + name;
                const __cmCatalogID dir = cmCatalogIDGet(handle.h, root, p.c_str(), cmIDGetTypeCreateContainer);
                if (addData) data.instancesAdd(handle.h, dir, true);
            }
            // With FilesPerDir 0 each pass has already made a directory, so no file is added and
            // the count means directories.
            if (filesPerDir != 0) {
                const std::u16string name = padded(kr::format(u"%d", j), elementLength);
                const std::u16string file = p.empty() ? name : p + u"\\" + name;
                const __cmCatalogID id = cmCatalogIDGet(handle.h, root, file.c_str(), cmIDGetTypeCreateObject);
                if (addData) data.instancesAdd(handle.h, id, false);
            }
        }
        const pidtTime end = pidtTimeGet(nullptr);
        if (end == start)
            piciPrintf(screen, u"FillCatalog: Objects added in less then 1 Sec. = %d\n", count);
        else
            piciPrintf(screen, u"FillCatalog: Objects added per second = %d\n", count / uint32_t(end - start));
    } CATCH {
        gseaErrorStringPrint(u"TESTcmFillCatalog", CATCH_CODE, nullptr, screen);
    } END
    return 0;
}

// The state of one cm\DirStructCreate run. The string p holds the directory being filled and must
// be the same before and after a chain call.
struct DirStruct {
    __piciScreenHandle screen;
    __cmHandle handle;
    __cmCatalogID root;
    TestData* data;
    uint32_t objPerDir, objPerStatus;
    bool addData, standard;
    std::u16string format;
    std::u16string p;
    uint32_t counter = 0;
    // Clock value at the last status line; the command sets it to the start time before the first
    // chain.
    pidtClock interval = 0;

    // Reads the clock for each name. With NameLength 8 the format is "%08.08x", a hexadecimal
    // number padded with zeros to eight digits.
    std::u16string generated() const { return kr::format(format, pidtClockGet()); }

    void count() {
        ++counter;
        // Testing for 0 first turns the status off and guards the modulo.
        if (objPerStatus == 0 || counter % objPerStatus != 0) return;
        const pidtClock now = pidtClockGet();
        // A clock step is counted as 10 milliseconds, here and in the final report.
        const uint32_t ms = (now - interval) * 10;
        // Seconds are cut to whole numbers and raised to at least 1 so the division is defined.
        // 1000 objects in 250 steps give 2500 ms, 2 seconds and a printed rate of 500.
        piciPrintf(screen, u"Objects per second %d (%d Milliseconds)\n", objPerStatus / std::max<uint32_t>(ms / 1000, 1),
                   ms);
        interval = now;
    }

    // Makes one directory, recurses for the levels below it, then adds its own files, so the
    // deepest directory is filled first. Recursion goes as deep as DirDepth.
    void chain(uint32_t n, uint32_t level) {
        // Chain 3 at level 2 is named "00030002". Level counts down, so the top directory has the
        // highest level number.
        const std::u16string name = standard ? kr::format(u"%04.04d%04.04d", n, level) : generated();
        p = p.empty() ? name : p + u"\\" + name;
        {
            Transaction t;
            const __cmCatalogID dir = cmCatalogIDGet(handle, root, p.c_str(), cmIDGetTypeCreateContainer);
            if (addData) data->instancesAdd(handle, dir, true);
        }
        count();
        // Levels 0 and 1 both stop here, which is why depth 0 still yields a directory.
        if (level > 1) chain(n, level - 1);
        for (uint32_t k = objPerDir; k >= 1; --k) {
            const std::u16string file = p + u"\\" + (standard ? kr::format(u"%d", k) : generated());
            {
                Transaction t;
                const __cmCatalogID id = cmCatalogIDGet(handle, root, file.c_str(), cmIDGetTypeCreateObject);
                if (addData) data->instancesAdd(handle, id, false);
            }
            count();
        }
        // Restores p for the caller, whose files are created after this call returns and must land
        // in its own directory.
        componentRemove(p);
    }
};

CP_COMMAND(cmdDirStructCreate,
           u"cm\\DirStructCreate <RootPath:CHARPZ> <DirWidth:UINT32> <DirDepth:UINT32> <ObjPerDir:UINT32> "
           u"<ObjPerStatus:UINT32> <AddData:UINT32> <StandardNames:BOOLEAN> [<NameLength:UINT32>]",
           u"DirStructCreate: Create a directory structure in the catalog\n",
           u"Create a directory structure in the catalog using the following parameters\n",
           u"\nRootPath: Root of this catalog (eg \\\\System\\C:)\n", u"DirWidth: Number of directories off this RootPath\n",
           u"DirDepth: Number of directories in each top level directory\n",
           u"ObjPerDir: Number of files in each directory\n",
           u"ObjPerStatus: Number of objects to give status after (0xFFFFFFFF for only ending status)\n",
           u"AddData: 1 to add Instance marks, 0 not to\n",
           u"StandardNames: 1 to using standard naming, 0 to supply name length\n",
           u"NameLength: If StandardNames is 0, the length of each object name\n",
           u"\nThe resulting directory structure is a DirWidth by DirDepth tree\n") {
    bool given = false;
    // The root is cut to 27 characters.
    const std::u16string rootPath = argText(shell, u"RootPath", 28, nullptr, &given);
    uint32_t width = 0, depth = 0, perDir = 0, perStatus = 0, addData = 0, nameLength = 0;
    BOOLEAN standard = FALSE;
    if (!given || !cpArgGetUINT32(shell, u"DirWidth", &width) || !cpArgGetUINT32(shell, u"DirDepth", &depth) ||
        !cpArgGetUINT32(shell, u"ObjPerDir", &perDir) || !cpArgGetUINT32(shell, u"ObjPerStatus", &perStatus) ||
        !cpArgGetUINT32(shell, u"AddData", &addData) || !cpArgGetBOOLEAN(shell, u"StandardNames", &standard))
        return 0;
    std::u16string format;
    if (cpArgGetUINT32(shell, u"NameLength", &nameLength)) {
        // The length is checked whenever it is given, even with StandardNames on, where the
        // resulting format is not used.
        if (nameLength == 0 || nameLength > 260) {
            piciPrintf(screen, u"NameLength must be between 1 and 260\n");
            return 0;
        }
        // The doubled percent sign survives as one, so 12 produces the format "%012.012x".
        format = kr::format(u"%%0%d.0%dx", nameLength, nameLength);
    } else if (!standard) {
        piciPrintf(screen, u"When not using StandardNames you must supply a NameLenth parameter\n");
        return 0;
    }
    // Starts as null so that the close after the TRY block runs only if the open succeeded.
    __cmHandle handle = nullptr;
    // Only the low byte of AddData counts, so 256 means no data. The totals come from the
    // arguments, not from the running counter: DirWidth 2, DirDepth 3 and ObjPerDir 4 report 6
    // directories and 24 files. The rate line is left out below one whole second because it would
    // divide by zero.
    TRY {
        TestData data;
        handle = cmCatalogHandleOpen();
        DirStruct d{screen, handle, rootOf(handle, rootPath, true), &data, perDir, perStatus,
                    (addData & 0xFF) != 0, standard != FALSE, format, u"", 0, 0};
        const pidtClock start = pidtClockGet();
        d.interval = start;
        for (uint32_t n = width; n >= 1; --n) d.chain(n, depth == 0 ? 0 : depth);
        const uint32_t dirs = std::max<uint32_t>(depth, 1) * width, files = dirs * perDir;
        const uint32_t ms = (pidtClockGet() - start) * 10;
        piciPrintf(screen, u"Created %d Directories\n", dirs);
        piciPrintf(screen, u"Created %d Files\n", files);
        piciPrintf(screen, u"Elapsed Time: %d Seconds (%d Milliseconds)\n", ms / 1000, ms);
        if (ms / 1000 != 0)
            piciPrintf(screen, u"Objects (Directories AND Files) added per second = %d\n", (dirs + files) / (ms / 1000));
    } CATCH {
        gseaErrorStringPrint(u"TESTcmFillCatalog", CATCH_CODE, nullptr, screen);
    } END
    if (handle) cmCatalogHandleClose(handle);
    return 0;
}

CP_COMMAND(cmdSetInstanceTime,
           u"cm\\SetInstanceTime <CatalogNumber:UINT32> <RecordNumber:UINT32> <Time:UINT32> <NewTime:UINT32>",
           u"SetInstanceTime: Sets a new time for an object instance.\n",
           u"SetInstanceTime: Sets a new time for an object instance.  The time\n",
           u"\tmust be for an existing instance and the new time must be greater\n",
           u"\tthan the previous instance and less than any subsequent instance.\n", u"\n") {
    uint32_t n = 0, r = 0, time = 0, newTime = 0;
    if (!cpArgGetUINT32(shell, u"CatalogNumber", &n) || !cpArgGetUINT32(shell, u"RecordNumber", &r) ||
        !cpArgGetUINT32(shell, u"Time", &time) || !cpArgGetUINT32(shell, u"NewTime", &newTime))
        return 0;
    // The times are passed on without a check here, and there is no TRY block, so an error leaves
    // the command while the holder closes the handle.
    HandleHold handle;
    cmObjectInstanceStampSet(handle.h, n, r, time, newTime);
    return 0;
}

}  // namespace

// Four of the commands are defined in the cmtest namespace and reach this list through the shared
// header. A new command needs a call here besides its definition.
void cmCommandRegister() {
    cpCommandRegister(cmdFillCatalog);
    cpCommandRegister(cmdDir);
    cpCommandRegister(cmdValidateObjectDS);
    cpCommandRegister(cmdDirStructCreate);
    cpCommandRegister(cmdReadDSObject);
    cpCommandRegister(cmdCatalogDump);
    cpCommandRegister(cmdSetInstanceTime);
}
