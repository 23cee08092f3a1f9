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
#include "service/ds/dm/dsdm.h"
#include "service/ps/ps_internal.h"

using namespace ps;

namespace {

// Used for every argument that can't be read, numbers and texts included, with the argument's name
// attached to tell them apart. The last line tells the compiler that control doesn't return, as
// [[noreturn]] promises.
[[noreturn]] void refuse(const char16_t* name) {
    gseaAttachText(KRgseaSymbolName, name);
    THROW(psErrorRecordAddress);
    __builtin_unreachable();
}

// The record an argument points to: `bytes` of managed memory, else the
// call is refused with a clear error.
void* recordArg(__cpHandle shell, const char16_t* name, uint64_t bytes, const char16_t* what) {
    void* p = nullptr;
    // `bytes` is the full size of the record, so a block too small for it is refused before a ps
    // call can write past its end.
    if (!cpArgGetAddress(shell, name, bytes, nullptr, what, &p)) refuse(name);
    return p;
}

// A session handle argument: 0 for this server, else a live session, held
// for the length of the call.
class SessionArg {
public:
    explicit SessionArg(__cpHandle shell) {
        void* value = nullptr;
        // Read first as a plain value, because 0 is a valid answer here that names no session;
        // only other values go through the address check.
        if (!cpArgGetVOIDP(shell, u"csHandle", &value)) refuse(u"csHandle");
        if (!value) return;
        void* p = nullptr;
        // The size is 0 because the handle is judged by __csHandleIsLive, not by room in a managed
        // block. The reference is taken in the same condition, so a session that is live but can't
        // be referenced is refused as well.
        if (!cpArgGetAddress(shell, u"csHandle", 0, __csHandleIsLive, u"a live session (csHandle)", &p) ||
            !csHandleReference(static_cast<KRcsHandle>(p), u"ps\\ command"))
            refuse(u"csHandle");
        // Set after the reference has been taken, so the destructor gives back only a reference
        // that is really held.
        session_ = static_cast<KRcsHandle>(p);
    }
    ~SessionArg() {
        if (session_) csHandleDereference(session_, u"ps\\ command");
    }
    // A copy would drop the same reference a second time.
    SessionArg(const SessionArg&) = delete;
    SessionArg& operator=(const SessionArg&) = delete;
    // Null means this server; the commands then call the local function instead of the one that
    // goes through the session.
    KRcsHandle get() const { return session_; }

private:
    KRcsHandle session_ = nullptr;
};

// A flattened rule set argument: null for none, else a managed block that
// holds all of it.
const KRoqRulesetBufferStruct* rulesetArg(__cpHandle shell) {
    // 0 is accepted and gives null, which PolicyCreate passes on as a policy without rules.
    void* value = nullptr;
    if (!cpArgGetVOIDP(shell, u"pRulesetBuffer", &value)) refuse(u"pRulesetBuffer");
    if (!value) return nullptr;
    // Checked in two steps: first that the head fits in the block, so that nBufferSize may be
    // read, then that the whole length it gives fits too.
    const auto* head = static_cast<const KRoqRulesetBufferStruct*>(
        recordArg(shell, u"pRulesetBuffer", oqRulesetBufferHeadSize, u"a rule set buffer (KRoqRulesetBuffer)"));
    // Added in 64 bits. In 32 bits, a size of 4294967295 plus the head would wrap to one less than
    // the head size, and a block far too small would pass.
    if (cpManagedBytesFrom(head) < uint64_t(head->nBufferSize) + oqRulesetBufferHeadSize) refuse(u"pRulesetBuffer");
    return head;
}

uint32_t uint32Arg(__cpHandle shell, const char16_t* name) {
    uint32_t v = 0;
    if (!cpArgGetUINT32(shell, name, &v)) refuse(name);
    return v;
}

// `chars` leaves out the closing zero, so 119 makes a buffer of 120 units. After the read the
// string is cut at the first zero: "AB" ends up with length 2.
std::u16string textArg(__cpHandle shell, const char16_t* name, uint32_t chars) {
    std::u16string buffer(chars + 1, u'\0');
    if (!cpArgGetCHARPZ(shell, name, buffer.data(), chars + 1)) refuse(name);
    buffer.resize(std::char_traits<char16_t>::length(buffer.c_str()));
    return buffer;
}

// Runs `f` in a frame of its own; a failure is printed, never passed on.
template <class F>
uintptr_t guarded(__piciScreenHandle screen, F&& f) {
    // Argument readers throw through refuse, so they must be called inside `f`; the commands
    // therefore read their arguments in the lambda. The result is 0 on failure too, and the
    // printed line is the only sign of it.
    TRY {
        f();
    } CATCH {
        gseaErrorStringPrint(u"Error thrown", CATCH_CODE, nullptr, screen);
    } END
    return 0;
}

// A command that changes the configuration: like `guarded`, and what it
// changed is committed before the command ends, as a change made through
// the management procedures is.
template <class F>
uintptr_t changing(__piciScreenHandle screen, F&& f) {
    // The commit runs inside the guarded frame and after `f`. A throw from `f` skips it, and a
    // failure of the commit itself is printed like any other.
    return guarded(screen, [&] {
        f();
        dsdmCommitNow();
    });
}

// The sizes that recordArg demands of a block, taken from the structs so that they follow a change
// of layout.
constexpr uint64_t kPPBytes = sizeof(KRpsPlatformPairStruct);
constexpr uint64_t kPolicyBytes = sizeof(KRpsPolicyStruct);
constexpr uint64_t kLastRunBytes = sizeof(KRpsLastRunDataStruct);

}  // namespace

