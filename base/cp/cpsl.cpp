// The statement lexer and the small text scanners, on the shell's input
// line (with its two positions) or on a text of the caller's own.
#include <cwctype>

#include "base/cp/cpcore.h"

namespace {

// Where a scan reads: the shell's line or a given text.
struct Cursor {
    // May be null: the cursor then reads the caller's text, or an empty one, and finish() moves no
    // shell position.
    __cpHandle shell;
    const char16_t* text;
    int32_t start;
    int32_t pos;

    // A null text selects the shell's line and resumes at InputNext. A given text is read from
    // index 0, so a caller that scans on must pass a pointer advanced by the end index it got
    // back.
    Cursor(__cpHandle sh, const char16_t* t) : shell(sh), text(t) {
        if (!text) {
            text = shell ? shell->Input : u"";
            pos = shell ? shell->InputNext : 0;
        } else {
            pos = 0;
        }
        start = pos;
    }
    // Compares addresses, not contents: a caller's copy of the same line leaves the shell's
    // positions alone.
    bool own() const { return shell && text == shell->Input; }
    char16_t at(int32_t i) const { return text[i]; }
    char16_t cur() const { return text[pos]; }
    // At the terminator this yields 0 instead of reading the character behind it.
    char16_t next() const { return text[pos] ? text[pos + 1] : 0; }
    // A "//" comment runs to the end of the text.
    bool atComment() const { return cur() == u'/' && next() == u'/'; }
    // Commits the scan. A scanner that returns without it leaves InputNext where it was, so the
    // same text is read again.
    void finish(int32_t* end) {
        if (own()) {
            shell->InputUnextract = start;
            shell->InputNext = pos;
        }
        if (end) *end = pos;
    }
};

// A newline is kept out because the lexer reports it as TokenEOL; isSpace below takes it as
// ordinary space.
bool isBlank(char16_t c) { return c != u'\n' && std::iswspace(static_cast<wint_t>(c)); }
bool isSpace(char16_t c) { return std::iswspace(static_cast<wint_t>(c)); }
// Digits and the backslash count, so 12 and cp\cp each come out as one TokenIdentifier. A point
// does not: 1.5 gives the three tokens 1, . and 5.
bool isIdentChar(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' || c == u'\\';
}

struct Operator {
    const char16_t* text;
    __cpslToken token;
};

// Longest first within each leading character.
const Operator operators[] = {
    {u"<<=", TokenOperatorAssignShiftLeft},
    {u">>=", TokenOperatorAssignShiftRight},
    {u"->", TokenOperatorElementOf},
    {u"++", TokenOperatorIncrement},
    {u"--", TokenOperatorDecrement},
    {u"&&", TokenOperatorLogicalAND},
    {u"||", TokenOperatorLogicalOR},
    {u"==", TokenOperatorEQ},
    {u"!=", TokenOperatorNE},
    {u">=", TokenOperatorGE},
    {u"<=", TokenOperatorLE},
    {u"<<", TokenOperatorShiftLeft},
    {u">>", TokenOperatorShiftRight},
    {u"+=", TokenOperatorAssignPlus},
    {u"-=", TokenOperatorAssignMinus},
    {u"*=", TokenOperatorAssignMultiply},
    {u"/=", TokenOperatorAssignDivide},
    {u"%=", TokenOperatorAssignModulo},
    {u"&=", TokenOperatorAssignAND},
    {u"|=", TokenOperatorAssignOR},
    {u"^=", TokenOperatorAssignXOR},
    {u"/*", TokenCommentStart},
    {u"*/", TokenCommentEnd},
    {u";", TokenSemicolon},
    {u":", TokenColon},
    {u"@", TokenAt},
    {u",", TokenComma},
    {u"[", TokenLeftSB},
    {u"]", TokenRightSB},
    {u"(", TokenLeftP},
    {u")", TokenRightP},
    {u"{", TokenLeftCB},
    {u"}", TokenRightCB},
    {u"+", TokenOperatorPlus},
    {u"-", TokenOperatorMinus},
    {u"*", TokenOperatorMultiply},
    {u"/", TokenOperatorDivide},
    {u"%", TokenOperatorModulo},
    {u"!", TokenOperatorLogicalNOT},
    {u"&", TokenOperatorAND},
    {u"|", TokenOperatorOR},
    {u"^", TokenOperatorXOR},
    {u"~", TokenOperatorCompliment},
    {u">", TokenOperatorGT},
    {u"<", TokenOperatorLT},
    {u"=", TokenOperatorAssign},
    {u".", TokenOperatorMemberOf},
};

// The token's text, always terminated and cut at cpTextLength; a null
// buffer takes nothing.
struct TokenOut {
    char16_t* buffer;
    int32_t length = 0;
    explicit TokenOut(char16_t* b) : buffer(b) {
        if (buffer) buffer[0] = 0;
    }
    void add(char16_t c) {
        // The last place is kept for the terminator. Characters beyond it are dropped while the
        // scan itself goes on, so a long token is cut but still consumed whole.
        if (buffer && length < cpTextLength - 1) buffer[length++] = c;
        if (buffer) buffer[length] = 0;
    }
};

}  // namespace

