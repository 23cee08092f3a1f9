// The command processor's records: values and operands, command
// declarations, variables, tokens and input, and p-code.
//
// The records keep their designed layouts (fixed text fields, owned
// strings as pointers) so that scripts can examine them through the type
// dictionary. Values are pointer-wide: an integral value is kept as its
// 32 bits (zero-extended; arithmetic stays 32-bit), a pointer, a string
// pointer or a block address as the whole pointer. A numeric constant too
// wide for 32 bits is an address: a VOIDP value.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/cp/cp.h"
#include "base/cp/tsxr.h"

// Sizes of the fixed text fields, in characters with the terminator.
constexpr int cpOperandNameLength = 86;      // __cpOperand Identifier, OUTPUTName
constexpr int cpCommandNameLength = 43;      // __cpcdData CommandName
constexpr int cpNameComponentLength = 33;    // __cpcdData NameComponent
constexpr int cpGroupComponentLength = 10;   // __cpcdData GroupComponent, __cpgdData, shell Group
constexpr int cpArgNameLength = 33;          // __cpsgData ArgName
constexpr int cpTextLength = 512;            // __cpsgData Text, the shell's lines
constexpr int cpVariableNameLength = 33;     // __cpvdData Name
constexpr int cpPCodeAreaSlots = 100;        // entries of one p-code area, the link included
constexpr int cpSequenceTableSize = 40;      // sequence numbers of one executor run
constexpr int cpLoadDepthLimit = 5;          // nested LOAD levels

// What a control does when the check it governs fails.
enum __cpAllowable : int32_t {
    AllowableYes = 0,    // accept silently
    AllowableNo = 1,     // error, refuse
    AllowableWarn = 2,   // warning, accept
    AllowableBreak = 3,  // error, refuse, assertion break
};

// ---- values ----

enum __cpDataRepresentation : int32_t {
    RepresentationVoid = 0,
    RepresentationPoly = 1,    // argument without declared type: takes any value
    RepresentationText = 2,    // owned wide string scanned from the input
    RepresentationCHARZ = 3,
    RepresentationCHARPZ = 4,
    RepresentationIntegral = 5,
    RepresentationPointer = 6,
    RepresentationArray = 7,
    RepresentationStruct = 8,
    RepresentationUnion = 9,
    RepresentationEOI = 10,
};

// The type of a value. DereferenceDetail is owned: copy with
// _cpvdDetailCopy, free with _cpvdDetailRelease.
struct __cpValueDetail {
    __cpDataRepresentation Representation;
    BOOLEAN IsSigned;
    const __tsxrEntry* TSEntry;      // the dictionary type it was built from; null for computed values
    const __tsxrEntry* TargetEntry;  // the base type (pointed-to or element type for pointers and arrays)
    uint32_t DereferenceType;        // declarator code
    char16_t* DereferenceDetail;     // array dimensions, or null
};

enum __cpOrigin : int32_t {
    OriginStackBase = 0,
    OriginStackMark = 1,
    OriginStackEmpty = 2,
    OriginDefault = 3,
    OriginCommand = 4,
    OriginComputed = 5,
    OriginOffset = 6,
    OriginElement = 7,
    OriginVariable = 8,
    OriginArgument = 9,
    OriginErrorCode = 10,
    OriginScan = 11,
    OriginScanEOL = 12,
    OriginScanNBS = 13,
    OriginScanSTMT = 14,
    OriginScanSYNTAX = 15,
    OriginScanTEXT = 16,
    OriginScanTOKEN = 17,
    OriginScanTYPE = 18,
    OriginScanVALUE = 19,
    OriginScanError = 20,
};

// One entry of an operand stack, of the argument stack and of the variable
// stacks. A Text value (Value holds a char16_t*) and the detail's text are
// owned by the operand: release with _cpOperandRelease.
struct __cpOperand {
    char16_t Identifier[cpOperandNameLength];
    char16_t OUTPUTName[cpOperandNameLength];  // former identifier once the operand became an argument
    int32_t Index;          // argument repeat index; markers: see the stacks
    __cpOrigin Origin;
    void* Address;          // variable: its slot; element: its memory address
    uint32_t DataType;      // type code for loads and stores through Address
    uint32_t DereferenceType;
    uint32_t DataSize;
    __cpValueDetail ValueDetail;
    uintptr_t Value;        // integral (low 32 bits), pointer, string pointer or block address
};

