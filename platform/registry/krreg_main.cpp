// krreg: reads and changes the registry from the command line.
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/krregistry.h"
#include "platform/registry/krregtree.h"
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"

namespace {

using kr::fromOs;
using kr::toOs;
namespace reg = kr::reg;

constexpr const char* kUsage =
    "Usage: krreg [--root DIR] [--user] COMMAND ARGUMENTS\n"
    "\n"
    "Commands:\n"
    "  get KEY [VALUE]              print the data of VALUE (without VALUE: of the\n"
    "                               key's default value)\n"
    "  set KEY VALUE TYPE [DATA...] set VALUE, creating KEY when missing\n"
    "  delete KEY [VALUE]           delete VALUE, or (without VALUE) KEY with\n"
    "                               everything below it\n"
    "  list KEY                     list the values and then the subkeys of KEY\n"
    "  export KEY FILE              write KEY and everything below it to FILE\n"
    "  import KEY FILE              replace the values and subkeys of KEY by the\n"
    "                               content of FILE (written by export)\n"
    "\n"
    "KEY is a path of key names separated by backslashes, relative to the hive's\n"
    "root (\"\" is the root). VALUE \"\" is the key's default value.\n"
    "TYPE and DATA:\n"
    "  dword, qword       one number, decimal or 0x followed by hex digits\n"
    "  sz, expand_sz      one text\n"
    "  multi_sz           one argument per text (none for an empty list)\n"
    "  binary, none       hex digits, two per byte (none for no bytes)\n"
    "\n"
    "Options:\n"
    "  --root DIR   the installation root; the machine hive lives in DIR/registry\n"
    "               (default: $KR_ROOT, else ./var)\n"
    "  --user       the current user's hive ($XDG_CONFIG_HOME/korrind/registry)\n"
    "               instead of the machine hive\n"
    "\n"
    "Exit codes: 0 success, 1 key or value not found, 2 usage error,\n"
    "3 invalid argument, 4 corrupt registry file, 5 input/output error.\n";

// Unscoped, so the values convert to int and can be returned straight from main. They have to
// match the exit codes listed in kUsage.
enum Exit { ExitOk = 0, ExitNotFound = 1, ExitUsage = 2, ExitInvalid = 3, ExitCorrupt = 4, ExitIo = 5 };

// Prints the problem and the help text to stderr and hands back the exit code, so that callers can
// end with return usage(...).
int usage(const char* problem) {
    std::fprintf(stderr, "krreg: %s\n\n%s", problem, kUsage);
    return ExitUsage;
}

int report(reg::Status status) {
    if (status == reg::Status::Ok) return ExitOk;
    const std::string& detail = reg::lastDetail();
    std::fprintf(stderr, "krreg: %s%s%s\n", reg::statusText(status), detail.empty() ? "" : ": ",
                 detail.c_str());
    // The cases name the statuses with a code of their own; what is left, such as HasSubkeys or
    // InvalidArgument, ends as 3.
    switch (status) {
    case reg::Status::KeyNotFound:
    case reg::Status::ValueNotFound: return ExitNotFound;
    case reg::Status::Corrupt: return ExitCorrupt;
    case reg::Status::IoError: return ExitIo;
    default: return ExitInvalid;
    }
}

void printLine(std::string_view text) {
    // Written by length, since a string_view need not end with a zero and one inside the text must
    // not cut the line.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
}

// Decimal, or hexadecimal behind 0x: 0x1F gives 31. A bare 0x fails, because it is then read as
// decimal and the x is left over. from_chars skips no blanks and takes no plus sign, and with an
// unsigned target no minus sign either. On failure out may already have been changed.
bool parseNumber(std::string_view s, uint64_t max, uint64_t& out) {
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        base = 16;
    }
    auto r = std::from_chars(s.data(), s.data() + s.size(), out, base);
    return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size() && out <= max;
}

bool parseHex(std::string_view s, std::vector<uint8_t>& out) {
    if (s.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < s.size(); i += 2) {
        uint8_t b = 0;
        auto r = std::from_chars(s.data() + i, s.data() + i + 2, b, 16);
        // Comparing the end pointer catches a pair such as 1g, where from_chars succeeds after a
        // single digit.
        if (r.ec != std::errc() || r.ptr != s.data() + i + 2) return false;
        out.push_back(b);
    }
    return true;
}

// Builds the value of `set` from TYPE and DATA; a text for the user on failure.
bool buildValue(std::string_view typeName, const std::vector<std::string_view>& data, reg::Value& v,
                std::string& problem) {
    if (!reg::typeFromName(typeName, v.type)) {
        problem = "unknown type \"" + std::string(typeName) + "\"";
        return false;
    }
    // The numbers and the single texts need exactly one DATA, binary and none take one or nothing,
    // multi_sz takes as many as come. The unguarded data[0] below relies on this check.
    bool single = v.type != reg::Type::MultiSz && v.type != reg::Type::Binary && v.type != reg::Type::None;
    if ((single && data.size() != 1) || (!single && v.type != reg::Type::MultiSz && data.size() > 1)) {
        problem = std::string("wrong number of DATA arguments for ") + reg::typeName(v.type);
        return false;
    }
    switch (v.type) {
    case reg::Type::Dword:
    case reg::Type::Qword:
        if (!parseNumber(data[0], v.type == reg::Type::Dword ? 0xFFFFFFFFull : ~0ull, v.number)) {
            problem = "DATA is not a number of that size: \"" + std::string(data[0]) + "\"";
            return false;
        }
        return true;
    case reg::Type::Sz:
    case reg::Type::ExpandSz: v.text = fromOs(data[0]); return true;
    case reg::Type::MultiSz:
        for (auto s : data) v.strings.push_back(fromOs(s));
        return true;
    default:
        if (!data.empty() && !parseHex(data[0], v.bytes)) {
            problem = "DATA is not hex digits, two per byte";
            return false;
        }
        return true;
    }
}

