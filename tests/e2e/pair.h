// The two-server pair of tests/e2e/pair.sh from C++: bringing it up and
// down, its settings (pair.env), the consoles and screens of both
// services, and the source's folder protected by a policy of the target
// whose jobs run from its schedule or are run now. Shared by the
// end-to-end test and its benchmark; the program defines KR_PAIR_SCRIPT.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/console.h"
#include "tests/support/shell.h"

namespace e2e {

using Clock = std::chrono::steady_clock;

// Polls `done` every `everyMs` until it holds or the cap passes.
inline bool within(int seconds, const std::function<bool()>& done, int everyMs = 100) {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
    }
    return done();
}

inline std::string readAll(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A side's service process has ended: gone, or a zombie that nobody reaps
// (pair.sh starts it in the background and leaves).
inline bool processEnded(const std::string& pid) {
    const std::string stat = readAll("/proc/" + pid + "/stat");
    const size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.compare(close, 3, ") Z") == 0);
}

// The start of a benchmark on the pair: line-buffered output, `--smoke`
// (any other argument is ignored, as `make bench` hands every benchmark
// the same ones); false, having said so, when it cannot run without root.
inline bool benchStart(const char* name, int argc, char** argv, bool* smoke) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    *smoke = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--smoke") *smoke = true;
        else std::fprintf(stderr, "%s: %s is not an argument of this benchmark; ignored\n", name, argv[i]);
    }
    if (::geteuid() == 0) return true;
    std::printf("%s: skipped: the two servers need root (namespaces and a FUSE mount)\n", name);
    return false;
}

class Pair {
public:
    explicit Pair(std::string dir) : dir_(std::move(dir)) {}
    ~Pair() {
        if (!std::getenv("E2E_KEEP")) down();
    }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;

    // Brings the pair up; the harness's exit status (77: skipped) and its
    // output.
    krtest::Shell up() {
        krtest::Shell r = krtest::shell(script() + " up " + krtest::shellQuoted(dir_));
        if (r.status == 0) {
            upped_ = true;
            envRead();
        }
        return r;
    }
    void down() {
        if (!upped_) return;
        src.reset();
        dst.reset();
        krtest::shell(script() + " down " + krtest::shellQuoted(dir_));
        upped_ = false;
    }
    krtest::Shell restartTarget() { return restart("dst"); }
    krtest::Shell restartSource() { return restart("src"); }

    std::string env(const std::string& name) { return env_[name]; }
    const std::string& dir() const { return dir_; }

    // Opens the consoles of both services (false when one cannot be).
    bool consoles() {
        src = console("SRC");
        dst = console("DST");
        return src && dst;
    }
    // The command screen of a host's service, through a socket made in the
    // host's network namespace.
    std::unique_ptr<krtest::Console> console(const std::string& side) {
        std::unique_ptr<krtest::Console> c;
        inHost(side, [&] {
            c = std::make_unique<krtest::Console>(static_cast<uint16_t>(std::stoi(env_[side + "_PORT"])));
            if (!c->open()) c.reset();
        });
        return c;
    }

    // A screen of a host's service from now on, watched from inside the
    // host's network namespace.
    std::unique_ptr<krtest::ScreenWatch> watch(const std::string& side, const std::string& screen) {
        std::unique_ptr<krtest::ScreenWatch> w;
        inHost(side, [&] {
            w = std::make_unique<krtest::ScreenWatch>(static_cast<uint16_t>(std::stoi(env_[side + "_PORT"])));
            if (!w->open(screen)) w.reset();
        });
        return w;
    }

    // The source's folder protected by a policy of the target (pair.sh
    // protect with `options`, e.g. "--schedule off"): the policy's number,
    // 0 when none was made; what the harness printed in `said`.
    uint32_t protect(const std::string& options = "", std::string* said = nullptr) {
        const krtest::Shell r = krtest::shell(script() + " protect " + krtest::shellQuoted(dir_) + " " + options);
        if (said) *said = r.out;
        // The harness typed on both services' command screens, which every
        // console of a service shares: ours are opened again, in step.
        if (src || dst) consoles();
        const size_t at = r.out.rfind("policy ");
        if (r.status != 0 || at == std::string::npos) return 0;
        return static_cast<uint32_t>(std::strtoul(r.out.c_str() + at + 7, nullptr, 10));
    }
    // An administrator's session of the side's service making csuiclient's
    // steps in its host (pair.sh admin).
    krtest::Shell admin(const std::string& side, const std::string& steps) {
        return krtest::shell(script() + " admin " + krtest::shellQuoted(dir_) + " " + side + " " + steps);
    }
    // The policy's job started now, or unscheduled (a running job
    // cancelled), at the target's console.
    std::string runNow(uint32_t policy) { return dst->ok("jspm\\PolicyRunNow " + std::to_string(policy)); }
    std::string unsched(uint32_t policy) { return dst->ok("jspm\\PolicyUnsched " + std::to_string(policy)); }

    std::unique_ptr<krtest::Console> src, dst;

private:
    static std::string script() { return krtest::shellQuoted(KR_PAIR_SCRIPT); }
    // The side's service killed and started again (pair.sh start-src or
    // start-dst); its console is closed, for the caller to open again.
    krtest::Shell restart(const std::string& side) {
        (side == "src" ? src : dst).reset();
        krtest::Shell r = krtest::shell(script() + " start-" + side + " " + krtest::shellQuoted(dir_));
        envRead();
        return r;
    }
    // Runs `f` on a thread of its own inside the network namespace of the
    // side's service (not at all when it cannot be entered).
    void inHost(const std::string& side, const std::function<void()>& f) {
        const std::string ns = "/proc/" + env_[side + "_PID"] + "/ns/net";
        std::thread([&] {
            const int fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return;
            const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
            ::close(fd);
            if (entered) f();
        }).join();
    }
    void envRead() {
        env_.clear();
        std::ifstream in(dir_ + "/pair.env");
        for (std::string line; std::getline(in, line);) {
            const size_t eq = line.find('=');
            if (eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }

    std::string dir_;
    bool upped_ = false;
    std::map<std::string, std::string> env_;
};

}  // namespace e2e