// A scanned type (display text and value detail) or argument definition
// (canonical text and element list), carried by a pointer operand.
struct __cpTextAndPointer {
    char16_t* Text;
    void* Pointer;  // __cpValueDetail* (#TYPE) or __cpsgDefinition* (#SYNTAX)
};

// ---- declarations ----

enum __cpsgScanAction : int32_t {
    ScanActionOptionStart = 0,
    ScanActionOptionEnd = 1,
    ScanActionRepeatStart = 2,
    ScanActionRepeatEnd = 3,
    ScanActionDefault = 4,
    ScanActionEOL = 5,
    ScanActionNBS = 6,
    ScanActionTYPE = 7,
    ScanActionSYNTAX = 8,
    ScanActionSTMT = 9,
    ScanActionTEXT = 10,
    ScanActionTOKEN = 11,
    ScanActionTOS = 12,
    ScanActionVALUE = 13,
};

// One element of a declaration's argument list.
struct __cpsgData {
    __cpsgScanAction ScanAction;
    __cpValueDetail ValueDetail;  // declared type; RepresentationPoly when none
    char16_t ArgName[cpArgNameLength];
    char16_t Text[cpTextLength];  // literal of a TEXT element; at scan time the matched text
};

// A parsed argument list, in declaration order. Destroy with
// _cpsgDefinitionDestroy (it releases the elements' details).
typedef std::vector<__cpsgData> __cpsgDefinition;

enum __cpsgSuitability : int32_t {
    SuitabilityResolution = 0,  // pointers to different targets
    SuitabilityInstance = 1,    // instances of different structs or unions
    SuitabilityPrecision = 2,   // the value may lose precision
    SuitabilityStruct = 3,      // a struct or union instance of the declared type
    SuitabilityMatch = 4,
    SuitabilityConvert = 5,
    SuitabilityPoly = 6,
    SuitabilityNone = 7,
};

// One registered command. Kept by value in the command table; its address
// stays valid for the table's life (p-code refers to it).
struct __cpcdData {
    __cpCommandType CommandType;
    __cpValueDetail Return;
    char16_t CommandName[cpCommandNameLength];      // "GROUP\NAME" in upper case
    char16_t NameComponent[cpNameComponentLength];
    char16_t GroupComponent[cpGroupComponentLength];
    char16_t* SyntaxText;                           // owned copy of the declaration
    cpCallback Callback;
    void* PCode;                                    // CommandPCode: first entry of the body; else opaque
    char16_t* RegistrationFile;                     // owned
    int32_t RegistrationLine;
    __cpsgDefinition* ScanDefinition;               // null when the declaration has no arguments
};

struct __cpgdData {
    char16_t GroupName[cpGroupComponentLength];
};

// ---- variables ----

struct __cpvdData {
    char16_t Name[cpVariableNameLength];
    BOOLEAN IfShared;
    BOOLEAN IfArgument;       // stands for an argument of a script-defined command; no slot
    int32_t DefinitionScope;  // 0 at the outermost level of a shell
    int32_t Offset;           // slot in the shared or shell stack, or relative to the local base
    __cpValueDetail ValueDetail;
};

// ---- input and tokens ----

enum cpslInputSource : int32_t {
    InputSourceKeyboard = 0,
    InputSourceForced = 1,
    InputSourceLaunch = 2,
    InputSourceFile = 3,
};

// A saved input state (one per LOAD level).
struct __cpslState {
    cpslInputSource InputSource;
    FILE* InputStream;
    char16_t* SourceName;
    int32_t SourceLine;
    char16_t Input[cpTextLength];
    int32_t NextIndex;
    int32_t UnextractIndex;
};

