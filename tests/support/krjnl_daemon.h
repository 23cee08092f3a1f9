// The kr-jnl daemon as a child process on a fresh root, protecting a fresh
// folder beside it, and the service's side of its device socket. Shared by
// the daemon's process test and its capture benchmark.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "driver/krjnl_client.h"
#include "driver/krjnl_host.h"
#include "platform/fs/krfs.h"
#include "platform/registry/krregistry.h"
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"
#include "tests/support/scratch.h"

namespace krtest {

inline constexpr char16_t kJnlParameters[] = u"SYSTEM\\CurrentControlSet\\Services\\kr-jnl\\Parameters";

// Why this process cannot mount ("" when it can).
inline std::string jnlMountRefusal() {
    if (::geteuid() != 0) return "not root";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse";
    return "";
}

class JnlDaemon {
public:
    // `program`: the kr-jnl binary. The root and the folder are made under
    // a fresh folder (krtest::freshDir), and this process's root is set to
    // the daemon's so that registry values reach it.
    explicit JnlDaemon(std::string program) : program_(std::move(program)) {
        base_ = freshDir("krjnl");
        std::filesystem::create_directories(base_ + "/root");
        std::filesystem::create_directories(base_ + "/protected");
        protect(base_ + "/root", base_ + "/protected");
    }
    // The daemon of an existing root (a service's) over an existing folder;
    // both stay when it goes.
    JnlDaemon(std::string program, const std::string& root, const std::string& folder)
        : program_(std::move(program)) {
        protect(root, folder);
    }
    ~JnlDaemon() {
        stop(SIGKILL);
        ::umount2(folder_.c_str(), MNT_DETACH);
        std::error_code ec;
        if (!base_.empty()) std::filesystem::remove_all(base_, ec);
    }
    JnlDaemon(const JnlDaemon&) = delete;
    JnlDaemon& operator=(const JnlDaemon&) = delete;

    const std::string& root() const { return root_; }
    pid_t pid() const { return pid_; }
    const std::string& folder() const { return folder_; }
    // The daemon's console output (beside a service's own on a shared root).
    std::string output() const { return root_ + "/kr-jnl.out"; }
    std::string socket() const { return root_ + "/run/KorrindSystemsJournal"; }
    std::u16string canonical(const std::string& leaf = "") const {
        return kr::fs::fromOs(leaf.empty() ? folder_ : folder_ + "/" + leaf);
    }

