// The command processor's internal interfaces, by module:
//   cpms  message printers, operand trace line, prompt, owned strings
//   cpvd  value details, operands, managed memory, variables
//   cpcd  declarations, the command table and the group list
//   cpas  the argument stack
//   cpsl  the lexer and the text scanners
//   cpsg  matching a command's arguments, suitability
//   cpxs  the operand stack, loads, stores and the operator routine
//   cpcc  the expression compiler
//   cpps  the p-code store, the executor and the command runner
//   cpsh  shell records
// Every function here runs on the calling shell's thread and never throws
// unless it says so.
#pragma once

#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cp/cpshell.h"
#include "platform/text/krfmt.h"

// ---- cpms: printers ----

enum cpMessageKind { cpMessageError, cpMessageWarning, cpMessagePlain };

// Writes one formatted line on the shell's screen (screen 0 without a
// shell): errors framed "**text**", warnings ">>text<<". Shows a pending
// EchoErrorText first for errors and warnings. Never throws.
void _cpMessageWrite(__cpHandle shell, cpMessageKind kind, std::u16string_view text);

template <class... A>
void _cpError(__cpHandle shell, std::u16string_view format, const A&... args) {
    try {
        _cpMessageWrite(shell, cpMessageError, kr::format(format, args...));
    } catch (const std::bad_alloc&) {
    }
}
template <class... A>
void _cpWarning(__cpHandle shell, std::u16string_view format, const A&... args) {
    try {
        _cpMessageWrite(shell, cpMessageWarning, kr::format(format, args...));
    } catch (const std::bad_alloc&) {
    }
}
template <class... A>
void _cpMessage(__cpHandle shell, std::u16string_view format, const A&... args) {
    try {
        _cpMessageWrite(shell, cpMessagePlain, kr::format(format, args...));
    } catch (const std::bad_alloc&) {
    }
}

// Text written without a line end or frame (trace columns, listings).
void _cpPrint(__cpHandle shell, std::u16string_view text);

// Every operation of a handler but Execute (what cpCommandDescribe does),
// the help lines going to `print`; null lines are left out.
uintptr_t _cpCommandDescribe(cpOperationEnum operation, const char16_t* syntax,
                             std::span<const char16_t* const> helpShort, std::span<const char16_t* const> helpLong,
                             const std::function<void(const char16_t*)>& print);
// The same for the command processor's own commands and statements: their
// help goes through the shell's printer (_cpPrint), which tests capture.
uintptr_t _cpCommandDescribe(__cpHandle shell, cpOperationEnum operation, const char16_t* syntax,
                             const char16_t* helpShort, std::initializer_list<const char16_t*> helpLong);

// CP_COMMAND for the command processor's own commands.
#define _CP_SHELL_COMMAND(fn, syntax, helpShort, ...) \
    __CP_COMMAND(fn, _cpCommandDescribe(shell, operation, syntax, helpShort, {__VA_ARGS__}))

// Tests: collects every line the printers write on this thread (framed as
// written, without the line end) while a sink is set; null stops.
void _cpMessageCapture(std::vector<std::u16string>* sink);

// The assertion break of an AllowableBreak control.
void _cpAllowableBreak(const char* file, int line);

void _cpPromptPrint(__cpHandle shell);
void _cpOperandPrint(__cpHandle shell, const __cpOperand* operand);
// The type-name printer: "unsigned short *", "struct X", "CHARPZ" ...
std::u16string _cpTypeName(uint32_t typeCode, uint32_t dereferenceType, const char16_t* dereferenceDetail,
                           const __tsxrEntry* entry);
std::u16string _cpDetailTypeName(const __cpValueDetail& detail);

// TRUE when less than cpStackReserve bytes of the calling thread's stack
// are left. Every recursion of the processor (nested expressions, commands
// defined in p-code calling each other, nested blocks) checks it, so that
// deep input is refused instead of overflowing a shell's small stack.
constexpr uintptr_t cpStackReserve = 32 * 1024;
BOOLEAN _cpStackShort();

