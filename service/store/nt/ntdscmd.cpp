// The "ntds\" console commands.
#include <mutex>

#include "base/cp/cp.h"
#include "base/gs/gsl.h"
#include "base/krle.h"
#include "base/pi/pie.h"
#include "driver/krjnlio.h"
#include "platform/text/krtext.h"
#include "service/store/nt/nt_internal.h"
#include "service/tm/tmpmfind.h"

using namespace ntinternal;

namespace {

// Prints the entries only for a policy that is not the source machine and has an open file list.
// Otherwise the heading and the closing line appear with nothing between them.
void oftDump(__piciScreenHandle screen, __tmpmPolicySpec spec) {
    piciPrintf(screen, u"Dumping OFT table for policy: %s\n", tmpmPolicyNameGet(spec));
    auto& d = ssscPolicyMemGet(spec)->Info.Dest;
    if (!ssscPolicyMemGet(spec)->SourceMachine && d.OpenFileList) {
        // Held for the whole walk, printing included: each step finds the next record from the
        // current one, so that record must not leave the list meanwhile.
        pismMutexGuard guard(d.OpenFileListMutex);
        for (void* r = gslListGetAbsolute(d.OpenFileList, 0, 0); r;
             r = gslListGetRelative(d.OpenFileList, r, gslListRecordNext)) {
            auto* e = static_cast<__ssscOpenFileTableEntry>(r);
            // NameLength counts one character more than is printed: a length of 10 gives 9
            // characters. A length of 0 is tested apart so that the subtraction cannot go below
            // zero.
            const std::u16string name =
                e->FileName ? std::u16string(e->FileName->Name, e->FileName->NameLength ? e->FileName->NameLength - 1 : 0)
                            : std::u16string();
            // A star before the file ID marks an entry that has a dynamic file handle. The OFT
            // value is the entry's address cut to its low 32 bits, enough to tell entries apart
            // but not a full pointer on a 64-bit system.
            piciPrintf(screen,
                       u"%s\n   %cFileID: 0x%0X/0x%0X; Access/Options/Disp = %x/%x/%d; OFT = 0x%0X\n"
                       u"    Trans/Ref/OpenW = %d/%d/%d; State = 0x%0X\n",
                       name, e->DynamicFileHandle ? u'*' : u' ', e->DynamicFileID, e->SyncFileID, e->DesiredAccess,
                       e->CreateOptions, e->CreateDisposition, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(e)),
                       e->TransactionOpenCount, e->ReferenceCount, e->OpenWriteCount, e->OFTState);
        }
    }
    piciPrintf(screen, u"------- Done -------\n");
}

const char16_t* const traceHelp[] = {
    u"This test command will set the file system filter driver's trace\n", u"value and volume information.\n",
    u"\n\tType:\n",
    u"\t(1)\t\t\t\t__KR_CREATE_TRACE\n", u"\t(2)\t\t\t\t__KR_DATA_TRACE\n", u"\t(3)\t\t\t\t__KR_ENTRY_TRACE\n",
    u"\t(4)\t\t\t\t__KR_FSCTRL_TRACE\n", u"\t(5)\t\t\t\t__KR_CLOSE_TRACE\n", u"\t(6)\t\t\t\t__KR_CLEANUP_TRACE\n",
    u"\t(7)\t\t\t\t__KR_FLUSH_TRACE\n", u"\t(8)\t\t\t\t__KR_LOCKCTRL_TRACE\n", u"\t(9)\t\t\t\t__KR_MAP_TRACE\n",
    u"\t(10)\t\t\t__KR_QUOTA_TRACE\n", u"\t(11)\t\t\t__KR_READ_TRACE\n", u"\t(12)\t\t\t__KR_SECURITY_TRACE\n",
    u"\t(13)\t\t\t__KR_SETEA_TRACE\n", u"\t(14)\t\t\t__KR_SETINFO_TRACE\n", u"\t(15)\t\t\t__KR_WRITE_TRACE\n",
    u"\t(16)\t\t\t__KR_HIJACK_TRACE\n", u"\t(17)\t\t\t__KR_JNLWRTR_TRACE\n", u"\t(18)\t\t\t__KR_JNLLOG_TRACE\n",
    u"\t(19)\t\t\t__KR_JNLTHRD_TRACE\n", u"\t(20)\t\t\t__KR_QUAL_TRACE\n",
    u"\n\tValue:\n",
    u"\t(0x01)\t\t\tKR_TRACE_ENTRY\n", u"\t(0x02)\t\t\tKR_TRACE_EXIT\n", u"\t(0x04)\t\t\tKR_TRACE_CREATE\n",
    u"\t(0x08)\t\t\tKR_TRACE_DELETE\n", u"\t(0x10)\t\t\tKR_TRACE_ALLOC\n", u"\t(0x20)\t\t\tKR_TRACE_DEALLOC\n",
    u"\t(0x40)\t\t\tKR_TRACE_MISC\n",
    u"\n\tVolume:\n",
    u"\t0\t\t\t\tKR_TRACE_NONE\n", u"\t2\t\t\t\tKR_TRACE_LOW\n", u"\t5\t\t\t\tKR_TRACE_MED\n",
    u"\t10\t\t\t\tKR_TRACE_HIGH\n", u"\t11\t\t\t\tKR_TRACE_YOW\n",
    u"\nNOTE: YOU MUST BE RUNNING A CHECKED VERSION OF NT RUNNING IN DEBUG MODE AND HAVE A DEBUGGER ATTACHED TO SEE THE OUTPUT\n",
};

