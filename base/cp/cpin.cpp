// Input sources of a shell: keyboard and forced lines, script files and
// their nesting.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/cp/cpsh.h"
#include "base/pi/pie.h"
#include "base/pi/pif.h"
#include "platform/text/krtext.h"

namespace {

// A bare name is searched like a program's data file: the current folder,
// then the folders of PATH.
std::u16string searched(const std::u16string& name) {
    // The filesystem calls below take ec, so a folder that cannot be read makes its candidate fail
    // the test instead of throwing; the value of ec itself is never looked at.
    std::error_code ec;
    std::string os = kr::toOs(name);
    std::vector<std::filesystem::path> folders{std::filesystem::current_path(ec)};
    if (const char* path = std::getenv("PATH")) {
        std::string all(path);
        // Empty pieces are skipped. For "/bin::/usr" start goes 0, 5, 6 and 11: the piece at 5 has
        // end equal to start and adds nothing, and 11 lies past the size of 10, which ends the
        // loop.
        for (std::size_t start = 0; start <= all.size();) {
            std::size_t end = all.find(':', start);
            if (end == std::string::npos) end = all.size();
            if (end > start) folders.emplace_back(all.substr(start, end - start));
            start = end + 1;
        }
    }
    for (const auto& folder : folders) {
        std::filesystem::path candidate = folder / os;
        if (std::filesystem::is_regular_file(candidate, ec)) {
            std::u16string full = kr::fromOs(std::filesystem::absolute(candidate, ec).string());
            // A full name of cpTextLength units or more is passed over, and the search goes on in
            // the next folder.
            if (full.size() < static_cast<std::size_t>(cpTextLength)) return full;
        }
    }
    return name;
}

// UTF-8 continuation bytes have the form 10xxxxxx. In the pair C3 A9 the first byte masks to C0
// and counts, the second masks to 80 and does not, so the pair is one character; plain ASCII bytes
// count too.
bool isLeadByte(int c) { return (c & 0xC0) != 0x80; }

}  // namespace

// Makes the script the shell's current source. On failure the error is reported, and both the
// stream and the source name are left null. The former InputStream is overwritten without being
// closed, so a caller that still needs it must save it first, as _cpLoadFile does.
BOOLEAN _cpslScriptOpen(__cpHandle shell, const char16_t* fileName) {
    std::u16string given = fileName ? fileName : u"";
    std::u16string path = given;
    if (given.find_first_of(u":\\/") == std::u16string::npos && !given.empty()) path = searched(given);
    // The default extension applies when the file name itself has none; a
    // dot in a folder name does not count.
    std::size_t nameStart = given.find_last_of(u":\\/");
    // In "C:\a.b\run" the last separator is at 6, so the search for a dot starts at 7, finds none,
    // and ".CPS" is appended.
    nameStart = nameStart == std::u16string::npos ? 0 : nameStart + 1;
    if (given.find(u'.', nameStart) == std::u16string::npos) path += u".CPS";
    FILE* stream = nullptr;
    TRY {
        stream = pifFOpen(path.c_str(), u"r");
    }
    CATCH {
        stream = nullptr;
    }
    END
    if (!stream) {
        _cpError(shell, u"Unable to open \"%s\"", path);
        shell->InputStream = nullptr;
        _cpStrFree(shell->SourceName);
        shell->SourceName = nullptr;
        return FALSE;
    }
    std::error_code ec;
    std::u16string full = path;
    // Records the absolute name where it can be formed, otherwise the path that was opened.
    if (auto abs = std::filesystem::absolute(kr::toOs(path), ec); !ec) full = kr::fromOs(abs.string());
    _cpStrFree(shell->SourceName);
    shell->SourceName = _cpStrDup(full);
    shell->InputStream = stream;
    shell->InputSource = InputSourceFile;
    shell->SourceLine = 0;
    shell->Input[0] = 0;
    shell->InputNext = shell->InputUnextract = 0;
    return TRUE;
}

// Starts the shell on its forced line, which is placed in Input as if it had been read already. A
// SourceLine of 0 makes promptText leave out the line number.
void _cpslKeyboardStart(__cpHandle shell) {
    shell->InputStream = nullptr;
    _cpFieldSet(shell->Input, shell->ForcedLine);
    // Only a keyboard source turns into a forced one, and only if there is text. lineRead switches
    // back to the keyboard when it needs the next line.
    if (shell->ForcedLine[0] && shell->InputSource == InputSourceKeyboard) shell->InputSource = InputSourceForced;
    shell->InputNext = shell->InputUnextract = 0;
    _cpStrFree(shell->SourceName);
    shell->SourceName = _cpStrDup(shell->ShellName ? shell->ShellName : u"");
    shell->SourceLine = 0;
}