// Owned strings of the records.
char16_t* _cpStrDup(std::u16string_view text);
void _cpStrFree(char16_t* text);
// Fixed text field copy, cut to the field.
template <std::size_t N>
void _cpFieldSet(char16_t (&field)[N], std::u16string_view text) {
    std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
    for (std::size_t i = 0; i < n; ++i) field[i] = text[i];
    field[n] = 0;
}
// The single-byte upper-casing rule: ASCII letters only.
char16_t _cpUpper(char16_t c);
bool _cpNameEqual(std::u16string_view a, std::u16string_view b);  // case-insensitive (ASCII)

// ---- cpvd: value details and operands ----

void _cpvdDetailInit(__cpValueDetail* detail, __cpDataRepresentation representation);
void _cpvdDetailCopy(__cpValueDetail* to, const __cpValueDetail& from);
void _cpvdDetailRelease(__cpValueDetail* detail);
// Builds a detail from a dictionary head or member record, with one added
// pointer level when asked; reports and returns FALSE when refused.
BOOLEAN _cpvdDetailFromEntry(__cpHandle shell, const __tsxrEntry* entry, BOOLEAN addPointer, __cpValueDetail* detail);
// Sizes by the designed rules (pointers are the build's pointer size).
uint32_t _cpvdTargetSize(const __cpValueDetail& detail);   // size of the base type
uint32_t _cpvdElementSize(const __cpValueDetail& detail);  // step of pointer arithmetic / indexing
BOOLEAN _cpvdDimensions(const char16_t* detail, uint32_t* first, uint32_t* second);
BOOLEAN _cpvdIsPointerLike(const __cpValueDetail& d);   // pointer, array or CHARPZ
BOOLEAN _cpvdIsIntegralLike(const __cpValueDetail& d);  // integral or CHARZ

void _cpOperandInit(__cpOperand* operand, std::u16string_view identifier, __cpOrigin origin,
                    __cpDataRepresentation representation);
void _cpOperandRelease(__cpOperand* operand);
// Frees a scanned type ({text, __cpValueDetail*}) or argument definition
// ({text, __cpsgDefinition*}).
void _cpTextAndPointerFree(__cpTextAndPointer* pair, BOOLEAN isSyntax);
// Copies every field but OUTPUTName; a Text value is duplicated.
void _cpOperandDuplicate(__cpHandle shell, __cpOperand* to, const __cpOperand& from);

// Managed memory: _cpvdMalloc and _cpvdFree are exported (cp.h).
BOOLEAN _cpvdIsManaged(const void* block);
void _cpvdReleaseAll();

// ---- cpvd: variables ----

// The global variable stacks (shared values, shell definitions).
void _cpvdInitialize();
void _cpvdDeinitialize();
// Stores a definition by its scope and returns the stored record, or null
// (reported).
__cpvdData* _cpvdDefine(__cpHandle shell, const __cpvdData& definition);
void _cpvdRedefine(__cpHandle shell, __cpvdData* existing, const __cpValueDetail& detail);
__cpvdData* _cpvdFind(__cpHandle shell, const char16_t* name);
void _cpvdForgetScope(__cpHandle shell, int32_t scope);
// The slot a variable load reads: shared slot, the shell's synchronised
// copy, or the local slot at the current base plus the offset. Null when
// out of range.
__cpOperand* _cpvdSlot(__cpHandle shell, __cpxsLoadType type, int32_t offset);
void _cpvdSlotInit(__cpOperand* slot, std::u16string_view name, int32_t stamp, const __cpValueDetail& detail);
void _cpvdSlotRelease(__cpOperand* slot);
// Local variable stack.
BOOLEAN _cpvdLocalPush(__cpHandle shell, const __cpOperand& slot);
void _cpvdLocalPop(__cpHandle shell);
void _cpvdScopeAdvance(__cpHandle shell);
void _cpvdScopeRetreat(__cpHandle shell);
BOOLEAN _cpvdBasePush(__cpHandle shell);  // FALSE when the stack is full
void _cpvdBasePop(__cpHandle shell);
void _cpvdLocalPopUntil(__cpHandle shell, int32_t position);
void _cpvdLocalInit(__cpHandle shell, const __cppsVariableSpec& spec);

