/*
 * Exercises thread ids, listed threads, thread-owned blocks and data slots through the public
 * calls and the console commands. Tests that need a second thread either start it with
 * pitThreadBegin, which puts it in the list, or use std::thread with a context set up by hand.
 * Threads from pitThreadBegin are not joined, so the test and its thread step each other forward
 * through an atomic phase. Expected failures are caught with TRY and CATCH and compared by code.
 */
#include "base/pi/pit.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "base/cp/cp_standin.h"
#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "tests/support/krbase_env.h"

namespace {

using Threads = KrBaseTest;

// The id is kept per thread; a forked child must not go on with its
// parent's.
TEST_F(Threads, ThreadIdIsTheCallersOwnAlsoInAForkedChild) {
    // Asks the kernel directly, so an id remembered from another thread or from before a fork
    // shows up as a difference.
    const auto tid = [] { return static_cast<__pitThreadId>(::syscall(SYS_gettid)); };
    EXPECT_EQ(pitThreadIdGet(), tid());
    __pitThreadId other = 0;
    // Stays 0 when the helper's id differs from the kernel's, which the next check reports.
    std::thread([&] { other = pitThreadIdGet() == tid() ? pitThreadIdGet() : 0; }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, pitThreadIdGet());

    const pid_t child = fork();
    // The child's only thread has the process id as its thread id. _exit leaves without running
    // the test program's exit handlers in the child.
    if (child == 0) _exit(pitThreadIdGet() == static_cast<__pitThreadId>(getpid()) ? 0 : 1);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(Threads, ThreadRunsWithContextAndIsListedByItsCutName) {
    // Static, because the thread function is a plain function pointer and its lambda can capture
    // nothing. They are reset below for repeated runs in one process.
    static std::atomic<int> phase{0};
    static std::atomic<__pitThreadId> id{0};
    static std::atomic<bool> hadContext{false};
    phase = 0;
    const char16_t* name = u"a-thread-name-that-is-forty-five-chars-long!!";  // 45 characters
    pitThreadBegin(
        [](void*) {
            // Stored before phase becomes 1, so the main thread never looks up an id of 0.
            id = pitThreadIdGet();
            hadContext = pitThreadContextGet() != nullptr && gseaThreadEASInfoGet()->AttachedBufferSize == 2056;
            phase = 1;
            // Keeps the thread alive and listed while the test queries it; the limit lets it end
            // even if a failed assertion means phase 2 never comes.
            for (int i = 0; i < 5000 && phase != 2; ++i) pitDelay(1);
        },
        65536, nullptr, name);
    for (int i = 0; i < 5000 && phase != 1; ++i) pitDelay(1);
    ASSERT_EQ(phase.load(), 1);
    char16_t listed[40] = u"untouched";
    pitThreadNameGet(id, listed);
    // 40 units hold 39 characters and the terminator, so the last 6 of the 45 are cut.
    EXPECT_EQ(std::u16string(listed), std::u16string(name).substr(0, 39));
    EXPECT_TRUE(hadContext);

    krtest::ScreenCapture capture1;
    cpStandInRun(u"pi\\ThreadDisplay", {});
    std::string shown = capture1.text();
    EXPECT_NE(shown.find("a-thread-name"), std::string::npos) << shown;

    krtest::ScreenCapture capture2;
    cpStandInRun(u"pi\\Stack", {{u"Tid", uint64_t{id}}});
    std::string stack = capture2.text();
    EXPECT_FALSE(stack.empty());
    // Only the lookup is checked; the frames themselves depend on the build and on where the
    // thread is waiting.
    EXPECT_EQ(stack.find("not found"), std::string::npos) << stack;
    phase = 2;
}

TEST_F(Threads, UnlistedThreadLeavesNameUntouchedAndStackSaysNotFound) {
    char16_t name[40] = u"keep";
    pitThreadNameGet(1, name);
    EXPECT_EQ(std::u16string(name), u"keep");
    krtest::ScreenCapture capture3;
    cpStandInRun(u"pi\\Stack", {{u"Tid", uint64_t{1}}});
    EXPECT_EQ(capture3.text(), "Thread 1 (0x1) not found in our list\n");
    EXPECT_EQ(cpStandInRun(u"pi\\ThreadIdGet", {}), pitThreadIdGet());
}

// A callback receives nothing but its block, so it reaches the test's vector through this pointer.
std::vector<int>* order;

void cleanUp(void* block) {
    // Read first, since the block is gone after pitFree.
    int value = *static_cast<int*>(block);
    order->push_back(value);
    pitFree(block);
    if (value == 2) THROW(0x90000807);  // must not stop the others
}

TEST_F(Threads, ContextDestroyRunsCallbacksNewestFirst) {
    std::vector<int> seen;
    order = &seen;
    // A second thread-owned context on a helper thread, destroyed there.
    std::thread t([] {
        pitThreadContextCreate();
        for (int i = 1; i <= 3; ++i) *static_cast<int*>(pitMalloc(sizeof(int), cleanUp)) = i;
        pitThreadContextDestroy(nullptr);
        EXPECT_EQ(pitThreadContextGet(), nullptr);
    });
    t.join();
    // Block 2 throws after recording itself; the 1 behind it proves that the destruction went on.
    EXPECT_EQ(seen, (std::vector<int>{3, 2, 1}));
}

TEST_F(Threads, FreeOfAnOverwrittenHeaderThrowsAndKeepsTheChain) {
    auto* block = static_cast<uint8_t*>(pitMalloc(16, [](void* b) { pitFree(b); }));
    // The header in front of the block starts with its 8-unit signature,
    // then two links, the callback and the owner (padded to 8 bytes).
    uint8_t* signature = block - (16 + 3 * sizeof(void*) + 8);
    // The signature's 8 units take 16 bytes; it starts 16 + 24 + 8 = 48 bytes before the block.
    uint8_t keep[16];
    std::memcpy(keep, signature, 16);
    std::memset(signature, 'X', 16);
    uint32_t code = 0;
    TRY {
        pitFree(block);
    } CATCH {
        code = CATCH_CODE;
    } END
    EXPECT_EQ(code, 0x90000829u);
    // With the signature back in place the same block can be freed normally, which empties the
    // chain.
    std::memcpy(signature, keep, 16);
    EXPECT_NE(pitThreadContextGet()->MallocChain, nullptr);
    pitFree(block);
    EXPECT_EQ(pitThreadContextGet()->MallocChain, nullptr);
}

TEST_F(Threads, DataSlotsAndMisuse) {
    __pitThreadDataHandle slot = pitThreadDataAlloc();
    EXPECT_EQ(pitThreadDataGet(slot), nullptr);
    int value = 5;
    pitThreadDataSet(slot, &value);
    EXPECT_EQ(pitThreadDataGet(slot), &value);
    pitThreadDataFree(slot);

    // A library thread's context is not created: destroying it is refused.
    __pitThreadDataAreaStruct stackContext;
    // Remains 0 if nothing is thrown, so a destroy that succeeds fails the test.
    uint32_t code = 0;
    std::thread t([&] {
        __pitThreadDataAreaInit(&stackContext, FALSE);
        __pitThreadContextStackCreate(&stackContext);
        TRY {
            pitThreadContextStackDestroy();
        } CATCH {
            code = CATCH_CODE;
        } END
        __gseaThreadBufferFree();
    });
    t.join();
    EXPECT_EQ(code, 0x90000828u);
}

}  // namespace
