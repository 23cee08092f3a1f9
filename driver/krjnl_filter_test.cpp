// The filter's callbacks on their own: share access and byte-range locks
// kept by the journal writer instead of the file system, and the level-2
// oplock refusal. Process 100 is the service (a control process); the
// others are ordinary programs.
#include <map>

#include "driver/krjnl_test.h"
#include "platform/text/krtext.h"

namespace {

constexpr uint64_t kVolume = 7;
constexpr uint32_t kService = 100, kAnn = 200, kBob = 300;
constexpr uint32_t kRead = FILE_READ_DATA | SYNCHRONIZE, kWrite = FILE_WRITE_DATA | SYNCHRONIZE,
                   kReadWrite = kRead | kWrite;

class KrJnlFilterTest : public KrJnlTest {
public:
    void SetUp() override {
        KrJnlTest::SetUp();
        // The host finds the file a supersede or overwrite would replace.
        host_ = std::make_unique<KrJnlTestHost>([this](std::u16string_view path, KR_JNL_STREAM_CONTEXT* out) {
            auto it = streams_.find(std::u16string(path));
            if (it == streams_.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
            *out = it->second;
            return STATUS_SUCCESS;
        });
        Start();
        ASSERT_TRUE(KrJnlVolumeNotify(device(), kVolume, 3, u"C:\\v"));
    }

    // A create through the filter's pre and post callbacks, on a file that
    // exists (its stream known to the host); the file object, or 0 when
    // the create failed with `*status`.
    uint64_t Create(const std::u16string& name, uint32_t pid, uint32_t access, uint16_t share,
                    uint32_t disposition = FILE_OPEN, NTSTATUS* status = nullptr) {
        auto [it, fresh] = streams_.try_emplace(name, KR_JNL_STREAM_CONTEXT{0xFFFF, streams_.size() + 1});
        KR_JNL_IRP irp;
        irp.MajorFunction = IRP_MJ_CREATE;
        irp.FileObject = ++nextFileObject_;
        irp.RequestorProcessId = pid;
        irp.DesiredAccess = access;
        irp.Parameters[1] = disposition << 24 | FILE_NON_DIRECTORY_FILE;
        irp.Parameters[2] = uint32_t{share} << 16;
        irp.Volume = kVolume;
        irp.FileName = name;
        NTSTATUS s = KrJnlPreCreate(device(), &irp);
        if (s == STATUS_SUCCESS) {
            // The file system is never asked to refuse a tracked open for
            // sharing.
            if (irp.FileRecord) {
                EXPECT_EQ(irp.Parameters[2] >> 16, FILE_SHARE_ALL);
            }
            irp.StreamContext = it->second;
            irp.Information = disposition == FILE_OPEN ? FILE_OPENED : FILE_OVERWRITTEN;
            s = KrJnlPostCreate(device(), &irp);
        }
        if (status) *status = s;
        return s == STATUS_SUCCESS ? irp.FileObject : 0;
    }
    NTSTATUS CreateStatus(const std::u16string& name, uint32_t pid, uint32_t access, uint16_t share,
                          uint32_t disposition = FILE_OPEN) {
        NTSTATUS s = 0;
        Create(name, pid, access, share, disposition, &s);
        return s;
    }
    // The cleanup and close of an open.
    void Release(uint64_t fileObject, uint32_t pid) {
        KR_JNL_IRP cleanup;
        cleanup.MajorFunction = IRP_MJ_CLEANUP;
        cleanup.FileObject = fileObject;
        cleanup.RequestorProcessId = pid;
        EXPECT_EQ(KrJnlPreCleanup(device(), &cleanup), STATUS_SUCCESS);
        EXPECT_EQ(KrJnlPostCleanup(device(), &cleanup), STATUS_SUCCESS);
        KR_JNL_IRP close;
        close.MajorFunction = IRP_MJ_CLOSE;
        close.FileObject = fileObject;
        EXPECT_EQ(KrJnlPreClose(device(), &close), STATUS_SUCCESS);
        EXPECT_EQ(KrJnlPostOperation(device(), &close), STATUS_SUCCESS);
    }

    std::map<std::u16string, KR_JNL_STREAM_CONTEXT> streams_;
    uint64_t nextFileObject_ = 0x5000;
};

TEST_F(KrJnlFilterTest, ShareAccessIsEnforcedByTheJournalWriter) {
    struct Row {
        const char* What;
        uint32_t FirstAccess;
        uint16_t FirstShare;
        uint32_t Pid, Access;
        uint16_t Share;
        uint32_t Disposition;
        NTSTATUS Expected;
    };
    const Row rows[] = {
        {"a writer that shares nothing stops a reader", kWrite, 0, kBob, kRead, FILE_SHARE_ALL, FILE_OPEN,
         STATUS_SHARING_VIOLATION},
        {"the service reads it all the same", kWrite, 0, kService, kRead, 0, FILE_OPEN, STATUS_SUCCESS},
        {"readers that share reading", kRead, FILE_SHARE_READ, kBob, kRead, FILE_SHARE_READ, FILE_OPEN,
         STATUS_SUCCESS},
        {"a writer where only reading is shared", kRead, FILE_SHARE_READ, kBob, kWrite, FILE_SHARE_ALL, FILE_OPEN,
         STATUS_SHARING_VIOLATION},
        {"a reader that will not share writing with a writer", kWrite, FILE_SHARE_ALL, kBob, kRead, FILE_SHARE_READ,
         FILE_OPEN, STATUS_SHARING_VIOLATION},
        {"an open that touches no data", kWrite, 0, kBob, FILE_READ_ATTRIBUTES | SYNCHRONIZE, 0, FILE_OPEN,
         STATUS_SUCCESS},
        {"Linux programs share everything", kReadWrite, FILE_SHARE_ALL, kBob, kReadWrite, FILE_SHARE_ALL, FILE_OPEN,
         STATUS_SUCCESS},
        // Replacing a file writes it: refused before the file system sees it.
        {"overwrite-if of a file shared for reading", kRead, FILE_SHARE_READ, kBob, kRead, FILE_SHARE_ALL,
         FILE_OVERWRITE_IF, STATUS_SHARING_VIOLATION},
        {"supersede of a file not shared for deleting", kRead, FILE_SHARE_READ | FILE_SHARE_WRITE, kBob, kRead,
         FILE_SHARE_ALL, FILE_SUPERSEDE, STATUS_SHARING_VIOLATION},
        {"overwrite of a file shared for everything", kRead, FILE_SHARE_ALL, kBob, kRead, FILE_SHARE_ALL,
         FILE_OVERWRITE, STATUS_SUCCESS},
        {"the service overwrites it all the same", kRead, 0, kService, kWrite, 0, FILE_OVERWRITE, STATUS_SUCCESS},
    };
    int n = 0;
    for (const Row& row : rows) {
        const std::u16string name = u"C:\\v\\f" + kr::fromOs(std::to_string(++n));
        const uint64_t first = Create(name, kAnn, row.FirstAccess, row.FirstShare);
        ASSERT_NE(first, 0u) << row.What;
        EXPECT_EQ(CreateStatus(name, row.Pid, row.Access, row.Share, row.Disposition), row.Expected) << row.What;
    }
}

TEST_F(KrJnlFilterTest, ACleanupGivesItsShareAccessBack) {
    const std::u16string name = u"C:\\v\\kept";
    const uint64_t writer = Create(name, kAnn, kWrite, 0);
    ASSERT_NE(writer, 0u);
    EXPECT_EQ(CreateStatus(name, kBob, kRead, FILE_SHARE_ALL), STATUS_SHARING_VIOLATION);
    // A refused open left nothing behind: after the writer's cleanup a
    // reader that shares nothing gets in.
    Release(writer, kAnn);
    const uint64_t reader = Create(name, kBob, kRead, 0);
    EXPECT_NE(reader, 0u);
    EXPECT_EQ(CreateStatus(name, kAnn, kWrite, FILE_SHARE_ALL), STATUS_SHARING_VIOLATION);
}

// One lock-control request through the pre-callback: its callback's
// answer, and the status its completion carried (none: still waiting).
struct LockRequest {
    KR_JNL_IRP Irp;
    std::vector<NTSTATUS> Completed;
    std::vector<uint8_t> Lowered;  // the minor functions sent to the file system
    NTSTATUS FileSystem = STATUS_SUCCESS;

