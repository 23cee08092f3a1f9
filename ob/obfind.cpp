// The destination-server find and the directory and Holdfast browses.
#include "ob/obfind.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "ob/obiter.h"
#include "ob/oblocal.h"
#include "ob/obops.h"
#include "ob/observer.h"
#include "platform/text/krtext.h"
#include "service/ti/tiwire.h"

namespace {

// Built byte by byte, low byte first, so the address need not be aligned and the host's byte order
// does not matter. Each byte is widened before its shift, which keeps the top one out of the sign
// bit of an int.
uint32_t entryWord(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
// The low word comes first: the words 0x11111111 and 0x01D00000 give 0x01D0000011111111.
uint64_t entryWord64(const uint8_t* p) { return entryWord(p) | uint64_t{entryWord(p + 4)} << 32; }

constexpr uint32_t kEntryContainer = 0x20;
constexpr uint32_t kEntryDeleted = 0x40;
// Each byte limit is both the size of the local buffer and the size told to the server. A reply
// that claims more is refused before it is parsed.
constexpr uint32_t kOpenEntries = 40, kOpenBytes = 65536, kMoreBytes = 10000;
constexpr uint32_t kDestBytes = 40000;

constexpr uint32_t kOldDests = 10;

}  // namespace

bool obStoreBatchParse(const uint8_t* buffer, uint32_t bytes, uint32_t count, CObStorePath* parent, bool holdfast,
                       std::vector<std::unique_ptr<CObStorePath>>& children) {
    // Entries gather here and move to the caller's list after the last one has passed, so a bad
    // entry late in the reply cannot leave half a batch behind.
    std::vector<std::unique_ptr<CObStorePath>> batch;
    // One record for the names: an entry's name need not be aligned.
    auto wire = std::make_unique<KRsfStorePathStruct>();
    // Stays at or below bytes, because each step is checked against bytes - at. That subtraction
    // therefore cannot wrap.
    uint32_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // The whole head must be there before any of its fields is read.
        if (bytes - at < tiStoreEntryHead) return false;
        const uint8_t* entry = buffer + at;
        const uint32_t size = entryWord(entry);
        const uint32_t nameLength = entry[28] | uint32_t{entry[29]} << 8;
        // A length that does not move past the head would read the same
        // entry again, or beyond the reply.
        if (size < tiStoreEntryHead || size > bytes - at || nameLength > KRsfStorePathWireChars ||
            tiStoreEntryHead + 2 * nameLength > size)
            return false;
        wire->Type = entryWord(entry + 24);
        // The length counts UTF-16 characters, so "c.txt" sent with its zero has length 6 and
        // takes 12 bytes. It was read from two bytes, so the cast loses nothing.
        wire->NameLength = wire->MaximumLength = static_cast<uint16_t>(nameLength);
        std::memcpy(wire->Name, entry + tiStoreEntryHead, 2 * nameLength);
        const uint32_t flags = entryWord(entry + 4);
        const uint64_t fileSize = entryWord64(entry + 8), lastWrite = entryWord64(entry + 16);
        uint32_t kind = (flags & kEntryContainer) ? CObStorePath::KIND_CONTAINER : 0;
        // Flags 0x60 give a deleted container in a Holdfast scan but a plain container in an
        // ordinary one.
        if (holdfast && (flags & kEntryDeleted)) kind |= CObStorePath::KIND_DELETED;
        if (holdfast)
            batch.push_back(std::make_unique<CObHXStorePath>(parent, wire.get(), kind, &lastWrite, &fileSize));
        else
            batch.push_back(std::make_unique<CObStorePath>(parent, wire.get(), kind, &lastWrite, &fileSize));
        // Steps by the entry's stated size, not by head plus name, so padding after the name is
        // passed over.
        at += size;
    }
    for (auto& c : batch) children.push_back(std::move(c));
    return true;
}

