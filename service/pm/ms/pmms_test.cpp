// The media-set manager's rotation in one process, on a test clock, with
// media services' bins real: the settings record and its defaults, each
// tape's expiry, the history tape given up when none is free, and the
// daily check with its trimming.
#include <gtest/gtest.h>

#include <ctime>

#include "base/pi/pit.h"
#include "service/ds/dm/dsdm.h"
#include "service/ec/jf/ecjf.h"
#include "service/ms/ms/ms_test_env.h"
#include "service/ms/s/mss.h"
#include "service/pm/ms/pmms.h"
#include "service/pm/ms/pmms_internal.h"

namespace {

using namespace mstest;

// Integer division by this and multiplication back cuts a time to midnight UTC, which is the form
// LastRunDay and a bin's Signiture take in the checks below.
constexpr uint32_t kDay = 86400;

// Seconds since 1970 of a UTC date and time.
pidtTime utc(int year, int month, int day, int hour = 12) {
    // The tm fields count years from 1900 and months from 0, so 10 January 2027 goes in as 127, 0
    // and 10. The fields not named stay zero.
    pidtTm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    return pidtTime(timegm(&t));
}
// The same fields read as local time, as the expiry computes them back.
pidtTime local(int year, int month, int day, int hour) {
    pidtTm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    // With -1, mktime itself decides whether summer time applies on that date. With 0, a date such
    // as 30 June 10:00 would come out an hour off in a zone that has summer time.
    t.tm_isdst = -1;
    return pidtTime(mktime(&t));
}

using krtest::thrownBy;

// The fixture brings up media services with one small library and holds the clock at noon on 10
// January 2027. It does not start the manager: each test calls init() itself, so it can first
// prepare settings or damage the record, and can stop and start the manager again midway.
class Pmms : public MsTest {
protected:
    // A derived fixture adds its own section of the settings file by overriding
    // protectionSettings().
    std::string settings() override { return dsdmtest::settingsText() + protectionSettings(); }
    virtual std::string protectionSettings() { return ""; }
    void SetUp() override {
        MsTest::SetUp();
        regSet(u"UseAutoloaders", kr::reg::Value::binary({1}));
        // The clock is set before the manager can start, because a first start takes LastRunDay
        // from it.
        __pmmsTestClockSet(utc(2027, 1, 10));
        library(changer(4, 1, {0, 1}));
        start();
    }
    void TearDown() override {
        // The manager goes down first, while media services and the test clock it uses are still
        // there. A test that stopped it itself, or whose start failed, has up_ FALSE and is not
        // stopped twice.
        if (up_) pmmsDeinit();
        __pmmsTestClockSet(0);
        MsTest::TearDown();
    }
    // A failed ASSERT in a helper leaves only the helper, not the test. up_ then stays FALSE, so
    // TearDown does not stop a manager that never came up.
    void init() {
        ASSERT_EQ(thrownBy([] { pmmsInit(); }), 0u);
        up_ = true;
    }
    void deinit() {
        pmmsDeinit();
        up_ = false;
    }
    static KRpmmsRotationInfoStruct info(uint32_t type) {
        KRpmmsRotationInfoStruct r{};
        pmmsRotationInfoGet(type, &r);
        return r;
    }
    // Changes one rotation's settings through the administrators' set.
    template <class F>
    static void change(uint32_t type, F f) {
        // The whole record is read, changed and set again, so the fields that f leaves alone keep
        // their present values and the set compares like with like.
        KRpmmsRotationInfoStruct r = info(type);
        f(r);
        pmmsRotationInfoSet(type, &r);
    }
    static uint16_t tape(uint32_t dataType, uint32_t lastWrite) {
        KRmsMediaStruct m{};
        m.DataType = dataType;
        m.CreationDateTime = 1000000000;
        m.LastWriteDateTime = lastWrite;
        // The create call puts the new tape's number into the record, which is where the returned
        // id comes from.
        mssMediaCreate(&m);
        return m.Id;
    }
    // With a compaction element the id need not belong to a tape: the trimming test passes 500 and
    // 501 without creating either.
    static void daily(uint32_t tapeType, uint16_t id, uint32_t eltType = msRotBinEltTypeTape) {
        KRmsRotationBinElementStruct e{};
        e.Type = eltType;
        e.TapeId = id;
        mssRotBinElementAdd(tapeType, id, &e);
    }
    static std::vector<KRmsRotationBinStruct> bins(uint32_t tapeType, uint32_t type) {
        std::vector<KRmsRotationBinStruct> out;
        // The bins are copied out and the scan is closed before the caller sees them, so callers
        // may expire or change bins while looping over the result. The scan runs newest first:
        // index 0 is the newest bin, back() the oldest.
        for (__pmmsBinScan s(tapeType, type); s.bin(); s.next()) out.push_back(*s.bin());
        return out;
    }
    static std::vector<uint16_t> tapesIn(const KRmsRotationBinStruct& bin) {
        std::vector<uint16_t> out;
        for (__pmmsEltScan e(&bin); e.elt(); e.next())
            if (e.elt()->Type == msRotBinEltTypeTape) out.push_back(e.elt()->TapeId);
        return out;
    }
    // Reads the stored record anew on each call, so it shows what the manager has done to the tape
    // since. The result is the test's own struct, and changing it does not change the store.
    static KRmsMediaStruct record(uint16_t id) {
        KRmsMediaStruct m{};
        mssMediaGet(id, &m);
        return m;
    }
    // A bin of the kind holding the present daily set, made at `created`.
    static KRmsRotationBinStruct binMade(uint32_t tapeType, uint32_t type, pidtTime created) {
        // The find makes the bin from the daily set as it stands now, so tapes must be added with
        // daily() before this call; later ones are not in it. It returns the number of the bin's
        // record, 0 meaning none.
        const uint32_t recordNo = mssRotBinFind(tapeType, type, uint32_t(created));
        // EXPECT and not ASSERT, since ASSERT can only be used in a function that returns void.
        EXPECT_NE(recordNo, 0u);
        __dsdmDatasetHandle h = dsdmDatasetOpen(u"RotBin", TRUE, 512);
        dsdmRecordLocateByRecordNumber(h, recordNo);
        dsdmTransactionBegin(TRUE, h);
        KRmsRotationBinStruct bin{};
        for (void* p = dsdmPackageDataPtrGet(h); p; p = dsdmPackageDataPtrGetNext(p)) {
            // Packages of other types are passed over. The bin's package is decoded into a struct,
            // given the wanted creation time and encoded back in place, so both the stored bin and
            // the returned copy carry `created` and expiry can be worked out from any date,
            // whatever the clock says.
            if (dsdmPackageTypeGet(p) != dmPackageRotationBin) continue;
            mssRecordGet(static_cast<uint8_t*>(p), dsdmPackageDataSizeGet(p), bin);
            bin.CreationDateTime = uint32_t(created);
            mssRecordPut(bin, static_cast<uint8_t*>(p));
            break;
        }
        dsdmRecordRelease(h);
        dsdmDatasetClose(h);
        return bin;
    }
    // The packages of the stored record: their types, and the Daily field
    // of the legacy one.
    static std::vector<uint32_t> storedPackages(uint32_t* legacyDaily = nullptr) {
        // Reads the dataset itself rather than asking the manager, so a test can tell what was
        // really saved from what is only held in memory. Without a record the list is empty and
        // *legacyDaily keeps its old value.
        std::vector<uint32_t> types;
        __dsdmDatasetHandle h = dsdmDatasetOpen(u"RotStngs", TRUE, 0);
        EXPECT_EQ(dsdmRecordCountGet(h), 1u);
        if (dsdmRecordLocateFirst(h)) {
            for (void* p = dsdmPackageDataPtrGet(h); p; p = dsdmPackageDataPtrGetNext(p)) {
                types.push_back(dsdmPackageTypeGet(p));
                const auto* b = static_cast<const uint8_t*>(p);
                // Byte 0 is the settings' type, 1 for legacy, and byte 8 the Daily count. Only one
                // byte is read, so the counts used in these tests must stay below 256.
                if (legacyDaily && types.back() == dsdmPackageRotationInfo && b[0] == 1) *legacyDaily = b[8];
            }
            dsdmRecordRelease(h);
        }
        dsdmDatasetClose(h);
        return types;
    }
    // Writes the stored legacy Daily behind the manager's back.
    static void storedLegacyDailyPut(uint8_t daily) {
        // The manager keeps its own copy in memory and does not notice this write. A test plants a
        // value here and looks later: if it is still there, the manager saved nothing in between.
        __dsdmDatasetHandle h = dsdmDatasetOpen(u"RotStngs", TRUE, 0);
        dsdmRecordLocateFirst(h);
        dsdmTransactionBegin(TRUE, h);
        for (void* p = dsdmPackageDataPtrGet(h); p; p = dsdmPackageDataPtrGetNext(p)) {
            auto* b = static_cast<uint8_t*>(p);
            if (dsdmPackageTypeGet(p) == dsdmPackageRotationInfo && b[0] == 1) b[8] = daily;
        }
        dsdmRecordRelease(h);
        dsdmDatasetClose(h);
    }
    // TRUE between a successful init() and the next deinit(); TearDown goes by it.
    bool up_ = false;
};

// ---- The settings record -------------------------------------------------------------------------

TEST_F(Pmms, FirstStartStoresTheDefaultsWhichTheNextStartReads) {
    init();
    const KRpmmsRotationInfoStruct legacy = info(pmmsRotationLegacy), offsite = info(pmmsRotationOffsite);
    EXPECT_EQ(legacy.Type, 1u);
    EXPECT_EQ(legacy.ExpireType, KRpmmsETUseGFS);
    EXPECT_EQ(legacy.Daily, 30u);
    EXPECT_EQ(legacy.Monthly, 3u);
    EXPECT_EQ(legacy.Quarterly, 1u);
    // The evaluation set-up keeps no offsite tapes.
    EXPECT_EQ(offsite.Type, 2u);
    EXPECT_EQ(offsite.ExpireType, KRpmmsETRetainNone);
    EXPECT_EQ(offsite.Monthly, 6u);
    EXPECT_EQ(offsite.Quarterly, 8u);
    // The default month ends are 1 to 12 in order, each on the month's last day, so the entry for
    // February fits leap years without a change.
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(legacy.Month[i].Month, i + 1);
        EXPECT_EQ(legacy.Month[i].Day, pmmsLastDayOfMonth);
    }
    EXPECT_EQ(offsite.Quarter[3].Month, 12);
    // The start happened at 12:00, but the day is kept as midnight UTC.
    EXPECT_EQ(legacy.LastRunDay, uint32_t(utc(2027, 1, 10, 0)));
    // Starts at 7, a value the defaults do not give, so a get that wrote nothing would fail the
    // next check.
    uint32_t options = 7;
    pmmsOverwriteOptionsGet(&options);
    EXPECT_EQ(options, 0u);
    // The record holds its three packages in this order. Two share a type, and their first byte
    // tells legacy from offsite.
    EXPECT_EQ(storedPackages(), (std::vector<uint32_t>{25, 25, 48}));

