// Discovery of servers over the name service: every server's MS RPC
// datagram binding is asked for its status block by up to 16 "Discover"
// threads, and each valid answer makes (or marks) a known server.
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <mutex>

#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "ob/obiter.h"
#include "ob/oblocal.h"
#include "platform/msrpc/krmsrpc.h"
#include "platform/text/krtext.h"

namespace msrpc = kr::msrpc;

struct csServerImport {
    msrpc::NsImport import;
};

csServerImport* csServerImportBegin() {
    auto* context = new csServerImport;
    if (context->import.begin(msrpc::kEntryName, msrpc::kServiceInterface) != 0) {
        delete context;
        return nullptr;
    }
    return context;
}

int csServerImportNext(csServerImport* context, uint32_t* address, std::string* binding) {
    if (context == nullptr) return 0;
    msrpc::Binding b;
    while (context->import.next(b)) {
        if (b.transport != msrpc::Transport::Udp) continue;
        in_addr a{};
        // A binding that names no IPv4 address is passed over.
        if (::inet_pton(AF_INET, b.address.c_str(), &a) != 1) continue;
        *address = a.s_addr;
        *binding = msrpc::bindingText(b);
        return 1;
    }
    return 0;
}

void csServerImportDone(csServerImport* context) {
    if (context == nullptr) return;
    context->import.done();
    delete context;
}

namespace {

uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The shortest time-out a discovery query waits.
constexpr auto kQueryTimeout = std::chrono::milliseconds(2000);

}  // namespace

uint32_t KRtiDiscoverInfoGet(const std::string& binding, uint32_t version, uint32_t size, uint32_t* length,
                             uint8_t* block) {
    std::vector<uint8_t> request;
    put32(request, version);
    put32(request, size);
    msrpc::Reply reply;
    if (int error = msrpc::call(binding, msrpc::kServiceInterface, 1, request, reply, kQueryTimeout))
        return static_cast<uint32_t>(error);
    if (reply.status != 0) return reply.status;
    const auto& p = reply.payload;
    if (p.size() < 4) return msrpc::kStatusCallFailed;
    const uint32_t n = le32(p.data());
    if (n > size || p.size() < 4 + static_cast<size_t>(n)) return msrpc::kStatusCallFailed;
    std::copy(p.begin() + 4, p.begin() + 4 + n, block);
    *length = n;
    return 0;
}

uint32_t _csAuth(const std::string& binding, uint8_t* authorized) {
    msrpc::Reply reply;
    if (int error = msrpc::call(binding, msrpc::kServiceInterface, 0, {}, reply, kQueryTimeout))
        return static_cast<uint32_t>(error);
    if (reply.status != 0) return reply.status;
    *authorized = reply.payload.empty() ? 0 : reply.payload[0];
    return 0;
}

struct obDiscoverContext {
    std::atomic<int> references{1};
    std::atomic<long>* threads = nullptr;
    uint32_t version = OB_DISCOVER_VERSION;
    obDiscoverFound found = nullptr;
    void* callbackContext = nullptr;
    std::atomic<bool> stop{false};
    std::mutex listMutex;
    std::list<std::pair<uint32_t, std::string>> candidates;
};

namespace {

void release(obDiscoverContext* context) {
    if (--context->references == 0) delete context;
}

void obDiscoverThread(void* argument) {
    auto* context = static_cast<obDiscoverContext*>(argument);
    std::vector<uint8_t> block(OB_DISCOVER_BLOCK);
    while (!context->stop) {
        std::pair<uint32_t, std::string> candidate;
        {
            std::lock_guard lock(context->listMutex);
            if (context->candidates.empty()) break;
            // A random pick, so that threads do not queue on one slow server.
            const auto tick = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
            auto it = context->candidates.begin();
            std::advance(it, static_cast<long>((tick + pitThreadIdGet()) % context->candidates.size()));
            candidate = std::move(*it);
            context->candidates.erase(it);
        }
        // A server of this build answers its evaluation version only: ask
        // the designed version first, then that one.
        for (const uint32_t version : {context->version, OB_DISCOVER_VERSION_EVAL}) {
            uint32_t length = 0;
            if (KRtiDiscoverInfoGet(candidate.second, version, OB_DISCOVER_BLOCK, &length, block.data()) != 0) break;
            if (length == 0) continue;
            context->found(context->callbackContext, candidate.first, block.data(), length, version);
            break;
        }
    }
    std::atomic<long>* threads = context->threads;
    release(context);
    --*threads;
}

}  // namespace

