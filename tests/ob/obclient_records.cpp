// obclient's steps over the server's records: browses, destinations,
// pairs, policies, jobs, tapes, reports, catalogs and alerts.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ob/obalert.h"
#include "ob/obconfig.h"
#include "ob/obiter.h"
#include "ob/objob.h"
#include "ob/obpath.h"
#include "ob/obreport.h"
#include "ob/obtape.h"
#include "platform/text/krtext.h"
#include "tests/ob/obclient.h"

namespace obclient {

namespace {

// The comma-separated parts of a text.
std::vector<std::string> parts(const std::string& text) {
    // Empty parts are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty part,
    // so the result holds at least one entry.
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t comma; (comma = text.find(',', at)) != std::string::npos; at = comma + 1)
        out.push_back(text.substr(at, comma - at));
    out.push_back(text.substr(at));
    return out;
}

// Pair 0 in the line stands for a policy whose m_pPair is null.
std::string policyLine(const CObPolicy& p) {
    return "policy " + std::to_string(p.m_ID) + " name " + kr::toOs(p.m_Name) + " pair " +
           std::to_string(p.m_pPair ? p.m_pPair->m_ID : 0) + " type " + std::to_string(p.m_JobParams.jobtype) +
           " sched " + std::to_string(p.m_SchedID) + " flags " + std::to_string(p.m_Flags) + " priority " +
           std::to_string(p.m_Priority);
}

// Jobs gone that a jobwatch waits for: of the name cancelled last, or any.
std::atomic<int> jobsGone{0};
// Empty until the cancel step sets it, and while it is empty the end of any job counts in
// jobsGone.
std::string cancelled;

// Installed as the server's job notification by watch and jobwatch. Reason 0 prints "new", 1
// prints "gone", and 2 or anything outside the table prints "state", so a reason of 7 reads entry
// 2 and never runs past the array.
void jobWatched(uintptr_t, CObServer*, CObJob* job, int reason) {
    // The count carries over from one step to the next: a job that goes after watch but before
    // jobwatch is already counted, and jobwatch then ends its wait at once.
    if (reason == 1 && (cancelled.empty() || kr::toOs(job->m_Name) == cancelled)) ++jobsGone;
    static const char* const kReasons[] = {"new", "gone", "state"};
    line(std::string("job ") + kReasons[reason < 0 || reason > 2 ? 2 : reason] + " " + kr::toOs(job->m_Name) + " " +
         std::to_string(job->m_State));
}

// The server's cached jobs, refreshed.
std::vector<CObJob> cachedJobs(CObServer* s) {
    // Shared by jobs, watch, jobwatch, cancel and status. The jobs are returned as copies, so
    // callers can use them after the search handle is closed.
    std::vector<CObJob> jobs;
    void* h = s->JFindOpen(0);
    // The cap keeps a step finite even if the search never reports its end; the other searches in
    // the table have such a cap too.
    for (int i = 0; i < 10000; ++i) {
        // A new object for each record, so that nothing from the previous job can remain in the
        // next one.
        CObJob job;
        if (!s->JFindNext(h, job)) break;
        jobs.push_back(job);
    }
    s->JFindClose(h);
    return jobs;
}

// -1 means that no result has come yet; the report's callback stores its success value here. It is
// atomic because the report step polls it while the callback may run on another thread.
std::atomic<int> reportReady{-1};

}  // namespace

