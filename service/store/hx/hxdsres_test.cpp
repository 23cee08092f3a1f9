// The Holdfast store's reservations for the play, against the real object
// list: a pending entry waits without asking again and is woken when the
// object is free; another user's release request is honoured right after
// the entry being played, at once between entries, and at the end of a
// hold.
#include <gtest/gtest.h>

#include <atomic>

#include "base/pi/pim.h"
#include "service/store/hx/hxds.h"
#include "service/store/sc/sssc.h"
#include "service/tm/tmpm.h"
#include "service/vm/vmao_test_env.h"
#include "tests/support/krbase_env.h"

namespace {
std::atomic<int> wakes{0};
}  // namespace

// The journal manager is not linked: the play's wake-up is counted.
void jmInboundPlayMe(__tmpmPolicySpecStruct*) { ++wakes; }

namespace {

using krtest::thrownBy;

struct Other {
    std::atomic<int> granted{0}, asked{0};
    static void grantedCB(void* c, _vmObjectHandle) { ++static_cast<Other*>(c)->granted; }
    static void askedCB(void* c, _vmObjectHandle) { ++static_cast<Other*>(c)->asked; }
};

class HxReserve : public VmObjects {
protected:
    void SetUp() override {
        VmObjects::SetUp();
        ssscInitialize();
        spec_ = static_cast<__tmpmPolicySpec>(pimCalloc(1, sizeof(__tmpmPolicySpecStruct)));
        spec_->TaskParams.TaskID.TaskType = KRtmTaskTypeRS;
        spec_->TaskParams.U.Replication.SourceName = u"SRV";
        spec_->StoreTag = sfHXFileStore;
        ssscPolicyMemInit(spec_, FALSE);
        entry_ = scOFTEntryCreate(spec_, u"C:\\a\\f", ssscOFTFile, 3);
        scOFTEntryInsert(spec_, entry_, nullptr);
        _ssscVMObjectHandleGet(spec_, entry_, TRUE);
        other_ = open(u"\\\\SRV\\C:\\a\\f");
        wakes = 0;
    }
    void TearDown() override {
        ssscPolicyMemDeinit(spec_, FALSE);
        pimFree(spec_);
        ssscDeinitialize();
        VmObjects::TearDown();
    }
    _ssscDestInfo& dest() { return ssscPolicyMemGet(spec_)->Info.Dest; }
    uint32_t state() const { return entry_->OFTState; }
    __tmpmPolicySpec spec_ = nullptr;
    __ssscOpenFileTableEntry entry_ = nullptr;
    _vmObjectHandle other_ = nullptr;
};

TEST_F(HxReserve, APendingEntryWaitsWithoutAskingAgainAndIsWoken) {
    ASSERT_TRUE(vmaoReserve(other_, vmReserveTypeModify, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(_hxdsObjectReserve(spec_, entry_, FALSE, FALSE));
    EXPECT_TRUE(state() & hxdsOFTReservationPending);
    EXPECT_EQ(queueSize(other_), 2u);
    EXPECT_FALSE(_hxdsObjectReserve(spec_, entry_, FALSE, FALSE));
    EXPECT_EQ(queueSize(other_), 2u);  // not asked again
    EXPECT_EQ(wakes, 0);
    // The other user lets go: the entry is reserved and the play woken.
    vmaoRelease(other_);
    EXPECT_EQ(state() & (hxdsOFTReservationPending | ssscOFTReservedForPlay), uint32_t(ssscOFTReservedForPlay));
    EXPECT_EQ(wakes, 1);
    EXPECT_TRUE(_hxdsObjectReserve(spec_, entry_, FALSE, FALSE));

    // A held pending reservation given up by the end of the hold.
    _hxdsObjectRelease(spec_, entry_);
    EXPECT_TRUE(state() & ssscOFTReservedForPlay);  // no request: it stays
}

TEST_F(HxReserve, ReleaseRequestsDuringBetweenAndHeld) {
    struct Case {
        const char* name;
        bool playing, hold;
    } cases[] = {{"during an entry", true, false}, {"between entries", false, false}, {"held", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Other o;
        ASSERT_TRUE(_hxdsObjectReserve(spec_, entry_, FALSE, c.hold ? TRUE : FALSE));
        dest().JMPlayActive = c.playing ? TRUE : FALSE;
        const BOOLEAN got =
            vmaoReserve(other_, vmReserveTypeModify, FALSE, 0, Other::grantedCB, &o, Other::askedCB, &o);
        if (!c.playing && !c.hold) {
            // Honoured at once: the other user has it.
            EXPECT_TRUE(got);
            EXPECT_FALSE(state() & ssscOFTReservedForPlay);
        } else {
            EXPECT_FALSE(got);
            EXPECT_TRUE(state() & hxdsOFTReleaseRequested);
            EXPECT_TRUE(state() & ssscOFTReservedForPlay);
            if (c.playing) {
                _hxdsObjectReleaseCheck(spec_);  // after the entry
                EXPECT_FALSE(dest().JMPlayActive);
            } else {
                _hxdsObjectReleaseCheck(spec_);  // a held entry is not on the list
                EXPECT_TRUE(state() & ssscOFTReservedForPlay);
                _hxdsObjectRelease(spec_, entry_);  // the hold ends
            }
            EXPECT_EQ(state() & (ssscOFTReservedForPlay | hxdsOFTReleaseRequested | ssscOFTHeld), 0u);
            EXPECT_EQ(o.granted, 1);
        }
        vmaoRelease(other_);
    }
}

}  // namespace