uint32_t obDiscoverThreadLimit(uint32_t timeout) { return timeout >= 5000 ? 16 : 10; }

uint32_t obDiscoverStart(std::atomic<long>* counter, uint32_t timeout, uint32_t version, obDiscoverFilter filter,
                         obDiscoverFound found, void* callbackContext, obDiscoverContext** out,
                         __gseaInfo* pEASInfo) {
    *out = nullptr;
    auto* context = new obDiscoverContext;
    context->threads = counter;
    context->version = version;
    context->found = found;
    context->callbackContext = callbackContext;
    uint32_t result = 0;
    size_t running = 0;
    TRY {
        csServerImport* import = csServerImportBegin();
        uint32_t address = 0;
        std::string binding;
        while (csServerImportNext(import, &address, &binding))
            if (filter(callbackContext, address)) context->candidates.emplace_back(address, binding);
        csServerImportDone(import);
        const size_t threads = std::min<size_t>(context->candidates.size(), obDiscoverThreadLimit(timeout));
        for (size_t i = 0; i < threads; ++i) {
            ++*counter;
            ++context->references;
            bool started = false;
            TRY {
                pitThreadBegin(obDiscoverThread, 0, context, u"Discover");
                started = true;
            } CATCH {
                // No thread will count itself out or let the context go.
                --*counter;
                --context->references;
                THROW_LAST;
            } END
            if (!started) break;
            ++running;
        }
    } CATCH {
        result = CATCH_CODE;
        obEASInfoTake(pEASInfo);
    } END
    // Not the candidate list: the threads may have emptied it already, and
    // the caller must still wait for them.
    if (result != 0 || running == 0) {
        release(context);
        return result;
    }
    *out = context;
    return 0;
}

void obDiscoverStop(obDiscoverContext* context) {
    context->stop = true;
    release(context);
}

// ---- a server's answer ----

namespace {

// A zero-ended UTF-16 text at `offset`, read only within the block; false
// when it does not end inside.
bool textAt(const uint8_t* block, uint32_t length, uint32_t offset, std::u16string& text) {
    text.clear();
    for (uint32_t at = offset; at + 1 < length; at += 2) {
        const char16_t c = static_cast<char16_t>(block[at] | block[at + 1] << 8);
        if (c == 0) return true;
        text += c;
    }
    return false;
}

}  // namespace

void CObServerIterator::DiscoverFound(uint32_t address, const uint8_t* block, uint32_t length, uint32_t version) {
    if (length < OB_DISCOVER_HEAD || le32(block) != version) return;
    const uint32_t hostOffset = le32(block + 56), items = le32(block + 60), returned = le32(block + 64),
                   itemsOffset = le32(block + 68);
    if (hostOffset == 0 || hostOffset > length) return;
    if (returned != 0 && (itemsOffset == 0 || itemsOffset > length)) return;
    if (returned > items) return;
    std::u16string host;
    if (!textAt(block, length, hostOffset, host) || host.empty()) return;
    CObServer* server = NewCServer(host, 1, 0, u"");
    server->m_bFound = true;
    {
        std::lock_guard lock(server->m_pInfo->lock);
        server->m_pInfo->address = address;
        server->m_HostName = host;
    }
    // The catalog servers it names: read, up to an empty name; the server's
    // catalog cache takes them with the record families.
    std::vector<std::u16string> catalog;
    for (uint32_t i = 0, at = itemsOffset; i < returned; ++i) {
        std::u16string name;
        if (!textAt(block, length, at, name) || name.empty()) break;
        at += static_cast<uint32_t>(name.size() + 1) * 2;
        catalog.push_back(std::move(name));
    }
    server->MarkDescribed();
}
