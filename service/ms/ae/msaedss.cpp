// The server's datasets on tape: their sessions found (a full scan from
// the start, helped by the tape's location list, or a quick one from the
// end) and the datasets of one session read back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <string>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "platform/root/krroot.h"
#include "service/ms/ae/msae.h"
#include "service/ms/ae/msae_internal.h"
#include "service/ms/ms/msms.h"
#include "service/ms/s/mssrec.h"
#include "service/pm/dr/pmdr.h"
#include "service/ti/ti.h"

namespace {

constexpr uint32_t kRecord = 60;
constexpr uint32_t kSetPosition = 1;  // msTapeLocObjType of a dataset session
// The datasets-restore stage while a session is read back.
constexpr uint32_t kStageRestoringDataset = 3;

uint32_t position(_msDevHandle drive, uint32_t mode, int32_t count, uint32_t* block) {
    NWSMSD_MEDIA_POSITION pos{uint32_t(count), 0};
    uint32_t status = 0;
    uint32_t rc = NWSMSDMediaPosition(msae::connection(), drive->hMedia, &pos, mode, &status);
    if (rc == 0) rc = status;
    if (rc == 0 && block) *block = pos.sectorOrMark;
    return rc;
}

// The tape's location list: in a folder of the installation root that
// only the service can enter, opened without following a link.
int listOpen(_msDevHandle drive) {
    const std::string folder = kr::rootSub("tapeloc");
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    ::chmod(folder.c_str(), 0700);
    const int32_t created = drive->MediaInfo ? drive->MediaInfo->Public.Media.CreationDateTime : 0;
    const std::string path =
        folder + "/" + std::to_string(msae::tapeId(drive)) + "-" + std::to_string(uint32_t(created));
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        ms::errorPrint(u"__msaeLocationDiskListGet: Caught %lx when opening file %s\n", uint32_t(errno),
                       std::u16string(path.begin(), path.end()).c_str());
    return fd;
}

void listAppend(int fd, const msTapeLocationObject& l) {
    if (fd < 0) return;
    uint8_t bytes[kRecord];
    mssRecordPut(l, bytes);
    if (::write(fd, bytes, kRecord) != ssize_t(kRecord)) ms::errorPrint(u"_msaeDSSScan: the location list was not written\n");
}

// A record read back is outside input: it must name this tape's datasets.
bool listRecordValid(_msDevHandle drive, const msTapeLocationObject& l) {
    const int32_t created = drive->MediaInfo ? drive->MediaInfo->Public.Media.CreationDateTime : 0;
    return l.ObjectType == kSetPosition && l.Operation == 2 && l.TapeId == msae::tapeId(drive) &&
           l.TapeCreate == created && (l.Position == 1 || l.Position == 2);
}

// The session header at `block` of raw data: its description and time.
bool sessionRead(const uint8_t* block, uint32_t length, bool& datasets, int32_t& time) {
    uint8_t description[80] = {}, stamp[16] = {};
    NWSM_GET_FIELDS_TABLE table[] = {{msfidDescription, description, sizeof description, 0},
                                     {msfidSessionTimeStamp, stamp, sizeof stamp, 0},
                                     {msfidTableEnd, nullptr, 0, 0}};
    const uint8_t* p = block;
    uint32_t left = length;
    if (uint32_t rc = _msfidFieldsGet(msfidSessionHeader, table, &p, &left)) {
        ms::errorPrint(u"_msfidFieldsGet returned 0x%x\n in _msaeDSSScan\n", rc);
        THROW(msaeErrorFieldPut);
    }
    static const char16_t kDatasets[] = u"ISDATASETS";
    datasets = true;
    for (size_t i = 0; i + 1 < std::size(kDatasets); ++i)
        if (char16_t(msfidGetLe(description + 2 * i, 2)) != kDatasets[i]) datasets = false;
    const ECMATime t = msfidTimeFromBytes(stamp);
    time = int32_t(msmsDateToTime(&t));
    return true;
}

}  // namespace

