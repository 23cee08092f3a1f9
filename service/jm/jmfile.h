// The journal file format: one codec for every writer and reader of
// journal files (the journal manager, the transfers, the journal play and
// the journal writer in driver/, which links this library).
//
// A journal is a sequence of entries from offset 0, little-endian. Each
// entry starts on a multiple of 8 with a 16-byte header {Size, Type,
// NextEntry}; the next entry starts at the entry's offset plus Size
// rounded up to 8. The first entry is the 568-byte header entry; the
// header's WritePosition (file offset 564) is the first free byte, moved
// on after every entry. A finished journal ends with the 40-byte trailer.
//
// Placement: in a dynamic journal no entry crosses an 8 KiB boundary (the
// rest of a block, when at least 8 bytes, is filled with a skip entry
// {Size, Type 1}); a synchronization journal is written back to back.
// Closing: when WritePosition mod 8192 is above 8152 a skip entry fills
// the block first, so the trailer never crosses a block either.
//
// Every reader goes through jmEntryReader, which checks each entry's
// Size, type and record fields against the bytes it was given before it
// hands the entry on: a malformed entry is refused with
// jmErrorBadEntry (0x90281D08, UINT32 = the type, FileName), a header of
// another version with jmErrorVersion (0x90271930).
//
// Times in headers and entries are the 64-bit millisecond clock of
// pidt64BitTimeGet (tick count, wrap count in the high word); the header's
// CreateDateTime is seconds since 1970.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/krtypes.h"
#include "service/tm/tmid.h"

enum jmEntryType : uint32_t {
    jmEntryTypeSkip = 1,
    jmEntryTypeHeader = 2,
    jmEntryTypeDynamicOpenFileTable = 3,
    jmEntryTypeNTDynamic = 4,
    jmEntryTypeTrailer = 5,
    jmEntryTypeNTSync = 6,
    jmEntryTypeTransactionMarker = 7,
    jmEntryTypeReprotectRequest = 8,
    jmEntryTypeSyncComplete = 9,
    jmEntryTypeDeleteRequest = 10,
};

inline constexpr uint32_t jmJournalVersion = 7;
inline constexpr uint32_t jmEntryHeaderSize = 16;
inline constexpr uint32_t jmHeaderEntrySize = 568;
inline constexpr uint32_t jmTrailerEntrySize = 40;
inline constexpr uint32_t jmSkipEntryMinimum = 8;
inline constexpr uint32_t jmBlockSize = 8192;
inline constexpr uint32_t jmWindowSize = 256 * 1024;
inline constexpr uint32_t jmEntryMaximum = 65536;
inline constexpr uint32_t jmWritePositionOffset = 564;
inline constexpr uint32_t jmFileNameCharacters = 260;
inline constexpr uint32_t jmTrailerSignature = 0xFFFFFFFF;
inline constexpr uint32_t jmSyncJournalFirst = 0x80000000;
inline constexpr uint32_t jmOSVersionDefault = 1381;  // what the driver writes; no reader uses it

inline constexpr uint32_t jmErrorBadEntry = 0x90281D08;
inline constexpr uint32_t jmErrorEntryTooLarge = 0x90281D2D;
inline constexpr uint32_t jmErrorVersion = 0x90271930;

// The entry header (the driver's KR_JNL_DATA_RECORD).
struct jmJournalEntryHeader {
    uint32_t Size;
    uint32_t Type;
    uint64_t NextEntry;  // zero in every file; a reader's own link in its copy
};

// The header entry's data (the driver's KR_JNL_FILE_HEADER).
struct jmJournalHeader {
    uint32_t Version;
    uint32_t OSVersion;
    uint32_t MagicNumber;  // the local journal number; 552 once the driver took the file
    char16_t FileName[jmFileNameCharacters];
    uint32_t CreateDateTime;
    uint64_t StartTime;
    uint32_t OpenFileTableEntries;
    uint32_t WritePosition;
};

// The trailer's data (the driver's KR_JNL_FILE_TRAILER).
struct jmJournalTrailer {
    uint32_t Signature;
    uint32_t MagicNumber;  // the journal number of the journal identity
    uint8_t LastJournal;
    uint8_t Reserved[7];
    uint64_t StopTime;
};

// A journal's identity across servers.
struct __jmJournalID {
    KRtmTaskIDStruct Task;
    uint32_t JournalNumber;  // dynamic from 1, synchronization from 0x80000000
};
static_assert(sizeof(__jmJournalID) == 24);

