// The msjb\ console commands: a library's connection, its inventory, pause
// and resume. A library handle is taken only when it names a live one.
#include "base/cp/cp.h"
#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "service/ms/jb/msjb.h"
#include "service/ms/ms/ms_internal.h"
#include "service/ms/ms/msms.h"

namespace {

// Lets an operator work a library from the console. Each command resolves its arguments first and
// returns 0 if one is refused, then makes its library call through a wrapper that prints a thrown
// error. Open yields the connection handle that the other commands must present together with the
// jukebox. A typed address is checked against the live jukeboxes before it is cast, so null here
// means the argument was refused.
_msJBHandle jukeboxArg(__cpHandle shell, const char16_t* name) {
    void* raw = nullptr;
    if (!cpArgGetAddress(shell, name, 0, msmsJukeBoxIsLive, u"juke box of msms\\JBScan", &raw)) return nullptr;
    return static_cast<_msJBHandle>(raw);
}

// A connection handle and its library, as the requests take them.
bool connectionArgs(__cpHandle shell, const char16_t* handleName, const char16_t* jukeboxName, int32_t& handle,
                    _msJBHandle& j) {
    // The handle is only parsed here, not matched with the library's open connection. On false,
    // `j` may be null and must not be used.
    if (!cpArgGetINT32(shell, handleName, &handle)) return false;
    j = jukeboxArg(shell, jukeboxName);
    return j != nullptr;
}

// Runs a library request; an error is printed and gives 0.
template <class F>
uintptr_t request(__piciScreenHandle screen, const char16_t* command, F f) {
    // A 0 can also be a genuine result, such as FALSE from a pause, so only the printed message
    // tells an error apart.
    uintptr_t result = 0;
    TRY {
        result = f();
    } CATCH {
        gseaErrorStringPrint(command, CATCH_CODE, nullptr, screen);
        result = 0;
    } END
    return result;
}

CP_COMMAND(cmdOpen, u"msjb\\Open:KRmsJukeBoxConHandle <JukeBoxHandle:_msJBHandle>",
           u"msjb\\Open: Open a connection handle to a juke box.\n",
           u"Returns the connection handle the other msjb\\ commands present; one at a time.\n",
           u"The connection ends with the console session that typed the command.\n") {
    _msJBHandle j = jukeboxArg(shell, u"JukeBoxHandle");
    if (!j) return 0;
    // The terminal that typed this line: when it goes, so does the
    // connection, whose handle nobody else knows.
    const uint32_t console = piciKeyConnectionGet(screen);
    // The handle is signed; going through uint32_t keeps a negative one from being sign-extended
    // where uintptr_t is wider: -1 gives 0xFFFFFFFF.
    return request(screen, u"msjb\\Open", [&] { return uintptr_t(uint32_t(msjbJukeBoxOpen(j, console))); });
}

CP_COMMAND(cmdClose, u"msjb\\Close <JukeConHandle:KRmsJukeBoxConHandle> <JukeBoxHandle:_msJBHandle>",
           u"msjb\\Close: Close a connection handle to a juke box.\n",
           u"Closes the connection that msjb\\Open returned.\n") {
    int32_t handle = 0;
    _msJBHandle j = nullptr;
    if (!connectionArgs(shell, u"JukeConHandle", u"JukeBoxHandle", handle, j)) return 0;
    // Gives 0 whether or not the close worked; a failure shows only as the printed error.
    return request(screen, u"msjb\\Close", [&] {
        msjbJukeBoxClose(handle, j);
        return uintptr_t(0);
    });
}

CP_COMMAND(cmdInvAll, u"msjb\\InvAll:BOOLEAN <ConHandle:KRmsJukeBoxConHandle> <JukeBox:_msJBHandle>",
           u"InvAll: Inentory all of the tapes in a juke box\n",
           u"Queues an inventory of every slot, or runs it at once when the juke box is paused.\n") {
    int32_t handle = 0;
    _msJBHandle j = nullptr;
    if (!connectionArgs(shell, u"ConHandle", u"JukeBox", handle, j)) return 0;
    // FALSE from the call and 0 after an error look the same to the shell, but the error is also
    // printed.
    return request(screen, u"msjb\\InvAll",
                   [&] { return uintptr_t(msjbJukeBoxInventoryStart(handle, j, FALSE)); });
}

CP_COMMAND(cmdPause, u"msjb\\Pause:BOOLEAN <ConHandle:KRmsJukeBoxConHandle> <JukeBox:_msJBHandle>",
           u"msjb\\Pause: Pause a juke box.\n",
           u"TRUE when the juke box is paused at once; else it is paused when its drives are let go.\n") {
    int32_t handle = 0;
    _msJBHandle j = nullptr;
    if (!connectionArgs(shell, u"ConHandle", u"JukeBox", handle, j)) return 0;
    // FALSE without a printed error is no failure: the pause is still waiting for the drives.
    return request(screen, u"msjb\\Pause", [&] { return uintptr_t(msjbJukeBoxPause(handle, j)); });
}

CP_COMMAND(cmdResume, u"msjb\\Resume:BOOLEAN <ConHandle:KRmsJukeBoxConHandle> <JukeBox:_msJBHandle>",
           u"msjb\\Resume: Resume a juke box.\n",
           u"Lists the slots again and puts the juke box back in service.\n",
           u"TRUE when the resume is under way (status 0x90092778 when it is done); FALSE with the error.\n") {
    int32_t handle = 0;
    _msJBHandle j = nullptr;
    if (!connectionArgs(shell, u"ConHandle", u"JukeBox", handle, j)) return 0;
    return request(screen, u"msjb\\Resume", [&] {
        // TRUE means only that this call did not throw; an error skips the return below and the
        // wrapper gives 0.
        msjbJukeBoxResume(handle, j);
        return uintptr_t(TRUE);
    });
}

}  // namespace

void msjbCommandRegister() {
    // Added before the commands, so that no connection can be opened from here while the end of
    // its console would go unnoticed.
    piciConnectionEndHookAdd(msjbJukeBoxConsoleEnded);
    cpCommandRegister(cmdOpen);
    cpCommandRegister(cmdClose);
    cpCommandRegister(cmdInvAll);
    cpCommandRegister(cmdPause);
    cpCommandRegister(cmdResume);
}
