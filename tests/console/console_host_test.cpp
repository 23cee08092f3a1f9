// End to end: the test host starts the base library in a process of its
// own; a terminal on loopback logs on watch-only, lists the screens,
// attaches "Default Output" and reads what the host printed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string freshRoot() {
    const char* base = std::getenv("KR_TEST_TMP");
    std::string parent = base && *base ? base : "/tmp";
    std::filesystem::create_directories(parent);
    std::string templ = parent + "/hostroot-XXXXXX";
    return mkdtemp(templ.data()) ? templ : "";
}

class Host {
public:
    Host(const std::string& root, uint16_t port, bool consoleProgram = false) {
        std::filesystem::create_directories(root + "/etc");
        std::ofstream(root + "/etc/QBSVC.INI") << "[Console Interface]\nServiceName=" << port << "\n";
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            if (consoleProgram)
                execl(KR_BASEHOST, KR_BASEHOST, "--root", root.c_str(), "--console-program", static_cast<char*>(nullptr));
            else
                execl(KR_BASEHOST, KR_BASEHOST, "--root", root.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        // Wait (bounded) for the host to say it is ready.
        pollfd p{out[0], POLLIN, 0};
        std::string said;
        for (int i = 0; i < 100 && said.find("ready") == std::string::npos; ++i) {
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            said.append(buf, static_cast<size_t>(n));
        }
        ready_ = said.find("ready") != std::string::npos;
        close(out[0]);
    }
    ~Host() { stop(); }
    bool ready() const { return ready_; }
    int stop() {
        if (pid_ <= 0) return -1;
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
    }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

std::vector<uint8_t> readFor(int fd, int ms) {
    std::vector<uint8_t> all;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, ms) > 0) {
        uint8_t buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        all.insert(all.end(), buf, buf + n);
    }
    return all;
}

// The UTF-16 text of every STRINGPUT record in a byte stream.
std::string texts(const std::vector<uint8_t>& bytes) {
    std::string out;
    for (size_t i = 0; i + 4 <= bytes.size() && i + 4 + bytes[i + 1] <= bytes.size(); i += 4 + bytes[i + 1])
        if (bytes[i] == 5)
            for (size_t k = i + 6; k + 1 < i + 4 + bytes[i + 1]; k += 2)
                if (bytes[k] || bytes[k + 1]) out += static_cast<char>(bytes[k]);
    return out;
}

TEST(ConsoleHost, WatchOnlyTerminalSeesTheHostsOutput) {
    std::string root = freshRoot();
    uint16_t port = static_cast<uint16_t>(21000 + getpid() % 20000);
    Host host(root, port);
    ASSERT_TRUE(host.ready());

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    // CREDENTIALS: empty user, the watch-only domain marker, a password block.
    std::vector<uint8_t> cred = {0x83, 0, 0, 0, 0, 0, 0x3D, 0x7E, 0, 0};
    cred.resize(cred.size() + 32, 0);
    cred[1] = static_cast<uint8_t>(cred.size() - 4);
    ASSERT_EQ(send(fd, cred.data(), cred.size(), MSG_NOSIGNAL), static_cast<ssize_t>(cred.size()));
    auto list = readFor(fd, 500);
    ASSERT_GE(list.size(), 4u);
    EXPECT_EQ(list[0], 2);  // SCREATE of "Default Output"

    uint8_t attach[4] = {0x80, 0, 0, 0};
    send(fd, attach, 4, MSG_NOSIGNAL);
    std::string shown = texts(readFor(fd, 500));
    EXPECT_NE(shown.find("krbasehost running under"), std::string::npos) << shown;
    close(fd);

    int status = host.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::filesystem::remove_all(root);
}

// The screen number of a screen named in the SCREATE records of a stream.
int screenNumber(const std::vector<uint8_t>& bytes, const std::string& name) {
    for (size_t i = 0; i + 4 <= bytes.size() && i + 4 + bytes[i + 1] <= bytes.size(); i += 4 + bytes[i + 1]) {
        if (bytes[i] != 2) continue;
        std::string n;
        for (size_t k = i + 6; k + 1 < i + 4 + bytes[i + 1] && (bytes[k] || bytes[k + 1]); k += 2)
            n += static_cast<char>(bytes[k]);
        if (n == name) return bytes[i + 2];
    }
    return -1;
}

TEST(ConsoleHost, TerminalDrivesTheCommandShell) {
    std::string root = freshRoot();
    uint16_t port = static_cast<uint16_t>(22000 + getpid() % 20000);
    Host host(root, port, true);
    ASSERT_TRUE(host.ready());
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    // Any credentials pass from this machine while logon checking is off.
    std::vector<uint8_t> cred = {0x83, 0, 0, 0, 'o', 0, 'p', 0, 0, 0, 0, 0};
    cred.resize(cred.size() + 32, 0);
    cred[1] = static_cast<uint8_t>(cred.size() - 4);
    send(fd, cred.data(), cred.size(), MSG_NOSIGNAL);
    int command = screenNumber(readFor(fd, 500), "Command");
    ASSERT_GE(command, 0);

    uint8_t attach[4] = {0x80, 0, static_cast<uint8_t>(command), 0};
    send(fd, attach, 4, MSG_NOSIGNAL);
    std::string shown = texts(readFor(fd, 500));
    EXPECT_NE(shown.find("Command Processor version"), std::string::npos) << shown;

    for (char k : std::string("nosuchword\npi\\ThreadIdGet\n")) {
        uint8_t key[5] = {0x82, 1, static_cast<uint8_t>(command), 0, static_cast<uint8_t>(k)};
        send(fd, key, 5, MSG_NOSIGNAL);
    }
    std::string typed;
    for (int i = 0; i < 20 && typed.find("Unused return") == std::string::npos; ++i) typed += texts(readFor(fd, 200));
    EXPECT_NE(typed.find("**Unknown identifier \"nosuchword\"**"), std::string::npos) << typed;
    EXPECT_NE(typed.find("Unused return"), std::string::npos) << typed;

    // A dependent shell comes and goes with a screen of its own; the main
    // shell cannot EXIT.
    auto type = [&](const std::string& line) {
        for (char k : line) {
            uint8_t key[5] = {0x82, 1, static_cast<uint8_t>(command), 0, static_cast<uint8_t>(k)};
            send(fd, key, 5, MSG_NOSIGNAL);
        }
    };
    std::vector<uint8_t> after;
    auto collect = [&](const std::string& until) {
        for (int i = 0; i < 25; ++i) {
            auto more = readFor(fd, 200);
            after.insert(after.end(), more.begin(), more.end());
            if (texts(after).find(until) != std::string::npos) return;
        }
    };
    // A statement that runs reads type-ahead keys as interrupts: one line
    // at a time, each after the prompt is back.
    type("SHELL Dep pi\\ThreadIdGet; EXIT\n");
    collect("Command (\\) >");
    type("EXIT\n");
    collect("Can not EXIT from main shell");
    int dep = screenNumber(after, "Dep");
    EXPECT_GE(dep, 0);
    bool destroyed = false;
    for (size_t i = 0; i + 4 <= after.size() && i + 4 + after[i + 1] <= after.size(); i += 4 + after[i + 1])
        destroyed |= after[i] == 3 && after[i + 2] == dep;
    EXPECT_TRUE(destroyed);
    EXPECT_NE(texts(after).find("Can not EXIT from main shell"), std::string::npos) << texts(after);
    close(fd);
    int status = host.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::filesystem::remove_all(root);
}

}  // namespace
