// csuiclient's administration steps: what an administrator's console does
// to protect a folder (a platform pair, a schedule, a policy with its
// rules), to run it and to follow its jobs, statuses and alerts. One line
// per result, "NAME 0x00000000 ..." on success; the job identity a step
// prints ("job S-T-J-R") is what the job steps take.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pim.h"
#include "platform/text/krtext.h"
#include "service/cs/csprocs.h"
#include "service/ec/jc/ecjc.h"
#include "service/ps/ps.h"
#include "service/store/sf/oq/oq.h"
#include "service/ti/tiwire.h"
#include "tests/service/uiclient.h"

namespace uiclient {

namespace {

// Jobs asked for per KRtiJobEnum_c call. A longer list comes in several calls, tied together by
// the handle.
constexpr uint32_t kListMax = 10;
constexpr uint32_t kStatusRoom = 2076;  // one status record per call at least
constexpr uint32_t kAlertRoom = 2360;   // one alert per call at least

// What the steps made or found last, by the name a later step may give
// in place of a number or a job: "pp", "sched", "policy", "rules", "job"
// (the last job of a listing other than the system-log entry).
std::map<std::string, std::string> made;

// A word that is not a key of `made` stands for itself: "17" stays "17", while "policy" becomes
// the last policy's id.
std::string given(const std::string& t) {
    const auto it = made.find(t);
    return it == made.end() ? t : it->second;
}
// Base 0 accepts decimal and 0x numbers, and reads a leading 0 as octal. An empty word, which is
// also what a missing last argument gives, counts as 0.
uint32_t number(const std::string& t) {
    const std::string v = given(t);
    return v.empty() ? 0 : static_cast<uint32_t>(std::stoul(v, nullptr, 0));
}

// Four hex numbers without 0x, the form jobOf reads back. At most 8 digits each and three dashes
// make 35 characters, well within the 64.
std::string jobText(const KRecJobDescriptorStruct& j) {
    char b[64];
    std::snprintf(b, sizeof b, "%x-%x-%x-%x", j.serverID, j.serverTimeStamp, j.jobID, j.jobRole);
    return b;
}

// The reverse of jobText, after "job" has been replaced by the remembered identity. Parts sscanf
// cannot read stay 0, so a word that is no identity gives a job of zeros.
KRecJobDescriptorStruct jobOf(const std::string& t) {
    KRecJobDescriptorStruct j{};
    std::sscanf(given(t).c_str(), "%x-%x-%x-%x", &j.serverID, &j.serverTimeStamp, &j.jobID, &j.jobRole);
    return j;
}

// Drive mappings with one volume entry (volume letter -> destination
// folder) and, when `registry` is not empty, the registry's (entry 26).
std::vector<uint8_t> mappingOf(char16_t volume, const std::u16string& destination, const std::u16string& registry) {
    // 4 bytes, left zero, then 28 offsets of 4 bytes: 116 in all. The paths follow, and an offset
    // left at 0 means that nothing is mapped there.
    constexpr uint32_t head = 4 + 4 * 28;
    std::vector<uint8_t> b(head, 0);
    auto entry = [&b](uint32_t index, const std::u16string& path) {
        // The offset counts from the start of the buffer and is taken before the path is appended,
        // so it points at the path's first unit.
        const uint32_t at = static_cast<uint32_t>(b.size());
        for (int i = 0; i < 4; ++i) b[4 + 4 * index + i] = static_cast<uint8_t>(at >> (8 * i));
        // Each unit goes in low byte first; the two zero bytes pushed after the loop end the path.
        for (char16_t c : path) b.push_back(static_cast<uint8_t>(c)), b.push_back(static_cast<uint8_t>(c >> 8));
        b.push_back(0);
        b.push_back(0);
    };
    // Callers have checked that the letter is A to Z; another character would index outside the
    // table. C gives index 2, so its offset goes into bytes 12 to 15 and reads 116, the first
    // path's place.
    entry(static_cast<uint32_t>(volume - u'A'), destination);
    // The registry's path lies behind the volume's. After the destination "D:\R", 4 units and a
    // zero in 10 bytes, it starts at 126.
    if (!registry.empty()) entry(26, registry);
    return b;
}

// A flattened rule set of one include rule and, unless `excluded` is
// empty, one exclude rule before it (both with their subfolders; a
// policy's rules are one array, whose first rule that matches a path
// decides).
std::unique_ptr<uint8_t[]> rulesOf(const std::u16string& path, const std::u16string& excluded) {
    // One block for the array's head and room for two rules, the most this function adds. It is
    // zeroed, so nRules starts at 0 and counts up as rules are put in.
    std::vector<uint8_t> arrayBlock(sizeof(KRoqRuleArrayStruct) + sizeof(KRoqRule) * 2, 0);
    auto* array = reinterpret_cast<KRoqRuleArrayStruct*>(arrayBlock.data());
    if (!excluded.empty())
        array->RuleArray[array->nRules++] = oqRuleCreate(excluded.c_str(), oqRuleSubdirectories | oqRuleExclude);
    array->RuleArray[array->nRules++] = oqRuleCreate(path.c_str(), oqRuleSubdirectories);
    // The set only points at the local array, so it has to be flattened before this function
    // returns.
    KRoqRulesetStruct set{};
    set.nRuleArrays = 1;
    set.ppRuleArrays = &array;
    KRoqRulesetBuffer flat = oqRulesetBufferCreate(&set);
    // nBufferSize leaves out the buffer's own head, so the head's size is added to copy the whole
    // of it.
    const size_t size = flat->nBufferSize + oqRulesetBufferHeadSize;
    // Copied into plain new[] memory, so that the caller's unique_ptr can release it; the
    // flattened buffer itself came from another allocator and goes back through pimFree.
    std::unique_ptr<uint8_t[]> out(new uint8_t[size]);
    std::memcpy(out.get(), flat, size);
    pimFree(flat);
    // The rules were made one by one by oqRuleCreate and are freed one by one; the array's block
    // belongs to the vector.
    for (uint32_t i = 0; i < array->nRules; ++i) pimFree(array->RuleArray[i]);
    return out;
}

// Records of a byte listing, stepped through by the size at their start;
// false when they do not end exactly at the end.
bool parses(const std::vector<uint8_t>& b, uint32_t bytes, uint32_t* records) {
    // Each record starts with its size, and the next one starts at the following multiple of 8: a
    // record of 20 bytes takes up 24. On false, *records holds the number of records that were in
    // order before the bad one.
    uint32_t at = 0;
    *records = 0;
    while (at < bytes) {
        // Fewer than 4 bytes left cannot hold a size.
        if (bytes - at < 4) return false;
        // A size of 0xFFFFFFF9 or more wraps to 0 here and is refused by the next test, together
        // with a real 0, which would keep the loop in place without end.
        const uint32_t n = (le32(b.data() + at) + 7) & ~7u;
        // The rounded size has to fit, so the last record's padding must be part of `bytes` too.
        // The subtraction cannot wrap because `at` is below `bytes`.
        if (n == 0 || n > bytes - at) return false;
        at += n;
        ++*records;
    }
    return true;
}

// "status 0xCODE" of a status record of `size` bytes, with the restore
// counters its information area carries, the file it names, and the
// code's text filled from the area.
std::string statusText(const uint8_t* record, uint32_t size) {
    // The caller makes sure that the record reaches at least past the code, which lies in bytes 8
    // to 11.
    const uint32_t code = le32(record + 8);
    std::string text = "status " + hex(code);
    constexpr uint32_t kArea = 20;  // size, time, code, key, area size
    __gseaInfo info{};
    info.AttachedBufferSize = GSEA_AREA_SIZE;
    // The area size is the record's own claim, so it is cut to what the record holds behind its
    // 20-byte head: a record of 60 bytes that claims 100 gives 40. A record shorter than the head
    // leaves the area empty.
    if (size >= kArea) gseaBufferSet(&info, std::min(le32(record + 16), size - kArea), record + kArea);
    // A malformed area is replaced by an empty one, so that the lookups and the formatting below
    // work on a sound buffer. The line then says "area bad" and the code still gets its text.
    if (!gseaBufferWellFormed(&info)) {
        gseaBufferSet(&info, 0, nullptr);
        text += " area bad";
    }
    // Holds the label for the first counter and is emptied after it, so two counters print as "
    // counters 3 7" and none prints nothing. TRUE asks for the first field of the kind, FALSE for
    // the next one.
    const char* said = " counters";
    for (void* v = gseaInfoFieldIDGet(&info, TRUE, KRgseaRestoreCounter); v;
         v = gseaInfoFieldIDGet(&info, FALSE, KRgseaRestoreCounter), said = "")
        text += said + (" " + std::to_string(le32(static_cast<const uint8_t*>(v))));
    // The object a status names, and the system's error with it.
    if (gseaInfoFieldIDGet(&info, TRUE, KRgseaFileName))
        text += " file " + kr::toOs(gseaInfoFormat(u"[FileName]: [NTError]", code, &info));
    // The catalog text comes last because it is free text; the fields a test looks for stand
    // before it.
    return text + " " + codeText(code, &info);
}

// A policy named by the step's next arguments, NAME PAIR SCHEDULE.
KRpsPolicyStruct policyOf(const std::function<std::string()>& arg) {
    // Starts from zeros, so what a step does not set is sent as 0. The words are taken in separate
    // statements to keep their order, and the caller goes on with the argument after SCHEDULE.
    KRpsPolicyStruct p{};
    kr::u16copy(p.PolicyName, 260, kr::u16(arg()));
    p.idPP = number(arg());
    p.idSched = number(arg());
    return p;
}

// The event types seen so far (those below 32), and the recovery's states.
std::atomic<uint32_t> eventsSeen{0};
// Bit n stands for state n. eventsPrint sets the bits and awaitstate reads them, on different
// threads, hence atomic. They are not cleared, so a state that came before the wait still counts.
std::atomic<uint32_t> drStatesSeen{0};

}  // namespace

// Walks the records of one batch: size at offset 0, type at 4, the record's own data from 8. The
// size includes the header. callsMode installs it as the session's notification callback, so its
// lines can fall between those of the steps.
void eventsPrint(uint32_t length, const void* data) {
    const auto* b = static_cast<const uint8_t*>(data);
    uint32_t at = 0;
    // Cannot wrap, because `at` only grows by an n that has been checked against the bytes left.
    while (length - at >= tiEventHeaderSize) {
        const uint32_t n = le32(b + at), type = le32(b + at + 4);
        line("event " + std::to_string(type));
        // Only 32 bits are kept, and shifting by 32 or more would be undefined. Higher types are
        // printed but not remembered.
        if (type < 32) eventsSeen |= 1u << type;
        // Tested after the type is printed, so a record with a bad size still shows as an event
        // before the batch is given up. A size of 0 would otherwise repeat the same record without
        // end.
        if (n < tiEventHeaderSize || n > length - at) break;
        // A recovery's state and its end.
        if (type == KRtiEventDRStateChange && n >= 12) {
            // The state is the 4 bytes behind the header, hence the 12 bytes asked for above; the
            // completion flag below is one byte and needs 9.
            const uint32_t state = le32(b + at + 8);
            line("drstate " + std::to_string(state));
            if (state < 32) drStatesSeen |= 1u << state;
        }
        if (type == KRtiEventDRRestoreComplete && n >= 9) line("drcomplete " + std::to_string(b[at + 8]));
        browseEventPrint(type, b + at, n);
        // Event records follow each other without padding, unlike status records, whose sizes are
        // rounded up to 8.
        at += n;
    }
}

namespace {

// Creates the pair together with its drive mappings in one call, and remembers the id as "pp" for
// the steps after it.
void ppcreate(KRcsHandle s, const std::string& step, const Arg& arg, std::string& failed) {
    KRpsPlatformPairStruct pair{};
    kr::u16copy(pair.PSName, 128, kr::u16(arg()));
    const std::string volume = arg();
    // mappingOf turns the letter into a table index, so anything but one capital letter is refused
    // before a call is made.
    if (volume.size() != 1 || volume[0] < 'A' || volume[0] > 'Z') {
        failed = "ppcreate: the volume is one letter A to Z";
        return;
    }
    // Without a regmap step the lookup gives an empty text, and mappingOf then adds no registry
    // entry. The setting is not erased here, so it holds until regmap gives another.
    const std::vector<uint8_t> m =
        mappingOf(static_cast<char16_t>(volume[0]), kr::u16(arg()), kr::u16(made["regmap"]));
    failed = attempt(step, [&] { KRtiPPCreate_c(s, &pair, static_cast<uint32_t>(m.size()), m.data()); });
    // Replaced after a failure as well, so that a later "pp" does not quietly mean an older pair.
    // The record started as zeros, so the id is 0 unless the call filled it in.
    made["pp"] = std::to_string(pair.idPP);
    if (failed.empty()) line("ppcreate 0x00000000 id " + made["pp"]);
}

// Sends a whole table that holds this one volume and, if regmap was given, the registry's mapping;
// the volumes set earlier are not read and merged in.
void mappingsset(KRcsHandle s, const std::string& step, const Arg& arg, std::string& failed) {
    const uint32_t pair = number(arg());
    const std::string volume = arg();
    if (volume.size() != 1 || volume[0] < 'A' || volume[0] > 'Z') {
        failed = "mappingsset: the volume is one letter A to Z";
        return;
    }
    const std::vector<uint8_t> m =
        mappingOf(static_cast<char16_t>(volume[0]), kr::u16(arg()), kr::u16(made["regmap"]));
    // A result the server returns beside the call's own code; it is printed as it comes, also when
    // it is not 0.
    uint32_t result = 0;
    failed = attempt(step, [&] { KRtiDriveMappingsSet_c(s, pair, static_cast<uint32_t>(m.size()), m.data(), &result); });
    if (failed.empty()) line("mappingsset 0x00000000 result " + hex(result));
}

void schedcreate(KRcsHandle s, const std::string& step, const Arg&, std::string& failed) {
    KRpsSchedStruct sched{};
    // The marks are the characters '1' and '0', not numbers. 336 is 7 days of 48 half hours.
    std::memset(sched.aEnableTimes, '1', 336);
    failed = attempt(step, [&] { KRtiSchedCreate_c(s, &sched); });
    made["sched"] = std::to_string(sched.idSched);
    if (failed.empty()) line("schedcreate 0x00000000 id " + made["sched"]);
}

// A schedule create that sends no record.
void schedcreatenone(KRcsHandle s, const std::string& step, const Arg&, std::string& failed) {
    // The null record is the purpose of this step: it shows how a create without its record is
    // answered.
    failed = attempt(step, [&] { KRtiSchedCreate_c(s, nullptr); });
    if (failed.empty()) line("schedcreatenone 0x00000000");
}

void schedmodify(KRcsHandle s, const std::string& step, const Arg& arg, std::string& failed) {
    const uint32_t id = number(arg());
    const std::string state = arg();
    if (state != "on" && state != "off") {
        failed = "schedmodify: the half hours are on or off";
        return;
    }
    // The schedule is looked up first, so that the fields beside the marks go back as they were
    // stored. Both calls share one attempt, so a failed lookup skips the modify and becomes the
    // step's failure.
    failed = attempt(step, [&] {
        KRpsSchedStruct sched{};
        KRtiSchedLookup_c(s, id, &sched);
        std::memset(sched.aEnableTimes, state == "on" ? '1' : '0', 336);
        KRtiSchedModify_c(s, &sched);
    });
    if (failed.empty()) line("schedmodify 0x00000000");
}

void mappingsget(KRcsHandle s, const std::string& step, const Arg& arg, std::string& failed) {
    const uint32_t pair = number(arg());
    const std::string volume = arg();
    if (volume.size() != 1 || volume[0] < 'A' || volume[0] > 'Z') {
        failed = "mappingsget: the volume is one letter A to Z";
        return;
    }
    std::vector<uint8_t> b(4096);
    uint32_t length = 0;
    failed = attempt(step, [&] { KRtiDriveMappingsGet_c(s, pair, static_cast<uint32_t>(b.size()), &length, b.data()); });
    std::string where;
    // Mirrors the layout mappingOf writes: C has its offset at byte 12. A slot that lies beyond
    // the returned length counts as not mapped, and prints "[]".
    const uint32_t slot = 4 + 4 * static_cast<uint32_t>(volume[0] - 'A');
    const uint32_t at = slot + 4 <= length ? le32(b.data() + slot) : 0;
    // Runs to the path's zero unit or to the end of the data. Only the low byte of each unit is
    // kept, which is enough for paths in ASCII.
    for (uint32_t i = at; at != 0 && i + 1 < length && (b[i] || b[i + 1]); i += 2) where += static_cast<char>(b[i]);
    if (failed.empty()) line("mappingsget 0x00000000 [" + where + "]");
}

// The marks are printed with an explicit length, so the record needs no zero behind them. "first"
// repeats mark 0, for tests that only ask whether the schedule is on.
void schedlookup(KRcsHandle s, const std::string& step, const Arg& arg, std::string& failed) {
    const uint32_t id = number(arg());
    KRpsSchedStruct sched{};
    failed = attempt(step, [&] { KRtiSchedLookup_c(s, id, &sched); });
    if (failed.empty())
        line("schedlookup 0x00000000 id " + std::to_string(sched.idSched) + " first " +
             std::string(1, static_cast<char>(sched.aEnableTimes[0])) + " marks " +
             std::string(reinterpret_cast<const char*>(sched.aEnableTimes), 336));
}

// Every half hour of the week as given: 336 marks, "1" on, "0" off.
void schedset(KRcsHandle s, const std::string& step, const Arg& arg, std::string& failed) {
    const uint32_t id = number(arg());
    const std::string marks = arg();
    // Checked before the call because exactly 336 bytes are copied from the text below; a shorter
    // one would be read past its end.
    if (marks.size() != 336 || marks.find_first_not_of("01") != std::string::npos) {
        failed = "schedset: the schedule is 336 marks of 0 and 1";
        return;
    }
    // Lookup and modify in one attempt, as in schedmodify, so that only the marks change.
    failed = attempt(step, [&] {
        KRpsSchedStruct sched{};
        KRtiSchedLookup_c(s, id, &sched);
        std::memcpy(sched.aEnableTimes, marks.data(), 336);
        KRtiSchedModify_c(s, &sched);
    });
    if (failed.empty()) line("schedset 0x00000000");
}

// This step and the three after it only store a word for a later step. They send nothing, print
// nothing and leave no failure, so a wrong value shows up in the step that uses it.
void regmap(KRcsHandle, const std::string&, const Arg& arg, std::string&) {
    made["regmap"] = arg();
}

// Stays in force for later policycreate steps until it is given again.
void deststore(KRcsHandle, const std::string&, const Arg& arg, std::string&) {
    made["deststore"] = arg();
}

// Read by jobrun and regjobrun, and kept after use.
void restoreflags(KRcsHandle, const std::string&, const Arg& arg, std::string&) {
    made["restoreflags"] = arg();
}

// Holds for one use: policycreate and rulesmodify erase it once they have built their rules.
void exclude(KRcsHandle, const std::string&, const Arg& arg, std::string&) {
    made["exclude"] = arg();
}

void policycreate(KRcsHandle s, const std::string& step, const Arg& arg, std::string& failed) {
    KRpsPolicyStruct p = policyOf(arg);
    const std::string type = arg();
    // "5:30" gives job type 5 and, below, an interval of 30. Without a colon find returns npos,
    // and substr then takes the whole word.
    p.JobParams.jobtype = number(type.substr(0, type.find(':')));
    // The scan interval's minutes (its own field, after the common part).
    if (type.find(':') != std::string::npos)
        p.JobParams.U.scanIntRep.interval = number(type.substr(type.find(':') + 1));
    // Set for whatever job type is given. Without a deststore step the tag is 1.
    p.JobParams.U.scanRep.common.DestStore = made.count("deststore") ? number(made["deststore"]) : 1;
    const std::string path = arg();
    // "-" sends no rule set at all. The exclude path is empty when no step gave one, and rulesOf
    // then makes only the include rule.
    const std::unique_ptr<uint8_t[]> rules = path == "-" ? nullptr : rulesOf(kr::u16(path), kr::u16(made["exclude"]));
    made.erase("exclude");
    failed = attempt(step, [&] {
        KRtiPolicyCreate_c(s, &p, reinterpret_cast<const KRoqRulesetBufferStruct*>(rules.get()));
    });
    // The call writes both ids into the record it was given. They are remembered even after a
    // failure, so that later steps do not fall back on an older policy.
    made["policy"] = std::to_string(p.idPolicy);
    made["rules"] = std::to_string(p.idRules);
    if (failed.empty()) line("policycreate 0x00000000 id " + made["policy"] + " rules " + made["rules"]);
}

// Takes the same first three words as policycreate, then the seconds. No rule set is sent, and
// "rules" keeps what an earlier step left there.
void policytest(KRcsHandle s, const std::string& step, const Arg& arg, std::string& failed) {
    KRpsPolicyStruct p = policyOf(arg);
    p.JobParams.jobtype = KRecjcTestType;
    p.JobParams.U.test.nSecs = number(arg());
    failed = attempt(step, [&] { KRtiPolicyCreate_c(s, &p, nullptr); });
    made["policy"] = std::to_string(p.idPolicy);
    if (failed.empty()) line("policytest 0x00000000 id " + made["policy"]);
}

void policyenable(KRcsHandle s, const std::string& step, const Arg& arg, std::string& failed) {
    const uint32_t id = number(arg());
    const std::string on = arg();
    if (on != "1" && on != "0") {
        failed = "policyenable: enabled is 1 or 0";
        return;
    }
    failed = attempt(step, [&] {
        KRpsPolicyStruct p{};
        KRtiPolicyLookup_c(s, id, &p);
        // The stored bit means disabled, so "1" clears it and "0" sets it. The other flags stay as
        // the lookup returned them.
        p.Flags = on == "1" ? p.Flags & ~psPolicyFlagDisabled : p.Flags | psPolicyFlagDisabled;
        KRtiPolicyModify_c(s, &p);
    });
    if (failed.empty()) line("policyenable 0x00000000");
}

// The lines are collected first because the count has to be printed above them. Policies read
// before a failure are still listed, and the failure's line follows them.
void policyenum(KRcsHandle s, const std::string& step, const Arg& arg, std::string& failed) {
    const uint32_t pair = number(arg());
    std::vector<std::string> lines;
    // 0 starts the listing. The server keeps its place in the handle and gives 0 back when nothing
    // is left.
    uint32_t handle = 0;
    failed = attempt(step, [&] {
        // At most 100 calls of 5 policies, 500 in all, so that a handle that does not return to 0
        // cannot hold the test forever.
        for (int i = 0; i < 100; ++i) {
            std::vector<KRpsPolicyStruct> out(5);
            uint32_t n = 0;
            KRtiPolicyEnum_c(s, pair, &handle, 5, &n, out.data());
            // The count comes from the server, so it is also held to the 5 records there is room
            // for.
            for (uint32_t k = 0; k < n && k < 5; ++k)
                lines.push_back("policy " + std::to_string(out[k].idPolicy) + " " + kr::toOs(out[k].PolicyName) +
                                " pair " + std::to_string(out[k].idPP) + " rules " + std::to_string(out[k].idRules) +
                                " type " + std::to_string(out[k].JobParams.jobtype) + " flags " +
                                std::to_string(out[k].Flags));
            if (handle == 0) break;
        }
    });
    if (failed.empty()) line("policyenum 0x00000000 count " + std::to_string(lines.size()));
    for (const std::string& l : lines) line(l);
}

// A pair's drive mappings as the console shows them: "C:\>DESTINATION|"
// for each mapped volume.
std::string mappingsText(KRcsHandle s, uint32_t pair) {
    std::vector<uint8_t> b(4096);
    uint32_t length = 0;
    // A pair without mappings shows none.
    if (!attempt("mappings", [&] { KRtiDriveMappingsGet_c(s, pair, static_cast<uint32_t>(b.size()), &length, b.data()); })
             .empty())
        return std::string();
    // Cut to the buffer, because the offsets and paths below are only checked against length.
    length = std::min<uint32_t>(length, static_cast<uint32_t>(b.size()));
    std::string text;
    for (uint32_t v = 0; v < 26; ++v) {
        // Volume C, v = 2, has its offset at byte 12. An offset of 0 leaves the path empty, and
        // the volume is then left out of the text.
        const uint32_t slot = 4 + 4 * v;
        const uint32_t at = slot + 4 <= length ? le32(b.data() + slot) : 0;
        std::string where;
        for (uint32_t i = at; at != 0 && i + 1 < length && (b[i] || b[i + 1]); i += 2) where += static_cast<char>(b[i]);
        if (!where.empty()) text += std::string(1, static_cast<char>('A' + v)) + ":\\>" + where + "|";
    }
    // The registry's mapping follows the volumes', as the console writes it.
    const uint32_t slot = 4 + 4 * 26;
    const uint32_t at = slot + 4 <= length ? le32(b.data() + slot) : 0;
    std::string where;
    for (uint32_t i = at; at != 0 && i + 1 < length && (b[i] || b[i + 1]); i += 2) where += static_cast<char>(b[i]);
    if (!where.empty()) text += "Registry>" + where + "|";
    return text;
}

void ppenum(KRcsHandle s, const std::string& step, const Arg&, std::string& failed) {
    // Collected before printing, as in policyenum, so that the count can come first.
    std::vector<std::string> lines;
    uint32_t handle = 0;
    failed = attempt(step, [&] {
        for (int i = 0; i < 100; ++i) {
            std::vector<KRpsPlatformPairStruct> out(5);
            uint32_t n = 0;
            KRtiPPEnum_c(s, &handle, 5, &n, out.data());
            // mappingsText makes a call of its own for each pair while the listing is still open.
            // It catches its own failure, so a pair whose mappings cannot be read does not end the
            // listing.
            for (uint32_t k = 0; k < n && k < 5; ++k)
                lines.push_back("pair " + std::to_string(out[k].idPP) + " source " + kr::toOs(out[k].PSName) + " state " +
                                std::to_string(out[k].State) + " mappings " + mappingsText(s, out[k].idPP));
            if (handle == 0) break;
        }
    });
    if (failed.empty()) line("ppenum 0x00000000 count " + std::to_string(lines.size()));
    for (const std::string& l : lines) line(l);
}

void ruleslookup(KRcsHandle s, const std::string& step, const Arg& arg, std::string& failed) {
    const uint32_t id = number(arg());
    KRpsRulesStruct head{};
    // Kept on the heap because the record has room for a whole rule buffer, which is a lot for a
    // stack.
    auto set = std::make_unique<KRoqRulesetBufferStruct>();
    failed = attempt(step, [&] { KRtiRulesLookup_c(s, id, &head, set.get()); });
    if (!failed.empty()) return;
    line("ruleslookup 0x00000000 id " + std::to_string(head.idRules) + " bytes " + std::to_string(set->nBufferSize));
    // Each rule as "rule 0xFLAGS PATH": the excludes, then every array.
    std::vector<std::string> rules;
    // A second attempt, so that the lookup's line stands even when the rules cannot be unpacked.
    // That failure is printed after the rules that could be read.
    const std::string bad = attempt(step, [&] {
        // The size is the server's, so one above the limit is not unpacked; the step then prints
        // its first line and no rules.
        if (set->nBufferSize > KRoqRulesetMaxBytes) return;
        // Turns the flat form into arrays that can be walked through pointers. The size passed
        // includes the head, which nBufferSize does not count, as in rulesOf.
        KRoqRuleset flat = oqRulesetBufferRelocate(set.get(), set->nBufferSize + oqRulesetBufferHeadSize);
        auto print = [&](const KRoqRuleArrayStruct* array) {
            // A set without excludes has a null array here, which the loop condition passes over.
            for (uint32_t i = 0; array && i < array->nRules; ++i) {
                const char16_t* path = sfspVolumePathGet(&array->RuleArray[i]->StorePath);
                rules.push_back("rule " + hex(array->RuleArray[i]->Flags) + " " + (path ? kr::toOs(path) : std::string()));
            }
        };
        print(flat->pExcludes);
        for (uint32_t a = 0; a < flat->nRuleArrays; ++a) print(flat->ppRuleArrays[a]);
        oqRulesetFree(flat, FALSE);
    });
    for (const std::string& r : rules) line(r);
    if (!bad.empty()) line(bad);
}

// The policy record and its job's parameters, those of its job type's arm.
void policylookup(KRcsHandle s, const std::string& step, const Arg& arg, std::string& failed) {
    const uint32_t id = number(arg());
    KRpsPolicyStruct p{};
    failed = attempt(step, [&] { KRtiPolicyLookup_c(s, id, &p); });
    if (!failed.empty()) return;
    const uint32_t type = p.JobParams.jobtype;
    // Stands in for the replication parameters when the job type has none, so that the line keeps
    // the same fields for every type and prints zeros there.
    const KRpsRepCommonParamsStruct none{};
    // The parameters are a union whose valid arm depends on the job type, so the type decides
    // which arm may be read. These four types share the common part, which is why it can be read
    // through scanIntRep for each of them.
    const bool replica = type == KRecjcScanReplicationType || type == KRecjcDynamicReplicationType ||
                         type == KRecjcScanWithIntervalType || type == KRecjcRegistryReplication;
    const KRpsRepCommonParamsStruct& c = replica ? p.JobParams.U.scanIntRep.common : none;
    // Only these two types have an interval; for the others those bytes could belong to something
    // else, and 0 is printed.
    const bool interval = type == KRecjcScanWithIntervalType || type == KRecjcRegistryReplication;
    const bool script = type == KRecjcScriptType;
    const uint32_t jobFlags = script ? p.JobParams.U.script.Flags : c.Flags;
    // Cut at 260 units, so a field filled to its end without a zero is not read past it. The
    // command is the line's last field because it may contain spaces.
    const std::string cmd =
        script ? kr::toOs(std::u16string(p.JobParams.U.script.cmd, kr::u16nlen(p.JobParams.U.script.cmd, 260))) : std::string();
    line("policylookup 0x00000000 id " + std::to_string(p.idPolicy) + " name " +
         kr::toOs(std::u16string(p.PolicyName, kr::u16nlen(p.PolicyName, 260))) + " pair " + std::to_string(p.idPP) +
         " sched " + std::to_string(p.idSched) + " rules " + std::to_string(p.idRules) + " flags " + hex(p.Flags) +
         " priority " + std::to_string(p.Priority) + " jobtype " + std::to_string(type) + " jobflags " + hex(jobFlags) +
         " interval " + std::to_string(interval ? p.JobParams.U.scanIntRep.interval : 0) + " deststore " +
         std::to_string(c.DestStore) + " xaction " + std::to_string(c.setting) + " netcapacity " +
         std::to_string(c.netCapacity) + " netpercent " + std::to_string(c.netPercent) + " hours " +
         std::to_string(c.hoursBetweenCommit) + " cmd " + cmd);
}

void rulesmodify(KRcsHandle s, const std::string& step, const Arg& arg, std::string& failed) {
    const uint32_t policy = number(arg());
    KRpsRulesStruct head{};
    head.idRules = number(arg());
    // The new set replaces the old one whole: this path and, if an exclude step came before, that
    // exclusion.
    const std::unique_ptr<uint8_t[]> rules = rulesOf(kr::u16(arg()), kr::u16(made["exclude"]));
    made.erase("exclude");
    const auto* set = reinterpret_cast<const KRoqRulesetBufferStruct*>(rules.get());
    // The stored head is looked up for its timLastUpdated, which goes back with the change; a zero
    // would be sent otherwise. The old rules that come with it are not used.
    failed = attempt(step, [&] {
        KRpsRulesStruct stored{};
        auto old = std::make_unique<KRoqRulesetBufferStruct>();
        KRtiRulesLookup_c(s, head.idRules, &stored, old.get());
        head.timLastUpdated = stored.timLastUpdated;
        KRtiPolicyRulesModify_c(s, policy, &head, set);
    });
    if (failed.empty()) line("rulesmodify 0x00000000 bytes " + std::to_string(set->nBufferSize));
}

void alertconfigset(KRcsHandle s, const std::string& step, const Arg& arg, std::string& failed) {
    // alertconfigset ALERT FLAGS RECIPIENT: the alert's routing, one
    // mail recipient; alertconfig ALERT: the routing
    const uint32_t alert = number(arg());
    // One function serves two steps, and the name decides. Only this branch takes further
    // arguments, so "alertconfig" leaves the words after ALERT to the next step.
    if (step == "alertconfigset") {
        const uint32_t flags = number(arg());
        std::u16string mail = kr::u16(arg());
        // The recipients are a list: one zero ends the address, the second ends the list. Both
        // count in the size, so "a@b" is 5 units and 10 bytes.
        mail.append(2, u'\0');
        const auto bytes = static_cast<uint32_t>(mail.size() * sizeof(char16_t));
        failed = attempt(step, [&] {
            KRtiAlertConfigSet_c(s, alert, flags, bytes, reinterpret_cast<const uint8_t*>(mail.data()), 0, nullptr);
        });
        if (failed.empty()) line("alertconfigset 0x00000000");
    } else {
        // 1024 bytes each for the mail and net send lists, the same sizes the call is told below.
        std::vector<uint8_t> mail(1024), netSend(1024);
        uint32_t flags = 0, mailBytes = 0, netSendBytes = 0;
        failed = attempt(step, [&] {
            KRtiAlertConfigGet_c(s, alert, 1024, 1024, &flags, &mailBytes, mail.data(), &netSendBytes,
                                 netSend.data());
        });
        std::string first;
        // Stops at the first zero unit, so only the list's first recipient is printed, by the low
        // bytes of its units.
        for (uint32_t i = 0; i + 1 < mailBytes && (mail[i] || mail[i + 1]); i += 2) first += static_cast<char>(mail[i]);
        if (failed.empty()) line("alertconfig 0x00000000 flags " + hex(flags) + " mail [" + first + "]");
    }
}

void rotationset(KRcsHandle s, const std::string& step, const Arg& arg, std::string& failed) {
    // rotationset DAILY OVERWRITE: the offsite settings' daily count and
    // the overwrite options; rotation: the settings
    KRpmmsRotationInfoStruct offsite{}, legacy{};
    uint32_t overwrite = 0;
    if (step == "rotationset") {
        // Two declarators in one statement are evaluated left to right, so DAILY is taken before
        // OVERWRITE.
        const uint32_t daily = number(arg()), options = number(arg());
        failed = attempt(step, [&] {
            // Read before the write, because the set call sends both records whole. Only Daily
            // changes, and the legacy settings go back as they came.
            KRtiGetRotationSettings_c(s, &offsite, &legacy, &overwrite);
            offsite.Daily = daily;
            KRtiSetRotationSettings_c(s, &offsite, &legacy, options);
        });
        if (failed.empty()) line("rotationset 0x00000000");
    } else {
        // The reading form takes no arguments and changes nothing.
        failed = attempt(step, [&] { KRtiGetRotationSettings_c(s, &offsite, &legacy, &overwrite); });
        if (failed.empty())
            line("rotation 0x00000000 daily " + std::to_string(offsite.Daily) + " overwrite " + hex(overwrite));
    }
}

void rotationlookup(KRcsHandle s, const std::string& step, const Arg&, std::string& failed) {
    // rotationlookup: both bins whole, with their month and quarter ends
    KRpmmsRotationInfoStruct offsite{}, legacy{};
    uint32_t overwrite = 0;
    failed = attempt(step, [&] { KRtiGetRotationSettings_c(s, &offsite, &legacy, &overwrite); });
    if (!failed.empty()) return;
    line("rotationlookup 0x00000000 overwrite " + std::to_string(overwrite));
    // Fixes the numbering in the output, legacy as bin 1 and offsite as bin 2, although the call
    // returns them the other way round.
    for (const auto& [bin, r] : {std::pair{1, &legacy}, std::pair{2, &offsite}}) {
        std::string months, quarters;
        for (const auto& m : r->Month) months += (months.empty() ? "" : ",") + std::to_string(m.Day);
        // A quarter's end is printed as month and day, and the entries are joined by commas, as in
        // "3:31,6:30".
        for (const auto& q : r->Quarter)
            quarters += (quarters.empty() ? "" : ",") + std::to_string(q.Month) + ":" + std::to_string(q.Day);
        line("bin " + std::to_string(bin) + " type " + std::to_string(r->ExpireType) + " days " + std::to_string(r->Daily) +
             " months " + std::to_string(r->Monthly) + " quarters " + std::to_string(r->Quarterly) + " monthends " +
             months + " quarterends " + quarters);
    }
}

void jobrun(KRcsHandle s, const std::string& step, const Arg& arg, std::string& failed) {
    // jobrun NAME SERVER VIEWTIME REDIRECTION PATH: a restore from this
    // server to SERVER of SERVER's objects under PATH as they stood at
    // VIEWTIME (time_t, or "latest"), into REDIRECTION ("-": where they
    // were). regjobrun NAME SERVER VIEWTIME REDIRECTION: a registry
    // restore of SERVER's hives as this server's store holds them.
    const bool registry = step == "regjobrun";
    KRpsJobParamsStruct params{};
    params.jobtype = registry ? KRecjcRegistryRestore : KRecjcRestoreType;
    // The words are read in the order of the declarators here and on the next line, which is the
    // order in which they are typed.
    const std::u16string name = kr::u16(arg()), server = kr::u16(arg());
    // regjobrun has no PATH. It gets "-" without asking for a word, since asking would swallow the
    // name of the next step.
    const std::string view = arg(), redirection = arg(), path = registry ? "-" : arg();
    // The two arms of the union are different types with the same field names, so one generic
    // function fills whichever the job type uses.
    const auto fill = [&](auto& restore) {
        // 0xFFFFFFFF stands for the latest state; other words are read as a time in seconds.
        restore.ViewTime = view == "latest" ? 0xFFFFFFFF : number(view);
        restore.Flags = made.count("restoreflags") ? number(made["restoreflags"]) : 0;
        kr::u16copy(restore.OriginalServer, 128, server);
        // With "-" the field keeps the zeros it started with, an empty path.
        if (redirection != "-") kr::u16copy(restore.RedirectionPath, 260, kr::u16(redirection));
    };
    if (registry) fill(params.U.regRestore);
    else fill(params.U.restore);
    // A pending exclude is not applied to restores and not erased, so it still waits for the next
    // policycreate or rulesmodify.
    const std::unique_ptr<uint8_t[]> rules = path == "-" ? nullptr : rulesOf(kr::u16(path), u"");
    failed = attempt(step, [&] {
        KRtiJobRun_c(s, name.c_str(), &params, server.c_str(), u"",
                     reinterpret_cast<const KRoqRulesetBufferStruct*>(rules.get()));
    });
    // Prints the name the step was called by, since this function serves both jobrun and
    // regjobrun.
    if (failed.empty()) line(step + " 0x00000000");
}

void importrun(KRcsHandle s, const std::string& step, const Arg& arg, std::string& failed) {
    // importrun NAME SERVER TAPE: an import of tape TAPE as the direct
    // job NAME, its other half on SERVER ("-": a job of this server).
    KRpsJobParamsStruct params{};
    params.jobtype = KRecjcImportType;
    const std::u16string name = kr::u16(arg());
    const std::string server = arg();
    // The tape number is cut to 16 bits: 65537 would be sent as 1.
    params.U.import.TapeID = static_cast<uint16_t>(number(arg()));
    // An empty name tells the call that no other server takes part.
    const std::u16string other = server == "-" ? u"" : kr::u16(server);
    failed = attempt(step, [&] { KRtiJobRun_c(s, name.c_str(), &params, other.c_str(), u"", nullptr); });
    if (failed.empty()) line("importrun 0x00000000");
}

void runnow(KRcsHandle s, const std::string& step, const Arg& arg, std::string& failed) {
    const uint32_t id = number(arg());
    // The call hands back no job identity. A test that wants to follow the job gets it from a
    // later jobenum, which sets "job".
    failed = attempt(step, [&] { KRtiPolicyRunNow_c(s, id); });
    if (failed.empty()) line("runnow 0x00000000");
}

void jobnotify(KRcsHandle s, const std::string& step, const Arg& arg, std::string& failed) {
    const uint8_t on = static_cast<uint8_t>(number(arg()));
    failed = attempt(step, [&] { KRtiJobNotify_c(s, on); });
    if (failed.empty()) line("jobnotify 0x00000000");
}

void statusnotify(KRcsHandle s, const std::string& step, const Arg& arg, std::string& failed) {
    // Accepts "job" or a written S-T-J-R; the flag is read after it, in the order of the words.
    const KRecJobDescriptorStruct job = jobOf(arg());
    const uint8_t on = static_cast<uint8_t>(number(arg()));
    failed = attempt(step, [&] { KRtiStatusNotify_c(s, &job, on); });
    if (failed.empty()) line("statusnotify 0x00000000");
}

void jobenum(KRcsHandle s, const std::string& step, const Arg& arg, std::string& failed) {
    // Any word but "history" asks for the active jobs.
    const uint8_t history = arg() == "history" ? 1 : 0;
    std::vector<std::string> lines;
    uint32_t handle = 0;
    failed = attempt(step, [&] {
        // At most 100 calls of 10 jobs, 1000 in all, which bounds the step if the handle does not
        // come back as 0.
        for (int i = 0; i < 100; ++i) {
            std::vector<KRecjcJobInfoStruct> out(kListMax);
            uint32_t n = 0;
            KRtiJobEnum_c(s, history, &handle, kListMax, &n, out.data());
            for (uint32_t k = 0; k < n && k < kListMax; ++k) {
                // The entry with job number 0 is skipped here but still listed. The last other job
                // wins, and a listing without one leaves "job" as it was.
                if (out[k].jobID.jobID != 0) made["job"] = jobText(out[k].jobID);
                const KRecjcJobInfoStruct& j = out[k];
                // The times are taken as signed 32-bit values before timeText widens them, so
                // 0xFFFFFFFF prints as -1 and not as a date far ahead.
                lines.push_back("job " + jobText(j.jobID) + " state " + jobStateText(j.jobState) + " type " +
                                jobTypeText(j.jobParams.jobtype) + " started " +
                                timeText(static_cast<int32_t>(j.timeStarted)) + " updated " +
                                timeText(static_cast<int32_t>(j.timeUpdated)) + " name " + kr::toOs(j.jobName));
            }
            if (handle == 0) break;
        }
    });
    if (failed.empty()) line("jobenum 0x00000000 count " + std::to_string(lines.size()));
    for (const std::string& l : lines) line(l);
}

void statusenum(KRcsHandle s, const std::string& step, const Arg& arg, std::string& failed) {
    // statuscodes JOB: as statusenum, then "status 0xCODE" for each
    // record, followed by " counters N..." when it carries restore
    // counters and " file NAME: ERROR" when it names a file.
    const bool codes = step == "statuscodes";
    // Serves statusenum, statuscodes and alertenum. Only the first two name a job, so alertenum
    // must not ask for an argument.
    const bool status = step != "alertenum";
    std::vector<std::string> seen;
    const KRecJobDescriptorStruct job = status ? jobOf(arg()) : KRecJobDescriptorStruct{};
    // Room for one record of the kind asked for, so a long listing comes in many calls, which also
    // exercises the handle.
    const uint32_t room = status ? kStatusRoom : kAlertRoom;
    uint32_t handle = 0, records = 0, calls = 0;
    bool ok = true;
    failed = attempt(step, [&] {
        // The bound is higher than in the other listings because a call may bring only a single
        // record.
        for (int i = 0; i < 1000; ++i) {
            std::vector<uint8_t> out(room);
            uint32_t bytes = 0, here = 0;
            if (status)
                KRtiStatusEnum_c(s, &job, &handle, 0, room, &bytes, out.data());
            else
                KRtiAlertEnum_c(s, &handle, room, &bytes, out.data());
            ++calls;
            // parses stands on the left, so it runs and counts for each reply even after a bad
            // one, while ok stays false once it has failed.
            ok = parses(out, bytes, &here) && ok;
            records += here;
            // Steps with the same rounding as parses and only while ok holds, which rules out a
            // size of 0. The 12 bytes asked for reach the end of the code; statusText gets the
            // size before rounding.
            for (uint32_t at = 0; codes && ok && at + 12 <= bytes; at += (le32(out.data() + at) + 7) & ~7u)
                seen.push_back(statusText(out.data() + at, le32(out.data() + at)));
            if (handle == 0) break;
        }
    });
    // A bad layout is not a failure of the step: it shows as "parse bad" in the line, for the test
    // to judge.
    if (failed.empty())
        line(step + " 0x00000000 records " + std::to_string(records) + " calls " + std::to_string(calls) +
             " parse " + (ok ? "ok" : "bad"));
    for (const std::string& text : seen) line(text);
}

void awaitEvent(KRcsHandle, const std::string&, const Arg& arg, std::string&) {
    const uint32_t type = number(arg());
    bool seen = false;
    // 600 looks 100 ms apart make the 60 seconds. The bit is tested before each sleep, so an event
    // that has already come ends the wait at once, also on a second await of the same type. Types
    // from 32 up are not remembered and run into the timeout.
    for (int i = 0; i < 600 && !(seen = type < 32 && (eventsSeen.load() >> type & 1)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    line("await " + std::to_string(type) + (seen ? " seen" : " timeout"));
}

void drstart(KRcsHandle s, const std::string& step, const Arg& arg, std::string& failed) {
    // TYPE is read before ENABLE, as typed, because the declarators are evaluated in order.
    const uint32_t type = number(arg()), enable = number(arg());
    // The progress call first: it makes the session one that hears the
    // recovery's events.
    failed = attempt(step, [&] {
        // Only there to receive the progress call's answers, which are not printed.
        uint16_t tape = 0;
        uint32_t stage = 0;
        KRtiDRRestoreProgressGet_c(s, &tape, &stage);
        KRtiDRStart_c(s, type, enable);
    });
    if (failed.empty()) line("drstart 0x00000000");
}

void awaitstate(KRcsHandle, const std::string&, const Arg& arg, std::string&) {
    const uint32_t state = number(arg());
    bool seen = false;
    // The same wait as in awaitEvent, on the states eventsPrint has recorded. A state the recovery
    // has since left still counts as seen.
    for (int i = 0; i < 600 && !(seen = state < 32 && (drStatesSeen.load() >> state & 1)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    line("awaitstate " + std::to_string(state) + (seen ? " seen" : " timeout"));
}

void jobcancel(KRcsHandle s, const std::string& step, const Arg& arg, std::string& failed) {
    const KRecJobDescriptorStruct job = jobOf(arg());
    // Success means that the call came back without an error; what became of the job is read with
    // jobenum.
    failed = attempt(step, [&] { KRtiJobCancel_c(s, &job); });
    if (failed.empty()) line("jobcancel 0x00000000");
}

// The steps of this file as stepNamed finds them. Several rows share a function that compares the
// step's name, such as "alertconfigset", "rotationset", "regjobrun", "statuscodes" and
// "alertenum", so renaming one of those here means changing the function too. The argument list is
// help text only; the function decides how many words it takes.
const Step kAdminSteps[] = {
    {"ppcreate", "NAME VOLUME DESTINATION",
     "a platform pair NAME with one drive mapping, VOLUME (a letter) into DESTINATION: \"ppcreate 0x0 id N\"",
     ppcreate},
    {"mappingsset", "PAIR VOLUME DESTINATION", "the pair's drive mappings, that one: \"mappingsset 0x0 result 0x...\"",
     mappingsset},
    {"mappingsget", "PAIR VOLUME", "where the pair's drive mappings put that volume: \"mappingsget 0x0 [PATH]\"",
     mappingsget},
    {"regmap", "DESTINATION", "the registry's mapping of the next ppcreate or mappingsset", regmap},
    {"schedcreate", "", "a schedule with every half hour of the week on: \"schedcreate 0x0 id N\"", schedcreate},
    {"schedcreatenone", "", "a schedule create that sends no record", schedcreatenone},
    {"schedmodify", "SCHEDULE on|off", "every half hour of the week on or off", schedmodify},
    {"schedlookup", "SCHEDULE",
     "its first half hour, 1 on or 0 off, and all 336: \"schedlookup 0x0 id N first 1|0 marks MARKS\"", schedlookup},
    {"schedset", "SCHEDULE MARKS", "every half hour of the week from 336 marks of 0 and 1", schedset},
    {"deststore", "STORE", "the next policycreate's store tag (1 replica, 2 Holdfast)", deststore},
    {"exclude", "PATH", "left out of the next policycreate's or rulesmodify's rules", exclude},
    {"policycreate", "NAME PAIR SCHEDULE JOBTYPE[:MINUTES] PATH",
     "a policy of the job type (MINUTES: the scan interval's) protecting PATH (\"-\": no rules): \"policycreate 0x0 "
     "id N rules R\"",
     policycreate},
    {"policytest", "NAME PAIR SCHEDULE SECONDS", "a policy of a test job that long, no rules: \"policytest 0x0 id N\"",
     policytest},
    {"policyenable", "POLICY 1|0", "its disabled flag cleared or set", policyenable},
    {"policyenum", "PAIR",
     "\"policyenum 0x0 count N\" and \"policy ID NAME pair P rules R type T flags F\" per policy", policyenum},
    {"ppenum", "", "\"ppenum 0x0 count N\" and \"pair ID source NAME state S mappings C:\\>DEST|...\" per platform pair",
     ppenum},
    {"ruleslookup", "RULES", "\"ruleslookup 0x0 id R bytes B\", then \"rule 0xFLAGS PATH\" per rule", ruleslookup},
    {"policylookup", "POLICY",
     "\"policylookup 0x0 id N name NAME pair P sched S rules R flags 0x... priority N jobtype T jobflags 0x... interval I "
     "deststore D xaction X netcapacity C netpercent P hours H cmd TEXT\"",
     policylookup},
    {"rulesmodify", "POLICY RULES PATH", "the policy's rules, that one path (and \"exclude\"): \"rulesmodify 0x0 bytes B\"",
     rulesmodify},
    {"alertconfigset", "ALERT FLAGS RECIPIENT", "the alert's routing, one mail recipient", alertconfigset},
    {"alertconfig", "ALERT", "the alert's routing: \"alertconfig 0x0 flags 0x... mail [RECIPIENT]\"", alertconfigset},
    {"rotationset", "DAILY OVERWRITE", "the offsite settings' daily count and the overwrite options", rotationset},
    {"rotation", "", "the rotation settings: \"rotation 0x0 daily N overwrite 0x...\"", rotationset},
    {"rotationlookup", "",
     "\"rotationlookup 0x0 overwrite O\", then per bin \"bin B type T days D months M quarters Q monthends "
     "E1,...,E12 quarterends M:D,...\"",
     rotationlookup},
    {"restoreflags", "FLAGS", "the next jobrun's or regjobrun's restore flags (0x10: the whole path kept)",
     restoreflags},
    {"jobrun", "NAME SERVER VIEWTIME REDIRECTION PATH",
     "a restore from this server to SERVER of SERVER's objects under PATH as they stood at VIEWTIME (time_t, or "
     "\"latest\"), into REDIRECTION (\"-\": where they were)",
     jobrun},
    {"regjobrun", "NAME SERVER VIEWTIME REDIRECTION",
     "a registry restore of SERVER's hives as this server's store holds them", jobrun},
    {"importrun", "NAME SERVER TAPE",
     "an import of tape TAPE as the direct job NAME, its other half on SERVER (\"-\": a job of this server)",
     importrun},
    {"runnow", "POLICY", "runs the policy's job now", runnow},
    {"jobnotify", "1|0", "the session hears of jobs (events) or not", jobnotify},
    {"statusnotify", "JOB 1|0", "the session hears of the job's statuses or not", statusnotify},
    {"jobenum", "history|active",
     "\"jobenum 0x0 count N\" and per job \"job S-T-J-R state N NAME type N NAME started T DATE updated T DATE name "
     "JOBNAME\" (\"job\": the last one other than the system log's)",
     jobenum},
    {"statusenum", "JOB", "the job's status records: \"statusenum 0x0 records N calls C parse ok|bad\"", statusenum},
    {"statuscodes", "JOB",
     "as statusenum, then \"status 0xCODE\" per record, followed by \" counters N...\" when it carries restore "
     "counters, \" file NAME: ERROR\" when it names a file, and the code's text",
     statusenum},
    {"alertenum", "", "the alerts: \"alertenum 0x0 records N calls C parse ok|bad\"", statusenum},
    {"await", "TYPE", "an event of the type (at most 60 s): \"await TYPE seen|timeout\"", awaitEvent},
    {"drstart", "TYPE ENABLE", "a restore of the server's datasets (recovery mode)", drstart},
    {"awaitstate", "STATE", "the recovery's state change to STATE (at most 60 s): \"awaitstate STATE seen|timeout\"",
     awaitstate},
    {"jobcancel", "JOB", "cancels the job", jobcancel},
};

}  // namespace

std::span<const Step> adminSteps() { return kAdminSteps; }

}  // namespace uiclient
