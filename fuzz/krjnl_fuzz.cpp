// Fuzz target for the journal writer's device requests: arbitrary bytes
// as the input of every request code (the create-set request's rule sets
// above all), against a device that is enabled and has a set with a
// journal file. Every request must answer with a defined status; any
// crash, hang or sanitizer report is a fault.
//
// Byte 0 picks the code (the fourteen and two that do not exist), bytes
// 1 and 2 the output length; the rest is the input. A create-set input
// keeps a valid head and takes the fuzz bytes as its rules.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/pi/pilib.h"
#include "driver/krjnl_host.h"
#include "driver/krjnl_internal.h"
#include "platform/root/krroot.h"

namespace {

char root[] = "/tmp/kr-krjnl-fuzz-XXXXXX";
KR_JNL_DEVICE_EXTENSION* device = nullptr;
KrJnlHandle handle = 0;
uint64_t nextId = 1;
uint32_t setId = 0;  // a set in use, for journal-file inputs

constexpr uint32_t kCodes[] = {
    IOCTL_KRJNL_ENABLE,       IOCTL_KRJNL_CREATE_SET,        IOCTL_KRJNL_JOURNAL_FILE,
    IOCTL_KRJNL_DELETE_SET,   IOCTL_KRJNL_DISABLE,           IOCTL_KRJNL_STATE_GET,
    IOCTL_KRJNL_LOCK_BYPASS,  IOCTL_KRJNL_EVENT_NOTIFY,      IOCTL_KRJNL_IS_WRITE_OPENED,
    IOCTL_KRJNL_TRANSACTION_MARKER, IOCTL_KRJNL_OBJECT_REQUEST, IOCTL_KRJNL_SYNC_COMPLETE,
    IOCTL_KRJNL_SUSPECTS_RELOAD, IOCTL_KRJNL_OBJECT_REQUEST2, 0x8D072028, 0x8D07202C,
};

KR_JNL_IO_RESULT call(uint32_t code, std::span<const uint8_t> input, uint32_t outputLength, int fd = -1) {
    KR_JNL_DEVICE_REQUEST r;
    r.Code = code;
    r.Input = input;
    r.OutputLength = outputLength;
    r.JournalFile = fd;
    r.RequestId = nextId++;
    r.Complete = [](const KR_JNL_IO_RESULT&) {};
    KR_JNL_IO_RESULT out = KrJnlDeviceControl(device, handle, std::move(r));
    if (out.Status == kr::nt::STATUS_PENDING) KrJnlDeviceCancel(device, handle, nextId - 1);
    return out;
}

// Journaling on, the primary registered, and at most a few sets.
void ready() {
    const uint8_t primary = 1;
    call(IOCTL_KRJNL_LOCK_BYPASS, {&primary, 1}, 0);
    if (device->SetsInUse > 8) call(IOCTL_KRJNL_DISABLE, {}, 0);
    if (!device->Enabled) call(IOCTL_KRJNL_ENABLE, KrJnlWriterInfoBytes(1, 1, 1), 0);
    if (device->SetsInUse == 0) {
        const KR_JNL_IO_RESULT r =
            call(IOCTL_KRJNL_CREATE_SET, KrJnlSetInfoBytes(0, 1, 1, KrJnlRulesBytes({u"C:\\data\\*"})), 8);
        KR_JNL_SET_INFO info{};
        if (KrJnlRecordGet(r.Output, info)) setId = info.JournalSetId;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!mkdtemp(root)) {
        std::perror("krjnl_fuzz: mkdtemp");
        std::abort();
    }
    setenv("KR_ROOT", root, 1);
    kr::rootSet(root);
    if (LIBBaseInit() != TRUE) {
        std::fprintf(stderr, "krjnl_fuzz: LIBBaseInit failed\n");
        std::abort();
    }
    device = KrJnlDeviceCreate({});
    handle = KrJnlDeviceOpen(device, 1);
    std::atexit([] {
        KrJnlDeviceDestroy(device);
        LIBBaseDeinit();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    ready();
    const uint32_t code = kCodes[data[0] % std::size(kCodes)];
    const uint32_t outputLength = data[1] | data[2] << 8;
    std::vector<uint8_t> input(data + 3, data + size);
    int fd = -1;
    if (code == IOCTL_KRJNL_CREATE_SET) {
        // A valid head, so that the rules are what gets tried.
        input = KrJnlSetInfoBytes(0, 1, 1, input);
    } else if (code == IOCTL_KRJNL_JOURNAL_FILE) {
        const std::string journal = std::string(root) + "/journal";
        fd = KrJnlJournalFileCreate(journal, 1);
        ::unlink(journal.c_str());
        if (input.size() >= 8 && (data[1] & 1)) kr::le::put32(input.data() + 4, setId);
    }
    call(code, input, code == IOCTL_KRJNL_STATE_GET ? outputLength * 2 : outputLength, fd);
    if (fd >= 0) ::close(fd);
    return 0;
}
