// The tape-library layer: binding libsdbridge.so, connecting, and the
// libraries, drives and tapes it finds.
#include <dlfcn.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "health/khlib_state.h"
#include "health/krhlth.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"

namespace {

// Finds the tape libraries of a machine through a driver library loaded at run time and keeps them
// as a tree of library, drive and tape nodes. khlibInit must come first: it loads the driver
// library, resolves its functions and connects. The first list or scan of libraries then fills the
// tree, whose nodes are owned by vectors and chained through next for callers that walk them. The
// functions share the one state object from khlibState, and khlibDeinit releases the objects,
// disconnects and unloads. Problems are queued as messages and added to the serious count.
constexpr const char16_t* kLibraryName = u"libsdbridge.so";
constexpr uint32_t kMaxChangers = 10;
// Joined names keep 79 characters of each entry.
constexpr std::size_t kNameEntry = 79;
constexpr std::size_t kDisplayName = 80;
constexpr std::size_t kTapeInfoChars = 790 / 2 - 1;

std::atomic<khlibSleepHook> gSleepHook{nullptr};

void serious() { ++khSeriousCount; }

// Makes names such as [1.0.4] Name. The driver's name may fill all 64 units without a terminator,
// hence the bounded length. The whole text is cut to 80 characters so that it fits the 81 units
// with its terminator.
void display(char16_t (&out)[81], uint32_t port, uint32_t bus, uint32_t id, const char16_t* name) {
    std::u16string text = kr::format(u"[%u.%u.%u] %s", port, bus, id, std::u16string(name, kr::u16nlen(name, 64)));
    kr::u16copy(out, kDisplayName + 1, text.substr(0, kDisplayName));
}

// Puts a semicolon between entries, not after the last. A display name of 80 characters loses its
// last one here.
void join(std::u16string& names, std::u16string_view name) {
    if (!names.empty()) names += u';';
    names += name.substr(0, kNameEntry);
}

// Reports and counts a failed reservation but stops nothing: the callers keep the object in their
// lists.
void reserveFailed() {
    khMessageAdd(u"Error: An internal error was detected while trying to reserve\nan object for testing the library.  "
                 u"Contact Korrind Systems\nTechnical Support to address the problem.\n\n");
    serious();
}

// Lists objects of a type under a parent into records of `size` bytes.
template <class Info>
bool list(uint32_t type, uint32_t parent, uint32_t capacity, std::vector<Info>& out) {
    auto& s = khlibState();
    // At least one record is allocated, so a capacity of 0 still passes a valid buffer; maxCount
    // stays 0 then.
    out.assign(std::max<uint32_t>(capacity, 1), Info{});
    NWSMSD_OBJECT_LIST l{};
    l.maxCount = capacity;
    l.objectInfoStructArray = out.data();
    uint32_t status = 0;
    if (s.api.ListObjects(s.connection, type, parent, 1, 1, &l, &status) != 0) return false;
    // The reported count may exceed the capacity, but only that many records were offered: a
    // capacity of 3 and an answer of 5 leave 3.
    out.resize(std::min(l.responseCount, capacity));
    return true;
}

// Nodes are allocated one by one, so the next and library pointers stay valid while the vectors
// grow. Names are joined in the order of the nodes, so an entry's position in driveNames is the
// index khlibDriveFind takes.
void drivesScan(khlibLibraryNode& library) {
    auto& s = khlibState();
    std::vector<NWSMSD_DEVICE_INFO> devices;
    if (!list(smsObjectDevice, library.info.objectInfo.uniqueID, library.info.numberOfDevices, devices)) {
        khlibDetermineError();
        return;
    }
    for (const auto& d : devices) {
        auto node = std::make_unique<khlibDriveNode>();
        node->info = d;
        node->library = &library;
        display(node->displayName, d.Port, d.SCSIBus, d.SCSIID, d.objectInfo.name);
        uint32_t status = 0;
        if (s.api.ReserveObject(s.connection, &node->info.objectInfo, &node->handle, &status) != 0) reserveFailed();
        join(library.driveNames, node->displayName);
        if (!library.drives.empty()) library.drives.back()->next = node.get();
        library.drives.push_back(std::move(node));
    }
}

// Only tapes marked as reserved are released, and only over a live connection. The nodes are
// destroyed, so tape pointers handed out earlier are invalid afterwards.
void tapesRelease(khlibLibraryNode& library) {
    auto& s = khlibState();
    for (auto& t : library.tapes)
        if (t->reserved && s.connected) s.api.ReleaseObject(s.connection, &t->handle);
    library.tapes.clear();
    library.tapeNames.clear();
}

// Builds the tape list anew after dropping the old one. An empty answer is tried up to ten times
// with ten seconds after each, so a library without tapes takes 100 seconds; a failed listing ends
// the scan at once.
void tapesScan(khlibLibraryNode& library) {
    auto& s = khlibState();
    tapesRelease(library);
    for (int attempt = 0; attempt < 10; ++attempt) {
        std::vector<NWSMSD_MEDIA_INFO> media;
        if (!list(smsObjectMedium, library.info.objectInfo.uniqueID, library.info.numberOfSlots, media)) {
            khlibDetermineError();
            return;
        }
        for (const auto& m : media) {
            auto node = std::make_unique<khlibTapeNode>();
            node->info = m;
            node->library = &library;
            // Element numbers are taken to start with the drives: with 2 drives, element 2 is slot
            // 1 and element 5 is slot 4.
            node->slot = m.objectInfo.location.elementNumber - library.info.numberOfDevices + 1;
            node->slotText = kr::format(u"%u", node->slot);
            uint32_t status = 0;
            if (s.api.ReserveObject(s.connection, &node->info.objectInfo, &node->handle, &status) != 0) reserveFailed();
            else node->reserved = true;
            join(library.tapeNames, node->slotText);
            if (!library.tapes.empty()) library.tapes.back()->next = node.get();
            library.tapes.push_back(std::move(node));
        }
        if (!library.tapes.empty()) return;
        khlibSleep(10);
    }
}

void librariesScan() {
    auto& s = khlibState();
    if (s.scanned || !s.connected) return;
    // Set before the listing, so a failed scan is not repeated, nor its message queued again,
    // until khlibDeinit clears the flag.
    s.scanned = true;
    std::vector<NWSMSD_CHANGER_INFO> changers;
    if (!list(smsObjectChanger, 0, kMaxChangers, changers)) {
        khlibDetermineError();
        return;
    }
    for (const auto& c : changers) {
        auto node = std::make_unique<khlibLibraryNode>();
        node->info = c;
        display(node->displayName, c.Port, c.SCSIBus, c.SCSIID, c.objectInfo.name);
        join(s.libraryNames, node->displayName);
        uint32_t status = 0;
        if (s.api.ReserveObject(s.connection, &node->info.objectInfo, &node->handle, &status) != 0) reserveFailed();
        // Needed because node is empty after the move below; the drives and tapes store this
        // address as their library.
        khlibLibraryNode* raw = node.get();
        if (!s.libraries.empty()) s.libraries.back()->next = raw;
        s.libraries.push_back(std::move(node));
        drivesScan(*raw);
        tapesScan(*raw);
    }
}

// Prefers the resolver's canonical name and falls back to the plain host name when the lookup
// fails. The result is empty when even the host name cannot be read.
std::u16string fullHostName() {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) return {};
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* list = nullptr;
    std::string name = host;
    if (getaddrinfo(host, nullptr, &hints, &list) == 0 && list) {
        if (list->ai_canonname) name = list->ai_canonname;
        freeaddrinfo(list);
    }
    return kr::fromOs(name);
}