__cpslToken _cpslTokenGet(__cpHandle shell, const char16_t* text, char16_t* tokenText, int32_t* end) {
    Cursor c(shell, text);
    TokenOut out{tokenText};
    while (c.cur() && isBlank(c.cur())) ++c.pos;
    // A newline is consumed, so the next call starts on the text after it. At the terminator the
    // position stays, and further calls return TokenEOL again.
    if (!c.cur() || c.cur() == u'\n') {
        if (c.cur()) ++c.pos;
        c.finish(end);
        return TokenEOL;
    }
    // Must come before the operator table, which would split "//" into two divide tokens.
    if (c.atComment()) {
        while (c.cur()) ++c.pos;
        c.finish(end);
        return TokenEOL;
    }
    char16_t first = c.cur();
    if (isIdentChar(first)) {
        int32_t from = c.pos;
        while (c.cur() && isIdentChar(c.cur())) out.add(c.text[c.pos++]);
        c.finish(end);
        // The length is taken from the positions and not from the output, because the caller may
        // have passed no buffer.
        if (c.pos - from == 6 && _cpNameEqual(std::u16string_view(c.text + from, 6), u"sizeof"))
            return TokenOperatorSizeof;
        return TokenIdentifier;
    }
    // The token text keeps its quotes, so "ab" yields four characters. The other kind of quote
    // inside the constant is plain text.
    if (first == u'"' || first == u'\'') {
        out.add(first);
        ++c.pos;
        bool closed = false;
        while (c.cur()) {
            char16_t ch = c.text[c.pos++];
            if (ch == first) {
                closed = true;
                break;
            }
            // The escaped character is taken here, so \" does not close the constant. Apart from
            // t, n and r it stands for itself. A backslash that is the last character of the text
            // has nothing to escape and is stored as it is.
            if (ch == u'\\' && c.cur()) {
                char16_t e = c.text[c.pos++];
                out.add(e == u't' ? u'\t' : e == u'n' ? u'\n' : e == u'r' ? u'\r' : e);
                continue;
            }
            // Control characters become spaces, so a raw newline does not end the constant; a
            // newline written as \n has been stored above.
            out.add(ch < 0x20 ? u' ' : ch);
        }
        if (closed) {
            out.add(first);
        } else {
            // The error is reported, yet the token is still returned, without a closing quote and
            // with the whole text consumed.
            _cpError(shell, first == u'"' ? u"End of input before end of string constant"
                                          : u"End of input before end of character constant");
        }
        c.finish(end);
        return first == u'"' ? TokenString : TokenCharacter;
    }
    // The first match wins, so a longer spelling must stand before its own prefixes: for <<=2 the
    // entry <<= is found before << and <. The comparison stops at the first difference, the
    // terminator included, so it does not read past the text.
    for (const Operator& op : operators) {
        std::u16string_view spelling(op.text);
        bool match = true;
        for (std::size_t i = 0; i < spelling.size() && match; ++i)
            match = c.at(c.pos + static_cast<int32_t>(i)) == spelling[i];
        if (match) {
            for (char16_t ch : spelling) out.add(ch);
            c.pos += static_cast<int32_t>(spelling.size());
            c.finish(end);
            return op.token;
        }
    }
    // One character is consumed even when nothing fits, so a caller looping over tokens makes
    // progress.
    out.add(first);
    ++c.pos;
    c.finish(end);
    return TokenOther;
}

// Only the latest scan can be undone; a second call in a row changes nothing. Code that looks two
// tokens ahead has to save both positions itself.
void _cpslGiveBack(__cpHandle shell) {
    if (shell) shell->InputNext = shell->InputUnextract;
}

// ---- text scanners ----

namespace {

bool isStatementEnd(const Cursor& c) {
    char16_t ch = c.cur();
    return ch == u'{' || ch == u'}' || ch == u';' || c.atComment();
}

bool isLineBreak(char16_t ch) { return ch == u'\n' || ch == u'\r' || ch == u'\f'; }

void skipSpace(Cursor& c) {
    while (c.cur() && isSpace(c.cur())) ++c.pos;
}

// Skips leading space; with nothing left the scan ends there (position
// recorded) and the scanner reports FALSE.
bool scanStart(Cursor& c, int32_t* end) {
    skipSpace(c);
    if (c.cur()) return true;
    c.finish(end);
    return false;
}

// Copies up to the end of the text or `stop`, joining broken lines.
template <class Stop>
void copyJoined(Cursor& c, TokenOut& o, Stop stop) {
    // The pieces are joined without a space: ab, a line break and cd give abcd. The stop character
    // is not consumed.
    while (c.cur() && !stop(c)) {
        char16_t ch = c.text[c.pos++];
        if (!isLineBreak(ch)) o.add(ch);
    }
}

}  // namespace

