// Console commands of the hash tables (diagnostic and test).
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/cp/cp.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "service/gs/gsh.h"

namespace {

uintptr_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Handles typed at the console are used only when gsh\New or gsh\Open
// (or gsh\KeyScanNew) handed them out; keys, data and key places only in
// memory the command processor handed out.
std::mutex tablesMutex;
// The set is built on first use and takes no lock itself: callers hold tablesMutex around the call
// and around their use of the reference.
std::set<const void*>& tables() {
    static std::set<const void*> live;
    return live;
}
// Keeping the table beside its scan lets gsh\Free find the scans that must end with that table.
// Callers hold tablesMutex, as for tables().
std::map<const void*, const void*>& scans() {  // scan -> its table
    static std::map<const void*, const void*> live;
    return live;
}

// Passed to cpArgGetAddress as the check on a typed address. It locks tablesMutex, which is not
// recursive, so tableGet must not be called with that mutex held; scanIsLive and scanGet follow
// the same rule.
BOOLEAN tableIsLive(const void* p) {
    std::lock_guard lock(tablesMutex);
    return tables().count(p) ? TRUE : FALSE;
}

BOOLEAN scanIsLive(const void* p) {
    std::lock_guard lock(tablesMutex);
    return scans().count(p) ? TRUE : FALSE;
}

// Returns null when the argument is not accepted, and the commands then end with result 0. `name`
// is the argument to read, since gsh/KeyScanNew calls its table HashHandle.
__gshHandle tableGet(__piciScreenHandle, __cpHandle shell, const char16_t* name = u"Handle") {
    void* p = nullptr;
    if (!cpArgGetAddress(shell, name, 0, tableIsLive, u"hash table of gsh\\New or gsh\\Open", &p)) return nullptr;
    return static_cast<__gshHandle>(p);
}

__gshScanHandle scanGet(__cpHandle shell) {
    void* p = nullptr;
    if (!cpArgGetAddress(shell, u"ScanHandle", 0, scanIsLive, u"scan of gsh\\KeyScanNew", &p)) return nullptr;
    return static_cast<__gshScanHandle>(p);
}

void tableAdd(__gshHandle h) {
    std::lock_guard lock(tablesMutex);
    tables().insert(h);
}

// A key typed at the console, read by the table's key type.
struct ConsoleKey {
    char16_t text[31] = {};
    uint32_t number = 0;
    void* pointer = nullptr;
    // What the gsh functions receive. For string and UINT32 keys it points into this same object,
    // so a ConsoleKey must stay in place until the call is done; a copy would still point at the
    // original.
    const void* key = nullptr;
};

// Fills the field that fits the table's key type and sets k.key to it. On false k.key is not set,
// so the caller must not go on to use the key.
bool keyGet(__piciScreenHandle screen, __cpHandle shell, __gshHandle h, ConsoleKey& k) {
    switch (h->HashInfo.KeyType) {
    case TypeCHARPZ:
    case TypeREFSTR:
    case TypeREFSTREXACT:
        if (!cpArgGetCHARPZ(shell, u"KeyValue", k.text, 31)) return false;
        k.key = k.text;
        return true;
    case TypeUINT32:
        if (!cpArgGetUINT32(shell, u"KeyValue", &k.number)) return false;
        k.key = &k.number;
        return true;
    case TypeVOIDP:
    case TypeUINT64:
        // Keys of these two types are typed as the address of KeySize bytes, not as a value: a
        // TypeUINT64 key is given as the place where the number lies.
        if (!cpArgGetAddress(shell, u"KeyValue", h->HashInfo.KeySize, nullptr, nullptr, &k.pointer)) return false;
        k.key = k.pointer;
        return true;
    default:
        piciPrintf(screen, u"Unknown key type (%d) in handle!\n", h->HashInfo.KeyType);
        return false;
    }
}

// The table and the key a key command names; null when either is wrong.
__gshHandle keyedTableGet(__piciScreenHandle screen, __cpHandle shell, ConsoleKey& k) {
    __gshHandle h = tableGet(screen, shell);
    // The handle has to come first, because its key type decides how KeyValue is read; the &&
    // keeps a null handle away from keyGet.
    return h && keyGet(screen, shell, h, k) ? h : nullptr;
}

// A file name argument into `name` (capacity `size`); a name that does not
// fit is refused rather than cut, since a cut name is another file.
bool filenameGet(__piciScreenHandle screen, __cpHandle shell, char16_t* name, uint32_t size) {
    // `name` must have room for size + 1 units. The extra unit lets an overlong name show itself:
    // with size 81, a name of 80 characters passes, while one that fills 81 is refused.
    if (!cpArgGetCHARPZ(shell, u"Filename", name, size + 1)) return false;
    if (std::char_traits<char16_t>::length(name) >= size) {
        piciPrintf(screen, u"File name longer than %u characters\n", size - 1);
        return false;
    }
    return true;
}

constexpr const char16_t* kDataTypeText = u"Unknown KeyDataType (%d); only 0 (VOIDP) and 1 (UINT32) allowed\n";

CP_COMMAND(cmdNew,
           u"gsh\\New:__gshHandle <KeyType:gshKeyType> <KeySize:UINT16> <DataSize:UINT16> "
           u"<KeysPerBucket:UINT16> [<Filename:CHARPZ>]",
           u"New: Create a hash table (a file table when a file name is given)\n",
           u"New: Create a hash table (a file table when a file name is given)\n") {
    uint32_t type = 0;
    uint16_t keySize = 0, dataSize = 0, perBucket = 0;
    char16_t name[82] = {};
    if (!cpArgGetUINT32(shell, u"KeyType", &type) || !cpArgGetUINT16(shell, u"KeySize", &keySize) ||
        !cpArgGetUINT16(shell, u"DataSize", &dataSize) || !cpArgGetUINT16(shell, u"KeysPerBucket", &perBucket))
        return 0;
    bool file = false;
    // A negative index means the optional argument was not given. A name that is given but empty
    // also leaves `file` false, so both cases create a memory table.
    if (__cpasArgLastIndex(shell, u"Filename", u"" __FILE__, __LINE__) >= 0) {
        if (!filenameGet(screen, shell, name, 81)) return 0;
        file = name[0] != 0;
    }
    __gshHandle h = gshNew(type, keySize, dataSize, perBucket, file ? StoreTypeFILE : StoreTypeRAM,
                           file ? name : nullptr);
    // From here on tableIsLive accepts the handle, so later commands can name it.
    tableAdd(h);
    return address(h);
}

CP_COMMAND(cmdOpen, u"gsh\\Open:__gshHandle <Filename:CHARPZ>", u"Open: Open a hash table file\n",
           u"Open: Open a hash table file\n") {
    char16_t name[261] = {};
    if (!filenameGet(screen, shell, name, 260)) return 0;
    __gshHandle h = gshOpen(name);
    tableAdd(h);
    return address(h);
}

CP_COMMAND(cmdFlush, u"gsh\\Flush <Handle:__gshHandle>", u"Flush: Write a table's changes to its file\n",
           u"Flush: Write a table's changes to its file\n") {
    if (__gshHandle h = tableGet(screen, shell)) gshFlush(h);
    return 0;
}

CP_COMMAND(cmdFree, u"gsh\\Free <Handle:__gshHandle>", u"Free: Flush, close and free a hash table\n",
           u"Free: Flush, close and free a hash table\n") {
    __gshHandle h = tableGet(screen, shell);
    if (!h) return 0;
    // Scans are collected under the lock but freed after it is released, so no gsh function runs
    // while tablesMutex is held.
    std::vector<const void*> ended;  // the table's scans end with it
    {
        std::lock_guard lock(tablesMutex);
        // The table and its scans leave the registries before anything is freed, so a command that
        // looks the handle up from now on is turned away.
        tables().erase(h);
        for (auto it = scans().begin(); it != scans().end();)
            if (it->second == h) {
                ended.push_back(it->first);
                // Erasing invalidates the iterator, so the loop goes on from the one that erase
                // returns.
                it = scans().erase(it);
            } else {
                ++it;
            }
    }
    // Scans go before the table because a scan handle holds a pointer to its table.
    for (const void* scan : ended) gshKeyScanFree(static_cast<__gshScanHandle>(const_cast<void*>(scan)));
    gshFree(h);
    return 0;
}

CP_COMMAND(cmdDelete, u"gsh\\Delete <Filename:CHARPZ>", u"Delete: Delete a closed hash table's file\n",
           u"Delete: Delete a closed hash table's file\n") {
    char16_t name[261] = {};
    if (filenameGet(screen, shell, name, 260)) gshDelete(name);
    return 0;
}

CP_COMMAND(cmdKeyAdd, u"gsh\\KeyAdd <Handle:__gshHandle> <KeyValue> <KeyDataType:UINT16> <KeyData>",
           u"KeyAdd: Add a key with its data\n", u"KeyAdd: Add a key with its data\n") {
    ConsoleKey k;
    __gshHandle h = keyedTableGet(screen, shell, k);
    if (!h) return 0;
    uint16_t kind = 0;
    cpArgGetUINT16(shell, u"KeyDataType", &kind);
    // Exactly DataSize bytes, zero-filled, so a number shorter than the data leaves the rest zero.
    // On a little-endian machine the value 5 with DataSize 8 is stored as 05 and seven zero bytes;
    // with DataSize 2 just the two low bytes are kept.
    std::string data(h->HashInfo.DataSize, '\0');
    if (kind == 1) {
        uint32_t v = 0;
        cpArgGetUINT32(shell, u"KeyData", &v);
        std::memcpy(data.data(), &v, data.size() < 4 ? data.size() : 4);
    } else if (kind == 0) {
        void* p = nullptr;
        // A table with DataSize 0 needs no KeyData address: the argument is not read, p stays null
        // and the copy is skipped.
        if (!data.empty() && !cpArgGetAddress(shell, u"KeyData", data.size(), nullptr, nullptr, &p)) return 0;
        if (p) std::memcpy(data.data(), p, data.size());
    } else {
        piciPrintf(screen, kDataTypeText, kind);
        return 0;
    }
    gshKeyAdd(h, k.key, data.data());
    return 0;
}

CP_COMMAND(cmdKeyLocate, u"gsh\\KeyLocate:VOIDP <Handle:__gshHandle> <KeyValue> <KeyDataType:UINT16>",
           u"KeyLocate: Locate a key and return its data\n", u"KeyLocate: Locate a key and return its data\n") {
    ConsoleKey k;
    __gshHandle h = keyedTableGet(screen, shell, k);
    if (!h) return 0;
    uint16_t kind = 0;
    cpArgGetUINT16(shell, u"KeyDataType", &kind);
    void* data = gshKeyLocate(h, k.key);
    if (kind == 1) {
        // With kind 1 a missing key gives 0, the same result as a stored value of 0. Kind 0 tells
        // them apart, since it returns the data's address or null.
        if (!data) return 0;
        // Starts at zero so that data shorter than four bytes is widened; of longer data the first
        // four bytes are returned.
        uint32_t v = 0;
        std::memcpy(&v, data, h->HashInfo.DataSize < 4 ? h->HashInfo.DataSize : 4);
        return v;
    }
    if (kind != 0) piciPrintf(screen, kDataTypeText, kind);
    // The address points into the table's own storage, so the next command on this handle may
    // invalidate it.
    return address(data);
}

CP_COMMAND(cmdKeyDelete, u"gsh\\KeyDelete <Handle:__gshHandle> <KeyValue>", u"KeyDelete: Delete a key\n",
           u"KeyDelete: Delete a key\n") {
    ConsoleKey k;
    if (__gshHandle h = keyedTableGet(screen, shell, k)) gshKeyDelete(h, k.key);
    return 0;
}

CP_COMMAND(cmdHashValue, u"gsh\\HashValue:UINT32 <Handle:__gshHandle> <KeyValue>",
           u"HashValue: The hash value of a key\n", u"HashValue: The hash value of a key\n") {
    ConsoleKey k;
    __gshHandle h = keyedTableGet(screen, shell, k);
    if (!h) return 0;
    return __gshHashGenerate(h, k.key);
}

CP_COMMAND(cmdAddress, u"gsh\\AddressGenerate:UINT32 <Handle:__gshHandle> <KeyValue> <Depth:UINT16>",
           u"AddressGenerate: The directory address of a key at a depth\n",
           u"AddressGenerate: The directory address of a key at a depth\n") {
    ConsoleKey k;
    __gshHandle h = keyedTableGet(screen, shell, k);
    if (!h) return 0;
    uint16_t depth = 0;
    cpArgGetUINT16(shell, u"Depth", &depth);
    // The hash has 32 bits, so a greater depth is cut to 32. The depth need not be the table's
    // own, which allows a look at the cell after a split. A hash ending in binary 110 at depth 3
    // reverses to 011, cell 3.
    return __gshAddressGenerate(__gshHashGenerate(h, k.key), depth > 32 ? 32 : depth);
}

CP_COMMAND(cmdDirectoryDump, u"gsh\\DirectoryDump <Handle:__gshHandle>",
           u"DirectoryDump: Show a table's header and directory\n",
           u"DirectoryDump: Show a table's header and directory\n") {
    if (__gshHandle h = tableGet(screen, shell)) __gshDirectoryDump(screen, h);
    return 0;
}

CP_COMMAND(cmdBucketDump, u"gsh\\BucketDump <Handle:__gshHandle> <DirectoryCell:UINT32>",
           u"BucketDump: Show the entries of a directory cell's bucket\n",
           u"BucketDump: Show the entries of a directory cell's bucket\n") {
    __gshHandle h = tableGet(screen, shell);
    if (!h) return 0;
    uint32_t cell = 0;
    cpArgGetUINT32(shell, u"DirectoryCell", &cell);
    __gshBucketDump(screen, h, cell);
    return 0;
}

CP_COMMAND(cmdOverflowTest, u"gsh\\OverflowTest [<HashMask:UINT32>]",
           u"OverflowTest: Set or show the hash mask that every hash value is ANDed with\n",
           u"OverflowTest: Set or show the hash mask that every hash value is ANDed with\n") {
    uint32_t mask = 0;
    // An argument that is given but cannot be read also ends in the branch that shows the mask,
    // leaving it unchanged.
    if (__cpasArgLastIndex(shell, u"HashMask", u"" __FILE__, __LINE__) >= 0 &&
        cpArgGetUINT32(shell, u"HashMask", &mask)) {
        // The mask acts on all tables at once, so keys added under another mask may now hash to a
        // different cell. Mask 0 turns each hash into 0, which sends all keys to cell 0 and leaves
        // splits unable to separate them.
        gshHashMaskSet(mask);
    } else {
        piciPrintf(screen, u"Hash mask is %x\n", gshHashMaskGet());
    }
    return 0;
}

CP_COMMAND(cmdScanNew, u"gsh/KeyScanNew:__gshScanHandle <HashHandle:__gshHandle>",
           u"KeyScanNew: Start an unordered scan of a table\n", u"KeyScanNew: Start an unordered scan of a table\n") {
    __gshHandle h = tableGet(screen, shell, u"HashHandle");
    if (!h) return 0;
    __gshScanHandle scan = gshKeyScanNew(h);
    std::lock_guard lock(tablesMutex);
    // Ties the scan to its table, so that gsh\Free can end it. The lock is taken after
    // gshKeyScanNew has returned and covers just the registry.
    scans().emplace(scan, h);
    return address(scan);
}

CP_COMMAND(cmdScanNext, u"gsh/KeyScanNext:VOIDP <ScanHandle:__gshScanHandle> <KeyValue:VOIDP *>",
           u"KeyScanNext: The next entry's data of a scan\n", u"KeyScanNext: The next entry's data of a scan\n") {
    void* out = nullptr;
    __gshScanHandle scan = scanGet(shell);
    if (!scan || !cpArgGetAddress(shell, u"KeyValue", sizeof(void*), nullptr, nullptr, &out)) return 0;
    // Starts as null so that the copy to KeyValue has a defined value even if the scan step sets
    // no key.
    const void* key = nullptr;
    void* data = gshKeyScanNext(scan, &key);
    if (out) std::memcpy(out, &key, sizeof key);
    return address(data);
}

CP_COMMAND(cmdScanFree, u"gsh/KeyScanFree:void <ScanHandle:__gshScanHandle>", u"KeyScanFree: End a scan\n",
           u"KeyScanFree: End a scan\n") {
    __gshScanHandle scan = scanGet(shell);
    if (!scan) return 0;
    {
        std::lock_guard lock(tablesMutex);
        // The erase decides who owns the scan: the shell whose erase removed the entry goes on to
        // free it, so two shells cannot both free the same scan.
        if (!scans().erase(scan)) return 0;  // ended by another shell meanwhile
    }
    gshKeyScanFree(scan);
    return 0;
}

}  // namespace

