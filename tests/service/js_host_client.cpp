// jshostclient: an administrator's UI session to a target server, making
// and changing the schedules and policies of js_host_test through the
// management program's calls, one line per step:
//
//   jshostclient SERVER STEP...
//     sched on|off                every slot of a new schedule on or off:
//                                 "sched 0x00000000 id N"
//     schedset ID on|off          every slot of schedule ID: "schedset 0x00000000"
//     policy NAME PP SCHED SECS   a policy of pair PP running the test job
//                                 type for SECS seconds: "policy 0x00000000 id N"
//     enable ID 0|1               the policy's disabled flag cleared or set
//     runnow ID                   "runnow 0x00000000"
//
// A failed step prints "STEP 0x... symbol S" and the next one runs.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "base/pi/pilib.h"
#include "platform/text/krtext.h"
#include "service/cs/cs.h"
#include "service/cs/csopen.h"
#include "service/cs/csprocs.h"
#include "service/cs/csproto.h"
#include "service/ec/jc/ecjc.h"
#include "service/ps/ps.h"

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

template <class F>
void step(const std::string& name, F call) {
    std::string done;
    TRY {
        done = call();
    } CATCH {
        void* symbol = gseaInfoFieldIDGet(nullptr, TRUE, KRgseaSymbolName);
        line(name + " " + hex(CATCH_CODE) +
             (symbol ? " symbol " + kr::toOs(static_cast<const char16_t*>(symbol)) : std::string()));
        return;
    } END
    line(name + " 0x00000000" + done);
}

void slotsSet(KRpsSchedStruct& s, const std::string& state) {
    std::fill_n(s.aEnableTimes, 336, uint8_t(state == "on" ? '1' : '0'));
}

int run(int argc, char** argv) {
    // No credentials: the session is the user who runs the program.
    csConsoleBuildSet([](const char16_t*, char16_t*, char16_t*, uint8_t*) -> BOOLEAN { return FALSE; });
    KRcsHandle session = csHandleOpen(kr::u16(argv[1]).c_str());
    auto arg = [&](int& i) -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    auto number = [](const std::string& t) { return static_cast<uint32_t>(std::stoul(t, nullptr, 0)); };
    for (int i = 2; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "sched") {
            const std::string state = arg(i);
            step(name, [&] {
                KRpsSchedStruct s{};
                slotsSet(s, state);
                KRtiSchedCreate_c(session, &s);
                return " id " + std::to_string(s.idSched);
            });
        } else if (name == "schedset") {
            const uint32_t id = number(arg(i));
            const std::string state = arg(i);
            step(name, [&] {
                KRpsSchedStruct s{};
                KRtiSchedLookup_c(session, id, &s);
                slotsSet(s, state);
                KRtiSchedModify_c(session, &s);
                return std::string();
            });
        } else if (name == "policy") {
            const std::u16string policyName = kr::u16(arg(i));
            const uint32_t pp = number(arg(i)), sched = number(arg(i)), secs = number(arg(i));
            step(name, [&] {
                KRpsPolicyStruct p{};
                p.idPP = pp;
                kr::u16copy(p.PolicyName, 260, policyName);
                p.idSched = sched;
                p.JobParams.jobtype = KRecjcTestType;
                p.JobParams.U.test.nSecs = secs;
                KRtiPolicyCreate_c(session, &p, nullptr);
                return " id " + std::to_string(p.idPolicy);
            });
        } else if (name == "enable") {
            const uint32_t id = number(arg(i));
            const bool on = arg(i) == "1";
            step(name, [&] {
                KRpsPolicyStruct p{};
                KRtiPolicyLookup_c(session, id, &p);
                p.Flags = on ? p.Flags & ~psPolicyFlagDisabled : p.Flags | psPolicyFlagDisabled;
                KRtiPolicyModify_c(session, &p);
                return std::string();
            });
        } else if (name == "runnow") {
            const uint32_t id = number(arg(i));
            step(name, [&] {
                KRtiPolicyRunNow_c(session, id);
                return std::string();
            });
        } else {
            line("unknown step " + name);
            return 2;
        }
    }
    csHandleClose(session, FALSE);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: jshostclient SERVER STEP...\n");
        return 2;
    }
    pitProductNameSet(u"jshostclient");
    if (!LIBBaseInit()) return 1;
    int status = 1;
    TRY {
        csInit1();
        status = run(argc, argv);
    } CATCH {
        line("error " + hex(CATCH_CODE));
    } END
    // The session layer's threads end with the process.
    std::fflush(stdout);
    std::_Exit(status);
}