// The command processor calls this for help and description as well as to run the command. Only
// Execute gets as far as the arguments and the device.
uintptr_t cmdFilterTraceSet(__piciScreenHandle screen, cpOperationEnum operation, __cpHandle shell) {
    if (operation == HelpLong) {
        // Each line is passed as an argument to %s, so its text is never read as a format.
        for (const char16_t* line : traceHelp) piciPrintf(screen, u"%s", line);
        return 0;
    }
    if (operation != Execute)
        return cpCommandDescribe(screen, operation,
                                 u"ntds\\FilterTraceSet:void <Type:UINT8> <Value:UINT8> <Volume:UINT8>",
                                 u"FilterTraceSet: Set the filter driver's trace information\n", {});
    uint16_t type = 0, value = 0, volume = 0;
    // The arguments are read as 16-bit numbers although the syntax declares UINT8, and are cut to
    // their low bytes further down. If one of them cannot be read, nothing is sent.
    if (!cpArgGetUINT16(shell, u"Type", &type) || !cpArgGetUINT16(shell, u"Value", &value) ||
        !cpArgGetUINT16(shell, u"Volume", &volume))
        return 0;
    // The type goes in the high byte and the value in the low one: type 3 with value 5 gives
    // 0x0305, stored little-endian as the bytes 05 03. A value of 0x105 is cut to 05.
    const uint16_t word = static_cast<uint16_t>(((type & 0xFF) << 8) | (value & 0xFF));
    uint8_t in[2];
    kr::le::put16(in, word);
    // A nonzero result is an error code. The command stops here then, so the volume is not changed
    // when the trace word was refused.
    if (uint32_t e = ntdsDeviceRequest(ntdsDeviceGet(), 0x8D072028, in, 2, nullptr, 0, nullptr)) {
        piciPrintf(screen, u"SET TRACE (0x%0x) failed, error = %x\n", word, e);
        return 0;
    }
    // Only the low byte is sent, so 256 goes out as 0, while the failure message prints the number
    // as it was typed.
    const uint8_t v = static_cast<uint8_t>(volume);
    if (uint32_t e = ntdsDeviceRequest(ntdsDeviceGet(), 0x8D07202C, &v, 1, nullptr, 0, nullptr))
        piciPrintf(screen, u"SET TRACE_VOLUME (%d) failed, error = %x\n", volume, e);
    return 0;
}

