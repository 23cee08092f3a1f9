// Self-replication under load, in one process.
//
//   jm_selfrep_stress [--seconds N] [--seed S] [--disk-high-water PERCENT]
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
// told otherwise. A journal the service refuses (its disk above the
// high-water mark, 100 % unless told otherwise) ends the run with the
// refusal's message.
//
// Then the same road carries play: one pair for each of the four modes
// (write order, ungrouped and grouped file close, transaction markers)
// whose stand-in writer opens, writes, resizes and closes files at random
// and describes what each file must hold; the target's process threads
// play into the file-backed test store under a volume of the run's own,
// and every file must end as described.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "service/store/sc/sc_test_store.h"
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

// Whether the writer waits: its journals outstanding, or journal files
// on disk past what the play has yet to take (each is a 3 MiB window, and
// a slower reader, under a sanitizer, would let them pile up). A wait
// ends after five seconds at most, so that a play waiting on the writer
// cannot stop both.
bool backlogged(__tmpmPolicySpec source, Clock::time_point since) {
    constexpr uint32_t kMaxJournalFiles = 32;
    return (jmOutboundJournalCountGet(source) > 8 || *prfGetCtr32(1201, 0) > kMaxJournalFiles) &&
           Clock::now() < since + std::chrono::seconds(5);
}

bool countersAtRest(std::string* why) {
    const uint32_t files = *prfGetCtr32(1201, 0), open = *prfGetCtr32(1202, 0), mapped = *prfGetCtr32(1203, 0),
                   free = *prfGetCtr32(1204, 0), outstanding = *prfGetCtr32(1205, 0);
    *why = "counters 1201-1205: " + std::to_string(files) + " " + std::to_string(open) + " " + std::to_string(mapped) +
           " " + std::to_string(free) + " " + std::to_string(outstanding) + ", free journals " +
           std::to_string(_jmGlobals.nFreeJournals);
    return open == 0 && mapped == 0 && outstanding == 0 && files == free && free == _jmGlobals.nFreeJournals;
}

// --- Play in the four modes ---------------------------------------------------------------

struct Mode {
    const char* Name;
    uint32_t Setting;
    bool Grouped;
};
constexpr Mode kModes[] = {{"write order", KRpsXActionSettingWriteOrder, false},
                           {"UGFC", KRpsXActionSettingClose, false},
                           {"GFC", KRpsXActionSettingClose, true},
                           {"TM", KRpsXActionSettingExternal, false}};
constexpr uint32_t kFiles = 12;
// Operations between the grouped mode's points of rest: about one
// outbound journal's worth.
constexpr uint32_t kGroupRestEvery = 150;
constexpr uint8_t kClose = 2, kSetInformation = 6;

// The stand-in writer of one mode: the operations it journals and what
// each file must hold after them.
class FileWriter {
public:
    FileWriter(__tmpmPolicySpec source, uint32_t mode, std::mt19937& random)
        : writer_(source, jmDynamicJournal), mode_(mode), random_(random) {}

    void step() {
        const uint32_t k = random_() % kFiles;
        if (!open_[k]) return create(k);
        switch (random_() % 10) {
        case 0: return close(k);
        case 1: return resize(k, random_() % 40000);
        case 2:
            if (kModes[mode_].Setting == KRpsXActionSettingExternal) return marker();
            [[fallthrough]];
        default: return write(k, random_() % 30000, 1 + random_() % 4000);
        }
    }
    // Every file closed: the grouped close mode's only point to play to
    // (random closes of 12 files almost never leave all closed at once).
    void allClose() {
        for (uint32_t k = 0; k < kFiles; ++k)
            if (open_[k]) close(k);
    }
    // Every file closed, and a last marker for the marker mode.
    void end() {
        allClose();
        marker();
        writer_.finish(FALSE);
    }
    const std::map<uint32_t, std::string>& files() const { return files_; }
    static std::u16string name(uint32_t mode, uint32_t k) {
        return kr::u16("C:\\DATA\\m" + std::to_string(mode) + "\\f" + std::to_string(k));
    }

private:
    KR_JNL_DATA_AREA area(uint32_t k, uint8_t major) {
        KR_JNL_DATA_AREA a{};
        a.FileID = 0x80000000u | (k + 1);
        a.Time = jmi::clock64Get();
        a.MajorFunction = major;
        return a;
    }
    void append(const KR_JNL_DATA_AREA& a, std::string_view data) {
        writer_.append(jmEntryTypeNTDynamic, jmDynamicEntryData(a, data));
    }
    void create(uint32_t k) {
        KR_JNL_DATA_AREA a = area(k, jmMajorCreate);
        a.Parameters[1] = kr::nt::FILE_NON_DIRECTORY_FILE | kr::nt::FILE_OPEN_IF << 24;
        append(a, jmCreateData({}, "", "", "", name(mode_, k)));
        open_[k] = true;
        files_[k];
    }
    void close(uint32_t k) {
        append(area(k, kClose), {});
        open_[k] = false;
    }
    void write(uint32_t k, uint32_t offset, uint32_t length) {
        std::string bytes(length, '\0');
        for (char& c : bytes) c = static_cast<char>(random_());
        KR_JNL_DATA_AREA a = area(k, jmMajorWrite);
        a.Parameters[0] = length;
        a.Parameters[2] = offset;
        append(a, bytes);
        std::string& file = files_[k];
        if (file.size() < offset + length) file.resize(offset + length, '\0');
        file.replace(offset, length, bytes);
    }
    void resize(uint32_t k, uint32_t size) {
        std::string eof(8, '\0');
        kr::le::put64(reinterpret_cast<uint8_t*>(eof.data()), size);
        KR_JNL_DATA_AREA a = area(k, kSetInformation);
        a.Parameters[0] = 8;
        a.Parameters[1] = kr::nt::FileEndOfFileInformation;
        append(a, eof);
        files_[k].resize(size, '\0');
    }
    void marker() { writer_.append(jmEntryTypeTransactionMarker, jmTimeEntryData(jmi::clock64Get())); }

