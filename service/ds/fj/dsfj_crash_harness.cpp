// The crash harness: worker processes, the model of committed states and
// the comparison.
#include "service/ds/fj/dsfj_crash_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace dsfjcrash {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened reads as empty, the same as a file of no bytes.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeAll(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Makes a new folder under KR_TEST_TMP, or under /tmp when that is unset or empty. mkdtemp
// replaces the X characters inside templ's own buffer, so templ holds the final name afterwards.
// An empty string means that no folder was made.
std::string freshDir(const std::string& name) {
    const char* base = std::getenv("KR_TEST_TMP");
    std::string parent = base && *base ? base : "/tmp";
    std::error_code ec;
    fs::create_directories(parent, ec);
    std::string templ = parent + "/" + name + "-XXXXXX";
    if (!::mkdtemp(templ.data())) return "";
    return templ;
}

// Finds the worker's "start io M" / "step K io M" lines among whatever
// else the base library prints.
void parseProgress(const std::string& out, WorkerRun* run) {
    // The closing newline is just looked at, not consumed, because the next match needs it as its
    // own opening newline; otherwise every second of several adjacent lines would be lost. A last
    // line without its newline does not match.
    static const std::regex line("(?:^|\n)(start|step ([0-9]+)) io ([0-9]+)(?=\n)");
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
        const uint64_t io = std::stoull((*it)[3].str());
        if ((*it)[1].str() == "start") {
            run->started = true;
            // io[0] is the count at the start and io[K] the one after step K. A step is taken only
            // when K equals the present length: after "start io 3" and "step 1 io 7" the list is
            // {3, 7}, and just step 2 can follow.
            run->io.assign(1, io);
        } else if (run->started && std::stoull((*it)[2].str()) == run->io.size()) {
            run->io.push_back(io);
        }
    }
}

// Names the first difference, or returns an empty string when both sets are equal. Wanted files
// are checked first, then files that are too many.
std::string describe(const Files& got, const Files& want) {
    for (const auto& [name, bytes] : want) {
        auto it = got.find(name);
        if (it == got.end()) return name + " is missing";
        if (it->second != bytes) {
            // Stops at the first unequal byte or at the end of the shorter content: "abc" against
            // "abcd" gives 3.
            size_t at = 0;
            while (at < bytes.size() && at < it->second.size() && bytes[at] == it->second[at]) ++at;
            return name + " differs at byte " + std::to_string(at) + " (size " +
                   std::to_string(it->second.size()) + ", committed " + std::to_string(bytes.size()) + ")";
        }
    }
    for (const auto& [name, bytes] : got)
        if (!want.count(name)) return name + " should not exist";
    return "";
}

}  // namespace

std::string workerPath() { return DSFJ_CRASHWORKER_PATH; }

