// The intrinsic statements that serve the shell: CG, HELP, LOG, PAUSE,
// SHELL, EXIT, ERROR, LOAD and OUTPUT.
#include <initializer_list>

#include "base/cp/cpsh.h"
#include "base/cp/cpst_internal.h"

namespace {

// Carries out statements typed at a shell, working on the shell handle they are given. The
// macro-declared bodies fetch their arguments by name and index, act on the shell or its screen,
// and return the statement's value, which is 0 except for ERROR. HELP goes through the command
// table and calls the registered handlers back with a help operation. LOAD is written out as a
// handler of its own because it takes part in scanning and keeps its file names on the operand
// stack until the scan completes. EXIT only raises a flag in the shell, which LOAD checks between
// scripts.
std::u16string withoutLeadingBackslash(const char16_t* name) {
    std::u16string text(name ? name : u"");
    if (!text.empty() && text[0] == u'\\') text.erase(0, 1);
    return text;
}

void commandHelp(__cpHandle shell, const std::u16string& topic) {
    __cpcdData* command = _cpcdFindTyped(shell, topic);
    if (!command) {
        _cpError(shell, u"Command %s is unknown", topic);
        return;
    }
    _cpMessage(shell, u"%s : %s", withoutLeadingBackslash(command->CommandName),
               command->SyntaxText ? command->SyntaxText : u"");
    // CallbackArg must be set before the call, since the handler gets only the screen, the
    // operation and the shell, and its own p-code reaches it through this field.
    shell->CallbackArg = command->PCode;
    command->Callback(shell->Screen, HelpLong, shell);
}

void groupHelp(__cpHandle shell, const std::u16string& group) {
    // An empty name means the root group and skips the lookup, so HELP in the root group is not
    // refused as unknown.
    if (!group.empty() && !_cpcdGroupFind(group)) {
        _cpError(shell, u"Group %s is unknown", group);
        return;
    }
    // Handlers are asked outside the table's lock.
    std::vector<std::pair<cpCallback, void*>> members;
    _cpcdForEach([&](__cpcdData& e) {
        if (_cpNameEqual(e.GroupComponent, group)) members.emplace_back(e.Callback, e.PCode);
    });
    for (const auto& [handler, pcode] : members) {
        shell->CallbackArg = pcode;
        handler(shell->Screen, HelpShort, shell);
    }
    if (members.empty()) _cpWarning(shell, u"Group %s exists but has no commands", group);
}

void groupList(__cpHandle shell) {
    _cpPrint(shell, u"Defined groups:\n");
    bool any = false;
    _cpgdForEach([&](const __cpgdData& g) {
        // An entry with an empty name is not listed and leaves `any` FALSE, so a table holding
        // nothing else still prints the "no registered groups" line.
        if (!g.GroupName[0]) return;
        _cpPrint(shell, kr::format(u"  %s\n", g.GroupName));
        any = true;
    });
    if (!any) _cpPrint(shell, u"  -- There are no registered groups --\n");
}

}  // namespace

_CP_SHELL_COMMAND(_cpstCG, u"CG [<GroupName#TOKEN>]", u"CG [ GroupName ]\n",
                  u"  * Makes GroupName the current group (\\ is the root group)\n",
                  u"  * Without GroupName the groups are listed\n") {
    if (!_cpstArgPresent(shell, u"GroupName", 0)) {
        groupList(shell);
        return 0;
    }
    std::u16string group = _cpstArgText(shell, u"GroupName", 0, cpCommandNameLength);
    // The name is checked before the field is written, so a mistyped group leaves the current one
    // in place.
    if (!_cpcdGroupFind(group)) {
        _cpError(shell, u"Group \"%s\" is unknown", group);
        return 0;
    }
    _cpFieldSet(shell->Group, group);
    return 0;
}

_CP_SHELL_COMMAND(_cpstHELP, u"HELP %[<Topic#NBS>]%", u"HELP % [ Topic ] %\n",
                  u"  * Topic is a command name, or a group name followed by \\\n",
                  u"  * Without Topic the commands of the current group are listed\n") {
    std::vector<std::u16string> topics;
    // Topics are numbered from 0 and the first missing index ends the list.
    for (int32_t i = 0; i < cpTextLength && _cpstArgPresent(shell, u"Topic", i); ++i)
        topics.push_back(_cpstArgText(shell, u"Topic", i, cpTextLength));
    if (topics.empty()) {
        std::u16string group(shell->Group);
        // The trailing backslash is what marks a topic as a group. In group TOOLS the default
        // topic is "TOOLS\", which becomes "TOOLS" for groupHelp; in the root group "\" stays
        // single and becomes the empty name.
        topics.push_back(group == u"\\" ? group : group + u"\\");
    }
    for (std::u16string& topic : topics) {
        for (char16_t& c : topic)
            if (c == u'/') c = u'\\';
        if (!topic.empty() && topic.back() == u'\\') {
            topic.pop_back();
            groupHelp(shell, topic);
        } else {
            commandHelp(shell, topic);
        }
    }
    return 0;
}

_CP_SHELL_COMMAND(_cpstLOG, u"LOG [<Stop#\"Stop\">] [[<Append#\"Append\">] <Filename#NBS>]",
                  u"LOG [ \"Stop\" ] [ [ \"Append\" ] Filename ]\n",
                  u"  * LOG Filename starts a log of this screen; Append adds to the file\n",
                  u"  * LOG Stop ends it\n") {
    bool stop = _cpstArgPresent(shell, u"Stop", 0);
    bool append = _cpstArgPresent(shell, u"Append", 0);
    std::u16string file = _cpstArgText(shell, u"Filename", 0, cpTextLength);
    // True when both or neither of Stop and Filename are given. With Stop and no file it compares
    // true with false and passes; with neither it compares false with false and reports the error,
    // which also catches Append alone.
    if (stop == !file.empty()) {
        _cpError(shell, u"One of the recognized start/stop formats must be used");
        return 0;
    }
    if (stop)
        piciLogStop(shell->Screen);
    else
        piciLogStart(shell->Screen, file.c_str(), append ? TRUE : FALSE);
    return 0;
}

