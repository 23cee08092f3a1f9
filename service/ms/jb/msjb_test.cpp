// Loads of a wanted tape over the simulated library: from the slot its
// records name, found by the search when the operator moved it, refused
// when the library does not hold it; and the cleaning of a drive.
#include <gtest/gtest.h>

#include "service/ec/sm/ecsm.h"
#include "service/ms/jb/msjb.h"
#include "service/ms/ms/ms_test_env.h"
#include "service/ms/s/mss.h"

namespace {

using krtest::thrownBy;
using namespace mstest;

constexpr uint32_t kStatusTapeMoved = 0x90092707;
constexpr uint32_t kStatusCleaningTapeWorn = 0x90092759;
constexpr uint32_t kStatusNoCleaningTape = 0x9009277D;
// The storage device's I/O error: a cleaning tape the drive ejected.
constexpr uint32_t kIoErrorLow = 0xFFEC;

class Msjb : public MsTest {
protected:
    void SetUp() override {
        MsTest::SetUp();
        regSet(u"UseAutoloaders", kr::reg::Value::binary({1}));
    }
    void startWith(const MediaLibrary& l) {
        library(l);
        start();
        jukebox_ = firstJukebox();
        ASSERT_NE(jukebox_, nullptr);
        drive_ = msmsDeviceScan(jukebox_, nullptr);
        _msmsDeviceReserve(drive_);
    }
    uint16_t create(_msOLMHandle olm, uint32_t operation) {
        uint16_t id = 0;
        __mssDSSITapeCreate(drive_, olm, 0, operation, &id);
        _msmsDeviceUnloadMedia(drive_);
        return id;
    }
    // What the records of a slot say when the operator changed the library
    // behind them: the slot is to be identified again.
    static void recorded(_msOLMHandle o, const KRmsMediaStruct& media) {
        o->Public.Media = media;
        o->Public.Inventoried = FALSE;
    }
    static KRmsMediaStruct blank() {
        KRmsMediaStruct m{};
        m.DataType = msMediaDataTypeBlank;
        m.Id = 0xFFFF;
        return m;
    }
    static uint32_t count(uint32_t code) { return ecsmtest::storedCount(nullptr, code); }
    _msJBHandle jukebox_ = nullptr;
    _msDevHandle drive_ = nullptr;
};

TEST_F(Msjb, AWantedTapeComesFromItsSlotOrTheSearchAndIsRefusedWhenNowhere) {
    startWith(changer(4, 1, {0, 1, 2}));
    _msOLMHandle a = slot(jukebox_, 1), b = slot(jukebox_, 2), c = slot(jukebox_, 3);
    const uint16_t tape = create(b, 4);
    const uint32_t loads = b->Public.Media.LoadCount;
    _msjbMediaLoad(jukebox_, drive_, tape);
    EXPECT_EQ(drive_->MediaInfo, b);
    EXPECT_EQ(b->Public.Media.LoadCount, loads + 1);
    _msjbMediaUnload(drive_);
    EXPECT_EQ(drive_->MediaInfo, nullptr);
    EXPECT_EQ(count(kStatusTapeMoved), 0u);

    // The operator swapped the tapes of slots 1 and 2: the recorded slot
    // shows a blank tape (the move of an active tape is reported) and the
    // search finds the tape in slot 2, where it stays in the drive.
    recorded(a, b->Public.Media);
    recorded(b, blank());
    _msjbMediaLoad(jukebox_, drive_, tape);
    EXPECT_EQ(drive_->MediaInfo, b);
    EXPECT_EQ(b->Public.Media.Id, tape);
    EXPECT_EQ(b->Public.Media.DataType, msMediaDataTypeActive);
    EXPECT_EQ(a->Public.Media.DataType, msMediaDataTypeBlank);
    EXPECT_TRUE(a->Public.Inventoried);
    EXPECT_FALSE(c->Public.Inventoried);  // found before the search reached it
    EXPECT_EQ(count(kStatusTapeMoved), 1u);
    _msjbMediaUnload(drive_);

    // A tape taken out of the library: every slot not known is looked at,
    // and the drive is left empty.
    KRmsMediaStruct gone = b->Public.Media;
    gone.Id = tape + 1;
    recorded(a, gone);
    EXPECT_EQ(thrownBy([&] { _msjbMediaLoad(jukebox_, drive_, tape + 1); }), msErrorNoOLM);
    EXPECT_TRUE(c->Public.Inventoried);
    EXPECT_EQ(drive_->MediaInfo, nullptr);
    // A tape no slot records is refused before anything is loaded.
    EXPECT_EQ(thrownBy([&] { _msjbMediaLoad(jukebox_, drive_, 12345); }), msErrorNoOLM);
}

// One cleaning case: the library's cleaning tape (slot 4 of a library seen
// first) and what happens to the drive.
struct CleaningCase {
    const char* name;
    bool cleaningTape;
    bool ejects;            // the drive ejects the cleaning tape: it cleaned itself
    uint32_t loadsLeft;     // loads the cleaning tape has left before it is worn
    uint32_t usage, rate;   // the drive's head usage count and transfer rate
    bool due;               // over the limit
    bool cleaned;
    uint32_t worn, noTape;  // the statuses recorded over two calls
};

class MsjbCleaning : public Msjb, public ::testing::WithParamInterface<CleaningCase> {};

TEST_P(MsjbCleaning, ADriveOverItsLimitIsCleanedOrTheMissingTapeReportedOnce) {
    const CleaningCase& k = GetParam();
    regSet(u"Library Clean Const", kr::reg::Value::dword(k.cleaningTape ? 896 : 0xFFFFFFFF));
    MediaLibrary l = changer(4, 1, {0, 3});
    if (k.ejects) l = injected(l, "NWSMSDMoveObject", kIoErrorLow);
    startWith(l);
    // Without a cleaning tape the drives are cleaned all the same.
    jukebox_->HeadCleanConstant = 896;
    jukebox_->CleanMinXferRate = 150;
    _msOLMHandle cleaning = slot(jukebox_, 4);
    if (k.cleaningTape) {
        ASSERT_EQ(cleaning->Public.Media.DataType, msMediaDataTypeCleaning);
        jukebox_->CleanLoadCount = cleaning->Public.Media.LoadCount + k.loadsLeft;
    }
    const uint32_t loads = cleaning->Public.Media.LoadCount;
    drive_->Public.HeadUsageCount = k.usage;
    drive_->Public.AveXferRate = k.rate;
    _msjbCleaningTapeLoad(jukebox_, drive_);
    _msjbCleaningTapeLoad(jukebox_, drive_);
    EXPECT_EQ(bool(drive_->Public.NeedsCleaning), k.due && !k.cleaned);
    EXPECT_EQ(count(kStatusCleaningTapeWorn), k.worn);
    EXPECT_EQ(count(kStatusNoCleaningTape), k.noTape);
    EXPECT_EQ(bool(jukebox_->Public.UserActionNeeded), k.worn + k.noTape != 0);
    if (k.cleaned) {
        EXPECT_EQ(drive_->Public.HeadUsageCount, 0u);
        EXPECT_EQ(drive_->Public.AveXferRate, 0u);
        EXPECT_EQ(cleaning->Public.Media.LoadCount, loads + 1);
        EXPECT_TRUE(cleaning->Public.Inventoried);
        EXPECT_EQ(cleaning->Public.Media.DataType, msMediaDataTypeCleaning);
        EXPECT_EQ(cleaning->Public.RemoveStatus == msOLMRemoveStatusRemove, k.worn != 0);
    } else {
        EXPECT_EQ(drive_->Public.HeadUsageCount, k.usage);
    }
    EXPECT_EQ(drive_->MediaInfo, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MsjbCleaning,
    ::testing::Values(
        // 896 x 100 / 2 (below the minimum rate) is the limit.
        CleaningCase{"UnderTheLimit", true, true, 5, 44800, 100, false, false, 0, 0},
        CleaningCase{"OverTheLimitAtALowRate", true, true, 5, 44801, 100, true, true, 0, 0},
        CleaningCase{"OverTheLimitAtAFullRate", true, true, 5, 179201, 200, true, true, 0, 0},
        CleaningCase{"NoRateYetCountsNothing", true, true, 5, 1000000, 0, false, false, 0, 0},
        CleaningCase{"AnyRateWhenCleaningIsAskedFor", true, true, 5, 0xFFFFFFFF, 0, true, true, 0, 0},
        CleaningCase{"TheLastLoadWearsTheTapeOut", true, true, 1, 0xFFFFFFFE, 0, true, true, 1, 0},
        CleaningCase{"NoCleaningTapeIsReportedOnce", false, false, 0, 0xFFFFFFFF, 0, true, false, 0, 1},
        CleaningCase{"AWornTapeDoesNotClean", true, false, 0, 0xFFFFFFFF, 0, true, false, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
