// The registry replication job type (10): the replication row run as a
// scan with interval without last-run data. Its slots are the replication
// row's, which tell the kind by the record's job type; this file holds its
// entry points and its texts, which are the replication's in other words.
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "service/ec/jf/ecjfrep.h"
#include "service/ec/jf/ecjfrows.h"

namespace {

// Texts that are not the replication's with "rep" written "regp".
constexpr std::pair<std::u16string_view, std::u16string_view> kOwnWords[] = {
    {u"rep: Created private job state - %s\n", u"regp: Create private job state - %s\n"},
    {u"ecjfrepTaskComplete (src)", u"ecjfregpTaskComplete"},
    {u"rep: sync complete failed to find AJD - %s\n", u"regp: sync complete failed to find job desc - %s\n"},
    {u"rep: sync complete THREW", u"rep: sync complete THREW"},
    {u"Leaving __ecjfrepDelayProcessing via THROW - %s\n", u"Leaving __ecjfregpDelayProcessing via THROW- %s\n"},
    {u"rep Delay done - %s \n", u"regp Delay done - %s\n"},
    {u"rep Expire. This routine should never be called!!!- %s \n",
     u"Entering ecjfregpJobExpire.  This routine should never be called!!!- %s\n"},
    {u"\tecjfrepJobComplete Call to set test exec thread exit event threw...Continue anyway",
     u"ecjfregpJobComplete Call to set test exec thread exit event threw...Continue anyway"},
    {u"rep: job cancel - %s\n", u"regp:job cancel - %s\n"},
    {u"\tecjfrepJobCancel Call to set test exec thread exit event threw...Continue anyway",
     u"ecjfregpJobCancel Call to set test exec thread exit event threw...Continue anyway"},
    {u"\tecjfrepJobCancel Call to ecsmStatusSetNoLookup threw...Continue anyway",
     u"ecjfregpJobCancel Call to ecsmStatusSetNoLookup threw...Continue anyway"},
    {u"ecjfrepJobCancel: Job has been canceled - %s \n", u"ecjfregpJobCancel: Job has been canceled - %s\n"},
    {u"Leaving ecjfrepJobParameterChange - %s \n", u"Leaving ecjfregpJobParameterChange - %s\n"},
    {u"source job wait thread lock", u"regp source job wait thread lock"},
    {u"rep WaitThread: ??BUG?? unknown event set - %s \n", u"regp WaitThread: ??BUG?? unknown event set - %s\n"},
    {u"ecjfrepJobCompleteNotify err", u"ecjfregpJobSyncCompleteNotify err"},
    {u"__ecjfrepTestJobExecThread: job complete event set - %s \n",
     u"__ecjfregpTestJobExecThread: complete event set - %s\n"},
};

// Counts only ASCII letters, so a digit, an underscore, a space or a colon beside "rep" still
// leaves it standing as a word of its own.
bool letter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// Turns one replication text into the registry replication's. A whole-text match in kOwnWords
// wins; otherwise one pass from left to right applies three replacements and copies everything
// else unchanged.
std::u16string reworded(std::u16string_view t) {
    // The table has to be asked before the pass below. One entry maps a text to itself, which
    // keeps "rep: sync complete THREW" as it is; the word rule would otherwise turn its "rep" into
    // "regp".
    for (const auto& [from, to] : kOwnWords)
        if (t == from) return std::u16string(to);
    std::u16string out;
    for (size_t i = 0; i < t.size();) {
        const std::u16string_view rest = t.substr(i);
        // Function names need a rule of their own, because the "rep" in them follows a letter and
        // the word rule passes it over. "ecjfrepJobStart failed" becomes "ecjfregpJobStart
        // failed".
        if (rest.starts_with(u"ecjfrep")) {
            out += u"ecjfregp";
            i += 7;
        } else if (rest.starts_with(u"Rep test exec")) {
            // The capital R escapes the lower-case word rule, so this phrase is matched as a
            // whole; its 13 characters are skipped together.
            out += u"Regp test exec";
            i += 13;
        } else if (rest.starts_with(u"rep") && (i == 0 || !letter(t[i - 1])) && (rest.size() == 3 || !letter(rest[3]))) {
            // Reached only when "rep" has no letter on either side: "rep: job start" becomes
            // "regp: job start", while "report" stays. The neighbour before is read from the
            // source text, not from the output, and the size test keeps rest[3] within the text.
            out += u"regp";
            i += 3;
        } else {
            out += t[i++];
        }
    }
    return out;
}

// Each text is reworded once; its literal's address finds it again.
std::mutex wordsMutex;
// Map nodes stay where they are when others are added, and no entry is erased or reworded later.
// The pointers that say hands out therefore stay valid after the lock is released.
std::map<const void*, std::u16string> words16;
std::map<const void*, std::string> words8;

}  // namespace

