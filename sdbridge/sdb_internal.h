// What the parts of sdbridge share: the library state under its one lock,
// the settings file, error injection and messages, the medium contexts and
// the block primitives of a tape image.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sms/krsms.h"

namespace sdb {

inline constexpr uint32_t kObjects = 500;         // identifiers 0 .. 499
inline constexpr uint32_t kMinBlockSize = 1024;   // BytesWritten counts whole KB
inline constexpr uint32_t kMaxBlockSize = 65536;  // a fill section's count is 16-bit

// An open write session: the session handle names it.
struct Session {
    uint64_t handle = 0;
    uint32_t sectorSize = 0;
    uint32_t maxTransferBufferSize = 0;
    uint32_t applicationAreaSize = 0;
    uint32_t applicationAreaOffset = 0;
    std::vector<uint8_t> header;  // the transfer-buffer header template
    // Data offsets, inside the template, of the fields set per buffer.
    uint32_t atSize = 0, atUnused = 0, atSequence = 0, atFinal = 0, atSector = 0;
};

// One mounted tape. Its fields other than `session` belong to the one
// caller that uses the medium; the list and `session` change under the lock.
struct Medium {
    ~Medium();
    uint32_t id = 0;
    uint32_t drive = 0;
    std::u16string section;  // the tape section in DUREDER.INI
    int fd = -1;
    bool bitBucket = false;  // blocks are not written, positions still advance
    bool readOnly = false;   // write-protected: the image has no write permission bits
    uint32_t blockSize = 0;
    uint64_t position = 0;   // byte offset of the next block
    uint64_t tapeLength = 0; // bytes
    uint64_t endOfData = 0;  // bytes
    // The label as read at the last mount.
    std::vector<uint8_t> block0;
    uint32_t headerLength = 0;
    std::array<uint8_t, 16> labelTime{};
    std::array<uint8_t, 16> setTime{};
    std::u16string name;
    uint32_t number = 0;
    std::array<uint8_t, 8> revision{};
    uint16_t kind = 0;  // 0 no label, 1 unreadable label, 8 labelled
    bool sessionOpen = false;
    std::unique_ptr<Session> session;
};

struct Slot {
    bool reserved = false;
    std::u16string section;
};

struct Tuple {
    uint32_t port, bus, scsiId, lun;
    bool operator==(const Tuple&) const = default;
};

struct Library {
    std::mutex lock;
    std::array<Slot, kObjects> table;
    std::vector<std::shared_ptr<Medium>> media;  // newest first
    std::vector<Tuple> reservations;
    bool released = false;
    uint64_t nextSession = 1;
    // Chosen at the first settings access; the path is set before
    // settingsChosen and then stays until a reset.
    std::atomic<bool> settingsChosen{false};
    std::string settingsPath;
    std::string tapeDir;
    bool bitBucket = false;
    // Read once, at the first call.
    bool flagsRead = false;
    bool checkErrors = false;
    bool printErrors = false;
};

Library& lib();

// ---- settings (sdb_settings.cpp) ---------------------------------------

std::u16string text(uint32_t number);
int32_t iniInt(std::u16string_view section, std::u16string_view key, int32_t defaultValue);
std::u16string iniString(std::u16string_view section, std::u16string_view key,
                         std::u16string_view defaultValue = u"", uint32_t units = 256);
bool iniWrite(std::u16string_view section, std::u16string_view key, std::u16string_view value);
// A count from the settings as a loop bound (negative: 0).
uint32_t iniCount(std::u16string_view section, std::u16string_view key);
std::string tapeDir();
bool bitBucket();

// The section of an identifier in [IDS]; none for "LAST ID", "NONE", a
// missing key or an identifier outside 0 .. 499.
std::optional<std::u16string> sectionOf(uint32_t id);
bool isLastId(std::u16string_view name);

// Runs error injection under `name`; 0 or the injected code.
uint32_t inject(const char16_t* name);
// The start of every function that checks the connection: injection,
// then the connection word.
uint32_t enter(const char16_t* name, uint32_t connection);
// One "DUREDER: " message with one number, to the console and the log,
// when PrintErrors is on.
void report(const char* format, uint32_t value);
// Sleeps `key` seconds of [INIT] when UseDelays is on.
void delay(const char16_t* key, int32_t defaultSeconds);
void sleepSeconds(uint32_t seconds);

inline uint32_t done(uint32_t* status, uint32_t result) {
    if (status) *status = result;
    return result;
}

// ---- media (sdb_tape.cpp) ------------------------------------------------

// 0 for a reserved object; smsResultUnknownObject for an identifier
// outside 0 .. 499; `notReserved` otherwise.
uint32_t reservedOrCode(uint32_t id, uint32_t notReserved);
// The mounted medium of a reserved identifier, or none.
std::shared_ptr<Medium> mounted(uint32_t id);
// The reserved, mounted medium or the code that refuses it.
uint32_t mountedOrCode(uint32_t id, std::shared_ptr<Medium>& medium);
// Unlinks the medium's context (with the lock held by the caller).
std::shared_ptr<Medium> unlinkLocked(uint32_t id);
// Saves BytesWritten and Name and closes the image: dismount without delay.
uint32_t closeMedium(Medium& medium);
uint32_t mountMedium(uint32_t drive, uint32_t id);

uint32_t readBlock(Medium& medium, uint8_t* buffer);
uint32_t writeBlock(Medium& medium, const uint8_t* buffer);
// A file mark, then the data made durable and BytesWritten saved.
uint32_t writeMark(Medium& medium);
// Syncs the image and saves BytesWritten (whole KB, rounded up).
uint32_t saveEndOfData(Medium& medium);

// ---- blocks of the tape format (sdb_session.cpp) -------------------------

// Checks the label fields of the header and builds the label block
// (revision, block size, kind 8, the header bytes); failures are reported.
uint32_t labelBlockBuild(const Medium& medium, const NWSMSD_HEADER_BUFFER& header,
                         std::vector<uint8_t>& block);

}  // namespace sdb
