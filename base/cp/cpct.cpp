// The command processor's own commands (group "cp"): the global controls
// (allowable operation modes, echo and trace switches, OUTPUT limits),
// listings of commands, types and variables, value dumps, managed memory
// and the version.
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/cp/cpct.h"
#include "base/cp/cpsh.h"
#include "base/ts/tsdump.h"
#include "platform/text/krtext.h"

namespace {

// Passed with each registration in _cpctRegister in place of a source path, together with a
// running number. cp\COMMAND prints an entry's registration file and line at the end of its
// listing line.
constexpr const char16_t* registrationSource = u"cp\\cpct";
constexpr uint32_t patternLength = 43;  // 42 characters and the terminator
// Size in characters of the name and mode buffers in controlsCommand.
constexpr uint32_t tokenLength = 64;

// Indexed by the number stored in a control's field, so the order must follow the numeric values
// of AllowableYes, AllowableNo, AllowableWarn and AllowableBreak. Changing one without the other
// makes cp\ALLOW show the wrong mode.
const char16_t* const allowNames[] = {u"YES", u"NO", u"WARN", u"BREAK"};

// Each row ties a control name to the address of a field in __cpGlobal, so a mode set through the
// row takes effect at once and for every shell that reads that field. The row order is the order
// in which cp\ALLOW lists the controls.
const cpctAllowControl allowControls[] = {
    {u"RedefineVariable", &__cpGlobal.RedefineVariableAllow, AllowableYes, u"variable redefinition (same scope)"},
    {u"RedefineCommand", &__cpGlobal.RedefineCommandAllow, AllowableYes, u"COMMAND redefinition of registered command"},
    {u"SyntaxTypeToVOIDP", &__cpGlobal.SyntaxTypeToVOIDPAllow, AllowableYes,
     u"COMMAND syntax maps unknown types to VOIDP"},
    {u"HideArgument", &__cpGlobal.HideArgumentAllow, AllowableNo, u"variable hides argument"},
    {u"HideVariable", &__cpGlobal.HideVariableAllow, AllowableWarn, u"variable hides variable"},
    {u"StructCommand", &__cpGlobal.StructCommandAllow, AllowableWarn,
     u"command returns struct/ union implicitly as pointer"},
    {u"StructArgument", &__cpGlobal.StructArgumentAllow, AllowableWarn, u"struct/ union arguments implicitly as pointer"},
    {u"PrecisionLoss", &__cpGlobal.PrecisionLossAllow, AllowableWarn, u"loss of precision during conversion"},
    {u"ArgUndefined", &__cpGlobal.ArgUndefinedAllow, AllowableBreak, u"application access to undefined arguments"},
    {u"ArgType", &__cpGlobal.ArgTypeAllow, AllowableBreak, u"application access via inappropriate type"},
    {u"ArgPrecision", &__cpGlobal.ArgPrecisionAllow, AllowableWarn, u"application access via inappropriate precision"},
};

// The names and descriptions appear again in the help text of cp\ECHO, which is written by hand. A
// row added or renamed here needs the same change there.
const cpctSwitchControl echoControls[] = {
    {u"Load", &__cpGlobal.IfLoadEcho, u"lines input during LOAD"},
    {u"Command", &__cpGlobal.IfCOMMANDEcho, u"command definition at start of processing command"},
    {u"STMT", &__cpGlobal.IfSTMTEcho, u"STMT source lines during processing"},
    {u"Return", &__cpGlobal.IfReturnEcho, u"return value from commands"},
    {u"Throw", &__cpGlobal.IfThrowEcho, u"thrown errors (even if caught)"},
};

// Same layout as echoControls, and also repeated by hand in the help text of cp\TRACE. The longest
// names have 8 characters, which is the column width that cpTRACE passes; a longer name needs a
// larger width to keep the listing aligned.
const cpctSwitchControl traceControls[] = {
    {u"Argument", &__cpGlobal.IfArgumentTrace, u"Argument and argument stack operations"},
    {u"ExePCode", &__cpGlobal.IfExePCodeTrace, u"PCodes as executed"},
    {u"GenPCode", &__cpGlobal.IfGenPCodeTrace, u"PCode generated"},
    {u"Operand", &__cpGlobal.IfOperandTrace, u"Operand and operand stack operations"},
    {u"Variable", &__cpGlobal.IfVariableTrace, u"Variable stack operations"},
};

// Hands the text on without kr::format, so a percent sign in a type name is not taken as a format
// directive here.
void print(__cpHandle shell, std::u16string_view text) { _cpPrint(shell, text); }

// Formats and prints in one step. No newline is added: the format must bring its own, which lets
// the listings build one output line from several calls.
template <class... A>
void printLine(__cpHandle shell, std::u16string_view format, const A&... args) {
    // Running out of memory costs only this piece of output. The exception stops here, so the
    // command carries on with its next line instead of unwinding through the command processor.
    try {
        _cpPrint(shell, kr::format(format, args...));
    } catch (const std::bad_alloc&) {
    }
}

// Copies one occurrence of a text argument into out; index selects the occurrence when the syntax
// allows repetition. Callers must not use out after a false result unless they initialized it
// themselves. The file and line passed on are those of this helper, not of its caller.
bool textArg(__cpHandle shell, const char16_t* name, int index, char16_t* out, uint32_t size) {
    return __cpasArgVGetCHARPZ(shell, name, index, out, size, u"" __FILE__, __LINE__) != FALSE;
}

// ---- the control commands' common form: % [<Control> [= <Mode>]] % ----

template <class Control, std::size_t N, class List, class Set>
void controlsCommand(__cpHandle shell, const Control (&controls)[N], List list, Set set) {
    // A negative last index means that no Control was given, and the whole table is listed. Table
    // and handling of a row come from the caller: list shows one row, set stores a mode in it.
    int32_t last = __cpasArgLastIndex(shell, u"Control", u"" __FILE__, __LINE__);
    if (last < 0) {
        for (const Control& c : controls) list(c);
        return;
    }
    // Control and Mode are paired by index. With Control 0 "Load", Mode 0 "ON" and Control 1
    // "STMT" without a Mode 1, Load is set and STMT is listed.
    for (int32_t i = 0; i <= last; ++i) {
        char16_t name[tokenLength], mode[tokenLength];
        if (!textArg(shell, u"Control", i, name, tokenLength)) continue;
        const Control* found = nullptr;
        // The loop does not stop at a match, so a later row would replace an earlier one. Names
        // within a table must therefore stay distinct.
        for (const Control& c : controls)
            if (_cpNameEqual(c.Name, name)) found = &c;
        if (!found) {
            // An unknown name leaves the controls handled before it as they were set; nothing is
            // rolled back.
            _cpError(shell, u"Unknown control \"%s\"", name);
            continue;
        }
        // The presence test comes first because a missing Mode is a normal request to list the
        // control. A Mode that is present but cannot be read also ends in the listing, and the
        // field keeps its value. A successful set prints nothing.
        if (_cpasFind(shell, u"Mode", i) && textArg(shell, u"Mode", i, mode, tokenLength))
            set(*found, mode);
        else
            list(*found);
    }
}

// The argument names Control and Mode in the syntax text are the ones controlsCommand looks up by
// name, so they can only be renamed in both places. The same holds for cp\ECHO and cp\TRACE.
_CP_SHELL_COMMAND(cpALLOW, u"cp\\ALLOW % [<Control#TOKEN> [<#\"=\"> <Mode#TOKEN>]] %",
                  u"ALLOW : establish / examine command processor allowable operation modes\n",
                  u"  * Without a control lists every allowable operation control and its mode\n",
                  u"  * With a control and no mode lists that control\n",
                  u"  * Control = Mode sets it: YES allows silently, NO refuses with an error,\n"
                  u"    WARN allows with a warning, BREAK refuses and breaks\n") {
    controlsCommand(
        shell, allowControls,
        [&](const cpctAllowControl& c) {
            // The field is read as a plain number and checked before it is used as an index. A
            // value outside 0 to 3 is shown as WARN, the same mode that cpctAllowableParse falls
            // back to.
            int32_t mode = *c.Field;
            printLine(shell, u"  %-16s = %s\n", c.Name, mode >= 0 && mode <= 3 ? allowNames[mode] : u"WARN");
        },
        [&](const cpctAllowControl& c, const char16_t* mode) { *c.Field = cpctAllowableParse(mode); });
    return 0;
}

// Common body of cp\ECHO and cp\TRACE, which differ only in table and column width. Setting
// compares the mode with ON and stores FALSE for everything else, so "YES" or "1" switches a
// control off.
template <std::size_t N>
uintptr_t switchCommand(__cpHandle shell, const cpctSwitchControl (&controls)[N], int width) {
    controlsCommand(
        shell, controls,
        [&](const cpctSwitchControl& c) {
            std::u16string name = c.Name;
            // Pads the name by hand because the width is known only at run time. It only grows the
            // string: "Load" with width 10 gains six spaces, while a name longer than the width is
            // printed whole.
            if (name.size() < static_cast<std::size_t>(width)) name.resize(static_cast<std::size_t>(width), u' ');
            printLine(shell, u"  %s = %s\n", name, *c.Field ? u"ON" : u"OFF");
        },
        [&](const cpctSwitchControl& c, const char16_t* mode) { *c.Field = _cpNameEqual(mode, u"ON") ? TRUE : FALSE; });
    return 0;
}

_CP_SHELL_COMMAND(cpECHO, u"cp\\ECHO % [<Control#TOKEN> [<#\"=\"> <Mode#TOKEN>]] %",
                  u"ECHO : establish / examine command processor echo modes\n", u"  * Load - lines input during LOAD\n",
                  u"  * Command - command definition at start of processing command\n",
                  u"  * STMT - STMT source lines during processing\n", u"  * Return - return value from commands\n",
                  u"  * Throw - thrown errors (even if caught)\n",
                  u"  * Control = ON switches it on, any other mode off\n") {
    return switchCommand(shell, echoControls, 10);
}

_CP_SHELL_COMMAND(cpTRACE, u"cp\\TRACE % [<Control#TOKEN> [<#\"=\"> <Mode#TOKEN>]] %",
                  u"TRACE : establish / examine command processor trace modes\n",
                  u"  * Argument - Argument and argument stack operations\n", u"  * ExePCode - PCodes as executed\n",
                  u"  * GenPCode - PCode generated\n", u"  * Operand - Operand and operand stack operations\n",
                  u"  * Variable - Variable stack operations\n",
                  u"  * Control = ON switches it on, any other mode off\n") {
    return switchCommand(shell, traceControls, 8);
}

// ---- listings ----

std::u16string patternArg(__cpHandle shell) {
    // Zero-filled, so the test of the first character reads a defined value whatever was copied.
    char16_t pattern[patternLength] = {};
    // A missing, unreadable or empty pattern becomes "*", so the listing commands show everything
    // when called without one.
    if (!textArg(shell, u"Pattern", 0, pattern, patternLength) || !pattern[0]) return u"*";
    return pattern;
}

_CP_SHELL_COMMAND(cpCOMMAND, u"cp\\COMMAND [<Debug#\"Debug\">] [<Pattern#NBS>]",
                  u"COMMAND : list registered commands\n",
                  u"  * Lists the registered commands whose identifier matches Pattern\n",
                  u"  * A pattern without a group is taken in the current group\n",
                  u"  * Debug adds each command's declaration, scan definition and p-code\n") {
    bool debug = _cpasFind(shell, u"Debug", 0) != nullptr;
    std::u16string pattern = patternArg(shell);
    // Only a pattern without a backslash gets the current group in front. In group "cp" the
    // pattern "M*" becomes "cp\M*". An empty group gives "\M*", and so does the group "\", because
    // a group that starts with a backslash is joined without another one.
    if (pattern.find(u'\\') == std::u16string::npos) {
        std::u16string group = shell->Group;
        pattern = (!group.empty() && group[0] == u'\\' ? group : group + u"\\") + pattern;
    }
    printLine(shell, u"## Commands that match pattern \"%s\" ##\n", pattern);
    // Returning from the lambda skips to the next registered command, it does not end the listing.
    _cpcdForEach([&](__cpcdData& e) {
        if (!cpctPatternMatch(pattern, e.CommandName)) return;
        // The match above uses the full stored name, including a leading backslash. The backslash
        // is dropped only for display.
        const char16_t* ident = e.CommandName[0] == u'\\' ? e.CommandName + 1 : e.CommandName;
        printLine(shell, u" %d %-30s ", static_cast<int32_t>(e.CommandType), ident);
        print(shell, _cpDetailTypeName(e.Return));
        printLine(shell, u"    %s %d\n", e.RegistrationFile ? e.RegistrationFile : u"", e.RegistrationLine);
        if (!debug) return;
        printLine(shell, u"    SYNTAX: %s\n", e.SyntaxText ? e.SyntaxText : u"");
        print(shell, u"    SCAN: ");
        _cpcdDefinitionList(shell, e.ScanDefinition);
        print(shell, u"\n");
        // The cast holds only for p-code commands, so the type must be tested before PCode is used
        // as a list of entries. The description runs up to PCodeEnd.
        if (e.CommandType == CommandPCode && e.PCode)
            _cppsDescribe(shell, _cpGlobalPCode(), static_cast<__cppsPCodeEntry*>(e.PCode), PCodeEnd);
    });
    print(shell, u"## End of command list ##\n");
    return 0;
}

// The pattern is matched against the bare type name; unlike in cp\COMMAND no group is put in
// front.
_CP_SHELL_COMMAND(cpTYPE, u"cp\\TYPE [ <Pattern#NBS> ]", u"TYPE : list data types\n",
                  u"  * Lists the data types of the type dictionary whose name matches Pattern\n") {
    std::u16string pattern = patternArg(shell);
    // The count is taken once before the loop. Entries that come back null or without a name are
    // passed over, since the match and the print both need the name.
    for (uint32_t i = 0, n = tsxrCount(); i < n; ++i) {
        const __tsxrEntry* e = tsxrAt(i);
        if (!e || !e->Name || !cpctPatternMatch(pattern, e->Name)) continue;
        printLine(shell, u"%32s ", e->Name);
        print(shell, _cpTypeName(e->Type, e->DereferenceType, e->DereferenceDetail, e));
        print(shell, u"\n");
    }
    return 0;
}

// Walks three stacks in turn: the shell's own local variables, the shell variables defined in
// __cpGlobal, and the shared variables. Each stack may be absent and is then skipped. The first
// number on a line is the slot's offset in its stack, so gaps appear where slots are not variables
// or do not match.
_CP_SHELL_COMMAND(cpVARIABLE, u"cp\\VARIABLE [<Pattern#NBS>]", u"VARIABLE : list declared variables\n",
                  u"  * Lists the local, shell and shared variables whose name matches Pattern\n") {
    std::u16string pattern = patternArg(shell);
    printLine(shell, u"## Variables that match pattern \"%s\" ##\n", pattern);
    // Completes a line that the caller began with printLine: the type, an optional remark and the
    // newline.
    auto typeLine = [&](const __cpOperand& slot, std::u16string_view tail) {
        print(shell, _cpDetailTypeName(slot.ValueDetail));
        print(shell, tail);
        print(shell, u"\n");
    };
    // Counts the stack bases passed so far, which gives each local variable the number of its
    // frame, starting from the outermost.
    int32_t bases = 0;
    if (shell->LocalVariableStack)
        for (int32_t i = 0; i < shell->LocalVariableNextOffset && i < shell->LocalVariableStackSize; ++i) {
            const __cpOperand& slot = shell->LocalVariableStack[i];
            // Counted before the filter below, so the frame number does not depend on the pattern.
            // With the slots base, variable, base, variable, the variables at offsets 1 and 3 show
            // frames 1 and 2.
            if (slot.Origin == OriginStackBase) ++bases;
            if (slot.Origin != OriginVariable || !cpctPatternMatch(pattern, slot.Identifier)) continue;
            printLine(shell, u"%3d %2d LOCAL  %-15s ", i, bases, slot.Identifier);
            typeLine(slot, u"");
        }
    if (__cpGlobal.ShellVariableStack)
        for (int32_t i = 0; i < __cpGlobal.ShellVariableNext; ++i) {
            // The definition comes from the global stack, while each shell keeps its own copies at
            // the same offsets. Name and type are printed from the definition.
            const __cpOperand& def = __cpGlobal.ShellVariableStack[i];
            if (def.Origin != OriginVariable || !cpctPatternMatch(pattern, def.Identifier)) continue;
            // The copy is null when this shell has no stack yet or when its stack is too short to
            // hold offset i.
            const __cpOperand* copy =
                shell->ShellVariableStack && i < shell->ShellVariableStackSize ? &shell->ShellVariableStack[i] : nullptr;
            // In synch means that the shell's slot holds a variable with the same Index as the
            // definition. A missing copy counts as out of synch too.
            bool synch = copy && copy->Origin == OriginVariable && copy->Index == def.Index;
            printLine(shell, u"%3d -- SHELL  %-15s ", i, def.Identifier);
            typeLine(def, synch ? u"" : u" ## Out of synch ##");
        }
    if (__cpGlobal.SharedVariableStack)
        for (int32_t i = 0; i < __cpGlobal.SharedVariableNext; ++i) {
            const __cpOperand& slot = __cpGlobal.SharedVariableStack[i];
            if (slot.Origin != OriginVariable || !cpctPatternMatch(pattern, slot.Identifier)) continue;
            printLine(shell, u"%3d -- SHARED %-15s ", i, slot.Identifier);
            typeLine(slot, u"");
        }
    print(shell, u"## End of variable list ##\n");
    return 0;
}

// ---- value dumps ----

uint32_t orCount(uint32_t byteCount, uint32_t natural) { return byteCount ? byteCount : natural; }

// Decides in two stages what to dump. The dereference type comes first and settles functions,
// arrays and pointers to pointers; what is left is decided by the representation. A byteCount of 0
// means that none was given, and the natural size of the item is used.
void valueDump(__cpHandle shell, const __cpOperand& item, uint32_t byteCount, tsDumpRoutine routine) {
    const __cpValueDetail& d = item.ValueDetail;
    // Only elements, variables and arguments have their OUTPUTName used as label. For other
    // origins, such as a computed result, the label stays empty.
    bool named = item.Origin == OriginElement || item.Origin == OriginVariable || item.Origin == OriginArgument;
    std::u16string label = named ? std::u16string(item.OUTPUTName) : std::u16string();
    // Common call for all cases: count items of size bytes each, written to this shell's screen
    // with an indent of four spaces. The label string lives in valueDump, so its pointer is valid
    // during the call.
    auto dump = [&](const void* address, uint32_t count, uint32_t size) {
        routine(label.c_str(), address, count, size, tsDumpToScreen, shell->Screen, u"    ", 0, 0, 0, 0);
    };
    // For pointers, arrays, texts and structs the value is an address. For plain values this
    // conversion has no meaning, and target is not used in their cases.
    const void* target = reinterpret_cast<const void*>(item.Value);
    uint32_t first = 0, second = 0;
    // Both start at 0, so a dimension that _cpvdDimensions leaves alone reads as 0.
    _cpvdDimensions(d.DereferenceDetail, &first, &second);

    switch (d.DereferenceType) {
    case tsxrDerefFunction:
    case tsxrDerefFunctionPointer:
    case tsxrDerefFunctionPointerPointer:
        printLine(shell, u"    Function definition/ prototype ?? %s ??\n", label);
        return;
    case tsxrDerefPointerPointer:
        if (!target) return printLine(shell, u"    %s NULL pointer value\n", label);
        // Shows the one pointer that target refers to, not the data behind that pointer.
        return dump(target, 1, tsxrPointerSize);
    case tsxrDerefArrayOfPointers:
        if (!target) return printLine(shell, u"    %s NULL Array1P representation ??\n", label);
        return dump(target, first, tsxrPointerSize);
    case tsxrDerefArray2:
        if (!target) return printLine(shell, u"    %s NULL Array2 representation ??\n", label);
        // The rows lie one after another in memory, so the array is dumped as a single run: 3 by 4
        // gives 12 elements.
        return dump(target, first * second, orCount(byteCount, _cpvdTargetSize(d)));
    case tsxrDerefArray:
        if (!target) return printLine(shell, u"    %s NULL pointer value\n", label);
        // Character arrays are dumped only up to their terminator, so unused space behind the text
        // does not appear. "abc" in an array of 10 gives length 3 and a dump of 6 bytes, at 2
        // bytes per character; the terminator itself is left out.
        if (d.TargetEntry && d.TargetEntry->Type == tsxrTypeCHARZ) {
            auto* text = static_cast<const char16_t*>(target);
            // The limit is tested before the character is read, so an array filled to its last
            // element without a terminator ends the scan at its dimension. A dimension of 0 is
            // treated as 1.
            uint32_t limit = first ? first : 1;
            uint32_t length = 0;
            while (length < limit && text[length]) ++length;
            return dump(target, length * 2, 1);
        }
        return dump(target, first, orCount(byteCount, _cpvdElementSize(d)));
    // Simple pointers and values that are not dereferenced go on to the second switch.
    default: break;
    }

    switch (d.Representation) {
    case RepresentationVoid: return printLine(shell, u"    VOID %s\n", label);
    case RepresentationText:
    case RepresentationCHARPZ: {
        if (!target) return printLine(shell, u"    %s NULL pointer value\n", label);
        // Without a byteCount the text is measured up to its terminator, so "abc" gives 6 bytes. A
        // byteCount is used as it stands, and the text is not measured.
        uint32_t bytes = byteCount ? byteCount : static_cast<uint32_t>(kr::u16len(static_cast<const char16_t*>(target)) * 2);
        return dump(target, bytes, 1);
    }
    case RepresentationStruct:
    case RepresentationUnion:
        if (!target) return printLine(shell, u"    %s NULL struct/ union representation ??\n", label);
        // The value of a struct or union item is its address, so the dump reads from target and
        // not from the value.
        return dump(target, orCount(byteCount, _cpvdTargetSize(d)), 1);
    case RepresentationPointer:
        // A pointer is followed only when the size of its target is known and the target is not
        // itself VOIDP. Otherwise there is no sensible length to read, and the case falls through
        // to show the bytes of the pointer.
        if (d.DereferenceType == tsxrDerefPointer && _cpvdTargetSize(d) &&
            !(d.TargetEntry && d.TargetEntry->Type == tsxrTypeVOIDP)) {
            if (!target) return printLine(shell, u"    %s NULL pointer value\n", label);
            return dump(target, orCount(byteCount, _cpvdTargetSize(d)), 1);
        }
        [[fallthrough]];
    case RepresentationIntegral:
    case RepresentationCHARZ:
    case RepresentationPoly: {
        // The value's own bytes, lowest first; never more than the value holds.
        uintptr_t cell = item.Value;
        // Apart from pointers, values count as 4 bytes here, although the cell that holds them has
        // the size of a uintptr_t.
        uint32_t own = d.Representation == RepresentationPointer ? tsxrPointerSize : 4;
        // For the integer 0x1234, no byteCount gives 34 12 00 00, a byteCount of 2 gives 34 12,
        // and 9 is cut back to the full 4 bytes.
        uint32_t bytes = byteCount && byteCount < own ? byteCount : own;
        return dump(&cell, bytes, 1);
    }
    default:
        printLine(shell, u"    Unknown representation %d for %s 0x%08lx (%lx)\n", static_cast<int32_t>(d.Representation),
               label, static_cast<uint32_t>(item.Value), static_cast<uint32_t>(item.Value));
    }
}

// Common body of both dump commands; they differ only in the routine that formats the bytes. It
// takes the operand itself rather than its value, because valueDump needs the type detail and the
// origin as well.
uintptr_t dumpCommand(__cpHandle shell, tsDumpRoutine routine) {
    const __cpOperand* item = _cpasFind(shell, u"Item", 0);
    if (!item) return 0;
    // Stays 0 when ByteCount is absent, and so an explicit 0 has the same effect as leaving it
    // out.
    uint16_t byteCount = 0;
    if (_cpasFind(shell, u"ByteCount", 0)) cpArgGetUINT16(shell, u"ByteCount", &byteCount);
    valueDump(shell, *item, byteCount, routine);
    return 0;
}

_CP_SHELL_COMMAND(cpHEXDUMP, u"cp\\HEXDUMP <Item#TOS> [<ByteCount:UINT16>]", u"HEXDUMP : dump item as hexadecimal\n",
                  u"  * Dumps the memory of Item (what a pointer points to, an array's elements,\n"
                  u"    a value's own bytes) as hexadecimal; ByteCount limits the dump\n") {
    return dumpCommand(shell, tsHexDump);
}

_CP_SHELL_COMMAND(cpMIXDUMP, u"cp\\MIXDUMP <Item#TOS> [<ByteCount:UINT16>]",
                  u"MIXDUMP : dump item as mixed hexadecimal/ printable\n",
                  u"  * Dumps the memory of Item as hexadecimal beside its printable characters;\n"
                  u"    ByteCount limits the dump\n") {
    return dumpCommand(shell, tsMixedDump);
}

// ---- memory, output settings, version ----

_CP_SHELL_COMMAND(cpMALLOC, u"cp\\MALLOC:VOIDP <Size:UINT16>", u"MALLOC : allocate CP managed memory\n",
                  u"  * Returns a zeroed block of Size bytes that the command processor frees\n"
                  u"    at shutdown unless cp\\FREE frees it first\n") {
    uint16_t size = 0;
    // If Size cannot be read, nothing is allocated and the command returns a null pointer. The
    // UINT16 type limits a block to 65535 bytes.
    if (!cpArgGetUINT16(shell, u"Size", &size)) return 0;
    return reinterpret_cast<uintptr_t>(_cpvdMalloc(size));
}

_CP_SHELL_COMMAND(cpFREE, u"cp\\FREE <Address:VOIDP>", u"FREE : free CP managed memory\n",
                  u"  * Frees a block that cp\\MALLOC returned; any other address is ignored\n") {
    void* address = nullptr;
    // Without a readable address nothing is freed. Telling managed blocks from other addresses is
    // left to _cpvdFree; no check is made here.
    if (cpArgGetVOIDP(shell, u"Address", &address)) _cpvdFree(address);
    return 0;
}

_CP_SHELL_COMMAND(cpOUTPUTBytes, u"cp\\OUTPUTBytes [<ByteCount:UINT16>]",
                  u"OUTPUTBytes : examine/ modify maximum array bytes OUTPUT\n",
                  u"  * With ByteCount sets the most array bytes that OUTPUT writes\n", u"  * Without shows it\n") {
    uint16_t count = 0;
    // Sets and shows in one command: a ByteCount that is missing or cannot be read leaves the
    // limit alone and prints it. A count of 0 is accepted as a new limit.
    if (_cpasFind(shell, u"ByteCount", 0) && cpArgGetUINT16(shell, u"ByteCount", &count))
        __cpGlobal.OUTPUTBytes = count;
    else
        printLine(shell, u"Maximum array bytes output %u\n", __cpGlobal.OUTPUTBytes);
    return 0;
}

_CP_SHELL_COMMAND(cpOUTPUTCHARAsText, u"cp\\OUTPUTCHARAsText [<AsText:BOOLEAN>]",
                  u"OUTPUTCHARAsText : examine/ modify output of CHAR data types by OUTPUT\n",
                  u"  * TRUE - OUTPUT writes CHARZ arrays and CHARPZ values as text\n",
                  u"  * FALSE - CHARZ as an array, CHARPZ as a pointer\n") {
    BOOLEAN asText = FALSE;
    // Follows the same pattern as cp\OUTPUTBytes. The value is stored as exactly TRUE or FALSE,
    // whatever nonzero value the argument had.
    if (_cpasFind(shell, u"AsText", 0) && cpArgGetBOOLEAN(shell, u"AsText", &asText))
        __cpGlobal.OUTPUTCHARAsText = asText ? TRUE : FALSE;
    else
        print(shell, __cpGlobal.OUTPUTCHARAsText ? u"TRUE - Output CHARZ and CHARPZ as text\n"
                                                 : u"FALSE - Output CHARZ as array, CHARPZ as pointer\n");
    return 0;
}

_CP_SHELL_COMMAND(cpVERSION, u"cp\\VERSION:UINT32", u"VERSION : return command processor version\n",
                  u"  * Shows the version and returns it as major * 100 + minor\n") {
    // The printed text and the returned number are separate constants, so a new version has to
    // change both. By the rule in the help text, major 3 and minor 14 return 314.
    printLine(shell, u"Command processor version %s\n", cpctVersionText);
    return cpctVersion;
}

_CP_SHELL_COMMAND(cpJournalFileGety,
                  u"cp\\JournalFileGety:__jmJournalHandle <p1:boolean> <p2:boolean> <p4sssssssss:VOIDP> "
                  u"<p3xxxx:boolean>",
                  u"DEBUG: CP DEBUG access - functionality varies by need.\n",
                  u"  * A place for temporary debugging code; does nothing\n") {
    return 0;
}

}  // namespace