    // One rotation and the overwrite options are changed and the manager restarted. Both changes
    // must come back from the record, and the offsite settings, saved along with them, must come
    // back as they were.
    change(pmmsRotationLegacy, [](auto& r) { r.Daily = 7; });
    pmmsOverwriteOptionsSet(3);
    deinit();
    init();
    EXPECT_EQ(info(pmmsRotationLegacy).Daily, 7u);
    pmmsOverwriteOptionsGet(&options);
    EXPECT_EQ(options, 3u);
    EXPECT_EQ(info(pmmsRotationOffsite).ExpireType, KRpmmsETRetainNone);
}

// Each of these four values differs from the built-in default: offsite expire type 0 instead of 2,
// legacy Daily 9 instead of 30, offsite Quarterly 2 instead of 8 and overwrite options 2 instead
// of 0.
class PmmsSettingsFile : public Pmms {
    std::string protectionSettings() override {
        return "[Protection Management]\nOffsiteExpireType=0\nLegacyDaily=9\nOffsiteQuarterly=2\nTapeOverwrite=2\n";
    }
};

// No record exists yet at this start, so it is created from the file's values.
TEST_F(PmmsSettingsFile, TheSettingsFileGivesTheDefaults) {
    init();
    EXPECT_EQ(info(pmmsRotationOffsite).ExpireType, KRpmmsETUseGFS);
    EXPECT_EQ(info(pmmsRotationOffsite).Quarterly, 2u);
    EXPECT_EQ(info(pmmsRotationLegacy).Daily, 9u);
    uint32_t options = 0;
    pmmsOverwriteOptionsGet(&options);
    EXPECT_EQ(options, 2u);
}

TEST_F(Pmms, ARecordWithoutAllItsPackagesStopsTheStart) {
    // The first start and stop leave a complete record behind and the manager down, so the test
    // can change the dataset alone.
    init();
    deinit();
    __dsdmDatasetHandle h = dsdmDatasetOpen(u"RotStngs", TRUE, 0);
    ASSERT_TRUE(dsdmRecordLocateFirst(h));
    dsdmTransactionBegin(TRUE, h);
    // Removes the first package only; the two others stay, and the start must still refuse the
    // record.
    dsdmPackageDelete(h, dsdmPackageDataPtrGet(h));
    dsdmRecordRelease(h);
    dsdmDatasetClose(h);
    // The start is called directly and not through init(), because it is expected to throw. up_
    // stays FALSE and TearDown does not try to stop the manager.
    EXPECT_EQ(thrownBy([] { pmmsInit(); }), pmmsErrorRotationSettings);

    h = dsdmDatasetOpen(u"RotStngs", TRUE, 0);
    ASSERT_TRUE(dsdmRecordLocateFirst(h));
    dsdmTransactionBegin(TRUE, h);
    // Now the dataset exists but holds no record at all. The start fails here too and does not
    // write defaults again, unlike the first start, which found no dataset.
    dsdmRecordDelete(h);
    dsdmDatasetClose(h);
    EXPECT_EQ(thrownBy([] { pmmsInit(); }), pmmsErrorRotationSettings);
}

