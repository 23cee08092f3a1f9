// Status management on a real record database: where each kind of status
// goes, the running lists, the stored logs and their enumeration, the
// forwarding between the halves of a job, the janitor and the commands.
#include <gtest/gtest.h>
#include <utime.h>

#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <vector>

#include "base/cp/cp_standin.h"
#include "base/krle.h"
#include "platform/registry/krregistry.h"
#include "platform/text/krtext.h"
#include "service/ds/dm/dsdm.h"
#include "service/ds/dm/dsdm_host.h"
#include "service/ec/jc/ecjc.h"
#include "service/ec/sm/ecsm.h"
#include "tests/support/krbase_env.h"

using krtest::thrownBy;

namespace {

// Drives status management through its public calls on a real dataset manager, with a small lookup
// function in place of job control. The fixture points the dataset folders at the test root, then
// starts the dataset manager before status management and stops them in reverse. The tests set
// statuses, then read them back through two helpers, one walking the stored log and one copying
// the running lists. Both decode the packed bytes into the same plain record, so codes, keys and
// counts can be compared directly.
constexpr uint32_t kRunningKeep10 = 0x98242003;  // status ID 0x2003 keeps ten
// Status ID 0x2402, which keeps a single entry: three sets in a row leave one record.
constexpr uint32_t kRunningOther = 0x982E2402;
constexpr uint32_t kStored = 0x90242106;
// The same low bits as kStored with bit 31 clear, so that bit alone decides between printing and
// storing.
constexpr uint32_t kPrivate = 0x10242106;

// The active halves the fixture's job control knows: role 1 is a source,
// role 0 a destination without a partner session; job 99 is not active,
// of job 98 only the destination half.
BOOLEAN lookup(const KRecJobDescriptorStruct* job, KRcsHandle* partner) {
    // Cleared before the throw below, so the caller holds a null session on failure as well.
    if (partner) *partner = nullptr;
    if (job->jobID == 99 || (job->jobID == 98 && job->jobRole == 1)) THROW(0x90242103);
    return job->jobRole == 1 ? TRUE : FALSE;
}

// Error information as a record carries it.
__gseaInfo infoOf(const uint8_t* bytes, uint32_t size) {
    // A null `bytes` is allowed with size 0, since the copy is then skipped; the forwarding test
    // passes just that.
    __gseaInfo info{};
    if (size) std::memcpy(info.AttachedBuffer, bytes, std::min(size, GSEA_AREA_SIZE));
    info.AttachedInfoSize = size;
    gseaBufferSanitize(&info);
    return info;
}

// The 20-byte head of a packed record, five little-endian words in this order. The error
// information follows at offset 20. The order of the members matters, because they are filled by
// position.
struct Record {
    uint32_t size, time, code, key, infoSize;
};

std::vector<Record> records(const uint8_t* p, uint32_t bytes) {
    std::vector<Record> out;
    // Stops when fewer than 20 bytes are left for a head. The stored size includes the padding, so
    // adding it lands on the next head: two records of 48 bytes are read at 0 and 48, and at 96
    // the loop ends.
    for (uint32_t at = 0; at + 20 <= bytes;) {
        Record r{kr::le::get32(p + at), kr::le::get32(p + at + 4), kr::le::get32(p + at + 8),
                 kr::le::get32(p + at + 12), kr::le::get32(p + at + 16)};
        out.push_back(r);
        at += r.size;
    }
    return out;
}

class StatusLog : public KrBaseTest {
protected:
    void SetUp() override {
        KrBaseTest::SetUp();
        // The three folders exist and are registered before dsdmInitialize runs, so the datasets
        // of a test land under its own root.
        kr::reg::Hive hive(kr::reg::Root::LocalMachine);
        for (const char* v : {"ProtectedDatasetDirectory", "UnprotectedDatasetDirectory", "JournalRoot"}) {
            const std::string folder = root() + "/" + v;
            std::filesystem::create_directories(folder);
            ASSERT_EQ(hive.setValue(dsdmDefaultRootKey, kr::fromOs(v), kr::reg::Value::sz(kr::fromOs(folder)), true),
                      kr::reg::Status::Ok);
        }
        dsdmHostServicesSet({});
        dsdmInitialize();
        ecsmInitialize();
        // Without this lookup every job would count as not active and the job tests would find no
        // logs. The second service stays null, so no change notification is delivered.
        ecsmHostServicesSet({lookup, nullptr});
    }
    void TearDown() override {
        // Takes the lookup away first, then stops status management while the dataset manager it
        // stores through is still up.
        ecsmHostServicesSet({});
        ecsmDeinitialize();
        dsdmDeinitialize();
        KrBaseTest::TearDown();
    }
    // The first three values form the dataset name, so job(5) logs to S7f000001-00005000-00000005.
    // The role is not part of the name: both halves of a job map to the same one.
    static KRecJobDescriptorStruct job(uint32_t id, uint32_t role = 1) { return {0x7F000001, 0x5000, id, role}; }
    std::string logFolder() const { return root() + "/UnprotectedDatasetDirectory"; }

