// Compiling one statement text on a shell outside its statement loop, for
// the tests and the fuzz target (no test framework here: the fuzz target
// links none).
#pragma once

#include <string_view>

#include "base/cp/cpcore.h"

namespace cptest {

// Compiles `text` into the shell's store as the statement loop would and
// calls `withPCode(result)` while the p-code is there; then throws the
// p-code away and puts the stacks back as the loop does.
template <class F>
__cpccResult compileStatement(__cpHandle shell, std::u16string_view text, F withPCode) {
    __cpxsTRYState operands{};
    __cpasTRYState arguments{};
    _cpxsTRYSave(shell, &operands);
    _cpasTRYSave(shell, &arguments);
    shell->ErrorCode = 0;
    _cpFieldSet(shell->Input, text);
    shell->InputNext = shell->InputUnextract = 0;
    __cpccResult result = _cpccExpressionListCompile(shell, nullptr);
    withPCode(result);
    _cppsFreeFrom(shell->PCode, nullptr);
    _cpxsSectionClear(shell);
    _cpxsTRYRestore(shell, operands);
    _cpasTRYRestore(shell, arguments);
    return result;
}

}  // namespace cptest
