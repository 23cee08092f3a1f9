// The "ps\" console commands: platform pairs, policies and their last-run
// data driven from a console screen or a script. Each command runs its
// call in a frame of its own and prints a failure as "Error thrown".
//
// Records are passed by address. An address is taken only when it lies in
// a block the command processor handed out (cp\MALLOC) with room for the
// record, and a session handle only when it names a live session: a
// mistyped number must not make the service write through it.
#include <cstring>
#include <ctime>

#include "base/cp/cp.h"
#include "base/gs/gsea.h"
#include "service/cs/csprocs.h"
#include "service/cs/cssession.h"
#include "service/ps/ps_internal.h"

using namespace ps;

namespace {

[[noreturn]] void refuse(const char16_t* name) {
    gseaAttachText(KRgseaSymbolName, name);
    THROW(psErrorRecordAddress);
    __builtin_unreachable();
}

uint32_t uint32Arg(__cpHandle shell, const char16_t* name) {
    uint32_t v = 0;
    if (!cpArgGetUINT32(shell, name, &v)) refuse(name);
    return v;
}

std::u16string textArg(__cpHandle shell, const char16_t* name, uint32_t chars) {
    std::u16string buffer(chars + 1, u'\0');
    if (!cpArgGetCHARPZ(shell, name, buffer.data(), chars + 1)) refuse(name);
    buffer.resize(std::char_traits<char16_t>::length(buffer.c_str()));
    return buffer;
}

// Runs `f` in a frame of its own; a failure is printed, never passed on.
template <class F>
uintptr_t guarded(__piciScreenHandle screen, F&& f) {
    TRY {
        f();
    } CATCH {
        gseaErrorStringPrint(u"Error thrown", CATCH_CODE, nullptr, screen);
    } END
    return 0;
}

}  // namespace

CP_COMMAND(cmdGlobalGet, u"ps\\GlobalGet:VOIDP", u"GlobalGet: Return ptr to ps Globals (__psGlobal)\n",
           u"This command will return the pointer to the __psGlobal structure. \n") {
    return reinterpret_cast<uintptr_t>(&__psGlobal);
}

CP_COMMAND(cmdPolicyDisplay, u"ps\\PolicyDisplay:VOID <idPolicy:UINT32>", u"PolicyDisplay: Display a policy\n",
           u"This command will display information about a particular policy\n") {
    return guarded(screen, [&] {
        KRpsPolicyStruct p;
        psPolicyLookup(uint32Arg(shell, u"idPolicy"), &p);
        // The designed format; glibc takes its flag as it takes plain %c.
        static char format[] = "%#c";
        char text[51] = {};
        const time_t t = time_t(p.timLastUpdated);
        struct tm local;
        if (!localtime_r(&t, &local) || !std::strftime(text, sizeof text, format, &local)) text[0] = 0;
        piciPrintf(screen, u"id:%d  Name:'%s' idPP:%d  idSched: %d  idRules: %d  Prio: %d Flags:0x%x  Updated: %S\n",
                   p.idPolicy, fieldText(p.PolicyName), p.idPP, p.idSched, p.idRules, p.Priority, p.Flags,
                   std::string(text));
    });
}

CP_COMMAND(cmdPPDisplayAll, u"ps\\PPDisplayAll:VOID", u"PPDisplayAll: Display all known platform pairs\n",
           u"This command will display the platform pairs\n") {
    return guarded(screen, [&] { psPPDisplayAll(screen); });
}

CP_COMMAND(cmdPPDeleteMappings, u"ps\\PPDeleteMappings:VOID <idPP:UINT32>",
           u"PPDeleteMappings: Delete PlatformPair drive mappings information\n",
           u"This command will delete the drive mappings information stored for a platform pair\n") {
    return guarded(screen, [&] { psPPMappingsDelete(uint32Arg(shell, u"idPP")); });
}

CP_COMMAND(cmdPPDelete, u"ps\\PPDelete:VOID <User:CHARPZ> <idPP:UINT32>", u"PPDelete: Delete PlatformPair\n",
           u"This command will delete a platform pair\n") {
    return guarded(screen, [&] { psPPDelete(textArg(shell, u"User", 259).c_str(), uint32Arg(shell, u"idPP")); });
}

CP_COMMAND(cmdPolicyDelete, u"ps\\PolicyDelete:VOID <User:CHARPZ> <ID:UINT32>", u"PolicyDelete: Delete a policy\n",
           u"This command will delete the specified policy\n") {
    return guarded(screen, [&] { psPolicyDelete(textArg(shell, u"User", 259).c_str(), uint32Arg(shell, u"ID")); });
}

CP_COMMAND(cmdPolicyCancelBitSet, u"ps\\PolicyCancelBitSet:VOID <idPolicy:UINT32> <bSet:BOOLEAN>",
           u"PolicyCancelBitSet: Set or clear the 'cancel' bit in a policy record\n",
           u"This command will set or clear the 'cancel' bit in a policy record.\n",
           u"This bit is normally set if the user cancels a policy, and cleared when a job is started\n") {
    return guarded(screen, [&] {
        BOOLEAN set = FALSE;
        if (!cpArgGetBOOLEAN(shell, u"bSet", &set)) refuse(u"bSet");
        psPolicyCancelBitSet(uint32Arg(shell, u"idPolicy"), set);
    });
}

CP_COMMAND(cmdJanitor, u"ps\\Janitor:VOID", u"Janitor: Runs the PS janitor (results to system log)\n",
           u"This command will run the PS janitor function, which is normally\n",
           u"executed as part of the janitor job.  The results\n",
           u"are written to the system log (normally the results\n", u"would be written to the janitor's job log\n") {
    return guarded(screen, [&] { psJanitor(nullptr); });
}

void psCommandRegister() {
    for (cpCallback command :
         {cmdGlobalGet, cmdPolicyDisplay, cmdPPDisplayAll, cmdPPDeleteMappings, cmdPPDelete, cmdPolicyDelete,
          cmdPolicyCancelBitSet, cmdJanitor})
        __cpcdCommandRegister(nullptr, command, CommandCallback, nullptr, u"ps\\pstst", __LINE__);
}
