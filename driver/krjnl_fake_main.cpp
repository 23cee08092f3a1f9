// krjnl_fake --root DIR [--script FILE]: serves DIR/run/KorrindSystemsJournal
// with the journal writer core in this process and prints one line per
// request with its code as 0x%08X. A script runs one operation a line:
//   sleep MS                    wait
//   wait CODE                   wait for a request of CODE (hexadecimal)
//   event TYPE SETS NAME        post an event (SETS hexadecimal)
//   open PATH                   open a file for change (a create entry)
//   write PATH OFFSET TEXT      write TEXT at OFFSET through the last open of PATH
//   close PATH                  cleanup and close it
//   writeopened PATH            answer TRUE for PATH to the write-open question
// The program ends after the script (or at SIGTERM without one).
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "driver/krjnl_fake.h"
#include "platform/text/krtext.h"

namespace {

volatile std::sig_atomic_t stop = 0;

int usage() {
    std::fprintf(stderr,
                 "usage: krjnl_fake --root DIR [--script FILE]\n"
                 "script lines: sleep MS | wait CODE | event TYPE SETS NAME | open PATH |\n"
                 "              write PATH OFFSET TEXT | close PATH | writeopened PATH\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string root, script;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--root") && i + 1 < argc) root = argv[++i];
        else if (!std::strcmp(argv[i], "--script") && i + 1 < argc) script = argv[++i];
        else return usage();
    }
    if (root.empty()) return usage();
    std::signal(SIGTERM, [](int) { stop = 1; });
    std::signal(SIGINT, [](int) { stop = 1; });
    KrJnlFakeServer server(root, true);
    if (script.empty()) {
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return 0;
    }
    std::ifstream in(script);
    if (!in) return usage();
    std::map<std::u16string, uint64_t> files;
    std::set<std::u16string> opened;
    std::string line;
    while (!stop && std::getline(in, line)) {
        std::istringstream words(line);
        std::string op, a, b, rest;
        words >> op;
        if (op.empty() || op[0] == '#') continue;
        if (op == "sleep" && words >> a) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoul(a)));
        } else if (op == "wait" && words >> a) {
            server.WaitFor(static_cast<uint32_t>(std::stoul(a, nullptr, 16)));
        } else if (op == "event" && words >> a >> b) {
            std::getline(words >> std::ws, rest);
            server.EventPost(static_cast<uint32_t>(std::stoul(a)), std::stoull(b, nullptr, 16), kr::u16(rest));
        } else if (op == "open" && words >> a) {
            files[kr::u16(a)] = server.Host().OpenFile(kr::u16(a));
        } else if (op == "write" && words >> a >> b) {
            std::getline(words >> std::ws, rest);
            server.Host().Write(files.at(kr::u16(a)), std::stoull(b), std::vector<uint8_t>(rest.begin(), rest.end()))
                ->Wait();
        } else if (op == "close" && words >> a) {
            server.Host().Release(files.at(kr::u16(a)));
        } else if (op == "writeopened" && words >> a) {
            opened.insert(kr::u16(a));
            server.WriteOpenedSet(opened);
        } else {
            std::fprintf(stderr, "krjnl_fake: bad script line: %s\n", line.c_str());
            return 2;
        }
    }
    return 0;
}
