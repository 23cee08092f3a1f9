// The layer's dump commands: the partner lists and one session record.
// They read live records without the layer's locks, as designed; a handle
// typed at the console is used only while it names a live session.
#include <arpa/inet.h>

#include "base/cp/cp.h"
#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "platform/text/krtext.h"
#include "service/cs/cs_internal.h"

namespace {

uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

std::u16string dotted(uint32_t address) {
    in_addr a{address};
    return kr::u16(inet_ntoa(a));
}

// Ends the text with a full stop unless dot is FALSE; the count and list lines are printed without
// one.
void line(__piciScreenHandle screen, const std::u16string& text, bool dot = true) {
    piciPrintf(screen, dot ? u"%s.\n" : u"%s\n", text);
}

// Prints one partner in a fixed order: identity, binding, state flags, threads, then the addresses
// of its sessions. Those addresses are what DumpCSHandle takes as its argument.
void partnerDump(__piciScreenHandle screen, __csServerComm* sc) {
    line(screen, kr::format(u"serverComm: 0x%x bIsRumbold: %x", addr(sc), sc->bIsRumbold.load()));
    line(screen, kr::format(u"ServerName:%s Address: %s", sc->partnerName, dotted(sc->partnerAddrs)));
    line(screen, kr::format(u"SC RPC Binding: %x, SCID: %s", sc->hOutboundBinding, csUuidText(sc->id)));
    line(screen, kr::format(u"bIsDisconnected: %x bIsOutbound: %x", sc->bIsDisconnected.load(), sc->bIsOutbound.load()));
    // Which thread fields are printed depends on this flag: a partner with it set shows its
    // transmit and receive threads, any other its notification thread.
    if (sc->bIsRumbold) {
        line(screen, kr::format(u"bIsTransmitThreadAlive: %x bIsReceiveThreadAlive: %x",
                                sc->bIsTransmitThreadAlive.load(), sc->bIsReceiveThreadAlive.load()));
        line(screen, kr::format(u"Transmit Thread ID: 0x%x Receive Thread ID: 0x%x", sc->transmitThreadID,
                                sc->receiveThreadID));
    } else {
        line(screen, kr::format(u"bIsNotThreadAlive: %x", sc->bIsNotThreadAlive.load()));
        line(screen, kr::format(u"Notification ID: 0x%x", sc->notificationThreadID));
    }
    line(screen, kr::format(u"csList Count: %d", static_cast<uint32_t>(sc->csList.size())), false);
    // The size is read again in each round, since the list is a live one that other threads may
    // change.
    for (size_t i = 0; i < sc->csList.size(); ++i)
        line(screen, kr::format(u"csHandle[%d]: 0x%x", static_cast<uint32_t>(i), addr(sc->csList[i])), false);
}

// Walks the chosen list and hands each partner to partnerDump. An empty list prints nothing, not
// even a separator; this holds for list 1 as long as nothing is added to DisconnectedSCList.
CP_COMMAND(cmdDumpSCList, u"cs\\DumpSCList <listID:UINT32>", u"DumpSCList:Dumps the list of server Comm structures\n",
           u"\tThis command will print the important information contained \n",
           u"\tin each server Comm structure.  If 0 is passed in, then the \n",
           u"\tSCList is dumped.  If 1 is passed in, then the disconnected list is dumped. \n") {
    uint32_t list = 0;
    // Without a usable argument the command ends here and neither list is touched.
    if (!cpArgGetUINT32(shell, u"listID", &list)) return 0;
    // The argument is unsigned, so an upper bound is the whole range check; 2 is already refused.
    if (list > 1) {
        piciPrintf(screen, u" Error listID must be 0 for the SCList 1 for the Disconnected List\n");
        return 0;
    }
    TRY {
        const auto& partners = list == 0 ? __csGlobal.csSCList : __csGlobal.DisconnectedSCList;
        bool first = true;
        for (__csServerComm* sc : partners) {
            // The double rule opens the dump and the dashed one separates partners: three partners
            // give one double rule and two dashed ones.
            piciPrintf(screen, first ? u"======================================================\n"
                                     : u"------------------------------------------------------\n");
            first = false;
            partnerDump(screen, sc);
        }
    } CATCH {
        piciPrintf(screen, u"DumpSCList: error: %x\n", CATCH_CODE);
    } END
    return 0;
}

// Shows what the partner dump leaves out about a session: its identifier, binding, reference count
// and the registered callback memory, one line for each entry with its MemID.
CP_COMMAND(cmdDumpCSHandle, u"cs\\DumpCSHandle:VOIDP <csHandle:KRcsHandle>",
           u"DumpCSHandle:Dumps the contents of a CSHandle\n",
           u"\tThis command will print the important information contained \n",
           u"\tin the specified csHandle structure.  The list of csHandles\n",
           u" can be obtained from the DumpSCList command\n") {
    void* typed = nullptr;
    // __csHandleIsLive is handed over as the test for the typed address, and the cast below
    // depends on it: an address that is refused ends the command before anything is read through
    // it.
    if (!cpArgGetAddress(shell, u"csHandle", 0, __csHandleIsLive, u"session handle", &typed)) return 0;
    TRY {
        auto* session = static_cast<KRcsHandle>(typed);
        line(screen, kr::format(u"serverComm: 0x%x Session ID: %s", addr(session->serverComm),
                                csUuidText(session->sessionID)));
        line(screen, kr::format(u"OutboundBinding: 0x%x bIsOutbound: %d", session->hOutboundBinding,
                                session->bIsOutbound));
        line(screen, kr::format(u"bInCallbacks: %d References: %d", session->bInCallbacks.load(),
                                session->references.load()));
        line(screen, kr::format(u"Callback Count: %d", static_cast<uint32_t>(session->callerMemoryList.size())),
             false);
        for (size_t i = 0; i < session->callerMemoryList.size(); ++i)
            line(screen, kr::format(u"csMem[%d]: 0x%x MemID: %d", static_cast<uint32_t>(i),
                                    addr(&session->callerMemoryList[i]), session->callerMemoryList[i].callerMemoryID),
                 false);
    } CATCH {
        piciPrintf(screen, u"DumpCSHandle: error: %x\n", CATCH_CODE);
    } END
    return 0;
}

}  // namespace

// Both commands have internal linkage, so this function, declared in cs_internal.h, is the way for
// the rest of the module to make them available at the console.
void csDumpCommandsRegister() {
    cpCommandRegister(cmdDumpSCList);
    cpCommandRegister(cmdDumpCSHandle);
}