// Upper-cases each name once into a key and sorts the keys together with their children. The sort
// is stable, so names that differ only in case keep the order in which they came.
void obStoreChildrenSort(std::vector<std::unique_ptr<CObStorePath>>& children) {
    std::vector<std::pair<std::u16string, std::unique_ptr<CObStorePath>>> keyed;
    for (auto& c : children) {
        std::u16string key = c->GetFileName();
        for (char16_t& ch : key) ch = kr::u16upper(ch);
        keyed.emplace_back(std::move(key), std::move(c));
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // The elements are null after the moves above, so they are dropped before the sorted ones go
    // back in.
    children.clear();
    for (auto& [key, c] : keyed) children.push_back(std::move(c));
}

bool obDestNamesParse(const uint8_t* buffer, uint32_t bytes, uint32_t count, std::vector<std::u16string>& names) {
    const uint32_t chars = bytes / 2;
    // The size test has to come first, since with no whole character the index 2 * chars - 2 would
    // wrap. An odd last byte is ignored: 9 bytes make 4 characters, and bytes 6 and 7 must be the
    // zero.
    if (bytes < 2 || (buffer[2 * chars - 2] | buffer[2 * chars - 1]) != 0) return false;
    std::vector<std::u16string> out;
    uint32_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
        std::u16string name;
        for (; at < chars; ++at) {
            const char16_t c = static_cast<char16_t>(buffer[2 * at] | buffer[2 * at + 1] << 8);
            if (c == 0) break;
            name += c;
        }
        // The reply is known to end in a zero, so running out of characters means that count
        // promised more names than were sent. For "kra" and its zero with a count of 2, the second
        // round starts at 4, which is already the end.
        if (name.empty() || at >= chars) return false;
        ++at;
        out.push_back(std::move(name));
    }
    // Replaces the caller's list, and only on success; a refused reply leaves it as it was.
    names = std::move(out);
    return true;
}

// ---- destination servers ----

namespace {
// The whole list is read when the find opens, so stepping through it makes no further server call
// for names.
struct ObDests {
    std::vector<std::u16string> names;
    std::size_t next = 0;
};
}  // namespace

// Connects first, then lets the protocol version choose between the fixed table of the older call
// and the packed names of the newer one. The handle returned belongs to the caller until
// DSFindClose; if a call throws, the list is freed here.
void* CObServer::DSFindOpen() {
    Connect();
    auto dests = std::make_unique<ObDests>();
    uint32_t count = 0;
    if (GetProtocolVersion(1) < 2) {
        csName128 table[kOldDests] = {};
        Guarded([&](KRcsHandle s, __gseaInfo* e) { return objkDestsGet(s, &count, table, e); });
        // The count comes from the server, so it is held to the size of the table.
        for (uint32_t i = 0; i < std::min(count, kOldDests); ++i)
            dests->names.emplace_back(table[i].text, kr::u16nlen(table[i].text, std::size(table[i].text)));
    } else {
        std::vector<uint8_t> buffer(kDestBytes);
        uint32_t bytes = 0;
        Guarded([&](KRcsHandle s, __gseaInfo* e) {
            return objkDestsGet2(s, kDestBytes, &count, &bytes, buffer.data(), e);
        });
        // The size is tested before the parser runs, which would otherwise read past the buffer.
        if (bytes > kDestBytes || !obDestNamesParse(buffer.data(), bytes, count, dests->names))
            throw CObLibException(40027);
    }
    return dests.release();
}

CObServer* CObServer::DSFindNext(void* handle) {
    auto* dests = static_cast<ObDests*>(handle);
    if (dests->next >= dests->names.size()) return nullptr;
    CObServer* server = m_pOwner->NewCServer(dests->names[dests->next++], 0, 1, u"");
    server->m_bFound = true;
    return server;
}

void CObServer::DSFindClose(void* handle) { delete static_cast<ObDests*>(handle); }

void CObServer::DSAdd(std::u16string_view name) {
    // A string_view need not end in a zero, but the call takes a bare pointer. This copy supplies
    // the zero and lives until the call is done.
    const std::u16string text(name);
    Guarded([&](KRcsHandle s, __gseaInfo* e) { return objkDestAdd(s, text.c_str(), e); });
}

void CObServer::DSRemove(std::u16string_view name) {
    const std::u16string text(name);
    Guarded([&](KRcsHandle s, __gseaInfo* e) { return objkDestRemove(s, text.c_str(), e); });
}

// ---- browses ----