// ---- cpcd: declarations and the command table ----

void _cpsgDefinitionDestroy(__cpsgDefinition* definition);
// Parses an argument definition from `text`, or from the shell's input
// when text is null (what is not consumed is given back).
BOOLEAN _cpcdSyntaxParse(__cpHandle shell, const char16_t* text, BOOLEAN reportErrors, __cpsgDefinition** definition,
                         std::u16string* canonical, int32_t* end);
// Parses a type name from `text` or the shell's input.
BOOLEAN _cpcdTypeParse(__cpHandle shell, BOOLEAN reportErrors, const char16_t* text, __cpValueDetail* detail,
                       std::u16string* display, int32_t* end);
__cpcdData* _cpcdFindExact(std::u16string_view identifier);
__cpcdData* _cpcdFindTyped(__cpHandle shell, std::u16string_view typed);
BOOLEAN _cpcdGroupFind(std::u16string_view group);
void _cpcdForEach(const std::function<void(__cpcdData&)>& visit);
void _cpgdForEach(const std::function<void(const __cpgdData&)>& visit);
// " <%s#EOL>" ... for each element; the empty and missing forms.
void _cpcdDefinitionList(__cpHandle shell, const __cpsgDefinition* definition);
std::u16string _cpcdDefinitionText(const __cpsgDefinition* definition);
// Library shutdown: frees every entry and empties both tables.
void _cpcdTableDestroy();
// Library shutdown: drops the commands defined by scripts (their bodies
// live in the global p-code store). Modules register their commands once
// per process, so their entries stay for a later start of the library.
void _cpcdPCodeCommandsDrop();

// ---- cpas: the argument stack ----

BOOLEAN _cpasCreate(__cpHandle shell, int32_t size);
void _cpasDestroy(__cpHandle shell);
// Takes the operand over (its owned strings belong to the stack).
BOOLEAN _cpasPush(__cpHandle shell, __cpOperand* operand);
void _cpasSectionMark(__cpHandle shell);
void _cpasSectionPush(__cpHandle shell);
void _cpasSectionPop(__cpHandle shell);
void _cpasTRYSave(__cpHandle shell, __cpasTRYState* state);
void _cpasTRYRestore(__cpHandle shell, const __cpasTRYState& state);
void _cpasDump(__cpHandle shell);
// The argument of that name and index in the current section, or null.
__cpOperand* _cpasFind(__cpHandle shell, const char16_t* name, int32_t index);
// __cpasArgLastIndex is exported with the getters (cp.h).

// ---- cpsl: lexer and text scanners ----

// Reads one token from `text` (end receives the index after it), or from
// the shell's input (InputUnextract at its start, InputNext after it).
// tokenText (cpTextLength characters) receives the token's text.
__cpslToken _cpslTokenGet(__cpHandle shell, const char16_t* text, char16_t* tokenText, int32_t* end);
void _cpslGiveBack(__cpHandle shell);
// Text scanners: TRUE with the text in `out` (cpTextLength), FALSE at the
// end of the text.
BOOLEAN _cpslScanRestOfLine(__cpHandle shell, const char16_t* text, char16_t* out, int32_t* end);
BOOLEAN _cpslScanToStatementEnd(__cpHandle shell, const char16_t* text, char16_t* out, int32_t* end);
BOOLEAN _cpslScanNonBlank(__cpHandle shell, const char16_t* text, char16_t* out, int32_t* end);
BOOLEAN _cpslScanCharacter(__cpHandle shell, const char16_t* text, char16_t* out, int32_t* end);
BOOLEAN _cpslScanLiteral(__cpHandle shell, const char16_t* text, const char16_t* literal, char16_t* out, int32_t* end);
// True when only blanks (or a // comment) are left in the shell's line.
BOOLEAN _cpslInputUsedUp(__cpHandle shell);