CP_COMMAND(cmdXMarkerSet, u"ntds\\XMarkerSet <PolicyName:CHARPZ>", u"XMarkerSet: Write journal transaction marker\n",
           u"\tWrite journal transaction marker for a given policy name.\n") {
    // Room for 200 characters and a terminator. The array starts zeroed, so a missing argument
    // leaves an empty name, which is how the command recognises that none was given.
    char16_t name[201] = {};
    cpArgGetCHARPZ(shell, u"PolicyName", name, 200);
    // An exception from the policy lookup or from writing the marker ends here as a message, so it
    // does not reach the command processor.
    TRY {
        if (!name[0]) {
            piciPrintf(screen, u"No policy name given\n");
        } else {
            // The marker goes into the journal, which is the source half's:
            // with both halves on this server the name is also the target's.
            if (!tmpmPolicyNamedDo(name, tmpmSideSource, [](__tmpmPolicySpec spec) { _ntdsTransactionMarkerSet(spec); }))
                piciPrintf(screen, u"Can not find policy: %s\n", name);
        }
    }
    CATCH { piciPrintf(screen, u"Caught an error!\n"); }
    END
    return 0;
}

CP_COMMAND(cmdUpdateSuspects, u"ntds\\UpdateSuspects", u"UpdateSuspects: Update filter suspect table\n",
           u"\tInform filter that it needs to re-read the SuspectProcessList and update its suspect table.\n") {
    // The request carries no data in either direction. The device only has to be told to read its
    // list again, and a nonzero result is printed as the error.
    if (uint32_t e = ntdsDeviceRequest(ntdsDeviceGet(), IOCTL_KRJNL_SUSPECTS_RELOAD, nullptr, 0, nullptr,
                                       0, nullptr))
        piciPrintf(screen, u"Update suspect table IOCTL failed, error = %d\n", e);
    return 0;
}

CP_COMMAND(cmdOFTDump, u"ntds\\OFTDump <PolicyName:CHARPZ>", u"OFTDump: Dump OFT tables\n",
           u"Dump Dynamic OFT tables for a given policy (__tmpmPolicySpec). Supply a\n",
           u"policy spec of NULL to see OFT tables for all policies.\n") {
    char16_t name[201] = {};
    cpArgGetCHARPZ(shell, u"PolicyName", name, 200);
    if (name[0]) {
        // The open file table is the target half's; a source alone shows
        // its empty one.
        auto dump = [&](__tmpmPolicySpec spec) { oftDump(screen, spec); };
        // The target half is tried first, and any half only if no target has that name. With both
        // halves on one server this shows the table that can hold entries. The message appears
        // only when both lookups fail.
        if (!tmpmPolicyNamedDo(name, tmpmSideTarget, dump) && !tmpmPolicyNamedDo(name, tmpmSideAny, dump))
            piciPrintf(screen, u"Cannot find policy: %s\n", name);
    } else {
        // Without a name, all policies of this task type are walked, and those that are the source
        // machine are skipped. The find handle stays open during the walk and must be closed after
        // it.
        __tmpmFindHandle find = tmpmPolicyFindOpen(KRtmTaskTypeRS);
        for (__tmpmPolicySpec spec = tmpmPolicyFindFirst(find); spec; spec = tmpmPolicyFindNext(find))
            if (!spec->ComponentMemory.Replication.SourceMachine) oftDump(screen, spec);
        tmpmPolicyFindClose(find);
    }
    return 0;
}

// Each group of commands has its own flag because the groups are registered by separate calls.
// With a shared flag, whichever call came first would keep the other group from ever being
// registered.
std::once_flag journalingOnce, dumpOnce;

}  // namespace

// Commands stay registered for the process (the command processor has no
// removal); they check the device when they run.
void ntinternal::ntdsCommandsRegister(BOOLEAN journaling) {
    // TRUE adds the three commands that talk to the journaling device, FALSE only the table dump.
    // Repeating either call, for instance after a restart of the store, registers nothing twice.
    if (journaling) {
        std::call_once(journalingOnce, [] {
            cpCommandRegister(cmdFilterTraceSet);
            cpCommandRegister(cmdXMarkerSet);
            cpCommandRegister(cmdUpdateSuspects);
        });
    } else {
        std::call_once(dumpOnce, [] { cpCommandRegister(cmdOFTDump); });
    }
}

void ntinternal::ntdsCommandsUnregister() {}
