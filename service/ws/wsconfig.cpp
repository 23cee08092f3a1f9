// Configuration values in the dataset "Config", and ws\ConfigDisplay.
#include "service/ws/wsconfig.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/cp/cp.h"
#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "base/pi/pim.h"
#include "service/ds/dm/dsdm.h"

namespace {

constexpr uint32_t kDatasetVersion = 512;
constexpr uint32_t kClusterSize = 512;
constexpr uint32_t kOpenMissing = 0x90000803;

// A plain mutex rather than one the row opens: it exists before the row
// runs and after it ends, so that a call outside the module's lifetime
// finds no dataset instead of a closed mutex.
std::mutex configMutex;
__dsdmDatasetHandle configHandle = nullptr;  // guarded by configMutex

uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
char16_t get16(const uint8_t* p) { return char16_t(p[0] | p[1] << 8); }
void put16(uint8_t* p, char16_t c) {
    p[0] = uint8_t(c);
    p[1] = uint8_t(c >> 8);
}

// One configuration value as found in a package, checked against the
// package's size before any field is believed.
struct Package {
    uint8_t* data = nullptr;
    std::u16string name;
    uint32_t type = 0;    // wsValueTypeEnum; above TypeMultiString only for the display
    uint32_t number = 0;  // TypeDWord
    const uint8_t* text = nullptr;  // string values: `count` bytes
    uint32_t count = 0;