// Gives other code the table behind cp\ALLOW. The table is static, so the caller must not free it
// and may keep the pointer. count is written without a test and must not be null. The Field
// pointers lead to the live settings.
const cpctAllowControl* cpctAllowControls(uint32_t* count) {
    *count = static_cast<uint32_t>(std::size(allowControls));
    return allowControls;
}

// Same contract as cpctAllowControls, for the table behind cp\ECHO.
const cpctSwitchControl* cpctEchoControls(uint32_t* count) {
    *count = static_cast<uint32_t>(std::size(echoControls));
    return echoControls;
}

// Same contract as cpctAllowControls, for the table behind cp\TRACE.
const cpctSwitchControl* cpctTraceControls(uint32_t* count) {
    *count = static_cast<uint32_t>(std::size(traceControls));
    return traceControls;
}

// Turns a mode name into its value and reports no error. WARN has no comparison of its own: it
// shares the final return with every unknown word, so "ALLOW HideArgument = MAYBE" sets WARN.
__cpAllowable cpctAllowableParse(const char16_t* mode) {
    if (_cpNameEqual(mode, u"YES")) return AllowableYes;
    if (_cpNameEqual(mode, u"NO")) return AllowableNo;
    if (_cpNameEqual(mode, u"BREAK")) return AllowableBreak;
    return AllowableWarn;
}

