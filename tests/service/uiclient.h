// What the modes of csuiclient share: one output line per result, codes
// in hex, and a call's failure as its line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "service/cs/cssession.h"

namespace uiclient {

void line(const std::string& text);
std::string hex(uint32_t v);
uint32_t le32(const uint8_t* p);
// " symbol S" when the error being handled names a symbol, else "".
std::string symbolText();

// The display text of the error being handled (the catalog's text filled
// from its fields, its causes after it), as a console shows it.
std::string errorText(uint32_t code);
// The text of the last failure an attempt caught.
extern std::string lastErrorText;

// Runs `call`; the line of its failure ("NAME 0x... symbol S"), or "" when
// it succeeded.
template <class F>
std::string attempt(const std::string& name, F call) {
    std::string failed;
    TRY {
        call();
    } CATCH {
        failed = name + " " + hex(CATCH_CODE) + symbolText();
        lastErrorText = errorText(CATCH_CODE);
    } END
    return failed;
}

// The administration steps of the calls mode (uiclient_admin.cpp): false
// when `step` is none of them. `arg` gives the step's next argument ("" when
// there is none); a failure's line goes into `failed`.
bool adminStep(KRcsHandle session, const std::string& step, const std::function<std::string()>& arg,
               std::string& failed);
// The steps that browse the Holdfast store (uiclient_browse.cpp), the
// same way.
bool browseStep(KRcsHandle session, const std::string& step, const std::function<std::string()>& arg,
                std::string& failed);
// Prints "event TYPE" for every event record of a notification batch.
void eventsPrint(uint32_t length, const void* data);
// What an event record of the browsing steps carries (the instance times
// of event 12), printed.
void browseEventPrint(uint32_t type, const uint8_t* record, uint32_t length);

}  // namespace uiclient
