// Whole-tape streams: every object from a location to the end of the tape
// handed to the stream's callback, the location kept so that an
// interrupted stream resumes where it stopped.
#include <algorithm>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "service/ms/ae/msae.h"
#include "service/ms/ae/msae_internal.h"
#include "service/ms/ms/msms.h"
#include "service/ms/s/mss.h"
#include "service/ms/s/mssrec.h"

namespace {

// Walks the tape object by object from a given place, hands each object's sections to a callback
// and stores the place reached from time to time. The caller's location is input and output: it
// comes back as the start of the last object begun, or marked as ended when the medium ran out.
// Errors raised while seeking, reading or walking are caught and become the result code, so the
// cleanup at the end runs for them as well.
constexpr uint32_t kSaveBlocks4K = 1280;  // the location is stored this often (in 4096-byte blocks)

// What streamSection needs besides the section itself, passed through the walk as its untyped
// context. It owns nothing and lives on the stack of _msaeTapeStream for the whole stream.
struct StreamCall {
    _msDevHandle Drive;
    msObjActionFunc Action;
    void* Argument;
};

// Keeps an exception of the callback from breaking out of the walk: msaeErrorSkipObject becomes a
// skip of this object with the status left alone, any other code becomes the status. Without a
// callback the sections are skipped, while the tape is still read through.
void streamSection(void* context, msObjectData* d, uint32_t* status, uint32_t* action) {
    auto* s = static_cast<StreamCall*>(context);
    if (!s->Action) {
        *action = msObjActionSkip;
        return;
    }
    TRY {
        s->Action(d, status, action, s->Argument, &s->Drive->ProcessStatusBuffer);
    } CATCH {
        if (CATCH_CODE == msaeErrorSkipObject)
            *action = msObjActionSkip;
        else
            *status = CATCH_CODE;
    } END
    msae::statusShow(s->Drive);
}

void progressPrint(uint16_t tape, uint32_t percent) {
    if (msDRModeGet()) ms::infoPrint(1, u"%s\n", gseaErrorStringGet(0x90092773, nullptr).c_str());
    ms::infoPrint(1, u"%s %u %u%%\n", gseaErrorStringGet(0x9009275E, nullptr).c_str(), uint32_t(tape), percent);
}

}  // namespace

