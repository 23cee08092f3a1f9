// srvfinder: lists the servers registered in the RPC name service, one
// line per server from the datagram binding it exported. No procedure of
// the interface is called.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <string>

#include "platform/msrpc/krmsrpc.h"

namespace {

using kr::msrpc::Binding;

// Starts the import of the service interface's bindings; false when the
// entry cannot be read (the loop then finds nothing).
bool srvImportBegin(kr::msrpc::NsImport& import) {
    return import.begin(kr::msrpc::kEntryName, kr::msrpc::kServiceInterface) == 0;
}

// The dotted IPv4 address of a binding's network address: the address
// itself, else what the host name resolves to, else the name as written.
std::string dotted(const std::string& address) {
    in_addr a{};
    if (inet_pton(AF_INET, address.c_str(), &a) == 1) return address;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(address.c_str(), nullptr, &hints, &found) != 0 || !found) return address;
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    const bool ok = inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr;
    freeaddrinfo(found);
    return ok ? text : address;
}

// The next binding over the datagram protocol: 1 and its address, or 0
// when the import has no more.
int srvFirstUdpBinding(kr::msrpc::NsImport& import, std::string& address, Binding& binding) {
    while (import.next(binding))
        if (binding.transport == kr::msrpc::Transport::Udp) {
            address = dotted(binding.address);
            return 1;
        }
    return 0;
}

}  // namespace

int main() {
    kr::msrpc::NsImport import;
    if (srvImportBegin(import)) {
        std::string address;
        Binding binding;
        // The layer has no binding handles: the number counts the
        // bindings in import order.
        for (unsigned handle = 1; srvFirstUdpBinding(import, address, binding); ++handle)
            std::printf("%s, RPChandle=0x%x\n", address.c_str(), handle);
    }
    import.done();
    return 0;
}