    // Every stored status of the job (null: the server), as enumerated.
    static std::vector<Record> stored(const KRecJobDescriptorStruct* j) {
        std::vector<Record> out;
        __ecsmFindHandle f = ecsmStatusFindOpen(j);
        std::vector<uint8_t> buffer(4096);
        uint32_t size = 0;
        // A call delivers one record, so the buffer is decoded afresh each time and only its first
        // entry taken; `at` throws if a call reported success without a full head.
        for (BOOLEAN more = ecsmStatusFindFirst(f, 4096, &size, buffer.data()); more;
             more = ecsmStatusFindNext(f, 4096, &size, buffer.data()))
            out.push_back(records(buffer.data(), size).at(0));
        ecsmStatusFindClose(f);
        return out;
    }
    static std::vector<Record> running(const KRecJobDescriptorStruct* j, uint32_t size = 65536,
                                       uint32_t* code = nullptr) {
        std::vector<uint8_t> buffer(size + 16);
        uint32_t bytes = 0;
        // `bytes` starts at 0 and is decoded even after a failure, which lets a caller see the
        // records copied before the buffer ran out. The thrown code is 0 on success and is dropped
        // when `code` is null.
        const uint32_t thrown = thrownBy([&] { ecsmRunningGet(j, FALSE, size, &bytes, buffer.data()); });
        if (code) *code = thrown;
        return records(buffer.data(), bytes);
    }
    static std::string command(const char16_t* name, const std::map<std::u16string, cpStandInValue>& args = {}) {
        krtest::ScreenCapture capture;
        cpStandInRun(name, args);
        return capture.text();
    }
};

TEST_F(StatusLog, EachKindOfStatusGoesWhereItsBitsSay) {
    __piciScreenHandle screen = piciScreenGet(u"Status Management");
    // A private status leaves no record, so the screen's log file is the only place to observe it.
    // The log is stopped before the file is read.
    piciLogStart(screen, u"ecsm.log", FALSE);
    gseaAttachText(KRgseaJobName, u"nightly");
    ecsmStatusSet(nullptr, kPrivate, FALSE);
    piciLogStop(screen);
    std::ifstream in(root() + "/log/ecsm.log");
    const std::string printed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(printed.find("PRIVATE STATUS: The job nightly started"), std::string::npos) << printed;
    // The fields attached for a status are its own: the next has none.
    EXPECT_EQ(gseaInfoFieldIDGet(nullptr, TRUE, KRgseaJobName), nullptr);
    EXPECT_TRUE(stored(nullptr).empty());
    EXPECT_TRUE(running(nullptr).empty());

    for (int i = 0; i < 3; ++i) ecsmStatusSet(nullptr, kStored, FALSE);
    const std::vector<Record> s = stored(nullptr);
    ASSERT_EQ(s.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        // In a fresh database the keys start at 1, so the three records come back as 3, 2, 1.
        EXPECT_EQ(s[i].key, 3 - i);  // newest first, keys one apart
        EXPECT_EQ(s[i].code, kStored);
    }
    EXPECT_TRUE(running(nullptr).empty());
}

TEST_F(StatusLog, RunningStatusesKeepTheirCountOldestFirst) {
    for (uint32_t i = 1; i <= 12; ++i) {
        gseaAttachNumber(KRgseaUINT32, i);
        ecsmStatusSet(nullptr, kRunningKeep10, FALSE);
    }
    for (uint32_t i = 1; i <= 3; ++i) {
        gseaAttachNumber(KRgseaTimeInSeconds, i);
        ecsmStatusSet(nullptr, kRunningOther, FALSE);
    }
    const std::vector<Record> all = running(nullptr);
    // Ten of the twelve first statuses plus one of the three others.
    ASSERT_EQ(all.size(), 11u);
    // A running status has no dataset record behind it, and its key field is therefore 0.
    for (const Record& r : all) EXPECT_EQ(r.key, 0u);
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(all[i].code, kRunningKeep10);
    EXPECT_EQ(all[10].code, kRunningOther);
    EXPECT_TRUE(stored(nullptr).empty());

    // The oldest kept is the third set: read it back from the records.
    std::vector<uint8_t> buffer(65536);
    uint32_t bytes = 0;
    ecsmRunningGet(nullptr, FALSE, 65536, &bytes, buffer.data());
    // Offset 16 holds the size of the error information and offset 20 its first byte. Twelve sets
    // with ten kept drop the numbers 1 and 2, leaving 3 at the front.
    __gseaInfo info = infoOf(buffer.data() + 20, kr::le::get32(buffer.data() + 16));
    uint32_t first = 0;
    std::memcpy(&first, gseaInfoFieldIDGet(&info, TRUE, KRgseaUINT32), 4);
    EXPECT_EQ(first, 3u);

    // Too small for all: the records that fit, then 0x90242109.
    uint32_t code = 0;
    // Room for two records and four bytes more: with 48-byte records that is 100 bytes, and the
    // third would need to end at 144.
    const std::vector<Record> some = running(nullptr, all[0].size * 2 + 4, &code);
    EXPECT_EQ(code, ecsmErrorBufferSmall);
    EXPECT_EQ(some.size(), 2u);

    // Deletes by status ID, so the ten kept entries go together and the other ID's single entry
    // stays.
    ecsmRunningDelete(nullptr, kRunningKeep10);
    ASSERT_EQ(running(nullptr).size(), 1u);
}

TEST_F(StatusLog, AJobsStatusesLiveOnItsSourceHalf) {
    // Four cases: a source half, its destination half, a job the lookup refuses in both roles, and
    // a destination whose source half is refused.
    const KRecJobDescriptorStruct source = job(5), dest = job(5, 0), gone = job(99), lonely = job(98, 0);
    ecsmStatusSet(&source, kStored, FALSE);
    // No session, the source half here (a job of one server): in its log.
    ecsmStatusSet(&dest, kStored, FALSE);
    ecsmStatusSet(&lonely, kStored, FALSE);  // no session, no source here: lost
    ecsmStatusSet(&gone, kStored, FALSE);    // not active: dropped without a failure
    ecsmStatusSet(&source, kRunningOther, FALSE);
    EXPECT_TRUE(std::filesystem::exists(logFolder() + "/S7f000001-00005000-00000005.DSS"));
    // 0x63 is job 99 and 0x62 job 98: a dropped status must not leave an empty dataset behind
    // either.
    for (const char* name : {"/S7f000001-00005000-00000063.DSS", "/S7f000001-00005000-00000062.DSS"})
        EXPECT_FALSE(std::filesystem::exists(logFolder() + name)) << name;
    // One set by the source half itself and one that came through the destination half.
    EXPECT_EQ(stored(&source).size(), 2u);
    EXPECT_EQ(running(&source).size(), 1u);
    EXPECT_TRUE(running(&dest).empty());  // a destination half answers nothing
    // The two reads fail differently: the enumeration reports the dataset it could not open, while
    // the running list passes on the lookup's error. That throw comes before anything is written,
    // which is why null pointers will do here.
    EXPECT_EQ(thrownBy([&] { ecsmStatusFindOpen(&gone); }), ecsmErrorNoJobLog);
    EXPECT_EQ(thrownBy([&] { ecsmRunningGet(&gone, FALSE, 0, nullptr, nullptr); }), 0x90242103u);

    // What the destination half sends is stored in the source's log.
    __gseaInfo info = infoOf(nullptr, 0);
    _ecsmStatusSet_s(nullptr, &dest, kStored, FALSE, &info);
    EXPECT_EQ(stored(&source).size(), 3u);
    // Unlike ecsmStatusSet, which swallows the failed lookup, the procedure's entry lets the error
    // reach its caller.
    EXPECT_EQ(thrownBy([&] {
                  const KRecJobDescriptorStruct goneDest = job(99, 0);
                  _ecsmStatusSet_s(nullptr, &goneDest, kStored, FALSE, &info);
              }),
              0x90242103u);

    const std::string dump = command(u"ecsm\\StatusDump");
    EXPECT_NE(dump.find("5-Src: maintype='<none>', entries=1"), std::string::npos) << dump;
}

TEST_F(StatusLog, TheEnumerationStopsAtTheFirstMissingKey) {
    for (int i = 0; i < 5; ++i) ecsmStatusSet(nullptr, kStored, FALSE);
    {
        __dsdmDatasetHandle h = dsdmDatasetOpen(u"Status", FALSE, 512);
        // The middle of keys 1 to 5. The enumeration goes down from 5 and ends at the gap, so it
        // yields 5 and 4 and never reaches 2 and 1.
        uint32_t key = 3;
        dsdmRecordLocateByKey(h, 0, &key);
        dsdmTransactionBegin(FALSE, h);
        dsdmRecordDelete(h);
        dsdmDatasetClose(h);
    }
    const std::vector<Record> s = stored(nullptr);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[1].key, 4u);

