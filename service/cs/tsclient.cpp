// The client layer: a table of client transports by number.
#include "service/cs/tsclient.h"

#include <arpa/inet.h>
#include <rpc/rpc.h>
#include <sys/socket.h>

#include <map>
#include <memory>
#include <mutex>

#include "base/pi/pisc.h"
#include "platform/text/krtext.h"
#include "service/cs/cs_internal.h"
#include "service/cs/tsdispatch.h"

namespace {

// One open transport. Calls on it are serialised by its own lock, and it
// is destroyed when the last user lets go, so closing it while another
// thread calls cannot free it under the call.
struct Client {
    CLIENT* clnt;
    std::mutex callLock;
    timeval timeout{25, 0};
    int socket = -1;  // the run time's connection, for an abort while a call waits on it
    explicit Client(CLIENT* c) : clnt(c) { clnt_control(c, CLGET_FD, reinterpret_cast<char*>(&socket)); }
    ~Client() { clnt_destroy(clnt); }
};

struct Table {
    std::mutex lock;
    std::map<tsTransport, std::shared_ptr<Client>> clients;
    tsTransport next = 1;
    tsTransport defaultTransport = 0;
    timeval timeout{25, 0};
};
Table& table() {
    static Table t;
    return t;
}

// Puts a new transport into the table (as the default one when asked).
tsTransport tableAdd(CLIENT* clnt, bool makeDefault);

std::shared_ptr<Client> find(tsTransport transport) {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.lock);
    if (transport == 0) transport = t.defaultTransport;
    auto it = t.clients.find(transport);
    return it == t.clients.end() ? nullptr : it->second;
}

}  // namespace

BOOLEAN ts_rpc_init() { return TRUE; }

void csRPCErrorPrint(const char16_t* text) { csLog(1, u"RPC error: %s:", text); }
void csRPCCreateErrorPrint() { csRPCErrorPrint(kr::u16(clnt_spcreateerror("TS")).c_str()); }

tsTransport ts_open_transport(const char* server, uint32_t program, uint32_t version, uint32_t lookupSeconds) {
    if (program == 0) program = TS_PROGRAM;
    if (version == 0) version = TS_SERVER_VERSION;
    timeval lookup{static_cast<time_t>(lookupSeconds), 0};
    piscSigpipeHold hold;  // the lookup's call to rpcbind, as in tsCall
    CLIENT* clnt = clnt_create_timed(server, program, version, "tcp", &lookup);
    if (clnt == nullptr) {
        csRPCCreateErrorPrint();
        return 0;
    }
    return tableAdd(clnt, true);
}

namespace {
tsTransport tableAdd(CLIENT* clnt, bool makeDefault) {
    auto client = std::make_shared<Client>(clnt);
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.lock);
    client->timeout = t.timeout;
    clnt_control(clnt, CLSET_TIMEOUT, reinterpret_cast<char*>(&client->timeout));
    tsTransport number = t.next;
    while (number == 0 || t.clients.count(number) != 0) ++number;
    t.next = number + 1;
    t.clients[number] = client;
    if (makeDefault) t.defaultTransport = number;
    return number;
}
}  // namespace

tsTransport tsOpenTransportAt(const char* address, uint16_t port, uint32_t program, uint32_t version) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, address, &a.sin_addr) != 1) return 0;
    int sock = RPC_ANYSOCK;
    CLIENT* clnt = clnttcp_create(&a, program ? program : TS_PROGRAM, version ? version : TS_SERVER_VERSION, &sock, 0, 0);
    if (clnt == nullptr) {
        csRPCCreateErrorPrint();
        return 0;
    }
    return tableAdd(clnt, false);
}

int ts_set_timeout(tsTransport transport, uint32_t seconds, uint32_t microseconds) {
    const timeval value{static_cast<time_t>(seconds), static_cast<suseconds_t>(microseconds)};
    {
        std::lock_guard<std::mutex> lock(table().lock);
        table().timeout = value;
    }
    if (auto client = find(transport)) {
        std::lock_guard<std::mutex> lock(client->callLock);
        client->timeout = value;
        clnt_control(client->clnt, CLSET_TIMEOUT, reinterpret_cast<char*>(&client->timeout));
    }
    return 1;
}

void ts_close_transport(tsTransport transport) {
    Table& t = table();
    std::shared_ptr<Client> gone;
    std::lock_guard<std::mutex> lock(t.lock);
    if (transport == 0) transport = t.defaultTransport;
    auto it = t.clients.find(transport);
    if (it == t.clients.end()) return;
    gone = std::move(it->second);
    t.clients.erase(it);
    if (t.defaultTransport == transport) t.defaultTransport = 0;
}

void tsTransportAbort(tsTransport transport) {
    if (transport == 0) return;
    // Without the call's lock: a shut-down connection wakes the call that
    // waits on it, and the transport cannot be destroyed while held here.
    if (auto client = find(transport); client && client->socket >= 0) ::shutdown(client->socket, SHUT_RDWR);
}

int ts_free_results(tsTransport transport, tsxdrproc_t resultRoutine, void* result) {
    if (auto client = find(transport))
        return clnt_freeres(client->clnt, tsxdrRunTime(resultRoutine), result);
    // Without a transport the run time's free routine does the same.
    tsxdrFree(resultRoutine, result);
    return 1;
}

int tsCall(tsTransport transport, uint32_t procedure, tsxdrproc_t argsRoutine, void* args, tsxdrproc_t resultRoutine,
           void* result) {
    std::shared_ptr<Client> client = transport == 0 ? nullptr : find(transport);
    if (!client) return tsStatusFailed;
    std::lock_guard<std::mutex> lock(client->callLock);
    // The run time writes to its connection with write(2): a partner that
    // died since the last call would otherwise end this process.
    piscSigpipeHold hold;
    return clnt_call(client->clnt, procedure, tsxdrRunTime(argsRoutine), reinterpret_cast<char*>(args),
                     tsxdrRunTime(resultRoutine), reinterpret_cast<char*>(result), client->timeout);
}

timeval tsCallTimeoutGet() {
    std::lock_guard<std::mutex> lock(table().lock);
    return table().timeout;
}