    // The characters up to the first terminator at or after byte `from`.
    std::u16string stringAt(uint32_t from) const {
        std::u16string s;
        for (uint32_t i = from; i + 1 < count && get16(text + i); i += 2) s += get16(text + i);
        return s;
    }
};

// False for anything that is not a whole configuration value: another
// package type, too short for its fields, a name without its terminator
// within 256 bytes, or string bytes that overrun the package or do not
// end in their terminators. A value type outside 0-2 decodes (the display
// names it) but no lookup takes it.
bool decode(void* data, Package& p) {
    if (dsdmPackageTypeGet(data) != dsdmPackageConfigParameter) return false;
    const uint32_t size = dsdmPackageDataSizeGet(data);
    if (size < wsConfigOffsetData) return false;
    p.data = static_cast<uint8_t*>(data);
    p.name.clear();
    uint32_t i = 0;
    for (; i < wsConfigNameBytes && get16(p.data + i); i += 2) p.name += get16(p.data + i);
    if (i == wsConfigNameBytes) return false;
    p.type = get32(p.data + wsConfigOffsetType);
    p.number = get32(p.data + wsConfigOffsetNumber);
    p.text = p.data + wsConfigOffsetData;
    p.count = 0;
    if (p.type != TypeString && p.type != TypeMultiString) return true;
    const uint32_t count = get32(p.data + wsConfigOffsetBytes);
    const uint32_t ends = p.type == TypeString ? 2 : 4;  // bytes of terminators at the end
    if (count > size - wsConfigOffsetData || count < ends || count % 2) return false;
    for (uint32_t k = count - ends; k < count; k += 2)
        if (get16(p.text + k)) return false;
    p.count = count;
    return true;
}

// Makes the first record current again when a failed write or locate left
// the handle without one. False when the dataset has no record.
bool recordCurrent() {
    if (configHandle->CurrentLockStatus != Unlocked) return true;
    return dsdmRecordLocateFirst(configHandle) == TRUE;
}

// The package of the value `name` in the current record; throws what the
// walk throws.
bool find(const char16_t* name, Package& p) {
    for (void* d = dsdmPackageDataPtrGet(configHandle); d; d = dsdmPackageDataPtrGetNext(d))
        if (decode(d, p) && p.type <= TypeMultiString && p.name == name) return true;
    return false;
}

// As find, but a failure while walking counts as not found.
bool findQuietly(const char16_t* name, Package& p) {
    bool found = false;
    TRY {
        found = recordCurrent() && find(name, p);
    } CATCH {
        found = false;
    } END
    return found;
}

[[noreturn]] void refuse(std::u16string_view why) {
    gseaAttachText(KRgseaDatasetName, wsConfigDatasetName);
    gseaAttachText(KRgseaDatasetText, why);
    THROW(dsdmErrorHandle);
    __builtin_unreachable();
}

// The package that stores the value; empty when the value is to go away.
std::vector<uint8_t> encode(const char16_t* name, wsValueTypeEnum type, const void* value) {
    std::u16string_view chars;
    if (type == TypeString) {
        chars = std::u16string_view(static_cast<const char16_t*>(value));
        if (chars.empty()) return {};
        chars = std::u16string_view(chars.data(), chars.size() + 1);
    } else if (type == TypeMultiString) {
        const char16_t* s = static_cast<const char16_t*>(value);
        const char16_t* p = s;
        while (*p) p += std::char_traits<char16_t>::length(p) + 1;
        if (p == s) return {};
        chars = std::u16string_view(s, size_t(p - s) + 1);
    }
    const size_t count = chars.size() * 2;
    if (count > dsdmPackageSizeLimit - wsConfigStringPackageBytes) refuse(u"value too large for a package");
    std::vector<uint8_t> package(type == TypeDWord ? wsConfigDWordPackageBytes : wsConfigStringPackageBytes + count);
    std::u16string_view n(name);
    for (size_t i = 0; i < n.size(); ++i) put16(&package[2 * i], n[i]);
    put32(&package[wsConfigOffsetType], type);
    if (type == TypeDWord) {
        uint32_t number;
        std::memcpy(&number, value, sizeof number);
        put32(&package[wsConfigOffsetNumber], number);
    } else {
        put32(&package[wsConfigOffsetBytes], uint32_t(count));
        for (size_t i = 0; i < chars.size(); ++i) put16(&package[wsConfigOffsetData + 2 * i], chars[i]);
    }
    return package;
}

// Writes the value into the write-locked record. A number over a number
// changes in place; any other change puts the new package where the old
// one stood and then removes the old one, so a value never changes type
// while keeping stale fields, and a failed add leaves the old value.
void store(const char16_t* name, wsValueTypeEnum type, const std::vector<uint8_t>& package) {
    Package old;
    const bool found = find(name, old);
    if (found && type == TypeDWord && old.type == TypeDWord) {
        std::memcpy(old.data + wsConfigOffsetNumber, &package[wsConfigOffsetNumber], 4);
        return;
    }
    void* stale = found ? old.data : nullptr;
    if (!package.empty()) {
        void* added = dsdmPackageAdd(configHandle, stale, dsdmPackageConfigParameter, uint32_t(package.size()));
        std::memcpy(added, package.data(), package.size());
        if (stale) stale = dsdmPackageDataPtrGetNext(added);
    }
    if (stale) dsdmPackageDelete(configHandle, stale);
}

// Ends the write and makes the first record current again.
void recordRelease() {
    dsdmRecordRelease(configHandle);
    dsdmRecordLocateFirst(configHandle);
}

void printPackage(__piciScreenHandle screen, const Package& p) {
    switch (p.type) {
    case TypeDWord:
        piciPrintf(screen, u"\t%s: %d (0x%x)\n", p.name, p.number, p.number);
        break;
    case TypeString:
        piciPrintf(screen, u"\t%s: %s\n", p.name, p.stringAt(0));
        break;
    case TypeMultiString: {
        uint32_t at = 0;
        for (bool first = true; at < p.count; first = false) {
            std::u16string s = p.stringAt(at);
            if (s.empty() && !first) break;
            if (first) piciPrintf(screen, u"\t%s: %s", p.name, s);
            else piciPrintf(screen, u", %s", s);
            at += uint32_t(s.size() + 1) * 2;
        }
        piciPrintf(screen, u"\n");
        break;
    }
    default:
        piciPrintf(screen, u"Unrecognized package type encountered %x\n", p.type);
        break;
    }
}

void configDisplay(__piciScreenHandle screen) {
    std::lock_guard lock(configMutex);
    if (!configHandle) {
        piciPrintf(screen, u"Sorry, the Config Dataset is not open...\n");
        return;
    }
    TRY {
        uint32_t shown = 0;
        if (recordCurrent()) {
            Package p;
            for (void* d = dsdmPackageDataPtrGet(configHandle); d; d = dsdmPackageDataPtrGetNext(d)) {
                if (!decode(d, p)) continue;
                printPackage(screen, p);
                ++shown;
            }
        }
        if (!shown) piciPrintf(screen, u"The configuration dataset is empty.\n");
    } CATCH {
        gseaErrorStringPrint(u"Error thrown", CATCH_CODE, nullptr, screen);
    } END
}

CP_COMMAND(configDisplayCommand, u"ws\\ConfigDisplay:VOID",
           u"ConfigDisplay: Displays the contents of the config dataset\n",
           u"This command displays the contents of each value package in the config dataset\n") {
    configDisplay(screen);
    return 0;
}

// Opens "Config", creating it with its one record when it does not exist.
// A dataset found without a record (a crash after its creation, before
// the record's transaction was committed) gets its record now: otherwise
// every later write would be dropped without a word.
void datasetOpen(__dsdmDatasetHandle& h) {
    bool missing = false;
    TRY {
        h = dsdmDatasetOpen(wsConfigDatasetName, TRUE, kDatasetVersion);
    } CATCH {
        if (CATCH_CODE != kOpenMissing) THROW_LAST;
        missing = true;
    } END
    if (missing) {
        dsdmDatasetCreate(wsConfigDatasetName, TRUE, kDatasetVersion, kClusterSize, 0, nullptr);
        h = dsdmDatasetOpen(wsConfigDatasetName, TRUE, kDatasetVersion);
    }
    if (dsdmRecordLocateFirst(h)) return;
    dsdmRecordNew(h);
    dsdmRecordRelease(h);
    if (!dsdmRecordLocateFirst(h)) THROW(dsdmErrorNoRecord);
}

void datasetClose(__dsdmDatasetHandle h) {
    TRY {
        dsdmDatasetClose(h);
    } CATCH {
        piciPrintf(nullptr, u"wsConfig: eating error %x while closing the Config dataset\n", CATCH_CODE);
    } END
}

}  // namespace