void __gshDirectoryDump(__piciScreenHandle screen, __gshHandle h) {
    const __gshHashInfoStruct& i = h->HashInfo;
    piciPrintf(screen, u"Key type: %s, Key size: %d, Data size: %d, Keys per bucket: %d\n",
               i.KeyType == TypeCHARPZ ? u"CHARPZ" : u"UINT32", i.KeySize, i.DataSize, i.KeysPerBucket);
    piciPrintf(screen, u"Directory depth: %d, Bucket count: %d, Total keys: %d, Next free: %d\n",
               i.DirectoryDepth, i.BucketCount, i.TotalKeys, i.NextFreeBucket);
    // Prints one line for a run of neighbouring cells with the same bucket. Because a cell index
    // is the reversed low hash bits, cells sharing a bucket lie side by side: in a directory of
    // depth 3, a bucket of depth 1 fills 4 cells, shown as Cell 0-3 or Cell 4-7.
    for (size_t c = 0; c < h->Directory.size();) {
        size_t end = c;
        while (end + 1 < h->Directory.size() && h->Directory[end + 1] == h->Directory[c]) ++end;
        piciPrintf(screen, u"Cell %d-%d: Bucket ID 0x%x (%d)\n", static_cast<uint32_t>(c),
                   static_cast<uint32_t>(end), h->Directory[c], h->Directory[c]);
        c = end + 1;
    }
}

