// Stand-in for the command processor: a table of registered commands and
// a runner that passes named arguments. Replaced by the command processor.
#include "base/cp/cp_standin.h"

#include <mutex>
#include <vector>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "platform/text/krtext.h"

struct __cpShellData {
    const std::map<std::u16string, cpStandInValue>* args;
};

namespace {

struct Entry {
    std::u16string name;
    std::u16string syntax;
    cpCallback callback;
    __cpCommandType type;
};

std::mutex tableMutex;
std::vector<Entry>& table() {
    static std::vector<Entry> entries;
    return entries;
}

std::u16string nameOf(std::u16string_view syntax) {
    std::size_t end = syntax.find_first_of(u": <");
    return std::u16string(syntax.substr(0, end));
}

const Entry* find(std::u16string_view name) {
    std::lock_guard lock(tableMutex);
    for (const auto& e : table())
        if (kr::u16iequal(e.name, name)) return &e;
    return nullptr;
}

const cpStandInValue* argFind(__cpHandle shell, const char16_t* name) {
    if (!shell || !shell->args || !name) return nullptr;
    for (const auto& [key, value] : *shell->args)
        if (kr::u16iequal(key, name)) return &value;
    return nullptr;
}

template <class T>
BOOLEAN integral(__cpHandle shell, const char16_t* name, T* out) {
    const cpStandInValue* v = argFind(shell, name);
    if (!v || !out) return FALSE;
    if (auto n = std::get_if<uint64_t>(v)) { *out = static_cast<T>(*n); return TRUE; }
    if (auto p = std::get_if<void*>(v)) { *out = static_cast<T>(reinterpret_cast<uintptr_t>(*p)); return TRUE; }
    return FALSE;
}

}  // namespace

void __cpcdCommandRegister(__cpHandle, cpCallback handler, __cpCommandType type, void*, const char16_t*, int) {
    if (!handler) return;
    auto syntax = reinterpret_cast<const char16_t*>(handler(nullptr, Syntax, nullptr));
    if (!syntax) return;
    Entry e{nameOf(syntax), syntax, handler, type};
    std::lock_guard lock(tableMutex);
    for (auto& old : table())
        if (kr::u16iequal(old.name, e.name)) { old = e; return; }
    table().push_back(std::move(e));
}

std::optional<std::u16string> cpStandInSyntaxGet(std::u16string_view name) {
    const Entry* e = find(name);
    if (!e) return std::nullopt;
    return e->syntax;
}

uintptr_t cpStandInRun(std::u16string_view name, const std::map<std::u16string, cpStandInValue>& args,
                       __piciScreenHandle screen) {
    const Entry* e = find(name);
    if (!e) {
        gseaAttachText(KRgseaCommandString, name);
        THROW(0x90000801);
    }
    __cpShellData shell{&args};
    return e->callback(screen, Execute, &shell);
}

void cpStandInHelp(std::u16string_view name, cpOperationEnum which, __piciScreenHandle screen) {
    if (const Entry* e = find(name)) e->callback(screen, which, nullptr);
}

BOOLEAN __cpasArgVGetBOOLEAN(__cpHandle shell, const char16_t* name, int, BOOLEAN* out, const char16_t*, int) {
    return integral(shell, name, out);
}
BOOLEAN __cpasArgVGetINT16(__cpHandle shell, const char16_t* name, int, int16_t* out, const char16_t*, int) {
    return integral(shell, name, out);
}
BOOLEAN __cpasArgVGetINT32(__cpHandle shell, const char16_t* name, int, int32_t* out, const char16_t*, int) {
    return integral(shell, name, out);
}
BOOLEAN __cpasArgVGetUINT16(__cpHandle shell, const char16_t* name, int, uint16_t* out, const char16_t*, int) {
    return integral(shell, name, out);
}
BOOLEAN __cpasArgVGetUINT32(__cpHandle shell, const char16_t* name, int, uint32_t* out, const char16_t*, int) {
    return integral(shell, name, out);
}
BOOLEAN __cpasArgVGetVOIDP(__cpHandle shell, const char16_t* name, int, void** out, const char16_t*, int) {
    const cpStandInValue* v = argFind(shell, name);
    if (!v || !out) return FALSE;
    if (auto p = std::get_if<void*>(v)) { *out = *p; return TRUE; }
    if (auto n = std::get_if<uint64_t>(v)) { *out = reinterpret_cast<void*>(static_cast<uintptr_t>(*n)); return TRUE; }
    return FALSE;
}
BOOLEAN __cpasArgVGetCHARPZ(__cpHandle shell, const char16_t* name, int, char16_t* out, uint32_t size,
                            const char16_t*, int) {
    if (!out || size == 0) return FALSE;
    out[0] = 0;
    const cpStandInValue* v = argFind(shell, name);
    auto s = v ? std::get_if<std::u16string>(v) : nullptr;
    if (!s) return FALSE;
    kr::u16copy(out, size, *s);
    return TRUE;
}
