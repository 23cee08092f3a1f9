// Test support: a remote console terminal on loopback that speaks the
// screen protocol (logon, attach, keys) and reads what screens show.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace krtest {

// The UTF-16 text (ASCII part) of every STRINGPUT record in a byte stream.
inline std::string texts(const std::vector<uint8_t>& bytes) {
    std::string out;
    for (size_t i = 0; i + 4 <= bytes.size() && i + 4 + bytes[i + 1] <= bytes.size(); i += 4 + bytes[i + 1])
        if (bytes[i] == 5)
            for (size_t k = i + 6; k + 1 < i + 4 + bytes[i + 1]; k += 2)
                if (bytes[k] || bytes[k + 1]) out += static_cast<char>(bytes[k]);
    return out;
}

// The screen number of a screen named in the SCREATE records of a stream,
// -1 when there is none.
inline int screenNumber(const std::vector<uint8_t>& bytes, const std::string& name) {
    for (size_t i = 0; i + 4 <= bytes.size() && i + 4 + bytes[i + 1] <= bytes.size(); i += 4 + bytes[i + 1]) {
        if (bytes[i] != 2) continue;
        std::string n;
        for (size_t k = i + 6; k + 1 < i + 4 + bytes[i + 1] && (bytes[k] || bytes[k + 1]); k += 2)
            n += static_cast<char>(bytes[k]);
        if (n == name) return bytes[i + 2];
    }
    return -1;
}

class TerminalClient {
public:
    explicit TerminalClient(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~TerminalClient() { close(fd_); }
    TerminalClient(const TerminalClient&) = delete;
    TerminalClient& operator=(const TerminalClient&) = delete;

    bool connected() const { return connected_; }

    // CREDENTIALS with the watch-only domain marker.
    void logonWatchOnly() { credentials({0, 0, 0x3D, 0x7E, 0, 0}); }
    // CREDENTIALS of user "o", domain "p" and an empty password block (for
    // a host that does not check logons of local terminals).
    void logonUnchecked() { credentials({'o', 0, 0, 0, 'p', 0, 0, 0}); }

    void attach(int screen) { record({0x80, 0, static_cast<uint8_t>(screen), 0}); }

    // Types the text into a screen, one KEYPUT record per character.
    void type(int screen, const std::string& text) {
        for (char k : text) record({0x82, 1, static_cast<uint8_t>(screen), 0, static_cast<uint8_t>(k)});
    }

    // What arrives until `ms` milliseconds pass without anything.
    std::vector<uint8_t> readFor(int ms) {
        std::vector<uint8_t> all;
        pollfd p{fd_, POLLIN, 0};
        while (poll(&p, 1, ms) > 0) {
            uint8_t buf[4096];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            all.insert(all.end(), buf, buf + n);
        }
        return all;
    }

private:
    void credentials(std::vector<uint8_t> names) {
        std::vector<uint8_t> r = {0x83, 0, 0, 0};
        r.insert(r.end(), names.begin(), names.end());
        r.resize(r.size() + 32, 0);
        r[1] = static_cast<uint8_t>(r.size() - 4);
        record(r);
    }
    void record(const std::vector<uint8_t>& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

    int fd_;
    bool connected_ = false;
};

// What a watching terminal sees of a screen when it attaches ("" when it
// cannot connect or there is no such screen).
inline std::string screenShows(uint16_t port, const std::string& name) {
    TerminalClient t(port);
    if (!t.connected()) return "";
    t.logonWatchOnly();
    int screen = screenNumber(t.readFor(500), name);
    if (screen < 0) return "";
    t.attach(screen);
    return texts(t.readFor(500)) + " ";
}

}  // namespace krtest