    __ecsmFindHandle f = ecsmStatusFindOpen(nullptr);
    ecsmStatusFindClose(f);
    uint32_t size = 0;
    uint8_t buffer[64];
    // The handle value is used after its close on purpose: it must be recognised as no longer
    // open, both when reading and when closing again.
    EXPECT_EQ(thrownBy([&] { ecsmStatusFindFirst(f, 64, &size, buffer); }), ecsmErrorFindHandle);
    EXPECT_EQ(thrownBy([&] { ecsmStatusFindClose(f); }), ecsmErrorFindHandle);
}

TEST_F(StatusLog, TheJanitorSparesOpenLogsAndCountsWhatItDeleted) {
    const KRecJobDescriptorStruct janitor = job(1), running = job(2);
    ecsmStatusSet(&janitor, kStored, FALSE);
    ecsmStatusSet(&running, kStored, FALSE);
    // Two old logs of ended jobs (four files), and every file made old.
    for (const char* name : {"S7f000001-00005000-00000007", "S7f000001-00005000-00000008"})
        for (const char* ext : {".DSS", ".KEY"}) std::ofstream(logFolder() + "/" + name + ext) << "x";
    const utimbuf old{1000000000, 1000000000};
    // This ages the files of jobs 1 and 2 too, so their age alone would condemn them; what spares
    // them is that their logs are open.
    for (const auto& e : std::filesystem::directory_iterator(logFolder()))
        if (e.path().filename().string().starts_with("S7f")) utime(e.path().c_str(), &old);
    // An old server status, written as the log writes its records.
    {
        __dsdmDatasetHandle h = dsdmDatasetOpen(u"Status", FALSE, 512);
        uint32_t key = dsdmUniqueNumberGet(h);
        dsdmRecordNew(h, &key);
        // The 16-byte package holds key, time, code and the size of the error information, here 0
        // because none follows.
        auto* p = static_cast<uint8_t*>(dsdmPackageAdd(h, nullptr, dsdmPackageLogStatus, 16));
        kr::le::put32(p, key);
        kr::le::put32(p + 4, 1000000000);
        kr::le::put32(p + 8, kStored);
        kr::le::put32(p + 12, 0);
        dsdmRecordRelease(h);
        dsdmDatasetClose(h);
    }
    // A status of today next to the old one, so the count below shows that only the old one was
    // deleted.
    ecsmStatusSet(nullptr, kStored, FALSE);

    ecsmJanitor(&janitor, 30);
    EXPECT_TRUE(std::filesystem::exists(logFolder() + "/S7f000001-00005000-00000002.DSS"));
    EXPECT_FALSE(std::filesystem::exists(logFolder() + "/S7f000001-00005000-00000007.DSS"));
    EXPECT_EQ(stored(nullptr).size(), 1u);
    const std::vector<Record> s = stored(&janitor);
    // The janitor's own first status plus its two reports. Read newest first, the report on
    // deleted records precedes the one on deleted logs, which was set earlier.
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].code, ecsmStatusRecordsDeleted);
    EXPECT_EQ(s[1].code, ecsmStatusJobLogsDeleted);
}

