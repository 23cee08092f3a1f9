// obclient: the client object library driven from tests. `obclient SERVER
// STEP...` starts the library, lists SERVER and runs the steps in order,
// one line per result, so that a test reads what happened from the output
// alone. A failure prints the step's name, the code (or the library's text
// identity) in hex and its text: "NAME 0x... TEXT". `obclient --help` lists
// the steps.
//
// The credentials callback prints "credentials flags F prompt P" and
// answers with --user/--password/--domain (and --save FLAGS), or refuses
// with --refuse; without either it refuses too.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/pi/pie.h"
#include "ob/obconfig.h"
#include "ob/obiter.h"
#include "tests/ob/obclient.h"
#include "ob/objob.h"
#include "ob/obtape.h"
#include "ob/obalert.h"
#include "ob/obreport.h"
#include "ob/obpath.h"
#include "ob/oblocal.h"
#include "ob/obops.h"
#include "ob/obsession.h"
#include "service/cs/cs.h"
#include "service/cs/csopen.h"
#include "ob/obrpc.h"
#include "platform/text/krfmt.h"
#include "platform/text/krtext.h"

namespace obclient {

// Library texts are UTF-16, while the output is read by line, so each text is converted first and
// then passed through the driver's oneLine.
std::string oneLine(const std::u16string& text) { return krdriver::oneLine(kr::toOs(text)); }

// main fills these in completely before the library objects exist, and the callbacks and seams
// read them later. The three lose fields are the exception: the "lose" step sets them in the
// middle of a run.
struct Options {
    uint32_t refusals = 0;
    int lose = 0;
    uint32_t loseCode = 0;
    std::u16string loseOperation;
    // Set by --user alone: a --password without --user still refuses. --refuse clears it again, so
    // of --user and --refuse the later one on the command line wins.
    bool answer = false;
    std::u16string user, password, domain;
    uint32_t save = 0;
} options;

// Answers by writing into the server's own credentials structure. Result carries the decision, 1
// for answered and 0 for refused, and the prompt may be null, which prints as "none".
void credentialsAsked(uintptr_t, CObServer* server) {
    OBCredentialsInformationStruct* c = server->GetPtrCredentialsInformation();
    line("credentials flags " + std::to_string(c->AuthFlags) + " prompt " +
         (c->pPrompt ? oneLine(c->pPrompt) : std::string("none")));
    if (options.answer) {
        // Each copy is bounded by the size of its destination array, so the limits follow the
        // structure if its fields change.
        kr::u16copy(c->UserName, std::size(c->UserName), options.user);
        kr::u16copy(c->Domain, std::size(c->Domain), options.domain);
        kr::u16copy(c->Password, std::size(c->Password), options.password);
        c->SaveFlags = options.save;
        c->Result = 1;
    } else {
        c->Result = 0;
    }
    // Called on both paths and only after the fields and Result are filled in, so a refusal is
    // reported just as an answer is.
    server->CredentialsGo();
}

// The program's guard around remote calls: it lets every call go and
// counts.
std::atomic<int> befores{0}, afters{0};

// The session opens seen, and the sessions-being-opened entries at each.
std::atomic<int> opens{0};
// Each open appends a space and a count, so three opens with one entry each leave " 1 1 1". The
// "opens" step can therefore put it straight after the word "entries".
std::string entriesSeen;

// Refuses the first --refusals opens as a server refusing the credentials
// does (after asking for them), then opens for real.
KRcsHandle refusingOpen(const char16_t* name) {
    // Counted before the comparison below, so the numbering starts at 1: with --refusals 2, opens
    // 1 and 2 are refused and the third reaches csHandleOpen.
    ++opens;
    // The list is counted before this open is refused or made, so the number shows the entries
    // present while the open is under way.
    entriesSeen += " " + std::to_string(obSessionListCount());
    if (opens <= static_cast<int>(options.refusals)) {
        char16_t user[257] = {}, domain[16] = {};
        uint8_t password[32] = {};
        // The two refusals have different codes: 0x90200E22 when the callback gives no
        // credentials, 0x90200E21 when it does. What was answered is not looked at; an open within
        // the refusal count fails whatever the user typed.
        if (!csCredentialsCallback(name, user, domain, password)) THROW(0x90200E22);
        // The detail number has to be attached before the throw, as nothing after the throw runs.
        gseaAttachNumber(KRgseaKRError, 0x9000083D);
        THROW(0x90200E21);
    }
    return csHandleOpen(name);
}

// Fails the next calls of one operation with a session code, as a server that no
// longer knows the session answers.
std::atomic<int> lost{0};
bool losingCall(__obRpcSlotStruct* slot) {
    // The null test on pOperation must stay ahead of the read of its Name. Calls of other
    // operations pass without using up the count. With "lose 1" the first matching call fails and
    // the second goes out; with "lose 2" a repeat of the failed call fails as well.
    if (lost < options.lose && slot->pOperation && options.loseOperation == slot->pOperation->Name) {
        // Raised before the throw; otherwise the count would never move and every later call of
        // the operation would fail.
        ++lost;
        THROW(options.loseCode);
    }
    return false;
}

// Runs a step's library calls; a failure's line instead of the step's.
bool attempt(const std::string& name, const std::function<void()>& call) {
    // Only the library's two exception types are turned into a line. Anything else passes through,
    // notably the std::logic_error kinds that std::stoul throws for a bad number, which main
    // catches and reports as a bad argument.
    try {
        call();
        return true;
    } catch (const CObLibException& e) {
        line(name + " " + hex(e.GetErrorCode()) + " " + oneLine(e.GetErrorMessage()));
    } catch (const CObKRException& e) {
        line(name + " " + hex(e.GetErrorCode()) + " " + oneLine(e.GetErrorMessage()));
    }
    return false;
}

std::string serverLine(CObServer* s) {
    std::string address;
    {
        // The lock covers just the read of the address; the rest of the line is put together after
        // it is released.
        std::lock_guard lock(s->m_pInfo->lock);
        const uint32_t a = s->m_pInfo->address;
        // The lowest byte is the first part of the address: 0x0100007F prints as 127.0.0.1. Zero
        // means no address and prints as a single "0".
        address = a ? std::to_string(a & 0xFF) + "." + std::to_string(a >> 8 & 0xFF) + "." +
                          std::to_string(a >> 16 & 0xFF) + "." + std::to_string(a >> 24)
                    : "0";
    }
    return "server " + kr::toOs(s->m_DisplayName) + " listed " + std::to_string(s->m_bListed) + " found " +
           std::to_string(s->m_bFound) + " discovered " + std::to_string(s->m_bDiscovered) + " address " + address +
           " host " + (s->m_HostName.empty() ? std::string("-") : kr::toOs(s->m_HostName));
}


// The server the steps work on: the one named first, or the last "use".
CObServer* current = nullptr;

// The number in each entry says how many of the following words main takes as arguments. It must
// cover every a[...] index the step's function uses, since the functions do not check the size
// themselves. The name is what main matches, and the two texts go into the usage.
const Step kSteps[] = {
    {"connect", "", "\"connect 0x00000000\"", 0,
     [](CObServerIterator&, CObServer* s, const auto&) {
         if (attempt("connect", [&] { s->Connect(); })) line("connect " + hex(0));
     }},
    {"disconnect", "", "\"disconnect\"", 0,
     [](CObServerIterator&, CObServer* s, const auto&) {
         s->Disconnect();
         line("disconnect");
     }},
    {"global", "", "\"global version V server S checksum 0|1\"", 0,
     [](CObServerIterator&, CObServer* s, const auto&) {
         attempt("global", [&] {
             // The whole line is built before it is printed, so a failure in any of the three
             // getters leaves only the error line and no half result.
             const std::u16string version = s->GetServerVersionString();
             line("global version " + kr::toOs(version) + " server " + kr::toOs(s->GetHostName()) + " checksum " +
                  std::to_string(s->DoesRpcChecksumMatch()));
         });
     }},
    {"volumes", "", "\"volumes DIGITS\": the type of each drive letter A to Z", 0,
     [](CObServerIterator&, CObServer* s, const auto&) {
         attempt("volumes", [&] {
             uint8_t table[26] = {};
             s->VolumeList(table);
             std::string digits;
             // The remainder keeps one character per drive, so the text always has 26 digits and
             // position 2 is drive C. A type of 10 or more would show only its last digit.
             for (uint8_t t : table) digits += static_cast<char>('0' + t % 10);
             line("volumes " + digits);
         });
     }},
    {"cachefree", "", "\"cachefree MB\"", 0,
     [](CObServerIterator&, CObServer* s, const auto&) {
         attempt("cachefree", [&] { line("cachefree " + std::to_string(s->GetHXCacheFree())); });
     }},
    {"lose", "N CODE OPERATION",
     "the next N calls of OPERATION (its trace name) fail with CODE without being sent: \"lose N\"", 3,
     [](CObServerIterator&, CObServer*, const auto& a) {
         options.lose = std::stoi(a[0]);
         // Base 0 lets the code be given in hex with its prefix, as in 0x90200E2E, or in decimal.
         options.loseCode = static_cast<uint32_t>(std::stoul(a[1], nullptr, 0));
         options.loseOperation = kr::u16(a[2]);
         // Starting from zero gives each "lose" step its full count, even after an earlier one was
         // used up. The seam stays set for the rest of the run and lets calls pass once the count
         // is reached.
         lost = 0;
         obRpcTransportSeamSet(losingCall);
         line("lose " + a[0]);
     }},
    {"setcachefree", "MB", "\"setcachefree 0x00000000\"", 1,
     [](CObServerIterator&, CObServer* s, const auto& a) {
         if (attempt("setcachefree", [&] { s->SetHXCacheFree(static_cast<uint32_t>(std::stoul(a[0]))); }))
             line("setcachefree " + hex(0));
     }},
    {"prefix", "", "\"prefix TEXT\" (\"prefix \" when empty)", 0,
     [](CObServerIterator&, CObServer* s, const auto&) {
         attempt("prefix", [&] { line("prefix " + kr::toOs(s->GetDefaultDriveMappingPrefix())); });
     }},
    {"setprefix", "TEXT", "\"setprefix 0x00000000\"", 1,
     [](CObServerIterator&, CObServer* s, const auto& a) {
         if (attempt("setprefix", [&] { s->SetDefaultDriveMappingPrefix(kr::u16(a[0])); }))
             line("setprefix " + hex(0));
     }},
    {"drstate", "", "\"drstate S\": the disaster-recovery state", 0,
     [](CObServerIterator&, CObServer* s, const auto&) {
         attempt("drstate", [&] {
             KRpmdrDatasetObjectStruct dataset{};
             line("drstate " + std::to_string(s->GetDatasetRecoveryState(&dataset)));
         });
     }},
    {"address", "", "\"address A\": the session's partner address (empty without a session)", 0,
     [](CObServerIterator&, CObServer* s, const auto&) {
         attempt("address", [&] { line("address " + kr::toOs(s->GetIPAddress())); });
     }},
    {"protocol", "N", "\"protocol N V\": the version agreed for protocol N", 1,
     [](CObServerIterator&, CObServer* s, const auto& a) {
         attempt("protocol", [&] {
             line("protocol " + a[0] + " " + std::to_string(s->GetProtocolVersion(std::stoul(a[0]))));
         });
     }},
    {"described", "", "\"described 0|1 connected 0|1\"", 0,
     [](CObServerIterator&, CObServer* s, const auto&) {
         // Both flags are read under one lock, so the line shows a pair that belonged together at
         // one moment.
         std::lock_guard lock(s->m_pInfo->lock);
         line("described " + std::to_string(s->m_pInfo->described) + " connected " +
              std::to_string(s->m_pInfo->connected));
     }},
    {"trace", "on|off", "\"trace on\" or \"trace off\"", 1,
     [](CObServerIterator& it, CObServer*, const auto& a) {
         it.SetRpcTracing(a[0] == "on");
         // Prints what the iterator reports, not the word given. Any argument other than "on"
         // switches tracing off.
         line("trace " + std::string(it.GetRpcTracing() ? "on" : "off"));
     }},
    {"discover", "MS", "\"discover MS N name...\", then a \"server ...\" line each and \"threads N\"", 1,
     [](CObServerIterator& it, CObServer*, const auto& a) {
         if (!attempt("discover", [&] { it.Discover(static_cast<uint32_t>(std::stoul(a[0]))); })) return;
         // Threads may still finish their last query; bounded.
         for (int i = 0; i < 200 && it.GetDiscoverThreadCount() != 0; ++i)
             std::this_thread::sleep_for(std::chrono::milliseconds(50));
         // Collected first because the line gives the number of servers ahead of their names.
         std::vector<CObServer*> servers;
         void* h = it.SVFindOpen(0);
         while (CObServer* s = it.SVFindNext(h)) servers.push_back(s);
         it.SVFindClose(h);
         std::string names;
         for (CObServer* s : servers) names += " " + kr::toOs(s->m_DisplayName);
         line("discover " + a[0] + " " + std::to_string(servers.size()) + names);
         for (CObServer* s : servers) line(serverLine(s));
         // The wait above ends after 200 rounds of 50 ms, about 10 s, so a number other than 0
         // here means that threads were still running then.
         line("threads " + std::to_string(it.GetDiscoverThreadCount()));
     }},
    {"wait", "FILE", "waits (at most 60 s) until FILE exists: \"wait FILE\" or \"wait FILE timeout\"", 1,
     [](CObServerIterator&, CObServer*, const auto& a) {
         bool there = false;
         // The file is looked for before each sleep, so one that is already there costs no delay.
         // 600 rounds of 100 ms make the 60 s limit.
         for (int i = 0; i < 600 && !(there = std::filesystem::exists(a[0])); ++i)
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
         line("wait " + a[0] + (there ? "" : " timeout"));
     }},
    {"mark", "FILE", "makes FILE: \"mark FILE\"", 1,
     [](CObServerIterator&, CObServer*, const auto& a) {
         // The unnamed stream is closed at the end of this statement, so the file is written out
         // before the "mark" line appears.
         std::ofstream(a[0]) << "mark\n";
         line("mark " + a[0]);
     }},
    {"credstore", "KEY USER DOMAIN PASSWORD", "stores console credentials under KEY: \"credstore KEY 0\"", 4,
     [](CObServerIterator&, CObServer*, const auto& a) {
         ObRegKey root, key;
         uint8_t block[32];
         objkPasswordEncipher(kr::u16(a[3]), block);
         // Each later call runs only while error is 0, so the number printed, in decimal, is that
         // of the first call that failed.
         uint32_t error = CObServer::OpenCredentialsRootKey(root);
         if (!error) error = ObRegKeyCreate(root, kr::u16(a[0]), key);
         if (!error) error = CObServer::WriteCredentialsValues(key, kr::u16(a[1]), kr::u16(a[2]), block);
         line("credstore " + a[0] + " " + std::to_string(error));
     }},
    {"stored", "KEY", "\"stored KEY USER DOMAIN\" or \"stored KEY none\"", 1,
     [](CObServerIterator&, CObServer*, const auto& a) {
         ObRegKey root, key;
         std::u16string user, domain;
         uint8_t block[32];
         // The chain stops at the first call that fails, so a key that is absent and one whose
         // values cannot be read both print "none".
         if (CObServer::OpenCredentialsRootKey(root) == 0 && ObRegKeyOpen(root, kr::u16(a[0]), key) &&
             CObServer::ReadCredentialsValues(key, user, domain, block))
             line("stored " + a[0] + " " + kr::toOs(user) + " " + kr::toOs(domain));
         else
             line("stored " + a[0] + " none");
     }},
    {"opens", "", "\"opens N entries E...\": the session opens so far and the list entries at each", 0,
     [](CObServerIterator&, CObServer*, const auto&) {
         line("opens " + std::to_string(opens.load()) + " entries" + entriesSeen + " now " +
              std::to_string(obSessionListCount()));
     }},
    {"redirections", "", "\"redirections MASK\": the alert redirections the server offers", 0,
     [](CObServerIterator&, CObServer* s, const auto&) {
         attempt("redirections", [&] {
             // The calls to objk functions take the raw session handle, so the step connects first
             // to have one in m_Session.
             s->Connect();
             // Preset to all ones, so a call that succeeded without writing the mask would show as
             // 4294967295.
             uint32_t mask = 0xFFFFFFFF;
             __gseaInfo eas;
             obEASInfoInit(eas);
             if (uint32_t code = objkAlertRedirectionGet(s->m_Session, &mask, &eas)) throw CObKRException(code, &eas);
             line("redirections " + std::to_string(mask));
         });
     }},
    {"store", "PATH COUNT",
     "a scan of a folder, COUNT entries a call: \"store handle H entries E\", then \"more handle H entries E\" "
     "until the handle is 0",
     2,
     [](CObServerIterator&, CObServer* s, const auto& a) {
         attempt("store", [&] {
             s->Connect();
             KRsfStorePathStruct path{};
             const std::u16string name = kr::u16(a[0]);
             path.Type = 1;
             kr::u16copy(path.Name, KRsfStorePathWireChars, name);
             // The length counts the terminator too: a name of 5 characters gives 6.
             path.NameLength = path.MaximumLength = static_cast<uint16_t>(name.size() + 1);
             const uint32_t count = static_cast<uint32_t>(std::stoul(a[1]));
             std::vector<uint8_t> buffer(8192);
             // inOrder starts at 7, which is neither 0 nor 1, so a value the call left untouched
             // stands out in the output.
             uint32_t inOrder = 7, bytes = 0, entries = 0, handle = 0;
             __gseaInfo eas;
             obEASInfoInit(eas);
             // The 8192 passed here and in the loop below is the size of buffer; the three must
             // change together.
             if (uint32_t code = objkStoreEnum(s->m_Session, &path, 3, count, 8192, &inOrder, &bytes, &entries,
                                               buffer.data(), &handle, &eas))
                 throw CObKRException(code, &eas);
             // The handle's value differs from run to run, so only "H" or "0" is printed and a
             // test can match fixed text.
             line("store handle " + std::string(handle ? "H" : "0") + " entries " + std::to_string(entries) +
                  " inorder " + std::to_string(inOrder));
             // A handle of 0 ends the scan. Three files with COUNT 2 give "store handle H entries
             // 2" and then "more handle 0 entries 1". The limit of 100 rounds stops a scan whose
             // handle never becomes 0.
             for (int i = 0; i < 100 && handle != 0; ++i) {
                 // The call takes the old handle and writes the new one into handle, so the input
                 // is kept in a copy of its own.
                 const uint32_t given = handle;
                 if (uint32_t code = objkStoreEnumMore(s->m_Session, given, count, 8192, &bytes, &entries,
                                                       buffer.data(), &handle, &eas))
                     throw CObKRException(code, &eas);
                 line("more handle " + std::string(handle ? "H" : "0") + " entries " + std::to_string(entries));
             }
         });
     }},
    {"hooks", "", "\"hooks before N after M\": the guard's calls so far", 0,
     [](CObServerIterator&, CObServer*, const auto&) {
         line("hooks before " + std::to_string(befores.load()) + " after " + std::to_string(afters.load()));
     }},
    {"use", "NAME", "the steps after it work on the known server NAME: \"use NAME\" or \"use NAME unknown\"", 1,
     [](CObServerIterator& it, CObServer*, const auto& a) {
         CObServer* found = nullptr;
         void* h = it.SVFindOpen(0);
         while (CObServer* s = it.SVFindNext(h))
             if (kr::toOs(s->m_DisplayName) == a[0]) found = s;
         it.SVFindClose(h);
         // An unknown name leaves the current server as it was, and the steps that follow go on
         // working on that one.
         if (found) current = found;
         line("use " + a[0] + (found ? "" : " unknown"));
     }},
    {"die", "", "ends the program at once with SIGKILL (nothing after it runs)", 0,
     [](CObServerIterator&, CObServer*, const auto&) { ::raise(SIGKILL); }},
    {"sleep", "MS", "waits", 1,
     [](CObServerIterator&, CObServer*, const auto& a) {
         std::this_thread::sleep_for(std::chrono::milliseconds(std::stoul(a[0])));
     }},
};

// The pointers refer to entries of the two tables, not to copies. main keeps the last match, so a
// name present in both tables would run the one from kRecordSteps.
std::vector<const Step*> allSteps() {
    std::vector<const Step*> all;
    for (const Step& s : kSteps) all.push_back(&s);
    for (const Step& s : kRecordSteps) all.push_back(&s);
    return all;
}

std::string usage() {
    std::string text =
        "usage: obclient SERVER [--user U] [--password P] [--domain D] [--save FLAGS] [--refuse] [--refusals N] "
        "STEP...\n"
        "--refusals N: the first N session opens are refused as a server refuses credentials.\n"

        "A failure prints the step's name, the code and its text: \"NAME 0x... TEXT\".\n\nSteps:\n";
    for (const Step* s : allSteps()) text += std::string("  ") + s->name + " " + s->args + "\n      " + s->says + "\n";
    return text;
}

}  // namespace obclient

