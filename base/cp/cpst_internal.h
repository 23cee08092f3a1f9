// Shared by the intrinsic statements: the per-statement compile state and
// small helpers.
#pragma once

#include <string>
#include <vector>

#include "base/cp/cpcore.h"

// What one statement being compiled keeps between its scan callbacks.
// Statements nest (a body holds statements), so the frames form a stack;
// each is pushed when ScanDetect accepts and popped by ScanComplete or
// ScanError, which the compiler always asks after an accepted ScanDetect.
struct __cpstFrame {
    __cpHandle Shell = nullptr;
    cpCallback Handler = nullptr;
    uint32_t Taken = 0;     // sequence numbers taken
    uint32_t First = 0;     // the first of them
    BOOLEAN BreakContinue = FALSE, TRYScan = FALSE, CATCHScan = FALSE, CommandScan = FALSE;
    bool SectionPushed = false, BasePushed = false, ScopeRaised = false, FlagsSaved = false;
    bool Shared = false;
    std::u16string Name, Size, Declaration, TypeText;
    __cpValueDetail Type{};
    bool HasType = false;
    __cppsPCodeEntry* Start = nullptr;
};

__cpstFrame* _cpstFramePush(__cpHandle shell, cpCallback handler);
// The innermost frame of this statement, or null.
__cpstFrame* _cpstFrame(__cpHandle shell, cpCallback handler);
void _cpstFramePop(__cpHandle shell, cpCallback handler);

// Sequence numbers: FALSE (reported) when the executor's table would
// overflow.
BOOLEAN _cpstSequenceTake(__cpHandle shell, __cpstFrame* frame, uint32_t count);
void _cpstSequenceGiveBack(__cpHandle shell, __cpstFrame* frame);

void _cpstEmit(__cpHandle shell, __cppsPCode code, uintptr_t detail = 0);
// The element being scanned (ScanBeforeElement / ScanAfterElement).
const __cpsgData* _cpstElement(__cpHandle shell);
bool _cpstElementIs(__cpHandle shell, const char16_t* name);
bool _cpstIsIdentifier(std::u16string_view name);
// Numbers as the statements read them: decimal, 0x hexadecimal, leading-0
// octal. FALSE when the text is not such a number.
bool _cpstNumber(std::u16string_view text, uint32_t* value);

// The argument of the running command as text ("" when absent).
std::u16string _cpstArgText(__cpHandle shell, const char16_t* name, int32_t index, std::size_t limit);
bool _cpstArgPresent(__cpHandle shell, const char16_t* name, int32_t index);

// Registration of the statement groups (in the designed order).
uintptr_t _cpstArgExist(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t _cpstArgLastIndex(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t _cpstBREAK(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t _cpstCATCH(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t _cpstCG(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t _cpstCONTINUE(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t _cpstCOMMAND(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t _cpstDECLARE(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t _cpstELSE(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t _cpstERROR(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t _cpstEXIT(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t _cpstFOR(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t _cpstHELP(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t _cpstIF(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t _cpstLOAD(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t _cpstLOG(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t _cpstOUTPUT(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t _cpstPAUSE(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t _cpstRETURN(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t _cpstSHELL(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t _cpstTHROW(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t _cpstTRY(__piciScreenHandle, cpOperationEnum, __cpHandle);
uintptr_t _cpstWHILE(__piciScreenHandle, cpOperationEnum, __cpHandle);

// Help lines: each handler answers Syntax, HelpShort and HelpLong through
// this, so the three stay together in one table per statement.
uintptr_t _cpstDescribe(__cpHandle shell, cpOperationEnum operation, const char16_t* declaration,
                        const char16_t* shortHelp, std::initializer_list<const char16_t*> longHelp);
