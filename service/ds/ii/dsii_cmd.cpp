// Console commands of the key indexes (diagnostic and test): create,
// open, close and delete an index file, and add, delete and locate keys.
#include <cstring>
#include <mutex>
#include <set>

#include "base/cp/cp.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "service/ds/ii/dsii.h"

namespace {

uintptr_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Key values are cut to 29 characters, as typed keys always were.
constexpr uint32_t kKeyChars = 30;
// A file name is never cut: a shorter name would be another file.
constexpr uint32_t kNameChars = 260;

// Handles typed at the console are used only when dsii/Create or
// dsii/Open handed them out and dsii/Close has not taken them back.
std::mutex indexesMutex;
std::set<__dsiiHandle>& indexes() {
    static std::set<__dsiiHandle> live;
    return live;
}

__dsiiHandle indexGet(__piciScreenHandle screen, __cpHandle shell) {
    void* p = nullptr;
    if (!cpArgGetVOIDP(shell, u"IndexHandle", &p)) return nullptr;
    std::lock_guard lock(indexesMutex);
    if (indexes().count(static_cast<__dsiiHandle>(p))) return static_cast<__dsiiHandle>(p);
    piciPrintf(screen, u"%lx is not a key index of dsii/Create or dsii/Open\n", address(p));
    return nullptr;
}

__dsiiHandle indexAdd(__dsiiHandle h) {
    std::lock_guard lock(indexesMutex);
    indexes().insert(h);
    return h;
}

bool indexRemove(__dsiiHandle h) {
    std::lock_guard lock(indexesMutex);
    return indexes().erase(h) != 0;
}

// The file name argument; false (with a line printed) when it is missing
// or too long.
bool filenameGet(__piciScreenHandle screen, __cpHandle shell, char16_t (&name)[kNameChars + 1]) {
    if (!cpArgGetCHARPZ(shell, u"Filename", name, kNameChars + 1)) return false;
    if (std::char_traits<char16_t>::length(name) >= kNameChars) {
        piciPrintf(screen, u"File name longer than %u characters\n", kNameChars - 1);
        return false;
    }
    return true;
}

bool keyGet(__cpHandle shell, char16_t (&key)[kKeyChars]) {
    return cpArgGetCHARPZ(shell, u"KeyValue", key, kKeyChars) == TRUE;
}

CP_COMMAND(cmdCreate, u"dsii/Create:__dsiiHandle <Filename:CHARPZ> <KeySize:UINT16>",
           u"Create: Creates an index file\n", u"The index file is left open for the dsii/Key commands;\n",
           u"close it with dsii/Close.\n") {
    char16_t name[kNameChars + 1];
    uint16_t keySize = 0;
    if (!filenameGet(screen, shell, name) || !cpArgGetUINT16(shell, u"KeySize", &keySize)) return 0;
    return address(indexAdd(dsiiCreate(name, dsiiKeyCHARPZ, keySize)));
}

CP_COMMAND(cmdDelete, u"dsii/Delete <Filename:CHARPZ>", u"Delete: Delete an index file\n",
           u"The index file must not be open.\n") {
    char16_t name[kNameChars + 1];
    if (filenameGet(screen, shell, name)) dsiiDelete(name);
    return 0;
}

CP_COMMAND(cmdOpen, u"dsii/Open:__dsiiHandle <Filename:CHARPZ>", u"Open: Opens an existing index file\n",
           u"The index file is left open for the dsii/Key commands;\n", u"close it with dsii/Close.\n") {
    char16_t name[kNameChars + 1];
    if (!filenameGet(screen, shell, name)) return 0;
    return address(indexAdd(dsiiOpen(name)));
}

CP_COMMAND(cmdClose, u"dsii/Close <IndexHandle:__dsiiHandle>", u"Close: Closes an open index file\n",
           u"Writes the index's changes and closes it.\n") {
    __dsiiHandle h = indexGet(screen, shell);
    if (h && indexRemove(h)) dsiiClose(h);
    return 0;
}

CP_COMMAND(cmdKeyAdd, u"dsii/KeyAdd <IndexHandle:__dsiiHandle> <KeyValue:CHARPZ> <RecordNumber:UINT32>",
           u"KeyAdd: Adds a key and record number to an index file\n", u"The key must not be in the index yet.\n") {
    __dsiiHandle h = indexGet(screen, shell);
    char16_t key[kKeyChars];
    uint32_t record = 0;
    if (!h || !keyGet(shell, key) || !cpArgGetUINT32(shell, u"RecordNumber", &record)) return 0;
    dsiiKeyAdd(h, key, record);
    return 0;
}

CP_COMMAND(cmdKeyDelete, u"dsii/KeyDelete <IndexHandle:__dsiiHandle> <KeyValue:CHARPZ>",
           u"KeyDelete: Delete an existing key from an index file\n", u"The key must be in the index.\n") {
    __dsiiHandle h = indexGet(screen, shell);
    char16_t key[kKeyChars];
    if (h && keyGet(shell, key)) dsiiKeyDelete(h, key);
    return 0;
}

CP_COMMAND(cmdKeyLocate, u"dsii/KeyLocate:UINT32 <IndexHandle:__dsiiHandle> <KeyValue:CHARPZ>",
           u"KeyLocate: Locate an existing key in the index file\n",
           u"Returns the key's record number; throws when the key is not in the index.\n") {
    __dsiiHandle h = indexGet(screen, shell);
    char16_t key[kKeyChars];
    if (!h || !keyGet(shell, key)) return 0;
    return dsiiKeyLocate(h, key);
}

}  // namespace

void dsiiCommandRegister() {
    for (cpCallback c : {cmdCreate, cmdDelete, cmdOpen, cmdClose, cmdKeyAdd, cmdKeyDelete, cmdKeyLocate})
        cpCommandRegister(c);
}