struct ObBrowse {
    // Handed to each child as it is created, so the parent must stay alive for as long as batches
    // are read.
    CObStorePath* parent;
    bool holdfast;
    // Children already parsed but not yet handed out; the browse owns them until then.
    std::deque<std::unique_ptr<CObStorePath>> waiting;
    uint32_t scan = 0;  // the server's scan handle, 0 when it holds none
};

namespace {

// The flags of a scan, as the server reads them.
uint32_t scanFlags(int containers, int objects, int deleted) {
    return (containers ? tiStoreDirectories : 0) | (objects ? tiStoreFiles : 0) | (deleted ? tiStoreDeleted : 0);
}

}  // namespace

// Drops the server handles and the unread children but keeps the browse objects, because callers
// still hold them as handles. Their next step then finds nothing and reports the end, and they
// must still be closed.
void CObServer::EndBrowses() {
    std::lock_guard lock(m_pInfo->lock);
    for (ObBrowse* b : m_Browses) {
        b->scan = 0;
        b->waiting.clear();
    }
}

// Reads one more batch of the browse into its waiting list: false when
// it brought none. An invalid batch ends the browse.
static bool moreChildren(CObServer* server, ObBrowse* b) {
    std::vector<uint8_t> buffer(kMoreBytes);
    uint32_t bytes = 0, count = 0;
    // The scan handle goes in and comes back through the same field, so a 0 from the server marks
    // the end of the enumeration.
    server->Guarded([&](KRcsHandle s, __gseaInfo* e) {
        return objkStoreEnumMore(s, b->scan, kOpenEntries, kMoreBytes, &bytes, &count, buffer.data(), &b->scan, e);
    });
    std::vector<std::unique_ptr<CObStorePath>> children;
    if (bytes > kMoreBytes || !obStoreBatchParse(buffer.data(), bytes, count, b->parent, b->holdfast, children)) {
        b->scan = 0;
        return false;
    }
    for (auto& c : children) b->waiting.push_back(std::move(c));
    // The pointers were moved out but the elements remain, so this still tells whether the batch
    // held entries.
    return !children.empty();
}

// Reads the first batch at once. If the server sorts, later batches are read as the caller asks
// for them; otherwise all are read and sorted before the first child is handed out.
void* CObServer::ChildScanOpen(CObStorePath* parent, int containers, int objects) {
    auto b = std::make_unique<ObBrowse>();
    b->parent = parent;
    b->holdfast = false;
    KRsfStorePathStruct* path = parent->GetStorePath(1);
    std::vector<uint8_t> buffer(kOpenBytes);
    uint32_t inOrder = 0, bytes = 0, count = 0;
    Guarded([&](KRcsHandle s, __gseaInfo* e) {
        return objkStoreEnum(s, path, scanFlags(containers, objects, 0), kOpenEntries, kOpenBytes, &inOrder, &bytes,
                             &count, buffer.data(), &b->scan, e);
    });
    std::vector<std::unique_ptr<CObStorePath>> children;
    bool valid = bytes <= kOpenBytes && obStoreBatchParse(buffer.data(), bytes, count, parent, false, children);
    // An invalid first batch does not throw: the browse opens empty and is at its end.
    if (!valid) b->scan = 0;
    if (inOrder == 0) {
        // The server sends them unsorted: read them all and sort them here.
        for (int batch = 0; valid && b->scan != 0 && batch < OB_BATCH_BOUND; ++batch) {
            Guarded([&](KRcsHandle s, __gseaInfo* e) {
                return objkStoreEnumMore(s, b->scan, kOpenEntries, kOpenBytes, &bytes, &count, buffer.data(),
                                         &b->scan, e);
            });
            // Children pile up across batches, so an empty batch shows as a size that did not
            // grow.
            const std::size_t before = children.size();
            valid = bytes <= kOpenBytes && obStoreBatchParse(buffer.data(), bytes, count, parent, false, children);
            if (!valid || children.size() == before) break;
        }
        // Sorting waits for the last batch, since sorting each batch alone would not put the whole
        // list in order.
        obStoreChildrenSort(children);
    }
    for (auto& c : children) b->waiting.push_back(std::move(c));
    std::lock_guard lock(m_pInfo->lock);
    // Registered so that EndBrowses can reach it. The browse stays owned here until it is in the
    // list, so a throw before that frees it.
    m_Browses.push_back(b.get());
    return b.release();
}