// A location with Position 2 is already at its end and returns at once with result 0. Position 0
// starts from the rewound tape, Position 1 from the stored block and offset.
void _msaeTapeStream(_msDevHandle drive, msTapeLocationObject* location, msObjActionFunc action, void* argument,
                     msReadErrorFunc readError, uint32_t* result) {
    *result = 0;
    if (location->Position == 2) return;
    _msaeDeviceState ae = drive->AE;
    _msMigrationHandle g = msGlobalGet();
    const uint16_t tape = msae::tapeId(drive);
    // Starts as a copy so that fields the loop does not set keep the caller's values.
    msTapeLocationObject kept = *location;
    {
        // RunMode is changed under this lock here and at the stop answer below. A drive that is
        // already stopping is not set running again.
        std::lock_guard l(drive->HandleAccess);
        ae->PendingError = 0;
        if (!__msaeDriveStopping(drive, TRUE)) drive->RunMode = _msDevRunModeRunning;
    }
    const uint32_t blockSize = msae::readBlockSize(drive);
    const uint32_t kb = drive->MediaInfo ? drive->MediaInfo->Public.Media.KBytesWritten : 0;
    // The product is taken in 64 bits, as the byte count passes 32 bits from 4 GB on: 8000000 KB
    // in blocks of 4096 make 2000000 blocks. The lower bound of 1 keeps the percentage from
    // dividing by zero.
    const uint32_t total = std::max<uint32_t>(uint32_t(uint64_t(kb) * 1024 / blockSize), 1);
    // Scales the interval to the real block size: blocks of 65536 bytes give 1280 / 16 = 80.
    // Blocks under 4096 count as 4096, and huge ones still give at least 1.
    const uint32_t saveEvery = std::max<uint32_t>(kSaveBlocks4K / std::max<uint32_t>(blockSize / 4096, 1), 1);
    uint32_t percent = 0;
    ae->Progress = 0;
    _msaeISDataSetsRecovery(drive);
    ae->DataType = _msXferBuffDataTypeCache;
    ae->WantedType = _msXferBuffDataTypeCache;
    bool anything = false, ended = false;
    StreamCall call{drive, action, argument};
    TRY {
        __msaeLocationSeek(drive, location);
        uint32_t lastSaved = location->Position == 1 ? location->BlockNumber : 0;
        __msaeReadStart(drive, u"msae tape stream");
        _msXferBuffer b = __msaeBufferNextGet(drive);
        if (location->Position == 1) {
            // The stored offset is checked like any tape data before use.
            const NWSMSD_CONTROL_BLOCK& c = *b->ControlBlock;
            if (location->Offset < c.transferBufferDataOffset || location->Offset >= c.transferBufferSizeData)
                THROW(msae::ioError(drive));
            b->XferBufPos = b->Buffer + location->Offset;
            b->TBBytesAvail = c.transferBufferSizeData - location->Offset;
        }
        __msaeRecordGet(drive);
        // The tail of an object begun before the place.
        if (ae->RecHeader.isSubRecord) __msaeRecordSkip(drive);
        for (;;) {
            if (g->ShutDown.load()) {
                *result = msaeErrorStreamStopped;
                break;
            }
            // Taken before the walk, which moves on through the records and would leave the place
            // of a later one here.
            msTapeLocationObject here = kept;
            here.Position = 1;
            here.BlockNumber = ae->CurObjBlkNum;
            here.TransferBuffer = ae->RecXferBuff;
            here.Offset = ae->RecOffset;
            if (__msaeDriveStopping(drive, TRUE)) {
                if (drive->StopItems == 0) {
                    *result = msaeErrorStreamStopped;
                    break;
                }
                // Lets a stopping drive finish a set number of objects: with 2 left, two more are
                // handed over and the third pass ends the stream.
                --drive->StopItems;
            }
            // The second test guards the unsigned subtraction: from 500 back to 400 the difference
            // wraps to 4294967196, which would pass the first test alone.
            if (here.BlockNumber - lastSaved >= saveEvery && here.BlockNumber > lastSaved) {
                *location = here;
                _mssDSSITapeLocationSet(tape, &here);
                ms::errorPrint(u"Saving tape stream location for %u at block %lu\n", uint32_t(tape), here.BlockNumber);
                lastSaved = here.BlockNumber;
            }
            // Held between 1 and 99, because the recorded size may be off; 100 is shown only once
            // the end of the medium has been met.
            const uint32_t p = std::clamp<uint32_t>(uint32_t(uint64_t(here.BlockNumber) * 100 / total), 1, 99);
            if (p > percent) {
                percent = p;
                ae->Progress = p;
                progressPrint(tape, p);
            }
            // Moved on only when this object is about to be walked. After a stop or a read error
            // the caller gets the start of the last object begun, and a resumed stream hands that
            // one over again.
            kept = here;
            anything = true;
            msObjectData d{};
            d.Buffer = ae->CurFullBuff->XferBufPos;
            d.BytesAvail = ae->CurFullBuff->TBBytesAvail;
            d.DataType = drive->MediaInfo ? drive->MediaInfo->Public.Media.DataType : msMediaDataTypeUnknown;
            d.Recovered = drive->MediaInfo ? drive->MediaInfo->Public.Media.LSRecovered : FALSE;
            d.FileStamp = {here.TransferBuffer, here.BlockNumber, tape, here.Offset};
            d.BlockSize = drive->BlockSize;
            uint32_t status = 0;
            const uint32_t answer = __msaeObjectWalk(drive, &d, &status, streamSection, &call);
            if (answer == msObjActionStop) {
                std::lock_guard l(drive->HandleAccess);
                drive->RunMode = _msDevRunModeStopped;
                *result = msaeErrorStreamStopped;
                break;
            }
            // A buffer that failed under the object ends the stream below.
            if (ae->CurFullBuff && ae->CurFullBuff->Status != 0) THROW(ae->CurFullBuff->Status);
            // After msObjActionNewObject the walk already stands at the next object's record, and
            // a skip would lose it.
            if (answer != msObjActionNewObject) __msaeRecordSkip(drive);
        }
    } CATCH {
        const uint32_t code = CATCH_CODE;
        if (code == msErrorEndOfMedium) {
            // The normal way out of the loop: running out of tape arrives as an exception and
            // leaves the result at 0.
            ended = true;
        } else if (code == msaeErrorStopped || code == msaeErrorLocationEnd || code == msaeErrorRewind ||
                   code == msErrorSeek) {
            *result = code;
        } else {
            // Prefers the start of the failed range if the reader noted one, else the block of the
            // current object. Both marks are reset below so that a later stream does not report
            // this range again.
            const uint32_t start = ae->ReadErrorStart != 0xFFFFFFFF ? ae->ReadErrorStart : ae->CurObjBlkNum;
            if (readError) readError(tape, start, 0xFFFFFFFF, code);
            ae->ReadErrorStart = 0xFFFFFFFF;
            ae->ReadErrorEnd = 0;
            *result = msErrorIoTapeId;
        }
    } END
    if (ended) {
        ae->Progress = 100;
        progressPrint(tape, 100);
        // Makes a later call with this location return at once.
        location->Position = 2;
    } else if (anything) {
        *location = kept;
    }
    if (*result == 0 && !ended && g->ShutDown.load()) *result = msaeErrorStreamStopped;
    drive->ProcessStatusBuffer = {};
    msae::statusClear(drive);
    // Reached after a failed seek too, when __msaeReadStart has not run.
    __msaeReadStop(drive);
}
