// The console commands of the target-server list. Commands given at the
// console act with the user name "<SRVTERM>".
#include "base/cp/cp.h"
#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "base/pi/pism.h"
#include "service/ds/dm/dsdm.h"
#include "service/im/imglobal.h"
#include "service/im/imreg.h"

namespace {

// Room for a name one longer than a target name may be, so that an
// over-long one is refused rather than cut.
constexpr uint32_t kNameArgChars = imTSNameChars + 1;

using ListChange = void (*)(const char16_t* user, const char16_t* name);

uintptr_t changeList(__piciScreenHandle screen, __cpHandle shell, ListChange change) {
    char16_t name[kNameArgChars] = {};
    // Without a Name argument the command ends here and the list is untouched.
    if (!cpArgGetCHARPZ(shell, u"Name", name, kNameArgChars)) return 0;
    // A refused change skips the commit, and its error is printed on the caller's screen instead
    // of leaving the command. A failure of the commit itself is printed the same way, but the
    // change to the list stays.
    TRY {
        change(imRegConsoleUser, name);
        // On disk before the command ends, as through the procedures.
        dsdmCommitNow();
    } CATCH {
        gseaErrorStringPrint(u"Error thrown: ", CATCH_CODE, nullptr, screen);
    } END
    return 0;
}

// The argument must be called Name here, as changeList asks for it by that name. The target is
// tried soon after the command, because imTSAdd wakes the registration thread.
CP_COMMAND(cmdTSAdd, u"im\\TSAdd:VOID <Name:CHARPZ>", u"TSAdd: Adds a TS to the TSList\n",
           u"This command will add a TS to the TSList.  If this\n",
           u"service is a PS, the registration thread will attempt to\n",
           u"register this PS with the specified TS\n") {
    return changeList(screen, shell, imTSAdd);
}

// Deleting closes the session kept for the target. If a registration is just running, the record
// is only marked and its own thread finishes the removal.
CP_COMMAND(cmdTSDelete, u"im\\TSDelete:VOID <Name:CHARPZ>", u"TSDelete: Delete the TS from TSList\n",
           u"This command will delete the TS from the TSList\n",
           u"If this server is a PS and currently registered with\n",
           u"the specified TS, it is unregistered.\n") {
    return changeList(screen, shell, imTSDelete);
}

CP_COMMAND(cmdTSListDisplay, u"im\\TSListDisplay:VOID", u"TSListDisplay: Display the TSList\n",
           u"This command will display the TS's in the TSList\n") {
    // The list handle is tested before the mutex is taken, since the mutex handle is null too
    // before the start and after the shutdown.
    if (!imGlobal.ListTS) return 0;
    pismMutexGuard guard(imGlobal.MutexListTS);
    __imRegServer* r = __imRegFirst();
    if (!r) piciPrintf(screen, u"<There are no TS's in TSList>\n");
    // Records marked for deletion are printed as well, so for a short time a name can appear here
    // that is no longer stored.
    for (; r; r = __imRegNext(r)) piciPrintf(screen, u"%s\n", r->TSName);
    return 0;
}

CP_COMMAND(cmdRegisterListDisplay, u"im\\RegisterListDisplay:VOID",
           u"RegisterListDisplay: Display list of TS's to be registered with\n",
           u"This command will display the current list of TS's to be registered\n", u"with by this PS.\n") {
    if (!imGlobal.ListTS) return 0;
    pismMutexGuard guard(imGlobal.MutexListTS);
    for (__imRegServer* r = __imRegFirst(); r; r = __imRegNext(r)) {
        // The parts follow in a fixed order and appear only when they apply. A target that failed
        // once and is now idle shows just its quoted name and attempts=1, which the test looks
        // for.
        piciPrintf(screen, u"0x%lx: '%s'", reinterpret_cast<uintptr_t>(r), r->TSName);
        if (r->bTrying) piciPrintf(screen, u" <registering>");
        if (r->csHandle) piciPrintf(screen, u" csHandle=%lx", reinterpret_cast<uintptr_t>(r->csHandle));
        if (r->bDelete) piciPrintf(screen, u" <marked for deletion>");
        if (r->nUnsuccessfulAttempts) piciPrintf(screen, u" attempts=%d", r->nUnsuccessfulAttempts);
        piciPrintf(screen, u"\n");
    }
    return 0;
}

}  // namespace

void imregCommandsRegister() {
    cpCommandRegister(cmdTSAdd);
    cpCommandRegister(cmdTSDelete);
    cpCommandRegister(cmdTSListDisplay);
    cpCommandRegister(cmdRegisterListDisplay);
}
