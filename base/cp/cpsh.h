// The command processor's shells: start-up and shutdown stages, input
// sources, the statement reader and the statement loop.
#pragma once

#include "base/cp/cpcore.h"

// ---- start-up and shutdown (library start-up) ----

// First stage: the tables, the variable module and the registrations.
void cpInitPartial();
// Second stage: [cpControl], the global variable stacks, the protection
// lock and the main shell "Command".
void cpInitFull();
// First shutdown step: asks every running shell to end.
void cpDeinitFull();
// Last shutdown step: waits (bounded) for the shells to end, then drops
// the script-defined commands and frees the variable stacks, the global
// p-code store and managed memory (module commands stay registered for a
// later start). When a shell does not end in time everything is left
// allocated rather than freed under it.
void cpDeinitPartial();

// ---- input sources ----

// Opens a script as the shell's input (name resolution and the ".CPS"
// default extension as designed). Reports and returns FALSE on failure.
BOOLEAN _cpslScriptOpen(__cpHandle shell, const char16_t* fileName);
// Keyboard input with the shell's forced line as its first line.
void _cpslKeyboardStart(__cpHandle shell);
// Copies the shell's input state out (null when out of memory) and back
// (freeing the copy).
__cpslState* _cpslStateSave(__cpHandle shell);
void _cpslStateRestore(__cpHandle shell, __cpslState* state);
// Closes the script and frees SourceName.
void _cpslClose(__cpHandle shell);
// Reads the script's next line into Input (at most 511 characters, its
// line feed included; a longer line arrives in pieces). FALSE at the end.
BOOLEAN _cpslFileLineRead(__cpHandle shell);

// Runs a script file in the shell at the current StatementScope, nested
// in the current input (LOAD): at most cpLoadDepthLimit levels, beyond
// which "LOAD recurse depth of %d exceeded" is reported and the file is
// ignored. The script compiles into a p-code store of its own, so a load
// from a running command leaves the code that runs it alone. FALSE when
// nothing ran.
BOOLEAN _cpLoadFile(__cpHandle shell, const char16_t* fileName);

// ---- the statement loop ----

// The statement reader's lexer: like _cpslTokenGet on the shell's input,
// but at the end of a line it reads the next one from the input source;
// TokenEOI at the end of the input.
__cpslToken _cpTokenGet(__cpHandle shell, char16_t* tokenText);
// Reads and compiles one statement into the shell's store.
__cpStatementResult _cpStatementRead(__cpHandle shell);
// Runs statements from the shell's input until it ends or the shell exits.
void _cpSourceProcess(__cpHandle shell, int32_t scope);

// ---- shells ----

enum cpShellKind { cpShellMain, cpShellDependent, cpShellLaunch };

// The thread body of every shell (runs _cpSourceProcess on its screen).
void _cpShellThread(void* shell);
// Creates and starts a shell thread; FALSE (nothing started) when the
// shell could not be created or the processor is not running.
BOOLEAN _cpShellStart(const char16_t* name, const char16_t* group, const char16_t* forcedLine, cpShellKind kind);
