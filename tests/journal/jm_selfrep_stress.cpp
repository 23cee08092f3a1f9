// Self-replication under load, in one process.
//
//   jm_selfrep_stress [--seconds N] [--seed S]
//
// A self-replicating task pair: a stand-in journal writer appends random
// entries of types 3, 4 and 7 to the source's dynamic journals (switching
// when the monitor asks) and synchronization entries to a synchronization
// journal; the monitor streams them to the destination half; a stand-in
// play takes every inbound journal that has arrived whole, checks it
// through its own view entry by entry against what the writer wrote (same
// offsets, same bytes, the header first, the trailer last and ending at
// the received size) and lets it go. At the end the journal counters must
// be back at rest: nothing open, mapped or outstanding, and every journal
// file left is a free one. Prints "<n> journals, <m> bytes, identical" and
// exits 0; any difference prints it and exits 1. Runs 20 seconds unless
// told otherwise.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "tests/support/jmselfrep.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string failure;

void fail(const std::string& what) {
    if (failure.empty()) failure = what;
}

// One random entry of the journal writer: an open-file-table entry, a
// write, or a transaction marker.
std::pair<uint32_t, std::string> randomEntry(std::mt19937& random) {
    switch (random() % 8) {
    case 0: {
        KR_JNL_OFT_ENTRY oft{};
        oft.FileID = 0x80000000u | (random() & 0xFFFF);
        oft.RefCount = 1;
        return {jmEntryTypeDynamicOpenFileTable, jmOFTEntryData(oft, u"C:\\DATA\\file" + std::u16string(random() % 40, u'x'))};
    }
    case 1: return {jmEntryTypeTransactionMarker, jmTimeEntryData(random())};
    default: {
        KR_JNL_DATA_AREA area{};
        area.FileID = 0x80000000u | (random() & 0xFFFF);
        area.MajorFunction = jmMajorWrite;
        const uint32_t payload = random() % (jmBlockSize - jmDynamicDataOffset - 8);
        area.Parameters[0] = payload;
        std::string bytes(payload, '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        return {jmEntryTypeNTDynamic, jmDynamicEntryData(area, bytes)};
    }
    }
}

// The inbound journal, entry by entry, against what was written to it.
void check(_jmInboundJournal j, const uint8_t* view, krtest::StandInWriter& dynamic, krtest::StandInWriter& sync,
           uint64_t* bytes) {
    const uint32_t number = j->JournalID.JournalNumber;
    krtest::StandInWriter::Written written;
    if (!(number >= jmSyncJournalFirst ? sync : dynamic).released(number, &written)) {
        fail("journal " + std::to_string(number) + " arrived before its writer released it");
        return;
    }
    const std::string name = "journal " + std::to_string(number);
    TRY {
        jmEntryReader reader(view, 0, j->FileSize, j->FileName);
        jmEntryView e{};
        size_t next = 0;
        uint32_t types = 0, last = 0;
        while (reader.Next(e)) {
            ++types;
            last = e.Type;
            if (types == 1 && e.Type != jmEntryTypeHeader) fail(name + " does not begin with its header");
            if (e.Type == jmEntryTypeSkip || e.Type == jmEntryTypeHeader || e.Type == jmEntryTypeTrailer) continue;
            if (next >= written.Entries.size() || written.Entries[next].first != e.Offset ||
                written.Entries[next].second != pickGenCRC32(e.Bytes, e.Size))
                fail(name + ": the entry at " + std::to_string(e.Offset) + " differs from what was written");
            ++next;
        }
        if (next != written.Entries.size()) fail(name + " lacks entries that were written");
        if (last != jmEntryTypeTrailer) fail(name + " does not end with its trailer");
        if (reader.Position() != j->FileSize) fail(name + " does not end where its bytes end");
    } CATCH {
        fail(name + " holds a malformed entry");
    } END
    *bytes += j->FileSize;
}

bool countersAtRest(std::string* why) {
    const uint32_t files = *prfGetCtr32(1201, 0), open = *prfGetCtr32(1202, 0), mapped = *prfGetCtr32(1203, 0),
                   free = *prfGetCtr32(1204, 0), outstanding = *prfGetCtr32(1205, 0);
    *why = "counters 1201-1205: " + std::to_string(files) + " " + std::to_string(open) + " " + std::to_string(mapped) +
           " " + std::to_string(free) + " " + std::to_string(outstanding) + ", free journals " +
           std::to_string(_jmGlobals.nFreeJournals);
    return open == 0 && mapped == 0 && outstanding == 0 && files == free && free == _jmGlobals.nFreeJournals;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 20;
    unsigned seed = 7;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--seconds")) seconds = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--seed")) seed = static_cast<unsigned>(std::atoi(argv[i + 1]));
    }
    krtest::JournalService service("MaxOutboundJournalFileSize=393216\nMonitorThreadSleepTime=20\n", true);
    if (!service.started()) {
        std::fprintf(stderr, "the base library did not start\n");
        return 1;
    }
    const krtest::JournalService::Pair pair = service.pairStart(1);
    // The stand-in play below takes the inbound journals: the target's own
    // process threads must not play and retire them underneath it.
    jmi::at(jmi::memoryOf(pair.Target)->In.PauseCount).store(1);
    uint32_t journals = 0;
    uint64_t bytes = 0;
    {
        krtest::StandInWriter dynamic(pair.Source, jmDynamicJournal);
        krtest::StandInWriter sync(pair.Source, jmSyncJournal);
        krtest::StandInPlay play(pair.Target);
        auto consume = [&] {
            journals += play.consume([&](_jmInboundJournal j, const uint8_t* view) { check(j, view, dynamic, sync, &bytes); });
        };
        std::atomic<bool> writing{true};
        std::thread writer([&] {
            std::mt19937 random(seed);
            for (uint32_t n = 0; writing; ++n) {
                if (jmOutboundJournalCountGet(pair.Source) > 8) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                auto [type, data] = randomEntry(random);
                dynamic.append(type, data);
                if (n % 16 == 0) sync.append(jmEntryTypeNTSync, std::string(random() % 2000, char(n)));
            }
            dynamic.finish(TRUE);
            sync.finish(TRUE);
        });
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < end) {
            consume();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        writing = false;
        writer.join();
        for (int i = 0; i < 1500 && (jmOutboundJournalCountGet(pair.Source) || journals == 0); ++i) {
            consume();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        consume();
        if (jmOutboundJournalCountGet(pair.Source)) fail("journals are still outstanding at the end");
    }
    KRtmTaskIDStruct source = pair.SourceID, target = pair.TargetID;
    tmStop(&source);
    tmStop(&target);
    std::string counters;
    if (!countersAtRest(&counters)) fail(counters);
    if (!failure.empty()) {
        std::printf("%s\n", failure.c_str());
        return 1;
    }
    std::printf("%u journals, %llu bytes, identical\n", journals, static_cast<unsigned long long>(bytes));
    return 0;
}
