// Drives dsfj_crashworker for the crash test and the crash stress program:
// runs a script, kills the worker at a chosen point, starts it again to
// replay (optionally killing every replay in turn) and compares the data
// folder byte for byte with the state at the last commit.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace dsfjcrash {

// The fields of a script step: "a:b:c" -> {"a", "b", "c"}.
inline std::vector<std::string> stepFields(const std::string& step) {
    std::vector<std::string> out(1);
    for (char c : step) {
        if (c == ':') out.emplace_back();
        else out.back() += c;
    }
    return out;
}

using Files = std::map<std::string, std::string>;  // name -> contents

// Where the worker dies: after `step` steps (killIo 0), or at its
// `killIo`th changing I/O call, cut in half or before the call.
struct KillPoint {
    uint64_t step = 0;
    uint64_t killIo = 0;
    bool half = true;
    std::string tear;  // with killIo: the sectors of the killed write that reach the disk (dsfjKillIo)
};

struct WorkerRun {
    bool killed = false;       // ended by SIGKILL
    int exitCode = -1;         // when not killed
    bool started = false;      // printed "start"
    std::vector<uint64_t> io;  // changing I/O calls after start (0) and after each step
    std::string error;         // harness trouble (time-out, no fork)
};

// The worker's path (built beside the test).
std::string workerPath();

// Runs the worker with `args` after the three folders; bounded by
// `timeoutSeconds`, after which it is killed.
WorkerRun runWorker(const std::string& root, const std::vector<std::string>& args,
                    int timeoutSeconds = 60);

// Applies one script step to the model; false when it is malformed.
bool applyStep(Files* files, const std::string& step);

// A fresh root (settings with a small journal) holding `initial` in its
// data folder.
struct Scenario {
    std::string root, data, journal;
};
Scenario scenarioCreate(const std::string& name, const Files& initial);
Files snapshot(const std::string& folder);

// Changing I/O calls of a whole run without a kill: [0] after start, [k]
// after step k. Empty on failure (with `error` set).
std::vector<uint64_t> ioProfile(const Files& initial, const std::vector<std::string>& script,
                                std::string* error);

// Runs `script` killed at `kill`, then replays (each replay killed at its
// 1st, 2nd ... changing call when `killReplays`) and compares. Returns ""
// when the data folder is exactly at a committed state, else what is wrong.
// Saved copies ("<name>-DELnnn") left behind are failures unless
// `strays` is given: then they are listed there and not compared.
std::string crashAndCheck(const std::string& name, const Files& initial,
                          const std::vector<std::string>& script, const KillPoint& kill,
                          bool killReplays, std::vector<std::string>* strays = nullptr);

}  // namespace dsfjcrash