// Puts `text` in the shell's input for the life of the object, then puts
// the former line and positions back.
class __cpslInputSwap {
public:
    __cpslInputSwap(__cpHandle shell, const char16_t* text);
    ~__cpslInputSwap();
    __cpslInputSwap(const __cpslInputSwap&) = delete;
    __cpslInputSwap& operator=(const __cpslInputSwap&) = delete;
    int32_t consumed() const;

private:
    __cpHandle shell_;
    bool active_;
    std::u16string input_;
    int32_t next_ = 0, unextract_ = 0;
};

// ---- cpsg: argument matching ----

BOOLEAN _cpsgArgumentsMatch(__cpHandle shell, __cpcdData* command);
__cpsgSuitability _cpsgSuitability(const __cpValueDetail& value, const __cpValueDetail& argument);
// The statement compiler behind #STMT elements (set by the statement
// stage); without one a #STMT element fails.
extern BOOLEAN (*_cpsgStatementCompiler)(__cpHandle shell);

// ---- cpxs: operand stack and operators ----

BOOLEAN _cpxsCreate(__cpHandle shell, int32_t size);
void _cpxsDestroy(__cpHandle shell);
BOOLEAN _cpxsPush(__cpHandle shell, __cpOperand* operand);  // takes the operand over
void _cpxsPop(__cpHandle shell);
__cpOperand* _cpxsTop(__cpHandle shell);       // null when the section is empty
__cpOperand* _cpxsBelowTop(__cpHandle shell);  // null when fewer than two
void _cpxsSectionPush(__cpHandle shell);
void _cpxsSectionPop(__cpHandle shell);
void _cpxsSectionClear(__cpHandle shell);
void _cpxsTRYSave(__cpHandle shell, __cpxsTRYState* state);
void _cpxsTRYRestore(__cpHandle shell, const __cpxsTRYState& state);

// The executor's actions (also run once while compiling: running FALSE).
BOOLEAN _cpxsLoad(__cpHandle shell, const __cpxsLoadPCode& load, BOOLEAN running);
BOOLEAN _cpxsOperation(__cpHandle shell, __cpxsOpcode opcode, BOOLEAN running);
void _cpxsTextPush(__cpHandle shell, const char16_t* text, __cpOrigin origin);
void _cpxsTypePointerPush(__cpHandle shell, const __cpTextAndPointer* type, __cpOrigin origin);
void _cpxsTopIsArgument(__cpHandle shell, const __cppsArgumentSpec& spec, BOOLEAN running);
void _cpxsReturnPush(__cpHandle shell, const __cpcdData* command, uintptr_t result, BOOLEAN running);
void _cpxsLoadRelease(__cpxsLoadPCode* load);
std::u16string _cpxsLoadDescribe(const __cpxsLoadPCode* load);
// Value of an operand as the 32-bit integer of its representation, and as
// the pointer-wide value a pointer conversion gives.
uint32_t _cpxsValue32(const __cpOperand& operand);
uintptr_t _cpxsValuePointer(const __cpOperand& operand);

// ---- cpcc: the expression compiler ----

enum __cpccResult { cpccNothing = 0, cpccCompiled = 1, cpccError = 2 };
// Compiles an expression list from `text` or the shell's input and
// appends its p-code to the shell's store.
__cpccResult _cpccExpressionListCompile(__cpHandle shell, const char16_t* text);
// Parses a numeric constant ("0x10", "010", "12U"); FALSE with the
// offending character on a bad trailing character. A constant that fits
// in 32 bits follows the 32-bit rules (a signed decimal saturates at the
// largest signed value); a wider one is an unsigned 64-bit value (an
// address), saturated at the largest.
BOOLEAN _cpccNumber(std::u16string_view text, uint64_t* value, BOOLEAN* isUnsigned, char16_t* bad);