void* openInterface() {
    // The library's own folder first, then the loader's search path.
    Dl_info self{};
    // The function's own address tells dladdr which loaded object holds it, and so which folder to
    // try first.
    if (dladdr(reinterpret_cast<void*>(&openInterface), &self) && self.dli_fname) {
        std::string path = self.dli_fname;
        auto slash = path.rfind('/');
        if (slash != std::string::npos)
            if (void* h = dlopen((path.substr(0, slash + 1) + smsLibraryName).c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
    }
    return dlopen(smsLibraryName, RTLD_NOW | RTLD_LOCAL);
}

// Stores the result, 0 included, so that repeated khlibInit calls can return it.
int fail(int result) {
    auto& s = khlibState();
    s.initResult = result;
    return result;
}

}  // namespace

khlibTestState& khlibState() {
    static khlibTestState state;
    return state;
}

void khlibSleep(uint32_t seconds) {
    if (khlibSleepHook hook = gSleepHook.load()) hook(seconds);
    else std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

void khlibDetermineError() {
    khMessageAdd(u"Error: There is a problem trying to determine if\na tape library is available.\n\n");
    serious();
}

// Joins five fields with semicolons and leaves a field empty when its part is not selected, so
// positions keep their meaning; with nothing selected the text is ;;;;. The lock is held only for
// the copy.
void khlibTapeInfoUpdate() {
    auto& s = khlibState();
    std::u16string text = kr::format(u"%s;%s;%s;%s;%s", s.currentLibrary ? s.currentLibrary->displayName : u"",
                                     s.currentDrive ? s.currentDrive->displayName : u"",
                                     s.currentTape ? s.currentTape->slotText : std::u16string(),
                                     s.currentTape ? s.currentTape->labelName : std::u16string(),
                                     s.currentTape ? s.currentTape->systemName : std::u16string());
    std::lock_guard lock(s.lock);
    kr::u16copy(s.tapeInfo, kTapeInfoChars + 1, text);
}

extern "C" {

void khlibSleepHookSet(khlibSleepHook hook) { gSleepHook.store(hook); }

// Returns 0 or 2 and does its work once until khlibDeinit. A result of 0 does not prove a
// connection, because a running service also ends the setup with 0.
int khlibInit(uint32_t flags, int level, uint8_t* found) {
    auto& s = khlibState();
    if (found) *found = 0;
    if (s.initialised) return s.initResult;
    s.initialised = true;
    uint32_t randMod = 0;
    // 0 would divide by zero in the block pattern: it counts as missing.
    s.randMod = khRegDwordGet(std::u16string(khRegRootKey) + u"\\RandModValue", randMod) == 0 && randMod ? randMod : 8;
    s.hostName = fullHostName();
    s.tapeInfo[0] = 0;

    uint32_t status = 0;
    int rc = khServiceStatusGet(u"KRSvc", status);
    // A service that does not exist is no failure; another status error is.
    if (rc != 0 && rc != khErrorServiceDoesNotExist) {
        serious();
        return fail(2);
    }
    // With the tape-library flag set, a running service ends the setup before anything is loaded.
    // Without the flag the setup goes on beside the service.
    if (rc == 0 && status == khServiceRunning && (flags & khCheckFlagTapeLibrary)) {
        if (level == khReportInformation)
            khMessageAdd(u"Warning: The Quillbank Service is currently running\non this system, so tape library "
                         u"testing cannot be performed.\n\n");
        return fail(0);
    }

    s.library = openInterface();
    if (!s.library) {
        khMessageAdd(u"Error: Could not load the required DLL %s.\nTherefore, Quillbank could not test for a tape "
                     u"library.\n\n",
                     kLibraryName);
        khMessageAdd(u"Recommendation: Run the HealthCheck utility from the\ninstallation area or the product's "
                     u"installed program files directory.\nIf this problem persists, contact Korrind Systems "
                     u"Technical Support.\n\n");
        serious();
        return fail(2);
    }
    struct Entry {
        const char* name;
        void** slot;
    };
    auto& a = s.api;
    const Entry entries[] = {
        {"NWSMSDConnectToSDI", reinterpret_cast<void**>(&a.ConnectToSDI)},
        {"NWSMSDReleaseSDI", reinterpret_cast<void**>(&a.ReleaseSDI)},
        {"NWSMSDListObjects", reinterpret_cast<void**>(&a.ListObjects)},
        {"NWSMSDReserveObject", reinterpret_cast<void**>(&a.ReserveObject)},
        {"NWSMSDReleaseObject", reinterpret_cast<void**>(&a.ReleaseObject)},
        {"NWSMSDMediaMount", reinterpret_cast<void**>(&a.MediaMount)},
        {"NWSMSDMediaDismount", reinterpret_cast<void**>(&a.MediaDismount)},
        {"NWSMSDSessionOpenForWriting", reinterpret_cast<void**>(&a.SessionOpenForWriting)},
        {"NWSMSDSessionClose", reinterpret_cast<void**>(&a.SessionClose)},
        {"NWSMSDSessionWriteData", reinterpret_cast<void**>(&a.SessionWriteData)},
        {"NWSMSDMediaLabel", reinterpret_cast<void**>(&a.MediaLabel)},
        {"NWSMSDMediaHeaderReturn", reinterpret_cast<void**>(&a.MediaHeaderReturn)},
        {"NWSMSDMediaPosition", reinterpret_cast<void**>(&a.MediaPosition)},
        {"NWSMSDMoveObject", reinterpret_cast<void**>(&a.MoveObject)},
        {"NWSMSDGetObjectInfo", reinterpret_cast<void**>(&a.GetObjectInfo)},
        {"NWSMSDWriteRawData", reinterpret_cast<void**>(&a.WriteRawData)},
        {"NWSMSDReadRawData", reinterpret_cast<void**>(&a.ReadRawData)},
        {"NWSMSDMediaDelete", reinterpret_cast<void**>(&a.MediaDelete)},
        {"NWSMListSDIs", reinterpret_cast<void**>(&a.ListSDIs)},
    };
    // All entry points are required: the first one missing unloads the library and ends the setup.
    for (const auto& e : entries) {
        *e.slot = dlsym(s.library, e.name);
        if (*e.slot) continue;
        dlclose(s.library);
        s.library = nullptr;
        khMessageAdd(u"Error: Could not find the entry point %s in DLL %s.\n\n", e.name, kLibraryName);
        serious();
        return fail(2);
    }
    NWSM_NAME_LIST* names = nullptr;
    // The tests run left to right, so the list is read only after it was returned; the connection
    // goes to the first name in it.
    if (a.ListSDIs("*", &names) != 0 || !names ||
        a.ConnectToSDI(names->name, &s.connection, khRegRootKey) != 0) {
        dlclose(s.library);
        s.library = nullptr;
        khlibDetermineError();
        return fail(2);
    }
    s.connected = true;
    if (found) *found = 1;
    return fail(0);
}

void khlibDeinit(void) {
    auto& s = khlibState();
    {
        // The lock covers just the look at running. While a test runs nothing is torn down, so the
        // call must be made again after the test has ended.
        std::lock_guard lock(s.lock);
        if (s.running) return;  // the test thread still uses the connection
    }
    // Releases from the inside out: tapes, then drives, then their library, and the connection
    // last. This calls into the driver library, so it has to come before the unloading below.
    if (s.connected) {
        for (auto& l : s.libraries) {
            tapesRelease(*l);
            for (auto& d : l->drives) s.api.ReleaseObject(s.connection, &d->handle);
            s.api.ReleaseObject(s.connection, &l->handle);
        }
        s.api.ReleaseSDI(&s.connection);
    }
    // Destroys the drive and tape nodes too, which is why the current pointers must be cleared
    // below.
    s.libraries.clear();
    s.libraryNames.clear();
    s.connected = s.scanned = s.initialised = false;
    s.currentLibrary = nullptr;
    s.currentDrive = nullptr;
    s.currentTape = nullptr;
    if (s.library) dlclose(s.library);
    s.library = nullptr;
    s.api = {};
}

// Lists the changers itself instead of using the scan, so nothing is reserved. Finding none is an
// error and returns 2 when the tape-library flag is set; without the flag the same finding is only
// a message and returns 0.
int khlibTestVerify(uint32_t flags, int level) {
    auto& s = khlibState();
    if (!s.connected) {
        khMessageAdd(u"Error: Could not find the entry point %s in DLL %s.\n\n", u"NWSMSDReadRawData", kLibraryName);
        serious();
        return 2;
    }
    std::vector<NWSMSD_CHANGER_INFO> changers;
    NWSMSD_OBJECT_LIST l{};
    changers.assign(kMaxChangers, NWSMSD_CHANGER_INFO{});
    l.maxCount = kMaxChangers;
    l.objectInfoStructArray = changers.data();
    uint32_t status = 0;
    if (s.api.ListObjects(s.connection, smsObjectChanger, 0, 1, 0, &l, &status) != 0) {
        khlibDetermineError();
        return 2;
    }
    changers.resize(std::min(l.responseCount, kMaxChangers));
    if (level == khReportInformation && !changers.empty()) {
        khMessageAdd(u"\t# Slots\tPort\tBus #\tID\tLUN\tName\n\n");
        for (const auto& c : changers)
            khMessageAdd(u"\t%d\t%d\t%d\t%d\t%d\t%s\n", c.numberOfSlots, c.Port, c.SCSIBus, c.SCSIID, c.LUN,
                         std::u16string(c.objectInfo.name, kr::u16nlen(c.objectInfo.name, 64)));
    }
    if (!changers.empty()) return 0;
    const bool needed = flags & khCheckFlagTapeLibrary;
    khMessageAdd(needed ? u"Error: There are no tape libraries configured on this system.\nThe Quillbank Backup "
                          u"Service cannot be installed unless there is\nat least one tape library present.\n\n"
                        : u"There are no tape libraries configured on this system.\nA Quillbank Backup Service cannot "
                          u"be installed unless there is\nat least one tape library present.\n\n");
    khMessageAdd(u"Recommendation: If there is a tape library connected to this system,\nit is not configured "
                 u"properly, or another product is using it.\nContact Korrind Systems Technical Support if you need "
                 u"information\nabout configuring tape libraries for Quillbank.\n\n");
    if (!needed) return 0;
    serious();
    return 2;
}

// The text belongs to the shared state, so the pointer must not be used after khlibDeinit.
const char16_t* khlibLibraryListGet(void) {
    librariesScan();
    return khlibState().libraryNames.c_str();
}

// Null asks for the first library and scans if that was not done yet; a node gives the one after
// it, and null comes back at the end.
khlibLibraryNode* khlibLibraryScan(khlibLibraryNode* library) {
    if (library) return library->next;
    librariesScan();
    auto& s = khlibState();
    return s.libraries.empty() ? nullptr : s.libraries.front().get();
}

khlibDriveNode* khlibDeviceScan(khlibLibraryNode* library, khlibDriveNode* drive) {
    if (!library) return nullptr;
    if (drive) return drive->next;
    return library->drives.empty() ? nullptr : library->drives.front().get();
}

// Unlike the drive walk, starting with null scans again: earlier tape nodes are destroyed and the
// call may wait for tapes. Passing a node only steps on.
khlibTapeNode* khlibTapeScan(khlibLibraryNode* library, khlibTapeNode* tape) {
    if (!library) return nullptr;
    if (tape) return tape->next;
    tapesScan(*library);
    return library->tapes.empty() ? nullptr : library->tapes.front().get();
}

// Counts from 0. With two libraries, index 2 runs off the list, so the output becomes null and
// khlibNotFound is returned.
int khlibLibraryFind(uint32_t index, khlibLibraryNode** library) {
    khlibLibraryNode* l = khlibLibraryScan(nullptr);
    for (uint32_t i = 0; l && i < index; ++i) l = l->next;
    if (library) *library = l;
    return l ? 0 : khlibNotFound;
}

int khlibDriveFind(uint32_t index, khlibLibraryNode* library, khlibDriveNode** drive) {
    khlibDriveNode* d = khlibDeviceScan(library, nullptr);
    for (uint32_t i = 0; d && i < index; ++i) d = d->next;
    if (drive) *drive = d;
    return d ? 0 : khlibNotFound;
}

// Uses the tapes already listed and does not rescan. The message is for a missing library or an
// empty tape list; an index that is too high only returns khlibNotFound.
int khlibTapeFind(uint32_t index, khlibLibraryNode* library, khlibTapeNode** tape) {
    khlibTapeNode* t = library && !library->tapes.empty() ? library->tapes.front().get() : nullptr;
    if (!t) {
        khMessageAdd(u"Error: There were no overwritable tapes to use for the test\n");
        khMessageAdd(u"Recommendation:  Either there were no tapes in the tape library, or\nyou did not want to "
                     u"overwrite those tapes that are in the library.\nGet a blank tape and place it into the first "
                     u"slot of the tape library \nand restart the test.\n\n");
    }
    for (uint32_t i = 0; t && i < index; ++i) t = t->next;
    if (tape) *tape = t;
    return t ? 0 : khlibNotFound;
}

const char16_t* khlibTapeInfoGet(void) {
    auto& s = khlibState();
    return s.tapeInfo;
}

}  // extern "C"
