// Tape protection's requests written by the real tape writer onto sdbridge
// tapes (one changer, one drive, tapes of 1 MiB): the writer calls the
// callbacks, records where each object went and ends the session at the
// end of the medium.
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "service/ms/ms/msms.h"
#include "service/pm/tp/pmtpgroup_test_env.h"

namespace {

class PmtpWriter : public PmtpGroups, protected PmtpDriveHeld {
protected:
    void SetUp() override {
        PmtpGroups::SetUp();
        if (HasFatalFailure()) return;
        driveReserve(&jukebox_, &drive_, &tapes_);
    }
    // The `k`th tape loaded and made the active tape, as media services do
    // with a blank tape when the last one ran out.
    void activeTape(size_t k) {
        if (k > 0) _msmsDeviceUnloadMedia(drive_);
        __mssDSSITapeCreate(drive_, tapes_[k], 0, mssMigrationOperationMigrateActive, &tape_);
        ASSERT_EQ(mssMediaSetScan(nullptr)->CurActive, tape_);
    }
    // One write session of the writer over the requests queued for
    // `tape`; the error it ended with (0: it wrote them all).
    uint32_t migrateOut(uint16_t tape) {
        const uint32_t code =
            krtest::queueWrite(drive_, tape, mssMigrationOperationMigrateActive, msqQueueTypeActive);
        EXPECT_NE(code, ~0u) << "nothing queued for tape " << tape;
        return code;
    }
    // The request waiting in `tape`'s active queue, as the writer left it
    // (it stays queued).
    static Queued waiting(uint16_t tape) {
        Queued one;
        msqTapeQueueHandle tq =
            msqTapeQueueFind(tape, mssMediaSetScan(nullptr)->MediaSetId, mssMigrationOperationMigrateActive);
        if (!tq) return one;
        msqElementQueueHandle q = msqFileQueueLock(tq, msqQueueTypeActive);
        const int32_t i = msqFileQueueScan(q, FALSE, -1);
        if (i != msqScanEnd) {
            std::vector<uint8_t> record(msqFileObjectDataSizeGet(q, i));
            auto* r = reinterpret_cast<msAFO*>(record.data());
            msqFileObjectGet(tq, q, i, r, uint32_t(record.size()), FALSE);
            one.r = *r;
            std::memcpy(&one.arg, r->FuncArg, std::min<size_t>(sizeof one.arg, r->FuncArgSize));
        }
        msqFileQueueUnlock(q);
        EXPECT_NE(i, msqScanEnd);
        return one;
    }
    // The tape images' bytes, by the order of their tapes.
    static uintmax_t imageSize(size_t k) {
        std::error_code ec;
        const uintmax_t n = std::filesystem::file_size(kr::rootSub("tapes") + "/" + krtest::MediaLibrary::image(k), ec);
        return ec ? 0 : n;
    }
    uint16_t tape_ = 0;
};

TEST_F(PmtpWriter, AnAgedObjectIsWrittenAndItsActiveCopyRecorded) {
    activeTape(0);
    const uintmax_t before = imageSize(0);
    KRtmTaskID t = task(1);
    uint32_t instance = 0;
    const __cmCatalogID id = agedFile(t, u"\\\\SRV\\C:\\w\\one", 200 * 1024, &instance);
    _pmtpObjectQueue(t, id, FALSE, instance);
    EXPECT_EQ(migrateOut(tape_), 0u);
    ASSERT_TRUE(waitFor([&] { return dcCacheSlotStatusGet(slot_, FALSE) == dcStatusPendingOffsite; }));
    __pmmomMOLElement e{};
    ASSERT_TRUE(listed(t, id, &e));
    EXPECT_EQ(e.U.NonGrouped.Status, _pmmomStatusPendingOffsite);
    EXPECT_FALSE(e.ObjBeingProcessed);
    EXPECT_GT(imageSize(0), before + 200 * 1024);
    // The offsite copy is queued next.
    EXPECT_EQ(queued(mssMigrationOperationMigrateOffsite).size(), 1u);
}

// A group larger than the tape: the writer ends the session at the end of
// the medium, the elements whose buffers reached the tape keep their place
// on it, and the next tape takes the rest of the pass. The sizes put the end
// of the fourth object into the buffer the tape ends under: it was handed
// to the writer, but is not on tape.
TEST_F(PmtpWriter, AGroupLargerThanTheTapeGoesOnOnTheNextTape) {
    constexpr uint32_t kObjects = 5;
    constexpr size_t kSize = 250 * 1024;
    activeTape(0);
    const uint16_t first = tape_;
    KRtmTaskID t = nullptr;
    groupQueued(&t, kObjects, kSize, true);
    EXPECT_NE(migrateOut(first), 0u);
    EXPECT_EQ(drive_->AE->PendingError.load(), msErrorEndOfMediumFlag);
    const uint32_t blocks = drive_->AE->BufferSize / 4096;
    std::vector<std::pair<__cmCatalogID, msFileStampStruct>> kept;
    bool resetSeen = false;
    const uint32_t reached = drive_->AE->BlockNumber.load();
    for (__pmmomMOLElement* e = __pmmomMOLScanFirst(m_); e; e = __pmmomMOLScanNext(e, m_)) {
        if (e->U.Grouped.TapeLocation.Tape == 0) {
            if (!resetSeen) {
                EXPECT_EQ(e->U.Grouped.ConfirmationNumber, reached);
            }
            resetSeen = true;
            continue;
        }
        // Only a prefix of the pass stays, each with the buffer that
        // finished it whole in the tape's image.
        EXPECT_FALSE(resetSeen);
        EXPECT_EQ(e->U.Grouped.TapeLocation.Tape, first);
        EXPECT_LE(uintmax_t(e->U.Grouped.ConfirmationNumber + blocks) * 4096, imageSize(0));
        kept.emplace_back(e->CatalogID, e->U.Grouped.TapeLocation);
    }
    EXPECT_GT(kept.size(), 0u);
    EXPECT_LT(kept.size(), kObjects);
    EXPECT_FALSE(m_->U.Grouped.BeingProcessed);

    // The request stays queued for the tape that ran out; the writer
    // takes it on the next one.
    const uintmax_t before = imageSize(1);
    activeTape(1);
    EXPECT_EQ(migrateOut(first), 0u);
    ASSERT_TRUE(waitFor([&] { return m_->U.Grouped.GroupStatus == _pmmomStatusPendingOffsite; }));
    for (auto& [id, at] : kept) EXPECT_TRUE(located(id, vmStorageLocationOnlineTape, at));
    EXPECT_GE(imageSize(1), before + (kObjects - kept.size()) * kSize);
    for (__dcCacheSlot s : slots_) EXPECT_EQ(dcCacheSlotStatusGet(s, FALSE), dcStatusGroupedPendingOffsite);
}

// An object larger than a tape meets the end of the medium on two tapes:
// what its error callback recorded in its argument block reaches the next
// session, so the second end gives the object up instead of trying every
// tape there is. The task manager makes the give-up of a replication's
// store task the server's status, naming the file.
// The object is larger than the tape and the transfer buffers in flight
// together, so each end comes while it is still being packed; what is left
// of it after the first tape would fit the second: a session that went on
// reading where the first stopped would call the object stored.
TEST_F(PmtpWriter, AnObjectLargerThanATapeIsGivenUpAtTheSecondEnd) {
    std::unique_ptr<ReplicationHalf> half;
    ASSERT_EQ(cmtest::thrownBy([&] { half = std::make_unique<ReplicationHalf>(); }), 0u);
    activeTape(0);
    const uint16_t first = tape_;
    KRtmTaskID t = half->storeTask();
    uint32_t instance = 0;
    const __cmCatalogID id = agedFile(t, u"\\\\SRV\\C:\\w\\big", 1536 * 1024, &instance);
    _pmtpObjectQueue(t, id, FALSE, instance);
    EXPECT_NE(migrateOut(first), 0u);
    Queued q = waiting(first);
    EXPECT_TRUE(q.arg.ReachedEOM);
    EXPECT_FALSE(q.arg.GiveUp);
    EXPECT_EQ(q.arg.ObjectHandle, nullptr);
    EXPECT_FALSE(q.arg.HeaderWritten);
    EXPECT_EQ(ecsmtest::storedCount(nullptr, pmmomErrorEndOfMediaTwice), 0u);
    activeTape(1);
    EXPECT_NE(migrateOut(first), 0u);
    q = waiting(first);
    EXPECT_TRUE(q.arg.GiveUp);
    EXPECT_EQ(q.arg.ObjectHandle, nullptr);
    EXPECT_FALSE(located(id, vmStorageLocationOnlineTape, q.r.FileStamp));
    std::vector<ecsmtest::Status> given;
    for (ecsmtest::Status& s : ecsmtest::stored(nullptr))
        if (s.code == pmmomErrorEndOfMediaTwice) given.push_back(s);
    ASSERT_EQ(given.size(), 1u);
    const void* file = gseaInfoFieldIDGet(&given[0].info, TRUE, KRgseaFileName);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(file)), u"\\\\SRV\\C:\\w\\big");
}

}  // namespace