enum __cpslToken : int32_t {
    TokenOther = 0,
    TokenEOI = 1,
    TokenEOL = 2,
    TokenString = 3,
    TokenCharacter = 4,
    TokenIdentifier = 5,
    TokenCommentStart = 6,
    TokenCommentEnd = 7,
    TokenSemicolon = 8,
    TokenColon = 9,
    TokenAt = 10,
    TokenComma = 11,
    TokenLeftSB = 12,
    TokenRightSB = 13,
    TokenLeftP = 14,
    TokenRightP = 15,
    TokenLeftCB = 16,
    TokenRightCB = 17,
    TokenOperatorPlus = 18,
    TokenOperatorMinus = 19,
    TokenOperatorMultiply = 20,
    TokenOperatorDivide = 21,
    TokenOperatorModulo = 22,
    TokenOperatorIncrement = 23,
    TokenOperatorDecrement = 24,
    TokenOperatorLogicalAND = 25,
    TokenOperatorLogicalOR = 26,
    TokenOperatorLogicalNOT = 27,
    TokenOperatorAND = 28,
    TokenOperatorOR = 29,
    TokenOperatorXOR = 30,
    TokenOperatorCompliment = 31,
    TokenOperatorEQ = 32,
    TokenOperatorNE = 33,
    TokenOperatorGT = 34,
    TokenOperatorGE = 35,
    TokenOperatorLT = 36,
    TokenOperatorLE = 37,
    TokenOperatorShiftLeft = 38,
    TokenOperatorShiftRight = 39,
    TokenOperatorAssign = 40,
    TokenOperatorAssignPlus = 41,
    TokenOperatorAssignMinus = 42,
    TokenOperatorAssignMultiply = 43,
    TokenOperatorAssignDivide = 44,
    TokenOperatorAssignModulo = 45,
    TokenOperatorAssignShiftLeft = 46,
    TokenOperatorAssignShiftRight = 47,
    TokenOperatorAssignAND = 48,
    TokenOperatorAssignOR = 49,
    TokenOperatorAssignXOR = 50,
    TokenOperatorSizeof = 51,
    TokenOperatorMemberOf = 52,
    TokenOperatorElementOf = 53,
};

// ---- p-code ----

enum __cpxsLoadType : int32_t {
    LoadArgument = 0,
    LoadSigned = 1,
    LoadUnsigned = 2,
    LoadCHARPZ = 3,
    LoadVariableShared = 4,
    LoadVariableShell = 5,
    LoadVariableLocal = 6,
    LoadElement = 7,
    LoadCast = 8,
};

// Detail of PCodeOperandLoad, owned by the p-code.
struct __cpxsLoadPCode {
    __cpxsLoadType LoadType;
    char16_t* Text;                // owned name: argument, variable or member
    uint64_t Numeric;              // constant; above 32 bits an address (LoadUnsigned)
    const __tsxrEntry* Element;    // member record
    __cpValueDetail ValueDetail;   // cast target (owned detail text)
    char16_t* Charpz;              // string constant in managed memory
    int32_t Offset;                // variable slot
};

enum __cpxsOpcode : int32_t {
    OpcodeAssign = 0,
    OpcodeAssignPlus = 1,
    OpcodeAssignMinus = 2,
    OpcodeAssignMultiply = 3,
    OpcodeAssignDivide = 4,
    OpcodeAssignModulo = 5,
    OpcodeAssignShiftLeft = 6,
    OpcodeAssignShiftRight = 7,
    OpcodeAssignAND = 8,
    OpcodeAssignOR = 9,
    OpcodeAssignXOR = 10,
    OpcodeLogicalOR = 11,
    OpcodeLogicalAND = 12,
    OpcodeLogicalNOT = 13,
    OpcodeOR = 14,
    OpcodeAND = 15,
    OpcodeXOR = 16,
    OpcodeCompliment = 17,
    OpcodePlus = 18,
    OpcodeUnaryPlus = 19,
    OpcodeMinus = 20,
    OpcodeUnaryMinus = 21,
    OpcodeMultiply = 22,
    OpcodeDivide = 23,
    OpcodeModulo = 24,
    OpcodeShiftLeft = 25,
    OpcodeShiftRight = 26,
    OpcodeEQ = 27,
    OpcodeNE = 28,
    OpcodeGT = 29,
    OpcodeGE = 30,
    OpcodeLT = 31,
    OpcodeLE = 32,
    OpcodePreIncrement = 33,
    OpcodePostIncrement = 34,
    OpcodePreDecrement = 35,
    OpcodePostDecrement = 36,
    OpcodeElementOf = 37,
    OpcodeMemberOf = 38,
    OpcodeAddressOf = 39,
    OpcodeLoadIndirect = 40,
    OpcodeArrayElement = 41,
    OpcodeCast = 42,
    OpcodeSizeof = 43,
    OpcodeNone = 44,
};