    krtest::StandInWriter writer_;
    uint32_t mode_;
    std::mt19937& random_;
    bool open_[kFiles] = {};
    std::map<uint32_t, std::string> files_;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The first file of a mode that does not hold what was described ("" when
// all do).
std::string differing(const std::string& volume, uint32_t mode, const std::map<uint32_t, std::string>& files) {
    for (const auto& [k, content] : files) {
        const std::string path = volume + "/DATA/m" + std::to_string(mode) + "/f" + std::to_string(k);
        if (readFile(path) != content) return path;
    }
    return "";
}

// What the target's play has left: its journals, as
// "<number>:<prescanned>/<played>/<size>[ closed]", and its state.
std::string stateOf(__tmpmPolicySpec target) {
    _jmInboundMemory& m = jmi::memoryOf(target)->In;
    std::string out;
    char line[96];
    {
        pismMutexGuard guard(m.DynamicJournalListMutex);
        for (void* r = gslListGetAbsolute(m.DynamicJournalList, 0, 0); r;
             r = gslListGetRelative(m.DynamicJournalList, r, gslListRecordNext)) {
            _jmInboundJournal j = *static_cast<_jmInboundJournal*>(r);
            std::snprintf(line, sizeof line, "journal %x: %x/%x/%x%s%s; ", j->JournalID.JournalNumber, j->OffsetPreScanned,
                          j->OffsetPlayed, j->FileSize, jmi::at(j->CloseReceived).load() ? " closed" : "",
                          m.PrescanJournal == r ? " prescanning" : "");
            out += line;
        }
    }
    auto number = [](const _jmEntryAddress& a) { return a.Journal ? a.Journal->JournalID.JournalNumber : 0u; };
    char more[160];
    std::snprintf(more, sizeof more, "%u entries played, ready %d (%x:%x to %x:%x), error %d, pause %d, serviced %d%s",
                  m.Statistics[jmStatDynamicPlayed], int(m.ReadyToPlay), number(m.PlayFrom), m.PlayFrom.Offset,
                  number(m.PlayTo), m.PlayTo.Offset, int(m.PlayError), int(jmi::at(m.PauseCount).load()),
                  int(jmi::at(m.BeingServiced).load()), jmi::at(m.ServiceAgain).load() ? " again" : "");
    return out + more;
}

// Another reader of a target's dynamic journals: maps each in turn while
// it lives. The list's mutex, held meanwhile, keeps them from being
// retired under it.
class ViewChurn {
public:
    explicit ViewChurn(__tmpmPolicySpec target) : target_(target), thread_([this] { run(); }) {}
    ~ViewChurn() {
        stop_ = true;
        thread_.join();
    }
    ViewChurn(const ViewChurn&) = delete;
    ViewChurn& operator=(const ViewChurn&) = delete;

private:
    void run() {
        _jmInboundMemory& m = jmi::memoryOf(target_)->In;
        while (!stop_) {
            TRY {
                pismMutexGuard guard(m.DynamicJournalListMutex);
                for (void* r = gslListGetAbsolute(m.DynamicJournalList, 0, 0); r;
                     r = gslListGetRelative(m.DynamicJournalList, r, gslListRecordNext))
                    jmi::__jmInboundJournalOpen(*static_cast<_jmInboundJournal*>(r), &m);
            } CATCH {
                fail("mapping a journal beside the play failed with " + std::to_string(CATCH_CODE));
            } END
            std::this_thread::yield();
        }
    }

    __tmpmPolicySpec target_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Whether a fresh notice lets the play finish what it left.
std::string afterANotice(__tmpmPolicySpec target, const std::string& volume, uint32_t mode,
                         const std::map<uint32_t, std::string>& files) {
    jmInboundPlayMe(target);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return differing(volume, mode, files).empty() ? "; a new notice finished the play" : "";
}

// Each mode's pair plays `operations` random file operations into the
// file-backed store; the files are compared with their descriptions.
void playModes(krtest::JournalService& service, uint32_t operations, unsigned seed) {
    const std::string volume = krtest::freshDir("jmplayvolume");
    if (!kr::fs::volumeSet(u'T', volume)) return fail("the test volume could not be set");
    scStoreTypeOps previous = scStoreTypeOpsSet(sfNTFileStore, sctest::FileStore::ops());
    sctest::DynamicFiles::Failures = 0;
    std::mt19937 random(seed);
    for (uint32_t mode = 0; mode < std::size(kModes); ++mode) {
        std::filesystem::create_directories(volume + "/DATA/m" + std::to_string(mode));
        const krtest::JournalService::Pair pair = service.pairStart(2 + mode);
        if (KRpsRepCommonParamsStruct* common = psRepCommonParamsGet(&pair.Target->TaskParams.Parameters)) {
            common->setting = kModes[mode].Setting;
            if (kModes[mode].Grouped) common->Flags |= psFlagGrouped;
        }
        ssscPolicyMemGet(pair.Target)->Info.Dest.LastSyncEntryPlayed = TRUE;  // past its synchronization
        std::map<uint32_t, std::string> files;
        std::optional<ViewChurn> churn(std::in_place, pair.Target);
        {
            FileWriter writer(pair.Source, mode, random);
            for (uint32_t n = 0; n < operations; ++n) {
                for (const auto since = Clock::now(); backlogged(pair.Source, since);)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                writer.step();
                // As a grouped application comes to rest now and then:
                // without it the mode plays nothing until the end, and its
                // journals fill the writer's backlog.
                if (kModes[mode].Grouped && n % kGroupRestEvery == kGroupRestEvery - 1) writer.allClose();
            }
            writer.end();
            files = writer.files();
        }
        std::string path = "?";
        for (int i = 0; i < 1500 && !path.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            path = differing(volume, mode, files);
        }
        if (!path.empty()) {
            // The state before the notice changes it.
            const std::string state = stateOf(pair.Target);
            fail(std::string(kModes[mode].Name) + ": " + path + " does not hold what was written (" + state + ")" +
                 afterANotice(pair.Target, volume, mode, files));
        }
        churn.reset();
        KRtmTaskIDStruct source = pair.SourceID, target = pair.TargetID;
        tmStop(&source);
        tmStop(&target);
        sctest::DynamicFiles::forget(pair.Target);
    }
    if (const uint32_t n = sctest::DynamicFiles::Failures.load())
        fail("the store failed " + std::to_string(n) + " operations");
    scStoreTypeOpsSet(sfNTFileStore, previous);
    kr::fs::volumesReset();
    std::error_code ignored;
    std::filesystem::remove_all(volume, ignored);
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 20;
    unsigned seed = 7;
    std::string settings = "MaxOutboundJournalFileSize=393216\nMonitorThreadSleepTime=20\nMaxMappedInboundJournals=1\n";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--seconds")) seconds = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--seed")) seed = static_cast<unsigned>(std::atoi(argv[i + 1]));
        if (!std::strcmp(argv[i], "--disk-high-water"))
            settings += "DiskHighWaterPercent=" + std::to_string(std::atoi(argv[i + 1])) + "\n";
    }
    krtest::JournalService service(settings, true);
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
    std::string refusal;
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
            for (uint32_t n = 0; writing && dynamic.refusal().empty() && sync.refusal().empty(); ++n) {
                for (const auto since = Clock::now(); writing && backlogged(pair.Source, since);)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
        const bool refused = !dynamic.refusal().empty() || !sync.refusal().empty();
        for (int i = 0; i < 1500 && !refused && (jmOutboundJournalCountGet(pair.Source) || journals == 0); ++i) {
            consume();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        consume();
        refusal = dynamic.refusal().empty() ? sync.refusal() : dynamic.refusal();
        if (refusal.empty() && jmOutboundJournalCountGet(pair.Source)) fail("journals are still outstanding at the end");
    }
    KRtmTaskIDStruct source = pair.SourceID, target = pair.TargetID;
    tmStop(&source);
    tmStop(&target);
    if (!refusal.empty()) {
        std::printf("%s\n", refusal.c_str());
        return 1;
    }
    playModes(service, 400u * static_cast<uint32_t>(std::max(seconds, 1)), seed);
    std::string counters;
    if (!countersAtRest(&counters)) fail(counters);
    if (!failure.empty()) {
        std::printf("%s\n", failure.c_str());
        return 1;
    }
    std::printf("%u journals, %llu bytes, identical\n", journals, static_cast<unsigned long long>(bytes));
    return 0;
}