// Unlike ChildScanOpen, this has no report of order from the server, so children are handed out in
// the order received.
void* CObServer::HXScanOpen(CObHXStorePath* parent, long asOf, int containers, int objects, int deleted) {
    auto b = std::make_unique<ObBrowse>();
    b->parent = parent;
    b->holdfast = true;
    // The path is owned here, and the deleter frees it even when the call below throws.
    std::unique_ptr<KRsfStorePathStruct, void (*)(KRsfStorePathStruct*)> path(
        parent->GetSystemRootedStorePath(), [](KRsfStorePathStruct* p) { objkStorePathFree(p, nullptr); });
    std::vector<uint8_t> buffer(kOpenBytes);
    uint32_t bytes = 0, count = 0;
    Guarded([&](KRcsHandle s, __gseaInfo* e) {
        return objkHXStoreEnum(s, path.get(), scanFlags(containers, objects, deleted), static_cast<uint32_t>(asOf),
                               kOpenEntries, kOpenBytes, &bytes, &count, buffer.data(), &b->scan, e);
    });
    std::vector<std::unique_ptr<CObStorePath>> children;
    if (bytes > kOpenBytes || !obStoreBatchParse(buffer.data(), bytes, count, parent, true, children)) b->scan = 0;
    for (auto& c : children) b->waiting.push_back(std::move(c));
    std::lock_guard lock(m_pInfo->lock);
    m_Browses.push_back(b.get());
    return b.release();
}

// Gives out a waiting child first and asks the server only when none is left. At the end it
// returns 0 and leaves child untouched.
static int nextChild(CObServer* server, ObBrowse* b, std::unique_ptr<CObStorePath>& child) {
    if (b->waiting.empty()) {
        if (b->scan == 0 || !server->IsConnected()) return 0;
        server->Connect();
        if (b->holdfast) {
            // A Holdfast batch may bring nothing while the scan goes on.
            for (int batch = 0; batch < OB_BATCH_BOUND && !moreChildren(server, b) && b->scan != 0; ++batch) {
            }
        } else {
            // For an ordinary browse one batch without children is the end, so there is no loop
            // here.
            moreChildren(server, b);
        }
        if (b->waiting.empty()) return 0;
    }
    child = std::move(b->waiting.front());
    b->waiting.pop_front();
    return 1;
}

// The caller owns the child it receives; at the end the pointer is set to null.
int CObServer::ChildScanNext(void* handle, CObStorePath** child) {
    std::unique_ptr<CObStorePath> next;
    const int found = nextChild(this, static_cast<ObBrowse*>(handle), next);
    *child = next.release();
    return found;
}

// The downcast holds because HXScanOpen marks its browse as holdfast, and the parser then builds
// each child as a CObHXStorePath. A handle from ChildScanOpen must not be passed here.
int CObServer::HXScanNext(void* handle, CObHXStorePath** child) {
    std::unique_ptr<CObStorePath> next;
    const int found = nextChild(this, static_cast<ObBrowse*>(handle), next);
    *child = static_cast<CObHXStorePath*>(next.release());
    return found;
}

void CObServer::ChildScanClose(void* handle) {
    std::unique_ptr<ObBrowse> b(static_cast<ObBrowse*>(handle));
    {
        std::lock_guard lock(m_pInfo->lock);
        // Taken off the list under the lock before the browse is freed, or EndBrowses could touch
        // freed memory.
        std::erase(m_Browses, b.get());
    }
    if (b->scan != 0 && IsConnected()) {
        // A maximum of 0 ends the server's scan; what it answers changes
        // nothing here. The server checks the buffer's size before it
        // reads the maximum, so the call offers the least it accepts.
        __gseaInfo eas;
        uint32_t bytes = 0, count = 0, scan = b->scan;
        std::vector<uint8_t> none(tiStoreEntryRoom);
        Call([&](KRcsHandle s, __gseaInfo* e) {
            return objkStoreEnumMore(s, b->scan, 0, tiStoreEntryRoom, &bytes, &count, none.data(), &scan, e);
        }, eas, false);
    }
}

// Both kinds of browse share one handle type, and the same call ends either scan.
void CObServer::HXScanClose(void* handle) { ChildScanClose(handle); }
