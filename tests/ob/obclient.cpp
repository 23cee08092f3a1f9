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

namespace {

void line(const std::string& text) {
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

std::string oneLine(std::u16string text) {
    std::string out = kr::toOs(text);
    for (char& c : out)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

struct Options {
    uint32_t refusals = 0;
    int lose = 0;
    uint32_t loseCode = 0;
    std::u16string loseOperation;
    bool answer = false;
    std::u16string user, password, domain;
    uint32_t save = 0;
} options;

void credentialsAsked(uintptr_t, CObServer* server) {
    OBCredentialsInformationStruct* c = server->GetPtrCredentialsInformation();
    line("credentials flags " + std::to_string(c->AuthFlags) + " prompt " +
         (c->pPrompt ? oneLine(c->pPrompt) : std::string("none")));
    if (options.answer) {
        kr::u16copy(c->UserName, std::size(c->UserName), options.user);
        kr::u16copy(c->Domain, std::size(c->Domain), options.domain);
        kr::u16copy(c->Password, std::size(c->Password), options.password);
        c->SaveFlags = options.save;
        c->Result = 1;
    } else {
        c->Result = 0;
    }
    server->CredentialsGo();
}

// The program's guard around remote calls: it lets every call go and
// counts.
std::atomic<int> befores{0}, afters{0};

// The session opens seen, and the sessions-being-opened entries at each.
std::atomic<int> opens{0};
std::string entriesSeen;

// Refuses the first --refusals opens as a server refusing the credentials
// does (after asking for them), then opens for real.
KRcsHandle refusingOpen(const char16_t* name) {
    ++opens;
    entriesSeen += " " + std::to_string(obSessionListCount());
    if (opens <= static_cast<int>(options.refusals)) {
        char16_t user[257] = {}, domain[16] = {};
        uint8_t password[32] = {};
        if (!csCredentialsCallback(name, user, domain, password)) THROW(0x90200E22);
        gseaAttachNumber(KRgseaKRError, 0x9000083D);
        THROW(0x90200E21);
    }
    return csHandleOpen(name);
}

// Fails the next calls of one operation with a session code, as a server that no
// longer knows the session answers.
std::atomic<int> lost{0};
bool losingCall(__obRpcSlotStruct* slot) {
    if (lost < options.lose && slot->pOperation && options.loseOperation == slot->pOperation->Name) {
        ++lost;
        THROW(options.loseCode);
    }
    return false;
}

// Runs a step's library calls; a failure's line instead of the step's.
bool attempt(const std::string& name, const std::function<void()>& call) {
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
        std::lock_guard lock(s->m_pInfo->lock);
        const uint32_t a = s->m_pInfo->address;
        address = a ? std::to_string(a & 0xFF) + "." + std::to_string(a >> 8 & 0xFF) + "." +
                          std::to_string(a >> 16 & 0xFF) + "." + std::to_string(a >> 24)
                    : "0";
    }
    return "server " + kr::toOs(s->m_DisplayName) + " listed " + std::to_string(s->m_bListed) + " found " +
           std::to_string(s->m_bFound) + " discovered " + std::to_string(s->m_bDiscovered) + " address " + address +
           " host " + (s->m_HostName.empty() ? std::string("-") : kr::toOs(s->m_HostName));
}

// The comma-separated parts of a text.
std::vector<std::string> parts(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t comma; (comma = text.find(',', at)) != std::string::npos; at = comma + 1)
        out.push_back(text.substr(at, comma - at));
    out.push_back(text.substr(at));
    return out;
}

std::string policyLine(const CObPolicy& p) {
    return "policy " + std::to_string(p.m_ID) + " name " + kr::toOs(p.m_Name) + " pair " +
           std::to_string(p.m_pPair ? p.m_pPair->m_ID : 0) + " type " + std::to_string(p.m_JobParams.jobtype) +
           " sched " + std::to_string(p.m_SchedID) + " flags " + std::to_string(p.m_Flags) + " priority " +
           std::to_string(p.m_Priority);
}

// Jobs gone that a jobwatch waits for: of the name cancelled last, or any.
std::atomic<int> jobsGone{0};
std::string cancelled;

void jobWatched(uintptr_t, CObServer*, CObJob* job, int reason) {
    if (reason == 1 && (cancelled.empty() || kr::toOs(job->m_Name) == cancelled)) ++jobsGone;
    static const char* const kReasons[] = {"new", "gone", "state"};
    line(std::string("job ") + kReasons[reason < 0 || reason > 2 ? 2 : reason] + " " + kr::toOs(job->m_Name) + " " +
         std::to_string(job->m_State));
}

// The server's cached jobs, refreshed.
std::vector<CObJob> cachedJobs(CObServer* s) {
    std::vector<CObJob> jobs;
    void* h = s->JFindOpen(0);
    for (int i = 0; i < 10000; ++i) {
        CObJob job;
        if (!s->JFindNext(h, job)) break;
        jobs.push_back(job);
    }
    s->JFindClose(h);
    return jobs;
}

std::atomic<int> reportReady{-1};

struct Step {
    const char* name;
    const char* args;
    const char* says;
    int arguments;
    void (*run)(CObServerIterator& it, CObServer* server, const std::vector<std::string>& args);
};

// The server the steps work on: the one named first, or the last "use".
CObServer* current = nullptr;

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
         options.loseCode = static_cast<uint32_t>(std::stoul(a[1], nullptr, 0));
         options.loseOperation = kr::u16(a[2]);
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
         std::lock_guard lock(s->m_pInfo->lock);
         line("described " + std::to_string(s->m_pInfo->described) + " connected " +
              std::to_string(s->m_pInfo->connected));
     }},
    {"trace", "on|off", "\"trace on\" or \"trace off\"", 1,
     [](CObServerIterator& it, CObServer*, const auto& a) {
         it.SetRpcTracing(a[0] == "on");
         line("trace " + std::string(it.GetRpcTracing() ? "on" : "off"));
     }},
    {"discover", "MS", "\"discover MS N name...\", then a \"server ...\" line each and \"threads N\"", 1,
     [](CObServerIterator& it, CObServer*, const auto& a) {
         if (!attempt("discover", [&] { it.Discover(static_cast<uint32_t>(std::stoul(a[0]))); })) return;
         // Threads may still finish their last query; bounded.
         for (int i = 0; i < 200 && it.GetDiscoverThreadCount() != 0; ++i)
             std::this_thread::sleep_for(std::chrono::milliseconds(50));
         std::vector<CObServer*> servers;
         void* h = it.SVFindOpen(0);
         while (CObServer* s = it.SVFindNext(h)) servers.push_back(s);
         it.SVFindClose(h);
         std::string names;
         for (CObServer* s : servers) names += " " + kr::toOs(s->m_DisplayName);
         line("discover " + a[0] + " " + std::to_string(servers.size()) + names);
         for (CObServer* s : servers) line(serverLine(s));
         line("threads " + std::to_string(it.GetDiscoverThreadCount()));
     }},
    {"wait", "FILE", "waits (at most 60 s) until FILE exists: \"wait FILE\" or \"wait FILE timeout\"", 1,
     [](CObServerIterator&, CObServer*, const auto& a) {
         bool there = false;
         for (int i = 0; i < 600 && !(there = std::filesystem::exists(a[0])); ++i)
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
         line("wait " + a[0] + (there ? "" : " timeout"));
     }},
    {"mark", "FILE", "makes FILE: \"mark FILE\"", 1,
     [](CObServerIterator&, CObServer*, const auto& a) {
         std::ofstream(a[0]) << "mark\n";
         line("mark " + a[0]);
     }},
    {"credstore", "KEY USER DOMAIN PASSWORD", "stores console credentials under KEY: \"credstore KEY 0\"", 4,
     [](CObServerIterator&, CObServer*, const auto& a) {
         ObRegKey root, key;
         uint8_t block[32];
         objkPasswordEncipher(kr::u16(a[3]), block);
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
             s->Connect();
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
             path.NameLength = path.MaximumLength = static_cast<uint16_t>(name.size() + 1);
             const uint32_t count = static_cast<uint32_t>(std::stoul(a[1]));
             std::vector<uint8_t> buffer(8192);
             uint32_t inOrder = 7, bytes = 0, entries = 0, handle = 0;
             __gseaInfo eas;
             obEASInfoInit(eas);
             if (uint32_t code = objkStoreEnum(s->m_Session, &path, 3, count, 8192, &inOrder, &bytes, &entries,
                                               buffer.data(), &handle, &eas))
                 throw CObKRException(code, &eas);
             line("store handle " + std::string(handle ? "H" : "0") + " entries " + std::to_string(entries) +
                  " inorder " + std::to_string(inOrder));
             for (int i = 0; i < 100 && handle != 0; ++i) {
                 const uint32_t given = handle;
                 if (uint32_t code = objkStoreEnumMore(s->m_Session, given, count, 8192, &bytes, &entries,
                                                       buffer.data(), &handle, &eas))
                     throw CObKRException(code, &eas);
                 line("more handle " + std::string(handle ? "H" : "0") + " entries " + std::to_string(entries));
             }
         });
     }},
    {"browse", "PATH",
     "the children of folder PATH (\"-\": the server's root): \"browse N\", then \"child NAME KIND SIZE\" each", 1,
     [](CObServerIterator&, CObServer* s, const auto& a) {
         attempt("browse", [&] {
             std::unique_ptr<CObStorePath> parent =
                 a[0] == "-" ? s->GetServerStorePath() : std::make_unique<CObStorePath>(kr::u16(a[0]));
             std::vector<std::unique_ptr<CObStorePath>> children;
             void* h = s->ChildScanOpen(parent.get(), 1, 1);
             CObStorePath* child = nullptr;
             for (int i = 0; i < 100000 && s->ChildScanNext(h, &child); ++i) children.emplace_back(child);
             s->ChildScanClose(h);
             line("browse " + std::to_string(children.size()));
             for (const auto& c : children)
                 line("child " + kr::toOs(c->GetFileName()) + " " + std::to_string(c->GetKind()) + " " +
                      std::to_string(c->GetFileSize()));
         });
     }},
    {"dests", "", "\"dests N NAME...\": the destination servers", 0,
     [](CObServerIterator&, CObServer* s, const auto&) {
         attempt("dests", [&] {
             std::string names;
             int n = 0;
             void* h = s->DSFindOpen();
             for (; n < 1000; ++n) {
                 CObServer* d = s->DSFindNext(h);
                 if (!d) break;
                 names += " " + kr::toOs(d->m_DisplayName);
             }
             s->DSFindClose(h);
             line("dests " + std::to_string(n) + names);
         });
     }},
    {"destadd", "NAME", "\"destadd 0x00000000\"", 1,
     [](CObServerIterator&, CObServer* s, const auto& a) {
         if (attempt("destadd", [&] { s->DSAdd(kr::u16(a[0])); })) line("destadd " + hex(0));
     }},
    {"destremove", "NAME", "\"destremove 0x00000000\"", 1,
     [](CObServerIterator&, CObServer* s, const auto& a) {
         if (attempt("destremove", [&] { s->DSRemove(kr::u16(a[0])); })) line("destremove " + hex(0));
     }},
    {"pairs", "", "\"pairs N\", then \"pair ID state S source NAME\" each", 0,
     [](CObServerIterator&, CObServer* s, const auto&) {
         attempt("pairs", [&] {
             std::vector<CObPlatformPair*> pairs;
             void* h = s->PPFindOpen();
             for (int i = 0; i < 10000; ++i) {
                 CObPlatformPair* p = s->PPFindNext(h);
                 if (!p) break;
                 pairs.push_back(p);
             }
             s->PPFindClose(h);
             line("pairs " + std::to_string(pairs.size()));
             for (CObPlatformPair* p : pairs)
                 line("pair " + std::to_string(p->m_ID) + " state " + std::to_string(p->m_State) + " source " +
                      kr::toOs(p->m_pSource->m_DisplayName));
         });
     }},
    {"ppcreate", "SOURCE VOLUME DESTINATION", "a pair of SOURCE mapping VOLUME: \"ppcreate 0x00000000 id N\"", 3,
     [](CObServerIterator& it, CObServer* s, const auto& a) {
         attempt("ppcreate", [&] {
             CObPlatformPair pair(s, it.NewCServer(kr::u16(a[0]), 0, 0, u""));
             pair.Create({CObDriveMapping(kr::u16(a[1] + ":\\"), kr::u16(a[2]))});
             line("ppcreate " + hex(0) + " id " + std::to_string(pair.m_ID));
         });
     }},
    {"mappings", "PAIR VOLUME DESTINATION",
     "the pair's mapping of VOLUME set: \"mappings 0x00000000 N\" (the mappings stored)", 3,
     [](CObServerIterator&, CObServer* s, const auto& a) {
         attempt("mappings", [&] {
             CObPlatformPair* pair = s->PairOf(static_cast<uint32_t>(std::stoul(a[0])));
             std::vector<CObDriveMapping> mappings;
             try {
                 pair->GetDriveMappings(mappings);
             } catch (const CObKRException& e) {
                 // A pair without mappings answers so.
                 if (e.GetErrorCode() != 0x90231212) throw;
             }
             const CObDriveMapping wanted(kr::u16(a[1] + ":\\"), kr::u16(a[2]));
             std::erase_if(mappings, [&](const CObDriveMapping& m) {
                 return m.GetSourceDriveNumber() == wanted.GetSourceDriveNumber();
             });
             mappings.push_back(wanted);
             pair->SetDriveMappings(mappings);
             pair->GetDriveMappings(mappings);
             line("mappings " + hex(0) + " " + std::to_string(mappings.size()));
         });
     }},
    {"schedcreate", "on|off", "a schedule of every half hour on or off: \"schedcreate 0x00000000 id N\"", 1,
     [](CObServerIterator&, CObServer* s, const auto& a) {
         attempt("schedcreate", [&] {
             CObTimeSchedule sched;
             sched.m_pServer = s;
             std::memset(sched.m_Sched.aEnableTimes, a[0] == "on" ? '1' : '0', 336);
             sched.Create();
             CObTimeSchedule back;
             s->TSLookup(sched.m_Sched.idSched, back);
             line("schedcreate " + hex(0) + " id " + std::to_string(sched.m_Sched.idSched) + " marks " +
                  std::to_string(std::count(back.m_Sched.aEnableTimes, back.m_Sched.aEnableTimes + 336, '1')));
         });
     }},
    {"policycreate", "NAME PAIR SCHEDULE JOBTYPE[:MINUTES] RULE,RULE...",
     "a policy with its rules, created and prioritized in its group: \"policycreate 0x00000000 id N group G flags F\"", 5,
     [](CObServerIterator&, CObServer* s, const auto& a) {
         attempt("policycreate", [&] {
             CObPolicy policy;
             policy.m_pServer = s;
             policy.m_Name = kr::u16(a[0]);
             const uint32_t pair = static_cast<uint32_t>(std::stoul(a[1]));
             if (pair) policy.m_pPair = s->PairOf(pair);
             policy.m_SchedID = static_cast<uint32_t>(std::stoul(a[2]));
             policy.m_JobParams.jobtype = static_cast<uint32_t>(std::stoul(a[3]));
             // JOBTYPE:MINUTES: a scan's interval.
             if (a[3].find(':') != std::string::npos)
                 policy.m_JobParams.U.scanIntRep.interval = static_cast<uint32_t>(std::stoul(a[3].substr(a[3].find(':') + 1)));
             policy.m_JobParams.U.scanRep.common.DestStore = 1;
             CObRuleset rules;
             for (const std::string& r : parts(a[4]))
                 rules.m_Rules.push_back(std::make_unique<CObRule>(kr::u16(r), OB_RULE_SUBDIRECTORIES));
             // Its group: the policies of the same pair, kind and store.
             std::vector<std::unique_ptr<CObPolicy>> known;
             void* h = s->POFindAllOpen();
             for (int i = 0; i < 10000; ++i) {
                 known.push_back(std::make_unique<CObPolicy>());
                 if (!s->POFindNext(h, *known.back())) break;
             }
             s->POFindClose(h);
             known.pop_back();
             std::vector<CObPolicy*> group;
             for (auto& k : known) group.push_back(k.get());
             policy.GetPolicyGroup(group);
             group.push_back(&policy);
             policy.CreateAndPrioritize(&rules, group);
             line("policycreate " + hex(0) + " id " + std::to_string(policy.m_ID) + " group " +
                  std::to_string(group.size()) + " flags " + std::to_string(policy.m_Flags));
         });
     }},
    {"policies", "", "\"policies N\", then a \"policy ID name NAME pair P type T ...\" line each (all policies)", 0,
     [](CObServerIterator&, CObServer* s, const auto&) {
         attempt("policies", [&] {
             std::vector<std::string> lines;
             CObPolicy p;
             void* h = s->POFindAllOpen();
             for (int i = 0; i < 10000 && s->POFindNext(h, p); ++i) lines.push_back(policyLine(p));
             s->POFindClose(h);
             line("policies " + std::to_string(lines.size()));
             for (const std::string& l : lines) line(l);
         });
     }},
    {"rules", "POLICY", "\"rules N PATH...\": the policy's rules in order", 1,
     [](CObServerIterator&, CObServer* s, const auto& a) {
         attempt("rules", [&] {
             CObPolicy p;
             s->POLookup(static_cast<uint32_t>(std::stoul(a[0])), p);
             CObRuleset rules;
             p.GetRuleset(rules);
             std::string paths;
             for (const auto& r : rules.m_Rules) paths += " " + kr::toOs(r->GetPath());
             line("rules " + std::to_string(rules.m_Rules.size()) + paths);
         });
     }},
    {"modifyrules", "POLICY", "the rules sent without reading them first: \"modifyrules 0x00000000\"", 1,
     [](CObServerIterator&, CObServer* s, const auto& a) {
         attempt("modifyrules", [&] {
             CObPolicy p;
             s->POLookup(static_cast<uint32_t>(std::stoul(a[0])), p);
             CObRuleset rules;
             p.ModifyRuleset(&rules);
             line("modifyrules " + hex(0));
         });
     }},
    {"runnow", "POLICY", "\"runnow 0x00000000\"", 1,
     [](CObServerIterator&, CObServer* s, const auto& a) {
         attempt("runnow", [&] {
             CObPolicy p;
             s->POLookup(static_cast<uint32_t>(std::stoul(a[0])), p);
             p.RunNow();
             line("runnow " + hex(0));
         });
     }},
    {"jobs", "", "\"jobs N\", then \"job NAME state S type T\" each (the refreshed cache)", 0,
     [](CObServerIterator&, CObServer* s, const auto&) {
         attempt("jobs", [&] {
             const std::vector<CObJob> jobs = cachedJobs(s);
             line("jobs " + std::to_string(jobs.size()));
             for (const CObJob& j : jobs)
                 line("job " + kr::toOs(j.m_Name) + " state " + std::to_string(j.m_State) + " type " +
                      std::to_string(j.m_JobParams.jobtype));
         });
     }},
    {"history", "", "\"history N\", then \"ended NAME state S\" each (read directly)", 0,
     [](CObServerIterator&, CObServer* s, const auto&) {
         attempt("history", [&] {
             std::vector<CObJob> jobs;
             void* h = s->JFindOpen(1);
             for (int i = 0; i < 10000; ++i) {
                 CObJob job;
                 if (!s->JFindNext(h, job)) break;
                 jobs.push_back(job);
             }
             s->JFindClose(h);
             line("history " + std::to_string(jobs.size()));
             for (const CObJob& j : jobs) line("ended " + kr::toOs(j.m_Name) + " state " + std::to_string(j.m_State));
         });
     }},
    {"watch", "", "the job notifications from now on, with the job list read: \"watch N\"", 0,
     [](CObServerIterator&, CObServer* s, const auto&) {
         attempt("watch", [&] {
             {
                 std::lock_guard lock(s->m_pInfo->lock);
                 s->m_pfnJobNotify = jobWatched;
             }
             line("watch " + std::to_string(cachedJobs(s).size()));
         });
     }},
    {"waitjob", "NAME", "waits (at most 60 s) until the job list holds NAME: \"waitjob NAME state S\" or "
     "\"waitjob NAME none\"",
     1,
     [](CObServerIterator&, CObServer* s, const auto& a) {
         for (int i = 0; i < 600; ++i) {
             {
                 std::lock_guard lock(s->m_pInfo->lock);
                 for (const auto& j : s->m_Jobs)
                     if (kr::toOs(j->m_Name) == a[0]) {
                         line("waitjob " + a[0] + " state " + std::to_string(j->m_State));
                         return;
                     }
             }
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
         }
         line("waitjob " + a[0] + " none");
     }},
    {"jobwatch", "SECONDS",
     "the job notifications (\"job new|state|gone NAME STATE\" each) until a job is gone or SECONDS passed, "
     "then \"jobwatch end\"",
     1,
     [](CObServerIterator&, CObServer* s, const auto& a) {
         attempt("jobwatch", [&] {
             {
                 std::lock_guard lock(s->m_pInfo->lock);
                 s->m_pfnJobNotify = jobWatched;
             }
             cachedJobs(s);
             for (unsigned long i = 0; i < 10 * std::stoul(a[0]) && jobsGone.load() == 0; ++i)
                 std::this_thread::sleep_for(std::chrono::milliseconds(100));
             std::lock_guard lock(s->m_pInfo->lock);
             s->m_pfnJobNotify = nullptr;
             line("jobwatch end");
         });
     }},
    {"cancel", "NAME", "cancels the running job NAME: \"cancel 0x00000000\" or \"cancel NAME none\"", 1,
     [](CObServerIterator&, CObServer* s, const auto& a) {
         attempt("cancel", [&] {
             for (CObJob& j : cachedJobs(s))
                 if (kr::toOs(j.m_Name) == a[0] && j.m_State <= 2) {
                     cancelled = a[0];
                     j.CancelJob();
                     line("cancel " + hex(0));
                     return;
                 }
             line("cancel " + a[0] + " none");
         });
     }},
    {"status", "NAME", "\"status N\": the status records of the job NAME, then \"status CODE\" each", 1,
     [](CObServerIterator&, CObServer* s, const auto& a) {
         attempt("status", [&] {
             for (CObJob& j : cachedJobs(s))
                 if (kr::toOs(j.m_Name) == a[0]) {
                     std::vector<std::string> codes;
                     void* h = j.FindOpenStatus();
                     CObKRStatus st;
                     for (int i = 0; i < 10000 && j.FindNextStatus(h, st); ++i) codes.push_back(hex(st.GetStatusCode()));
                     j.FindCloseStatus(h);
                     line("status " + std::to_string(codes.size()));
                     for (const std::string& c : codes) line("status " + c);
                     return;
                 }
             line("status " + a[0] + " none");
         });
     }},
    {"libraries", "", "\"libraries N slots S\", then \"library ID slots S location [TEXT]\" each", 0,
     [](CObServerIterator&, CObServer* s, const auto&) {
         attempt("libraries", [&] {
             const int n = s->GetNumberOfLibraries();
             line("libraries " + std::to_string(n) + " slots " + std::to_string(s->GetNumberOfSlots()));
             for (int i = 0; i < n; ++i) {
                 CObLibrary* l = s->GetLibraryAt(i);
                 line("library " + std::to_string(l->m_Record.ObjectId) + " slots " +
                      std::to_string(l->m_Record.Slots) + " location [" + kr::toOs(l->m_Location) + "]");
             }
         });
     }},
    {"libopen", "", "\"libopen 0x00000000\"", 0,
     [](CObServerIterator&, CObServer* s, const auto&) {
         if (attempt("libopen", [&] { s->LibrariesOpen(); })) line("libopen " + hex(0));
     }},
    {"libclose", "", "\"libclose 0x00000000\"", 0,
     [](CObServerIterator&, CObServer* s, const auto&) {
         if (attempt("libclose", [&] { s->LibrariesClose(); })) line("libclose " + hex(0));
     }},
    {"tapes", "", "\"tapes N\", then \"tape NUMBER slot S library L\" each", 0,
     [](CObServerIterator&, CObServer* s, const auto&) {
         attempt("tapes", [&] {
             std::vector<std::string> lines;
             void* h = s->TapeFindOpen();
             CObTape t;
             for (int i = 0; i < 10000 && s->TapeFindNext(h, t); ++i)
                 lines.push_back("tape " + std::to_string(t.m_Record.Media.Id) + " slot " +
                                 std::to_string(t.m_Record.HomeSlotNumber) + " library " +
                                 std::to_string(t.m_pLibrary ? t.m_pLibrary->m_Record.ObjectId : 0));
             s->TapeFindClose(h);
             line("tapes " + std::to_string(lines.size()));
             for (const std::string& l : lines) line(l);
         });
     }},
    {"online", "", "the tapes in the first library by home slot: \"online N\", then \"online SLOT NUMBER\" each", 0,
     [](CObServerIterator&, CObServer* s, const auto&) {
         attempt("online", [&] {
             CObLibrary* l = s->GetLibraryAt(0);
             if (!l) return line("online none");
             std::vector<std::string> lines;
             void* h = l->OnlineFindOpen();
             CObTape t;
             for (int i = 0; i < 10000 && l->OnlineFindNext(h, t); ++i)
                 lines.push_back("online " + std::to_string(t.m_Record.HomeSlotNumber) + " " +
                                 std::to_string(t.m_Record.Media.Id));
             l->OnlineFindClose(h);
             line("online " + std::to_string(lines.size()));
             for (const std::string& x : lines) line(x);
         });
     }},
    {"tapesets", "", "\"tapesets N\", then \"tapeset TYPE first F last L\" each", 0,
     [](CObServerIterator&, CObServer* s, const auto&) {
         attempt("tapesets", [&] {
             std::vector<std::string> lines;
             void* h = s->TapeSetFindOpen();
             CObTapeSet t;
             for (int i = 0; i < 10000 && s->TapeSetFindNext(h, t); ++i)
                 lines.push_back("tapeset " + std::to_string(t.m_Record.Bin.Type) + " first " +
                                 std::to_string(t.m_Record.FirstTape) + " last " + std::to_string(t.m_Record.LastTape));
             s->TapeSetFindClose(h);
             line("tapesets " + std::to_string(lines.size()));
             for (const std::string& l : lines) line(l);
         });
     }},
    {"tapeactions", "", "\"tapeactions N status S paused P\", then \"action TYPE tape NUMBER slot S\" each", 0,
     [](CObServerIterator&, CObServer* s, const auto&) {
         attempt("tapeactions", [&] {
             uint32_t status = 0;
             int paused = 0;
             std::vector<std::string> lines;
             void* h = s->TapeActionListOpen(0, &status, &paused);
             CObTapeAction a;
             try {
                 for (int i = 0; i < 10000 && s->TapeActionListNext(h, a); ++i)
                     lines.push_back("action " + std::to_string(a.m_Type) + " tape " +
                                     std::to_string(a.m_Tape.m_Record.Media.Id) + " slot " + std::to_string(a.m_Slot));
             } catch (...) {
                 s->TapeActionListClose(h);
                 throw;
             }
             s->TapeActionListClose(h);
             line("tapeactions " + std::to_string(lines.size()) + " status " + std::to_string(status) + " paused " +
                  std::to_string(paused));
             for (const std::string& l : lines) line(l);
         });
     }},
    {"rotation", "",
     "the rotation settings read, written back changed and read again: \"rotation options O daily D same 0|1\"", 0,
     [](CObServerIterator&, CObServer* s, const auto&) {
         attempt("rotation", [&] {
             CObRotationInfo a, b;
             unsigned long options = 0;
             s->GetRotationInfo(a, b, &options);
             a.m_Info.Daily += 1;
             b.m_Info.Monthly += 2;
             a.m_Info.Month[11].Day = 28;
             options ^= 1;
             s->SetRotationInfo(&a, &b, options);
             CObRotationInfo a2, b2;
             unsigned long options2 = 0;
             s->GetRotationInfo(a2, b2, &options2);
             const bool same = std::memcmp(&a.m_Info, &a2.m_Info, sizeof a.m_Info) == 0 &&
                               std::memcmp(&b.m_Info, &b2.m_Info, sizeof b.m_Info) == 0 && options == options2;
             line("rotation options " + std::to_string(options2) + " daily " + std::to_string(a2.m_Info.Daily) +
                  " same " + std::to_string(same ? 1 : 0));
         });
     }},
    {"report", "",
     "runs a report and waits (at most 120 s) for it: \"report ready S\" (S the success), then \"report text N\" "
     "(the characters read) or \"report timeout\"",
     0,
     [](CObServerIterator&, CObServer* s, const auto&) {
         attempt("report", [&] {
             reportReady = -1;
             s->ReportRun(0, u"", [](uintptr_t, CObServer*, int success) { reportReady = success; }, 0);
             for (int i = 0; i < 1200 && reportReady.load() < 0; ++i)
                 std::this_thread::sleep_for(std::chrono::milliseconds(100));
             if (reportReady.load() < 0) return line("report timeout");
             line("report ready " + std::to_string(reportReady.load()));
             std::u16string text;
             s->ReportRead(text);
             line("report text " + std::to_string(text.size()));
         });
     }},
    {"reportconfig", "", "\"reportconfig minute M recipients N\"", 0,
     [](CObServerIterator&, CObServer* s, const auto&) {
         attempt("reportconfig", [&] {
             CObReportConfig c;
             s->ReportConfigGet(c);
             line("reportconfig minute " + std::to_string(c.m_Parameters.RunMinute) + " recipients " +
                  std::to_string(c.m_Recipients.size()));
         });
     }},
    {"catalog", "", "\"catalog N NAME...\": the servers with a catalog in the Holdfast store", 0,
     [](CObServerIterator&, CObServer* s, const auto&) {
         attempt("catalog", [&] {
             std::vector<CObNormalizedString> names;
             s->GetCatalogServers(names);
             std::string text;
             for (const auto& n : names) text += " " + kr::toOs(n.GetFullString());
             line("catalog " + std::to_string(names.size()) + text);
         });
     }},
    {"registry", "NAME", "\"registry NAME 0|1\": whether the saved registry of NAME can be restored", 1,
     [](CObServerIterator&, CObServer* s, const auto& a) {
         attempt("registry", [&] {
             line("registry " + a[0] + " " + std::to_string(s->IsRegistryAvailableForRestore(kr::u16(a[0]))));
         });
     }},
    {"alerts", "",
     "the alert kinds and their routing: \"alerts N first ID possible MASK\"; the first kind's mail recipients "
     "set to a and bc and saved, then read again: \"alerts saved MASK names a,bc\"",
     0,
     [](CObServerIterator&, CObServer* s, const auto&) {
         attempt("alerts", [&] {
             CObAlertConfiguration* c = s->GetAlertConfiguration();
             const int n = c->GetNumberAlertItems();
             CObAlertItem* first = c->GetAlertItem(0);
             line("alerts " + std::to_string(n) + " first " + std::to_string(first ? first->GetID() : 0) +
                  " possible " + std::to_string(c->GetPossibleRedirections()));
             if (!first) return;
             first->SetRedirections(first->GetRedirections() | OB_ALERT_MAIL);
             first->SetMapiSendNames({u"a", u"bc"});
             c->Save();
             c->Forget();
             std::vector<std::u16string> names;
             c->GetAlertItem(0)->GetMapiSendNames(names);
             std::string joined;
             for (const auto& x : names) joined += (joined.empty() ? "" : ",") + kr::toOs(x);
             line("alerts saved " + std::to_string(c->GetAlertItem(0)->GetRedirections()) + " names " + joined +
                  " changed " + std::to_string(c->IsChanged()));
         });
     }},
    {"alertlist", "", "\"alertlist N\": the alerts the server holds, then \"alert KEY CODE\" each", 0,
     [](CObServerIterator&, CObServer* s, const auto&) {
         attempt("alertlist", [&] {
             std::vector<std::string> lines;
             void* h = s->ALFindOpen();
             CObAlert a;
             for (int i = 0; i < 10000 && s->ALFindNext(h, a); ++i)
                 lines.push_back("alert " + std::to_string(a.m_Key) + " " + hex(a.m_Status.GetStatusCode()));
             s->ALFindClose(h);
             line("alertlist " + std::to_string(lines.size()));
             for (const std::string& l : lines) line(l);
         });
     }},
    {"smtp", "SERVICE", "the SMTP service set and read back: \"smtp SERVICE\"", 1,
     [](CObServerIterator&, CObServer* s, const auto& a) {
         attempt("smtp", [&] {
             KRtiSMTPSettingsStruct settings{};
             s->ReadSMTPSettings(&settings);
             kr::u16copy(settings.ServiceName, 128, kr::u16(a[0]));
             s->WriteSMTPSettings(&settings);
             KRtiSMTPSettingsStruct back{};
             s->ReadSMTPSettings(&back);
             line("smtp " + kr::toOs(std::u16string(back.ServiceName, kr::u16nlen(back.ServiceName, 128))));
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

std::string usage() {
    std::string text =
        "usage: obclient SERVER [--user U] [--password P] [--domain D] [--save FLAGS] [--refuse] [--refusals N] "
        "STEP...\n"
        "--refusals N: the first N session opens are refused as a server refuses credentials.\n"

        "A failure prints the step's name, the code and its text: \"NAME 0x... TEXT\".\n\nSteps:\n";
    for (const Step& s : kSteps) text += std::string("  ") + s.name + " " + s.args + "\n      " + s.says + "\n";
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::string(argv[1]) == "--help") {
        std::fputs(usage().c_str(), argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    std::vector<std::pair<const Step*, std::vector<std::string>>> steps;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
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
            if (v.empty() || *end != 0 || n > 1000) {
                std::fprintf(stderr, "obclient: %s needs a small number\n", a.c_str());
                return 2;
            }
            (a == "--save" ? options.save : options.refusals) = static_cast<uint32_t>(n);
        } else if (a == "--refuse") {
            options.answer = false;
        } else {
            const Step* step = nullptr;
            for (const Step& s : kSteps)
                if (a == s.name) step = &s;
            if (!step) {
                std::fprintf(stderr, "obclient: unknown step %s\n%s", a.c_str(), usage().c_str());
                return 2;
            }
            std::vector<std::string> args;
            for (int k = 0; k < step->arguments; ++k) args.push_back(value());
            steps.emplace_back(step, args);
        }
    }
    int status = 0;
    {
        CObServerIterator it;
        it.SetCredentialsCallback(credentialsAsked, 0);
        CObNetCalls guard;
        guard.SetRpcCallbacks([](uintptr_t) { return ++befores, 1; }, [](uintptr_t) { ++afters; }, 0);
        obSessionOpenSeamSet(refusingOpen);
        CObServer* server = nullptr;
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
                    step->run(it, current, args);
                } catch (const std::logic_error&) {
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