TEST_F(StatusLog, AStoppedJobsLogIsClosedAndItsRunningStatusesGo) {
    const KRecJobDescriptorStruct id = job(6);
    ecsmStatusSet(&id, kStored, FALSE);
    ecsmStatusSet(&id, kRunningOther, FALSE);
    ASSERT_EQ(running(&id).size(), 1u);
    // Only the identity of the half's record is read.
    auto record = std::make_unique<ecjcActiveJobDescriptorStruct>();
    record->jobHistDescriptor.jobDesc = id;
    ecsmJobStopNotify(record.get());
    EXPECT_TRUE(running(&id).empty());
    // With the only job's descriptor gone, the dump has no line left to print.
    EXPECT_EQ(command(u"ecsm\\StatusDump"), "");
    // The log stays on disk and is read again by name.
    EXPECT_EQ(stored(&id).size(), 1u);
}

TEST_F(StatusLog, TheCommandsSetAndReadTheServersStatuses) {
    command(u"ecsm\\NonPersistentSet", {{u"StatusID", uint64_t{1}}});
    std::vector<uint8_t> buffer(4096);
    uint32_t bytes = 0;
    ecsmRunningGet(nullptr, FALSE, 4096, &bytes, buffer.data());
    const std::vector<Record> r = records(buffer.data(), bytes);
    ASSERT_EQ(r.size(), 1u);
    // The argument 1 is not itself the code: the command records its fixed test status, with a
    // time of 10 seconds attached.
    EXPECT_EQ(r[0].code, ecsmStatusTestRunning);
    __gseaInfo info = infoOf(buffer.data() + 20, r[0].infoSize);
    uint32_t seconds = 0;
    std::memcpy(&seconds, gseaInfoFieldIDGet(&info, TRUE, KRgseaTimeInSeconds), 4);
    EXPECT_EQ(seconds, 10u);

    command(u"ecsm\\StatusSet", {{u"StatusID", uint64_t{1}}, {u"bIsAlert", uint64_t{0}}});
    const std::vector<Record> s = stored(nullptr);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].code, ecsmStatusTest);
    // The command is given just a job ID, so the job logged here has zero in the first two fields
    // to match. Job 78 would pass the lookup as well; it fails because no dataset exists for it.
    const KRecJobDescriptorStruct logged{0, 0, 77, 1};
    ecsmStatusSet(&logged, kStored, FALSE);
    EXPECT_EQ(thrownBy([] { cpStandInRun(u"ecsm\\StatusFind", {{u"JobID", uint64_t{77}}}); }), 0u);
    EXPECT_EQ(thrownBy([] { cpStandInRun(u"ecsm\\StatusFind", {{u"JobID", uint64_t{78}}}); }), ecsmErrorNoJobLog);
}

}  // namespace