enum __cppsPCode : int32_t {
    PCodeSourceText = 0,
    PCodeSourceLine = 1,
    PCodeSourceName = 2,
    PCodeSourceContext = 3,
    PCodeSTMTFlag = 4,
    PCodeScopeAdvance = 5,
    PCodeScopeRetreat = 6,
    PCodeOperandLoad = 7,
    PCodeOperandText = 8,
    PCodeOperandTypePointer = 9,
    PCodeOperandOperation = 10,
    PCodeOperandSectionPush = 11,
    PCodeOperandSectionPop = 12,
    PCodeOperandSectionClear = 13,
    PCodeOperandTopIsArgument = 14,
    PCodeOperandTopIsReturn = 15,
    PCodeArgumentSectionPush = 16,
    PCodeArgumentSectionMark = 17,
    PCodeArgumentSectionPop = 18,
    PCodeLocalVariableInit = 19,
    PCodeTRYStart = 20,
    PCodeCATCHCode = 21,
    PCodeCATCHAll = 22,
    PCodeCATCHCaught = 23,
    PCodeCATCHEnd = 24,
    PCodeTRYEnd = 25,
    PCodeTHROW = 26,
    PCodeCommandDefinition = 27,
    PCodeCommandSyntax = 28,
    PCodeCommandName = 29,
    PCodeCommandShortHelp = 30,
    PCodeCommandLongHelp = 31,
    PCodeCommandArgument = 32,
    PCodeCommandReturn = 33,
    PCodeCallbackCommand = 34,
    PCodeCallbackReturn = 35,
    PCodeCallbackSTMTReturn = 36,
    PCodeSequenceAdvanceFALSE = 37,
    PCodeSequenceAdvance = 38,
    PCodeSequenceRepeat = 39,
    PCodeSequenceStart = 40,
    PCodeSequenceEnd = 41,
    PCodeSequenceBreak = 42,
    PCodeSequenceContinue = 43,
    PCodeBreakContinueScopeStart = 44,
    PCodeBreakContinueScopeEnd = 45,
    PCodeBreak = 46,
    PCodeContinue = 47,
    PCodePCodesLink = 48,
    PCodePCodesEnd = 49,
    PCodePCodesMark = 50,
    PCodeStart = 51,
    PCodeEnd = 52,
    PCodeNeverUsed = 53,
};

// One instruction. Detail is a number or a pointer; pointers are owned by
// the store (see _cppsFreeFrom for which codes own what).
struct __cppsPCodeEntry {
    __cppsPCode PCode;
    uintptr_t Detail;
};

// 99 instructions and, in the last slot, the link to the next area.
struct __cppsPCodeArea {
    int32_t NextEntry;
    __cppsPCodeEntry PCodes[cpPCodeAreaSlots];
};

struct __cppsPCodeHeader {
    __cppsPCodeArea* FirstArea;
    __cppsPCodeArea* LastArea;
    __cppsPCodeEntry* SectionMark;  // the open PCodePCodesMark, or null
};

// Detail of PCodeOperandTopIsArgument.
struct __cppsArgumentSpec {
    char16_t* Name;
    int32_t Index;
};

// Detail of PCodeLocalVariableInit.
struct __cppsVariableSpec {
    char16_t* Identifier;
    int32_t Offset;
    __cpValueDetail ValueDetail;
};

// What a TRY saves of the argument and operand stacks.
struct __cpasTRYState {
    int32_t Base;
    int32_t Top;
    int32_t Entries;
    int32_t Mark;
};
struct __cpxsTRYState {
    int32_t Base;
    int32_t Top;
    int32_t Entries;
};

enum __cpStatementResult : int32_t {
    StatementResultEOI = 0,
    StatementResultSemicolon = 1,
    StatementResultLeftCB = 2,
    StatementResultRightCB = 3,
    StatementResultPCode = 4,
    StatementResultVoid = 5,
    StatementResultIgnore = 6,
};

enum __cpInitState : int32_t {
    cpInitStateNone = 0,
    cpInitStatePartial = 1,
    cpInitStateFull = 2,
};