// Returns TRUE even when nothing is left, with empty output. Semicolons, braces and comments are
// copied like other text.
BOOLEAN _cpslScanRestOfLine(__cpHandle shell, const char16_t* text, char16_t* out, int32_t* end) {
    Cursor c(shell, text);
    TokenOut o{out};
    skipSpace(c);
    copyJoined(c, o, [](const Cursor&) { return false; });
    c.finish(end);
    return TRUE;
}

// FALSE means the text was used up. Text that begins with a semicolon gives TRUE and empty output.
// Blanks before the end are kept, so "ab ;" gives "ab ".
BOOLEAN _cpslScanToStatementEnd(__cpHandle shell, const char16_t* text, char16_t* out, int32_t* end) {
    Cursor c(shell, text);
    TokenOut o{out};
    if (!scanStart(c, end)) return FALSE;
    copyJoined(c, o, isStatementEnd);
    c.finish(end);
    return TRUE;
}

BOOLEAN _cpslScanNonBlank(__cpHandle shell, const char16_t* text, char16_t* out, int32_t* end) {
    Cursor c(shell, text);
    TokenOut o{out};
    if (!scanStart(c, end)) return FALSE;
    while (c.cur() && !isSpace(c.cur()) && !isStatementEnd(c)) o.add(c.text[c.pos++]);
    c.finish(end);
    return TRUE;
}

// A brace or semicolon is left in place and gives TRUE with empty output; a comment also gives
// empty output but is consumed.
BOOLEAN _cpslScanCharacter(__cpHandle shell, const char16_t* text, char16_t* out, int32_t* end) {
    Cursor c(shell, text);
    TokenOut o{out};
    if (!scanStart(c, end)) return FALSE;
    if (c.atComment()) {
        while (c.cur()) ++c.pos;
    } else if (c.cur() != u'{' && c.cur() != u'}' && c.cur() != u';') {
        o.add(c.text[c.pos++]);
    }
    c.finish(end);
    return TRUE;
}

// TRUE does not mean that the literal was found: a mismatch, a comment and an empty literal return
// it too. The output tells them apart, as it is filled only on a match.
BOOLEAN _cpslScanLiteral(__cpHandle shell, const char16_t* text, const char16_t* literal, char16_t* out, int32_t* end) {
    Cursor c(shell, text);
    TokenOut o{out};
    if (!scanStart(c, end)) return FALSE;
    if (c.atComment()) {
        while (c.cur()) ++c.pos;
        c.finish(end);
        return TRUE;
    }
    std::u16string_view lit(literal ? literal : u"");
    bool match = !lit.empty();
    for (std::size_t i = 0; i < lit.size() && match; ++i) {
        char16_t ch = c.at(c.pos + static_cast<int32_t>(i));
        // Testing ch first ends the comparison at the terminator, so a literal longer than the
        // remaining text fails without reading beyond it.
        match = ch && _cpUpper(ch) == _cpUpper(lit[i]);
    }
    if (!match) {
        // Goes back to before the skipped space, so that another scanner can try the same text.
        c.pos = c.start;
        c.finish(end);
        if (c.own()) _cpslGiveBack(shell);
        return TRUE;
    }
    // Copies the input's own spelling: Else matched against else is returned as Else.
    for (std::size_t i = 0; i < lit.size(); ++i) o.add(c.text[c.pos++]);
    c.finish(end);
    return TRUE;
}

// A pure look-ahead: finish() is not called, so the skipped space stays unread. A remaining
// comment counts as used up.
BOOLEAN _cpslInputUsedUp(__cpHandle shell) {
    if (!shell) return TRUE;
    Cursor c(shell, nullptr);
    skipSpace(c);
    return !c.cur() || (c.atComment());
}

// Lets scanners that read the shell's line work on another text for the lifetime of this object. A
// null text makes the swap inactive and the line stays as it is.
__cpslInputSwap::__cpslInputSwap(__cpHandle shell, const char16_t* text) : shell_(shell), active_(shell && text) {
    if (!active_) return;
    input_.assign(shell->Input);
    next_ = shell->InputNext;
    unextract_ = shell->InputUnextract;
    _cpFieldSet(shell->Input, text);
    shell->InputNext = 0;
    shell->InputUnextract = 0;
}

// Restores the line and both positions together, as the indexes only make sense with their own
// text. Nested swaps must therefore end in reverse order.
__cpslInputSwap::~__cpslInputSwap() {
    if (!active_) return;
    _cpFieldSet(shell_->Input, input_);
    shell_->InputNext = next_;
    shell_->InputUnextract = unextract_;
}

// Must be asked while the swap is alive; afterwards InputNext belongs to the restored line.
int32_t __cpslInputSwap::consumed() const { return active_ ? shell_->InputNext : 0; }
