// The in-process host of the journal writer, for tests.
#include "driver/krjnl_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/pi/pidt.h"
#include "base/pi/pim.h"
#include "platform/fs/krfs.h"
#include "platform/text/krtext.h"
#include "service/jm/jmfile.h"
#include "service/store/sf/oq/oq.h"

using namespace kr::nt;

// --- Requests -------------------------------------------------------------------------

std::vector<uint8_t> KrJnlWriterInfoBytes(uint32_t journalTimer, uint32_t highWaterMark, uint32_t allocationUnits) {
    return KrJnlRecordBytes(KR_JNL_WRITER_INFO{journalTimer, highWaterMark, allocationUnits});
}

// Builds a rule tree in pim memory, measures it, flattens it into one vector and frees the tree,
// so the caller owns only the flat bytes. KrJnlSetInfoBytes takes those bytes as its rules
// argument.
std::vector<uint8_t> KrJnlRulesBytes(const std::vector<std::u16string>& includes,
                                     const std::vector<std::u16string>& excludes) {
    // Room is made for one rule more than there are paths, and nRules counts only the real ones:
    // three paths give four slots and nRules = 3. The spare slot is never filled here, so it keeps
    // what pimCalloc put there.
    auto array = [](const std::vector<std::u16string>& paths, uint32_t flags) {
        auto* a = static_cast<KRoqRuleArray>(
            pimCalloc(1, offsetof(KRoqRuleArrayStruct, RuleArray) + sizeof(KRoqRule) * (paths.size() + 1)));
        a->nRules = static_cast<uint32_t>(paths.size());
        for (size_t i = 0; i < paths.size(); ++i) a->RuleArray[i] = oqRuleCreate(paths[i].c_str(), flags);
        return a;
    };
    auto* rs = static_cast<KRoqRuleset>(pimCalloc(1, sizeof(KRoqRulesetStruct)));
    // With no excludes the pointer is left as allocated; this relies on pimCalloc returning zeroed
    // memory.
    if (!excludes.empty()) rs->pExcludes = array(excludes, oqRuleSubdirectories | oqRuleExclude);
    // The table has two pointer slots but at most the first is filled. It is allocated even
    // without includes, in which case nRuleArrays stays 0.
    rs->ppRuleArrays = static_cast<KRoqRuleArray*>(pimCalloc(2, sizeof(KRoqRuleArray)));
    if (!includes.empty()) {
        rs->nRuleArrays = 1;
        rs->ppRuleArrays[0] = array(includes, oqRuleSubdirectories);
    }
    // The size must be taken from the finished tree, because the flatten call below writes into a
    // buffer of exactly this length.
    std::vector<uint8_t> flat(oqRulesetFlatSize(rs));
    oqRulesetFlatten(rs, FALSE, reinterpret_cast<KRoqRulesetBuffer>(flat.data()), 0);
    oqRulesetFree(rs, FALSE);
    return flat;
}

// Lays out the set request as a fixed head followed directly by the flat rules. The size in the
// head counts the rule bytes alone, not the head itself.
std::vector<uint8_t> KrJnlSetInfoBytes(uint64_t startingTickCount, uint32_t destIPAddrs, uint32_t destStore,
                                       const std::vector<uint8_t>& rules) {
    KR_JNL_INPUT_SET_INFO head{startingTickCount, destIPAddrs, destStore, static_cast<uint32_t>(rules.size()), 0};
    std::vector<uint8_t> out = KrJnlRecordBytes(head);
    out.insert(out.end(), rules.begin(), rules.end());
    return out;
}

