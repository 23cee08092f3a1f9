#include "platform/text/krfmt.h"

#include <unistd.h>

#include <cstdio>

#include "platform/text/krtext.h"

namespace kr {

namespace {

// One parsed conversion. A width or precision of -1 means "not given", which is not the same as a
// precision of 0: "%.0s" prints no characters of the text.
struct Spec {
    std::string flags;
    int width = -1;
    int precision = -1;
    int lengthBits = 0;  // 0: the argument's own; 8/16: h, hh; 64: ll, I64
    char conv = 0;
};

// Good for one run: it holds views of the format and the arguments, which must outlive it, and run
// moves the result out.
class Formatter {
public:
    Formatter(std::u16string_view fmt, std::span<const FmtArg> args) : fmt_(fmt), args_(args) {}

    std::u16string run() {
        std::size_t i = 0;
        while (i < fmt_.size()) {
            char16_t c = fmt_[i++];
            if (c != u'%') { out_ += c; continue; }
            if (i < fmt_.size() && fmt_[i] == u'%') { out_ += u'%'; ++i; continue; }
            Spec s;
            if (!parse(i, s)) {
                // An incomplete specification is shown as written.
                out_ += u'%';
                continue;
            }
            emit(s);
        }
        // out_ is a member, so without the explicit move the return would copy it.
        return std::move(out_);
    }

private:
    const FmtArg* next() { return next_ < args_.size() ? &args_[next_++] : nullptr; }

    // Takes the argument of a '*'. It is used up even when it is not an integer; the result is
    // then -1, the same as not given.
    int starArg() {
        const FmtArg* a = next();
        if (!a || a->kind != FmtArg::Kind::Int) return -1;
        return static_cast<int>(static_cast<int32_t>(a->bits));
    }

    bool parse(std::size_t& i, Spec& s) {
        while (i < fmt_.size() && std::u16string_view(u"-+ #0").find(fmt_[i]) != std::u16string_view::npos)
            s.flags += static_cast<char>(fmt_[i++]);
        if (i < fmt_.size() && fmt_[i] == u'*') {
            ++i;
            s.width = starArg();
            // As in C, a negative width asks for left alignment: -5 becomes the flag '-' and the
            // width 5.
            if (s.width < 0 && s.width != -1) { s.flags += '-'; s.width = -s.width; }
        } else {
            while (i < fmt_.size() && fmt_[i] >= u'0' && fmt_[i] <= u'9')
                s.width = (s.width < 0 ? 0 : s.width) * 10 + (fmt_[i++] - u'0');
        }
        if (s.width > 4096) s.width = 4096;
        if (i < fmt_.size() && fmt_[i] == u'.') {
            ++i;
            s.precision = 0;
            if (i < fmt_.size() && fmt_[i] == u'*') {
                ++i;
                // A negative value stays negative here, and the emitters then treat the precision
                // as not given.
                s.precision = starArg();
            } else {
                while (i < fmt_.size() && fmt_[i] >= u'0' && fmt_[i] <= u'9')
                    s.precision = s.precision * 10 + (fmt_[i++] - u'0');
            }
            if (s.precision > 4096) s.precision = 4096;
        }
        // Length modifiers.
        auto starts = [&](std::u16string_view p) { return fmt_.substr(i, p.size()) == p; };
        // Longer modifiers are tested before single letters; otherwise the 'I' of "I64" or the
        // first 'h' of "hh" would be taken alone and the rest misread as the conversion.
        if (starts(u"I64")) { s.lengthBits = 64; i += 3; }
        else if (starts(u"I32")) { s.lengthBits = 0; i += 3; }
        else if (starts(u"hh")) { s.lengthBits = 8; i += 2; }
        else if (starts(u"ll")) { s.lengthBits = 64; i += 2; }
        else if (i < fmt_.size() && std::u16string_view(u"hlLqjztIw").find(fmt_[i]) != std::u16string_view::npos) {
            if (fmt_[i] == u'h') s.lengthBits = 16;
            else if (fmt_[i] == u'q' || fmt_[i] == u'L') s.lengthBits = 64;
            ++i;
        }
        if (i >= fmt_.size()) return false;
        char16_t conv = fmt_[i];
        // On failure i stays on the character that did not fit, and run then copies it as ordinary
        // text: "%y" gives '%' and then 'y'.
        if (std::u16string_view(u"diouxXcCsSpeEfFgGaAn").find(conv) == std::u16string_view::npos) return false;
        s.conv = static_cast<char>(conv);
        ++i;
        return true;
    }

    // Width counts UTF-16 units, and text already wider is never cut. Only the '-' flag matters
    // here; the fill is always spaces.
    void pad(std::u16string body, const Spec& s) {
        if (s.width > 0 && static_cast<int>(body.size()) < s.width) {
            std::u16string fill(s.width - body.size(), u' ');
            if (s.flags.find('-') != std::string::npos) body += fill;
            else body = fill + body;
        }
        out_ += body;
    }

    void emit(const Spec& s) {
        // The argument is still used up, so the conversions after it keep their own arguments.
        if (s.conv == 'n') { next(); return; }
        const FmtArg* a = next();
        if (!a) { out_ += u"(missing)"; return; }
        switch (s.conv) {
        case 's': case 'S': return emitText(*a, s);
        case 'c': case 'C': return emitChar(*a, s);
        case 'p': return emitPointer(*a, s);
        case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
            return emitReal(*a, s);
        default: return emitInt(*a, s);
        }
    }

