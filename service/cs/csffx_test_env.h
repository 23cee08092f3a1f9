// Test support for the file-transfer channel, shared by its tests and its
// benchmark: the fakes behind the channel's hooks (a journal manager that
// records its notices and keeps inbound files in a folder of its own, a
// store whose objects leave in chunks of 0xFFF8 bytes that end with an
// end-of-object record, tasks), engine partners made by hand in one
// process, and a loopback listener that stands for a partner's FFXPort.
// Free of gtest.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/krle.h"
#include "base/pi/pie.h"
#include "platform/fs/krfs.h"
#include "platform/text/krtext.h"
#include "service/cs/cs_internal.h"
#include "service/cs/csffx.h"
#include "service/cs/csproto.h"
#include "service/jm/jmfile.h"
#include "service/store/sc/ssscft.h"
#include "service/store/sf/sf.h"
#include "tests/support/freeport.h"

// An object of the fake store; the store's interface carries it as its
// opaque entry (sfFOTEntry), cast back by fakeOf.
struct FakeFOTObject {
    uint32_t file = 0;
    std::vector<std::vector<uint8_t>> chunks;  // sender: what ObjectDataGet yields
    size_t next = 0;
    size_t index = 0;  // receiver: the position in Store::received
    bool closed = false;  // sender: ObjectClose came (the store keeps the entry to see reads after it)
};

namespace ffxtest {

inline void put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline uint32_t get32(const std::vector<uint8_t>& b, size_t at) { return kr::le::get32(b.data() + at); }

// Waits, bounded, until `ready`.
template <class P>
bool within(int ms, P ready) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ready();
}

inline __jmJournalID flip(__jmJournalID id) {
    id.Task.U.Replication.InstanceInfo ^= 1;
    return id;
}

inline KRtmTaskIDStruct task(uint32_t job, uint32_t role = 0) {
    KRtmTaskIDStruct t{};
    t.TaskType = KRtmTaskTypeRS;
    t.U.Replication.ServerID = 0x5e;
    t.U.Replication.ServerTimeStamp = 0x7000;
    t.U.Replication.JobID = job;
    t.U.Replication.InstanceInfo = 2 | role;
    return t;
}

// ---- The journal manager -----------------------------------------------------------------
struct Journals {
    std::mutex m;
    std::condition_variable changed;
    std::string root;  // Linux folder that holds Inbound
    std::vector<std::string> log;
    std::map<uint32_t, int> sent, ended, canceled;  // by journal number
    std::map<uint32_t, uint64_t> received;
    uint64_t bytesSent = 0, syncBytesSent = 0;

    void note(const std::string& line) {
        std::lock_guard<std::mutex> g(m);
        log.push_back(line);
        changed.notify_all();
    }
    int count(std::map<uint32_t, int>& which, uint32_t number) {
        std::lock_guard<std::mutex> g(m);
        return which.count(number) ? which[number] : 0;
    }
    bool waitEnded(uint32_t number, int ms) {
        std::unique_lock<std::mutex> g(m);
        return changed.wait_for(g, std::chrono::milliseconds(ms), [&] { return ended.count(number) != 0; });
    }
    // The inbound file of a journal as its source names it.
    std::string inboundPath(const __jmJournalID& sourceView) {
        return kr::fs::toOs(jmInboundFileName(kr::fs::fromOs(root), sourceView));
    }
};

inline Journals& journals() {
    static Journals j;
    return j;
}