    // Starts the daemon and waits for its console line; "" when it is up
    // and mounted, else why not. `files`: its descriptor limit (0: this
    // process's).
    std::string start(rlim_t files = 0) {
        using namespace std::chrono_literals;
        std::filesystem::remove(output());
        pid_ = ::fork();
        if (pid_ == 0) {
            const rlimit limit{files, files};
            if (files && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
            const int out = ::open(output().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::setenv("KR_ROOT", root_.c_str(), 1);
            ::unsetenv("NOTIFY_SOCKET");
            ::execl(program_.c_str(), "kr-jnl", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 200; ++i) {
            const std::string out = readFile(output());
            if (out.find('\n') != std::string::npos) {
                if (out.find("1 folder(s) filtered") != std::string::npos) return "";
                return "the daemon could not mount: " + out;
            }
            int status;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return "the daemon ended: " + readFile(output());
            }
            std::this_thread::sleep_for(50ms);
        }
        return "no console line from the daemon";
    }
    // Sends `sig` and waits (bounded) for the end, then kills what is
    // left; the exit status, or -1000 - the signal that ended it.
    int stop(int sig) {
        using namespace std::chrono_literals;
        if (pid_ <= 0) return 0;
        ::kill(pid_, sig);
        int status = 0;
        pid_t ended = 0;
        for (int i = 0; i < 200 && (ended = ::waitpid(pid_, &status, WNOHANG)) == 0; ++i) std::this_thread::sleep_for(50ms);
        if (ended == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status);
    }

private:
    void protect(const std::string& root, const std::string& folder) {
        root_ = root;
        folder_ = folder;
        kr::rootSet(root_);
        kr::reg::Hive(kr::reg::Root::LocalMachine)
            .setValue(kJnlParameters, u"FilteredFolders", kr::reg::Value::multiSz({kr::fromOs(folder_)}), true);
    }

    std::string program_, base_, root_, folder_;
    pid_t pid_ = -1;
};

// The service's side of the device: a connection as primary control
// process; then journaling enabled, one set over the protected folder and
// a journal file handed over.
struct JnlService {
    KRJNL_CLIENT* Client = nullptr;
    std::string Journal;
    uint32_t SetId = 0;
    uint32_t FileRequest = 0;

    JnlService() = default;
    JnlService(const JnlService&) = delete;
    JnlService& operator=(const JnlService&) = delete;
    ~JnlService() { KrJnlClientClose(Client); }

    NTSTATUS call(uint32_t code, const std::vector<uint8_t>& in, std::vector<uint8_t>* out = nullptr,
                  uint32_t outLength = 0) {
        std::vector<uint8_t> buffer(outLength);
        uint32_t returned = 0;
        const NTSTATUS s = KrJnlDeviceIoControl(Client, code, in.data(), static_cast<uint32_t>(in.size()),
                                                buffer.data(), outLength, &returned);
        buffer.resize(returned);
        if (out) *out = buffer;
        return s;
    }
    // Connected as primary; "" or what failed.
    std::string connect(const JnlDaemon& d) {
        if (int e = KrJnlClientOpen(d.socket(), &Client)) return "connect: errno " + std::to_string(e);
        if (call(IOCTL_KRJNL_LOCK_BYPASS, {1}) != kr::nt::STATUS_SUCCESS) return "lock bypass refused";
        return "";
    }
    // Journaling enabled with the writer settings given, a set over the
    // folder (or only its folder `below`) and its first journal file
    // (root/journal1.jnl); "" or what failed.
    std::string journal(const JnlDaemon& d, uint32_t journalTimer = 1, uint32_t highWaterMark = 1,
                        uint32_t allocationUnits = 1, const std::string& below = "") {
        using namespace std::chrono_literals;
        if (call(IOCTL_KRJNL_ENABLE, KrJnlWriterInfoBytes(journalTimer, highWaterMark, allocationUnits)) !=
            kr::nt::STATUS_SUCCESS)
            return "enable refused";
        std::vector<uint8_t> out;
        if (call(IOCTL_KRJNL_CREATE_SET,
                 KrJnlSetInfoBytes(0, 0x0100007F, 1, KrJnlRulesBytes({d.canonical(below) + u"\\*"})), &out,
                 8) != kr::nt::STATUS_SUCCESS)
            return "set refused";
        KR_JNL_SET_INFO info{};
        if (!KrJnlRecordGet(out, info)) return "set info unreadable";
        SetId = info.JournalSetId;
        Journal = d.root() + "/journal1.jnl";
        const NTSTATUS s = journalFile(Journal);
        if (s != kr::nt::STATUS_SUCCESS && s != kr::nt::STATUS_PENDING) return "journal file refused";
        return "";
    }
    std::string start(const JnlDaemon& d) {
        std::string why = connect(d);
        return why.empty() ? journal(d) : why;
    }
    // Hands a journal file over; the request stays pending while the
    // journal writes into it.
    NTSTATUS journalFile(const std::string& path, int flags = O_RDWR) {
        using namespace std::chrono_literals;
        int fd = KrJnlJournalFileCreate(path, 1);
        if (flags != O_RDWR) {
            ::close(fd);
            fd = ::open(path.c_str(), flags | O_CLOEXEC);
        }
        const auto in = KrJnlRecordBytes(KR_JNL_FILE_INFO{0, SetId});
        const uint32_t id =
            KrJnlClientSend(Client, IOCTL_KRJNL_JOURNAL_FILE, in.data(), static_cast<uint32_t>(in.size()), 0, fd);
        const NTSTATUS s = KrJnlClientWait(Client, id, nullptr, 0, nullptr, 300ms);
        ::close(fd);
        if (s == kr::nt::STATUS_PENDING) FileRequest = id;
        return s;
    }
};

}  // namespace krtest
