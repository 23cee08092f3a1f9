// Test support for the storage device: a fresh installation root with a
// DUREDER.INI per test, a connection, and the sleep hook recorded.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/profile/krprofile.h"
#include "platform/root/krroot.h"
#include "platform/sms/krsms.h"
#include "platform/text/krtext.h"
#include "sdbridge/sdbridge.h"
#include "service/ms/fid/msfid.h"
#include "tests/support/scratch.h"

namespace sdbtest {

// Gives each storage device test a private installation root, a settings file and a connection,
// then drives the device through small wrappers that hand its return code back to the test. A test
// writes its settings and connects first, because the wrappers pass on the connection word
// obtained there. Reserving expects handles equal to object ids, which lets later calls use the id
// constants directly as handles. The free functions build settings and data patterns and decode
// blocks read back. Requested sleeps go into one process-wide list, emptied before each test.
inline std::vector<uint32_t>& sleeps() {
    static std::vector<uint32_t> asked;
    return asked;
}

// A library with changer 0 (two slots SLOT0, SLOT1), drive 1 and tape 2
// (TAPE0 in SLOT0, image "tape0.img"); `tape` and `init` add keys to the
// sections TAPE0 (before its own, so they win) and INIT.
inline std::string libraryIni(const std::string& tape = "", const std::string& init = "") {
    // Text passed in `tape` must end with a newline, since "Type=4" follows it directly: "X=1"
    // alone would become the line "X=1Type=4". `init` is followed by a newline here and needs
    // none.
    return "[INIT]\n" + init +
           "\n[IDS]\nID0=CHANGER\nID1=DRIVE0\nID2=TAPE0\nID3=LAST ID\n"
           "[CHANGER]\nType=1\nID=0\nName=Library\nDevices=1\nDeviceBase=DRIVE\nSlots=2\nSlotBase=SLOT\n"
           "[DRIVE0]\nType=2\nID=1\nParentID=0\nName=Drive\nElementNumber=1\n"
           "[SLOT0]\nTape=0\n"
           "[TAPE0]\n" +
           tape + "Type=4\nID=2\nParentID=0\nName=Tape\nFileName=tape0.img\n";
}

class SdbTest : public ::testing::Test {
protected:
    // These match the ID keys that libraryIni writes, so a changed id must be changed in both
    // places.
    static constexpr uint32_t kChanger = 0, kDrive = 1, kTape = 2;
    static constexpr const char16_t* kRootKey = u"Software\\Korrind Systems\\Quillbank\\2.0";

    // The root is set before the library is reset, and both happen before a test can connect, so
    // that device state left by an earlier test in the same process does not meet the new root.
    void SetUp() override {
        root_ = krtest::freshDir("sdb");
        setenv("KR_ROOT", root_.c_str(), 1);
        kr::rootSet(root_);
        sdbLibraryReset();
        sleeps().clear();
        // The hook only records the seconds asked for, so a test can check the waits without
        // spending the time.
        sdbSleepHookSet([](uint32_t seconds) { sleeps().push_back(seconds); });
    }
    // Writes the settings and connects: the device reads some settings
    // once, at its first call.
    void start(const std::string& content) {
        ini(content);
        connect();
    }
    // ASSERT_EQ leaves only this function when it fails; the calling test continues unless it
    // checks for a fatal failure itself.
    void connect() {
        ASSERT_EQ(NWSMSDConnectToSDI(u"Media Manager 4.0 Interface", &conn_, kRootKey), 0u);
        ASSERT_EQ(conn_, smsConnectionWord);
    }
    void TearDown() override {
        sdbLibraryReset();
        sdbSleepHookSet(nullptr);
    }

    void ini(const std::string& content) { krtest::writeFile(iniPath(), content); }
    std::string iniPath() const { return kr::rootSub("etc") + "/DUREDER.INI"; }
    // Reads the settings file back through the profile code. The default is an empty string, so a
    // missing key and an empty one give the same result.
    std::string value(const char16_t* section, const char16_t* key) const {
        char16_t buffer[256];
        kr::profile::getString(section, key, u"", buffer, 256, iniPath());
        return kr::toOs(buffer);
    }
    std::string tapePath(const std::string& name = "tape0.img") const { return kr::rootSub("tapes") + "/" + name; }