// Runs one worker to its end and collects its progress lines. `error` is for trouble on this side,
// including the timeout. A timed-out worker was also ended by SIGKILL and so has `killed` set,
// which is why callers look at `error` first.
WorkerRun runWorker(const std::string& root, const std::vector<std::string>& args, int timeoutSeconds) {
    WorkerRun run;
    std::vector<std::string> all{workerPath(), root, root + "/data", root + "/journal"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of `all`, which must not change from here until execv.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string logPath = root + "/worker.log";  // the worker's stderr
    int fds[2];
    // O_CLOEXEC closes both pipe ends in the worker at execv. The copy that dup2 makes as
    // descriptor 1 does not carry the flag, so the worker's standard output stays connected.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        run.error = "pipe failed";
        return run;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        run.error = "fork failed";
        return run;
    }
    if (pid == 0) {
        ::dup2(fds[1], 1);
        // Appending keeps the messages of earlier workers, since the runs of one scenario share
        // the root and its log.
        int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (log >= 0) ::dup2(log, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent's own write end is closed by now; while it stayed open, read could never report
    // the end of the output.
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            ::kill(pid, SIGKILL);
            run.error = "worker timed out";
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        // Waits at most one second at a time, then goes round to check the deadline again; the cap
        // also keeps the value within int.
        int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        char buf[4096];
        ssize_t got = ::read(fds[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        // 0 means that the last holder of the write end has closed it, normally because the worker
        // ended, by itself or by a kill.
        if (got <= 0) break;
        out.append(buf, static_cast<size_t>(got));
    }
    ::close(fds[0]);
    int status = 0;
    // Repeated when a signal interrupts it. It runs after a timeout too, so no ended worker is
    // left unreaped.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    // 127 also stands for a failed execv, by the child's _exit.
    if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    parseProgress(out, &run);
    return run;
}

// Carries out one script step on the model instead of the disk. False means that the step is
// malformed or does not fit the files, such as a write to a missing name; numbers that std::stoul
// rejects end up there too, before anything was changed.
bool applyStep(Files* files, const std::string& step) {
    std::vector<std::string> f = stepFields(step);
    try {
        if ((f[0] == "W" || f[0] == "K") && f.size() == 5 && f[4].size() == 1 && files->count(f[1])) {
            std::string& bytes = (*files)[f[1]];
            size_t offset = std::stoul(f[2]), length = std::stoul(f[3]);
            // A write past the end fills the gap with zero bytes: offset 6 and length 2 on a
            // 4-byte file give 8 bytes, with bytes 4 and 5 zero.
            if (bytes.size() < offset + length) bytes.resize(offset + length, '\0');
            bytes.replace(offset, length, std::string(length, f[4][0]));
            return true;
        }
        if (f[0] == "N" && f.size() == 4 && f[3].size() == 1) {
            (*files)[f[1]] = std::string(std::stoul(f[2]), f[3][0]);
            return true;
        }
        // An existing file under the new name is replaced. Equal names are refused.
        if (f[0] == "R" && f.size() == 3 && files->count(f[1]) && f[1] != f[2]) {
            std::string bytes = (*files)[f[1]];
            files->erase(f[1]);
            (*files)[f[2]] = bytes;
            return true;
        }
        // erase returns 0 for a missing name, so deleting an absent file falls through to false.
        if ((f[0] == "U" || f[0] == "D") && f.size() == 2 && files->erase(f[1])) return true;
        // Neither step changes the files; what "C" means for the committed state is up to
        // crashAndCheck.
        if ((f[0] == "C" || f[0] == "P") && f.size() == 1) return true;
    } catch (const std::exception&) {
    }
    return false;
}

// Lays out a root folder as a worker expects it. The initial files are written straight to disk
// before any worker runs, so they count as the first committed state.
Scenario scenarioCreate(const std::string& name, const Files& initial) {
    Scenario s;
    s.root = freshDir(name);
    s.data = s.root + "/data";
    s.journal = s.root + "/journal";
    fs::create_directories(s.data);
    fs::create_directories(s.root + "/etc");
    // A small journal, so that scripts make it grow.
    writeAll(s.root + "/etc/QBSVC.INI",
             "[File Journal]\nJournalInitialEntries=4\nJournalInitialSize=0\n"
             "JournalExtendEntries=2\nJournalExtendSize=0\n");
    for (const auto& [file, bytes] : initial) writeAll(s.data + "/" + file, bytes);
    return s;
}

Files snapshot(const std::string& folder) {
    Files files;
    std::error_code ec;
    // Anything but a regular file gets a marker as its content, so that a stray folder shows up as
    // a difference.
    for (const auto& e : fs::directory_iterator(folder, ec))
        files[e.path().filename().string()] = e.is_regular_file() ? readAll(e.path().string()) : "<not a file>";
    return files;
}

// Runs the script without a kill and returns the io counts: entry 0 at the start, entry i after
// step i. The numbers above entry i - 1, up to entry i, therefore belong to step i. On failure the
// list is empty and `error` says why.
std::vector<uint64_t> ioProfile(const Files& initial, const std::vector<std::string>& script,
                                std::string* error) {
    Scenario s = scenarioCreate("dsfjprofile", initial);
    WorkerRun run = runWorker(s.root, script);
    std::error_code ec;
    fs::remove_all(s.root, ec);
    if (run.exitCode != 0 || run.io.size() != script.size() + 1) {
        *error = "profile run failed: " + run.error + " exit " + std::to_string(run.exitCode);
        return {};
    }
    return run.io;
}

// Runs the script up to the kill, restarts the worker until it recovers, and compares the data
// folder with the committed states. An empty string means a match, any other the reason.
std::string crashAndCheck(const std::string& name, const Files& initial,
                          const std::vector<std::string>& script, const KillPoint& kill,
                          bool killReplays, std::vector<std::string>* strays) {
    Scenario s = scenarioCreate(name, initial);
    std::vector<std::string> args;
    // A nonzero killIo goes before the step, and a tear goes before the choice between half and
    // before.
    if (kill.killIo && !kill.tear.empty()) args = {"--kill-io-tear", std::to_string(kill.killIo), kill.tear};
    else if (kill.killIo) args = {kill.half ? "--kill-io" : "--kill-io-before", std::to_string(kill.killIo)};
    else args = {"--kill-step", std::to_string(kill.step)};
    args.insert(args.end(), script.begin(), script.end());
    WorkerRun run = runWorker(s.root, args);
    if (!run.error.empty()) return run.error;
    if (!run.killed) return "the worker was not killed (exit " + std::to_string(run.exitCode) + ")";

    // The committed states the disk may show: the last commit among the
    // steps done, or, when the worker died inside a commit step, also the
    // state that commit makes.
    Files model = initial, committed = initial;
    // The first entry belongs to the start, so 3 entries mean 2 finished steps; a worker that
    // never started has none.
    const size_t done = run.io.empty() ? 0 : run.io.size() - 1;
    for (size_t i = 0; i < done; ++i) {
        if (!applyStep(&model, script[i])) return "bad script step " + script[i];
        if (script[i] == "C") committed = model;
    }
    std::vector<Files> allowed{committed};
    // For the steps W, C, W, C with 3 done, `committed` is the state after step 2. The kill fell
    // into the last commit, so the state with the second write is allowed as well.
    if (done < script.size() && script[done] == "C") {
        applyStep(&model, script[done]);
        allowed.push_back(model);
    }

    // Start again until one start runs to its end; with `killReplays`
    // the nth start dies at its nth changing call.
    bool clean = false;
    for (uint64_t n = 1; n <= 400 && !clean; ++n) {
        std::vector<std::string> check;
        if (killReplays) check = {"--kill-io", std::to_string(n)};
        WorkerRun again = runWorker(s.root, check);
        if (!again.error.empty()) return again.error;
        // The next start works on what this one left, with its kill one call later. Once a start
        // needs fewer than n changing calls, it runs to its end.
        if (again.killed && killReplays) continue;
        if (again.exitCode != 0)
            return "the start after the crash failed (exit " + std::to_string(again.exitCode) +
                   ", kept in " + s.root + ")";
        clean = true;
    }
    if (!clean) return "no start ran to its end";
    if (fs::exists(s.journal + "/JOURNAL.DAT_Saved")) return "the replay failed";
    Files got = snapshot(s.data);
    if (strays) {
        static const std::regex saved(".*-DEL[0-9]{3}");
        for (auto it = got.begin(); it != got.end();) {
            // A name in either allowed state is a real file of the script and stays in the
            // comparison. With one state, front and back are the same. Without `strays`, such
            // leftovers are not removed and count as differences.
            if (std::regex_match(it->first, saved) && !allowed.front().count(it->first) &&
                !allowed.back().count(it->first)) {
                strays->push_back(it->first);
                it = got.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::string why;
    // One matching state is enough. When none matches, the message describes the difference from
    // the last one tried.
    for (const Files& want : allowed) {
        why = describe(got, want);
        if (why.empty()) break;
    }
    std::error_code ec;
    if (why.empty()) fs::remove_all(s.root, ec);
    else why += " (kept in " + s.root + ")";
    return why;
}

}  // namespace dsfjcrash