TEST_F(Pmms, ASetSavesOnlyAChangeAndKeepsTheRotationsOwnDay) {
    init();
    const uint32_t lastRun = info(pmmsRotationLegacy).LastRunDay;
    // The stored count becomes 99 while the manager still holds 30. Any save would write 30 over
    // it, so finding 99 afterwards shows that the set saved nothing.
    storedLegacyDailyPut(99);
    // Equal but for LastRunDay: nothing is saved, the day stays.
    change(pmmsRotationLegacy, [](auto& r) { r.LastRunDay = 5; });
    uint32_t stored = 0;
    storedPackages(&stored);
    EXPECT_EQ(stored, 99u);
    EXPECT_EQ(info(pmmsRotationLegacy).LastRunDay, lastRun);
    // This time Daily really changes, so the record is saved. The caller's LastRunDay of 5 is
    // still dropped for the manager's own, so an administrator working from an old copy cannot
    // turn the rotation's day back.
    change(pmmsRotationLegacy, [](auto& r) {
        r.Daily = 12;
        r.LastRunDay = 5;
    });
    storedPackages(&stored);
    EXPECT_EQ(stored, 12u);
    EXPECT_EQ(info(pmmsRotationLegacy).LastRunDay, lastRun);
    // Unknown types are ignored, settings that name no period end refused.
    KRpmmsRotationInfoStruct r = info(pmmsRotationLegacy);
    pmmsRotationInfoSet(3, &r);
    KRpmmsRotationInfoStruct untouched{};
    // The value 77 marks the struct: a get for an unknown type must leave it as it was.
    untouched.Daily = 77;
    pmmsRotationInfoGet(3, &untouched);
    EXPECT_EQ(untouched.Daily, 77u);
    // The plus sign turns each lambda into a plain function pointer, which gives the three one
    // common type for the list. They try an expire type past 2, a month past 12 and day 0, which
    // is neither a real day nor the last-day mark.
    for (auto bad : {+[](KRpmmsRotationInfoStruct& x) { x.ExpireType = 3; },
                     +[](KRpmmsRotationInfoStruct& x) { x.Month[4].Month = 13; },
                     +[](KRpmmsRotationInfoStruct& x) { x.Quarter[1].Day = 0; }}) {
        KRpmmsRotationInfoStruct b = info(pmmsRotationLegacy);
        bad(b);
        EXPECT_EQ(thrownBy([&] { pmmsRotationInfoSet(pmmsRotationLegacy, &b); }), pmmsErrorRotationSettingsRange);
    }
    // A refused set changes nothing: 12 is still the count saved before the three bad ones.
    EXPECT_EQ(info(pmmsRotationLegacy).Daily, 12u);
}

// ---- Calendar and expiry --------------------------------------------------------------------------

TEST(PmmsCalendar, MonthLengthsFollowTheGregorianRule) {
    struct Case {
        int year, month;
        uint32_t days;
    };
    // The function takes years since 1900 and months from 0, so February 2028 is asked for as 128
    // and 1. 2028 is a leap year by 4, 2100 and 1900 are not because they divide by 100 but not by
    // 400, and 2000 is because it divides by 400. 1900 also tries year 0.
    for (const Case& c : {Case{2028, 2, 29}, Case{2100, 2, 28}, Case{2000, 2, 29}, Case{2027, 2, 28}, Case{2027, 4, 30},
                          Case{2027, 12, 31}, Case{1900, 2, 28}})
        EXPECT_EQ(__pmmsMonthLength(c.year - 1900, c.month - 1), c.days) << c.year << "-" << c.month;
}

