// Fuzz target for the command processor's front end: arbitrary bytes,
// taken as the UTF-8 of a statement text, go through the lexer, the text
// scanners, the type and argument-definition parsers and the expression
// compiler. Nothing is executed: the language reads and writes memory at
// addresses the text names, so running fuzzed p-code would crash by
// design; a crash here is always a fault of the front end.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/cp/cpcore.h"
#include "base/cp/cptest_compile.h"
#include "base/pi/pilib.h"
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"

namespace {

__cpShellData* shell = nullptr;
char root[] = "/tmp/kr-fuzz-XXXXXX";
std::vector<std::u16string> messages;

// Walks the whole text token by token; each call must consume something
// until the end, so the walk is bounded by the text's length.
void lex(const std::u16string& text) {
    char16_t token[cpTextLength];
    int32_t at = 0;
    const auto size = static_cast<int32_t>(text.size());
    for (int32_t steps = 0; steps <= size + 1; ++steps) {
        int32_t end = at;
        __cpslToken kind = _cpslTokenGet(shell, text.c_str() + at, token, &end);
        if (kind == TokenIdentifier) {
            uint32_t value = 0;
            BOOLEAN isUnsigned = FALSE;
            char16_t bad = 0;
            _cpccNumber(token, &value, &isUnsigned, &bad);
        }
        if (end <= 0) break;
        at += end;
        if (at >= size || text[at] == 0) break;
    }
}

void scan(const std::u16string& text) {
    char16_t out[cpTextLength];
    int32_t end = 0;
    _cpslScanRestOfLine(shell, text.c_str(), out, &end);
    _cpslScanToStatementEnd(shell, text.c_str(), out, &end);
    _cpslScanNonBlank(shell, text.c_str(), out, &end);
    _cpslScanCharacter(shell, text.c_str(), out, &end);
    _cpslScanLiteral(shell, text.c_str(), u"=", out, &end);
}

void declarations(const std::u16string& text) {
    __cpValueDetail detail{};
    std::u16string display;
    int32_t end = 0;
    if (_cpcdTypeParse(shell, TRUE, text.c_str(), &detail, &display, &end)) _cpvdDetailRelease(&detail);

    __cpsgDefinition* definition = nullptr;
    std::u16string canonical;
    if (_cpcdSyntaxParse(shell, text.c_str(), TRUE, &definition, &canonical, &end) && definition)
        _cpsgDefinitionDestroy(definition);
}

// Compiles the text as the statement loop would, then throws the p-code
// away and puts the stacks back. String constants live in managed memory
// until the library stops (a variable may keep one); no other shell of
// this process uses managed memory, so it is emptied after every input.
void compile(const std::u16string& text) {
    cptest::compileStatement(shell, text, [](__cpccResult) {});
    _cpvdReleaseAll();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {
const char warmUp[] = "x = (UINT16)\"text\"[1] + sizeof(int) // note";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!mkdtemp(root)) {
        std::perror("cp_fuzz: mkdtemp");
        std::abort();
    }
    setenv("KR_ROOT", root, 1);
    kr::rootSet(root);
    if (LIBBaseInit() != TRUE) {
        std::fprintf(stderr, "cp_fuzz: LIBBaseInit failed\n");
        std::abort();
    }
    shell = _cpShellCreate(u"Fuzz", u"\\");
    if (!shell) std::abort();
    shell->InputSource = InputSourceLaunch;  // never prompts
    // The compiler's messages are expected for most inputs; collecting
    // them keeps the fuzzer's output readable.
    _cpMessageCapture(&messages);
    // libFuzzer ends a bounded run with exit(): the library must stop
    // before the static records its shells use are destroyed. One input
    // first, so that the records the compiler creates on first use exist
    // before the handler and are destroyed after it.
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(warmUp), sizeof warmUp - 1);
    std::atexit([] {
        _cpMessageCapture(nullptr);
        _cpShellDestroy(shell);
        shell = nullptr;
        LIBBaseDeinit();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::u16string text = kr::fromOs(std::string_view(reinterpret_cast<const char*>(data), size));
    messages.clear();
    lex(text);
    scan(text);
    declarations(text);
    compile(text);
    return 0;
}
