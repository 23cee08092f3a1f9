// The command processor's process-wide record and the shell record.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "base/cp/cpdata.h"
#include "base/gs/gsea.h"
#include "base/pi/pism.h"

typedef std::list<__cpcdData> __cpcdTable;    // the command table (stable entry addresses)
typedef std::vector<__cpgdData> __cpgdTable;  // the group list
typedef std::list<__cpvdData> __cpvdList;     // variable definitions (stable addresses)

// One running instance of the processor: its input, its stacks and its
// p-code store. Text fields of 512 characters hold up to 511 and the
// terminator. Positions in Input are character indexes.
struct __cpShellData {
    char16_t* ShellName;                  // owned; also the name of its console screen
    char16_t ForcedLine[cpTextLength];    // first input line (forced commands, launched line)
    BOOLEAN IfMain;
    __piciScreenHandle Screen;
    cpslInputSource InputSource;
    FILE* InputStream;                    // the open script file while InputSourceFile
    int32_t InputDepth;                   // nested LOAD statements running
    char16_t* SourceName;                 // owned: the shell's name or the script's path
    int32_t SourceLine;                   // last line read from a script; 0 for the keyboard
    char16_t Input[cpTextLength];         // the current input line
    int32_t InputNext;                    // where the next scan starts
    int32_t InputUnextract;               // where the last scan started (one-level give back)
    char16_t EchoSourceText[cpTextLength];
    BOOLEAN IfEchoSourceText;
    char16_t EchoErrorText[cpTextLength];
    BOOLEAN IfEchoErrorText;
    char16_t SyntaxText[cpTextLength];    // reserved
    BOOLEAN IfSyntaxText;                 // reserved
    BOOLEAN IfExit;
    BOOLEAN IfInterrupt;
    char16_t Group[cpGroupComponentLength];  // current group; "\" is the root group
    char16_t ContextPrompt[cpTextLength];
    int32_t StatementScope;
    uint32_t SequenceID;                  // next free sequence number while compiling
    __cpvdList* VariableList;             // definitions of this shell's inner scopes
    __cpOperand* OperandStack;
    int32_t OperandStackBase;
    int32_t OperandStackTop;
    int32_t OperandStackEntries;
    __cpOperand* ArgumentStack;
    int32_t ArgumentStackBase;
    int32_t ArgumentStackTop;
    int32_t ArgumentStackEntries;
    int32_t ArgumentStackMark;
    __cpOperand* ShellVariableStack;      // this shell's values of the shell variables
    __cpOperand* LocalVariableStack;
    int32_t LocalVariableBase;
    int32_t LocalVariableNextOffset;      // next free local slot (absolute)
    __cppsPCodeHeader* PCode;
    __gseaInfo EASBuffer;
    __cpcdData* CommandData;              // the command being run
    BOOLEAN IfEASBuffer;
    BOOLEAN IfSTMTScan;
    BOOLEAN IfCommandScan;
    BOOLEAN IfTRYScan;
    BOOLEAN IfCATCHScan;
    BOOLEAN IfBreakContinue;
    BOOLEAN IfArgumentPCode;              // argument scanners emit p-code
    void* CallbackArg;                    // current scan element, a command's p-code, a command entry
    uint32_t ErrorCode;                   // error being propagated by the running statement
    uint32_t ErrorLast;                   // error the last CATCH caught
    // The sizes the stacks were allocated with (the controls may change
    // afterwards).
    int32_t OperandStackSize;
    int32_t ArgumentStackSize;
    int32_t ShellVariableStackSize;
    int32_t LocalVariableStackSize;
};

struct __cpGlobalData {
    __cpInitState InitState;
    __pismMutex Protection;               // managed memory and run-time changes of the tables
    __cpShellData* MainShell;
    __cpcdTable* RegisteredCommands;
    __cpgdTable* RegisteredGroups;
    __cpvdList* VariableList;             // shared and shell variable definitions (scope 0)
    __cppsPCodeHeader* PCode;             // bodies of script-defined commands
    int32_t ShellCount;                   // changed atomically
    uint32_t OUTPUTBytes;
    BOOLEAN OUTPUTCHARAsText;
    int32_t StackSizeOperand;
    int32_t StackSizeArgument;
    int32_t StackSizeSharedVariables;
    int32_t StackSizeShellVariables;
    int32_t StackSizeLocalVariables;
    int32_t VariableCookie;
    __cpOperand* SharedVariableStack;
    int32_t SharedVariableNext;
    __cpOperand* ShellVariableStack;      // the shell variables' definition slots
    int32_t ShellVariableNext;
    BOOLEAN IfArgumentTrace;
    BOOLEAN IfGenPCodeTrace;
    BOOLEAN IfExePCodeTrace;
    BOOLEAN IfOperandTrace;
    BOOLEAN IfVariableTrace;
    BOOLEAN IfLoadEcho;
    BOOLEAN IfCOMMANDEcho;
    BOOLEAN IfSTMTEcho;
    BOOLEAN IfReturnEcho;
    BOOLEAN IfThrowEcho;
    __cpAllowable RedefineVariableAllow;
    __cpAllowable RedefineCommandAllow;
    __cpAllowable SyntaxTypeToVOIDPAllow;
    __cpAllowable HideArgumentAllow;
    __cpAllowable HideVariableAllow;
    __cpAllowable StructCommandAllow;
    __cpAllowable StructArgumentAllow;
    __cpAllowable PrecisionLossAllow;
    __cpAllowable ArgUndefinedAllow;
    __cpAllowable ArgTypeAllow;
    __cpAllowable ArgPrecisionAllow;
};

// The one instance, with the designed initial values.
extern __cpGlobalData __cpGlobal;