// Runs one tape at a time through the ways its ReUseDateTime can come about: from the expire type
// alone, from its daily bin, from a monthly bin, or not at all.
TEST_F(Pmms, ExpiryComesFromTheBinsThatHoldTheTape) {
    init();
    const pidtTime now = utc(2027, 1, 10);
    change(pmmsRotationOffsite, [](auto& r) { r.ExpireType = KRpmmsETUseGFS; });
    const uint32_t lastWrite = uint32_t(utc(2027, 1, 5));
    struct Case {
        const char* name;
        uint32_t dataType;
        uint32_t legacyExpire, offsiteExpire;
        int bins;  // 0 daily only, 1 + a monthly bin of 15 March 10:00, 2 that bin permanent, 3 none
        uint32_t monthly;
        int64_t expected;  // -1: unchanged
    };
    // The daily rule gives 5 January plus 30 days, 4 February. A March bin is month 2 counted from
    // 0: with Monthly 3 it gives 5, so 30 June, and with 11 it gives 13, so February of the next
    // year, the 29th in 2028. Expire type 1 clears the date for history tapes only; the offsite
    // tape keeps its daily date. RetainNone means one day from now, and 0 stands for no date.
    const Case cases[] = {
        {"history, retain none", msMediaDataTypeHistory, KRpmmsETRetainNone, KRpmmsETUseGFS, 0, 3, now + kDay},
        {"history, when needed", msMediaDataTypeHistory, KRpmmsETExpireWhenNeeded, KRpmmsETUseGFS, 0, 3, 0},
        {"offsite, when needed", msMediaDataTypeOffsite, KRpmmsETUseGFS, KRpmmsETExpireWhenNeeded, 0, 3,
         lastWrite + 30 * kDay},
        {"history, daily", msMediaDataTypeHistory, KRpmmsETUseGFS, KRpmmsETUseGFS, 0, 3, lastWrite + 30 * kDay},
        {"history, monthly 3", msMediaDataTypeHistory, KRpmmsETUseGFS, KRpmmsETUseGFS, 1, 3, local(2027, 6, 30, 10)},
        {"offsite, monthly 3", msMediaDataTypeOffsite, KRpmmsETUseGFS, KRpmmsETUseGFS, 1, 3, local(2027, 6, 30, 10)},
        {"monthly 11 into next year", msMediaDataTypeHistory, KRpmmsETUseGFS, KRpmmsETUseGFS, 1, 11,
         local(2028, 2, 29, 10)},
        {"permanent monthly", msMediaDataTypeHistory, KRpmmsETUseGFS, KRpmmsETUseGFS, 2, 3, 0},
        {"in no bin", msMediaDataTypeHistory, KRpmmsETUseGFS, KRpmmsETUseGFS, 3, 3, 0},
        {"active tape", msMediaDataTypeActive, KRpmmsETRetainNone, KRpmmsETRetainNone, 0, 3, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both rotations are set in each case, so nothing is left over from the case before.
        change(pmmsRotationLegacy, [&](auto& r) {
            r.ExpireType = c.legacyExpire;
            r.Monthly = c.monthly;
        });
        change(pmmsRotationOffsite, [&](auto& r) {
            r.ExpireType = c.offsiteExpire;
            r.Monthly = c.monthly;
        });
        const uint32_t tapeType =
            c.dataType == msMediaDataTypeOffsite ? msRotBinTapeTypeOffsite : msRotBinTapeTypeHistory;
        const uint16_t id = tape(c.dataType, lastWrite);
        // The tape has to be in the daily bin before binMade, which fills the monthly bin from the
        // daily set.
        if (c.bins != 3) daily(tapeType, id);
        if (c.bins == 1 || c.bins == 2) {
            const KRmsRotationBinStruct bin = binMade(tapeType, msRotBinTypeSecond, utc(2027, 3, 15, 10));
            if (c.bins == 2) mssRotBinPermanentSet(&bin, TRUE);
        }
        KRmsMediaStruct m = record(id);
        // A marker value. The active tape must come back with it untouched, while the cases that
        // expect 0 show that the old date was really cleared.
        m.ReUseDateTime = 12345;
        pmmsMediaExpirationSet(&m);
        // The field is 32 bits wide; it goes through a signed type so that it compares with the
        // signed expected times and the -1 mark.
        EXPECT_EQ(int64_t(int32_t(m.ReUseDateTime)), c.expected < 0 ? 12345 : c.expected);
        // The next case starts from empty bins.
        for (uint32_t t : {msRotBinTapeTypeHistory, msRotBinTapeTypeOffsite})
            for (uint32_t type : {msRotBinTypeFirst, msRotBinTypeSecond})
                for (const auto& b : bins(t, type)) {
                    // The permanent case leaves its mark on the bin, so the mark is taken off
                    // before the bin is expired.
                    if (b.Permanent) mssRotBinPermanentSet(&b, FALSE);
                    mssRotBinExpire(&b, nullptr);
                }
    }
}

TEST_F(Pmms, OlderMonthlyBinsCountBackAndANegativeCountReachesTheYearBefore) {
    init();
    const uint16_t id = tape(msMediaDataTypeHistory, uint32_t(utc(2027, 1, 5)));
    daily(msRotBinTapeTypeHistory, id);
    // Oldest first: the tape's bin of January, then two newer ones.
    binMade(msRotBinTapeTypeHistory, msRotBinTypeSecond, utc(2027, 1, 31, 10));
    const uint16_t other = tape(msMediaDataTypeHistory, uint32_t(utc(2027, 1, 6)));
    // Expiring the daily bin after January's monthly bin was made leaves the tape in that monthly
    // bin only. The two bins made next are filled from a daily set that holds just the other tape,
    // so they count as newer bins without holding this one.
    for (const auto& b : bins(msRotBinTapeTypeHistory, msRotBinTypeFirst)) mssRotBinExpire(&b, nullptr);
    daily(msRotBinTapeTypeHistory, other);
    binMade(msRotBinTapeTypeHistory, msRotBinTypeSecond, utc(2027, 2, 28, 10));
    binMade(msRotBinTapeTypeHistory, msRotBinTypeSecond, utc(2027, 3, 31, 10));
    KRmsMediaStruct m = record(id);
    // The copy is made a history tape whatever the record says by now, so that the legacy settings
    // apply to it.
    m.DataType = msMediaDataTypeHistory;
    struct Case {
        uint32_t monthly;
        pidtTime expected;
    };
    // January's bin is the third newest (n = 2): month 0 + Monthly - 2.
    for (const Case& c : {Case{3, local(2027, 2, 28, 10)}, Case{2, local(2027, 1, 31, 10)},
                          Case{0, local(2026, 11, 30, 10)}}) {
        // Monthly 3 gives 0 + 3 - 2 = 1, the end of February, and 2 gives 0, January itself.
        // Monthly 0 gives -2, which must become November of 2026; the count is stored unsigned, so
        // the sum has to be taken signed for this to work.
        change(pmmsRotationLegacy, [&](auto& r) { r.Monthly = c.monthly; });
        pmmsMediaExpirationSet(&m);
        EXPECT_EQ(int32_t(m.ReUseDateTime), c.expected) << c.monthly;
    }
}

// ---- A history tape given up when none is free ------------------------------------------------------

TEST_F(Pmms, AHistoryTapeIsGivenUpOnlyWhenTheLegacySetExpiresWhenNeeded) {
    init();
    // Both tapes will sit in the daily bin, but only `here` is put into the library further down.
    // `away` stands for a history tape kept elsewhere.
    const uint16_t away = tape(msMediaDataTypeHistory, uint32_t(utc(2027, 1, 5)));
    const uint16_t here = tape(msMediaDataTypeHistory, uint32_t(utc(2027, 1, 6)));
    EXPECT_FALSE(pmmsExpireWhenNeededTapeCheck());  // no bin
    daily(msRotBinTapeTypeHistory, away);
    daily(msRotBinTapeTypeHistory, here);
    EXPECT_FALSE(pmmsExpireWhenNeededTapeCheck());  // UseGFS: nothing moves
    ASSERT_EQ(tapesIn(bins(msRotBinTapeTypeHistory, msRotBinTypeFirst)[0]).size(), 2u);

    change(pmmsRotationLegacy, [](auto& r) { r.ExpireType = KRpmmsETExpireWhenNeeded; });
    // A permanent bin gives nothing up.
    const KRmsRotationBinStruct newest = bins(msRotBinTapeTypeHistory, msRotBinTypeFirst)[0];
    mssRotBinPermanentSet(&newest, TRUE);
    EXPECT_FALSE(pmmsExpireWhenNeededTapeCheck());
    EXPECT_EQ(tapesIn(newest).size(), 2u);
    mssRotBinPermanentSet(&newest, FALSE);
    // `here` sits in the library's first slot.
    _msOLMHandle olm = media(firstJukebox())[0];
    // Writing the id and data type into the library's media entry makes the tape count as on line
    // without a drive reading it.
    olm->Public.Media.Id = here;
    olm->Public.Media.DataType = msMediaDataTypeHistory;
    // The walk also gives up the tapes it passes: `away` leaves the bin and expires although it
    // frees nothing in the library, and the walk goes on until `here`, which is on line, makes the
    // answer TRUE.
    EXPECT_TRUE(pmmsExpireWhenNeededTapeCheck());
    EXPECT_TRUE(tapesIn(bins(msRotBinTapeTypeHistory, msRotBinTypeFirst)[0]).empty());
    EXPECT_EQ(record(away).DataType, msMediaDataTypeExpired);
    EXPECT_EQ(record(here).DataType, msMediaDataTypeExpired);

    // A compaction point ends the walk before the tapes behind it.
    const uint16_t later = tape(msMediaDataTypeHistory, uint32_t(utc(2027, 1, 7)));
    daily(msRotBinTapeTypeHistory, later, msRotBinEltTypeCompaction);
    daily(msRotBinTapeTypeHistory, later);
    EXPECT_FALSE(pmmsExpireWhenNeededTapeCheck());
    // The tape is not on line, so FALSE alone would prove little. That it is still a history tape
    // shows that the walk did not reach it.
    EXPECT_EQ(record(later).DataType, msMediaDataTypeHistory);
}

// ---- The daily check ---------------------------------------------------------------------------------

class PmmsCheck : public Pmms {
protected:
    // The default for offsite tapes is to retain none; expire type 0 lets the offsite rotation
    // make monthly and quarterly bins like the legacy one.
    std::string protectionSettings() override { return "[Protection Management]\nOffsiteExpireType=0\n"; }
    // A history and an offsite tape in today's daily bins.
    void tapes() {
        daily(msRotBinTapeTypeHistory, tape(msMediaDataTypeHistory, uint32_t(utc(2027, 1, 9))));
        daily(msRotBinTapeTypeOffsite, tape(msMediaDataTypeOffsite, uint32_t(utc(2027, 1, 9))));
    }
    // The Signiture of a bin made by the check is the midnight of the day it was made for, so the
    // list shows both how many bins there are and for which day.
    static std::vector<uint32_t> signatures(uint32_t tapeType, uint32_t type) {
        std::vector<uint32_t> out;
        for (const auto& b : bins(tapeType, type)) out.push_back(b.Signiture);
        return out;
    }
};

TEST_F(PmmsCheck, PeriodEndsMakeTheirBinsDue) {
    struct Case {
        const char* name;
        pidtTime when;
        bool month, quarter;
    };
    // With the default settings a period ends on its month's last day. 28 February is due in 2027
    // but not in 2028, where the 29th is. March and June end a quarter as well as a month. The
    // hours 0, 8 and 23 show that the time of day does not matter.
    const Case cases[] = {
        {"31 January", utc(2027, 1, 31, 8), true, false},
        {"30 January", utc(2027, 1, 30, 8), false, false},
        {"28 February 2027", utc(2027, 2, 28, 8), true, false},
        {"28 February 2028", utc(2028, 2, 28, 8), false, false},
        {"29 February 2028", utc(2028, 2, 29, 23), true, false},
        {"31 March", utc(2027, 3, 31, 0), true, true},
        {"30 June", utc(2027, 6, 30, 0), true, true},
        {"30 April", utc(2027, 4, 30, 0), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        init();
        tapes();
        // The clock moves only after the start, so LastRunDay is still 10 January when the check
        // finds the new day.
        __pmmsTestClockSet(c.when);
        // The check runs here on the test's own thread, not as a queued work item, so its results
        // can be looked at as soon as it returns.
        __pmmsRotationCheck(nullptr);
        const uint32_t today = uint32_t(c.when) / kDay * kDay;
        for (uint32_t t : {msRotBinTapeTypeHistory, msRotBinTapeTypeOffsite}) {
            EXPECT_EQ(signatures(t, msRotBinTypeSecond), c.month ? std::vector<uint32_t>{today} : std::vector<uint32_t>{});
            EXPECT_EQ(signatures(t, msRotBinTypeThird), c.quarter ? std::vector<uint32_t>{today} : std::vector<uint32_t>{});
        }
        const bool due = c.month || c.quarter;
        // The day moves only when a period end was due; on 30 January, for example, it is still 10
        // January afterwards.
        EXPECT_EQ(info(pmmsRotationLegacy).LastRunDay, due ? today : uint32_t(utc(2027, 1, 10, 0)));
        EXPECT_EQ(info(pmmsRotationOffsite).LastRunDay, due ? today : uint32_t(utc(2027, 1, 10, 0)));
        // A second check the same day only trims: a bin expired meanwhile
        // is not made again.
        for (uint32_t t : {msRotBinTapeTypeHistory, msRotBinTapeTypeOffsite})
            for (const auto& b : bins(t, msRotBinTypeSecond)) mssRotBinExpire(&b, nullptr);
        // LastRunDay now equals today, and that keeps the check from making the bins a second
        // time.
        __pmmsRotationCheck(nullptr);
        EXPECT_TRUE(bins(msRotBinTapeTypeHistory, msRotBinTypeSecond).empty());
        // The next case starts again from nothing.
        deinit();
        // The clock goes back before the next start, which must again take 10 January as its
        // LastRunDay.
        __pmmsTestClockSet(utc(2027, 1, 10));
        for (uint32_t t : {msRotBinTapeTypeHistory, msRotBinTapeTypeOffsite})
            for (const auto& b : bins(t, msRotBinTypeAll)) mssRotBinExpire(&b, nullptr);
        // With the dataset gone, the next start is a first start again and writes fresh defaults.
        dsdmDatasetDelete(u"RotStngs", TRUE);
    }
}

TEST_F(PmmsCheck, ARotationWithoutCountsStillMovesItsDayOn) {
    init();
    tapes();
    // Each rotation gets a different reason to make no monthly bin: legacy keeps 0 of them, and
    // offsite does not go by counts at all.
    change(pmmsRotationLegacy, [](auto& r) { r.Monthly = 0; });
    change(pmmsRotationOffsite, [](auto& r) { r.ExpireType = KRpmmsETExpireWhenNeeded; });
    const pidtTime when = utc(2027, 1, 31);
    __pmmsTestClockSet(when);
    __pmmsRotationCheck(nullptr);
    EXPECT_TRUE(bins(msRotBinTapeTypeHistory, msRotBinTypeSecond).empty());
    EXPECT_TRUE(bins(msRotBinTapeTypeOffsite, msRotBinTypeSecond).empty());
    // 31 January counts as handled for both rotations although no bin was made.
    EXPECT_EQ(info(pmmsRotationLegacy).LastRunDay, uint32_t(when) / kDay * kDay);
    EXPECT_EQ(info(pmmsRotationOffsite).LastRunDay, uint32_t(when) / kDay * kDay);
}

TEST_F(PmmsCheck, TrimmingKeepsWhatTheSettingsKeep) {
    init();
    const pidtTime now = utc(2027, 1, 10);
    // Against the default Daily of 30 only this tape, 40 days old, is past its time; the other two
    // are 2 days and 1 day old.
    const uint16_t old = tape(msMediaDataTypeHistory, uint32_t(now - 40 * kDay));
    const uint16_t recent = tape(msMediaDataTypeHistory, uint32_t(now - 2 * kDay));
    const uint16_t current = tape(msMediaDataTypeHistory, uint32_t(now - kDay));
    // Two compaction points behind the old tape begin the present set with
    // the recent one: the old tape is the only one trimming may take.
    daily(msRotBinTapeTypeHistory, old);
    daily(msRotBinTapeTypeHistory, 500, msRotBinEltTypeCompaction);
    daily(msRotBinTapeTypeHistory, recent);
    daily(msRotBinTapeTypeHistory, 501, msRotBinEltTypeCompaction);
    daily(msRotBinTapeTypeHistory, current);
    // Five monthly bins dated the 2nd of August to December 2026. back() below is the oldest,
    // August's, and becomes the permanent one.
    for (int i = 0; i < 5; ++i) binMade(msRotBinTapeTypeHistory, msRotBinTypeSecond, utc(2026, 8 + i, 2));
    const KRmsRotationBinStruct kept = bins(msRotBinTapeTypeHistory, msRotBinTypeSecond).back();
    mssRotBinPermanentSet(&kept, TRUE);
    const uint16_t offsite = tape(msMediaDataTypeOffsite, uint32_t(now - kDay));
    daily(msRotBinTapeTypeOffsite, offsite);

    __pmmsRotationCheck(nullptr);
    // Legacy (UseGFS, 30 days, 3 months): the old tape leaves the daily
    // bin, three monthly bins and the permanent one stay.
    const auto first = bins(msRotBinTapeTypeHistory, msRotBinTypeFirst);
    ASSERT_EQ(first.size(), 1u);
    const std::vector<uint16_t> left = tapesIn(first[0]);
    EXPECT_EQ(std::count(left.begin(), left.end(), old), 0);
    EXPECT_EQ(std::count(left.begin(), left.end(), current), 1);
    EXPECT_EQ(std::count(left.begin(), left.end(), recent), 1);
    // No other bin held the tape, so leaving the daily bin expired it.
    EXPECT_EQ(record(old).DataType, msMediaDataTypeExpired);
    // December, November and October are the three that Monthly keeps, August stays because it is
    // permanent, and September's bin goes: four are left.
    EXPECT_EQ(bins(msRotBinTapeTypeHistory, msRotBinTypeSecond).size(), 4u);
    // Offsite (RetainNone here): every daily element leaves.
    change(pmmsRotationOffsite, [](auto& r) { r.ExpireType = KRpmmsETRetainNone; });
    // The rotation's day has not changed, yet the new settings take effect: trimming is done by
    // each check, not only on period ends.
    __pmmsRotationCheck(nullptr);
    for (const auto& b : bins(msRotBinTapeTypeOffsite, msRotBinTypeFirst)) EXPECT_TRUE(tapesIn(b).empty());
    EXPECT_EQ(record(offsite).DataType, msMediaDataTypeExpired);

    // Legacy ExpireWhenNeeded: every monthly bin but the permanent one
    // goes, and no daily tape leaves by age.
    change(pmmsRotationLegacy, [](auto& r) {
        r.ExpireType = KRpmmsETExpireWhenNeeded;
        // With 0 days allowed, a trim by age would take both remaining tapes. They stay, which
        // shows that this expire type does not look at the count.
        r.Daily = 0;
    });
    __pmmsRotationCheck(nullptr);
    const auto monthly = bins(msRotBinTapeTypeHistory, msRotBinTypeSecond);
    ASSERT_EQ(monthly.size(), 1u);
    EXPECT_TRUE(monthly[0].Permanent);
    EXPECT_EQ(tapesIn(bins(msRotBinTapeTypeHistory, msRotBinTypeFirst)[0]).size(), 2u);
}

TEST_F(PmmsCheck, TheStopWaitsForTheCheckAndNoneRunsAfterIt) {
    init();
    tapes();
    pmmsRotationStop();
    // 31 January is a due day, so only the stop can be the reason that no bin appears and
    // LastRunDay stays where it was.
    __pmmsTestClockSet(utc(2027, 1, 31));
    __pmmsRotationCheck(nullptr);
    EXPECT_TRUE(bins(msRotBinTapeTypeHistory, msRotBinTypeSecond).empty());
    EXPECT_EQ(info(pmmsRotationLegacy).LastRunDay, uint32_t(utc(2027, 1, 10, 0)));
}

}  // namespace

// ---- The media compaction check -----------------------------------------------------------------

namespace {

class PmmsCompactCheck : public Pmms {};

TEST_F(PmmsCompactCheck, TheMediaSetsFiguresDecideWhetherAndWhyACompactionStarts) {
    init();
    const uint16_t active = tape(msMediaDataTypeActive, uint32_t(utc(2027, 1, 9)));
    struct Case {
        const char* name;
        uint64_t inUse;  // of 100 bytes
        uint16_t numberActive;
        uint32_t offsites;
        bool inProgress;
        bool running;
        int reason;  // -1: no job
        bool closed;  // the current active tape was closed
    };
    // With the default limits, 65 % in use starts a compaction and 70 % does not, and it takes 3
    // active tapes. Offsites must number more than 3, and that limit does not grow with the active
    // tapes, since 4 with two tapes are enough. A sole active tape is closed when a job starts,
    // while with more of them the current one stays open.
    const Case cases[] = {
        {"65 % with 3 active tapes", 65, 3, 0, false, false, __pmmsMediaCompactReasonDensity, false},
        {"65 % with 2 active tapes", 65, 2, 0, false, false, -1, false},
        {"70 % with 3 active tapes", 70, 3, 0, false, false, -1, false},
        {"4 offsites, ratio 3, one active tape", 100, 1, 4, false, false, __pmmsMediaCompactReasonOffsiteRatio, true},
        {"4 offsites, two active tapes", 100, 2, 4, false, false, __pmmsMediaCompactReasonOffsiteRatio, false},
        {"exactly 3 offsites", 100, 1, 3, false, false, -1, false},
        {"an unfinished compaction", 100, 2, 0, true, false, __pmmsMediaCompactReasonPrevious, false},
        {"unfinished with one active tape", 100, 1, 0, true, false, __pmmsMediaCompactReasonPrevious, true},
        {"every reason: offsites win", 10, 3, 5, true, false, __pmmsMediaCompactReasonOffsiteRatio, false},
        {"a compaction runs", 10, 3, 5, true, true, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        imSeamCallsClear();
        // The handle leads to the media set that the check itself reads, so the figures written
        // through it are the ones it decides on.
        msMediaSetHandle set = mssMediaSetScan(nullptr);
        mssMediaSetBytesSet(100, c.inUse);
        set->NumberActive = c.numberActive;
        set->OffsitesSinceLastCompact = c.offsites;
        set->CompactionInProgess = c.inProgress;
        set->CurActive = active;
        {
            // The inner block gives the mutex up before the check runs. The check takes the same
            // mutex, and a std::mutex must not be locked twice by one thread.
            std::lock_guard lock(__pmmsGlobal.MC.CompactionControl);
            __pmmsGlobal.MC.CompactionRunning = c.running;
        }
        // No reason has the number 99, so finding it afterwards shows that the check did not touch
        // the field.
        __pmmsGlobal.MC.Reason = 99;
        pmmsMediaCompactCheck();
        std::vector<std::string> jobs;
        // The job start is only recorded by a seam and no compaction runs, so each case sees just
        // the decision.
        for (const std::string& call : imSeamCallsGet())
            if (call.rfind("jspmDirectJobStart", 0) == 0) jobs.push_back(call);
        if (c.reason < 0) {
            EXPECT_TRUE(jobs.empty());
            EXPECT_EQ(__pmmsGlobal.MC.Reason.load(), 99u);
        } else {
            EXPECT_EQ(jobs, std::vector<std::string>{"jspmDirectJobStart   Tape Compaction 9"});
            EXPECT_EQ(__pmmsGlobal.MC.Reason.load(), uint32_t(c.reason));
        }
        EXPECT_EQ(set->CurActive, c.closed ? msTapeIdNone : active);
    }
    std::lock_guard lock(__pmmsGlobal.MC.CompactionControl);
    // The last case left the flag set with no thread behind it that could clear it. It is cleared
    // before TearDown stops the manager.
    __pmmsGlobal.MC.CompactionRunning = false;
}

// The offsite limit goes up from 3 to 5, the density limit down to 50 % and the number of active
// tapes to be exceeded down to 1.
class PmmsCompactSettings : public Pmms {
    std::string protectionSettings() override {
        return "[MediaSetManager]\nOffsiteToActiveRatio=5\nTapeDensity=50\nNumberActiveForDensity=1\n";
    }
};

TEST_F(PmmsCompactSettings, TheSettingsFileMovesTheLimits) {
    init();
    msMediaSetHandle set = mssMediaSetScan(nullptr);
    struct Case {
        uint64_t inUse;
        uint16_t numberActive;
        uint32_t offsites;
        bool job;
    };
    // The first case would start a job under the defaults, by density as well as by offsites, but
    // not here: 65 is above 50, and 5 offsites do not exceed 5. Then 45 % starts one with two
    // active tapes but not with one, and 6 offsites start one on their own.
    for (const Case& c : {Case{65, 3, 5, false}, Case{45, 2, 0, true}, Case{45, 1, 0, false}, Case{100, 2, 6, true}}) {
        imSeamCallsClear();
        mssMediaSetBytesSet(100, c.inUse);
        set->NumberActive = c.numberActive;
        set->OffsitesSinceLastCompact = c.offsites;
        pmmsMediaCompactCheck();
        const auto calls = imSeamCallsGet();
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                                [](const std::string& s) { return s.rfind("jspmDirectJobStart", 0) == 0; }),
                  c.job ? 1 : 0)
            << c.inUse << " " << c.numberActive << " " << c.offsites;
    }
}

}  // namespace

