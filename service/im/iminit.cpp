// Running the module tables.
//
// Test hooks (environment, read at every table run):
//   KR_SVC_FAIL_ROW=<row>   the start-up of that row throws 0x902C2009
//                           instead of calling its routine;
//   KR_SVC_ROW_TRACE=<file> every routine call appends "init <row>" or
//                           "deinit <row>" to the file, so that tests can
//                           see the silent shutdown after a failed start.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/gs/gsea.h"
#include "base/pi/pici.h"
#include "base/pi/pie.h"
#include "platform/registry/krregistry.h"
#include "platform/text/krtext.h"
#include "service/ec/am/ecam.h"
#include "service/im/im.h"
#include "service/im/imhost.h"

namespace {

constexpr uint32_t kStartupFailed = 0x902C2009;

void trace(const char* what, const char16_t* row) {
    const char* file = std::getenv("KR_SVC_ROW_TRACE");
    if (!file || !*file) return;
    if (FILE* f = std::fopen(file, "a")) {
        std::fprintf(f, "%s %s\n", what, kr::toOs(row).c_str());
        std::fclose(f);
    }
}

bool failHookNames(const char16_t* row) {
    const char* name = std::getenv("KR_SVC_FAIL_ROW");
    return name && *name && kr::toOs(row) == name;
}

}  // namespace

BOOLEAN imInitTableRun(const __imInitEntry* table, uint32_t rows) {
    uint32_t started = 0;
    BOOLEAN ok = TRUE;
    TRY {
        for (uint32_t i = 0; i < rows; ++i) {
            if (table[i].pInitRoutine) {
                piciPrintf(nullptr, u"%s Init\n", table[i].pszName);
                trace("init", table[i].pszName);
                if (failHookNames(table[i].pszName)) THROW(kStartupFailed);
                table[i].pInitRoutine();
            }
            started = i + 1;
        }
    } CATCH {
        ok = FALSE;
        uint32_t code = CATCH_CODE;
        imStartupErrorSet(code);
        std::u16string text = gseaErrorStringGet(code, nullptr);
        imStartupErrorTextSet(text);
        if (imStandaloneGet()) {
            piciPrintf(nullptr, u"Initialization failed; %s\n", text);
        } else {
            gseaAttachNumber(KRgseaKRError, code);
            imStartupErrorSet(kStartupFailed);
            ecamErrorEventLogAlways(kStartupFailed);
        }
    } END
    if (ok) return TRUE;
    // The failing row itself is not shut down; the others go silently.
    for (uint32_t i = started; i-- > 0;) {
        if (!table[i].pDeinitRoutine) continue;
        trace("deinit", table[i].pszName);
        TRY {
            table[i].pDeinitRoutine();
        } CATCH {
        } END
    }
    return FALSE;
}

void imDeinitTableRun(const __imInitEntry* table, uint32_t rows) {
    for (uint32_t i = rows; i-- > 0;) {
        if (!table[i].pDeinitRoutine) continue;
        piciPrintf(nullptr, u"%s deinit\n", table[i].pszName);
        trace("deinit", table[i].pszName);
        TRY {
            table[i].pDeinitRoutine();
        } CATCH {
            gseaErrorStringPrint(u" --> Error thrown", CATCH_CODE, nullptr, nullptr);
        } END
    }
}

void imNormalModeStart() {
    if (!imInitTableRun(imPostRecoveryTable, imPostRecoveryTableSize)) imPanicRestart();
    imCurrentTableSet(imFullTable, imFullTableSize);
    uint32_t mode = imRunModeValueGet() & ~1u;
    imRunModeValueSet(mode);
    kr::reg::Hive(kr::reg::Root::LocalMachine)
        .setValue(imRootKeyNameGet(), u"RunMode", kr::reg::Value::dword(mode), true);
}