// --- The driver's records, decoded ------------------------------------
struct KR_JNL_OFT_ENTRY {  // type 3
    uint64_t FOFTTime;
    uint32_t FileID;
    uint32_t RefCount;
    uint32_t OpenWriteCount;
    uint8_t DeletePending;
    uint8_t IsDirectory;
    uint8_t DeleteOnClose;
    uint32_t FileNameLength;  // bytes with the terminator
};
struct KR_JNL_DATA_AREA {  // type 4, at entry offset 16
    uint32_t FileID;
    uint64_t Time;
    uint8_t MajorFunction;
    uint8_t MinorFunction;
    uint32_t Debug[2];
    uint32_t ContextArg;
    uint32_t Parameters[4];
};
// What a dynamic entry's ContextArg carries. A write's holds the IRP flags
// (paging I/O among them) and the continued bit; a cleanup's and a
// rename's low byte is the mark, and a cleanup's bits 29 and 30 say more.
inline constexpr uint32_t jmContextMarked = 0xFF;             // cleanup: deleted by the source; rename: into the policy
inline constexpr uint32_t jmContextPagingIO = 0x2 | 0x40;     // write: paging or synchronous paging I/O
inline constexpr uint32_t jmContextResent = 0x08000000;       // rename: the new name's object follows it (preprocessing)
inline constexpr uint32_t jmContextScanned = 0x10000000;      // rename: both folders scanned before it (preprocessing)
inline constexpr uint32_t jmContextLastOpen = 0x20000000;     // cleanup: the file's last open
inline constexpr uint32_t jmContextNamed = 0x40000000;        // cleanup: close times with the name follow
inline constexpr uint32_t jmContextContinued = 0x80000000u;   // write: a further chunk of the same write follows
struct KR_CREATE_DATA_DESCRIPTION {  // a create's data, at entry offset 64
    uint32_t IgnoreCase;
    int64_t AllocationSize;
    uint32_t DesiredAccess;
    uint32_t SecLength, SecOffset;
    uint32_t QosLength, QosOffset;
    uint32_t EaLength, EaOffset;
    uint32_t NameLength, NameOffset;  // offsets from the description's start
};
struct KR_JNL_TIME {  // types 7 and 9: KR_JNL_TMARKER, KR_JNL_SYNCDONE
    uint64_t Time;
};
struct KR_JNL_REQUEST {  // types 8 and 10
    uint64_t RequestTime;
    uint32_t FileNameLength;  // bytes with the terminator
};

inline constexpr uint32_t jmDataAreaSize = 48;
inline constexpr uint32_t jmDynamicDataOffset = 64;
inline constexpr uint32_t jmCreateDescriptionSize = 56;
inline constexpr uint32_t jmOFTNameOffset = 44;
inline constexpr uint32_t jmRequestNameOffset = 28;
inline constexpr uint8_t jmMajorCreate = 0, jmMajorWrite = 4, jmMajorSetInformation = 6, jmMajorFsControl = 13,
                         jmMajorRenameMarker = 254, jmMajorCloseTimes = 255;

// --- Names ------------------------------------------------------------
// "<root>Outbound\Journal" + the number in lower-case hexadecimal.
std::u16string jmOutboundFileName(std::u16string_view journalRoot, uint32_t number);
// "<root>Inbound\" + the six words of the identity as 48 hexadecimal digits.
std::u16string jmInboundFileName(std::u16string_view journalRoot, const __jmJournalID& id);

// --- Placement ----------------------------------------------------------
struct jmPlacement {
    uint32_t SkipOffset;   // where a skip entry goes (SkipLength 0: none)
    uint32_t SkipLength;
    uint32_t EntryOffset;  // where the entry goes
    uint32_t Next;         // WritePosition after it
};
constexpr uint32_t jmRound8(uint32_t n) { return (n + 7) & ~7u; }
// An entry of `size` bytes at `writePosition`, in 8 KiB blocks or back to back.
jmPlacement jmEntryPlace(uint32_t writePosition, uint32_t size, bool blocks);
// Bytes of the skip entry that closing at `writePosition` needs (0, 8 .. 32).
uint32_t jmCloseSkipGet(uint32_t writePosition);

// --- Encoding -----------------------------------------------------------
void jmEntryHeaderPut(uint8_t* at, uint32_t size, uint32_t type);
void jmJournalHeaderEncode(const jmJournalHeader& header, uint8_t entry[jmHeaderEntrySize]);
void jmJournalTrailerEncode(const jmJournalTrailer& trailer, uint8_t entry[jmTrailerEntrySize]);
// The data (after the 16-byte header) of the driver's entries; tests and
// the journal writer build entries with them.
std::string jmOFTEntryData(const KR_JNL_OFT_ENTRY& record, std::u16string_view name);
std::string jmDynamicEntryData(const KR_JNL_DATA_AREA& area, std::string_view operationData);
std::string jmCreateData(const KR_CREATE_DATA_DESCRIPTION& description, std::string_view security,
                         std::string_view qos, std::string_view ea, std::u16string_view name);