inline void journalsInstall(const std::string& root) {
    Journals& j = journals();
    {
        std::lock_guard<std::mutex> g(j.m);
        j.root = root;
        j.log.clear();
        j.sent.clear();
        j.ended.clear();
        j.canceled.clear();
        j.received.clear();
        j.bytesSent = j.syncBytesSent = 0;
    }
    std::filesystem::create_directories(root + "/Inbound");
    csHooks.jmJournalSentNotify = [](const __jmJournalID* id, const void*) {
        Journals& j = journals();
        std::lock_guard<std::mutex> g(j.m);
        ++j.sent[id->JournalNumber];
        j.log.push_back("sent " + std::to_string(id->JournalNumber));
        j.changed.notify_all();
    };
    csHooks.jmJournalBytesSentNotify = [](KRtmTaskIDStruct*, uint32_t n) {
        std::lock_guard<std::mutex> g(journals().m);
        journals().bytesSent += n;
    };
    csHooks.jmSyncBytesSentNotify = [](KRtmTaskIDStruct*, uint32_t n) {
        std::lock_guard<std::mutex> g(journals().m);
        journals().syncBytesSent += n;
    };
    csHooks.jmInboundJournalPathGet = [](const __jmJournalID* id) {
        return jmInboundFileName(kr::fs::fromOs(journals().root), flip(*id));
    };
    csHooks.jmJournalInboundBeginRemote = [](const char16_t*, const __jmJournalID* id) {
        journals().note("begin " + std::to_string(id->JournalNumber));
    };
    csHooks.jmJournalPartialReceiveNotify = [](uint32_t n, const __jmJournalID* id) {
        Journals& j = journals();
        std::lock_guard<std::mutex> g(j.m);
        j.received[id->JournalNumber] += n;
    };
    csHooks.jmJournalEndNotify = [](const __jmJournalID* id, uint32_t) {
        Journals& j = journals();
        std::lock_guard<std::mutex> g(j.m);
        ++j.ended[id->JournalNumber];
        j.log.push_back("end " + std::to_string(id->JournalNumber));
        j.changed.notify_all();
    };
    csHooks.jmJournalCancelNotify = [](const __jmJournalID* id) {
        Journals& j = journals();
        std::lock_guard<std::mutex> g(j.m);
        ++j.canceled[id->JournalNumber];
        j.log.push_back("cancel " + std::to_string(id->JournalNumber));
        j.changed.notify_all();
    };
}

// ---- Tasks and the store -----------------------------------------------------------------
struct Store {
    std::mutex m;
    // Sender: object contents by file number; objects to cancel at their
    // second chunk; files the store cannot open.
    std::map<uint32_t, std::string> objects;
    std::map<uint32_t, size_t> cancelAt;  // object -> the block whose ObjectDataGet fails (cancelled)
    std::function<void()> duringGet;      // runs in every ObjectDataGet, outside the store's lock
    int getsRunning = 0;
    bool closedWhileGetting = false, getAfterClose = false;
    std::vector<std::unique_ptr<FakeFOTObject>> closedEntries;  // sender entries after ObjectClose
    uint32_t openFlags = 0x21, openType = 0;
    // Receiver: what arrived, by creation order.
    struct Received {
        std::u16string source, destination;
        uint32_t flags = 0, type = 0;
        std::vector<uint8_t> bytes;
        bool ended = false, closed = false;
    };
    std::vector<Received> received;
    // The receiver's entries: the store keeps them (an object that arrives
    // whole is not closed by the channel but queued for play).
    std::vector<std::unique_ptr<FakeFOTObject>> created;
    std::map<std::u16string, uint32_t> refuseCreate;  // by destination: the code thrown
    std::set<std::u16string> failPut;                  // by destination
    std::function<void()> duringPut;                   // runs in every put, outside the store's lock
    BOOLEAN restoreAnswer = TRUE;
    // Tasks.
    std::set<uint32_t> canceledJobs;
    std::vector<uint32_t> taskErrors;
    std::vector<std::u16string> taskErrorFiles;
    KRpsJobParamsStruct params{};
    int taskCompletes = 0, keysLoaded = 0, playQueued = 0, ripBegins = 0, ripEnds = 0;
    std::vector<std::u16string> played;  // the objects the receiver was done with, by destination
    uint64_t restoreBytes = 0;

    size_t receivedCount() {
        std::lock_guard<std::mutex> g(m);
        return received.size();
    }
    std::vector<uint32_t> errors() {
        std::lock_guard<std::mutex> g(m);
        return taskErrors;
    }
};

inline Store& store() {
    static Store s;
    return s;
}

// The record stream of an object: data records (type 3) that fill chunks
// of 0xFFF8 bytes, then an end of stream and an end of object.
inline std::vector<std::vector<uint8_t>> packaged(const std::string& content) {
    std::vector<std::vector<uint8_t>> chunks;
    std::vector<uint8_t> chunk;
    size_t at = 0;
    do {
        const size_t room = csFFXObjectChunk - chunk.size() - 12;
        const size_t n = std::min(room, content.size() - at);
        put32(chunk, 3);
        put32(chunk, static_cast<uint32_t>(n));
        put32(chunk, 0);
        chunk.insert(chunk.end(), content.begin() + static_cast<long>(at), content.begin() + static_cast<long>(at + n));
        at += n;
        if (chunk.size() + 12 > csFFXObjectChunk) chunks.push_back(std::move(chunk)), chunk.clear();
    } while (at < content.size());
    if (chunk.size() + 24 > csFFXObjectChunk) chunks.push_back(std::move(chunk)), chunk.clear();
    for (uint32_t type : {8u, 9u}) {
        put32(chunk, type);
        put32(chunk, 0);
        put32(chunk, 0);
    }
    chunks.push_back(std::move(chunk));
    return chunks;
}

