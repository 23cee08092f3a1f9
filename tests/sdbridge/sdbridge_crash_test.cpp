// A process that wrote and closed a session dies without a dismount: what
// it wrote is on the tape for the next process, block for block.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sdbridge/sdbridge_test_env.h"

namespace {

using Bytes = std::vector<uint8_t>;

class SdbCrash : public sdbtest::SdbTest {};

TEST_F(SdbCrash, AClosedSessionOutlivesAKilledWriter) {
    ini(sdbtest::libraryIni("BlkSize=4096\n"));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        connect();
        uint32_t dataOffset = 0;
        const bool ok = load() == 0 && label(labelFields(u"Crash")) == 0 && session(3, &dataOffset) == 0;
        const uint32_t answer[2] = {ok ? 1u : 0u, dataOffset};
        if (write(ready[1], answer, sizeof answer) != sizeof answer) _exit(1);
        while (true) pause();  // killed here, before any dismount
    }
    close(ready[1]);
    uint32_t answer[2] = {};
    ASSERT_EQ(read(ready[0], answer, sizeof answer), ssize_t(sizeof answer));
    close(ready[0]);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(answer[0], 1u) << "the writer failed before the kill";
    const uint32_t dataOffset = answer[1];

    // label, header, 3 × 4 buffer blocks, mark, trailer, mark
    EXPECT_EQ(value(u"TAPE0", u"BytesWritten"), std::to_string(17 * 4));
    connect();
    ASSERT_EQ(load(), 0u);
    EXPECT_EQ(endOfData(), 17u);
    ASSERT_EQ(position(smsPositionRewind), 0u);
    for (uint32_t n = 0; n < 17; ++n) {
        SCOPED_TRACE(n);
        Bytes got;
        const bool mark = n == 14 || n == 16;
        ASSERT_EQ(readRaw(4096, got), mark ? smsResultFileMark : 0u);
        if (mark) continue;
        ASSERT_EQ(got.size(), 4096u);
        // How each block begins: the label, the session header, the first
        // block of each transfer buffer, the trailer; the data otherwise.
        Bytes head;
        if (n == 0) head = {0x80, 0x80, 0x00};
        if (n == 1) head = {0x80, 0x80, 0x04};
        if (n == 15) head = {0x80, 0x80, 0x09};
        const bool buffer = n >= 2 && n <= 13, first = buffer && (n - 2) % 4 == 0;
        if (first) head = {0x05, 0x02, 0xA5, 0x5A};
        EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<long>(head.size())), head);
        if (!buffer) continue;
        const Bytes data(got.begin() + (first ? dataOffset : 0), got.end());
        EXPECT_EQ(data, Bytes(data.size(), static_cast<uint8_t>((n - 2) / 4 + 1)));
    }
    Bytes got;
    EXPECT_EQ(readRaw(4096, got), smsResultEndOfMedium);
}

}  // namespace