std::string jmTimeEntryData(uint64_t time);
std::string jmRequestEntryData(uint64_t time, std::u16string_view name);

// --- Reading ------------------------------------------------------------
// One entry that the reader checked: Bytes are its Size bytes, header
// included.
struct jmEntryView {
    uint64_t Offset;
    uint32_t Type;
    uint32_t Size;
    const uint8_t* Bytes;
};

// TRUE when the entry's fixed fields and the offsets and lengths inside
// its record lie within its Size (the reader's check after the framing).
BOOLEAN jmEntryRecordCheck(const jmEntryView& entry);

class jmEntryReader {
public:
    // `bytes` hold the journal from file offset `start` (a multiple of 8)
    // to `end`; reading starts at `start`.
    jmEntryReader(const uint8_t* bytes, uint64_t start, uint64_t end, std::u16string fileName);
    // The next entry, FALSE at `end`. A malformed entry throws and leaves
    // the position on it.
    BOOLEAN Next(jmEntryView& entry);
    uint64_t Position() const { return position_; }

private:
    [[noreturn]] void refuse(uint32_t type) const;
    const uint8_t* bytes_;
    uint64_t start_, end_, position_;
    std::u16string fileName_;
};

// Typed access to checked entries; FALSE when the entry is not of the type.
BOOLEAN jmJournalHeaderGet(const jmEntryView& entry, jmJournalHeader& header);
BOOLEAN jmJournalTrailerGet(const jmEntryView& entry, jmJournalTrailer& trailer);
BOOLEAN jmOFTEntryGet(const jmEntryView& entry, KR_JNL_OFT_ENTRY& record, std::u16string* name);
// A dynamic entry: its data area and its operation data (from offset 64).
BOOLEAN jmDynamicEntryGet(const jmEntryView& entry, KR_JNL_DATA_AREA& area, const uint8_t** data,
                          uint32_t* dataLength);
// The create description of a create entry and its name.
BOOLEAN jmCreateDataGet(const jmEntryView& entry, KR_CREATE_DATA_DESCRIPTION& description, std::u16string* name);
BOOLEAN jmTimeEntryGet(const jmEntryView& entry, KR_JNL_TIME& record);
BOOLEAN jmRequestEntryGet(const jmEntryView& entry, KR_JNL_REQUEST& record, std::u16string* name);
// The UTF-16 text at entry offset `offset` (even), which must end with its
// terminator before `end` (at most the entry's Size); FALSE when it does
// not. `next`, when given, receives the offset after the terminator.
BOOLEAN jmEntryTextGet(const jmEntryView& entry, uint32_t offset, uint32_t end, std::u16string* text,
                       uint32_t* next = nullptr);
// Refuses an entry: 0x90281D08 with UINT32 = its type and FileName.
[[noreturn]] void jmEntryRefuse(const jmEntryView& entry, std::u16string_view fileName);

// --- Writing ------------------------------------------------------------
// Where a journal's bytes go: a file, a mapped window.
class jmJournalSink {
public:
    virtual ~jmJournalSink() = default;
    virtual void Write(uint64_t offset, const void* bytes, uint32_t length) = 0;
};

// A journal file written with pwrite; failures throw 0x90000808 with
// NTError and FileName.
class jmFileSink : public jmJournalSink {
public:
    jmFileSink(int fd, std::u16string fileName) : fd_(fd), fileName_(std::move(fileName)) {}
    void Write(uint64_t offset, const void* bytes, uint32_t length) override;

private:
    int fd_;
    std::u16string fileName_;
};

// Writes a new header entry (WritePosition 568, times now).
void jmJournalHeaderWrite(jmJournalSink& sink, uint32_t magicNumber, std::u16string_view fileName,
                          uint32_t osVersion = jmOSVersionDefault);

// Appends entries at WritePosition and stores it in the header after each.
class jmJournalWriter {
public:
    jmJournalWriter(jmJournalSink& sink, uint32_t writePosition, bool blocks)
        : sink_(sink), position_(writePosition), blocks_(blocks) {}
    // Appends an entry of type `type` whose data is `data`; returns its
    // offset. An entry above 65536 bytes, or above a block in a dynamic
    // journal, throws jmErrorEntryTooLarge.
    uint32_t Append(uint32_t type, std::string_view data);
    // The closing rule: a skip entry when needed, then the trailer.
    void Release(uint32_t journalNumber, BOOLEAN lastJournal);
    uint32_t WritePosition() const { return position_; }

private:
    void skip(uint32_t offset, uint32_t length);
    void positionStore(uint32_t next);
    jmJournalSink& sink_;
    uint32_t position_;
    bool blocks_;
};
