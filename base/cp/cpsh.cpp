// The process-wide record of the command processor and shell records.
#include <cstring>

#include "base/cp/cpcore.h"

__cpGlobalData __cpGlobal = {
    cpInitStateNone,  // InitState
    nullptr,          // Protection
    nullptr,          // MainShell
    nullptr,          // RegisteredCommands
    nullptr,          // RegisteredGroups
    nullptr,          // VariableList
    nullptr,          // PCode
    0,                // ShellCount
    65535,            // OUTPUTBytes
    TRUE,             // OUTPUTCHARAsText
    200,              // StackSizeOperand
    100,              // StackSizeArgument
    200,              // StackSizeSharedVariables
    200,              // StackSizeShellVariables
    200,              // StackSizeLocalVariables
    1,                // VariableCookie
    nullptr, 0,       // SharedVariableStack, SharedVariableNext
    nullptr, 0,       // ShellVariableStack, ShellVariableNext
    FALSE, FALSE, FALSE, FALSE, FALSE,  // Argument, GenPCode, ExePCode, Operand, Variable traces
    FALSE, FALSE, FALSE, FALSE, FALSE,  // Load, COMMAND, STMT, Return, Throw echoes
    AllowableYes,     // RedefineVariableAllow
    AllowableYes,     // RedefineCommandAllow
    AllowableYes,     // SyntaxTypeToVOIDPAllow
    AllowableNo,      // HideArgumentAllow
    AllowableWarn,    // HideVariableAllow
    AllowableWarn,    // StructCommandAllow
    AllowableWarn,    // StructArgumentAllow
    AllowableWarn,    // PrecisionLossAllow
    AllowableBreak,   // ArgUndefinedAllow
    AllowableBreak,   // ArgTypeAllow
    AllowableWarn,    // ArgPrecisionAllow
};

__cppsPCodeHeader* _cpGlobalPCode() {
    if (!__cpGlobal.PCode) __cpGlobal.PCode = _cppsCreate();
    return __cpGlobal.PCode;
}

void _cpGlobalPCodeDestroy() {
    _cppsDestroy(__cpGlobal.PCode);
    __cpGlobal.PCode = nullptr;
}

namespace {

__cpOperand* emptyStack(int32_t size) {
    auto* stack = new __cpOperand[size > 0 ? size : 1]();
    for (int32_t i = 0; i < size; ++i) stack[i].Origin = OriginStackEmpty;
    return stack;
}

void stackRelease(__cpOperand* stack, int32_t size) {
    if (!stack) return;
    for (int32_t i = 0; i < size; ++i) _cpvdSlotRelease(&stack[i]);
    delete[] stack;
}

}  // namespace

__cpShellData* _cpShellCreate(const char16_t* name, const char16_t* group) {
    __cpShellData* shell = nullptr;
    try {
        shell = new __cpShellData();
        shell->ShellName = _cpStrDup(name ? name : u"");
        _cpFieldSet(shell->Group, group ? group : u"\\");
        shell->IfArgumentPCode = TRUE;
        shell->InputSource = InputSourceKeyboard;
        shell->ArgumentStackMark = -1;
        shell->VariableList = new __cpvdList;
        _cpasCreate(shell, __cpGlobal.StackSizeArgument);
        _cpxsCreate(shell, __cpGlobal.StackSizeOperand);
        shell->ShellVariableStackSize = __cpGlobal.StackSizeShellVariables;
        shell->ShellVariableStack = emptyStack(shell->ShellVariableStackSize);
        shell->LocalVariableStackSize = __cpGlobal.StackSizeLocalVariables;
        shell->LocalVariableStack = emptyStack(shell->LocalVariableStackSize);
        _cpvdBasePush(shell);
        shell->PCode = _cppsCreate();
        return shell;
    } catch (const std::bad_alloc&) {
        _cpShellDestroy(shell);
        return nullptr;
    }
}

void _cpShellDestroy(__cpShellData* shell) {
    if (!shell) return;
    _cpStrFree(shell->ShellName);
    // SourceName is the shell's own copy only outside a run (a run points
    // it at texts of the store and puts it back).
    _cpStrFree(shell->SourceName);
    if (shell->VariableList) {
        for (auto& v : *shell->VariableList) _cpvdDetailRelease(&v.ValueDetail);
        delete shell->VariableList;
    }
    _cpasDestroy(shell);
    _cpxsDestroy(shell);
    _cppsDestroy(shell->PCode);
    stackRelease(shell->ShellVariableStack, shell->ShellVariableStackSize);
    stackRelease(shell->LocalVariableStack, shell->LocalVariableStackSize);
    delete shell;
}
