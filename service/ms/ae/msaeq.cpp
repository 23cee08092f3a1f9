// A drive's service loop over the element queues of the tape it holds: the
// write queues streamed in sessions, then the server's datasets after them.
#include <ctime>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pit.h"
#include "service/ms/ae/msae.h"
#include "service/ms/ae/msae_internal.h"
#include "service/ms/q/msq_internal.h"
#include "service/ms/s/mss.h"

namespace {

constexpr uint32_t kServiceStack = 32 * 1024;

bool writeType(uint32_t type) {
    return (type >= msqQueueTypeHighActive && type <= msqQueueTypeOffsite) || type == msqQueueTypeRecommitActive ||
           type == msqQueueTypeRecommitOffsite;
}

bool readType(uint32_t type) {
    return type == msqQueueTypeHSM || type == msqQueueTypeUserRestore || type == msqQueueTypeMigrateIn ||
           type == msqQueueTypeEOMCompare;
}

bool activeType(uint32_t type) {
    return type == msqQueueTypeHighActive || type == msqQueueTypeActive || type == msqQueueTypeRecommitActive;
}

// The tape was written: its record asks for a new label and dates the write.
void writtenMark(_msDevHandle drive) {
    if (!drive->MediaInfo) return;
    KRmsMediaStruct& m = drive->MediaInfo->Public.Media;
    m.NewLabelNeeded = 1;
    m.LastWriteDateTime = uint32_t(::time(nullptr));
}

}  // namespace

void _msaeQueueThreadStart(__msqServiceStruct* record) {
    pitThreadBegin(__msqQueueServiceThread, kServiceStack, record, msqQueueTypeName(record->QueueToService->Type));
    // The thread tells when it no longer reads the record; it always does.
    while (!record->ServiceThreadRunning.load()) pitDelay(10);
}

// The server's datasets follow a write on the tape that took it, so that
// a disaster recovery finds a copy as new as the tape's objects.
void _msaeDatasetsWrite(_msDevHandle drive) {
    writtenMark(drive);
    if (msGlobalGet()->ShutDown.load()) return;
    ms::errorPrint(u"Writing out the Data Bases\n");
    mssOLMMediaWrite(drive->MediaInfo, TRUE);
    __msaeISDataSetsBackup(drive);
    ms::errorPrint(u"Completed the Data Base Write\n");
    msae::kbytesWrittenSet(drive);
}

void _msaeQueueService(_msDevHandle drive) {
    _msMigrationHandle g = msGlobalGet();
    bool written = false;
    TRY {
        while (!g->ShutDown.load()) {
            // A queue type that keeps its tape loaded (the active and
            // offsite writes) would hold the datasets back for as long as
            // the tape stays in the drive: once it has been idle for the
            // type's KeepLoadedTime the session's datasets are written,
            // and the tape stays for the next work.
            BOOLEAN idleEnd = FALSE;
            if (!msqDeviceQueueSelect(drive, written ? &idleEnd : nullptr)) {
                if (!idleEnd) break;
                written = false;
                _msaeDatasetsWrite(drive);
                continue;
            }
            uint32_t type;
            {
                std::lock_guard l(drive->HandleAccess);
                if (drive->RunMode == _msDevRunModeNewType || __msaeDriveStopping(drive, FALSE)) break;
                type = drive->CurQueueType;
                // A new active tape is wanted: this one ends with its datasets.
                if (g->NewActiveRequest && activeType(type)) break;
                drive->AE->PendingError = 0;
                drive->RunMode = _msDevRunModeRunning;
            }
            if (writeType(type) && !drive->CompareFlag) {
                written = true;
                __msaeMigrateOut(drive);
                continue;
            }
            if (writeType(type) || readType(type)) {
                // Read queues, and compare passes over what was written.
                _msaeReadQueueRun(drive);
                continue;
            }
            std::lock_guard l(drive->HandleAccess);
            if (drive->RunMode != _msDevRunModeShutDown) drive->RunMode = _msDevRunModeStopped;
            break;
        }
        if (written) {
            written = false;
            _msaeDatasetsWrite(drive);
        }
    } CATCH {
        gseaErrorStringPrint(u"_msaeQueueService", CATCH_CODE, nullptr, g->ErrorScreen);
        if (written) writtenMark(drive);
        THROW_LAST;
    } END
}