// ---- cpps: p-code store and executor ----

__cppsPCodeHeader* _cppsCreate();
void _cppsDestroy(__cppsPCodeHeader* store);
// Appends one entry; the detail is owned by the store from then on (it is
// freed even when the append fails). Returns the entry written.
__cppsPCodeEntry* _cppsAppend(__cppsPCodeHeader* store, __cppsPCode code, uintptr_t detail);
__cppsPCodeEntry* _cppsFirst(__cppsPCodeHeader* store);
__cppsPCodeEntry* _cppsNext(__cppsPCodeEntry* entry);
__cppsPCodeEntry* _cppsEnd(__cppsPCodeHeader* store);
void _cppsFreeFrom(__cppsPCodeHeader* store, __cppsPCodeEntry* entry);
void _cppsEntryRelease(__cppsPCodeEntry* entry);  // frees what one entry owns
void _cppsMarkSet(__cppsPCodeHeader* store);
void _cppsMarkRollback(__cppsPCodeHeader* store);
void _cppsMarkDrop(__cppsPCodeHeader* store);
// Moves the shell store's entries from `from` (null: its start) to its end
// into the global store; returns where they start there.
__cppsPCodeEntry* _cppsCommandMove(__cppsPCodeHeader* shellStore, __cppsPCodeEntry* from,
                                   __cppsPCodeHeader* globalStore);

void _cppsExecute(__cpHandle shell, BOOLEAN newLocalBase, __cppsPCodeHeader* store, __cppsPCodeEntry* first);
BOOLEAN _cpCommandRun(__cpHandle shell, __cpcdData* command, uintptr_t* result);
uintptr_t _cppsCallback(__piciScreenHandle screen, cpOperationEnum operation, __cpHandle shell);
void _cppsDescribe(__cpHandle shell, __cppsPCodeHeader* store, __cppsPCodeEntry* first, __cppsPCode stop);
std::u16string _cppsEntryDescribe(const __cppsPCodeEntry* entry);

// ---- cpsh: shells ----

// A shell record with its stacks and store (no thread, no screen).
__cpShellData* _cpShellCreate(const char16_t* name, const char16_t* group);
void _cpShellDestroy(__cpShellData* shell);
// The global p-code store (created on first use).
__cppsPCodeHeader* _cpGlobalPCode();
void _cpGlobalPCodeDestroy();

// ---- intrinsic statements ----

// Registers the intrinsic statements (the first start-up stage calls it)
// and installs the statement compiler behind #STMT elements.
void _cpstRegister();
// Compiles one statement, or a braced block of them, from the shell's
// input into its store: the body of IF, WHILE, FOR, TRY, COMMAND ...
BOOLEAN _cpstStatementCompile(__cpHandle shell);

// ---- OUTPUT value dumps ----

// Writes one value in the form its type gives (OUTPUT's Value arguments).
void _cpoutValue(__cpHandle shell, const __cpOperand& value);
// The typed value printer: the records of `type` from the given one until
// its end, over the memory at `base`.
void _cpoutTyped(__cpHandle shell, const char16_t* name, const void* base, const __tsxrEntry* type,
                 std::u16string_view indent);
// The array printer and the byte dump.
void _cpoutArray(__cpHandle shell, const void* address, std::u16string_view indent, uint32_t declarator,
                 uint32_t elementType, const char16_t* detail, const __tsxrEntry* element);
void _cpoutBytes(__cpHandle shell, std::u16string_view indent, const void* address, uint32_t first, uint32_t second,
                 uint32_t elementSize);
