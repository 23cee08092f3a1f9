// An in-process host of the journal writer for tests: a device with its
// handles, the service's requests as calls that wait for their answer,
// file operations as a filter would report them (with the least file
// tracking that capture needs: one file record per open, one stream per
// path), and a reader of the journal files the device wrote. The NT data
// source's tests can drive the device through it as the service does.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/krjnl.h"

// --- Building the service's requests --------------------------------------------
std::vector<uint8_t> KrJnlWriterInfoBytes(uint32_t journalTimer, uint32_t highWaterMark, uint32_t allocationUnits);
// A flattened rule set: include rules (whole trees below the folders
// given as "C:\dir\*") and exclude rules.
std::vector<uint8_t> KrJnlRulesBytes(const std::vector<std::u16string>& includes,
                                     const std::vector<std::u16string>& excludes = {});
std::vector<uint8_t> KrJnlSetInfoBytes(uint64_t startingTickCount, uint32_t destIPAddrs, uint32_t destStore,
                                       const std::vector<uint8_t>& rules);
// A new journal file with the service's header entry, open for reading
// and writing; -1 on failure. A fixed header has the same name and times
// on every run (golden files).
int KrJnlJournalFileCreate(const std::string& path, uint32_t magicNumber, bool fixed = false);

// --- Reading journals back ----------------------------------------------------------
struct KrJnlEntry {
    uint64_t Offset = 0;
    uint32_t Type = 0;
    uint32_t Size = 0;
    std::vector<uint8_t> Bytes;   // Size bytes, header included
    // Dynamic entries (type 4).
    uint32_t FileID = 0;
    uint64_t Time = 0;
    uint8_t Major = 0, Minor = 0;
    uint32_t ContextArg = 0;
    uint32_t Parameters[4] = {};
    std::vector<uint8_t> Data;    // from entry offset 64
    std::u16string Name;          // the name an entry carries (create, request, OFT, close times)
};
// The entries of a journal file from offset 568 to its WritePosition
// (skip entries included); the reader checks each as the target would.
std::vector<KrJnlEntry> KrJnlEntriesRead(const std::string& path);
// The header's WritePosition.
uint32_t KrJnlWritePositionRead(const std::string& path);
// One line per entry, for golden files.
std::string KrJnlEntriesDump(const std::vector<KrJnlEntry>& entries);

// --- The host ------------------------------------------------------------------
class KrJnlTestHost {
public:
    // The fatal-fault hook prints "stop 0x%08X" on standard error (and the
    // library then aborts). `streamContextGet` is the host's lookup of a
    // path's stream (empty: the library's own, through the volume table).
    explicit KrJnlTestHost(decltype(KR_JNL_HOST::StreamContextGet) streamContextGet = {});
    ~KrJnlTestHost();
    KrJnlTestHost(const KrJnlTestHost&) = delete;
    KrJnlTestHost& operator=(const KrJnlTestHost&) = delete;

    KR_JNL_DEVICE_EXTENSION* Device() const { return device_; }

    KrJnlHandle Open(uint32_t processId);
    void Close(KrJnlHandle handle);

    // A request whose answer may come later.
    struct Call {
        uint64_t Id = 0;
        KR_JNL_IO_RESULT First;  // the immediate answer
        bool Pending() const { return First.Status == kr::nt::STATUS_PENDING; }
        // Waits for the later answer; false when none came in time.
        bool Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
        bool Done() const;
        KR_JNL_IO_RESULT Result() const;  // the final answer (First when not pending)
        int Completions() const;
        struct State;
        std::shared_ptr<State> state;
    };
    Call Start(KrJnlHandle handle, uint32_t code, std::span<const uint8_t> input, uint32_t outputLength,
               int journalFile = -1);
    // A request answered in full (a pending one is waited for).
    KR_JNL_IO_RESULT Request(KrJnlHandle handle, uint32_t code, std::span<const uint8_t> input,
                             uint32_t outputLength, int journalFile = -1);
    NTSTATUS Cancel(KrJnlHandle handle, const Call& call);

