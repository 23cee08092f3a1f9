// Named-argument runner over the command processor's table.
#include "base/cp/cp_standin.h"

#include "base/cp/cpcore.h"
#include "base/gs/gsea.h"
#include "base/pi/pie.h"

namespace {

__cpcdData* find(std::u16string_view name) {
    std::u16string ident;
    // Names may be written with either slash: pi/ThreadIdGet is looked up as pi\ThreadIdGet.
    // Callers must check for null.
    for (char16_t c : name) ident += c == u'/' ? u'\\' : c;
    return _cpcdFindTyped(nullptr, ident);
}

// A shell record without thread or screen, freed however the run ends.
struct TemporaryShell {
    // May be null, so users test it before filling in the record.
    __cpShellData* shell = _cpShellCreate(u"StandIn", u"\\");
    ~TemporaryShell() { _cpShellDestroy(shell); }
};

// Turns one value into an operand of the section that cpStandInRun has opened beforehand.
void argumentPush(__cpHandle shell, const std::u16string& name, const cpStandInValue& value) {
    __cpOperand op;
    if (auto n = std::get_if<uint64_t>(&value)) {
        uint64_t high = *n >> 32;
        // A number also fits when it is a sign-extended negative: -1 has all high bits set and bit
        // 31 set, so it goes in as 0xFFFFFFFF, marked signed. 0x100000000 does not fit and becomes
        // a pointer.
        bool fits = high == 0 || (high == 0xFFFFFFFFu && (*n & 0x80000000u));
        _cpOperandInit(&op, name, OriginArgument, fits ? RepresentationIntegral : RepresentationPointer);
        op.ValueDetail.IsSigned = high != 0 ? TRUE : FALSE;
        op.Value = fits ? static_cast<uintptr_t>(static_cast<uint32_t>(*n)) : static_cast<uintptr_t>(*n);
    } else if (auto p = std::get_if<void*>(&value)) {
        _cpOperandInit(&op, name, OriginArgument, RepresentationPointer);
        op.Value = reinterpret_cast<uintptr_t>(*p);
    } else {
        _cpOperandInit(&op, name, OriginArgument, RepresentationText);
        // The operand holds a bare address, so it gets a duplicate of the text instead of pointing
        // into the caller's map.
        op.Value = reinterpret_cast<uintptr_t>(_cpStrDup(std::get<std::u16string>(value)));
    }
    _cpasPush(shell, &op);
}

}  // namespace

std::optional<std::u16string> cpStandInSyntaxGet(std::u16string_view name) {
    const __cpcdData* e = find(name);
    if (!e || !e->SyntaxText) return std::nullopt;
    return std::u16string(e->SyntaxText);
}

uintptr_t cpStandInRun(std::u16string_view name, const std::map<std::u16string, cpStandInValue>& args,
                       __piciScreenHandle screen) {
    __cpcdData* e = find(name);
    if (!e || !e->Callback) {
        // Attached before the throw, so that the error carries the command's name.
        gseaAttachText(KRgseaCommandString, name);
        THROW(0x90000801);
    }
    TemporaryShell temporary;
    if (!temporary.shell) {
        gseaAttachText(KRgseaCommandString, name);
        THROW(0x90000809);
    }
    __cpHandle shell = temporary.shell;
    shell->Screen = screen;
    shell->InputSource = InputSourceLaunch;
    shell->CommandData = e;
    // The section must exist before the first argument is pushed. The map yields arguments sorted
    // by name, one value for each.
    _cpasSectionPush(shell);
    for (const auto& [key, value] : args) argumentPush(shell, key, value);
    return e->Callback(screen, Execute, shell);
}

// Unlike cpStandInRun, an unknown command is silently ignored, and no argument section is opened.
void cpStandInHelp(std::u16string_view name, cpOperationEnum which, __piciScreenHandle screen) {
    if (const __cpcdData* e = find(name); e && e->Callback) {
        TemporaryShell temporary;
        if (!temporary.shell) return;
        temporary.shell->Screen = screen;
        temporary.shell->CommandData = const_cast<__cpcdData*>(e);
        e->Callback(screen, which, temporary.shell);
    }
}