// The data of a received record stream (type 3 records).
inline std::string unpackaged(const std::vector<uint8_t>& bytes) {
    std::string out;
    size_t at = 0;
    while (at + 12 <= bytes.size()) {
        const uint32_t type = get32(bytes, at), length = get32(bytes, at + 4), name = get32(bytes, at + 8);
        if (type == 3) out.append(reinterpret_cast<const char*>(bytes.data() + at + 12 + name), length);
        at += 12 + name + length;
    }
    return out;
}

inline FakeFOTObject* fakeOf(sfFOTEntry e) { return reinterpret_cast<FakeFOTObject*>(e); }
inline sfFOTEntry entryOf(FakeFOTObject* o) { return reinterpret_cast<sfFOTEntry>(o); }

inline sfStoreTableStruct* storeTable() {
    static sfStoreTableStruct table = [] {
        sfStoreTableStruct t{};
        t.ObjectOpen = [](__csObjectIDStruct* id, uint32_t* flags, uint32_t* type) -> sfFOTEntry {
            Store& s = store();
            std::lock_guard<std::mutex> g(s.m);
            auto it = s.objects.find(id->FileID);
            if (it == s.objects.end()) return nullptr;
            auto* e = new FakeFOTObject();
            e->file = id->FileID;
            e->chunks = packaged(it->second);
            *flags = s.openFlags;
            *type = s.openType;
            return entryOf(e);
        };
        t.ObjectDataGet = [](sfFOTEntry entry, void* buffer, uint32_t size, uint32_t* count, uint32_t* status) {
            FakeFOTObject* e = fakeOf(entry);
            Store& s = store();
            std::function<void()> during;
            {
                std::lock_guard<std::mutex> g(s.m);
                if (e->closed) s.getAfterClose = true;
                if (auto at = s.cancelAt.find(e->file); at != s.cancelAt.end() && at->second == e->next) THROW(0x90261B04);
                ++s.getsRunning;
                during = s.duringGet;
            }
            struct Running {
                Store& s;
                ~Running() {
                    std::lock_guard<std::mutex> g(s.m);
                    --s.getsRunning;
                }
            } running{s};
            if (during) during();
            const std::vector<uint8_t>& c = e->chunks[e->next++];
            if (c.size() > size) THROW(0x902F2599);
            std::memcpy(buffer, c.data(), c.size());
            *count = static_cast<uint32_t>(c.size());
            *status = e->next < e->chunks.size() ? 1 : 2;
        };
        t.ObjectCreate = [](__csObjectIDStruct*, uint32_t type, const char16_t* source, const char16_t* destination,
                            uint32_t flags, BOOLEAN, BOOLEAN, uint32_t) -> sfFOTEntry {
            Store& s = store();
            std::lock_guard<std::mutex> g(s.m);
            const std::u16string to = destination ? destination : u"";
            if (const auto refused = s.refuseCreate.find(to); refused != s.refuseCreate.end())
                THROW(refused->second);
            auto* e = s.created.emplace_back(std::make_unique<FakeFOTObject>()).get();
            e->index = s.received.size();
            Store::Received r;
            r.source = source ? source : u"";
            r.destination = to;
            r.flags = flags;
            r.type = type;
            s.received.push_back(r);
            return entryOf(e);
        };
        t.ObjectDataPut = [](sfFOTEntry entry, const void* buffer, uint32_t length, uint32_t* status) {
            FakeFOTObject* e = fakeOf(entry);
            Store& s = store();
            std::function<void()> during;
            {
                std::lock_guard<std::mutex> g(s.m);
                during = s.duringPut;
            }
            if (during) during();
            std::lock_guard<std::mutex> g(s.m);
            Store::Received& r = s.received[e->index];
            if (s.failPut.count(r.destination)) THROW(0x902F250C);
            const auto* p = static_cast<const uint8_t*>(buffer);
            r.bytes.insert(r.bytes.end(), p, p + length);
            r.ended = ssscftFOTObjectScan(buffer, length) != FALSE;
            *status = r.ended ? 2 : 1;
        };
        t.ObjectClose = [](sfFOTEntry entry) {
            FakeFOTObject* e = fakeOf(entry);
            Store& s = store();
            std::lock_guard<std::mutex> g(s.m);
            if (e->chunks.empty()) {
                if (e->index < s.received.size()) s.received[e->index].closed = true;
            } else {
                if (s.getsRunning != 0) s.closedWhileGetting = true;
                e->closed = true;
                s.closedEntries.emplace_back(e);
            }
        };
        t.RestoreValidateAndRename = [](KRtmTaskID, char16_t*, uint32_t, uint32_t, KRpsJobParamsStruct*) -> BOOLEAN {
            return store().restoreAnswer;
        };
        return t;
    }();
    return &table;
}