    // The service's start: primary control process, journaling enabled.
    KrJnlHandle ServiceStart(uint32_t processId, uint32_t journalTimer = 1, uint32_t highWaterMark = 1,
                             uint32_t allocationUnits = 1);
    // A set over the rules, STATUS and its info.
    NTSTATUS SetCreate(KrJnlHandle handle, const std::vector<uint8_t>& rules, KR_JNL_SET_INFO* info,
                       uint32_t destIPAddrs = 0x0100007F, uint32_t destStore = 1, uint64_t startingTickCount = 0);
    // Hands a new journal file (created at `path`) to the set; the
    // journal-file request as it stands.
    Call JournalFile(KrJnlHandle handle, uint32_t journalSetId, const std::string& path, uint32_t magic = 1);

    // --- File operations ------------------------------------------------------
    // One operation as the filter reports it after the file system did it.
    struct Operation {
        KR_JNL_IRP Irp;
        std::vector<uint8_t> Buffer;
        std::vector<uint8_t> Security;
        NTSTATUS Answer = 0;  // of KrJnlPostOperation
        bool Held() const;
        bool Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
        int Completions() const;
        mutable std::mutex Lock;
        std::condition_variable Changed;
        int Completed = 0;
    };
    using Op = std::shared_ptr<Operation>;

    struct OpenOptions {
        bool ForChange = true;
        bool Directory = false;
        bool Suspect = false;
        bool Marked = false;
        uint64_t Result = 1;  // opened; 2 created
        uint32_t ProcessId = 0;
        std::vector<uint8_t> Security;
        KR_JNL_STREAM_CONTEXT Stream;  // empty: the host's own for the path
    };
    // Opens `path` (drive form): a file record, its stream, the create's
    // capture. The file object's key is returned.
    uint64_t OpenFile(const std::u16string& path, const OpenOptions& options);
    uint64_t OpenFile(const std::u16string& path) { return OpenFile(path, OpenOptions{}); }
    Op CreateOp(uint64_t fileObject) const { return last_.at(fileObject); }

    Op Write(uint64_t fileObject, uint64_t offset, std::vector<uint8_t> bytes, uint32_t irpFlags = 0);
    Op SetInformation(uint64_t fileObject, uint32_t infoClass, std::vector<uint8_t> buffer);
    // Renames to the full name `target` (relative to its folder as root);
    // `status` is what the file system answered.
    Op Rename(uint64_t fileObject, const std::u16string& target, NTSTATUS status = 0);
    Op Flush(uint64_t fileObject);
    Op SetEa(uint64_t fileObject);
    Op SetSecurity(uint64_t fileObject, std::vector<uint8_t> blob);
    Op FsControl(uint64_t fileObject, uint32_t code, std::vector<uint8_t> input);
    // `closeFollows`: the close comes next, then KrJnlBatchRelease (as the
    // filter does it).
    Op Cleanup(uint64_t fileObject, bool closeFollows = false);
    Op CloseOp(uint64_t fileObject);
    // Cleanup and close, each waited for, as the filter does them.
    void Release(uint64_t fileObject);

    // The stream context the host gives `path`.
    KR_JNL_STREAM_CONTEXT StreamOf(const std::u16string& path);

private:
    Op operation(uint64_t fileObject, uint8_t major, std::vector<uint8_t> buffer);
    Op post(Op op);

    KR_JNL_DEVICE_EXTENSION* device_ = nullptr;
    std::atomic<uint64_t> nextId_{1};
    std::mutex lock_;
    uint64_t nextFileObject_ = 0x1000;
    uint64_t nextInode_ = 1;
    std::map<std::u16string, uint64_t> inodes_;
    std::map<uint64_t, Op> last_;  // each file object's create
};