void __gshBucketDump(__piciScreenHandle screen, __gshHandle h, uint32_t cell) {
    if (cell >= h->Directory.size()) {
        piciPrintf(screen, u"Cell %u is outside the directory (%u cells)\n", cell,
                   static_cast<uint32_t>(h->Directory.size()));
        return;
    }
    // The cell's value is a bucket number in a file table and a block address in a memory table;
    // the handler knows which, so the dump serves both.
    uintptr_t id = h->Directory[cell];
    const __gshHashInfoStruct& i = h->HashInfo;
    auto* b = reinterpret_cast<__gshBucketStruct*>(h->HashHandler(h, BucketRead, id));
    // Gives the bucket back on leaving the function, also when printing throws. `b` and pointers
    // into its entries are for use before that point.
    struct Release {
        __gshHandle h;
        __gshBucketStruct* b;
        ~Release() { h->HashHandler(h, BucketRelease, reinterpret_cast<uintptr_t>(b)); }
    } release{h, b};
    piciPrintf(screen, u"Bucket 0x%x (%d): Depth: %d, Key count: %d\n", id, id, b->BucketDepth, b->KeyCount);
    // An entry is the key directly followed by its data, so this is the step from one slot to the
    // next.
    const uint32_t size = uint32_t{i.KeySize} + i.DataSize;
    for (uint32_t slot = 0; slot < b->KeyCount; ++slot) {
        // Multiplied as size_t, so that a large slot number times a large entry size does not wrap
        // at 32 bits.
        const uint8_t* e = b->StartOfKeys.data() + size_t{slot} * size;
        if (i.KeyType == TypeCHARPZ) {
            std::u16string key;
            // Joins byte pairs, low byte first, up to a zero unit or the end of the key field, so
            // a key that fills the field needs no terminator. The bytes 41 00 42 00 00 00 give
            // "AB". The test on c + 1 keeps an odd KeySize from reading into the data.
            for (uint32_t c = 0; c + 1 < i.KeySize && (e[c] | e[c + 1]); c += 2)
                key += static_cast<char16_t>(e[c] | e[c + 1] << 8);
            piciPrintf(screen, u"Slot %d: Key %s, Data ", slot, key);
        } else if (i.KeyType == TypeREFSTR || i.KeyType == TypeREFSTREXACT) {
            const char16_t* key;
            // The slot holds the address of the caller's string, not its text, so that string must
            // still exist here. It is copied out because entries are packed and the address may be
            // unaligned.
            std::memcpy(&key, e, sizeof key);
            piciPrintf(screen, u"Slot %d: Key %s, Data ", slot, key);
        } else if (i.KeyType == TypeUINT64) {
            int64_t v;
            std::memcpy(&v, e, 8);
            piciPrintf(screen, u"Slot %d: Key %I64d, Data ", slot, v);
        } else {
            int32_t v = 0;
            // Covers TypeUINT32 and TypeVOIDP: at most the first four key bytes are shown, as a
            // signed number. A 2-byte key FF FF prints 65535, a 4-byte key FF FF FF FF prints -1.
            std::memcpy(&v, e, i.KeySize < 4 ? i.KeySize : 4);
            piciPrintf(screen, u"Slot %d: Key %d, Data ", slot, v);
        }
        for (uint32_t d = 0; d < i.DataSize; ++d) piciPrintf(screen, u"%02x ", e[i.KeySize + d]);
        piciPrintf(screen, u"\n");
    }
}

void gshInitialize() {
    // A new command has to be added to this list as well as defined above, or this function will
    // not register it.
    for (cpCallback c : {cmdNew, cmdOpen, cmdFlush, cmdFree, cmdDelete, cmdKeyAdd, cmdKeyLocate, cmdKeyDelete,
                         cmdHashValue, cmdAddress, cmdDirectoryDump, cmdBucketDump, cmdOverflowTest, cmdScanNew,
                         cmdScanNext, cmdScanFree})
        cpCommandRegister(c);
}

void gshDeinitialize() {}
