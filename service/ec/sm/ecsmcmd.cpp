// Status management's diagnostic commands (group "ecsm").
#include <vector>

#include "base/cp/cp.h"
#include "base/pi/pie.h"
#include "service/ec/sm/ecsm_internal.h"

namespace {

// Lets an operator exercise the status functions by hand from the diagnostic shell. A handler
// reads its arguments from the shell, calls the status interface directly and returns 0; an error
// thrown by the status interface leaves the handler. Setting and reading work on the server's own
// statuses, for which the job is null, while the enumeration takes a job ID. The handlers share no
// state and become known to the shell through the registration at the end.
CP_COMMAND(cmdStatusSet, u"ecsm\\StatusSet:VOIDP <StatusID:UINT32> <bIsAlert:BOOLEAN>",
           u"StatusSet: Set a Status in System, Job, or Alert log\n",
           u"This command will test the ecsmStatusSet() call to set a persistent status.\n") {
    uint32_t id = 0;
    BOOLEAN bIsAlert = FALSE;
    if (!cpArgGetUINT32(shell, u"StatusID", &id) || !cpArgGetBOOLEAN(shell, u"bIsAlert", &bIsAlert)) return 0;
    // Attached before the set, so that the text is there as error information when the status is
    // made.
    gseaAttachText(KRgseaStatusTest, u"Test Attachment");
    ecsmStatusSet(nullptr, ecsmStatusTest, bIsAlert);
    return 0;
}

CP_COMMAND(cmdStatusFind, u"ecsm\\StatusFind:VOIDP <JobID:UINT32>",
           u"StatusFind: Test enumeration of Status Datasets\n",
           u"This command will test the enumeration of status datasets.\n") {
    // The fields other than the job ID stay zero, so the log is looked for under a descriptor with
    // just that number.
    KRecJobDescriptorStruct job{};
    if (!cpArgGetUINT32(shell, u"JobID", &job.jobID)) return 0;
    __ecsmFindHandle find = ecsmStatusFindOpen(&job);
    // As large as the size passed below. A record that needs more makes the enumeration throw
    // ecsmErrorBufferSmall.
    std::vector<uint8_t> buffer(10000);
    uint32_t size = 0;
    TRY {
        for (BOOLEAN more = ecsmStatusFindFirst(find, 10000, &size, buffer.data()); more;
             more = ecsmStatusFindNext(find, 10000, &size, buffer.data())) {
        }
    } CATCH {
        ecsmStatusFindClose(find);
        THROW_LAST;
    } END
    ecsmStatusFindClose(find);
    return 0;
}

CP_COMMAND(cmdStatusDump, u"ecsm\\StatusDump:VOIDP ", u"StatusDump: Dump all jobs status information\n",
           u"This command will display all status information for all jobs\n") {
    __ecsmStatusDump(screen);
    return 0;
}

CP_COMMAND(cmdNonPersistentSet, u"ecsm\\NonPersistentSet:VOIDP <StatusID:UINT32>",
           u"NonPersistentSet: Set a Non-Persistent Status\n",
           u"This command will test the ecsmStatusSet() call to set a non-persistent status.") {
    uint32_t id = 0;
    if (!cpArgGetUINT32(shell, u"StatusID", &id)) return 0;
    for (uint32_t i = 1; i <= 100; ++i) {
        // Integer division gives the hundred statuses falling values: 1000, 500, 333 and so on
        // down to 10.
        gseaAttachNumber(KRgseaTimeInSeconds, 1000 / i);
        ecsmStatusSet(nullptr, ecsmStatusTestRunning, FALSE);
    }
    return 0;
}

CP_COMMAND(cmdNonPersistentGet, u"ecsm\\NonPersistentGet:VOIDP ", u"NonPersistentGet: Get a Non-Persistent Statuses\n",
           u"This command will test the ecsmRunningGet() call to get a non-persistent statuses.") {
    std::vector<uint8_t> buffer(2000);
    uint32_t bytes = 0;
    ecsmRunningGet(nullptr, FALSE, 2000, &bytes, buffer.data());
    return 0;
}

}  // namespace

void ecsm::commandsRegister() {
    cpCommandRegister(cmdStatusSet);
    cpCommandRegister(cmdStatusFind);
    cpCommandRegister(cmdStatusDump);
    cpCommandRegister(cmdNonPersistentSet);
    cpCommandRegister(cmdNonPersistentGet);
}