namespace ecjfrep {

// The key is the address, not the characters, so callers must pass string literals. A buffer
// filled anew at the same address would get the wording of its first content. A replication's text
// comes back as passed, without the lock.
const char16_t* say(bool registry, const char16_t* text) {
    if (!registry) return text;
    std::lock_guard<std::mutex> hold(wordsMutex);
    auto [it, made] = words16.try_emplace(text);
    if (made) it->second = reworded(text);
    return it->second.c_str();
}

const char* say(bool registry, const char* text) {
    if (!registry) return text;
    std::lock_guard<std::mutex> hold(wordsMutex);
    auto [it, made] = words8.try_emplace(text);
    if (made) {
        // The reference texts are ASCII.
        const std::string_view narrow(text);
        // Widening each character to one char16_t lets narrow texts share the table and the rules
        // of the wide ones; the way back loses nothing as long as the wording stays ASCII.
        const std::u16string wide = reworded(std::u16string(narrow.begin(), narrow.end()));
        it->second.assign(wide.begin(), wide.end());
    }
    return it->second.c_str();
}

}  // namespace ecjfrep

// Accepts any parameters; neither argument is read. With no record at hand to tell the kind, the
// texts are written out here instead of going through say.
BOOLEAN ecjfregpJobCheckParams(KRpsJobParamsStruct*, KRoqRuleset) {
    if (ecjc::verbose(2)) {
        ecjc::print(u"Entering ecjfregpJobCheckParams\n");
        ecjc::print(u"Leaving ecjfregpJobCheckParams....Noop\n");
    }
    return TRUE;
}

// This and the slots below pass the record on unchanged. The shared functions read the job type
// from it, so a change to a replication slot changes the registry replication too.
void ecjfregpJobStart(ecjcActiveJobDescriptor r) { ecjfrepJobStart(r); }
BOOLEAN ecjfregpJobCheckExpire(ecjcActiveJobDescriptor r) { return ecjfrepJobCheckExpire(r); }
void ecjfregpJobExpire(ecjcActiveJobDescriptor r) { ecjfrepJobExpire(r); }
void ecjfregpJobCancel(ecjcActiveJobDescriptor r) { ecjfrepJobCancel(r); }
BOOLEAN ecjfregpJobParameterChange(ecjcActiveJobDescriptor r, KRpsJobParamsStruct* previous) {
    return ecjfrepJobParameterChange(r, previous);
}
void ecjfregpJobComplete(ecjcActiveJobDescriptor r) { ecjfrepJobComplete(r); }
void ecjfregpJobLogReady(ecjcActiveJobDescriptor r) { ecjfrepJobLogReady(r); }
void ecjfregpJobCancelAtDeinit(ecjcActiveJobDescriptor r) { ecjfrepJobCancelAtDeinit(r); }

// The entries go by position: task complete, synchronization complete, error. The kind needs its
// own table because a callback receives a task ID, and until the record is found only the function
// called tells which kind it is.
const ecjfCallbackTable ecjfregpCallbacks = {ecjfregpTaskComplete, ecjfregpSyncComplete, ecjfregpError};
