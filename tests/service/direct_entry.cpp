// A test build of the service (krsvc_direct) with a console command that
// starts a direct job through job services, as the administrator's job run
// does:
//   djtest\TestJobStart DEST NAME NSECS
//       a test job of NSECS seconds to DEST ("" for this server alone);
//       "started" or the error
//   djtest\DatasetsToTape SLOT
//       the tape in that home slot of the first library labelled as a new
//       active tape, then the server's datasets written to it as the tape
//       writer writes them after a write session; "tape ID" or the error
// and the Holdfast commands of direct_hx.cpp.
// Its command takes the place of registration control's row, which accepts
// every registration here: a job to this server itself opens a session to
// it.
#include "base/cp/cp.h"
#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "service/cs/csprocs.h"
#include "service/ec/jc/ecjc.h"
#include "service/js/jspm.h"
#include "tests/support/dstape.h"

void djtestHoldfastRegister();

namespace {

void acceptRegistration(KRcsHandle, const char16_t*) {}

CP_COMMAND(cmdTestJobStart, u"djtest\\TestJobStart:VOID <Dest:CHARPZ> <JobName:CHARPZ> <nSecs:UINT32>",
           u"TestJobStart: Starts a test job as a direct job\n",
           u"The job runs nSecs seconds from this server to Dest, or on this\n", u"server alone when Dest is empty.\n") {
    char16_t dest[129] = {}, name[261] = {};
    KRpsJobParamsStruct p{};
    p.jobtype = KRecjcTestType;
    if (!cpArgGetCHARPZ(shell, u"Dest", dest, 129) || !cpArgGetCHARPZ(shell, u"JobName", name, 261) ||
        !cpArgGetUINT32(shell, u"nSecs", &p.U.test.nSecs))
        return 0;
    TRY {
        jspmDirectJobStart(dest, u"", name, &p, nullptr);
        piciPrintf(screen, u"started\n");
    } CATCH {
        gseaErrorStringPrint(u"Error thrown: ", CATCH_CODE, nullptr, screen);
    } END
    return 0;
}

CP_COMMAND(cmdDatasetsToTape, u"djtest\\DatasetsToTape:VOID <Slot:UINT32>",
           u"DatasetsToTape: Writes the server's datasets to a new active tape\n",
           u"The tape in the home slot Slot of the first library is labelled\n",
           u"and a copy of the datasets is written to it.\n") {
    uint32_t slot = 0;
    if (!cpArgGetUINT32(shell, u"Slot", &slot)) return 0;
    TRY {
        const uint16_t tape = krtest::datasetsToTape(slot, mssMigrationOperationMigrateActive, 1);
        piciPrintf(screen, u"tape %u\n", uint32_t(tape));
    } CATCH {
        gseaErrorStringPrint(u"Error thrown: ", CATCH_CODE, nullptr, screen);
    } END
    return 0;
}

}  // namespace

void rcInitialize() {
    csModuleEntries.KRrcPlatformRegister_s = acceptRegistration;
    cpCommandRegister(cmdTestJobStart);
    cpCommandRegister(cmdDatasetsToTape);
    djtestHoldfastRegister();
}

void rcDeinitialize() { csModuleEntries.KRrcPlatformRegister_s = nullptr; }
