/*
 * Checks the answers the device gives from its settings: which objects it lists, how it describes
 * them, who may reserve or move them, and how errors are injected and logged. A test hands its
 * settings to start(), calls the interface with conn_ and compares the result with those settings.
 * The fixture's list() keeps the raw records in records_, so a test can read the names first and
 * then cast the same bytes to the full record of the type. Some tests repeat SetUp, start and
 * TearDown for each case, so that no case sees the settings of the one before.
 */
#include <cstring>
#include <string>
#include <vector>

#include "platform/registry/krregistry.h"
#include "sdbridge/sdbridge_test_env.h"

namespace {

using sdbtest::libraryIni;

class SdbObjects : public sdbtest::SdbTest {
protected:
    // Lists into an array of `max` records of the type, pre-filled with 0xEE.
    uint32_t list(uint32_t type, uint32_t parent, uint32_t max, std::vector<std::string>* names = nullptr,
                  NWSMSD_OBJECT_LIST* out = nullptr) {
        // 260 bytes is the largest of the four record sizes, and one record more than max is
        // allocated. With max 1 the buffer has 520 bytes, so a second record written by mistake
        // would land in memory the test can inspect.
        records_.assign(std::size_t(max + 1) * 260, 0xEE);
        NWSMSD_OBJECT_LIST l{0, max, 0, 0, records_.data()};
        // Starts at a value other than success, so a successful call that leaves the status
        // unwritten fails the comparison below.
        uint32_t status = 0xFFFFFFFF;
        const uint32_t rc = NWSMSDListObjects(conn_, type, parent, 1, 0, &l, &status);
        EXPECT_EQ(rc, status);
        // Records are packed by the size of their own type, not by 260: the second medium starts
        // at byte 248, the second magazine at 180. All four types begin with NWSMSD_OBJECT_INFO,
        // so one cast serves for every name.
        const std::size_t size = type == 1 ? 204 : type == 2 ? 260 : type == 3 ? 180 : 248;
        for (uint32_t i = 0; names && i < l.responseCount; ++i) {
            const auto* info = reinterpret_cast<const NWSMSD_OBJECT_INFO*>(records_.data() + i * size);
            EXPECT_EQ(info->objectType, type);
            // Names are appended, so a caller that reuses its vector must clear it first.
            names->push_back(kr::toOs(info->name));
        }
        if (out) *out = l;
        return rc;
    }
    // Holds the records of the latest list() call. The next call refills it, after which pointers
    // cast from it must not be used.
    std::vector<uint8_t> records_;
};

// Two changers, a drive, two magazines and three tapes; ID5 ends the list
// (the tape at ID6 is never listed).
std::string addressIni() {
    return "[INIT]\n[IDS]\nID0=C1\nID1=C2\nID2=D1\nID3=M1\nID4=M2\nID5=LAST ID\nID6=T9\n"
           "[C1]\nType=1\nID=0\nName=Near\nPORT=1\nBUS=0\nSCSIID=4\nLUN=0\n"
           "[C2]\nType=1\nID=1\nName=Far\nPORT=2\n"
           "[D1]\nType=2\nID=2\nName=Drive\nPORT=7\n"
           "[M1]\nType=3\nID=3\nName=Mag near\n"
           "[M2]\nType=3\nID=4\nName=Mag far\nSCSIID=5\n"
           "[T9]\nType=4\nID=6\nName=Hidden\n";
}

// A group reads (port, bus, SCSI ID, LUN), and the leading 1 switches the choice on. Keys missing
// from a section count as 1, 0, 4 and 0, not as "matches anything": M1 gives no address, yet it is
// chosen by (1,0,4,0) and left out by (2,0,4,0)(1,0,5,0), where M2 matches the second group
// through its SCSIID=5.
TEST_F(SdbObjects, LibraryReservationPicksChangersAndMagazines) {
    const struct {
        const char16_t* value;  // null: no value
        std::vector<std::string> changers, magazines;
    } cases[] = {
        {u"1(1,0,4,0)", {"Near"}, {"Mag near"}},
        {u"1(2,0,4,0)(1,0,5,0)", {"Far"}, {"Mag far"}},
        {u"1(1,0,4", {"Near", "Far"}, {"Mag near", "Mag far"}},  // no complete group: no list
        {u"0(1,0,4,0)", {"Near", "Far"}, {"Mag near", "Mag far"}},
        {nullptr, {"Near", "Far"}, {"Mag near", "Mag far"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? kr::toOs(c.value) : "none");
        // The framework has already run SetUp once and will run TearDown once more after the body,
        // so both must bear being repeated. The case without a value relies on this call to drop
        // the value set by the case before.
        SetUp();
        if (c.value) {
            ASSERT_EQ(kr::reg::Hive(kr::reg::Root::LocalMachine)
                          .setValue(kRootKey, u"LibraryReservation", kr::reg::Value::sz(c.value), true),
                      kr::reg::Status::Ok);
        }
        start(addressIni());
        std::vector<std::string> changers, drives, magazines, tapes;
        ASSERT_EQ(list(smsObjectChanger, 0, 10, &changers), 0u);
        ASSERT_EQ(list(smsObjectDevice, 0, 10, &drives), 0u);
        ASSERT_EQ(list(smsObjectMagazine, 0, 10, &magazines), 0u);
        ASSERT_EQ(list(smsObjectMedium, 0, 10, &tapes), 0u);
        EXPECT_EQ(changers, c.changers);
        EXPECT_EQ(magazines, c.magazines);
        // The reservation does not filter drives: this one has PORT=7, which no group names, and
        // is listed in every case.
        EXPECT_EQ(drives, std::vector<std::string>{"Drive"});
        EXPECT_TRUE(tapes.empty());  // beyond "LAST ID"
        TearDown();
    }
}

TEST_F(SdbObjects, ListsCountEverythingAndWriteWhatFits) {
    start("[IDS]\nID0=TAPE0\nID1=TAPE1\nID2=TAPE2\nID3=LAST ID\n"
          "[TAPE0]\nType=4\nID=0\n[TAPE1]\nType=4\nID=1\n[TAPE2]\nType=4\nID=2\n");
    NWSMSD_OBJECT_LIST l;
    // A list that does not fit is still a success; the caller learns of the rest by comparing
    // totalCount with responseCount, here 3 against 1.
    ASSERT_EQ(list(smsObjectMedium, 0, 1, nullptr, &l), 0u);
    EXPECT_EQ(l.totalCount, 3u);
    EXPECT_EQ(l.responseCount, 1u);
    EXPECT_EQ(records_[248], 0xEE);  // the second record is untouched
    const auto* tape = reinterpret_cast<const NWSMSD_MEDIA_INFO*>(records_.data());
    // The section holds nothing but Type and ID, so the name, unit size, media type and number
    // checked below are the device's defaults.
    EXPECT_EQ(tape->objectInfo.uniqueID, 0u);
    EXPECT_EQ(kr::toOs(tape->objectInfo.name), "Unnamed");
    EXPECT_EQ(tape->unitSize, 4096u);
    EXPECT_EQ(tape->mediaType, 9u);
    EXPECT_EQ(tape->number, 1u);
    EXPECT_EQ(tape->mediaStatus.mediaState, 0xEEEEEEEEu);  // not the device's to fill
}

// A count and a base name give the child sections: Slots=3 with SlotBase=Bay means Bay0 to Bay2,
// and the absent Bay1 is passed over. Without SlotBase the base is "Slots", as MAG0 shows. Tape=5
// names the section TAPE5, not the object whose ID is 5. DR and DR0 share ID 1: the changer's
// Devices=1 leads to DR0, while parent 1 is found through IDS and so means DR.
TEST_F(SdbObjects, ChildrenComeFromTheParentsSections) {
    // The changer has identifier 3: parent 0 means every object of a type.
    start("[IDS]\nID0=NONE\nID1=DR\nID2=MAG0\nID3=CH\nID4=LAST ID\n"
          "[CH]\nType=1\nID=3\nSlots=3\nSlotBase=Bay\nDevices=1\nDeviceBase=DR\n"
          "[Bay0]\nTape=0\n[Bay2]\nTape=5\n"
          "[DR]\nType=2\nID=1\nName=Drive\nMagazines=1\nMagazineBase=MAG\nTape=5\n"
          "[DR0]\nType=2\nID=1\nName=Drive zero\nBlkSize=8192\n"
          "[MAG0]\nType=3\nID=2\nName=Magazine\nSlots=1\n[Slots0]\nTape=0\n"
          "[TAPE0]\nType=4\nID=10\nName=First\n[TAPE5]\nType=4\nID=15\nName=Sixth\nElementNumber=7\n");
    std::vector<std::string> names;
    NWSMSD_OBJECT_LIST l;
    const struct {
        uint32_t parent, type;
        std::vector<std::string> names;
    } children[] = {
        {3, smsObjectMedium, {"First", "Sixth"}},  // the slots Bay0 and Bay2
        {3, smsObjectDevice, {"Drive zero"}},
        {1, smsObjectMedium, {"Sixth"}},  // the drive's own tape
        {1, smsObjectMagazine, {"Magazine"}},
        {2, smsObjectMedium, {"First"}},
        {2, smsObjectDevice, {}},  // nothing for this combination
        {1, smsObjectChanger, {}},
    };
    for (const auto& c : children) {
        SCOPED_TRACE(std::to_string(c.parent) + "/" + std::to_string(c.type));
        names.clear();
        ASSERT_EQ(list(c.type, c.parent, 10, &names, &l), 0u);
        EXPECT_EQ(names, c.names);
        if (!c.names.empty()) {
            EXPECT_EQ(l.totalCount, c.names.size());
            const auto* first = reinterpret_cast<const NWSMSD_OBJECT_INFO*>(records_.data());
            // No section has a ParentID, so the parent in the record is the one that was asked
            // for.
            EXPECT_EQ(first->location.parentUniqueID, c.parent);
        }
    }
    // The block size comes from DR0. Its section has no capacity, so factor 3 and value 4000 are
    // defaults.
    ASSERT_EQ(list(smsObjectDevice, 3, 1, nullptr, &l), 0u);
    const auto* drive = reinterpret_cast<const NWSMSD_DEVICE_INFO*>(records_.data());
    EXPECT_EQ(drive->unitSize, 8192u);
    EXPECT_EQ(drive->capacity.factor, 3u);
    EXPECT_EQ(drive->capacity.value, 4000u);
    ASSERT_EQ(list(smsObjectMedium, 3, 2, nullptr, &l), 0u);
    EXPECT_EQ(reinterpret_cast<const NWSMSD_MEDIA_INFO*>(records_.data() + 248)->objectInfo.location.elementNumber,
              7u);
    EXPECT_EQ(list(smsObjectMedium, 0, 10, nullptr, &l), 0u);
    EXPECT_EQ(l.totalCount, 0u);  // no IDS entry names a tape
    // An unknown parent is an error, unlike a known parent without children of the type, which
    // gives success and an empty list.
    EXPECT_EQ(list(smsObjectMedium, 500, 10), smsResultUnknownObject);
}

TEST_F(SdbObjects, ObjectInformationByType) {
    NWSMSD_MAGAZINE_INFO magazine{};
    start("[IDS]\nID0=MG\nID1=NONE\nID2=LAST ID\n[MG]\nType=3\nID=0\nName=Magazine\nSlots=6\nParentID=9\n");
    ASSERT_EQ(NWSMSDGetObjectInfo(0, 0, sizeof magazine, &magazine), 0u);
    EXPECT_EQ(magazine.objectInfo.objectType, 3u);
    EXPECT_EQ(magazine.objectInfo.location.elementType, 3u);
    // ParentID is reported as it stands in the settings, although no object 9 exists there.
    EXPECT_EQ(magazine.objectInfo.location.parentUniqueID, 9u);
    EXPECT_EQ(magazine.numberOfSlots, 6u);
    EXPECT_EQ(magazine.magazineStatus.magazineMountStatus, 1u);
    // Identifiers 1 and 2 fall on the entries NONE and LAST ID, the others lie beyond the end of
    // the list. All are refused alike, for information and for reservation.
    for (uint32_t id : {1u, 2u, 3u, 499u, 500u}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(NWSMSDGetObjectInfo(0, id, sizeof magazine, &magazine), smsResultUnknownObject);
        EXPECT_EQ(reserve(id), smsResultUnknownObject);
    }
}

TEST_F(SdbObjects, TheInterfaceListHasOneEntry) {
    start(libraryIni());
    NWSM_NAME_LIST* l = nullptr;
    ASSERT_EQ(NWSMListSDIs("*", &l), 0u);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(std::u16string(l->name), u"Media Manager 4.0 Interface");
    EXPECT_EQ(l->next, nullptr);
}

TEST_F(SdbObjects, TheConnectionWordAndItsRelease) {
    start(libraryIni());
    EXPECT_EQ(list(smsObjectChanger, 0, 10), 0u);
    // Room for no records and a null array are enough here, since the call is refused for its
    // connection word. The null status pointer is allowed too.
    NWSMSD_OBJECT_LIST l{0, 0, 0, 0, nullptr};
    EXPECT_EQ(NWSMSDListObjects(conn_ + 1, smsObjectChanger, 0, 0, 0, &l, nullptr), smsResultBadConnection);
    uint32_t connection = conn_;
    ASSERT_EQ(NWSMSDReleaseSDI(&connection), 0u);
    EXPECT_EQ(connection, 0u);
    // After the release every checking call is refused; the lock stays.
    EXPECT_EQ(list(smsObjectChanger, 0, 10), smsResultBadConnection);
    EXPECT_EQ(reserve(kTape), smsResultBadConnection);
    NWSMSD_CHANGER_INFO changer{};
    // This call does not check the connection: it is given 0 and still answers after the release.
    EXPECT_EQ(NWSMSDGetObjectInfo(0, kChanger, sizeof changer, &changer), 0u);
    start(libraryIni());
    EXPECT_EQ(list(smsObjectChanger, 0, 10), 0u);
}

// A count of N makes the Nth call fail. Each earlier call lowers it by one, and the failing call
// stores -1, which later calls leave alone. The result is the configured code with 0xFFFC in the
// upper half: 65529 is 0xFFF9 and comes back as 0xFFFCFFF9.
TEST_F(SdbObjects, InjectionCountsDownInTheSettings) {
    start(libraryIni("", "CheckErrors=1\n") +
          "[ERRORCOUNT]\nNWSMSDMediaMount=2\nNWSMSDSubjugateObject=1\nNWSMListSDIs=1\n"
          "[ERRORCODES]\nNWSMSDMediaMount=65526\nNWSMSDSubjugateObject=65529\nNWSMListSDIs=65535\n");
    EXPECT_EQ(reserve(kDrive), 0xFFFCFFF9u);  // reserve counts under its old name
    EXPECT_EQ(value(u"ERRORCOUNT", u"NWSMSDSubjugateObject"), "-1");
    ASSERT_EQ(reserve(kDrive), 0u);
    ASSERT_EQ(reserve(kTape), 0u);
    const struct {
        uint32_t result;
        // From a count of 2, the first mount passes and leaves 1, the second fails and leaves -1,
        // the third passes and changes nothing.
        const char* left;
    } mounts[] = {{0, "1"}, {smsResultEndOfMedium, "-1"}, {0, "-1"}};
    for (const auto& m : mounts) {
        uint32_t status = 0;
        EXPECT_EQ(NWSMSDMediaMount(conn_, kDrive, kTape, &status), m.result);
        EXPECT_EQ(status, m.result);
        EXPECT_EQ(value(u"ERRORCOUNT", u"NWSMSDMediaMount"), m.left);
    }
    // The interface list is handed out with the injected code.
    NWSM_NAME_LIST* l = nullptr;
    EXPECT_EQ(NWSMListSDIs("*", &l), 0xFFFCFFFFu);
    EXPECT_NE(l, nullptr);
}

TEST_F(SdbObjects, InjectionNeedsCheckErrorsOfExactlyOne) {
    start(libraryIni("", "CheckErrors=2\n") + "[ERRORCOUNT]\nNWSMSDMediaMount=1\n[ERRORCODES]\nNWSMSDMediaMount=65526\n");
    // Were injection on, the count of 1 would make this first mount fail. The count still being 1
    // afterwards shows that the call was not even counted.
    EXPECT_EQ(load(), 0u);
    EXPECT_EQ(value(u"ERRORCOUNT", u"NWSMSDMediaMount"), "1");
}

TEST_F(SdbObjects, MessagesOnlyWithPrintErrors) {
    for (bool print : {false, true}) {
        SCOPED_TRACE(print);
        SetUp();
        start(libraryIni("", print ? "PrintErrors=1\n" : ""));
        NWSMSD_CHANGER_INFO info{};
        EXPECT_EQ(NWSMSDGetObjectInfo(0, 7, sizeof info, &info), smsResultUnknownObject);
        const std::string path = kr::rootSub("log") + "/SDBRIDGE.LOG";
        EXPECT_EQ(std::filesystem::exists(path), print);
        if (print) {
            // A blank line, the date as ctime writes it, the message.
            const std::string log = krtest::readFile(path);
            // The newline at 0 is followed by the 25 characters of ctime in 1 to 25: the space
            // after the weekday is at 4, the closing newline at 25, and the message starts at 26.
            ASSERT_GE(log.size(), 26u);
            EXPECT_EQ(log[0], '\n');
            EXPECT_EQ(log[4], ' ');
            EXPECT_EQ(log[25], '\n');
            EXPECT_EQ(log.substr(26), "DUREDER: No object info for object = 0x7 \n");
        }
        TearDown();
    }
}

TEST_F(SdbObjects, MovesAndAlertsNeedReservedObjects) {
    start(libraryIni("", "ChangerTapeAlertHighDword=1\nChangerTapeAlertLowDword=2\nDriveTapeAlertLowDword=-1\n"));
    // Both start at 9 so that the zeros below prove that a refused call clears its outputs.
    uint64_t changer = 9, drive = 9;
    EXPECT_EQ(NWSMSDTapeAlertsGet(conn_, kChanger, &changer, kDrive, &drive), smsResultChangerNotReserved);
    EXPECT_EQ(changer, 0u);
    EXPECT_EQ(drive, 0u);
    ASSERT_EQ(reserve(kChanger), 0u);
    // The changer is checked before the drive, so the result changes once the changer is reserved.
    EXPECT_EQ(NWSMSDTapeAlertsGet(conn_, kChanger, &changer, kDrive, &drive), smsResultFirstNotReserved);
    ASSERT_EQ(reserve(kDrive), 0u);
    EXPECT_EQ(NWSMSDTapeAlertsGet(conn_, kChanger, &changer, kDrive, &drive), 0u);
    // The high dword 1 and the low dword 2 are joined to 0x100000002. For the drive, a low dword
    // of -1 fills the low 32 bits only and is not sign-extended into the high half.
    EXPECT_EQ(changer, 0x100000002u);
    EXPECT_EQ(drive, 0xFFFFFFFFu);

    NWSMSD_OBJECT_LOCATION to{kChanger, 1, 2, 1};
    uint32_t status = 0;
    EXPECT_EQ(NWSMSDMoveObject(conn_, kTape, 2, &to, &status), smsResultNotMounted);
    EXPECT_EQ(status, smsResultNotMounted);
    ASSERT_EQ(reserve(kTape), 0u);
    // Reserving the tape is enough for a move; it is not mounted here, whatever the name of the
    // earlier result suggests.
    EXPECT_EQ(NWSMSDMoveObject(conn_, kTape, 2, &to, &status), 0u);
    EXPECT_EQ(status, 0u);
}

}  // namespace
