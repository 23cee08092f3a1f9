// The one formatter of the system's texts.
//
// Format strings follow the designed wide-printf conventions: flags, width,
// precision and "*", the length modifiers h, hh, l, ll, L, I32, I64, z, j,
// and the conversions d i u o x X c C s S p e E f F g G %. The arguments
// are typed, so a mismatch can never read the wrong memory:
//   - %s and %S accept any text (UTF-16 or UTF-8, pointer or string); a
//     null pointer prints "(null)";
//   - integer conversions take the argument's own width (at least 32 bits)
//     and reinterpret its bits with the conversion's signedness, as C does
//     for matching types; h and hh narrow to 16 and 8 bits;
//   - a missing argument prints "(missing)", an argument of the wrong kind
//     "(?)"; %n prints nothing and writes nothing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace kr {

struct FmtArg {
    enum class Kind { Int, Double, Pointer, Text16, Text8 };
    Kind kind;
    uint64_t bits = 0;     // Int: the value's bits, sign-extended to 64
    int width = 32;        // Int: the argument's own width in bits
    bool isSigned = false; // Int
    double real = 0;
    const void* ptr = nullptr;
    std::u16string_view text16;
    std::string_view text8;
    bool nullText = false;

    static bool isNull(const void* p) { return p == nullptr; }

    template <class T>
    static FmtArg from(const T& v) {
        using D = std::decay_t<T>;
        FmtArg a{};
        if constexpr (std::is_same_v<D, char16_t*> || std::is_same_v<D, const char16_t*>) {
            a.kind = Kind::Text16;
            const char16_t* p = v;
            a.nullText = isNull(p);
            if (!a.nullText) a.text16 = std::u16string_view(p);
        } else if constexpr (std::is_same_v<D, char*> || std::is_same_v<D, const char*>) {
            a.kind = Kind::Text8;
            const char* p = v;
            a.nullText = isNull(p);
            if (!a.nullText) a.text8 = std::string_view(p);
        } else if constexpr (std::is_same_v<D, std::u16string> || std::is_same_v<D, std::u16string_view>) {
            a.kind = Kind::Text16;
            a.text16 = v;
        } else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
            a.kind = Kind::Text8;
            a.text8 = v;
        } else if constexpr (std::is_enum_v<D>) {
            return from(static_cast<std::underlying_type_t<D>>(v));
        } else if constexpr (std::is_integral_v<D>) {
            a.kind = Kind::Int;
            a.width = static_cast<int>(sizeof(D) * 8);
            a.isSigned = std::is_signed_v<D>;
            if constexpr (std::is_signed_v<D>)
                a.bits = static_cast<uint64_t>(static_cast<int64_t>(v));
            else
                a.bits = static_cast<uint64_t>(v);
        } else if constexpr (std::is_floating_point_v<D>) {
            a.kind = Kind::Double;
            a.real = static_cast<double>(v);
        } else if constexpr (std::is_pointer_v<D> || std::is_null_pointer_v<D>) {
            a.kind = Kind::Pointer;
            a.ptr = reinterpret_cast<const void*>(v);
        } else {
            static_assert(sizeof(D) == 0, "kr::format: unsupported argument type");
        }
        return a;
    }
};

std::u16string vformat(std::u16string_view fmt, std::span<const FmtArg> args);

template <class... A>
std::u16string format(std::u16string_view fmt, const A&... args) {
    const FmtArg list[] = {FmtArg::from(args)..., FmtArg{}};
    return vformat(fmt, std::span<const FmtArg>(list, sizeof...(A)));
}

// Narrow format strings (our own UTF-8 texts: debugger output, logs).
std::string vformat8(std::string_view fmt, std::span<const FmtArg> args);

template <class... A>
std::string format8(std::string_view fmt, const A&... args) {
    const FmtArg list[] = {FmtArg::from(args)..., FmtArg{}};
    return vformat8(fmt, std::span<const FmtArg>(list, sizeof...(A)));
}

// Writes a line to the debugger output: standard error of the process.
void debugOutput(std::string_view text);

}  // namespace kr