// Wildcard match in which both sides pass through _cpUpper, so upper and lower case count as
// equal. An empty pattern matches every name; the listing commands here never pass one, since
// patternArg has already turned it into "*".
bool cpctPatternMatch(std::u16string_view pattern, std::u16string_view name) {
    if (pattern.empty()) return true;
    return kr::wildcardMatch(pattern, name, [](char16_t a, char16_t b) { return _cpUpper(a) == _cpUpper(b); });
}

// Registers the commands of this group as callbacks, with no shell given. A new command becomes
// available only once its handler is added to this list.
void _cpctRegister() {
    static const cpCallback handlers[] = {cpALLOW,     cpCOMMAND,     cpJournalFileGety, cpECHO,
                                          cpFREE,      cpHEXDUMP,     cpMALLOC,          cpMIXDUMP,
                                          cpOUTPUTBytes, cpOUTPUTCHARAsText, cpTRACE,   cpTYPE,
                                          cpVARIABLE,  cpVERSION};
    // The registration line is the position in the list, not a source line: cpALLOW gets 1, cpECHO
    // 4 and cpVERSION 14. Inserting a handler shifts the numbers of those after it.
    int line = 1;
    for (cpCallback h : handlers) __cpcdCommandRegister(nullptr, h, CommandCallback, nullptr, registrationSource, line++);
}