inline void storeInstall() {
    Store& s = store();
    {
        std::lock_guard<std::mutex> g(s.m);
        s.objects.clear();
        s.cancelAt.clear();
        s.duringGet = nullptr;
        s.getsRunning = 0;
        s.closedWhileGetting = s.getAfterClose = false;
        s.closedEntries.clear();
        s.received.clear();
        s.created.clear();
        s.refuseCreate.clear();
        s.failPut.clear();
        s.duringPut = nullptr;
        s.restoreAnswer = TRUE;
        s.canceledJobs.clear();
        s.taskErrors.clear();
        s.taskErrorFiles.clear();
        s.params = {};
        s.taskCompletes = s.keysLoaded = s.playQueued = s.ripBegins = s.ripEnds = 0;
        s.played.clear();
        s.restoreBytes = 0;
    }
    static int spec = 0;  // every task has this specification
    csHooks.tmPolicySpecGet = [](KRtmTaskIDStruct*) -> void* { return &spec; };
    csHooks.tmPolicySpecGetRegardless = csHooks.tmPolicySpecGet;
    csHooks.policyStoreTable = [](void*) { return storeTable(); };
    csHooks.policyJobParams = [](void*) -> const KRpsJobParamsStruct* { return &store().params; };
    csHooks.policyTaskComplete = [](void*) {
        std::lock_guard<std::mutex> g(store().m);
        ++store().taskCompletes;
    };
    csHooks.tmIsCanceled = [](KRtmTaskIDStruct* t) -> BOOLEAN {
        std::lock_guard<std::mutex> g(store().m);
        return store().canceledJobs.count(t->U.Replication.JobID) ? TRUE : FALSE;
    };
    csHooks.tmError = [](KRtmTaskIDStruct*, uint32_t code, __gseaEAInfoStruct*) {
        void* v = gseaInfoFieldIDGet(nullptr, TRUE, KRgseaFileName);
        std::lock_guard<std::mutex> g(store().m);
        store().taskErrors.push_back(code);
        store().taskErrorFiles.push_back(v ? static_cast<const char16_t*>(v) : u"");
    };
    csHooks.ssscftFOTObjectScan = ssscftFOTObjectScan;
    csHooks.ssscftXfrCompletePlay = [](sfFOTEntry entry) {
        Store& s = store();
        std::lock_guard<std::mutex> g(s.m);
        ++s.playQueued;
        if (const size_t i = fakeOf(entry)->index; i < s.received.size()) s.played.push_back(s.received[i].destination);
    };
    csHooks.rgLoadKeys = [](void*) {
        std::lock_guard<std::mutex> g(store().m);
        ++store().keysLoaded;
    };
    csHooks.rmroTransferBytesAdd = [](__csObjectIDStruct*, uint32_t n) {
        std::lock_guard<std::mutex> g(store().m);
        store().restoreBytes += n;
    };
    csHooks.ssntftRIPBegin = [](__csObjectIDStruct*, const char16_t*) {
        std::lock_guard<std::mutex> g(store().m);
        ++store().ripBegins;
    };
    csHooks.ssntftXfrCompleteNotify = [](__csObjectIDStruct*) {
        std::lock_guard<std::mutex> g(store().m);
        ++store().ripEnds;
    };
}

// Every hook back to empty.
inline void hooksClear() { csHooks = csTaskHooks{}; }

