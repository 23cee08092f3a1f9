// Command declarations: the declaration grammar, type names, the command
// table and the group list, registration and lookup.
#include <mutex>

#include "base/cp/cpcore.h"
#include "base/pi/pie.h"

namespace {

// Turns the syntax text that a command handler returns into a table entry, and finds, lists and
// drops those entries. registerCommand asks the handler for its text, takes the identifier and
// return type from it, hands the rest to _cpcdSyntaxParse and then, under the table lock, appends
// an entry or rewrites the one with the same name. Type names and argument elements are both read
// through Reader, which can also work on the shell's input line and then moves the shell's
// positions. Entries hold raw pointers to their texts and scan definition, so entryFree has to run
// before an entry is erased or overwritten. Lookups return pointers into the table itself.
void entryFree(__cpcdData* e);

struct Tables {
    // Has to be recursive: registerCommand holds it while calling _cpcdFindExact, which locks it
    // again, and a visitor in _cpcdForEach may do lookups too.
    std::recursive_mutex lock;  // registration at run time (COMMAND) against lookups
    __cpcdTable commands;
    __cpgdTable groups;
    // Module registrations live for the process (see _cpcdPCodeCommandsDrop).
    ~Tables() {
        // After _cpcdTableDestroy the table is empty and this loop does nothing, so the two ways
        // of freeing do not collide.
        for (auto& e : commands) entryFree(&e);
    }
};

// The tables are built on the first call, so commands can register during static initialisation
// whatever the order of the source files. The pointers in __cpGlobal are set as a side effect,
// which means they are filled in once something has come through here.
Tables& tables() {
    static Tables t;
    __cpGlobal.RegisteredCommands = &t.commands;
    __cpGlobal.RegisteredGroups = &t.groups;
    return t;
}

// The range from tab to carriage return takes in line feed, vertical tab and form feed, so a
// declaration may run over several lines.
bool isBlank(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// Reads a declaration or a type name from a text of its own or from the
// shell's input line, by characters and by lexer tokens.
class Reader {
public:
    // A null text selects the shell's input line, starting at InputNext; with no shell either, the
    // reader sees an empty string. start_ copies pos_, which works because members are initialised
    // in the order they are declared, pos_ before start_.
    Reader(__cpHandle shell, const char16_t* text)
        : shell_(shell),
          fromInput_(!text),
          base_(text ? text : (shell ? shell->Input : u"")),
          pos_(!text && shell ? shell->InputNext : 0),
          start_(pos_) {}

    bool fromInput() const { return fromInput_; }
    int32_t pos() const { return pos_; }
    void seek(int32_t pos) { pos_ = pos; }
    // Moves pos_ past blanks before looking, so a later pos() points at the character returned and
    // not at the blanks before it.
    char16_t peekChar() {
        while (base_[pos_] && isBlank(base_[pos_])) ++pos_;
        return base_[pos_];
    }
    // Stays put on the terminating null, so the skip loops and the final take of ">" cannot run
    // past the end of the text.
    void takeChar() {
        if (base_[pos_]) ++pos_;
    }
    // The token's text lands in `text` (kept off the stack: shell threads
    // have small stacks).
    __cpslToken token(std::u16string& text) {
        // Remembered for giveBack, which can therefore undo the latest token and no earlier one.
        last_ = pos_;
        int32_t end = 0;
        // Refilled with nulls for each token, so the assign from buffer_.data() below stops at the
        // end of the new token and picks up nothing from the one before.
        buffer_.assign(cpTextLength, u'\0');
        __cpslToken t = _cpslTokenGet(shell_, base_ + pos_, buffer_.data(), &end);
        text.assign(buffer_.data());
        // The lexer was given base_ + pos_, so its end is an offset from there and is added, not
        // stored.
        pos_ += end;
        return t;
    }
    void giveBack() { pos_ = last_; }
    // Leaves the shell's positions after what was consumed.
    void finish(int32_t* end) {
        // A text of its own leaves the shell's input alone. For the input line, InputUnextract
        // gets the place where reading began and InputNext the place where it stopped.
        if (fromInput_ && shell_) {
            shell_->InputUnextract = start_;
            shell_->InputNext = pos_;
        }
        // An index from the start of the text read; for the input line that is an index into
        // shell->Input, not a count of characters consumed.
        if (end) *end = pos_;
    }

private:
    __cpHandle shell_;
    bool fromInput_;
    const char16_t* base_;
    int32_t pos_;
    int32_t start_;
    int32_t last_ = 0;
    std::u16string buffer_;
};

// Reads an optional qualifier, a name and at most one "*", then builds the detail from the type
// entry found. On failure the reader is put back where the type began, which lets argSpecParse
// skip on to ">" and leaves the shell's input unconsumed in _cpcdTypeParse. With `report` off, a
// name that is simply not a type fails quietly, but a mistake after a qualifier is still reported,
// since the text was then clearly meant as a type.
bool typeParse(__cpHandle shell, Reader& r, BOOLEAN report, __cpValueDetail* detail, std::u16string* display) {
    std::u16string token;
    int32_t startPos = r.pos();
    __cpslToken t = r.token(token);
    if (t != TokenIdentifier) {
        if (report) _cpError(shell, u"\"%s\" is unexpected at the start of a type", token);
        r.seek(startPos);
        return false;
    }
    uint32_t kind = tsxrKindAny;
    bool qualified = false;
    std::u16string name = token, shown = token;
    if (_cpNameEqual(token, u"struct") || _cpNameEqual(token, u"union") || _cpNameEqual(token, u"enum") ||
        _cpNameEqual(token, u"unsigned")) {
        qualified = true;
        // Unlike the other three qualifiers this one does not narrow the kind; it becomes part of
        // the name. "unsigned long" is looked up as "unsignedlong" with tsxrKindAny, while
        // messages show "unsigned long".
        bool isUnsigned = _cpNameEqual(token, u"unsigned");
        if (!isUnsigned)
            kind = _cpNameEqual(token, u"struct")  ? tsxrTypeStruct
                   : _cpNameEqual(token, u"union") ? tsxrTypeUnion
                                                   : tsxrTypeEnum;
        // Kept because the next r.token overwrites `token`, and both the message and `shown` need
        // the qualifier.
        std::u16string word = token;
        if (r.token(token) != TokenIdentifier) {
            _cpError(shell, u"\"%s\" not expected after \"%s\" in type", token, word);
            r.seek(startPos);
            return false;
        }
        name = isUnsigned ? u"unsigned" + token : token;
        shown = word + u" " + token;
    }
    const __tsxrEntry* entry = tsxrLookup(name.c_str(), kind);
    if (!entry) {
        if (report || qualified) _cpError(shell, u"type \"%s\" [0x%04x %s] is unknown", shown, kind, name);
        r.seek(startPos);
        return false;
    }
    BOOLEAN pointer = FALSE;
    // One "*" is taken here. For "VOIDP * *" the second stays in the text, and argSpecParse then
    // refuses it as not being ">".
    if (r.token(token) == TokenOperatorMultiply) {
        pointer = TRUE;
        shown += u" *";
    } else {
        // The token read to look for "*" belongs to whatever follows the type, such as ">" or "<",
        // and must be seen again by the caller.
        r.giveBack();
    }
    if (!_cpvdDetailFromEntry(shell, entry, pointer, detail)) {
        r.seek(startPos);
        return false;
    }
    if (display) *display = shown;
    return true;
}

// The words allowed after "#" in an element, matched through _cpNameEqual and written back in this
// spelling, so "#Syntax" becomes "#SYNTAX". ScanActionTEXT is not here because it is chosen by a
// quoted literal.
const struct {
    const char16_t* word;
    __cpsgScanAction action;
} scanWords[] = {
    {u"EOL", ScanActionEOL},     {u"NBS", ScanActionNBS}, {u"STMT", ScanActionSTMT}, {u"SYNTAX", ScanActionSYNTAX},
    {u"TOKEN", ScanActionTOKEN}, {u"TOS", ScanActionTOS}, {u"TYPE", ScanActionTYPE}, {u"VALUE", ScanActionVALUE},
};

const char16_t* scanWordOf(__cpsgScanAction action) {
    for (const auto& w : scanWords)
        if (w.action == action) return w.word;
    return u"";
}

bool isStruct(const __cpValueDetail& d) {
    return d.Representation == RepresentationStruct || d.Representation == RepresentationUnion;
}

// Makes a struct or union detail a pointer to it.
bool toPointer(__cpHandle shell, __cpValueDetail* d) {
    // The new detail is built completely before the old one is released, so on failure *d is
    // unchanged and still has to be released by its owner.
    __cpValueDetail pointer{};
    const __tsxrEntry* entry = d->TSEntry ? d->TSEntry : d->TargetEntry;
    if (!_cpvdDetailFromEntry(shell, entry, TRUE, &pointer)) return false;
    _cpvdDetailRelease(d);
    *d = pointer;
    return true;
}

// Makes the elements for "[", "]" and "%", which carry an action but no value, hence the void
// detail.
__cpsgData markElement(__cpsgScanAction action) {
    __cpsgData e{};
    e.ScanAction = action;
    _cpvdDetailInit(&e.ValueDetail, RepresentationVoid);
    return e;
}

// One "<...>" element (the "<" already taken). Returns false when the
// whole parse must end as failed; `ok` turns false on a reported error.
bool argSpecParse(__cpHandle shell, BOOLEAN report, Reader& r, const std::u16string& soFar, __cpsgData* element,
                  std::u16string* canonical, bool* ok) {
    std::u16string token;
    *element = __cpsgData{};
    // ScanActionDefault stands for "no # part seen" during the parse; it is turned into VALUE
    // further down, before the check that a type fits the action.
    element->ScanAction = ScanActionDefault;
    _cpvdDetailInit(&element->ValueDetail, RepresentationPoly);
    std::u16string name, scanPart, typePart;
    bool typed = false;

    int32_t before = r.pos();
    // The name is optional. If the first token is not an identifier it is pushed back, because it
    // may be the "#", ":" or ">" that comes next.
    if (r.token(token) == TokenIdentifier)
        name = token;
    else
        r.seek(before);

    if (r.peekChar() == u'#') {
        r.takeChar();
        before = r.pos();
        __cpslToken t = r.token(token);
        if (t == TokenString) {
            std::u16string literal(token);
            // The token still has its quotes. For "=" with quotes it is three characters long, and
            // substr(1, 1) leaves the bare = that goes into Text.
            if (literal.size() >= 2) literal = literal.substr(1, literal.size() - 2);
            element->ScanAction = ScanActionTEXT;
            _cpFieldSet(element->Text, literal);
            scanPart = u"#\"" + literal + u"\"";
        } else {
            bool known = false;
            if (t == TokenIdentifier)
                for (const auto& w : scanWords)
                    if (_cpNameEqual(token, w.word)) {
                        element->ScanAction = w.action;
                        scanPart = std::u16string(u"#") + w.word;
                        known = true;
                    }
            if (!known) {
                if (report) _cpError(shell, u"Unknown scan \"%s\" (%s)", token, soFar);
                *ok = false;
                // An unknown word is consumed, but any other token is put back, as it may be the
                // ">" that closes the element.
                if (t != TokenIdentifier) r.seek(before);
            }
        }
    }

    if (r.peekChar() == u':') {
        r.takeChar();
        std::u16string display;
        __cpValueDetail detail{};
        if (typeParse(shell, r, report, &detail, &display)) {
            typed = true;
            // The polymorphic detail set at the start is released before being overwritten; from
            // here on the element owns `detail`.
            _cpvdDetailRelease(&element->ValueDetail);
            element->ValueDetail = detail;
            typePart = display;
            if (isStruct(detail)) {
                // No and Break refuse a struct passed by value and end the whole parse. The other
                // settings turn it into a pointer, with a warning under Warn if reporting is on.
                __cpAllowable allow = __cpGlobal.StructArgumentAllow;
                if (allow == AllowableNo || allow == AllowableBreak) {
                    if (report) _cpError(shell, u"%s is struct/union - not allowed", display);
                    if (allow == AllowableBreak) _cpAllowableBreak(__FILE__, __LINE__);
                    *ok = false;
                    return false;
                }
                if (allow == AllowableWarn && report)
                    _cpWarning(shell, u"%s is struct/union - converted to pointer type", display);
                if (!toPointer(shell, &element->ValueDetail)) {
                    *ok = false;
                    return false;
                }
                typePart += u" *";
            }
        } else {
            *ok = false;
            // Resynchronise at the closing ">".
            while (r.peekChar() && r.peekChar() != u'>') r.takeChar();
        }
    }

    // At the end of the text no ">" can follow, so the whole parse ends. A wrong character is
    // milder: the text is skipped to the next ">" and parsing goes on, to report further mistakes
    // in the same pass.
    char16_t close = r.peekChar();
    if (!close) {
        if (report) _cpError(shell, u"End of line before end of argument specification (%s)", soFar);
        *ok = false;
        return false;
    }
    if (close != u'>') {
        if (report) _cpError(shell, u"'%c' found instead of expected > (%s)", close, soFar);
        *ok = false;
        while (r.peekChar() && r.peekChar() != u'>') r.takeChar();
    }
    r.takeChar();

    // An unnamed element is named after its content: <#"="> gets the name #"=" and <:INT32> gets
    // :INT32.
    if (name.empty()) {
        if (!scanPart.empty())
            name = scanPart;
        else if (typed)
            name = u":" + typePart;
    }
    if (name.empty() && scanPart.empty() && !typed) {
        if (report) _cpError(shell, u"Empty argument specification (%s)", soFar);
        *ok = false;
        return true;
    }
    if (element->ScanAction == ScanActionDefault) element->ScanAction = ScanActionVALUE;
    // A type fits only a VALUE element, so <Name#NBS:UINT16> is refused while <Size:UINT16>, just
    // changed from Default to VALUE, passes.
    if (typed && element->ScanAction != ScanActionVALUE) {
        if (report) _cpError(shell, u"Type specification is inappropriate for scan action (%s)", soFar);
        *ok = false;
        return false;
    }
    _cpFieldSet(element->ArgName, name);

    // A name derived from the content is left out of the canonical text, otherwise <#"="> would
    // come out as <#"="#"=">.
    std::u16string shownName = (name == scanPart || (typed && name == u":" + typePart)) ? u"" : name;
    *canonical = u"<" + shownName + scanPart + (typed ? u":" + typePart : u"") + u">";
    return true;
}

// Frees what the entry owns but leaves the entry in the table. The three pointers are nulled so
// that a second call does not free them again.
void entryFree(__cpcdData* e) {
    _cpStrFree(e->SyntaxText);
    _cpStrFree(e->RegistrationFile);
    _cpvdDetailRelease(&e->Return);
    _cpsgDefinitionDestroy(e->ScanDefinition);
    e->SyntaxText = nullptr;
    e->RegistrationFile = nullptr;
    e->ScanDefinition = nullptr;
}

// The caller must hold t.lock. A command without a group brings an empty component, which is
// entered once like any other name.
void groupRegisterLocked(Tables& t, const char16_t* group) {
    for (const auto& g : t.groups)
        if (_cpNameEqual(g.GroupName, group)) return;
    __cpgdData g{};
    _cpFieldSet(g.GroupName, group);
    t.groups.push_back(g);
}

void registerCommand(__cpHandle shell, cpCallback handler, __cpCommandType type, void* pcode, const char16_t* file,
                     int line) {
    const char16_t* fileText = file ? file : u"";
    // The handler receives the shell but not `pcode`, so the pointer has to be in CallbackArg
    // before the Syntax call below.
    if (shell) shell->CallbackArg = pcode;

    auto syntax = reinterpret_cast<const char16_t*>(handler(nullptr, Syntax, shell));
    if (!syntax) {
        _cpWarning(shell, u"Command \"%s\" (%s %d) registration ignored", u"", fileText, line);
        return;
    }
    __cpcdData entry{};
    entry.CommandType = type;
    entry.Callback = handler;
    entry.PCode = pcode;
    entry.RegistrationLine = line;
    // Copied because the text behind the returned pointer belongs to the handler, while the entry
    // needs it for as long as it is registered.
    entry.SyntaxText = _cpStrDup(syntax);
    entry.RegistrationFile = _cpStrDup(fileText);
    // Frees the entry on every early return below. It is disarmed by setting e to null once the
    // table has taken over the pointers.
    struct Guard {
        __cpcdData* e;
        ~Guard() {
            if (e) entryFree(e);
        }
    } guard{&entry};

    // The identifier: up to ":" or a blank, "/" as "\", upper case.
    std::u16string_view text(syntax);
    std::size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    std::u16string ident;
    // "ds/Open:VOIDP" becomes "DS\OPEN", with i left on the ":" where the return type is read
    // from.
    for (; i < text.size() && text[i] != u':' && !isBlank(text[i]); ++i)
        ident += text[i] == u'/' ? u'\\' : _cpUpper(text[i]);
    // Tested before the leading backslash is added. That still fits for a name without a group,
    // because the name limit below is much smaller: 32 characters plus the backslash make 33,
    // against a largest identifier of 42.
    if (ident.size() >= static_cast<std::size_t>(cpCommandNameLength)) {
        _cpError(shell, u"Command \"%s\" (%s %d) identifier >= %d characters", ident, fileText, line,
                 cpCommandNameLength);
        return;
    }
    if (ident.find(u'\\') == std::u16string::npos) ident = u"\\" + ident;
    // The first backslash divides group from name, so "A\B\C" is name "B\C" in group "A", and
    // "\LONELY" has an empty group.
    std::size_t cut = ident.find(u'\\');
    std::u16string group = ident.substr(0, cut), name = ident.substr(cut + 1);
    if (group.size() >= static_cast<std::size_t>(cpGroupComponentLength)) {
        _cpError(shell, u"Command \"%s\" (%s %d) group component \"%s\" >= %d characters", ident, fileText, line, group,
                 cpGroupComponentLength);
        return;
    }
    if (name.size() >= static_cast<std::size_t>(cpNameComponentLength)) {
        _cpError(shell, u"Command \"%s\" (%s %d) name component \"%s\" >= %d characters", ident, fileText, line, name,
                 cpNameComponentLength);
        return;
    }
    _cpFieldSet(entry.CommandName, ident);
    _cpFieldSet(entry.GroupComponent, group);
    _cpFieldSet(entry.NameComponent, name);

    // The return type.
    Reader r(shell, entry.SyntaxText);
    r.seek(static_cast<int32_t>(i));
    if (r.peekChar() == u':') {
        r.takeChar();
        if (!typeParse(shell, r, TRUE, &entry.Return, nullptr)) {
            _cpWarning(shell, u"Command \"%s\" (%s %d) registration ignored", ident, fileText, line);
            return;
        }
    } else {
        // Without ":" the command returns VOID, described by a real type entry like any declared
        // type; if that entry is missing the command is refused.
        const __tsxrEntry* voidEntry = tsxrLookup(u"VOID");
        if (!voidEntry || !_cpvdDetailFromEntry(shell, voidEntry, FALSE, &entry.Return)) {
            _cpError(shell, u"Command \"%s\" (%s %d) Error establishing VOID return", ident, fileText, line);
            _cpWarning(shell, u"Command \"%s\" (%s %d) registration ignored", ident, fileText, line);
            return;
        }
    }
    // A struct return becomes a pointer to the struct, unless StructCommandAllow refuses it. Warn
    // differs from the permissive setting only in its message.
    if (isStruct(entry.Return)) {
        __cpAllowable allow = __cpGlobal.StructCommandAllow;
        if (allow == AllowableNo || allow == AllowableBreak) {
            _cpError(shell, u"Command \"%s\" (%s %d) returns struct/ union - registration ignored", ident, fileText,
                     line);
            if (allow == AllowableBreak) _cpAllowableBreak(__FILE__, __LINE__);
            return;
        }
        if (allow == AllowableWarn)
            _cpWarning(shell, u"Command \"%s\" (%s %d) returns struct/ union - implicit pointer conversion", ident,
                       fileText, line);
        if (!toPointer(shell, &entry.Return)) {
            _cpWarning(shell, u"Command \"%s\" (%s %d) registration ignored", ident, fileText, line);
            return;
        }
    }

    // The argument elements.
    __cpsgDefinition* definition = nullptr;
    // r.pos() is just past the return type. As this is a text of its own, a stray character counts
    // as an error and does not end the declaration quietly.
    if (!_cpcdSyntaxParse(shell, entry.SyntaxText + r.pos(), TRUE, &definition, nullptr, nullptr)) {
        _cpWarning(shell, u"Command \"%s\" (%s %d) registration ignored", ident, fileText, line);
        return;
    }
    // A null ScanDefinition is how an entry without arguments is stored, so an empty list is not
    // kept.
    if (definition && definition->empty()) {
        _cpsgDefinitionDestroy(definition);
        definition = nullptr;
    }
    entry.ScanDefinition = definition;

    Tables& t = tables();
    // Held from the lookup to the end of the change, so two threads registering the same name
    // cannot both find it absent and append it twice.
    std::lock_guard lock(t.lock);
    __cpcdData* old = _cpcdFindExact(ident);
    if (!old) {
        t.commands.push_back(entry);
        // Disarmed after push_back, so if that throws the guard still frees the strings, and
        // before the group is added, since by then the table owns them.
        guard.e = nullptr;
        groupRegisterLocked(t, entry.GroupComponent);
        return;
    }
    __cpAllowable allow = __cpGlobal.RedefineCommandAllow;
    if (allow == AllowableNo || allow == AllowableBreak) {
        _cpError(shell, u"COMMAND \"%s\" would redefine definition from (%s %d)", ident,
                 old->RegistrationFile ? old->RegistrationFile : u"", old->RegistrationLine);
        _cpWarning(shell, u"COMMAND registration ignored");
        if (allow == AllowableBreak) _cpAllowableBreak(__FILE__, __LINE__);
        return;
    }
    // Must come before entryFree, because the message prints the old registration file.
    if (allow == AllowableWarn)
        _cpWarning(shell, u"Command \"%s\" (%s %d) redefined from (%s %d)", ident, fileText, line,
                   old->RegistrationFile ? old->RegistrationFile : u"", old->RegistrationLine);
    // The entry is rewritten in place, so pointers to it obtained earlier now see the new
    // definition. The name fields are not copied, as the lookup has just matched them.
    entryFree(old);
    old->CommandType = entry.CommandType;
    old->Return = entry.Return;
    old->SyntaxText = entry.SyntaxText;
    old->Callback = entry.Callback;
    old->PCode = entry.PCode;
    old->RegistrationFile = entry.RegistrationFile;
    old->RegistrationLine = entry.RegistrationLine;
    old->ScanDefinition = entry.ScanDefinition;
    guard.e = nullptr;
}

}  // namespace

// Accepts null, which is what an entry without arguments holds. Details are released first because
// deleting the list does not do it.
void _cpsgDefinitionDestroy(__cpsgDefinition* definition) {
    if (!definition) return;
    for (auto& e : *definition) _cpvdDetailRelease(&e.ValueDetail);
    delete definition;
}

// Returns a list that the caller must free with _cpsgDefinitionDestroy, or a null result and
// FALSE. A null text means the shell's input line. After the first mistake parsing usually goes
// on, so that one call can report several, but no further elements are kept. An empty text
// succeeds with an empty list.
BOOLEAN _cpcdSyntaxParse(__cpHandle shell, const char16_t* text, BOOLEAN report, __cpsgDefinition** result,
                         std::u16string* canonicalOut, int32_t* end) {
    *result = nullptr;
    Reader r(shell, text);
    auto* list = new __cpsgDefinition;
    std::u16string canonical;
    bool ok = true, repeatOpen = false;
    int depth = 0;
    // Takes over the detail in e: it goes into the list or, after a mistake, is released at once.
    // The canonical text grows either way, since error messages quote it to show how far the parse
    // came.
    auto add = [&](__cpsgData e, std::u16string_view shown) {
        if (ok)
            list->push_back(e);
        else
            _cpvdDetailRelease(&e.ValueDetail);
        if (!canonical.empty()) canonical += u' ';
        canonical += shown;
    };
    bool stop = false, reachedEnd = false;
    while (!stop) {
        char16_t c = r.peekChar();
        switch (c) {
        case 0: stop = reachedEnd = true; break;
        case u'%':
            r.takeChar();
            if (depth > 0) {
                if (report) _cpError(shell, u"Repeat within optional sequence (%s)", canonical);
                ok = false;
            }
            // The same character opens and closes, so repeats do not nest: the second "%" ends the
            // first. A repeat may contain "[...]" but not the other way round.
            add(markElement(repeatOpen ? ScanActionRepeatEnd : ScanActionRepeatStart), u"%");
            repeatOpen = !repeatOpen;
            break;
        case u'[':
            r.takeChar();
            ++depth;
            add(markElement(ScanActionOptionStart), u"[");
            break;
        case u']':
            r.takeChar();
            if (--depth < 0) {
                if (report) _cpError(shell, u"] without matching [ (%s)", canonical);
                ok = false;
                // Reset so that one stray "]" is reported once and does not upset the count for
                // the brackets after it.
                depth = 0;
            }
            add(markElement(ScanActionOptionEnd), u"]");
            break;
        case u'<': {
            r.takeChar();
            __cpsgData element{};
            std::u16string shown;
            bool elementOk = true;
            bool goOn = argSpecParse(shell, report, r, canonical, &element, &shown, &elementOk);
            // A faulty element that did close lets the loop go on. If goOn is false the loop stops
            // with reachedEnd still false.
            if (!elementOk) ok = false;
            if (elementOk)
                add(element, shown);
            else
                _cpvdDetailRelease(&element.ValueDetail);
            if (!goOn) stop = true;
            break;
        }
        default:
            if (r.fromInput()) {
                stop = reachedEnd = true;  // the rest belongs to the statement
                break;
            }
            if (report) _cpError(shell, u"Expecting %%[]< or \", but found %c (%s)", c, canonical);
            ok = false;
            r.takeChar();
            break;
        }
    }
    // The balance checks run only when the text was read to its end; after an aborted element the
    // closing marks may simply not have been reached.
    if (reachedEnd && repeatOpen) {
        if (report) _cpError(shell, u"Unmatched repeat specifiers (%s)", canonical);
        ok = false;
    }
    if (reachedEnd && depth != 0) {
        if (report) _cpError(shell, u"Missmatched optional specifiers (%s)", canonical);
        ok = false;
    }
    // Also done after a failed parse, so the shell's input position moves past what was read in
    // either case.
    r.finish(end);
    if (!ok) {
        _cpsgDefinitionDestroy(list);
        return FALSE;
    }
    if (canonicalOut) *canonicalOut = canonical;
    *result = list;
    return TRUE;
}

BOOLEAN _cpcdTypeParse(__cpHandle shell, BOOLEAN report, const char16_t* text, __cpValueDetail* detail,
                       std::u16string* display, int32_t* end) {
    Reader r(shell, text);
    bool ok = typeParse(shell, r, report, detail, display);
    // After a failure typeParse has restored the position, so for the input line InputNext ends up
    // where it started.
    r.finish(end);
    return ok ? TRUE : FALSE;
}

// The lock covers the search, not later use of the returned pointer. registerCommand holds it
// around this call as well, so the entry cannot change between lookup and rewrite.
__cpcdData* _cpcdFindExact(std::u16string_view identifier) {
    Tables& t = tables();
    std::lock_guard lock(t.lock);
    for (auto& e : t.commands)
        if (_cpNameEqual(e.CommandName, identifier)) return &e;
    return nullptr;
}

// A name without a backslash is tried at the root, then in the shell's group, then in clib, and
// the first match wins. With group GRP, "lone" finds \LONE even if GRP\LONE exists, and GRP\GETS
// comes before CLIB\GETS. A name with a backslash is looked up as it stands.
__cpcdData* _cpcdFindTyped(__cpHandle shell, std::u16string_view typed) {
    if (typed.empty()) return nullptr;
    if (typed.find(u'\\') == std::u16string_view::npos) {
        std::u16string name(typed);
        if (__cpcdData* e = _cpcdFindExact(u"\\" + name)) return e;
        if (shell) {
            std::u16string group(shell->Group);
            // The root group is itself a backslash, so it is joined without a second one: "\" and
            // "gets" give "\gets", "GRP" and "gets" give "GRP\gets".
            std::u16string full = group.find(u'\\') != std::u16string::npos ? group + name : group + u"\\" + name;
            if (__cpcdData* e = _cpcdFindExact(full)) return e;
        }
        if (__cpcdData* e = _cpcdFindExact(u"clib\\" + name)) return e;
    }
    return _cpcdFindExact(typed);
}

BOOLEAN _cpcdGroupFind(std::u16string_view group) {
    // The root counts as a group although it has no entry of that name in the list.
    if (group == u"\\") return TRUE;
    Tables& t = tables();
    std::lock_guard lock(t.lock);
    for (const auto& g : t.groups)
        if (_cpNameEqual(g.GroupName, group)) return TRUE;
    return FALSE;
}

// The visitor runs under the table lock. It may look commands up, but should not drop or register
// them, as that changes the table beneath the running loop.
void _cpcdForEach(const std::function<void(__cpcdData&)>& visit) {
    Tables& t = tables();
    std::lock_guard lock(t.lock);
    for (auto& e : t.commands) visit(e);
}

void _cpgdForEach(const std::function<void(const __cpgdData&)>& visit) {
    Tables& t = tables();
    std::lock_guard lock(t.lock);
    for (const auto& g : t.groups) visit(g);
}

std::u16string _cpcdDefinitionText(const __cpsgDefinition* definition) {
    // A null definition is the normal case for a command without arguments; a non-null empty list
    // can come straight from _cpcdSyntaxParse.
    if (!definition) return u" No Definition\n";
    if (definition->empty()) return u"  Empty definition";
    std::u16string text;
    for (const auto& e : *definition) {
        switch (e.ScanAction) {
        case ScanActionOptionStart: text += u"["; break;
        case ScanActionOptionEnd: text += u"]"; break;
        case ScanActionRepeatStart:
        case ScanActionRepeatEnd: text += u"%"; break;
        case ScanActionEOL:
        case ScanActionNBS:
        case ScanActionTYPE:
        case ScanActionSYNTAX:
        case ScanActionSTMT:
        case ScanActionTOKEN:
        // The name is written even when it was derived from the scan word, so <#EOL> is listed as
        // <#EOL#EOL>, unlike in the canonical text.
        case ScanActionTOS: text += kr::format(u" <%s#%s>", e.ArgName, scanWordOf(e.ScanAction)); break;
        case ScanActionTEXT: text += kr::format(u" <%s#TEXT>", e.ArgName); break;
        case ScanActionVALUE:
            // A polymorphic detail means that no type was declared, so none is shown.
            if (e.ValueDetail.Representation == RepresentationPoly)
                text += kr::format(u" <%s#VALUE>", e.ArgName);
            else
                text += kr::format(u" <%s#VALUE:%s>", e.ArgName, _cpDetailTypeName(e.ValueDetail));
            break;
        default: text += kr::format(u" <?0x%x?>", e.ScanAction); break;
        }
    }
    return text;
}

void _cpcdDefinitionList(__cpHandle shell, const __cpsgDefinition* definition) {
    // Building the text may run out of memory; the listing is then dropped and the caller carries
    // on.
    try {
        _cpPrint(shell, _cpcdDefinitionText(definition));
    } catch (const std::bad_alloc&) {
    }
}

// Removes the commands registered as CommandPCode and keeps the rest. The group list is left
// alone, so a group stays known after its last command has gone.
void _cpcdPCodeCommandsDrop() {
    Tables& t = tables();
    std::lock_guard lock(t.lock);
    for (auto it = t.commands.begin(); it != t.commands.end();) {
        if (it->CommandType == CommandPCode) {
            entryFree(&*it);
            // erase returns the following entry, so the iterator is advanced only in the other
            // branch.
            it = t.commands.erase(it);
        } else {
            ++it;
        }
    }
}

void _cpcdTableDestroy() {
    Tables& t = tables();
    std::lock_guard lock(t.lock);
    for (auto& e : t.commands) entryFree(&e);
    // Clearing right after the frees leaves no entry with released details for ~Tables or a later
    // lookup to come across.
    t.commands.clear();
    t.groups.clear();
}

void __cpcdCommandRegister(__cpHandle shell, cpCallback handler, __cpCommandType type, void* pcode,
                           const char16_t* file, int line) {
    // A null handler is passed over without a message, unlike one that returns no syntax, which
    // gets a warning.
    if (!handler) return;
    // Registration never throws: a refused or failed command is simply not
    // in the table.
    TRY {
        try {
            registerCommand(shell, handler, type, pcode, file, line);
        } catch (const std::bad_alloc&) {
            // Caught here, inside TRY, so that running out of memory gets its own message; other
            // errors reach CATCH and are reported by code.
            _cpError(shell, u"Command (%s %d) registration ignored: out of memory", file ? file : u"", line);
        }
    }
    CATCH { _cpError(shell, u"Command (%s %d) registration ignored: error 0x%x", file ? file : u"", line, CATCH_CODE); }
    END
}

uintptr_t _cpCommandDescribe(cpOperationEnum operation, const char16_t* syntax,
                             std::span<const char16_t* const> helpShort, std::span<const char16_t* const> helpLong,
                             const std::function<void(const char16_t*)>& print) {
    switch (operation) {
    // The pointer travels as an integer because handlers return uintptr_t; registerCommand casts
    // it back. The text must outlive this call, so a literal suits.
    case Syntax: return reinterpret_cast<uintptr_t>(syntax);
    case HelpShort:
    case HelpLong:
        // Null lines are skipped, so a command may pass a null short help and prints nothing for
        // it.
        for (const char16_t* line : operation == HelpShort ? helpShort : helpLong)
            if (line) print(line);
        return 0;
    default: return 0;
    }
}

uintptr_t _cpCommandDescribe(__cpHandle shell, cpOperationEnum operation, const char16_t* syntax,
                             const char16_t* helpShort, std::initializer_list<const char16_t*> helpLong) {
    // The single short line is passed as a span of length one over the parameter itself, which
    // lives until the inner call returns.
    return _cpCommandDescribe(operation, syntax, {&helpShort, 1}, {helpLong.begin(), helpLong.size()},
                              [shell](const char16_t* line) { _cpPrint(shell, line); });
}

uintptr_t cpCommandDescribe(__piciScreenHandle screen, cpOperationEnum operation, const char16_t* syntax,
                            const char16_t* helpShort, std::initializer_list<const char16_t*> helpLong) {
    // The line goes through "%s", so a percent sign in a help text is printed and not read as a
    // format.
    return _cpCommandDescribe(operation, syntax, {&helpShort, 1}, {helpLong.begin(), helpLong.size()},
                              [screen](const char16_t* line) { piciPrintf(screen, u"%s", line); });
}
