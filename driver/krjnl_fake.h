// A stand-in for the kr-jnl daemon in tests: the journal writer core hosted
// in this process (krjnl_host.h) behind the daemon's device socket
// DIR/run/KorrindSystemsJournal, one device handle per connection, the
// daemon's frames (krjnl_client.h). It records the code of every request,
// answers the two trace requests with STATUS_INVALID_PARAMETER and the
// write-open question from a set of paths the test gives, and lets a test
// post events and perform file operations through the host.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver/krjnl_host.h"

class KrJnlFakeServer {
public:
    // Listens at `root`/run/KorrindSystemsJournal; `echo` prints one line
    // per request ("0x%08X") on standard output.
    explicit KrJnlFakeServer(const std::string& root, bool echo = false);
    ~KrJnlFakeServer();
    KrJnlFakeServer(const KrJnlFakeServer&) = delete;
    KrJnlFakeServer& operator=(const KrJnlFakeServer&) = delete;

    KrJnlTestHost& Host() { return host_; }
    std::string SocketPath() const { return path_; }
    // The codes received so far, in order.
    std::vector<uint32_t> Codes() const;
    // Paths the write-open question answers TRUE for.
    void WriteOpenedSet(std::set<std::u16string> paths);
    // An event as the core posts it (types 101 to 104).
    void EventPost(uint32_t type, uint64_t sets, const std::u16string& name);
    // Refuses requests of a code with a status (0: stop refusing).
    void Refuse(uint32_t code, int32_t status);
    // Waits until `count` requests of `code` arrived; false after a while.
    bool WaitFor(uint32_t code, size_t count = 1) const;

private:
    void acceptLoop();
    void serve(int fd);

    KrJnlTestHost host_;
    std::string path_;
    bool echo_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    mutable std::mutex lock_;
    std::vector<std::thread> connections_;
    std::vector<int> fds_;
    std::vector<uint32_t> codes_;
    std::set<std::u16string> writeOpened_;
    std::vector<std::pair<uint32_t, int32_t>> refused_;
};