// Returns null when memory runs out, with the shell's fields unchanged. The stream pointer is
// merely copied, so shell and state share it until _cpslScriptOpen replaces the shell's.
__cpslState* _cpslStateSave(__cpHandle shell) {
    try {
        auto* state = new __cpslState{};
        state->InputSource = shell->InputSource;
        state->InputStream = shell->InputStream;
        state->SourceName = shell->SourceName;
        state->SourceLine = shell->SourceLine;
        _cpFieldSet(state->Input, shell->Input);
        state->NextIndex = shell->InputNext;
        state->UnextractIndex = shell->InputUnextract;
        // The saved state owns the name now; the shell gets a copy.
        shell->SourceName = _cpStrDup(state->SourceName ? state->SourceName : u"");
        return state;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Uses up the state: its name passes to the shell and the state is deleted, so it can be restored
// once only. The shell's current stream is overwritten, not closed; the caller closes it
// beforehand.
void _cpslStateRestore(__cpHandle shell, __cpslState* state) {
    if (!state) return;
    _cpStrFree(shell->SourceName);
    shell->InputSource = state->InputSource;
    shell->InputStream = state->InputStream;
    shell->SourceName = state->SourceName;
    shell->SourceLine = state->SourceLine;
    _cpFieldSet(shell->Input, state->Input);
    shell->InputNext = state->NextIndex;
    shell->InputUnextract = state->UnextractIndex;
    delete state;
}

void _cpslClose(__cpHandle shell) {
    if (shell->InputStream) {
        FILE* stream = shell->InputStream;
        // Cleared before the close, so that the shell no longer holds the stream even if the close
        // throws.
        shell->InputStream = nullptr;
        TRY {
            pifFClose(stream);
        }
        CATCH {
            // A failed close of a file only read loses nothing.
        }
        END
    }
    _cpStrFree(shell->SourceName);
    shell->SourceName = nullptr;
}

BOOLEAN _cpslFileLineRead(__cpHandle shell) {
    FILE* stream = shell->InputStream;
    if (!stream) return FALSE;
    // Bytes up to the line feed or up to 511 characters (counted by UTF-8
    // lead bytes, so that a character is never split between pieces).
    std::string bytes;
    int32_t characters = 0;
    for (;;) {
        int c = std::fgetc(stream);
        if (c == EOF) break;
        if (isLeadByte(c)) {
            // A line of 600 ASCII characters plus line feed arrives as 511 characters, then as 89
            // and the line feed. Each piece counts as a source line.
            if (characters == cpTextLength - 1) {
                std::ungetc(c, stream);
                break;
            }
            ++characters;
        }
        bytes += static_cast<char>(c);
        if (c == '\n') break;
    }
    // Only an end of file met at once gives no bytes; a last line without a line feed is still
    // delivered.
    if (bytes.empty()) return FALSE;
    std::u16string line = kr::fromOs(bytes);
    // Input is zero-terminated text, so a zero character inside the line would cut off what
    // follows it.
    for (auto& ch : line)
        if (ch == 0) ch = u' ';
    _cpFieldSet(shell->Input, line);
    shell->InputNext = shell->InputUnextract = 0;
    ++shell->SourceLine;
    return TRUE;
}

// Runs a script inside the current shell and returns when its input ends. TRUE means that it was
// opened and processed, not that its statements succeeded.
BOOLEAN _cpLoadFile(__cpHandle shell, const char16_t* fileName) {
    if (shell->InputDepth >= cpLoadDepthLimit) {
        _cpError(shell, u"LOAD recurse depth of %d exceeded", cpLoadDepthLimit);
        _cpWarning(shell, u"Load of \"%s\" ignored", fileName ? fileName : u"");
        return FALSE;
    }
    // Puts the shell's input, depth and store back however the script
    // ends (an error thrown by the console ends the shell through here).
    struct Nesting {
        __cpHandle shell;
        __cpslState* state = nullptr;
        __cppsPCodeHeader* outer = nullptr;
        __cppsPCodeHeader* store = nullptr;
        ~Nesting() {
            // Without a saved state neither depth nor PCode has been changed, so there is nothing
            // to undo.
            if (!state) return;
            if (FILE* stream = shell->InputStream) {
                shell->InputStream = nullptr;
                std::fclose(stream);
            }
            // The outer store is put back before the script's own is destroyed below, so the shell
            // never points to a destroyed store.
            shell->PCode = outer;
            --shell->InputDepth;
            _cpslStateRestore(shell, state);
            _cppsDestroy(store);
        }
    } nesting{shell};
    try {
        nesting.store = _cppsCreate();
    } catch (const std::bad_alloc&) {
        _cpError(shell, u"internal ** out of memory for LOAD");
        return FALSE;
    }
    nesting.state = _cpslStateSave(shell);
    if (!nesting.state) {
        // The destructor does nothing while state is null, so the store has to be destroyed here.
        _cppsDestroy(nesting.store);
        _cpError(shell, u"internal ** out of memory for LOAD");
        return FALSE;
    }
    nesting.outer = shell->PCode;
    ++shell->InputDepth;
    // A failed open also leaves through the destructor, which finds no stream to close and
    // restores the rest.
    if (!_cpslScriptOpen(shell, fileName)) return FALSE;
    // With a store of its own, the script neither appends to nor frees the outer code, which may
    // be running this very load.
    shell->PCode = nesting.store;
    // The current scope is the script's floor: loaded at scope 2, a stray } in the script is
    // reported instead of closing the caller's block.
    _cpSourceProcess(shell, shell->StatementScope);
    return TRUE;
}
