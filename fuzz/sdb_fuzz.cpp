// Fuzz target for tape blocks, which are outside input: arbitrary bytes
// are block 0 of a tape that the storage device mounts and hands out as
// its label, and a buffer the field codec walks. Every call must end with
// a defined code; any crash, hang or sanitizer report is a fault.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/root/krroot.h"
#include "platform/sms/krsms.h"
#include "sdbridge/sdbridge.h"
#include "service/ms/fid/msfid.h"

namespace {

// A writable array, because mkdtemp replaces the X's in place; paths built from it are right only
// after LLVMFuzzerInitialize has run.
char root[] = "/tmp/kr-sdb-fuzz-XXXXXX";
// Must equal BlkSize in the DUREDER.INI text below, which spells the number out.
constexpr uint32_t kBlock = 4096;

void writeFile(const std::string& path, const std::string& bytes) {
    // Truncation drops the previous input's bytes, and the stream closes on return, so the file is
    // complete before the device calls.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "sdb_fuzz: %s\n", what);
    // The abort is what makes the fuzzer record a broken rule as a crash and keep the input.
    std::abort();
}

void codec(const uint8_t* data, uint32_t size) {
    uint8_t room[8][256];
    NWSM_GET_FIELDS_TABLE table[] = {
        {msfidLabelTimeStamp, room[0], 16, 0}, {msfidLabelText, room[1], 128, 0}, {msfidBlockSize, room[2], 4, 0},
        {msfidLength, room[3], 4, 0},          {msfidDescription, room[4], 80, 0}, {msfidAppBlockNumber, room[5], 4, 0},
        {msfidTableEnd, nullptr, 0, 0},
    };
    for (uint32_t section : {msfidMediaLabel, msfidSessionHeader, msfidTransferBuffer}) {
        // The call moves both through their pointers, so each section starts again from the whole
        // input.
        const uint8_t* p = data;
        uint32_t left = size;
        const uint32_t rc = _msfidFieldsGet(section, table, &p, &left);
        check(rc == 0 || rc == msfidResultOverrun, "_msfidFieldsGet gave an undefined code");
        // Position and remainder must move together, even on an overrun: after 30 of 100 bytes, p
        // is data + 30 and left is 70.
        check(p >= data && p + left == data + size, "_msfidFieldsGet lost its place");
    }
    NWSM_MEDIA_INFO info;
    _msfidMediaHeaderGetInfo(data, size, &info);
    // The record call takes a pointer to non-const bytes, and the fuzzer's own input must not be
    // changed.
    std::vector<uint8_t> copy(data, data + size);
    uint8_t* p = copy.data();
    uint32_t left = size;
    NWSM_RECORD_HEADER_INFO header;
    // Compared with size, not left, since the call may have lowered left.
    if (_msfidRecordInfoGet(&p, &left, &header) == 0) check(header.headerSize <= size, "record header too long");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!mkdtemp(root)) {
        std::perror("sdb_fuzz: mkdtemp");
        std::abort();
    }
    setenv("KR_ROOT", root, 1);
    kr::rootSet(root);
    std::filesystem::create_directories(std::string(root) + "/etc");
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    codec(data, static_cast<uint32_t>(size));

    // Block 0 of a tape whose recorded data end after one block.
    std::string block(reinterpret_cast<const char*>(data), std::min<size_t>(size, kBlock));
    // A 100-byte input gets 3996 zero bytes after it; one of 5000 bytes was already cut to 4096.
    block.resize(kBlock, '\0');
    // One process runs many inputs, so this comes before the files are rewritten and a new
    // connection is made.
    sdbLibraryReset();
    writeFile(std::string(root) + "/etc/DUREDER.INI",
              "[IDS]\nID0=DRIVE\nID1=TAPE0\nID2=LAST ID\n[DRIVE]\nType=2\nID=0\n"
              "[TAPE0]\nType=4\nID=1\nFileName=fuzz.img\nBlkSize=4096\nBytesWritten=4\n");
    std::filesystem::create_directories(std::string(root) + "/tapes");
    writeFile(std::string(root) + "/tapes/fuzz.img", block);
    uint32_t connection = 0, handle = 0;
    check(NWSMSDConnectToSDI(nullptr, &connection, nullptr) == 0, "connect");
    NWSMSD_OBJECT_INFO object{};
    // Ids 0 and 1 are the DRIVE and TAPE0 entries of the INI; both are reserved before the mount
    // that pairs them.
    for (uint32_t id : {0u, 1u}) {
        object.uniqueID = id;
        check(NWSMSDReserveObject(connection, &object, &handle, nullptr) == 0, "reserve");
    }
    check(NWSMSDMediaMount(connection, 0, 1, nullptr) == 0, "a readable image mounts");
    // Sixteen bytes more than a block, so the size check below allows up to 4112.
    std::vector<uint8_t> label(kBlock + 16);
    NWSMSD_HEADER_BUFFER header{static_cast<uint32_t>(label.size()), 0, 0, label.data()};
    check(NWSMSDMediaHeaderReturn(connection, 1, 0, &header, nullptr) == 0, "header return");
    check(header.headerSize <= label.size(), "header larger than the buffer");
    NWSMSD_MEDIA_POSITION position{};
    check(NWSMSDMediaPosition(connection, 1, &position, smsPositionEndOfData, nullptr) == 0, "seek to the end");
    return 0;
}