    void emitText(const FmtArg& a, const Spec& s) {
        std::u16string body;
        if (a.kind == FmtArg::Kind::Text16) body = a.nullText ? u"(null)" : std::u16string(a.text16);
        else if (a.kind == FmtArg::Kind::Text8) body = a.nullText ? u"(null)" : fromOs(a.text8);
        else if (a.kind == FmtArg::Kind::Pointer && a.ptr == nullptr) body = u"(null)";
        else { out_ += u"(?)"; return; }
        // Precision cuts the text before padding, so "%5.2s" of "abcdef" gives three spaces and
        // "ab".
        if (s.precision >= 0 && static_cast<int>(body.size()) > s.precision) body.resize(s.precision);
        pad(std::move(body), s);
    }

    void emitChar(const FmtArg& a, const Spec& s) {
        if (a.kind != FmtArg::Kind::Int) { out_ += u"(?)"; return; }
        pad(std::u16string(1, static_cast<char16_t>(a.bits)), s);
    }

    void emitPointer(const FmtArg& a, const Spec& s) {
        uint64_t v;
        if (a.kind == FmtArg::Kind::Pointer) v = reinterpret_cast<uintptr_t>(a.ptr);
        else if (a.kind == FmtArg::Kind::Int) v = a.bits;
        else { out_ += u"(?)"; return; }
        char buf[32];
        // The form is fixed at 16 upper-case hex digits with leading zeros; of the specification
        // only the width and '-' have an effect, through pad.
        std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(v));
        pad(fromOs(buf), s);
    }

    void emitReal(const FmtArg& a, const Spec& s) {
        double v;
        if (a.kind == FmtArg::Kind::Double) v = a.real;
        else if (a.kind == FmtArg::Kind::Int) v = a.isSigned ? static_cast<double>(static_cast<int64_t>(a.bits)) : static_cast<double>(a.bits);
        else { out_ += u"(?)"; return; }
        std::string spec = "%" + s.flags;
        if (s.width >= 0) spec += std::to_string(s.width);
        if (s.precision >= 0) spec += "." + std::to_string(s.precision);
        spec += s.conv;
        char buf[512];
        std::snprintf(buf, sizeof buf, spec.c_str(), v);
        out_ += fromOs(buf);
    }

    void emitInt(const FmtArg& a, const Spec& s) {
        uint64_t bits;
        int width;
        bool argSigned;
        if (a.kind == FmtArg::Kind::Int) { bits = a.bits; width = a.width; argSigned = a.isSigned; }
        else if (a.kind == FmtArg::Kind::Pointer) { bits = reinterpret_cast<uintptr_t>(a.ptr); width = 64; argSigned = false; }
        else { out_ += u"(?)"; return; }
        // Picks the number of bits that count: 8 or 16 for hh and h, otherwise the argument's own
        // width but at least 32. "%hu" of 70000 keeps 16 bits, which leaves 70000 - 65536 = 4464.
        int w = s.lengthBits == 8 || s.lengthBits == 16 ? s.lengthBits : (width < 32 ? 32 : width);
        if (s.lengthBits == 64) w = 64;
        // Narrow arguments of the wrong signedness are promoted as C does.
        if (width < 32 && !argSigned && w > width) bits &= (uint64_t{1} << width) - 1;
        // Shifting a 64-bit value by 64 is undefined in C++, so the full mask is a separate case.
        uint64_t mask = w == 64 ? ~uint64_t{0} : (uint64_t{1} << w) - 1;
        uint64_t u = bits & mask;
        std::string spec = "%" + s.flags;
        if (s.width >= 0) spec += std::to_string(s.width);
        if (s.precision >= 0) spec += "." + std::to_string(s.precision);
        // The value is handed over as a 64-bit integer whatever the format said, so the rebuilt
        // specification must carry "ll".
        spec += "ll";
        char buf[512];
        if (s.conv == 'd' || s.conv == 'i') {
            int64_t v = static_cast<int64_t>(u);
            // Copies the top kept bit into the bits above it. With w = 32, 0xFFFFFFFF has bit 31
            // set and becomes -1; 65535 from a uint16_t does not and stays 65535.
            if (w < 64 && (u >> (w - 1)) & 1) v = static_cast<int64_t>(u | ~mask);
            spec += 'd';
            std::snprintf(buf, sizeof buf, spec.c_str(), static_cast<long long>(v));
        } else {
            spec += s.conv;
            std::snprintf(buf, sizeof buf, spec.c_str(), static_cast<unsigned long long>(u));
        }
        out_ += fromOs(buf);
    }

    std::u16string_view fmt_;
    std::span<const FmtArg> args_;
    std::size_t next_ = 0;
    std::u16string out_;
};

}  // namespace

std::u16string vformat(std::u16string_view fmt, std::span<const FmtArg> args) {
    return Formatter(fmt, args).run();
}

std::string vformat8(std::string_view fmt, std::span<const FmtArg> args) {
    return toOs(vformat(fromOs(fmt), args));
}

void debugOutput(std::string_view text) {
    // A single write keeps lines of concurrent threads whole.
    std::size_t done = 0;
    // A short write is continued from where it stopped. On an error the rest of the text is
    // dropped without a report.
    while (done < text.size()) {
        ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace kr