    uint32_t reserve(uint32_t id) {
        NWSMSD_OBJECT_INFO info{};
        info.uniqueID = id;
        // The outputs start at 0xFFFFFFFF so that a successful call which forgets to set them
        // fails the expectations below. The other wrappers prepare `status` the same way.
        uint32_t handle = 0xFFFFFFFF, status = 0xFFFFFFFF;
        const uint32_t rc = NWSMSDReserveObject(conn_, &info, &handle, &status);
        EXPECT_EQ(rc, status);
        if (rc == 0) {
            EXPECT_EQ(handle, id);
        }
        return rc;
    }
    // Reserves the drive and the tape and mounts the tape.
    uint32_t load() {
        // The tape is not tried when the drive fails, and the device's own code is replaced by
        // 0xFFFFFFFF. Nothing reserved so far is given back.
        if (reserve(kDrive) || reserve(kTape)) return 0xFFFFFFFF;
        uint32_t status = 0xFFFFFFFF;
        const uint32_t rc = NWSMSDMediaMount(conn_, kDrive, kTape, &status);
        EXPECT_EQ(rc, status);
        return rc;
    }
    uint32_t position(uint32_t mode, int32_t sectorOrMark = 0) {
        // A negative count travels as its two's complement: -1 becomes 0xFFFFFFFF.
        NWSMSD_MEDIA_POSITION p{static_cast<uint32_t>(sectorOrMark), 0};
        uint32_t status = 0xFFFFFFFF;
        const uint32_t rc = NWSMSDMediaPosition(conn_, kTape, &p, mode, &status);
        EXPECT_EQ(rc, status);
        // Stored even when the call fails, so last_ means something only after a return of 0.
        last_ = p.sectorOrMark;
        return rc;
    }
    // The current block (mode 1).
    uint32_t block() {
        EXPECT_EQ(position(smsPositionRead), 0u);
        return last_;
    }
    // The end of data in blocks (mode 18, then mode 1).
    uint32_t endOfData() {
        // This moves the tape: the caller's former position is lost afterwards.
        EXPECT_EQ(position(smsPositionEndOfData), 0u);
        return block();
    }
    // Raw transfers of `bytes` at the position.
    uint32_t writeRaw(std::vector<uint8_t> data, bool mark = false) {
        // The buffer is a copy because the control block takes a non-const pointer. Its length
        // goes into the allocated size, while the data size stays 0.
        NWSMSD_CONTROL_BLOCK c{};
        c.transferBuffer = data.data();
        c.transferBufferSizeAllocated = static_cast<uint32_t>(data.size());
        c.handle = kTape;
        const uint32_t rc = NWSMSDWriteRawData(conn_, mark ? 1 : 0, &c);
        EXPECT_EQ(rc, c.completionStatus);
        return rc;
    }
    uint32_t readRaw(uint32_t bytes, std::vector<uint8_t>& out) {
        out.assign(bytes, 0);
        NWSMSD_CONTROL_BLOCK c{};
        c.transferBuffer = out.data();
        c.transferBufferSizeAllocated = bytes;
        c.handle = kTape;
        const uint32_t rc = NWSMSDReadRawData(conn_, &c);
        EXPECT_EQ(rc, c.completionStatus);
        EXPECT_EQ(c.transferBufferState, smsTransferDone);
        // Cuts the result to the count the device reports: asking for 8192 bytes and getting 4096
        // leaves 4096 in `out`.
        out.resize(c.transferBufferSizeData);
        return rc;
    }
    uint32_t dismount() {
        uint32_t status = 0xFFFFFFFF;
        const uint32_t rc = NWSMSDMediaDismount(conn_, kTape, &status);
        EXPECT_EQ(rc, status);
        return rc;
    }

