// Many threads change overlapping files covered by three sets while other
// sets come and go: every held operation completes exactly once, and each
// journal holds each thread's changes in the order the thread made them.
#include <atomic>
#include <random>
#include <thread>

#include "driver/krjnl_test.h"

namespace {

constexpr int kThreads = 8;
constexpr int kOperations = 400;

class Stress : public KrJnlTest {};

TEST_F(Stress, OperationsCompleteOnceAndInOrder) {
    Start(2);
    // All three sets use the default destination and are therefore siblings. The first covers all
    // five files, the other two only their own folder, so a write to a\1 belongs in two journals
    // and one to x in a single one.
    const uint32_t all = Set({u"C:\\s\\*"});
    const uint32_t a = Set({u"C:\\s\\a\\*"});
    const uint32_t b = Set({u"C:\\s\\b\\*"});
    const std::u16string names[] = {u"C:\\s\\a\\1", u"C:\\s\\a\\2", u"C:\\s\\b\\1", u"C:\\s\\b\\2", u"C:\\s\\x"};
    std::vector<uint64_t> files;
    for (const auto& n : names) files.push_back(host().OpenFile(n));

    std::atomic<bool> stop{false};
    std::atomic<int> churned{0};
    std::thread churn([&] {
        // Sets over the same files appear and go while the writes run.
        while (!stop) {
            KR_JNL_SET_INFO info{};
            // Destination 9, 9 differs from that of the three sets, so the coming and going sets
            // do not become their siblings.
            if (host().SetCreate(service_, KrJnlRulesBytes({u"C:\\s\\*"}), &info, 9, 9) != STATUS_SUCCESS) break;
            const std::string p = path("churn" + std::to_string(churned++));
            KrJnlTestHost::Call call = host().JournalFile(service_, info.JournalSetId, p);
            call.Wait();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            host().Request(service_, IOCTL_KRJNL_DELETE_SET, KrJnlRecordBytes(info), 0);
            EXPECT_NO_THROW(KrJnlEntriesRead(p));
        }
    });

    std::vector<std::vector<KrJnlTestHost::Op>> ops(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Seeded with the thread number: each thread repeats its choices from run to run, only
            // the interleaving varies.
            std::mt19937 random(static_cast<uint32_t>(t));
            for (int i = 0; i < kOperations; ++i) {
                const uint64_t fo = files[random() % files.size()];
                // At least 16 bytes, so the thread and operation numbers fit in the first eight.
                std::vector<uint8_t> data = Pattern(16 + random() % 9000, static_cast<uint8_t>(i));
                kr::le::put32(data.data(), static_cast<uint32_t>(t));
                kr::le::put32(data.data() + 4, static_cast<uint32_t>(i));
                KrJnlTestHost::Op op = random() % 8 ? host().Write(fo, 4096ull * i, std::move(data)) : host().Flush(fo);
                EXPECT_TRUE(op->Wait());
                // Each thread appends to its own list in a vector sized beforehand, so no lock is
                // needed.
                ops[t].push_back(op);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    // Set only after the writers are done, so that sets keep changing during the whole run.
    stop = true;
    churn.join();
    EXPECT_GT(churned, 0);

    for (const auto& list : ops)
        for (const auto& op : list) EXPECT_EQ(op->Completions(), op->Held() ? 1 : 0);
    // Per journal, each thread's writes in the order it made them.
    for (uint32_t j : {all, a, b}) {
        SCOPED_TRACE(j);
        std::vector<int> last(kThreads, -1);
        size_t writes = 0;
        for (const KrJnlEntry& e : Dynamic(j)) {
            if (e.Major != IRP_MJ_WRITE || e.Parameters[0] < 8 || (e.Parameters[2] % 4096) != 0) continue;
            const uint32_t t = kr::le::get32(e.Data.data()), i = kr::le::get32(e.Data.data() + 4);
            ASSERT_LT(t, static_cast<uint32_t>(kThreads));
            // Gaps are allowed, as flushes and writes to files outside the set are missing: 3 then
            // 7 passes, while 7 then 3, or 7 twice, fails.
            EXPECT_GT(static_cast<int>(i), last[t]);
            last[t] = static_cast<int>(i);
            ++writes;
        }
        // Without this an empty journal would pass the order check.
        EXPECT_GT(writes, 0u);
    }
    for (uint64_t fo : files) host().Release(fo);
}

}  // namespace