void wsConfigInitialize() {
    {
        std::lock_guard lock(configMutex);
        __dsdmDatasetHandle h = nullptr;
        TRY {
            datasetOpen(h);
        } CATCH {
            if (h) datasetClose(h);
            h = nullptr;
        } END
        configHandle = h;
    }
    cpCommandRegister(configDisplayCommand);
}

void wsConfigDeinitialize() {
    std::lock_guard lock(configMutex);
    if (configHandle) datasetClose(configHandle);
    configHandle = nullptr;
}

void wsConfigValueGet(const char16_t* name, void* buffer, uint32_t* size, const void* def, uint32_t defSize) {
    if (!size) return;
    const uint32_t room = buffer ? *size : 0;
    {
        std::lock_guard lock(configMutex);
        Package p;
        if (configHandle && name && findQuietly(name, p)) {
            uint32_t n;
            if (p.type == TypeDWord) {
                n = std::min<uint32_t>(room, sizeof p.number);
                std::memcpy(buffer, &p.number, n);
            } else {
                n = std::min(room, p.count);
                std::memcpy(buffer, p.text, n);
            }
            *size = n;
            return;
        }
    }
    const uint32_t n = def ? std::min(room, defSize) : 0;
    if (n) std::memcpy(buffer, def, n);
    *size = n;
}

void wsConfigValueGetAlloc(const char16_t* name, void** out, uint32_t* size) {
    std::lock_guard lock(configMutex);
    if (!configHandle) return;
    Package p;
    // A record that cannot be located is a read error; a damaged walk is
    // a missing value.
    const bool found = name && recordCurrent() && findQuietly(name, p);
    if (!found) {
        *out = nullptr;
        *size = 0;
        return;
    }
    const uint32_t n = p.type == TypeDWord ? uint32_t(sizeof p.number) : p.count;
    auto* memory = static_cast<uint8_t*>(pimMalloc(size_t(n) + 4));
    std::memcpy(memory, p.type == TypeDWord ? reinterpret_cast<const uint8_t*>(&p.number) : p.text, n);
    std::memset(memory + n, 0, 4);
    *out = memory;
    *size = n;
}

void wsConfigValueSet(const char16_t* name, wsValueTypeEnum type, const void* value) {
    if (!name) refuse(u"no value name");
    if (std::char_traits<char16_t>::length(name) > wsConfigNameChars) refuse(u"value name longer than 127 characters");
    if (type > TypeMultiString) refuse(u"value type not stored in the configuration");
    if (!value) refuse(u"no value");

    std::lock_guard lock(configMutex);
    if (!configHandle) return;
    const std::vector<uint8_t> package = encode(name, type, value);
    TRY {
        if (!recordCurrent()) {
            gseaAttachText(KRgseaDatasetName, wsConfigDatasetName);
            THROW(dsdmErrorNoRecord);
        }
        // The value is looked up after the record is write-locked, so a
        // change through another handle meanwhile cannot be lost: stamps
        // need not be compared.
        dsdmTransactionBegin(TRUE, configHandle);
        store(name, type, package);
        recordRelease();
    } CATCH {
        TRY {
            recordRelease();
        } CATCH {
        } END
        THROW_LAST;
    } END
}