void _msaeDSSRecovery(_msDevHandle drive, const msTapeLocationObject* location) {
    _msaeDeviceState ae = drive->AE;
    _msMigrationHandle g = msGlobalGet();
    g->Stage = kStageRestoringDataset;
    tiDRTapeProgressNotify(g->RestoreTape, kStageRestoringDataset);
    {
        std::lock_guard l(drive->HandleAccess);
        ae->PendingError = 0;
        drive->RunMode = _msDevRunModeRunning;
    }
    _msaeISDataSetsRecovery(drive);
    ae->DataType = _msXferBuffDataTypeIS;
    ae->WantedType = _msXferBuffDataTypeIS;
    TRY {
        __msaeLocationSeek(drive, location);
        __msaeReadStart(drive, u"msae rd data sets");
        bool firstFailed = false;
        TRY {
            __msaeBufferNextGet(drive);
        } CATCH {
            ms::errorPrint(u"Read error on first buffer in _msaeDSSRecovery = 0x%x\n", CATCH_CODE);
            if (!g->ShutDown.load()) {
                std::lock_guard l(drive->HandleAccess);
                drive->RunMode = _msDevRunModeStopped;
            }
            firstFailed = true;
        } END
        // Thrown out of the CATCH block: from inside it the error layer
        // takes it for an assertion.
        if (firstFailed) THROW(msaeErrorFirstBuffer);
        __msaeRecordGet(drive);
        msAFO datasets{};
        datasets.ProcessFunc = __pmdrDatasetsRestoreProcess;
        msObjectData d{};
        uint32_t status = 0;
        __msaeObjectReadData(drive, &d, &datasets, &status);
        if (status != 0 && status != msaeErrorDataEnded) THROW(status);
    } CATCH {
        msae::statusClear(drive);
        __msaeReadStop(drive);
        THROW_LAST;
    } END
    msae::statusClear(drive);
    __msaeReadStop(drive);
}

BOOLEAN __msaeLocationDiskListGet(_msDevHandle drive, int fd, msDatasetValidationFunc validate) {
    if (fd < 0) return FALSE;
    msTapeLocationObject previous{};
    bool have = false;
    uint8_t bytes[kRecord];
    off_t at = 0;
    for (;;) {
        if (::pread(fd, bytes, kRecord, at) != ssize_t(kRecord)) break;
        msTapeLocationObject l{};
        mssRecordGet(bytes, kRecord, l);
        // A record that does not belong here ends the list: the scan
        // rewrites it.
        if (!listRecordValid(drive, l)) break;
        if (have) {
            BOOLEAN accepted = FALSE;
            bool failed = false;
            TRY {
                accepted = validate ? validate(&previous) : FALSE;
            } CATCH {
                ms::errorPrint(u"__msaeLocationDiskListGet: Caught %lx when validating locations\n", CATCH_CODE);
                failed = true;
            } END
            if (failed) return TRUE;
            if (accepted) {
                _msaeDSSRecovery(drive, &previous);
                return TRUE;
            }
        }
        // Nothing more on the tape.
        if (l.Position == 2) return TRUE;
        previous = l;
        have = true;
        at += kRecord;
    }
    if (::ftruncate(fd, at) != 0) return FALSE;
    if (have) {
        // The scan goes on at the last location and writes it again.
        __msaeLocationSeek(drive, &previous);
        if (::ftruncate(fd, at - kRecord) != 0) return FALSE;
        ::lseek(fd, at - kRecord, SEEK_SET);
    } else {
        ::lseek(fd, 0, SEEK_SET);
    }
    return FALSE;
}