void printData(const reg::Value& v) {
    switch (v.type) {
    case reg::Type::Dword:
    case reg::Type::Qword: printLine(std::to_string(v.number)); break;
    case reg::Type::Sz:
    case reg::Type::ExpandSz: printLine(toOs(v.text)); break;
    case reg::Type::MultiSz:
        for (const auto& s : v.strings) printLine(toOs(s));
        break;
    default: {
        // The high half of a byte goes first, so 0x2f becomes 2f, the form parseHex reads back.
        // Without bytes an empty line is printed.
        std::string hex;
        for (uint8_t b : v.bytes) {
            hex += "0123456789abcdef"[b >> 4];
            hex += "0123456789abcdef"[b & 15];
        }
        printLine(hex);
        break;
    }
    }
}

// Checks the argument count of a command before touching the hive, so a usage error leaves it as
// it was. The key is converted beforehand and stays empty when there are no arguments; the count
// checks then reject the call.
int run(const reg::Hive& hive, std::string_view command, const std::vector<std::string_view>& args) {
    auto need = [&](std::size_t min, std::size_t max) { return args.size() >= min && args.size() <= max; };
    std::u16string key = args.empty() ? u"" : fromOs(args[0]);
    if (command == "get") {
        if (!need(1, 2)) return usage("get takes KEY and an optional VALUE");
        reg::Value v;
        // Leaving VALUE out asks for the empty name, which is the key's default value.
        reg::Status st = hive.getValue(key, args.size() > 1 ? fromOs(args[1]) : u"", v);
        if (st == reg::Status::Ok) printData(v);
        return report(st);
    }
    if (command == "set") {
        // Three arguments are enough here because multi_sz, binary and none may come without DATA;
        // buildValue settles the rest by type.
        if (args.size() < 3) return usage("set takes KEY, VALUE, TYPE and DATA");
        reg::Value v;
        std::string problem;
        if (!buildValue(args[2], {args.begin() + 3, args.end()}, v, problem)) return usage(problem.c_str());
        return report(hive.setValue(key, fromOs(args[1]), v, true));
    }
    if (command == "delete") {
        if (!need(1, 2)) return usage("delete takes KEY and an optional VALUE");
        // The number of arguments decides, not their contents: an empty VALUE deletes the default
        // value, while leaving VALUE out deletes the key with its subkeys.
        return report(args.size() > 1 ? hive.deleteValue(key, fromOs(args[1])) : hive.deleteKey(key, true));
    }
    if (command == "list") {
        if (!need(1, 1)) return usage("list takes KEY");
        std::vector<reg::NamedValue> values;
        std::vector<std::u16string> subkeys;
        // Values and subkeys come from two separate reads of the hive. Both must succeed before a
        // line is printed, so a failure leaves stdout empty.
        reg::Status st = hive.values(key, values);
        if (st == reg::Status::Ok) st = hive.subkeys(key, subkeys);
        if (st != reg::Status::Ok) return report(st);
        for (const auto& nv : values) printLine(reg::detail::formatValueLine(nv));
        for (const auto& name : subkeys) printLine("[" + reg::detail::formatKeyName(name) + "]");
        return ExitOk;
    }
    if (command == "export" || command == "import") {
        if (!need(2, 2)) return usage("export and import take KEY and FILE");
        std::string file(args[1]);
        return report(command == "export" ? hive.exportKey(key, file) : hive.importKey(key, file));
    }
    return usage(("unknown command \"" + std::string(command) + "\"").c_str());
}

}  // namespace

int main(int argc, char** argv) {
    bool user = false;
    int i = 1;
    // Options count only ahead of the command; the first other word ends the loop and i stays on
    // it. A word with a single dash, apart from -h, is taken as the command.
    for (; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return ExitOk;
        }
        if (a == "--user") {
            user = true;
        } else if (a == "--root") {
            if (++i >= argc || !*argv[i]) return usage("--root needs a folder");
            kr::rootSet(argv[i]);
        } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
            return usage(("unknown option " + std::string(a)).c_str());
        } else {
            break;
        }
    }
    if (i >= argc) return usage("no command");
    std::vector<std::string_view> args(argv + i + 1, argv + argc);
    // Builds the object without reading a file; the folder is worked out when an operation runs,
    // after --root has taken effect.
    reg::Hive hive(user ? reg::Root::CurrentUser : reg::Root::LocalMachine);
    int rc = run(hive, argv[i], args);
    // Output is buffered, so a full disk may show up only here. An earlier failure keeps its own
    // code.
    if (std::fflush(stdout) != 0 && rc == ExitOk) rc = ExitIo;
    return rc;
}