CP_COMMAND(cmdGlobalGet, u"ps\\GlobalGet:VOIDP", u"GlobalGet: Return ptr to ps Globals (__psGlobal)\n",
           u"This command will return the pointer to the __psGlobal structure. \n") {
    // Gives out the address of the live globals, not a copy, so what is read through it can change
    // while the service runs.
    return reinterpret_cast<uintptr_t>(&__psGlobal);
}

CP_COMMAND(cmdPolicyDisplay, u"ps\\PolicyDisplay:VOID <idPolicy:UINT32>", u"PolicyDisplay: Display a policy\n",
           u"This command will display information about a particular policy\n") {
    return guarded(screen, [&] {
        // The record is a local one, so this command needs no managed block from the caller,
        // unlike PolicyLookup.
        KRpsPolicyStruct p;
        psPolicyLookup(uint32Arg(shell, u"idPolicy"), &p);
        // The designed format; glibc takes its flag as it takes plain %c.
        static char format[] = "%#c";
        char text[51] = {};
        const time_t t = time_t(p.timLastUpdated);
        struct tm local;
        // strftime answers 0 when the result does not fit in the 51 bytes and leaves the contents
        // undefined, so the text is emptied then, as it is when the time can't be converted.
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
    // Run through `changing`, so the deletion is committed before the command ends.
    return changing(screen, [&] { psPPMappingsDelete(uint32Arg(shell, u"idPP")); });
}

CP_COMMAND(cmdPPLookupName, u"ps\\PPLookupName:BOOLEAN <Name:CHARPZ> <pPP:KRpsPlatformPair*>",
           u"PPLookupName: Lookup PlatformPair by name\n",
           u"This command will lookup a platform pair record by name\n") {
    // The command answers a BOOLEAN, so it has its own TRY in place of `guarded`. A refused
    // argument or a failed lookup gives FALSE without a printed line, the same answer as a name
    // that isn't found.
    BOOLEAN found = FALSE;
    TRY {
        const std::u16string name = textArg(shell, u"Name", 119);
        auto* pp = static_cast<KRpsPlatformPairStruct*>(recordArg(shell, u"pPP", kPPBytes, u"a KRpsPlatformPair"));
        found = psPPLookupName(name.c_str(), pp);
    } CATCH {
        found = FALSE;
    } END
    return found;
}

CP_COMMAND(cmdPPLookupID, u"ps\\PPLookupID:VOID <idPP:UINT32> <pPP:KRpsPlatformPair*>",
           u"PPLookupID: Lookup PlatformPair by ID\n", u"This command will lookup the platform pair\n") {
    return guarded(screen, [&] {
        // Both arguments are read before the lookup, so a bad address is refused before
        // psPPLookupID is called.
        const uint32_t id = uint32Arg(shell, u"idPP");
        auto* pp = static_cast<KRpsPlatformPairStruct*>(recordArg(shell, u"pPP", kPPBytes, u"a KRpsPlatformPair"));
        psPPLookupID(id, pp);
    });
}

CP_COMMAND(cmdPPCreate, u"ps\\PPCreate:VOID <Name:CHARPZ> <pPP:KRpsPlatformPair*>", u"PPCreate: Create PlatformPair\n",
           u"This command will create a new platform pair record and return its ID\n") {
    return changing(screen, [&] {
        const std::u16string name = textArg(shell, u"Name", 127);
        auto* pp = static_cast<KRpsPlatformPairStruct*>(recordArg(shell, u"pPP", kPPBytes, u"a KRpsPlatformPair"));
        psPPCreate(name.c_str(), pp);
    });
}

CP_COMMAND(cmdPPDelete, u"ps\\PPDelete:VOID <User:CHARPZ> <idPP:UINT32>", u"PPDelete: Delete PlatformPair\n",
           u"This command will delete a platform pair\n") {
    // The temporary string lives until the whole call has ended, so its c_str() stays valid inside
    // psPPDelete. Either argument may be read first; when both are bad, which one gets named is up
    // to the compiler.
    return changing(screen, [&] { psPPDelete(textArg(shell, u"User", 259).c_str(), uint32Arg(shell, u"idPP")); });
}

CP_COMMAND(cmdPolicyLookup, u"ps\\PolicyLookup:VOID <ID:UINT32> <pPolicy:KRpsPolicy*>",
           u"PolicyLookup: Lookup Policy by ID\n", u"This command will lookup the specified policy ID\n",
           u"and return it to the memory pointed to by pPol\n") {
    return guarded(screen, [&] {
        const uint32_t id = uint32Arg(shell, u"ID");
        auto* p = static_cast<KRpsPolicyStruct*>(recordArg(shell, u"pPolicy", kPolicyBytes, u"a KRpsPolicy"));
        psPolicyLookup(id, p);
    });
}

CP_COMMAND(cmdPolicyCreate,
           u"ps\\PolicyCreate:VOID <User:CHARPZ> <pPolicy:KRpsPolicy*> <pRulesetBuffer:KRoqRulesetBuffer>",
           u"PolicyCreate: Create a policy\n", u"This command will create the specified policy\n",
           u"Pass NULL for pRulesetBuffer if no rules should be created\n") {
    return changing(screen, [&] {
        const std::u16string user = textArg(shell, u"User", 259);
        auto* p = static_cast<KRpsPolicyStruct*>(recordArg(shell, u"pPolicy", kPolicyBytes, u"a KRpsPolicy"));
        // The rule set is checked as this call's argument, so a bad address is refused before
        // psPolicyCreate starts and no policy is made without its rules.
        psPolicyCreate(user.c_str(), p, rulesetArg(shell));
    });
}

CP_COMMAND(cmdPolicyDelete, u"ps\\PolicyDelete:VOID <User:CHARPZ> <ID:UINT32>", u"PolicyDelete: Delete a policy\n",
           u"This command will delete the specified policy\n") {
    return changing(screen, [&] { psPolicyDelete(textArg(shell, u"User", 259).c_str(), uint32Arg(shell, u"ID")); });
}

CP_COMMAND(cmdPolicyModify, u"ps\\PolicyModify:VOID <User:CHARPZ> <pPolicy:KRpsPolicy*>",
           u"PolicyModify: Modify a policy\n", u"This command will modify the specified policy\n") {
    return changing(screen, [&] {
        const std::u16string user = textArg(shell, u"User", 259);
        auto* p = static_cast<KRpsPolicyStruct*>(recordArg(shell, u"pPolicy", kPolicyBytes, u"a KRpsPolicy"));
        psPolicyModify(user.c_str(), p);
    });
}

CP_COMMAND(cmdPolicyCancelBitSet, u"ps\\PolicyCancelBitSet:VOID <idPolicy:UINT32> <bSet:BOOLEAN>",
           u"PolicyCancelBitSet: Set or clear the 'cancel' bit in a policy record\n",
           u"This command will set or clear the 'cancel' bit in a policy record.\n",
           u"This bit is normally set if the user cancels a policy, and cleared when a job is started\n") {
    return changing(screen, [&] {
        BOOLEAN set = FALSE;
        // FALSE is a valid value here, so success is told by the function's answer and not by
        // `set`.
        if (!cpArgGetBOOLEAN(shell, u"bSet", &set)) refuse(u"bSet");
        psPolicyCancelBitSet(uint32Arg(shell, u"idPolicy"), set);
    });
}

CP_COMMAND(cmdPolicyGetLastRunData,
           u"ps\\PolicyGetLastRunData:VOID <csHandle:KRcsHandle> <idPolicy:UINT32> <pData:KRpsLastRunData*>",
           u"PolicyGetLastRunData: Get last run data for a job\n",
           u"This command will retrieve the last run data for a job (all 0's if never run)\n",
           u"If local machine is the TS, csHandle can be 0\n") {
    return guarded(screen, [&] {
        // Declared before the other arguments, so the reference lasts through the call and is
        // dropped at the end of the lambda, also when a later argument is refused.
        const SessionArg session(shell);
        const uint32_t id = uint32Arg(shell, u"idPolicy");
        auto* data = static_cast<KRpsLastRunDataStruct*>(
            recordArg(shell, u"pData", kLastRunBytes, u"a KRpsLastRunData"));
        // With a session the request goes to the server behind it, otherwise to this one; both
        // ways fill the same managed block.
        if (session.get())
            KRpsPolicyGetLastRunData_c(session.get(), id, data);
        else
            psPolicyGetLastRunData(id, data);
    });
}

CP_COMMAND(cmdPolicySetLastRunData,
           u"ps\\PolicySetLastRunData:VOID <csHandle:KRcsHandle> <idPolicy:UINT32> <pData:KRpsLastRunData*>",
           u"PolicySetLastRunData: Set last run data for a job\n",
           u"This command will set the last run data for a job\n", u"If local machine is the TS, csHandle can be 0\n") {
    return guarded(screen, [&] {
        const SessionArg session(shell);
        const uint32_t id = uint32Arg(shell, u"idPolicy");
        // Needs a managed block although it is only read: an address with too little room behind
        // it would make the call read past the end.
        const auto* data = static_cast<const KRpsLastRunDataStruct*>(
            recordArg(shell, u"pData", kLastRunBytes, u"a KRpsLastRunData"));
        // The same choice as in PolicyGetLastRunData: csHandle 0 writes the policy record on this
        // server.
        if (session.get())
            KRpsPolicySetLastRunData_c(session.get(), id, data);
        else
            psPolicySetLastRunData(id, data);
    });
}

CP_COMMAND(cmdJanitor, u"ps\\Janitor:VOID", u"Janitor: Runs the PS janitor (results to system log)\n",
           u"This command will run the PS janitor function, which is normally\n",
           u"executed as part of the janitor job.  The results\n",
           u"are written to the system log (normally the results\n", u"would be written to the janitor's job log\n") {
    // Null stands for no job, which by the help text sends the results to the system log.
    return guarded(screen, [&] { psJanitor(nullptr); });
}

// The commands reach the command processor through this list, so a new CP_COMMAND needs an entry
// here as well as its definition.
void psCommandRegister() {
    for (cpCallback command :
         {cmdGlobalGet, cmdPolicyDisplay, cmdPPDisplayAll, cmdPPDeleteMappings, cmdPPLookupName, cmdPPLookupID,
          cmdPPCreate, cmdPPDelete, cmdPolicyLookup, cmdPolicyCreate, cmdPolicyDelete, cmdPolicyModify,
          cmdPolicyCancelBitSet, cmdPolicyGetLastRunData, cmdPolicySetLastRunData, cmdJanitor})
        __cpcdCommandRegister(nullptr, command, CommandCallback, nullptr, u"ps\\pstst", __LINE__);
}