    // The label fields media services put into a header buffer.
    static std::vector<uint8_t> labelFields(std::u16string_view name, uint32_t number = 7) {
        NWSM_MEDIA_INFO info{};
        // A fixed time stamp keeps the label bytes identical from run to run, so they can be
        // compared.
        info.timeStamp = {0x1000, 2001, 2, 3, 4, 5, 6, 0, 0, 0, 0};
        info.setTimeStamp = info.timeStamp;
        // Copies no terminator; the zeroed structure supplies it, provided the name is shorter
        // than the label array.
        std::memcpy(info.label, name.data(), name.size() * sizeof(char16_t));
        info.number = number;
        std::vector<uint8_t> out(512);
        uint8_t* p = out.data();
        uint32_t room = 512;
        uint16_t total = 0;
        EXPECT_EQ(_msfidMediaHeaderSetInfo(&info, &p, &room, &total), 0u);
        // The call may move `p` and `room`, so the length comes from `total` and the bytes from
        // the start of the vector.
        out.resize(total);
        return out;
    }
    uint32_t label(std::vector<uint8_t> fields) {
        NWSMSD_HEADER_BUFFER h{static_cast<uint32_t>(fields.size()), static_cast<uint32_t>(fields.size()), 0,
                               fields.data()};
        uint32_t status = 0xFFFFFFFF;
        const uint32_t rc = NWSMSDMediaLabel(conn_, kTape, &h, &status);
        EXPECT_EQ(rc, status);
        return rc;
    }
    // The label bytes the device hands out (after a remount when asked).
    std::vector<uint8_t> header(bool remount, uint32_t room = 4096 + 16) {
        std::vector<uint8_t> out(room);
        NWSMSD_HEADER_BUFFER h{room, 0, 0, out.data()};
        uint32_t status = 0xFFFFFFFF;
        EXPECT_EQ(NWSMSDMediaHeaderReturn(conn_, kTape, remount ? 1 : 0, &h, &status), 0u);
        EXPECT_EQ(status, 0u);
        out.resize(h.headerSize);
        return out;
    }

    // A write session as the tape write engine makes it: the session
    // fields, `buffers` transfer buffers of 4 blocks of 4096 bytes (the last
    // one final, each filled with its sequence number after the header,
    // with the application area filled in), the trailer block, the close.
    static NWSM_SESSION_INFO sessionInfo() {
        NWSM_SESSION_INFO info{};
        const auto set = [](char16_t* field, std::u16string_view text) {
            std::memcpy(field, text.data(), text.size() * sizeof(char16_t));
        };
        set(info.description, u"CACHEFILES");
        set(info.softwareName, u"KR");
        set(info.softwareType, u"ISSERVER");
        set(info.softwareVersion, u"1.0");
        set(info.sourceName, u"ISVOL");
        set(info.sourceType, u"TSA");
        set(info.sourceVersion, u"3.0");
        return info;
    }
    static constexpr uint32_t kBufferSize = 16384;
    // Returns the first failing code from opening or writing, leaving the session unclosed in that
    // case; otherwise the code of the close. `dataOffset`, when given, receives the offset chosen
    // at opening.
    uint32_t session(uint32_t buffers, uint32_t* dataOffset = nullptr) {
        const NWSM_SESSION_INFO info = sessionInfo();
        std::vector<uint8_t> fields(632);
        uint32_t length = 0;
        EXPECT_EQ(_msfidSessionHeaderSetInfo(&info, fields.data(), 632, &length), 0u);
        NWSMSD_HEADER_BUFFER h{4096, length, 0, fields.data()};
        // The 12 is the size of `app` below and must change with it. The two zeros are filled in
        // by the open call.
        NWSMSD_TRANSFER_BUF_INFO t{4096, kBufferSize, 12, 0, 0};
        uint64_t handle = 0;
        uint32_t status = 0xFFFFFFFF;
        if (uint32_t rc = NWSMSDSessionOpenForWriting(conn_, kTape, &h, &t, &handle, &status)) return rc;
        EXPECT_NE(handle, 0u);
        EXPECT_NE(t.applicationAreaOffset, 0u);
        if (dataOffset) *dataOffset = t.transferBufferDataOffset;
        for (uint32_t seq = 1; seq <= buffers; ++seq) {
            std::vector<uint8_t> buffer(kBufferSize, static_cast<uint8_t>(seq));
            const uint8_t app[12] = {0xC0, 0x0D, 0x52, static_cast<uint8_t>(100 + seq), 0, 0, 0,
                                     0xC0, 0x0D, 0x41, 0x34, 0x12};
            std::memcpy(buffer.data() + t.applicationAreaOffset, app, sizeof app);
            NWSMSD_CONTROL_BLOCK c{};
            c.transferBuffer = buffer.data();
            c.transferBufferSizeAllocated = kBufferSize;
            // Each buffer carries a different amount: 15384 bytes for the first, 14384 for the
            // second. `buffers` may be at most 16, because 1000 * 17 exceeds 16384 and the
            // unsigned result would wrap.
            c.transferBufferSizeData = kBufferSize - 1000 * seq;
            c.transferBufferSequence = seq;
            // With three buffers, 1 and 2 are plain data and 3 is final. With none, the loop is
            // skipped and only the trailer is written.
            c.finalTransferBuffer = seq == buffers;
            c.sessionDataType = seq == buffers ? smsSessionFinalData : smsSessionData;
            c.handle = handle;
            if (uint32_t rc = NWSMSDSessionWriteData(conn_, &c)) return rc;
            EXPECT_EQ(c.transferBufferState, smsTransferDone);
        }
        std::vector<uint8_t> trailer(4096);
        uint8_t* p = trailer.data();
        uint32_t room = 4096, fieldsLength = 0;
        uint8_t* lengthAt = nullptr;
        EXPECT_EQ(msfidSectionOpen(msfidSessionTrailer, &p, &room, &lengthAt), 0u);
        EXPECT_EQ(_msfidSessionHeaderSetInfo(&info, p, room, &fieldsLength), 0u);
        // The field writer gets `p` by value, unlike the section calls, so the position is
        // advanced by hand. This must precede msfidSectionLength, which measures up to `p`.
        p += fieldsLength;
        room -= fieldsLength;
        EXPECT_EQ(msfidSectionLength(lengthAt, p), 0u);
        EXPECT_EQ(msfidSectionClose(msfidSessionTrailer, &p, &room), 0u);
        // Fills the rest so that the trailer is a whole 4096-byte block.
        EXPECT_EQ(msfidFillPut(p, room), 0u);
        NWSMSD_CONTROL_BLOCK c{};
        c.transferBuffer = trailer.data();
        c.transferBufferSizeAllocated = c.transferBufferSizeData = 4096;
        c.sessionDataType = smsSessionRaw;
        c.handle = handle;
        if (uint32_t rc = NWSMSDSessionWriteData(conn_, &c)) return rc;
        const uint32_t rc = NWSMSDSessionClose(conn_, &handle, &status);
        EXPECT_EQ(rc, status);
        EXPECT_EQ(handle, 0u);
        return rc;
    }