// ---- Media compaction: start, cancel and the thread ---------------------------------------------

namespace {

// Counted on the compaction thread and read by the test, hence atomic.
std::atomic<int> compactionsEnded{0};
void compactionEnded(const KRecJobDescriptorStruct*) { ++compactionsEnded; }
const ecjfJobCallbackTable kCallbacks = {compactionEnded, nullptr};

// Adds two active tapes and a started manager, and lets the real compaction thread run. The test
// plays the parts around it: the wake-ups the thread waits for and media services' report that the
// read has ended.
class PmmsCompact : public Pmms {
protected:
    void SetUp() override {
        Pmms::SetUp();
        // A fatal failure in the base SetUp only leaves that function, so it has to be asked for
        // here before the manager is started.
        if (HasFatalFailure()) return;
        compactionsEnded = 0;
        msGlobalGet()->NoArbitrate = TRUE;
        init();
        // Added first, because a compaction reads the media set's first active tape.
        first_ = tape(msMediaDataTypeActive, uint32_t(utc(2027, 1, 9)));
        mssMediaSetActiveTapeAdd(first_);
        mssMediaSetActiveTapeAdd(tape(msMediaDataTypeActive, uint32_t(utc(2027, 1, 9))));
    }
    static uint32_t compactStart() {
        // Static, so the descriptor outlives the call that hands it to the thread and the lambda
        // can use it without a capture.
        static const KRecJobDescriptorStruct job{0x7F000001, 1, 7, 1};
        return thrownBy([] { pmmsMediaCompactStart(&job, &kCallbacks); });
    }
    // The thread's start waits for the disk cache and the recovery.
    static void wake() {
        // Both events are manual-reset and stay set, so it makes no difference whether the thread
        // is already waiting or comes to them later.
        pmmsMediaCompactWake();
        pmmsMediaCompactRecoveryComplete();
    }
    static bool running() {
        std::lock_guard lock(__pmmsGlobal.MC.CompactionControl);
        return __pmmsGlobal.MC.CompactionRunning;
    }
    static bool ended() {
        // Waits at most 1000 times 10 ms, ten seconds. The count is read after the flag has
        // dropped, so the end must be reported before the flag is cleared, and exactly once.
        for (int i = 0; i < 1000 && running(); ++i) pitDelay(10);
        return !running() && compactionsEnded == 1;
    }
    // Waits until the thread has marked the media set as being compacted and then checks that it
    // chose the expected tape. A mark left by an unfinished compaction would end the wait at once.
    static bool queued(uint16_t tape) {
        for (int i = 0; i < 1000 && !mssMediaSetScan(nullptr)->CompactionInProgess; ++i) pitDelay(10);
        return mssMediaSetScan(nullptr)->CompactionInProgess && __pmmsGlobal.MC.CompactionTape == tape;
    }
    static std::vector<std::string> jobsStarted() {
        std::vector<std::string> jobs;
        for (const std::string& call : imSeamCallsGet())
            if (call.rfind("jspmDirectJobStart", 0) == 0) jobs.push_back(call);
        return jobs;
    }
    uint16_t first_ = 0;
};

TEST_F(PmmsCompact, OneCompactionAtATimeAndNoneAfterACancelUntilTheNextStart) {
    ASSERT_EQ(compactStart(), 0u);
    EXPECT_EQ(compactStart(), pmmsErrorCompactRunning);
    EXPECT_TRUE(running());
    // The thread still waits for the disk cache: the cancel ends it there.
    pmmsMediaCompactCancel();
    // Checked without waiting, since the cancel returns only after the thread has ended.
    EXPECT_FALSE(running());
    // A cancelled compaction reports its end too, so the job that started it is not left open.
    EXPECT_EQ(compactionsEnded, 1);
    EXPECT_FALSE(mssMediaSetScan(nullptr)->CompactionInProgess);
    // A sparse media set wants a compaction, but none starts until restart.
    mssMediaSetBytesSet(100, 10);
    // 10 % in use with 3 active tapes is a sure reason for a compaction by density. That no job
    // starts is therefore the cancel's doing.
    mssMediaSetScan(nullptr)->NumberActive = 3;
    imSeamCallsClear();
    pmmsMediaCompactCheck();
    EXPECT_TRUE(jobsStarted().empty());
    deinit();
    init();
    // The media set's figures outlived the restart of the manager, so the same check now starts
    // its one job.
    pmmsMediaCompactCheck();
    EXPECT_EQ(jobsStarted().size(), 1u);
}

TEST_F(PmmsCompact, ACancelDuringTheReadRemovesItAndLeavesTheTapeActive) {
    ASSERT_EQ(compactStart(), 0u);
    wake();
    // The cancel must come after the thread has got past its first waits; otherwise this would
    // repeat the test above.
    ASSERT_TRUE(queued(first_));
    pmmsMediaCompactCancel();
    EXPECT_TRUE(ended());
    EXPECT_EQ(record(first_).DataType, uint32_t(msMediaDataTypeActive));
    // The mark stays set on purpose: the next check sees an unfinished compaction and starts
    // another.
    EXPECT_TRUE(mssMediaSetScan(nullptr)->CompactionInProgess);
}

TEST_F(PmmsCompact, DamagedRangesIncludeTheirFirstAndLastBlocks) {
    __pmmsMediaCompactGlobal& mc = __pmmsGlobal.MC;
    // No thread is running here, so the tape that the ranges belong to is set by hand.
    mc.CompactionTape = first_;
    mc.ErrorArray.clear();
    EXPECT_FALSE(__pmmsMediaCompactLocationInError(first_, 150));
    // One range as the stream reports it, two as the tape's record holds them.
    __pmmsMediaCompactStreamError(first_, 100, 200, msErrorIoTapeId);
    // The first range is a single block. The second ends at the highest block number and so covers
    // the rest of the tape.
    const msTapeErrorLocationObject more[] = {{300, 300, first_}, {500, 0xFFFFFFFF, first_}};
    for (const auto& l : more) mssTapeErrorLocationAdd(&l);
    // Emptying the array throws away the range the stream just reported. A count of 3 after the
    // next call shows that the report was also kept with the tape's record and read back from
    // there.
    mc.ErrorArray.clear();
    __pmmsMediaCompactErrorProcess();
    EXPECT_EQ(mc.ErrorCount, 3u);
    const std::pair<uint32_t, bool> blocks[] = {{99, false},  {100, true},  {150, true},  {200, true},
                                                {201, false}, {299, false}, {300, true},  {301, false},
                                                {499, false}, {500, true},  {0xFFFFFFFE, true}};
    for (auto [block, in] : blocks) EXPECT_EQ(__pmmsMediaCompactLocationInError(first_, block), in ? TRUE : FALSE) << block;
    // Block 150 is damaged on first_ only; the same block on another tape is not.
    EXPECT_FALSE(__pmmsMediaCompactLocationInError(uint16_t(first_ + 1), 150));
    mc.ErrorArray.clear();
}

TEST_F(PmmsCompact, AReadToTheEndRetiresTheTapeAndRestartsTheSystemsThatLostData) {
    struct Case {
        const char* name;
        uint32_t legacyExpire;
        uint32_t dataType;
    };
    for (const Case& c : {Case{"kept by the rotation: History", KRpmmsETUseGFS, msMediaDataTypeHistory},
                          Case{"legacy RetainNone: expired", KRpmmsETRetainNone, msMediaDataTypeExpired}}) {
        SCOPED_TRACE(c.name);
        change(pmmsRotationLegacy, [&](KRpmmsRotationInfoStruct& r) { r.ExpireType = c.legacyExpire; });
        compactionsEnded = 0;
        imSeamCallsClear();
        uint16_t tape = 0;
        // Asked for anew in each case, because the case before took its tape out of the active
        // list.
        mssMediaSetActiveTapeGet(mssMediaSetScan(nullptr), &tape, nullptr);
        ASSERT_EQ(compactStart(), 0u);
        wake();
        ASSERT_TRUE(queued(tape));
        // Filled after the read was queued and before its end is reported, so the names are in
        // place when the thread finishes and works through them.
        __pmmsGlobal.MC.SystemArray = {u"ALPHA", u"BETA"};
        // Media services' tape thread ends the read.
        __pmmsMediaCompactStreamComplete(tape, 0);
        ASSERT_TRUE(ended());
        EXPECT_EQ(record(tape).DataType, c.dataType);
        // Only a read to the end clears the mark; the cancelled and the unavailable tape leave it
        // set.
        EXPECT_FALSE(mssMediaSetScan(nullptr)->CompactionInProgess);
        std::vector<std::string> restarts;
        for (const std::string& call : imSeamCallsGet())
            if (call.rfind("jspmRestartAllProtects", 0) == 0) restarts.push_back(call);
        EXPECT_EQ(restarts, (std::vector<std::string>{"jspmRestartAllProtects ALPHA", "jspmRestartAllProtects BETA"}));
        // Takes the retired tape off the active list, which leaves the second tape as the first
        // one for the next case.
        mssMediaSetActiveTapeRemove(tape);
        deinit();
        init();
    }
}

TEST_F(PmmsCompact, ATapeNotAvailableStaysActiveAndTheNextCheckStartsAgain) {
    _mssMediaMarkUnavailable(first_);
    ASSERT_EQ(compactStart(), 0u);
    wake();
    // queued() is not waited for: the thread cannot get the tape and comes to its end without a
    // report from the test.
    ASSERT_TRUE(ended());
    EXPECT_EQ(__pmmsGlobal.MC.CompletionStatus.load(), mssErrorTapeUnavailable);
    EXPECT_EQ(record(first_).DataType, uint32_t(msMediaDataTypeActive));
    EXPECT_TRUE(mssMediaSetScan(nullptr)->CompactionInProgess);
    // The unread rest of the tape is recorded as damaged.
    EXPECT_TRUE(__pmmsMediaCompactLocationInError(first_, 0));
    imSeamCallsClear();
    // Nothing but the mark left by the failed run asks for a compaction here, so the reason must
    // be the previous one.
    pmmsMediaCompactCheck();
    EXPECT_EQ(jobsStarted().size(), 1u);
    EXPECT_EQ(__pmmsGlobal.MC.Reason.load(), uint32_t(__pmmsMediaCompactReasonPrevious));
}

}  // namespace