_CP_SHELL_COMMAND(_cpstPAUSE, u"PAUSE", u"PAUSE\n", u"  * Waits for one key on this screen\n") {
    _cpPrint(shell, u"Press a key when ready: ");
    // The key itself is discarded; only the wait matters.
    piciCharGet(shell->Screen);
    _cpPrint(shell, u"\n");
    return 0;
}

_CP_SHELL_COMMAND(_cpstSHELL, u"SHELL <ShellName#TOKEN> [<ForcedCommands#EOL>]",
                  u"SHELL ShellName [ ForcedCommands ]\n",
                  u"  * Starts a shell on the screen ShellName, in this shell's group\n",
                  u"  * ForcedCommands, the rest of the line, is its first input\n") {
    std::u16string name = _cpstArgText(shell, u"ShellName", 0, cpTextLength - 1);
    if (name.empty()) return 0;
    std::u16string forced = _cpstArgText(shell, u"ForcedCommands", 0, cpTextLength - 1);
    // The new shell is handed this shell's group, so its commands resolve from the same place.
    _cpShellStart(name.c_str(), shell->Group, forced.c_str(), cpShellDependent);
    return 0;
}

_CP_SHELL_COMMAND(_cpstEXIT, u"EXIT", u"EXIT\n", u"  * Ends this shell (not the main shell)\n") {
    if (shell->IfMain)
        _cpError(shell, u"Can not EXIT from main shell");
    else
        shell->IfExit = TRUE;
    return 0;
}

_CP_SHELL_COMMAND(_cpstERROR, u"ERROR:UINT32", u"ERROR : returns last error code\n",
                  u"  * Inside a CATCH part: the code that was caught; otherwise 0\n") {
    return shell->ErrorLast;
}

// ScanDetect opens an operand section that stays open while the names are scanned, and ScanError
// or ScanComplete closes it. Each path must pop exactly once what was pushed, or the sections of
// the enclosing statement are disturbed.
uintptr_t _cpstLOAD(__piciScreenHandle, cpOperationEnum op, __cpHandle shell) {
    switch (op) {
    case ScanDetect:
    case Execute:
        _cpxsSectionPush(shell);
        if (shell->IfSTMTScan) {
            _cpError(shell, u"LOAD command not available as conditional statement");
            // A refusal closes the section at once, because FALSE is returned with nothing left
            // open.
            _cpxsSectionPop(shell);
            return FALSE;
        }
        if (shell->IfCommandScan) {
            _cpError(shell, u"LOAD command not available as COMMAND statement");
            _cpxsSectionPop(shell);
            return FALSE;
        }
        // Execute has no scan to follow, so it closes its own section here, while ScanDetect
        // leaves it open for the names.
        if (op == Execute) _cpxsSectionPop(shell);
        return TRUE;
    case ScanError: _cpxsSectionPop(shell); return FALSE;
    case ScanComplete: {
        // The scanned names are the Text operands of this section.
        std::vector<std::u16string> files;
        // Operands come off last first, so each is inserted at the front to restore the typed
        // order: for LOAD A B, B is popped first, then A goes before it. The text is copied before
        // the pop, and operands of other kinds are dropped.
        for (int32_t i = 1; const __cpOperand* top = _cpxsTop(shell); ++i) {
            if (top->Origin == OriginScanNBS && top->ValueDetail.Representation == RepresentationText && top->Value)
                files.insert(files.begin(), reinterpret_cast<const char16_t*>(top->Value));
            _cpxsPop(shell);
            if (i > cpTextLength) break;
        }
        // The section is closed before any script runs, so the scripts' own statements do not work
        // on top of LOAD's operands. The names are already copied into `files`.
        _cpxsSectionPop(shell);
        // Each script runs to its end (or an interrupt or EXIT) before the
        // next; the loader keeps the depth limit and its messages.
        for (const std::u16string& file : files) {
            if (shell->IfInterrupt || shell->IfExit) break;
            _cpLoadFile(shell, file.c_str());
        }
        return TRUE;
    }
    default:
        // Other operations, among them the HelpShort and HelpLong that HELP sends, are answered
        // from these texts.
        return _cpstDescribe(shell, op, u"LOAD % <Filename#NBS> %", u"LOAD % Filename %\n",
                             {u"  * No more than 5 levels of files loading files\n",
                              u"  * A Filename without a dot gets the extension .CPS\n",
                              u"  * LOAD stands alone: not in a statement body or a COMMAND\n"});
    }
}

_CP_SHELL_COMMAND(_cpstOUTPUT, u"OUTPUT % <Value#TOS> %", u"OUTPUT % Value %\n",
                  u"  * Writes each Value in the form its type gives\n",
                  u"  * Arrays and dumps are limited to OUTPUTBytes bytes\n") {
    for (int32_t i = 0; i < cpTextLength; ++i) {
        // Takes the operand itself rather than its text, so that _cpoutValue still has the type to
        // format by. Three values occupy indexes 0 to 2, and the failed lookup at 3 ends the loop.
        const __cpOperand* value = _cpasFind(shell, u"Value", i);
        if (!value) break;
        _cpoutValue(shell, *value);
    }
    return 0;
}
