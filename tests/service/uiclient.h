// What the modes of csuiclient share: one output line per result, codes
// in hex with the catalog's text after the line's fields, a call's failure
// as its line, and the tables of modes and steps that the program
// dispatches on and --help prints.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "service/cs/cssession.h"
#include "tests/support/driverout.h"

namespace uiclient {

using krdriver::hex;
using krdriver::line;
uint32_t le32(const uint8_t* p);
// The UTF-16 texts one after the other from `at` to `end`, as UTF-8.
std::vector<std::string> texts(const uint8_t* at, const uint8_t* end);
// A list of names as the server keeps them (each ended by a zero, then a
// zero) in the first `bytes` of `buffer`: joined by ";", "-" for none.
std::string nameList(const std::vector<uint8_t>& buffer, uint32_t bytes);
// " symbol S" when the error being handled names a symbol, else "".
std::string symbolText();
// The catalog's text of `code` on one line, its fields filled from `info`
// (null: the error being handled).
std::string codeText(uint32_t code, const __gseaInfo* info = nullptr);
// A time as its number and its local ISO date ("T 2026-12-17T22:19:10"),
// or "0 none".
std::string timeText(int64_t t);
// The names of a job's state and kind beside their numbers.
std::string jobStateText(uint32_t state);
std::string jobTypeText(uint32_t type);

// Runs `call`; the line of its failure ("NAME 0x... symbol S TEXT"), or ""
// when it succeeded.
template <class F>
std::string attempt(const std::string& name, F call) {
    std::string failed;
    TRY {
        call();
    } CATCH {
        failed = name + " " + hex(CATCH_CODE) + symbolText() + " " + codeText(CATCH_CODE);
    } END
    return failed;
}

// A step of the calls mode. `arg` gives the step's next argument ("" when
// there is none); a failure's line goes into `failed`. `step` is the name
// the step was called by (one function may serve several names).
using Arg = std::function<std::string()>;
struct Step {
    const char* name;
    const char* args;  // as --help shows them
    const char* says;  // what it does and prints
    void (*run)(KRcsHandle session, const std::string& step, const Arg& arg, std::string& failed);
};
// The session's own steps (uiclient.cpp), the administration steps
// (uiclient_admin.cpp) and those that browse the Holdfast store
// (uiclient_browse.cpp).
std::span<const Step> sessionSteps();
std::span<const Step> adminSteps();
std::span<const Step> browseSteps();
// The alert routing and mail sender steps (uiclient_alerts.cpp).
std::span<const Step> alertSteps();
// A server's own settings (uiclient_server.cpp), listed among the alert
// steps.
void serverJanitor(KRcsHandle s, const std::string& step, const Arg& arg, std::string& failed);
void serverExclusions(KRcsHandle s, const std::string& step, const Arg& arg, std::string& failed);
void serverPrefix(KRcsHandle s, const std::string& step, const Arg& arg, std::string& failed);
void serverReportConfig(KRcsHandle s, const std::string& step, const Arg& arg, std::string& failed);

// A mode: csuiclient MODE ARGS.
struct Mode {
    const char* name;
    const char* args;
    const char* says;
    bool layer;  // runs in the session layer (started before the mode)
    int (*run)(int argc, char** argv);
};
std::span<const Mode> modes();
// What --help prints: every mode and every step with its arguments.
std::string usage();
// The program: the mode named by argv[1], or the usage.
int run(int argc, char** argv);

// Prints "event TYPE" for every event record of a notification batch.
void eventsPrint(uint32_t length, const void* data);
// What an event record of the browsing steps carries (the instance times
// of event 12), printed.
void browseEventPrint(uint32_t type, const uint8_t* record, uint32_t length);

}  // namespace uiclient
