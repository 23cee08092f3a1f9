// The service's half of the communications start-up: the ONC RPC server
// with the management program's dispatch table, and its shutdown. The
// console's build of the layer has no server and does not link this.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <rpc/rpc.h>
// after rpc.h, which it needs
#include <rpc/pmap_prot.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "service/cs/cs_internal.h"
#include "base/pi/pisc.h"
#include "service/cs/csffx.h"
#include "service/cs/csmsrpc.h"
#include "service/cs/csnotify.h"
#include "service/cs/csopen.h"
#include "service/cs/csprocs.h"
#include "service/cs/tsdispatch.h"
#include "service/cs/tsserver.h"

namespace {

// Asks rpcbind at 127.0.0.1:111 for the TCP port of our program; 0 when it
// does not answer within a short time.
uint16_t portMapperQuery() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(PMAPPORT);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int sock = RPC_ANYSOCK;
    CLIENT* c = clnttcp_create(&address, PMAPPROG, PMAPVERS, &sock, 0, 0);
    if (c == nullptr) return 0;
    timeval timeout{2, 0};
    clnt_control(c, CLSET_TIMEOUT, reinterpret_cast<char*>(&timeout));
    pmap parms{TS_PROGRAM, TS_SERVER_VERSION, IPPROTO_TCP, 0};
    u_long port = 0;
    const clnt_stat status = clnt_call(c, PMAPPROC_GETPORT, tsxdrRunTime(xdr_pmap),
                                       reinterpret_cast<char*>(&parms), tsxdrRunTime(xdr_u_long),
                                       reinterpret_cast<char*>(&port), timeout);
    clnt_destroy(c);
    return status == RPC_SUCCESS && port <= 0xFFFF ? static_cast<uint16_t>(port) : 0;
}

// csInit2 step 3: rpcbind must know our server, and the server must take a
// connection; ten tries of each, a second apart.
void serverCheck() {
    int mapperFailures = 0, connectFailures = 0;
    for (;;) {
        const uint16_t port = portMapperQuery();
        if (port == 0) {
            if (++mapperFailures >= 10) {
                csLog(1, u"csInit2: Unable to communicate with the port mapper");
                THROW(csErrorPortMapper);
            }
            pitDelay(1000);
            continue;
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            csLog(1, u"csInit2: Unable to obtain socket. WinSock Error = %d", errno);
            THROW(csErrorPortMapper);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        const int error = errno;
        ::close(fd);
        if (connected) return;
        if (++connectFailures >= 10) {
            csLog(1, u"csInit2: Unable to communicate with the NobleNet RPC server, WinSock Error: %d", error);
            THROW(csErrorPortMapper);
        }
        pitDelay(1000);
    }
}

}  // namespace

void csInit2() {
    bool ffxListening = false, adminListening = false;
    TRY {
        csLog(1, u"csInit2: Starting...");
        tsDispatchTableSet(csProcedureTable, csProcedureCount);
        csSessionEntriesRegister();
        __csGlobal.serverFinish = tsServerFinish;
        tsServerStart(tsServerOptions{});
        serverCheck();
        piscListen(__csGlobal.settings.FFXPort, __csFileReceiveThread);
        ffxListening = true;
        piscListen(__csGlobal.settings.AdminPort, __csNotificationListen);
        adminListening = true;
        csRPCThreadStart();
        csLog(1, u"csInit2: Complete...");
    } CATCH {
        csLog(1, u"csInit2: Communications Service failed to initialize");
        // This row's own shutdown does not run after a failed start.
        tsServerInterrupt();
        tsServerFinish(0);
        TRY {
            if (adminListening) piscListenStop(__csGlobal.settings.AdminPort);
            if (ffxListening) piscListenStop(__csGlobal.settings.FFXPort);
        } CATCH {
        } END
        THROW_LAST;
    } END
}

void csDeInit2() {
    TRY {
        __csGlobal.bIsShutdown = 1;
        tsServerInterrupt();
        __csRPCStop();
        while (__csGlobal.incomingRPCCnt > 0) pitDelay(250);
        piscListenStop(__csGlobal.settings.FFXPort);
        piscListenStop(__csGlobal.settings.AdminPort);
    } CATCH {
        gseaErrorStringPrint(u"csDeInit2: Communications Service failed to deinitialize cleanly", CATCH_CODE, nullptr,
                             nullptr);
        THROW_LAST;
    } END
}

