// Tape protection's object requests with the version manager, the disk
// cache, the Holdfast store's packaging and media services real: requests
// are queued with media services (which do not arbitrate here), and the
// test plays the tape writer, calling each queued request's callbacks in
// the writer's order with windows of its size.
#include <fstream>

#include "service/pm/tp/pmtp_test_env.h"

namespace {

// Follows one aged object through queueing, validation, writing and completion, with the test in
// the tape writer's place. With retainNone set the path ends after the active copy. Otherwise the
// active completion itself queues the offsite request, which goes through the same steps.
void Pmtp::agedObjectWritten(bool retainNone) {
    {
        SCOPED_TRACE(retainNone ? "offsite tapes retain none" : "offsite tapes kept");
        imSeamValueSet("pmmsRotationInfoGet", retainNone ? pmtpRetainNone : 0);
        // Clears the recorded calls so that told() further down returns what this object caused
        // and nothing from the setup.
        imSeamCallsClear();
        KRtmTaskID t = task(retainNone ? 2 : 1);
        uint32_t instance = 0;
        const __cmCatalogID id =
            agedFile(t, retainNone ? u"\\\\SRV\\C:\\d\\none" : u"\\\\SRV\\C:\\d\\kept", 20000, &instance);
        _pmtpObjectQueue(t, id, FALSE, instance);
        // queued() clears CompFunc in the stored record before removing it, so the removal does
        // not complete the request. The copy returned here still has its CompFunc, and the test
        // must call it to finish the request.
        std::vector<Queued> active = queued(mssMigrationOperationMigrateActive);
        ASSERT_EQ(active.size(), 1u);
        Queued& a = active[0];
        EXPECT_EQ(a.r.RequestId, t->U.Holdfast.PolicyID);
        EXPECT_EQ(a.r.TaskID, t);
        EXPECT_EQ(a.arg.InstanceNumber, instance);

        // get() points FuncArg at the block inside this Queued on each call, so flags set by a
        // callback show up in a.arg. Validation fills in the instance stamp, takes the read
        // reservation and marks the element as being processed.
        ASSERT_TRUE(a.r.ValidateFunc(a.get(), nullptr));
        EXPECT_EQ(a.r.InstanceStamp, stamp_);
        EXPECT_TRUE(a.arg.Reserved);
        __pmmomMOLElement e{};
        ASSERT_TRUE(listed(t, id, &e));
        EXPECT_TRUE(e.ObjBeingProcessed);
        // The writer offers windows of 7000 bytes, so more than 20000 bytes take at least three
        // ProcessFunc calls.
        const std::vector<uint8_t> bytes = write(a);
        EXPECT_GT(bytes.size(), 20000u);  // the header, then the packaged data
        EXPECT_FALSE(a.arg.Reserved);     // the offsite deadline is far
        // The tape position has to be in the record before the completion runs, because the
        // completion stores it as the copy's location. located() then looks for exactly this
        // stamp.
        a.r.FileStamp = kActiveAt;
        a.r.CompFunc(a.get(), 0);
        EXPECT_TRUE(located(id, vmStorageLocationOnlineTape, kActiveAt));
        const std::vector<std::string> accounted = told();
        ASSERT_EQ(accounted.size(), 1u);
        // The accounting call ends in the file's own size, 20000, and not in the larger count of
        // bytes written, which includes the header.
        EXPECT_EQ(accounted[0].substr(accounted[0].size() - 6), " 20000");
        std::vector<Queued> offsite = queued(mssMigrationOperationMigrateOffsite);
        if (retainNone) {
            EXPECT_TRUE(offsite.empty());
            EXPECT_FALSE(listed(t, id));
            EXPECT_EQ(dcCacheSlotStatusGet(slot_, FALSE), dcStatusSafe);
            return;
        }
        // The active copy alone does not make the slot safe while offsite tapes are kept. The
        // element stays listed with its processing mark cleared, waiting for the second copy.
        EXPECT_EQ(dcCacheSlotStatusGet(slot_, FALSE), dcStatusPendingOffsite);
        ASSERT_TRUE(listed(t, id, &e));
        EXPECT_EQ(e.U.NonGrouped.Status, _pmmomStatusPendingOffsite);
        EXPECT_FALSE(e.ObjBeingProcessed);
        // No second _pmtpObjectQueue call was made: the completion of the active copy queued this
        // request, with the same instance stamp.
        ASSERT_EQ(offsite.size(), 1u);
        Queued& o = offsite[0];
        EXPECT_EQ(o.r.InstanceStamp, stamp_);
        ASSERT_TRUE(o.r.ValidateFunc(o.get(), nullptr));
        write(o, msMediaDataTypeOffsite);
        o.r.FileStamp = kOffsiteAt;
        o.r.CompFunc(o.get(), 0);
        EXPECT_TRUE(located(id, vmStorageLocationOffSiteTape, kOffsiteAt));
        EXPECT_EQ(dcCacheSlotStatusGet(slot_, FALSE), dcStatusSafe);
        EXPECT_FALSE(listed(t, id));  // complete, its last reference gone
    }
}

TEST_F(Pmtp, AnAgedObjectGoesToTheActiveThenTheOffsiteTapeAndEndsSafe) { agedObjectWritten(false); }
TEST_F(Pmtp, WithOffsiteTapesRetainingNoneAnObjectIsSafeAfterItsActiveCopy) { agedObjectWritten(true); }

// A copy written during the first synchronization is suspect; once the
// offsite deadline has passed the read reservation stays for the offsite
// copy, queued high.
TEST_F(Pmtp, ASuspectCopyIsRecordedAndAnOverdueOffsiteCopyKeepsTheReservation) {
    // Must be set before validated(), because agedFile() passes it on when it ages the object.
    suspect_ = true;
    KRtmTaskID t = task(1);
    __cmCatalogID id{};
    Queued a = validated(t, u"\\\\SRV\\C:\\d\\late", 5000, &id);
    ASSERT_TRUE(a.arg.Reserved);
    // Moves the clock 121000 ms on, past the offsite interval of 120000. It comes after validation
    // and before the write, so the reservation is already held when the write finds the deadline
    // passed.
    advance(kOffsite + 1000);
    write(a);
    EXPECT_TRUE(a.arg.KeepReservation);
    EXPECT_TRUE(a.arg.Reserved);
    // The text ends in catalog number, record number and stamp, here 500. As the whole list is
    // compared, this also shows that no media-set accounting happens before the completion.
    EXPECT_EQ(told(), std::vector<std::string>{"_pmmomSuspectObjectAdd 1/" + std::to_string(id.RecordNumber) + " 500"});
    a.r.FileStamp = kActiveAt;
    a.r.CompFunc(a.get(), 0);
    EXPECT_TRUE(queued(mssMigrationOperationMigrateOffsite).empty());
    std::vector<Queued> high = queued(mssMigrationOperationMigrateHighOffsite);
    ASSERT_EQ(high.size(), 1u);
    // The open handle and its reservation travel in the new request's argument block, so the
    // object stays reserved between its two copies.
    EXPECT_TRUE(high[0].arg.Reserved);
    EXPECT_NE(high[0].arg.ObjectHandle, nullptr);
    ASSERT_TRUE(high[0].r.ValidateFunc(high[0].get(), nullptr));
    write(high[0], msMediaDataTypeOffsite);
    high[0].r.FileStamp = kOffsiteAt;
    high[0].r.CompFunc(high[0].get(), 0);
    EXPECT_TRUE(located(id, vmStorageLocationOffSiteTape, kOffsiteAt));
    EXPECT_FALSE(listed(t, id));
}

// The change between aging and queueing is told on the module's screen.
TEST_F(Pmtp, AnObjectChangedBeforeItsTurnIsNotQueued) {
    KRtmTaskID t = task(1);
    uint32_t instance = 0;
    const __cmCatalogID id = agedFile(t, u"\\\\SRV\\C:\\d\\f", 100, &instance);
    advance(20);
    // The notification gives the element a new instance number, so the one held in `instance` is
    // stale when the object is queued.
    __pmmomObjectNotify(nullptr, id.CatalogNumber, id.RecordNumber, t, vmObjectNotifyTypeDynamic);
    const std::string log = root() + "/log/pmtp.log";
    piciLogStart(__pmtpGlobal.DebugScreen, kr::u16(log).c_str(), FALSE);
    const uint32_t level = piciVolumeLevelGet();
    // __pmtpLog drops a message whose level is above the console's verbosity, so the level is
    // raised for this one call and then put back.
    piciVolumeLevelSet(2);
    _pmtpObjectQueue(t, id, TRUE, instance);
    piciVolumeLevelSet(level);
    piciLogStop(__pmtpGlobal.DebugScreen);
    std::ifstream in(log, std::ios::binary);
    const std::string shown((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The expected text stops at the new instance number, which the test does not know. The old
    // one is the value passed to the queue call.
    EXPECT_NE(shown.find(kr::format8("Did not queue object 0x%x/0x%x Instance changed old = 0x%x New = 0x",
                                     id.CatalogNumber, id.RecordNumber, instance)),
              std::string::npos)
        << shown;
    EXPECT_TRUE(queued(mssMigrationOperationMigrateHighActive).empty());
    __pmmomMOLElement e{};
    ASSERT_TRUE(listed(t, id, &e));
    // The refused call leaves no reference behind, and the element remains in the task's list.
    EXPECT_EQ(e.U.NonGrouped.ReferenceCount, 0u);
}

TEST_F(Pmtp, AReservationRefusedAtValidateIsFollowedByAHighRequestFromTheGrant) {
    KRtmTaskID t = task(1);
    uint32_t instance = 0;
    const __cmCatalogID id = agedFile(t, u"\\\\SRV\\C:\\d\\busy", 3000, &instance);
    _vmObjectHandle writer = open(u"\\\\SRV\\C:\\d\\busy");
    // A modify reservation on a second handle conflicts with the read reservation that validation
    // asks for, which forces the refusal below.
    ASSERT_TRUE(vmaoReserve(writer, vmReserveTypeModify, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
    _pmtpObjectQueue(t, id, FALSE, instance);
    std::vector<Queued> active = queued(mssMigrationOperationMigrateActive);
    ASSERT_EQ(active.size(), 1u);
    EXPECT_FALSE(active[0].r.ValidateFunc(active[0].get(), nullptr));
    // A request refused at validation still needs its completion, which returns the reference that
    // queueing took on the element.
    active[0].r.CompFunc(active[0].get(), pmtpStatusDropped);
    __pmmomMOLElement e{};
    ASSERT_TRUE(listed(t, id, &e));
    EXPECT_TRUE(e.ObjBeingProcessed);  // the grant is on its way
    // The reference is back although the processing mark stays set: the mark now stands for the
    // pending reservation, not for a queued request.
    EXPECT_EQ(e.U.NonGrouped.ReferenceCount, 0u);
    EXPECT_TRUE(queued(mssMigrationOperationMigrateHighActive).empty());

    vmaoRelease(writer);  // grants the pending read: its callback queues high
    // The grant runs inside vmaoRelease, so the high request can be looked for at once, without
    // waiting.
    std::vector<Queued> high = queued(mssMigrationOperationMigrateHighActive);
    ASSERT_EQ(high.size(), 1u);
    Queued& h = high[0];
    // The granted handle is already in the block, so this request comes to validation with its
    // reservation in hand.
    EXPECT_TRUE(h.arg.Reserved);
    EXPECT_NE(h.arg.ObjectHandle, nullptr);
    EXPECT_EQ(h.r.InstanceStamp, stamp_);
    ASSERT_TRUE(h.r.ValidateFunc(h.get(), nullptr));
    write(h);
    h.r.FileStamp = kActiveAt;
    h.r.CompFunc(h.get(), 0);
    EXPECT_TRUE(located(id, vmStorageLocationOnlineTape, kActiveAt));
    ASSERT_TRUE(listed(t, id, &e));
    EXPECT_EQ(e.U.NonGrouped.Status, _pmmomStatusPendingOffsite);
}

TEST_F(Pmtp, EndOfMediaTwiceGivesTheObjectUp) {
    KRtmTaskID t = task(1);
    uint32_t instance = 0;
    // 50000 bytes need at least eight windows of 7000, so the first window of each pass is sure to
    // leave more data to write.
    const __cmCatalogID id = agedFile(t, u"\\\\SRV\\C:\\d\\big", 50000, &instance);
    _pmtpObjectQueue(t, id, FALSE, instance);
    std::vector<Queued> active = queued(mssMigrationOperationMigrateActive);
    ASSERT_EQ(active.size(), 1u);
    Queued& a = active[0];
    // Both passes use the same request and argument block, so what the first end of tape records
    // decides how the second is handled.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        ASSERT_TRUE(a.r.ValidateFunc(a.get(), nullptr));
        Window w;
        uint32_t status = 0, action = 0;
        a.r.ProcessFunc(a.get(), &w.d, &status, &action, nullptr);
        EXPECT_EQ(action, uint32_t(msObjActionMoreData));
        // The tape ends under the object: the writer's status, then the error.
        status = msaeErrorNotValid;
        // The status goes in as well as out: the callback is told of the writer's failure through
        // it, and ErrorFunc then receives whatever it holds afterwards.
        a.r.ProcessFunc(a.get(), &w.d, &status, &action, nullptr);
        a.r.ErrorFunc(a.get(), status, nullptr);
        EXPECT_EQ(a.arg.ObjectHandle, nullptr);
        EXPECT_FALSE(a.arg.Reserved);
        // The first end of tape clears the flag, so the next attempt starts again with the header.
        EXPECT_EQ(bool(a.arg.HeaderWritten), pass == 1);  // the second end leaves it be
        EXPECT_TRUE(a.arg.ReachedEOM);
        // On pass 0 ReachedEOM goes from FALSE to TRUE and GiveUp stays FALSE. On pass 1
        // ReachedEOM is already TRUE, so GiveUp is set.
        EXPECT_EQ(bool(a.arg.GiveUp), pass == 1);
        __pmmomMOLElement e{};
        ASSERT_TRUE(listed(t, id, &e));
        if (pass == 0) {
            EXPECT_FALSE(e.ObjBeingProcessed);
        }
    }
    // With GiveUp set validation refuses the object, so there is no third attempt, and the dropped
    // completion records no tape location.
    EXPECT_FALSE(a.r.ValidateFunc(a.get(), nullptr));
    a.r.CompFunc(a.get(), pmtpStatusDropped);
    EXPECT_FALSE(located(id, vmStorageLocationOnlineTape, kActiveAt));
}

TEST_F(Pmtp, ARequestOfATaskShuttingDownOrOfAnElementGoneEndsQuietly) {
    KRtmTaskID t = task(1);
    __cmCatalogID id{};
    Queued a = validated(t, u"\\\\SRV\\C:\\d\\s", 100, &id);
    ASSERT_TRUE(a.arg.Reserved);
    {
        // The hold ends with this block, so the callbacks below run without the test holding the
        // task.
        __pmmomTaskHold hold(t);
        hold.memory()->ShutDown = TRUE;
    }
    Window w;
    uint32_t status = 0, action = 0;
    a.r.ProcessFunc(a.get(), &w.d, &status, &action, nullptr);
    // The request is reported complete with an error status, so the writer stops asking for data.
    // The handle is closed in this same call, before the completion runs.
    EXPECT_EQ(action, uint32_t(msObjActionComplete));
    EXPECT_EQ(status, pmmomErrorGroupInstance);
    EXPECT_EQ(a.arg.ObjectHandle, nullptr);
    EXPECT_FALSE(a.r.ValidateFunc(a.get(), nullptr));
    a.r.CompFunc(a.get(), status);
    __pmmomMOLElement e{};
    ASSERT_TRUE(listed(t, id, &e));
    EXPECT_EQ(e.U.NonGrouped.ReferenceCount, 0u);
    EXPECT_FALSE(e.ObjBeingProcessed);
    {
        __pmmomTaskHold hold(t);
        hold.memory()->ShutDown = FALSE;
    }
    // Removed by media services: no task error, the reference returned.
    __pmmomMOLElement now{};
    // validated() does not hand back the instance number, so it is read from the element; a stale
    // number would keep the object from being queued.
    ASSERT_TRUE(listed(t, id, &now));
    _pmtpObjectQueue(t, id, FALSE, now.U.NonGrouped.InstanceNumber);
    // This request is still in the queue with its CompFunc, unlike those taken out by queued(), so
    // the removal itself runs the completion that returns the reference.
    _pmtpTaskRequestsRemove(t);
    EXPECT_TRUE(queued(mssMigrationOperationMigrateActive).empty());
    ASSERT_TRUE(listed(t, id, &e));
    EXPECT_EQ(e.U.NonGrouped.ReferenceCount, 0u);
}

// ---- Protection slots and orphans -------------------------------------------------------------

class PmtpSlots : public Pmtp {
protected:
    // A cached file whose active copy is on tape at stamp 500: its slot
    // waits for the offsite copy. No task's list holds it.
    __cmCatalogID pendingOffsite(const char16_t* path) {
        slot_ = cachedFile(path, std::string(3000, 'x'));
        _vmObjectHandle h = open(path);
        __cmCatalogID id{};
        vmaoObjectCatalogIDGet(h, &id);
        stamp_ = 500;
        // The stamp and the stored instance are recorded under a modify reservation. It has to be
        // released before returning, or the read reservation of a later offsite request would be
        // refused.
        EXPECT_TRUE(vmaoReserve(h, vmReserveTypeModify, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
        vmaoObjectToBeStoredSet(h, stamp_, vmQualityGood, FALSE);
        vmStorageLocation l;
        vmaoObjectInstanceStoredByHandle(h, stamp_, __pmtpLocation(&l, kActiveAt, FALSE, FALSE), dcStatusPendingOffsite,
                                         FALSE);
        vmaoRelease(h);
        return id;
    }
};

TEST_F(PmtpSlots, SlotValidationAnswersForTheObjectsNewestCopyOnly) {
    const __cmCatalogID id = pendingOffsite(u"\\\\SRV\\C:\\v\\a");
    // The outputs start as TRUE, so the FALSE results below show that the call really wrote them.
    BOOLEAN noCache = TRUE, deleted = TRUE;
    uint32_t stamp = 0;
    EXPECT_TRUE(_pmCacheSlotValidate(slot_, id, &noCache, &stamp, &deleted));
    EXPECT_EQ(stamp, stamp_);
    EXPECT_FALSE(noCache);
    EXPECT_FALSE(deleted);
    // Another object's slot, and no object at all: not this object's copy.
    const __dcCacheSlot other = cachedFile(u"\\\\SRV\\C:\\v\\b", "bee");
    EXPECT_FALSE(_pmCacheSlotValidate(other, id, nullptr, nullptr, nullptr));
    EXPECT_FALSE(_pmCacheSlotValidate(slot_, {0, 0}, nullptr, nullptr, nullptr));
    // A record number that no object here has must be answered with FALSE, just like the zero id
    // above. The null output pointers show that a caller may ask for the answer alone.
    EXPECT_FALSE(_pmCacheSlotValidate(slot_, {1, 99999}, nullptr, nullptr, nullptr));
    // The object's own slot stays with it through all of that.
    EXPECT_TRUE(_pmCacheSlotValidate(slot_, id, nullptr, nullptr, nullptr));
    EXPECT_EQ(dcCacheSlotStatusGet(slot_, FALSE), dcStatusPendingOffsite);
}

TEST_F(PmtpSlots, AVerifiedPendingOffsiteSlotGetsItsOffsiteCopyAsAnOrphan) {
    const __cmCatalogID id = pendingOffsite(u"\\\\SRV\\C:\\v\\o");
    // No task lists this object, so the check of its slot is what queues the missing offsite copy,
    // as a request without a task.
    pmtpCacheSlotVerify(slot_, id, dcProtectionSlot, dcStatusPendingOffsite);
    std::vector<Queued> offsite = queued(mssMigrationOperationMigrateOffsite);
    ASSERT_EQ(offsite.size(), 1u);
    Queued& o = offsite[0];
    EXPECT_EQ(o.r.RequestId, pmtpOrphanRequestId);
    EXPECT_EQ(o.r.TaskID, nullptr);
    EXPECT_EQ(o.r.InstanceStamp, stamp_);
    ASSERT_TRUE(o.r.ValidateFunc(o.get(), nullptr));
    EXPECT_GT(write(o, msMediaDataTypeOffsite).size(), 3000u);
    o.r.FileStamp = kOffsiteAt;
    o.r.CompFunc(o.get(), 0);
    EXPECT_TRUE(located(id, vmStorageLocationOffSiteTape, kOffsiteAt));
    // The orphan's completion raises the slot to safe with no list element involved.
    EXPECT_EQ(dcCacheSlotStatusGet(slot_, FALSE), dcStatusSafe);
    // A safe slot needs nothing more.
    pmtpCacheSlotVerify(slot_, id, dcProtectionSlot, dcStatusSafe);
    EXPECT_TRUE(queued(mssMigrationOperationMigrateOffsite).empty());
}

TEST_F(PmtpSlots, WithOffsiteTapesRetainingNoneAPendingOffsiteSlotIsRaisedToSafe) {
    // Set before the check, which then raises the slot itself and queues no tape request.
    imSeamValueSet("pmmsRotationInfoGet", pmtpRetainNone);
    const __cmCatalogID id = pendingOffsite(u"\\\\SRV\\C:\\v\\n");
    pmtpCacheSlotVerify(slot_, id, dcProtectionSlot, dcStatusPendingOffsite);
    EXPECT_TRUE(queued(mssMigrationOperationMigrateOffsite).empty());
    EXPECT_EQ(dcCacheSlotStatusGet(slot_, FALSE), dcStatusSafe);
}

TEST_F(PmtpSlots, AnOrphanThatATaskTookOverIsNotWritten) {
    const __cmCatalogID id = pendingOffsite(u"\\\\SRV\\C:\\v\\t");
    pmtpCacheSlotVerify(slot_, id, dcProtectionSlot, dcStatusPendingOffsite);
    std::vector<Queued> offsite = queued(mssMigrationOperationMigrateOffsite);
    ASSERT_EQ(offsite.size(), 1u);
    KRtmTaskID t = task(7);
    // The change puts the object in task 7's list after the orphan was queued. Validation finds it
    // there and refuses, leaving the object's protection to the task.
    __pmmomObjectNotify(nullptr, id.CatalogNumber, id.RecordNumber, t, vmObjectNotifyTypeDynamic);
    EXPECT_FALSE(offsite[0].r.ValidateFunc(offsite[0].get(), nullptr));
    offsite[0].r.CompFunc(offsite[0].get(), pmtpStatusDropped);
    EXPECT_FALSE(located(id, vmStorageLocationOffSiteTape, kOffsiteAt));
    // Dropping the orphan leaves the slot's status as it was, so the slot still shows that its
    // offsite copy is missing.
    EXPECT_EQ(dcCacheSlotStatusGet(slot_, FALSE), dcStatusPendingOffsite);
}

}  // namespace