using namespace obclient;

int main(int argc, char** argv) {
    if (argc < 2 || std::string(argv[1]) == "--help") {
        std::fputs(usage().c_str(), argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    // Every word is parsed before the library starts, so an unknown step ends the program with 2
    // before any step has run. It also means that an option applies to all steps, wherever it
    // stands among them.
    std::vector<std::pair<const Step*, std::vector<std::string>>> steps;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        // Moves i past the word it returns. A missing word becomes an empty string instead of an
        // error; a step that needs a number then fails on it as a bad argument.
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--user") {
            options.answer = true;
            options.user = kr::u16(value());
        } else if (a == "--password") {
            options.password = kr::u16(value());
        } else if (a == "--domain") {
            options.domain = kr::u16(value());
        } else if (a == "--save" || a == "--refusals") {
            const std::string v = value();
            char* end = nullptr;
            const unsigned long n = std::strtoul(v.c_str(), &end, 10);
            // The empty test is needed because strtoul accepts "" with end at the terminator.
            // "12x" is refused by the character left at end, and "-1" because it wraps to a huge
            // value.
            if (v.empty() || *end != 0 || n > 1000) {
                std::fprintf(stderr, "obclient: %s needs a small number\n", a.c_str());
                return 2;
            }
            (a == "--save" ? options.save : options.refusals) = static_cast<uint32_t>(n);
        } else if (a == "--refuse") {
            options.answer = false;
        } else {
            const Step* step = nullptr;
            for (const Step* s : allSteps())
                if (a == s->name) step = s;
            if (!step) {
                std::fprintf(stderr, "obclient: unknown step %s\n%s", a.c_str(), usage().c_str());
                return 2;
            }
            std::vector<std::string> args;
            // The words are taken as they are, so one that looks like an option or a step name is
            // still an argument here.
            for (int k = 0; k < step->arguments; ++k) args.push_back(value());
            steps.emplace_back(step, args);
        }
    }
    int status = 0;
    {
        // The inner block destroys the guard and then the iterator before "end" is printed, so
        // that line also shows that the library was shut down.
        CObServerIterator it;
        it.SetCredentialsCallback(credentialsAsked, 0);
        CObNetCalls guard;
        // The first callback counts and then returns 1 through the comma operator, which is the
        // answer that lets the call go.
        guard.SetRpcCallbacks([](uintptr_t) { return ++befores, 1; }, [](uintptr_t) { ++afters; }, 0);
        obSessionOpenSeamSet(refusingOpen);
        CObServer* server = nullptr;
        // If the server cannot be listed, attempt prints the reason, no step runs and the exit
        // status is 1; "end" is still printed.
        if (!attempt("server", [&] {
                it.Initialize({kr::u16(argv[1])});
                void* h = it.SVFindOpen(0);
                server = it.SVFindNext(h);
                it.SVFindClose(h);
            })) {
            status = 1;
        } else {
            current = server;
            for (auto& [step, args] : steps) {
                try {
                    // current is read anew for each step, which is how a "use" takes effect from
                    // the next step on.
                    step->run(it, current, args);
                } catch (const std::logic_error&) {
                    // Only a bad argument stops the run and sets status 2. A library failure was
                    // already printed by attempt, so the later steps still run and the status
                    // stays 0; tests must read the lines to see it.
                    line(std::string(step->name) + " bad argument");
                    status = 2;
                    break;
                }
            }
        }
    }
    line("end");
    return status;
}