    LockRequest(uint64_t fileObject, uint32_t pid, uint8_t minor, uint64_t offset, uint64_t length,
                uint8_t flags = SL_EXCLUSIVE_LOCK, uint32_t key = 0) {
        Irp.MajorFunction = IRP_MJ_LOCK_CONTROL;
        Irp.MinorFunction = minor;
        Irp.Flags = flags;
        Irp.FileObject = fileObject;
        Irp.RequestorProcessId = pid;
        Irp.Parameters[1] = key;
        Irp.Parameters[2] = static_cast<uint32_t>(offset);
        Irp.Parameters[3] = static_cast<uint32_t>(offset >> 32);
        Irp.LockLength = length;
        Irp.Lower = [this](KR_JNL_IRP& down) {
            Lowered.push_back(down.MinorFunction);
            return down.MinorFunction == IRP_MN_LOCK ? FileSystem : STATUS_SUCCESS;
        };
        Irp.Completion = [this](KR_JNL_IRP& done) { Completed.push_back(done.Status); };
    }
    NTSTATUS Send(KR_JNL_DEVICE_EXTENSION* device) { return KrJnlPreLockControl(device, &Irp); }
};

// A read or write check: the pre-callback's answer.
NTSTATUS Access(KR_JNL_DEVICE_EXTENSION* device, uint8_t major, uint64_t fileObject, uint32_t pid, uint64_t offset,
                uint32_t length, uint32_t irpFlags = 0) {
    KR_JNL_IRP irp;
    irp.MajorFunction = major;
    irp.FileObject = fileObject;
    irp.RequestorProcessId = pid;
    irp.IrpFlags = irpFlags;
    irp.Parameters[0] = length;
    irp.Parameters[2] = static_cast<uint32_t>(offset);
    return KrJnlPreReadWrite(device, &irp);
}

NTSTATUS Oplock(KR_JNL_DEVICE_EXTENSION* device, uint64_t fileObject) {
    KR_JNL_IRP irp;
    irp.MajorFunction = IRP_MJ_FILE_SYSTEM_CONTROL;
    irp.FileObject = fileObject;
    irp.Parameters[2] = FSCTL_REQUEST_OPLOCK_LEVEL_2;
    return KrJnlPreFsControl(device, &irp);
}

TEST_F(KrJnlFilterTest, ByteRangeLocksAreKeptByTheJournalWriter) {
    const std::u16string name = u"C:\\v\\locked";
    const uint64_t ann = Create(name, kAnn, kReadWrite, FILE_SHARE_ALL);
    const uint64_t bob = Create(name, kBob, kReadWrite, FILE_SHARE_ALL);
    const uint64_t service = Create(name, kService, kRead, FILE_SHARE_ALL);
    ASSERT_TRUE(ann && bob && service);

    // Before any lock: an unlock finds nothing, an oplock goes to the file
    // system, reads and writes pass.
    LockRequest stray(ann, kAnn, IRP_MN_UNLOCK_SINGLE, 0, 10);
    EXPECT_EQ(stray.Send(device()), STATUS_RANGE_NOT_LOCKED);
    EXPECT_EQ(Oplock(device(), bob), STATUS_SUCCESS);

    // Ann's exclusive lock: the file system grants it and gets it back at
    // once, so that it never stops the service's reads.
    LockRequest lock(ann, kAnn, IRP_MN_LOCK, 0, 100);
    EXPECT_EQ(lock.Send(device()), STATUS_PENDING);
    EXPECT_EQ(lock.Completed, std::vector<NTSTATUS>{STATUS_SUCCESS});
    EXPECT_EQ(lock.Lowered, (std::vector<uint8_t>{IRP_MN_LOCK, IRP_MN_UNLOCK_SINGLE}));

    struct Check {
        const char* What;
        uint8_t Major;
        uint64_t FileObject;
        uint32_t Pid;
        uint64_t Offset;
        uint32_t Length, IrpFlags;
        NTSTATUS Expected;
    };
    const Check checks[] = {
        {"another process reads the range", IRP_MJ_READ, bob, kBob, 50, 10, 0, STATUS_FILE_LOCK_CONFLICT},
        {"another process writes the range", IRP_MJ_WRITE, bob, kBob, 99, 1, 0, STATUS_FILE_LOCK_CONFLICT},
        {"another process reads past it", IRP_MJ_READ, bob, kBob, 100, 10, 0, STATUS_SUCCESS},
        {"the owner writes it", IRP_MJ_WRITE, ann, kAnn, 0, 100, 0, STATUS_SUCCESS},
        {"the service reads it", IRP_MJ_READ, service, kService, 0, 100, 0, STATUS_SUCCESS},
        {"paging writes pass", IRP_MJ_WRITE, bob, 0, 0, 4096, IRP_PAGING_IO, STATUS_SUCCESS},
    };
    for (const Check& c : checks)
        EXPECT_EQ(Access(device(), c.Major, c.FileObject, c.Pid, c.Offset, c.Length, c.IrpFlags), c.Expected) << c.What;
    // A level-2 oplock on a locked file is refused.
    EXPECT_EQ(Oplock(device(), bob), STATUS_OPLOCK_NOT_GRANTED);

    // Bob's lock of an overlapping range: failed at once when asked so,
    // else it waits until Ann unlocks.
    LockRequest now(bob, kBob, IRP_MN_LOCK, 50, 10, SL_EXCLUSIVE_LOCK | SL_FAIL_IMMEDIATELY);
    EXPECT_EQ(now.Send(device()), STATUS_PENDING);
    EXPECT_EQ(now.Completed, std::vector<NTSTATUS>{STATUS_LOCK_NOT_GRANTED});
    LockRequest waiting(bob, kBob, IRP_MN_LOCK, 50, 10);
    EXPECT_EQ(waiting.Send(device()), STATUS_PENDING);
    EXPECT_TRUE(waiting.Completed.empty());
    LockRequest wrongKey(ann, kAnn, IRP_MN_UNLOCK_SINGLE, 0, 100, 0, 9);
    EXPECT_EQ(wrongKey.Send(device()), STATUS_PENDING);
    EXPECT_EQ(wrongKey.Completed, std::vector<NTSTATUS>{STATUS_RANGE_NOT_LOCKED});
    LockRequest unlock(ann, kAnn, IRP_MN_UNLOCK_SINGLE, 0, 100);
    EXPECT_EQ(unlock.Send(device()), STATUS_PENDING);
    EXPECT_EQ(unlock.Completed, std::vector<NTSTATUS>{STATUS_SUCCESS});
    EXPECT_EQ(waiting.Completed, std::vector<NTSTATUS>{STATUS_SUCCESS});
    EXPECT_TRUE(unlock.Lowered.empty());  // unlocks never reach the file system
    EXPECT_EQ(Access(device(), IRP_MJ_READ, ann, kAnn, 55, 1), STATUS_FILE_LOCK_CONFLICT);

    // Ann waits for Bob's range; her cleanup cancels the request, and
    // Bob's cleanup releases his lock.
    LockRequest annWaits(ann, kAnn, IRP_MN_LOCK, 55, 1);
    EXPECT_EQ(annWaits.Send(device()), STATUS_PENDING);
    Release(ann, kAnn);
    EXPECT_EQ(annWaits.Completed, std::vector<NTSTATUS>{STATUS_CANCELLED});
    Release(bob, kBob);
    const uint64_t again = Create(name, kAnn, kReadWrite, FILE_SHARE_ALL);
    EXPECT_EQ(Access(device(), IRP_MJ_WRITE, again, kAnn, 50, 10), STATUS_SUCCESS);
}

TEST_F(KrJnlFilterTest, SharedLocksStopWritersOnly) {
    const std::u16string name = u"C:\\v\\shared";
    const uint64_t ann = Create(name, kAnn, kReadWrite, FILE_SHARE_ALL);
    const uint64_t bob = Create(name, kBob, kReadWrite, FILE_SHARE_ALL);
    LockRequest a(ann, kAnn, IRP_MN_LOCK, 200, 10, 0), b(bob, kBob, IRP_MN_LOCK, 205, 10, 0);
    a.Send(device());
    b.Send(device());
    EXPECT_EQ(a.Completed, std::vector<NTSTATUS>{STATUS_SUCCESS});
    EXPECT_EQ(b.Completed, std::vector<NTSTATUS>{STATUS_SUCCESS});
    EXPECT_EQ(Access(device(), IRP_MJ_READ, bob, kBob, 200, 10), STATUS_SUCCESS);
    EXPECT_EQ(Access(device(), IRP_MJ_WRITE, ann, kAnn, 200, 1), STATUS_FILE_LOCK_CONFLICT);
    // An exclusive lock over a shared one of another owner waits; unlock
    // by key and unlock-all release what they name.
    LockRequest exclusive(ann, kAnn, IRP_MN_LOCK, 212, 1, SL_EXCLUSIVE_LOCK | SL_FAIL_IMMEDIATELY);
    exclusive.Send(device());
    EXPECT_EQ(exclusive.Completed, std::vector<NTSTATUS>{STATUS_LOCK_NOT_GRANTED});
    LockRequest all(bob, kBob, IRP_MN_UNLOCK_ALL, 0, 0);
    all.Send(device());
    EXPECT_EQ(all.Completed, std::vector<NTSTATUS>{STATUS_SUCCESS});
    LockRequest retry(ann, kAnn, IRP_MN_LOCK, 212, 1, SL_EXCLUSIVE_LOCK | SL_FAIL_IMMEDIATELY);
    retry.Send(device());
    EXPECT_EQ(retry.Completed, std::vector<NTSTATUS>{STATUS_SUCCESS});
}

TEST_F(KrJnlFilterTest, ALockTheFileSystemRefusesOrThatCannotBeKeptFails) {
    const uint64_t ann = Create(u"C:\\v\\refused", kAnn, kReadWrite, FILE_SHARE_ALL);
    LockRequest refused(ann, kAnn, IRP_MN_LOCK, 0, 10);
    refused.FileSystem = STATUS_LOCK_NOT_GRANTED;
    EXPECT_EQ(refused.Send(device()), STATUS_PENDING);
    EXPECT_EQ(refused.Completed, std::vector<NTSTATUS>{STATUS_LOCK_NOT_GRANTED});
    EXPECT_EQ(refused.Lowered, std::vector<uint8_t>{IRP_MN_LOCK});
    // No work item to keep the lock: the request completes with the
    // failure instead of staying pending for ever, and keeps no lock.
    _KrJnlAllocationFailuresSet(1);
    LockRequest unkept(ann, kAnn, IRP_MN_LOCK, 0, 10);
    EXPECT_EQ(unkept.Send(device()), STATUS_PENDING);
    _KrJnlAllocationFailuresSet(0);
    EXPECT_EQ(unkept.Completed, std::vector<NTSTATUS>{STATUS_INSUFFICIENT_RESOURCES});
    EXPECT_EQ(Oplock(device(), ann), STATUS_SUCCESS);
}

}  // namespace