// Creates or truncates the file and writes a single header entry. Returns the open descriptor,
// which the caller must close, or -1 if the open or the header write fails. With fixed set, the
// name and times do not come from the path or the clock, so equal magic numbers give equal
// headers.
int KrJnlJournalFileCreate(const std::string& path, uint32_t magicNumber, bool fixed) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    // Zeroed first, so fields not assigned below are encoded as zero; StartTime stays zero when
    // fixed is set.
    jmJournalHeader h{};
    h.Version = jmJournalVersion;
    h.OSVersion = 0x0400;
    h.MagicNumber = magicNumber;
    const std::u16string name = fixed ? u"C:\\jr\\Outbound\\Journal1" : kr::fs::fromOs(path);
    kr::u16copy(h.FileName, jmFileNameCharacters, name);
    h.CreateDateTime = fixed ? 0x60000000u : static_cast<uint32_t>(pidtTimeGet(nullptr));
    if (!fixed) pidt64BitTimeGet(&h.StartTime);
    // The write position starts just past the header, which is how a journal without entries looks
    // to KrJnlEntriesRead.
    h.WritePosition = jmHeaderEntrySize;
    uint8_t entry[jmHeaderEntrySize];
    jmJournalHeaderEncode(h, entry);
    // A short write counts as a failure too. pwrite does not move the descriptor's file offset, so
    // the caller receives it still at 0.
    if (pwrite(fd, entry, sizeof entry, 0) != static_cast<ssize_t>(sizeof entry)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// --- Reading journals back ------------------------------------------------------------

namespace {

// A file that cannot be opened yields an empty vector, which the readers below treat like any file
// too short to hold a header.
std::vector<uint8_t> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Decodes little-endian 16-bit units. An odd last byte is ignored, so 7 bytes give 3 units;
// trailing zero units are stripped, while zeros inside the text are kept.
std::u16string textOf(const uint8_t* p, size_t bytes) {
    std::u16string out;
    for (size_t i = 0; i + 1 < bytes; i += 2) out += static_cast<char16_t>(kr::le::get16(p + i));
    while (!out.empty() && out.back() == 0) out.pop_back();
    return out;
}

}  // namespace

// Returns 0 when the file is missing or shorter than a header. KrJnlJournalFileCreate never writes
// that value, since its position starts at jmHeaderEntrySize.
uint32_t KrJnlWritePositionRead(const std::string& path) {
    const std::vector<uint8_t> b = fileBytes(path);
    return b.size() >= jmHeaderEntrySize ? kr::le::get32(b.data() + jmWritePositionOffset) : 0;
}

// Works on a snapshot of the whole file. Each entry is offered to every decoder in turn, and the
// ones that accept it fill in the fields they know; the others leave the defaults. A missing or
// short file gives an empty list.
std::vector<KrJnlEntry> KrJnlEntriesRead(const std::string& path) {
    const std::vector<uint8_t> bytes = fileBytes(path);
    std::vector<KrJnlEntry> out;
    if (bytes.size() < jmHeaderEntrySize) return out;
    // The stored position is capped at the bytes really read, so a header that claims more cannot
    // lead the reader past the buffer: position 9000 in a file of 8192 bytes gives 8192.
    const uint32_t end = std::min<uint32_t>(kr::le::get32(bytes.data() + jmWritePositionOffset),
                                            static_cast<uint32_t>(bytes.size()));
    // The pointer skips the header, and jmHeaderEntrySize tells the reader which file offset that
    // first byte has. The end is likewise counted from the start of the file, not from the
    // pointer.
    jmEntryReader reader(bytes.data() + jmHeaderEntrySize, jmHeaderEntrySize, end, kr::fs::fromOs(path));
    jmEntryView v;
    while (reader.Next(v)) {
        KrJnlEntry e;
        e.Offset = v.Offset;
        e.Type = v.Type;
        e.Size = v.Size;
        // Copied, because the view points into the file snapshot, which is gone once this function
        // returns.
        e.Bytes.assign(v.Bytes, v.Bytes + v.Size);
        KR_JNL_DATA_AREA a;
        const uint8_t* data = nullptr;
        uint32_t dataLength = 0;
        if (jmDynamicEntryGet(v, a, &data, &dataLength)) {
            e.FileID = a.FileID;
            e.Time = a.Time;
            e.Major = a.MajorFunction;
            e.Minor = a.MinorFunction;
            e.ContextArg = a.ContextArg;
            std::memcpy(e.Parameters, a.Parameters, sizeof e.Parameters);
            e.Data.assign(data, data + dataLength);
            KR_CREATE_DATA_DESCRIPTION d;
            if (a.MajorFunction == jmMajorCreate) jmCreateDataGet(v, d, &e.Name);
            // The name follows the first 40 bytes of the data: 46 bytes leave 6, or three units.
            // The length test also keeps the unsigned subtraction from wrapping on shorter data.
            if (a.MajorFunction == jmMajorCloseTimes && dataLength > 40) e.Name = textOf(data + 40, dataLength - 40);
        }
        KR_JNL_OFT_ENTRY oft;
        if (jmOFTEntryGet(v, oft, &e.Name)) {
            e.FileID = oft.FileID;
            e.Time = oft.FOFTTime;
        }
        KR_JNL_REQUEST request;
        if (jmRequestEntryGet(v, request, &e.Name)) e.Time = request.RequestTime;
        KR_JNL_TIME marker;
        if (jmTimeEntryGet(v, marker)) e.Time = marker.Time;
        out.push_back(std::move(e));
    }
    return out;
}

// Prints one line per entry, adding only the fields that its type carries, so that journals can be
// compared as text.
std::string KrJnlEntriesDump(const std::vector<KrJnlEntry>& entries) {
    std::string out;
    char line[256];
    for (const KrJnlEntry& e : entries) {
        std::snprintf(line, sizeof line, "%6llu type %2u size %4u", static_cast<unsigned long long>(e.Offset), e.Type,
                      e.Size);
        out += line;
        if (e.Type == jmEntryTypeNTDynamic) {
            std::snprintf(line, sizeof line, " major %3u minor %u ctx %08x params %08x %08x %08x %08x", e.Major,
                          e.Minor, e.ContextArg, e.Parameters[0], e.Parameters[1], e.Parameters[2], e.Parameters[3]);
            out += line;
        }
        if (e.Type == jmEntryTypeNTDynamic || e.Type == jmEntryTypeDynamicOpenFileTable) {
            std::snprintf(line, sizeof line, " fid %08x", e.FileID);
            out += line;
        }
        if (e.Type != jmEntryTypeSkip) {
            std::snprintf(line, sizeof line, " time %016llx", static_cast<unsigned long long>(e.Time));
            out += line;
        }
        // Appended straight to the output instead of going through the fixed line buffer, so a
        // long name is not cut.
        if (!e.Name.empty()) out += " name " + kr::toOs(e.Name);
        out += '\n';
    }
    return out;
}

// --- The host -----------------------------------------------------------------------

struct KrJnlTestHost::Call::State {
    // Guards Completions and Final, which the completion callback writes while a test may be
    // waiting on another thread.
    std::mutex Lock;
    std::condition_variable Changed;
    // A count instead of a flag, so a request completed twice shows up as 2.
    int Completions = 0;
    // Holds the latest completion's result; a second completion would overwrite the first.
    KR_JNL_IO_RESULT Final;
};

// Returns true at once for a request answered directly, otherwise whether it completed within the
// timeout. The predicate is tested before sleeping, so a completion that came earlier is not
// missed.
bool KrJnlTestHost::Call::Wait(std::chrono::milliseconds timeout) {
    if (!Pending()) return true;
    std::unique_lock lock(state->Lock);
    return state->Changed.wait_for(lock, timeout, [this] { return state->Completions > 0; });
}

bool KrJnlTestHost::Call::Done() const {
    if (!Pending()) return true;
    std::lock_guard lock(state->Lock);
    return state->Completions > 0;
}

// For a pending request the value means something only after Wait or Done has returned true;
// before that it is the untouched Final.
KR_JNL_IO_RESULT KrJnlTestHost::Call::Result() const {
    if (!Pending()) return First;
    std::lock_guard lock(state->Lock);
    return state->Final;
}

// Unlike the methods above, this reads the shared state without asking Pending(), so it needs a
// Call made by Start. It counts callback runs even when the request was answered directly.
int KrJnlTestHost::Call::Completions() const {
    std::lock_guard lock(state->Lock);
    return state->Completions;
}

KrJnlTestHost::KrJnlTestHost(decltype(KR_JNL_HOST::StreamContextGet) streamContextGet) {
    KR_JNL_HOST host;
    host.StreamContextGet = std::move(streamContextGet);
    // Prints the code and returns; the handler itself does not end the process.
    host.FatalFault = [](uint32_t code) {
        std::fprintf(stderr, "stop 0x%08X\n", code);
        std::fflush(stderr);
    };
    device_ = KrJnlDeviceCreate(std::move(host));
}

KrJnlTestHost::~KrJnlTestHost() { KrJnlDeviceDestroy(device_); }

KrJnlHandle KrJnlTestHost::Open(uint32_t processId) { return KrJnlDeviceOpen(device_, processId); }
void KrJnlTestHost::Close(KrJnlHandle handle) { KrJnlDeviceClose(device_, handle); }

// Sends one request without waiting. The direct answer lands in First and a later one in the
// shared state, and Id is what Cancel uses to name the request.
KrJnlTestHost::Call KrJnlTestHost::Start(KrJnlHandle handle, uint32_t code, std::span<const uint8_t> input,
                                         uint32_t outputLength, int journalFile) {
    Call call;
    call.Id = nextId_++;
    call.state = std::make_shared<Call::State>();
    KR_JNL_DEVICE_REQUEST r;
    r.Code = code;
    r.Input = input;
    r.OutputLength = outputLength;
    r.JournalFile = journalFile;
    r.RequestId = call.Id;
    // The callback owns a reference to the state, so the caller may drop its Call before the
    // request completes.
    r.Complete = [state = call.state](const KR_JNL_IO_RESULT& result) {
        {
            std::lock_guard lock(state->Lock);
            state->Final = result;
            ++state->Completions;
        }
        // Signalling after the unlock works here because the callback's own reference keeps the
        // state alive. The completion in post() has no such reference and must signal under its
        // lock.
        state->Changed.notify_all();
    };
    call.First = KrJnlDeviceControl(device_, handle, std::move(r));
    return call;
}

// The blocking form of Start. STATUS_PENDING with no output means that the wait timed out; the
// request is not cancelled and may still complete later.
KR_JNL_IO_RESULT KrJnlTestHost::Request(KrJnlHandle handle, uint32_t code, std::span<const uint8_t> input,
                                        uint32_t outputLength, int journalFile) {
    Call call = Start(handle, code, input, outputLength, journalFile);
    if (call.Pending() && !call.Wait()) return {STATUS_PENDING, 0, {}};
    return call.Result();
}

NTSTATUS KrJnlTestHost::Cancel(KrJnlHandle handle, const Call& call) {
    return KrJnlDeviceCancel(device_, handle, call.Id);
}

// Opens a handle, then sends the lock bypass and the enable request in that order. Neither result
// is reported, so a test that checks for a refusal has to send the requests itself. The caller
// closes the handle.
KrJnlHandle KrJnlTestHost::ServiceStart(uint32_t processId, uint32_t journalTimer, uint32_t highWaterMark,
                                        uint32_t allocationUnits) {
    const KrJnlHandle h = Open(processId);
    const uint8_t primary = 1;
    Request(h, IOCTL_KRJNL_LOCK_BYPASS, {&primary, 1}, 0);
    Request(h, IOCTL_KRJNL_ENABLE, KrJnlWriterInfoBytes(journalTimer, highWaterMark, allocationUnits), 0);
    return h;
}

// info may be null, and it is filled only on success; after a failure the caller's record is
// unchanged.
NTSTATUS KrJnlTestHost::SetCreate(KrJnlHandle handle, const std::vector<uint8_t>& rules, KR_JNL_SET_INFO* info,
                                  uint32_t destIPAddrs, uint32_t destStore, uint64_t startingTickCount) {
    const std::vector<uint8_t> in = KrJnlSetInfoBytes(startingTickCount, destIPAddrs, destStore, rules);
    const KR_JNL_IO_RESULT r = Request(handle, IOCTL_KRJNL_CREATE_SET, in, 8);
    if (r.Status == STATUS_SUCCESS && info) KrJnlRecordGet(r.Output, *info);
    return r.Status;
}

// Creates a journal file and hands it to the set. If the file cannot be created the request is
// still sent, with -1 as the descriptor, which the record carries as 0xFFFFFFFF.
KrJnlTestHost::Call KrJnlTestHost::JournalFile(KrJnlHandle handle, uint32_t journalSetId, const std::string& path,
                                               uint32_t magic) {
    const int fd = KrJnlJournalFileCreate(path, magic);
    const std::vector<uint8_t> in = KrJnlRecordBytes(KR_JNL_FILE_INFO{static_cast<uint32_t>(fd), journalSetId});
    Call call = Start(handle, IOCTL_KRJNL_JOURNAL_FILE, in, 0, fd);
    // Closed as soon as Start returns, even if the request is pending, so the device cannot count
    // on this descriptor number afterwards.
    if (fd >= 0) ::close(fd);
    return call;
}

// --- File operations --------------------------------------------------------------

bool KrJnlTestHost::Operation::Held() const { return Answer == STATUS_MORE_PROCESSING_REQUIRED; }

// Only an operation that the device held back has anything to wait for; any other answer returns
// true at once. False means that the timeout passed.
bool KrJnlTestHost::Operation::Wait(std::chrono::milliseconds timeout) {
    if (!Held()) return true;
    std::unique_lock lock(Lock);
    return Changed.wait_for(lock, timeout, [this] { return Completed > 0; });
}

int KrJnlTestHost::Operation::Completions() const {
    std::lock_guard lock(Lock);
    return Completed;
}

// Gives a path the same inode each time until a rename changes the table. The counter advances
// only when the path is new: paths A, B, A get n, n+1, n.
KR_JNL_STREAM_CONTEXT KrJnlTestHost::StreamOf(const std::u16string& path) {
    std::lock_guard lock(lock_);
    auto [it, inserted] = inodes_.try_emplace(path, nextInode_);
    if (inserted) ++nextInode_;
    return {0xFFFF, it->second};
}

// Hands the operation to the device and stores its answer. The completion holds a plain pointer,
// since a shared one stored inside the operation would keep it alive forever; the caller must
// therefore keep a held Op until it has completed.
KrJnlTestHost::Op KrJnlTestHost::post(Op op) {
    Operation* o = op.get();
    // Signalled under the lock: a waiter may free the operation as soon as
    // it sees the count.
    o->Irp.Completion = [o](KR_JNL_IRP&) {
        std::lock_guard lock(o->Lock);
        ++o->Completed;
        o->Changed.notify_all();
    };
    o->Answer = KrJnlPostOperation(device_, &o->Irp);
    return op;
}

// Plays a create that the file system has already finished: it sets up the file and stream
// records, posts the create with its outcome and waits. The new file object number is returned
// whatever the device answered.
uint64_t KrJnlTestHost::OpenFile(const std::u16string& path, const OpenOptions& options) {
    // A stream given in the options overrides the path table, which lets two paths share one
    // stream.
    const KR_JNL_STREAM_CONTEXT stream = options.Stream ? options.Stream : StreamOf(path);
    uint64_t fo;
    {
        // Held just long enough to take a number. StreamOf has already taken and dropped the same
        // lock, and it is not held during the device calls below.
        std::lock_guard lock(lock_);
        fo = nextFileObject_++;
    }
    auto op = std::make_shared<Operation>();
    op->Security = options.Security;
    {
        // Held from insertion until the stream is attached, so others who take this lock never see
        // a half-built record. It is released before the create is posted.
        auto files = KrJnlFileRecordsLock(device_);
        KR_JNL_FILE_RECORD* r = KrJnlFileRecordInsert(device_, fo);
        r->Name = path;
        uint32_t flags = 0;
        if (options.ForChange) flags |= KR_JNL_FILE_OPEN_FOR_CHANGE;
        if (options.Directory) flags |= KR_JNL_FILE_DIRECTORY;
        if (options.Marked) flags |= KR_JNL_FILE_MARKED_OPEN;
        if (options.Suspect && options.ForChange) flags |= KR_JNL_FILE_SUSPECT;
        r->Flags = flags;
        KR_JNLSET mask = 0;
        // Read-only and marked opens skip the lookup and keep an empty mask, so they belong to no
        // journal set.
        if (options.ForChange && !options.Marked) KrJnlPathJournalsGet(device_, path, options.Directory, &mask);
        r->Mask = mask;
        KR_JNL_STREAM_RECORD* s = KrJnlStreamRecordAttach(device_, r, stream);
        // An open for change that created or replaced the file has already altered it, so the
        // stream counts as modified before any write.
        if (options.ForChange && options.Result != FILE_OPENED) s->Flags |= KR_JNL_STREAM_MODIFIED;
        op->Irp.FileRecord = r;
    }
    op->Irp.MajorFunction = IRP_MJ_CREATE;
    op->Irp.RequestorProcessId = options.ProcessId;
    // The disposition sits in the top byte and the create options below it. A directory that was
    // created gives 0x03000001, an existing plain file 0x01000040.
    op->Irp.Parameters[1] = (options.Result == FILE_CREATED ? FILE_OPEN_IF : FILE_OPEN) << 24 |
                            (options.Directory ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE);
    op->Irp.Parameters[2] = 7u << 16;  // share everything
    op->Irp.DesiredAccess = options.ForChange ? (GENERIC_WRITE | SYNCHRONIZE) : SYNCHRONIZE;
    op->Irp.SecurityDescriptor = op->Security;
    op->Irp.Information = options.Result;
    post(op)->Wait();
    std::lock_guard lock(lock_);
    // Keeps the operation alive after this returns. If the wait above timed out, the completion
    // still points at it.
    last_[fo] = op;
    return fo;
}

// Prepares an operation on an open file but does not post it; callers fill in the parameters for
// their function first.
KrJnlTestHost::Op KrJnlTestHost::operation(uint64_t fileObject, uint8_t major, std::vector<uint8_t> buffer) {
    auto op = std::make_shared<Operation>();
    op->Buffer = std::move(buffer);
    op->Irp.MajorFunction = major;
    // Taken from the operation's own buffer, not from the parameter, whose contents have just been
    // moved away.
    op->Irp.Data = op->Buffer;
    auto files = KrJnlFileRecordsLock(device_);
    op->Irp.FileRecord = KrJnlFileRecordLookup(device_, fileObject);
    return op;
}

// The 64-bit offset is split with its low half in Parameters[2] and its high half in
// Parameters[3]: 0x100000010 becomes 0x10 and 1.
KrJnlTestHost::Op KrJnlTestHost::Write(uint64_t fileObject, uint64_t offset, std::vector<uint8_t> bytes,
                                       uint32_t irpFlags) {
    Op op = operation(fileObject, IRP_MJ_WRITE, std::move(bytes));
    op->Irp.Parameters[0] = static_cast<uint32_t>(op->Buffer.size());
    op->Irp.Parameters[2] = static_cast<uint32_t>(offset);
    op->Irp.Parameters[3] = static_cast<uint32_t>(offset >> 32);
    op->Irp.IrpFlags = irpFlags;
    return post(op);
}

// Runs the pre step before posting. If that fails, the operation is never posted: it answers
// STATUS_INSUFFICIENT_RESOURCES, whatever the pre step returned, its Wait returns at once and its
// completion count stays 0.
KrJnlTestHost::Op KrJnlTestHost::SetInformation(uint64_t fileObject, uint32_t infoClass, std::vector<uint8_t> buffer) {
    Op op = operation(fileObject, IRP_MJ_SET_INFORMATION, std::move(buffer));
    op->Irp.Parameters[0] = static_cast<uint32_t>(op->Buffer.size());
    op->Irp.Parameters[1] = infoClass;
    if (KrJnlPreSetInformation(device_, &op->Irp) != STATUS_SUCCESS) {
        op->Answer = STATUS_INSUFFICIENT_RESOURCES;
        return op;
    }
    return post(op);
}

KrJnlTestHost::Op KrJnlTestHost::Rename(uint64_t fileObject, const std::u16string& target, NTSTATUS status) {
    const size_t slash = target.rfind(u'\\');
    const std::u16string leaf = target.substr(slash + 1);
    std::vector<uint8_t> info(12);
    kr::le::put32(info.data() + 4, 1);  // relative to a root directory
    // The length is in bytes, two for each 16-bit unit, so bc.txt is stored as 12.
    kr::le::put32(info.data() + 8, static_cast<uint32_t>(2 * leaf.size()));
    const std::vector<uint8_t> name = KrJnlTextBytes(leaf, false);
    info.insert(info.end(), name.begin(), name.end());
    Op op = operation(fileObject, IRP_MJ_SET_INFORMATION, std::move(info));
    op->Irp.Parameters[0] = static_cast<uint32_t>(op->Buffer.size());
    op->Irp.Parameters[1] = FileRenameInformation;
    op->Irp.Parameters[2] = 1;  // the target directory is named
    op->Irp.RootDirectoryName = target.substr(0, slash);
    if (KrJnlPreSetInformation(device_, &op->Irp) != STATUS_SUCCESS) {
        op->Answer = STATUS_INSUFFICIENT_RESOURCES;
        return op;
    }
    // Set between the two steps, so the pre step runs before the outcome is filled in.
    op->Irp.Status = status;
    post(op);
    // The file keeps its stream under its new name.
    if (NT_SUCCESS(status) && op->Irp.FileRecord && op->Irp.FileRecord->Stream) {
        const uint64_t inode = op->Irp.FileRecord->Stream->StreamContext.Inode;
        std::lock_guard lock(lock_);
        // Names are dropped by inode because the old path is not at hand here. A later open of the
        // old path then gets a new inode, and a file replaced at the target loses its entry. A
        // failed rename leaves the table alone.
        std::erase_if(inodes_, [inode](const auto& e) { return e.second == inode; });
        inodes_[target] = inode;
    }
    return op;
}

KrJnlTestHost::Op KrJnlTestHost::Flush(uint64_t fileObject) { return post(operation(fileObject, IRP_MJ_FLUSH_BUFFERS, {})); }
KrJnlTestHost::Op KrJnlTestHost::SetEa(uint64_t fileObject) { return post(operation(fileObject, IRP_MJ_SET_EA, {})); }

KrJnlTestHost::Op KrJnlTestHost::SetSecurity(uint64_t fileObject, std::vector<uint8_t> blob) {
    Op op = operation(fileObject, IRP_MJ_SET_SECURITY, std::move(blob));
    op->Irp.Parameters[0] = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    return post(op);
}

KrJnlTestHost::Op KrJnlTestHost::FsControl(uint64_t fileObject, uint32_t code, std::vector<uint8_t> input) {
    Op op = operation(fileObject, IRP_MJ_FILE_SYSTEM_CONTROL, std::move(input));
    // Here the input length goes in Parameters[1] and the control code in Parameters[2], unlike
    // Write and SetInformation, which put the length in Parameters[0].
    op->Irp.Parameters[1] = static_cast<uint32_t>(op->Buffer.size());
    op->Irp.Parameters[2] = code;
    return post(op);
}

// With closeFollows the device is also told the file object number and that a close comes next, as
// Release does; otherwise both fields keep their defaults.
KrJnlTestHost::Op KrJnlTestHost::Cleanup(uint64_t fileObject, bool closeFollows) {
    Op op = operation(fileObject, IRP_MJ_CLEANUP, {});
    if (closeFollows) {
        op->Irp.FileObject = fileObject;
        op->Irp.CloseFollows = true;
    }
    return post(op);
}

KrJnlTestHost::Op KrJnlTestHost::CloseOp(uint64_t fileObject) {
    Op op = operation(fileObject, IRP_MJ_CLOSE, {});
    op->Irp.FileObject = fileObject;
    {
        auto files = KrJnlFileRecordsLock(device_);
        // The stream is detached before the close is posted. The lookup may have found no record,
        // hence the test. operation() has already dropped the record lock, so taking it again here
        // does not block on itself.
        if (op->Irp.FileRecord) KrJnlStreamRecordDetach(device_, op->Irp.FileRecord);
    }
    return post(op);
}

// Ends a file's life in order: cleanup, close, then the batch release. Each operation is waited
// for, up to the default timeout, so the close normally follows a finished cleanup.
void KrJnlTestHost::Release(uint64_t fileObject) {
    Cleanup(fileObject, true)->Wait();
    CloseOp(fileObject)->Wait();
    KrJnlBatchRelease(device_, fileObject);
}