    std::string root_;
    uint32_t conn_ = 0;
    uint32_t last_ = 0;
};

// The data of `fid` inside the first section `section` of a block (empty
// when it is not there).
inline std::vector<uint8_t> fieldOf(const uint8_t* block, uint32_t length, uint32_t section, uint32_t fid) {
    bool inSection = false;
    SMDF_FIELD_DATA field;
    while (length > 1 && _msfidFieldGetNext(block, length, &field) == 0) {
        if (field.fid == section) {
            // The section's fid appearing a second time ends the search, so a matching field after
            // it is not returned. For fields S, X, S, Y, a search for Y in S gives nothing.
            if (inSection) break;
            inSection = true;
        } else if (inSection && field.fid == fid) {
            // A field present without data also gives an empty vector, so callers cannot tell it
            // from an absent one.
            return field.data ? std::vector<uint8_t>(field.data, field.data + field.dataSize) : std::vector<uint8_t>{};
        }
        block += field.bytesTransfered;
        length -= field.bytesTransfered;
    }
    return {};
}

inline uint64_t le(const std::vector<uint8_t>& bytes) {
    uint64_t v = 0;
    // Lowest byte first: {0x34, 0x12} gives 0x1234. No bytes give 0, and those past the eighth are
    // ignored. Widening before the shift keeps shifts of up to 56 bits defined.
    for (std::size_t i = 0; i < bytes.size() && i < 8; ++i) v |= uint64_t(bytes[i]) << (8 * i);
    return v;
}

inline bool isFileMark(const uint8_t* block) {
    const std::u16string_view text = u"File Mark Block";
    // Running to `<=` includes the terminating zero, so longer text with the same beginning is
    // refused. The block must hold at least 32 bytes: 15 characters and the zero, two bytes each,
    // low byte first.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        const char16_t c = i < text.size() ? text[i] : 0;
        if (block[2 * i] != (c & 0xFF) || block[2 * i + 1] != (c >> 8)) return false;
    }
    return true;
}

// `blocks` blocks of `blockSize` bytes, block i filled with the byte i + 1.
inline std::vector<uint8_t> pattern(uint32_t blocks, uint32_t blockSize) {
    // Widened before multiplying so that large sizes do not wrap at 32 bits. pattern(2, 4) gives 1
    // 1 1 1 2 2 2 2; the fill byte wraps, so block 255 holds 0.
    std::vector<uint8_t> out(uint64_t(blocks) * blockSize);
    for (uint32_t i = 0; i < blocks; ++i)
        std::fill(out.begin() + uint64_t(i) * blockSize, out.begin() + uint64_t(i + 1) * blockSize,
                  static_cast<uint8_t>(i + 1));
    return out;
}

}  // namespace sdbtest