// The lambdas capture nothing, which is what lets them convert to the plain function pointer in
// Step; a capture would break that. They index their arguments without a check, so the number in
// each row must cover the highest index used: policycreate says 5 and reads up to a[4].
const std::vector<Step> kRecordSteps = {
    {"browse", "PATH",
     "the children of folder PATH (\"-\": the server's root): \"browse N\", then \"child NAME KIND SIZE\" each", 1,
     [](CObServerIterator&, CObServer* s, const auto& a) {
         // Most steps work inside attempt, so an exception from the library becomes a failure
         // line. Records are gathered first and printed afterwards, which puts the count ahead of
         // the list and keeps a failed scan from leaving half a list in the output.
         attempt("browse", [&] {
             std::unique_ptr<CObStorePath> parent =
                 a[0] == "-" ? s->GetServerStorePath() : std::make_unique<CObStorePath>(kr::u16(a[0]));
             std::vector<std::unique_ptr<CObStorePath>> children;
             // The scan gets only a raw pointer to the parent, so the unique_ptr above has to live
             // until the scan is closed.
             void* h = s->ChildScanOpen(parent.get(), 1, 1);
             CObStorePath* child = nullptr;
             // Each child handed out is owned by the vector from here on. The limit is tested
             // before ChildScanNext, so no child is fetched that would then have no owner.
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
             // The break comes before the increment, so n ends as the number of servers found:
             // with two servers the third call returns null while n is 2.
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
         // The success line is printed only when attempt returns true; otherwise attempt has
         // already written the failure line. The library reports errors by throwing, so the code
         // printed here is always zero.
         if (attempt("destadd", [&] { s->DSAdd(kr::u16(a[0])); })) line("destadd " + hex(0));
     }},
    {"destremove", "NAME", "\"destremove 0x00000000\"", 1,
     [](CObServerIterator&, CObServer* s, const auto& a) {
         if (attempt("destremove", [&] { s->DSRemove(kr::u16(a[0])); })) line("destremove " + hex(0));
     }},
    {"pairs", "", "\"pairs N\", then \"pair ID state S source NAME\" each", 0,
     [](CObServerIterator&, CObServer* s, const auto&) {
         attempt("pairs", [&] {
             // These pointers are not freed here and are read after PPFindClose, so the step
             // depends on the pairs outliving the search.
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
             // The volume is given as a bare letter: "D" becomes "D:\". The ID is read from the
             // pair only after Create.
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
             // The current mappings are read first because the whole list is sent back below;
             // starting from an empty list would leave the pair's other volumes out of it.
             try {
                 pair->GetDriveMappings(mappings);
             } catch (const CObKRException& e) {
                 // A pair without mappings answers so.
                 if (e.GetErrorCode() != 0x90231212) throw;
             }
             const CObDriveMapping wanted(kr::u16(a[1] + ":\\"), kr::u16(a[2]));
             // An earlier mapping of the same drive is dropped before the new one is added, so a
             // drive appears once. With C and D mapped, setting D sends two mappings, while
             // setting E sends three.
             std::erase_if(mappings, [&](const CObDriveMapping& m) {
                 return m.GetSourceDriveNumber() == wanted.GetSourceDriveNumber();
             });
             mappings.push_back(wanted);
             pair->SetDriveMappings(mappings);
             // Read again through the pair, so that the printed count is not merely the size of
             // the list that was sent.
             pair->GetDriveMappings(mappings);
             line("mappings " + hex(0) + " " + std::to_string(mappings.size()));
         });
     }},
    {"schedcreate", "on|off", "a schedule of every half hour on or off: \"schedcreate 0x00000000 id N\"", 1,
     [](CObServerIterator&, CObServer* s, const auto& a) {
         attempt("schedcreate", [&] {
             CObTimeSchedule sched;
             sched.m_pServer = s;
             // One mark for each half hour of a week: 7 days of 48 marks make 336. The marks are
             // the characters '1' and '0', not the numbers, and any argument other than "on" gives
             // an empty schedule.
             std::memset(sched.m_Sched.aEnableTimes, a[0] == "on" ? '1' : '0', 336);
             sched.Create();
             // The marks are counted in a second object filled by the lookup, so the figure shows
             // what was stored: 336 for on and 0 for off. The lookup needs the ID that is in sched
             // after Create.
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
             // The pair, job type and store must be set before GetPolicyGroup, because the group
             // is chosen by comparing the other policies with this one.
             CObPolicy policy;
             policy.m_pServer = s;
             policy.m_Name = kr::u16(a[0]);
             const uint32_t pair = static_cast<uint32_t>(std::stoul(a[1]));
             // Pair 0 means a policy without a pair, and m_pPair is then left as constructed.
             if (pair) policy.m_pPair = s->PairOf(pair);
             policy.m_SchedID = static_cast<uint32_t>(std::stoul(a[2]));
             // std::stoul stops at the first character that is not a digit, so "3:15" gives job
             // type 3 here and the part after the colon gives the interval 15 below.
             policy.m_JobParams.jobtype = static_cast<uint32_t>(std::stoul(a[3]));
             // JOBTYPE:MINUTES: a scan's interval.
             if (a[3].find(':') != std::string::npos)
                 policy.m_JobParams.U.scanIntRep.interval = static_cast<uint32_t>(std::stoul(a[3].substr(a[3].find(':') + 1)));
             policy.m_JobParams.U.scanRep.common.DestStore = 1;
             // The rules keep the order of the argument, which is the order that the rules step
             // prints.
             CObRuleset rules;
             for (const std::string& r : parts(a[4]))
                 rules.m_Rules.push_back(std::make_unique<CObRule>(kr::u16(r), OB_RULE_SUBDIRECTORIES));
             // Its group: the policies of the same pair, kind and store.
             std::vector<std::unique_ptr<CObPolicy>> known;
             // Each pass adds an empty policy and lets the search fill it. The pass that finds
             // nothing leaves one unused entry, which pop_back removes: two policies mean three
             // entries, then two.
             void* h = s->POFindAllOpen();
             for (int i = 0; i < 10000; ++i) {
                 known.push_back(std::make_unique<CObPolicy>());
                 if (!s->POFindNext(h, *known.back())) break;
             }
             s->POFindClose(h);
             known.pop_back();
             // The group holds raw pointers into known, so known must stay alive and unchanged
             // until CreateAndPrioritize has returned.
             std::vector<CObPolicy*> group;
             for (auto& k : known) group.push_back(k.get());
             // Cuts the list down in place to the policies that belong with the new one. The new
             // policy is added afterwards, at the end, and is counted in the printed size: two
             // matching policies print group 3.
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
             // The same object is filled again for each record, so each policy is turned into text
             // before the next call overwrites it.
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
             // GetRuleset is left out on purpose, unlike in the rules step: the set passed on is
             // empty and the policy has not loaded its rules. If the library refuses this, attempt
             // prints the refusal as the step's line.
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
             // The argument 1 asks for a direct read, where cachedJobs passes 0 for the refreshed
             // cache.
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
                 // The inner scope releases the lock before cachedJobs runs. Holding it across
                 // library calls could deadlock if they take the same lock.
                 std::lock_guard lock(s->m_pInfo->lock);
                 // The notification stays installed when the step ends, so jobs are reported and
                 // counted during the steps that follow, until jobwatch removes it.
                 s->m_pfnJobNotify = jobWatched;
             }
             line("watch " + std::to_string(cachedJobs(s).size()));
         });
     }},
    {"waitjob", "NAME", "waits (at most 60 s) until the job list holds NAME: \"waitjob NAME state S\" or "
     "\"waitjob NAME none\"",
     1,
     [](CObServerIterator&, CObServer* s, const auto& a) {
         // 600 passes of 100 ms make the 60 seconds. This step only looks at m_Jobs and does not
         // refresh it, so something else, such as the notifications begun by watch, has to bring
         // the job in.
         for (int i = 0; i < 600; ++i) {
             {
                 // Taken anew on each pass and released before the sleep, so that other threads
                 // can change the list in between.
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
             // Called for the refresh alone; the returned jobs are not needed.
             cachedJobs(s);
             // Ten passes a second: SECONDS of 5 gives at most 50 passes. A count that is already
             // above zero skips the wait altogether.
             for (unsigned long i = 0; i < 10 * std::stoul(a[0]) && jobsGone.load() == 0; ++i)
                 std::this_thread::sleep_for(std::chrono::milliseconds(100));
             // The notification is removed under the same lock that guarded setting it.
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
                     // Set before CancelJob, so that a "gone" notification arriving while the call
                     // is still under way is already matched against this name.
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
             // The count is taken once and bounds the indexes passed to GetLibraryAt, which run
             // from 0 to n - 1.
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
             // The tape object is reused, so its line is built at once. A tape without a library
             // prints library 0.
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
             // "online none" means there is no first library; a library without tapes prints
             // "online 0".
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
             // Status and paused are filled by the open call, not by the entries, so they are
             // known even when the list is empty.
             void* h = s->TapeActionListOpen(0, &status, &paused);
             CObTapeAction a;
             // Reading an entry may throw, so the handle is closed here before the exception goes
             // on to attempt. Without the rethrow a failure would look like a short list.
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
             // The changes are relative to what was read, so the values sent differ from the
             // stored ones on every run: Daily 7 is written as 8, and the next run writes 9. The
             // changed settings stay on the server.
             a.m_Info.Daily += 1;
             b.m_Info.Monthly += 2;
             a.m_Info.Month[11].Day = 28;
             // Flips the lowest bit and keeps the others: 3 becomes 2, and a second run makes it 3
             // again.
             options ^= 1;
             s->SetRotationInfo(&a, &b, options);
             CObRotationInfo a2, b2;
             unsigned long options2 = 0;
             s->GetRotationInfo(a2, b2, &options2);
             // Compares whole records byte by byte, so a single field lost or altered on the way
             // gives "same 0", even one this step did not change.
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
             // Reset before the report is started. Doing it afterwards could wipe out the result
             // of a report that finishes quickly, and not doing it would take the previous
             // report's result for this one.
             reportReady = -1;
             // The callback writes to a variable of the file rather than of the step, so one that
             // comes after the timeout still has a valid place to write.
             s->ReportRun(0, u"", [](uintptr_t, CObServer*, int success) { reportReady = success; }, 0);
             // 1200 passes of 100 ms make the 120 seconds. Any value of zero or more ends the
             // wait, so a failed report with success 0 is not taken for a timeout.
             for (int i = 0; i < 1200 && reportReady.load() < 0; ++i)
                 std::this_thread::sleep_for(std::chrono::milliseconds(100));
             if (reportReady.load() < 0) return line("report timeout");
             line("report ready " + std::to_string(reportReady.load()));
             std::u16string text;
             s->ReportRead(text);
             // The size counts UTF-16 units, so a character outside the basic plane counts as two.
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
             // Mail is added to the routes the item already has; assigning the bit alone would
             // switch the others off.
             first->SetRedirections(first->GetRedirections() | OB_ALERT_MAIL);
             first->SetMapiSendNames({u"a", u"bc"});
             c->Save();
             // Drops what is held in memory, so the values below come from a new read and prove
             // the save. The item is fetched again after this, and the pointer in first is no
             // longer used.
             c->Forget();
             std::vector<std::u16string> names;
             c->GetAlertItem(0)->GetMapiSendNames(names);
             std::string joined;
             // The comma goes before each name but the first: "a", then ",bc", gives "a,bc".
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
             // Read first so that only the service name changes and the other settings are written
             // back as they were.
             s->ReadSMTPSettings(&settings);
             kr::u16copy(settings.ServiceName, 128, kr::u16(a[0]));
             s->WriteSMTPSettings(&settings);
             KRtiSMTPSettingsStruct back{};
             s->ReadSMTPSettings(&back);
             // The length is limited to the 128 units of the field, so a name that fills it
             // without a terminator is not read past its end.
             line("smtp " + kr::toOs(std::u16string(back.ServiceName, kr::u16nlen(back.ServiceName, 128))));
         });
     }},
};

}  // namespace obclient