// ---- Partners ----------------------------------------------------------------------------
struct Partner {
    __csServerComm* sc = nullptr;
    KRcsHandle session = nullptr;
};

// An engine partnership with one session (the test's reference on it),
// listed; `outbound` is this end's direction.
inline Partner partnerMake(const char16_t* name, const char* address, BOOLEAN outbound, uint32_t cscm,
                           const KRcsServerCommID* id = nullptr) {
    Partner p;
    p.sc = __csServerCommCreate();
    p.sc->bIsRumbold = 1;
    p.sc->bIsOutbound = outbound;
    p.sc->bIsDisconnected = 0;
    p.sc->partnerAddrs = inet_addr(address);
    p.sc->protocolVersions[KRcsPROT_CSCM] = cscm;
    kr::u16copy(p.sc->partnerName, 128, name);
    if (id) p.sc->id = *id;
    __csFFXCreate(p.sc);
    __csSCListAdd(p.sc);
    p.session = __csHandleCreate(p.sc);
    csUuidCreate(&p.session->sessionID);
    p.session->bIsOutbound = outbound;
    __csHandleLink(p.session, u"test");
    p.session->references = 1;
    __csHandleSlotAdd(p.session);
    return p;
}

// Starts the partner's transmit thread; true once it is connected.
inline bool transmitStart(const Partner& p) {
    csFFXTransmitThreadStart(p.session);
    pismEventSet(p.sc->ffx->fileTransmitEvent);
    pismEventSet(p.sc->ffx->fileReceiveEvent);
    pismEventWaitTimeout(pismEventWaitForOne, 10000, 1, p.sc->initComplete);
    return p.sc->bIsTransmitThreadAlive && !p.sc->bIsDisconnected;
}

// Ends the test's session (and with it the partner, once nothing else
// holds it).
inline void partnerEnd(Partner& p) {
    if (p.session == nullptr) return;
    if (__csHandleSlotFind(p.session)) csHandleInvalidate(p.session, TRUE, u"test");
    csHandleDereference(p.session, u"test");
    p.session = nullptr;
}

// Both ends of a partnership with this process, through its own FFX
// listener: A opened it, B accepted it; each end's transmit thread
// connects to the listener and is bound to the other end.
struct SelfPair {
    Partner a, b;
};
inline SelfPair selfPairMake() {
    SelfPair s;
    s.a = partnerMake(u"kra-out", "127.0.0.1", TRUE, 4);
    s.b = partnerMake(u"kra-in", "127.0.0.1", FALSE, 4, &s.a.sc->id);
    return s;
}

// A port for the test's own FFX listener, handed to nobody else.
inline uint16_t freePort() { return krtest::heldFreePort(); }

// A listener on loopback that stands for the partner's FFXPort: it takes
// the transmit thread's connection and reads exactly what was sent.
class Capture {
public:
    Capture() {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_, 4);
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Capture() {
        if (conn_ >= 0) ::close(conn_);
        ::close(listen_);
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    uint16_t port() const { return port_; }
    bool accept(int ms) {
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return false;
        conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        return conn_ >= 0;
    }
    // Exactly n bytes, or fewer when the connection ends or `ms` pass.
    std::vector<uint8_t> read(size_t n, int ms = 10000) {
        std::vector<uint8_t> out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (out.size() < n && std::chrono::steady_clock::now() < end) {
            pollfd p{conn_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            std::vector<uint8_t> buf(n - out.size());
            const ssize_t got = ::recv(conn_, buf.data(), buf.size(), 0);
            if (got <= 0) break;
            out.insert(out.end(), buf.begin(), buf.begin() + got);
        }
        return out;
    }
    // Nothing arrives within `ms`.
    bool quiet(int ms) {
        pollfd p{conn_, POLLIN, 0};
        return ::poll(&p, 1, ms) == 0;
    }
    void write(const std::vector<uint8_t>& bytes) { ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    void close() {
        ::close(conn_);
        conn_ = -1;
    }
    // One preamble: header and body.
    std::vector<uint8_t> preamble() {
        std::vector<uint8_t> p = read(16);
        if (p.size() < 16) return p;
        const std::vector<uint8_t> body = read(get32(p, 8));
        p.insert(p.end(), body.begin(), body.end());
        return p;
    }

private:
    int listen_ = -1, conn_ = -1;
    uint16_t port_ = 0;
};

}  // namespace ffxtest
