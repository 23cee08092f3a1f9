// The jobs of the pair's source folder (tests/e2e/pair.h) protected by a
// policy of the target whose schedule is off: a job starts when the policy
// is run now and ends when it is unscheduled (or by itself), and each
// host's job-control screen tells what its half did (the target's, when
// the synchronization is complete). Shared by sync_pair_test and
// sync_bench.
#pragma once

#include <map>
#include <memory>
#include <regex>
#include <string>

#include "tests/e2e/pair.h"

namespace e2e {

class PairJobs {
public:
    static constexpr char kJobControl[] = "Execution Control - Job Control";
    static constexpr char kDestComplete[] = "rep: sync complete, RPC to source";

    explicit PairJobs(Pair& pair) : pair_(pair) {}

    // pair.sh protect with its schedule off (and `options`), and each
    // host's job-control screen watched from now on; "" or what went wrong.
    std::string protect(const std::string& options = "") {
        policy_ = pair_.protect("--schedule off " + options, &said_);
        if (policy_ == 0) return "protect: " + said_;
        for (const char* side : {"SRC", "DST"}) {
            screens_[side] = pair_.watch(side, kJobControl);
            if (!screens_[side]) return std::string(side) + ": no job-control screen";
        }
        return "";
    }
    // The policy run now (scheduled again first after a cancel); "" or
    // what the console said.
    std::string start() {
        if (const std::string sched = schedule(); !sched.empty()) return sched;
        const std::string ran = pair_.runNow(policy_);
        return ran.find("Error") != std::string::npos ? "run now: " + ran : "";
    }
    // The policy scheduled again after a cancel (start() does it when it
    // was not); "" or what the console said.
    std::string schedule() {
        if (scheduled_) return "";
        const std::string sched = pair_.dst->ok("jspm\\PolicySched " + std::to_string(policy_));
        if (sched.find("Error") != std::string::npos) return "schedule: " + sched;
        scheduled_ = true;
        return "";
    }
    // A job started and the target half's synchronization complete within
    // `seconds`; "" or what went wrong.
    std::string synchronize(int seconds) {
        const size_t before = count("DST", kDestComplete);
        if (const std::string said = start(); !said.empty()) return said;
        // Looked for often: sync_bench times a job by when this line is
        // seen, and a coarse poll would add most of its period to each.
        if (!within(seconds, [&] { return count("DST", kDestComplete) > before; }, 2))
            return std::string("no \"") + kDestComplete + "\" in " + std::to_string(seconds) + " s:\n" + shown("DST") +
                   shown("SRC");
        return "";
    }
    // The policy unscheduled, which cancels its job, and neither host
    // listing a half of it within 60 s; "" or the listings still showing one.
    std::string cancel() {
        const std::string unscheduled = pair_.unsched(policy_);
        if (unscheduled.find("Error") != std::string::npos) return "unschedule: " + unscheduled;
        scheduled_ = false;
        return gone(60);
    }
    // Neither host listing a half of the policy's job within `seconds`; ""
    // or the listings still showing one.
    std::string gone(int seconds) {
        // pair.sh protect names its policy "protect".
        const std::regex half("-(Src|Dest)\\s+protect\\s+- Type:");
        std::string left;
        for (krtest::Console* c : {pair_.src.get(), pair_.dst.get()}) {
            std::string listed;
            if (!within(seconds, [&] { return !std::regex_search(listed = c->ok("ec\\ecjcDumpAJDList"), half); }, 500))
                left += listed;
        }
        return left;
    }
    // No task of the pair's source (pair 1 there) left in its task manager.
    bool noTask() {
        krtest::Console& c = *pair_.src;
        c.ok("DECLARE f : __tmpmFindHandle");
        c.ok("f = tm\\PolicyFindOpen 1");
        const bool none = c.ok("tm\\PolicyFindFirst f").find("Unused return: 0x0 (0)") != std::string::npos;
        c.ok("tm\\PolicyFindClose f");
        return none;
    }
    // What pair.sh protect printed.
    const std::string& said() const { return said_; }
    // What a host's job-control screen showed since protect(), and how
    // often it showed `part`.
    std::string shown(const std::string& side) { return screens_.count(side) ? screens_[side]->text() : ""; }
    size_t count(const std::string& side, const std::string& part) { return screens_.at(side)->count(part); }
    krtest::ScreenWatch& screen(const std::string& side) { return *screens_.at(side); }

private:
    Pair& pair_;
    uint32_t policy_ = 0;
    std::string said_;
    bool scheduled_ = true;  // pair.sh protect leaves the policy scheduled
    std::map<std::string, std::unique_ptr<krtest::ScreenWatch>> screens_;
};

}  // namespace e2e
