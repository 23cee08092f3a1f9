// TCP sockets: the test commands of the console.
#include <cerrno>
#include <memory>
#include <string>

#include "base/cp/cp.h"
#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "base/pi/pim.h"
#include "base/pi/pisc.h"
#include "base/pi/pisc_internal.h"

namespace {

// Console commands that drive the socket module by hand. Connect returns the address of the new
// connection record as its result, and the commands that work on a connection take that number
// back as their Connection argument. connectionArg checks the number against the module's
// connection list before it is used as a record. A listener started from here runs the file
// receiver on each accepted connection, so FileTransmit on one computer and Listen on another
// exercise the whole file push.
auto& M = __piscModule;

// Blocks from pimMalloc and pimCalloc go back through pimFree, not through delete.
struct PimFree {
    void operator()(void* block) const { pimFree(block); }
};

// A connection named by a command must be one of ours: a stale or made-up
// address would otherwise be used as a record.
__piscHandle connectionArg(__cpHandle shell) {
    void* value = nullptr;
    cpArgGetVOIDP(shell, u"Connection", &value);
    if (value && __piscStarted.load()) {
        pismMutexGuard guard(M.Mutex);
        // The value is only compared with the addresses in the list and never dereferenced, so a
        // wrong number does no harm here; the mutex keeps the list still during the walk.
        for (void* r = gslListGetAbsolute(M.ConnectionList, 0, 0); r;
             r = gslListGetRelative(M.ConnectionList, r, gslListRecordNext))
            if (r == value) return static_cast<__piscHandle>(r);
    }
    // Null, a module that is not started and an address that is not in the list all end here with
    // the same error.
    gseaAttachNumber(KRgseaSocketError, static_cast<uint32_t>(EBADF));
    THROW(piscErrorLost);
}

// Receives files on an accepted connection until the first error.
void TESTpiscFileReceiveThread(void* argument) {
    auto handle = static_cast<__piscHandle>(argument);
    // The loop has no exit of its own: a throw from piscFileReceive ends it. The error stops in
    // CATCH so that piscClose still runs, since this routine owns the connection.
    TRY {
        for (;;) {
            char16_t name[piscFileNameUnits] = {};
            int32_t size = 0;
            piscFileReceive(handle, name, &size);
            piciPrintf(nullptr, u"TESTpiscFileReceiveThread: Received file %s, size %d\n", name, size);
        }
    } CATCH {
        piciPrintf(nullptr, u"TESTpiscFileReceiveThread: Error caught, thread shutdown\n");
    } END
    piscClose(handle);
}

CP_COMMAND(connectCommand, u"pisc\\Connect:VOIDP <Address:CHARPZ> <Service:CHARPZ>",
           u"Connect: Establish a socket based connection to a remote system\n",
           u"Connect: Establish a socket based connection to a remote system\n") {
    char16_t address[51] = {};
    char16_t service[21] = {};
    cpArgGetCHARPZ(shell, u"Address", address, 51);
    cpArgGetCHARPZ(shell, u"Service", service, 21);
    return reinterpret_cast<uintptr_t>(piscConnect(address, service));
}

CP_COMMAND(listenCommand, u"pisc\\Listen:void <Service:CHARPZ>",
           u"Listen: Start listening for a socket based connection, and start receiving files on it\n",
           u"Listen: Start listening for a socket based connection, and start receiving files on it\n") {
    char16_t service[31] = {};
    cpArgGetCHARPZ(shell, u"Service", service, 31);
    piscListen(service, TESTpiscFileReceiveThread);
    return 0;
}

CP_COMMAND(listenStopCommand, u"pisc\\ListenStop:void <Service:CHARPZ>",
           u"ListenStop: Stop a currently running listen thread\n",
           u"ListenStop: Stop a currently running listen thread\n") {
    // The text passed on is never a null pointer, so this command cannot reach the form of
    // piscListenStop that stops every listener.
    char16_t service[31] = {};
    cpArgGetCHARPZ(shell, u"Service", service, 31);
    piscListenStop(service);
    return 0;
}

CP_COMMAND(fileTransmitCommand,
           u"pisc\\FileTransmit:void <Connection:VOIDP> <SrcFileName:CHARPZ>  <DestFileName:CHARPZ>",
           u"FileTransmit: Send a file to a remote system\n", u"FileTransmit: Send a file to a remote system\n") {
    __piscHandle handle = connectionArg(shell);
    char16_t source[101] = {};
    char16_t destination[101] = {};
    cpArgGetCHARPZ(shell, u"SrcFileName", source, 101);
    cpArgGetCHARPZ(shell, u"DestFileName", destination, 101);
    piscFileTransmit(handle, source, destination);
    return 0;
}

CP_COMMAND(closeCommand, u"pisc\\Close:void <Connection:VOIDP>", u"Close: Close an open connection\n",
           u"Close: Close an open connection\n") {
    // connectionArg throws rather than return null, which matters here: piscClose with null would
    // close every connection.
    piscClose(connectionArg(shell));
    return 0;
}

CP_COMMAND(sendCommand, u"pisc\\Send:void <Connection:VOIDP> <DataSize:UINT32>",
           u"Send: Sends data to an open connection\n", u"Send: Sends data to an open connection\n") {
    __piscHandle handle = connectionArg(shell);
    uint32_t size = 0;
    cpArgGetUINT32(shell, u"DataSize", &size);
    // Zero-filled: whatever memory held before never goes to a peer.
    std::unique_ptr<void, PimFree> data(pimCalloc(size ? size : 1, 1));
    // The length is the size asked for, not the size allocated: for 0, one byte is allocated and
    // none is sent.
    piscSend(handle, data.get(), size);
    return 0;
}

CP_COMMAND(receiveCommand, u"pisc\\Receive:UINT32 <Connection:VOIDP> <DataSize:UINT32> <WaitForData:BOOLEAN>",
           u"Receive: Receives data from an open connection\n", u"Receive: Receives data from an open connection\n") {
    __piscHandle handle = connectionArg(shell);
    uint32_t size = 0;
    BOOLEAN wait = FALSE;
    cpArgGetUINT32(shell, u"DataSize", &size);
    cpArgGetBOOLEAN(shell, u"WaitForData", &wait);
    std::unique_ptr<void, PimFree> data(pimMalloc(size ? size : 1));
    // size goes in as the bytes wanted and comes back as the bytes received, which is the
    // command's result. Without the wait it can be 0 at once.
    piscRecv(handle, data.get(), &size, wait);
    return size;
}

}  // namespace

// A new CP_COMMAND above needs its own line here.
void _piscCommandRegister() {
    cpCommandRegister(connectCommand);
    cpCommandRegister(listenCommand);
    cpCommandRegister(listenStopCommand);
    cpCommandRegister(fileTransmitCommand);
    cpCommandRegister(closeCommand);
    cpCommandRegister(sendCommand);
    cpCommandRegister(receiveCommand);
}