void _msaeDSSScan(_msDevHandle drive, BOOLEAN full, msDatasetValidationFunc validate) {
    msae::reservedCheck(drive, u"Device was not reserved in _msaeISDataSetsRecovery\n");
    _msaeDeviceState ae = drive->AE;
    __msaeBuffersReset(drive);
    const uint16_t tape = msae::tapeId(drive);
    const int32_t created = drive->MediaInfo ? drive->MediaInfo->Public.Media.CreationDateTime : 0;
    const uint32_t blockSize = msae::readBlockSize(drive);
    int fd = -1;
    TRY {
        msTapeLocationObject start{};
        __msaeLocationSeek(drive, &start);
        if (full) {
            fd = listOpen(drive);
            if (__msaeLocationDiskListGet(drive, fd, validate)) {
                if (fd >= 0) ::close(fd);
                return;
            }
        } else {
            // The simulated device ends a session with two file marks (after
            // the final buffer and after the trailer): from the end of the
            // data, spacing back over three marks passes both and the one
            // ending the session before, which leaves the tape at the last
            // session's header. When the last session is the only one the
            // spacing runs past block 0, and the walk starts at the tape's
            // beginning instead.
            if (uint32_t rc = position(drive, smsPositionEndOfData, 0, nullptr)) {
                ms::errorPrint(u"NWSMSDMediaPosition for location returned 0x%x in _msaeDSSScan\n", rc);
                gseaAttachNumber(KRgseaSMSError, rc);
                THROW(msErrorSeek);
            }
            if (uint32_t rc = position(drive, smsPositionSpaceMarks, -3, nullptr)) {
                if (rc != smsResultSeekFailed) {
                    ms::errorPrint(u"NWSMSDMediaPosition for set mark returned 0x%x in _msaeDSSScan\n", rc);
                    gseaAttachNumber(KRgseaSMSError, rc);
                    THROW(msErrorSeek);
                }
                __msaeLocationSeek(drive, &start);
            }
        }
        _msXferBuffer b = ae->Pool.front().get();
        // Bounded by the tape: each pass moves past one session or ends.
        for (;;) {
            uint32_t here = 0;
            if (position(drive, smsPositionRead, 0, &here) != 0) THROW(msErrorSeek);
            uint32_t rc = __msaeBufferReadOne(drive, b->ControlBlock, b->Buffer, b->Size);
            if (rc == smsResultFileMark && b->ControlBlock->transferBufferSizeData == 0) {
                ++here;
                rc = __msaeBufferReadOne(drive, b->ControlBlock, b->Buffer, b->Size);
            }
            const uint32_t bytes = b->ControlBlock->transferBufferSizeData;
            if (rc == smsResultEndOfMedium && bytes == 0) {
                if (full) {
                    msTapeLocationObject end{kSetPosition, 2, 2, 0, 0, 0, 0, tape, created, {}};
                    listAppend(fd, end);
                }
                break;
            }
            if (rc != 0 && rc != smsResultFileMark && rc != smsResultSetMark && rc != smsResultEndOfMedium) {
                ms::errorPrint(u"__msaeBufferReadOne returned 0x%x in _msaeDSSScan\n", rc);
                THROW(msae::mapQuiet(rc, FALSE, drive));
            }
            int32_t header = -1;
            for (uint32_t k = 0; uint64_t(k + 1) * blockSize <= bytes; ++k) {
                const uint8_t* p = b->Buffer + size_t(k) * blockSize;
                if (p[0] == 0x80 && p[1] == 0x80 && p[2] == 0x04) {
                    header = int32_t(k);
                    break;
                }
            }
            if (header >= 0) {
                bool datasets = false;
                int32_t time = 0;
                sessionRead(b->Buffer + size_t(header) * blockSize, blockSize, datasets, time);
                const uint32_t at = here + uint32_t(header);
                if (datasets) {
                    msTapeLocationObject l{kSetPosition, 1, 2, time, at, 1, 0, tape, created, {}};
                    const time_t t = time;
                    char text[64] = {};
                    ::ctime_r(&t, text);
                    const std::string when(text);
                    ms::infoPrint(1, u"Found dataset on tape %u from %s", uint32_t(tape),
                                  std::u16string(when.begin(), when.end()).c_str());
                    if (full) listAppend(fd, l);
                    BOOLEAN accepted = FALSE;
                    if (validate) accepted = validate(&l);
                    if (accepted) {
                        _msaeDSSRecovery(drive, &l);
                        b = ae->Pool.front().get();
                    }
                    if (!full || accepted) break;
                }
                // On to the next session: past this one's two marks.
                if (position(drive, smsPositionSeek, int32_t(at + 1), nullptr) != 0) THROW(msErrorSeek);
                rc = position(drive, smsPositionSpaceMarks, 2, nullptr);
            } else {
                rc = position(drive, smsPositionSpaceMarks, 1, nullptr);
            }
            if (rc == smsResultEndOfMedium) {
                if (full) {
                    msTapeLocationObject end{kSetPosition, 2, 2, 0, 0, 0, 0, tape, created, {}};
                    listAppend(fd, end);
                }
                break;
            }
            if (rc != 0) THROW(msErrorSeek);
        }
    } CATCH {
        __msaeBuffersReset(drive);
        if (fd >= 0) ::close(fd);
        // Media-services errors end the scan quietly.
        if ((CATCH_CODE & 0x0FFF0000) != 0x00090000) THROW_LAST;
        ms::errorPrint(u"_msaeDSSScan ended with 0x%x\n", CATCH_CODE);
        return;
    } END
    __msaeBuffersReset(drive);
    if (fd >= 0) ::close(fd);
}
