// The environment report: switches, header, sections, summary; and the
// installer's shorter ValidateEnvironment.
#include <time.h>

#include <cerrno>
#include <memory>

#include "health/khlib.h"
#include "health/krhlth.h"
#include "platform/text/krtext.h"

namespace {

// Lets File close its stream on each return path. Closing also writes out what is still buffered.
struct FileCloser {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A file that cannot be opened gives an empty File, which both callers turn into -1. Mode "w"
// empties an existing file.
File openOut(const std::u16string& name, const char* mode) { return File(std::fopen(kr::toOs(name).c_str(), mode)); }

// The text goes out as it is, without being read as a format, so a percent sign in it needs no
// doubling.
void put(FILE* out, std::u16string_view text) { std::fputs(kr::toOs(text).c_str(), out); }

template <class... A>
void print(FILE* out, std::u16string_view format, const A&... args) {
    put(out, kr::format(format, args...));
}

// Adds the section's title at level 0, runs the check, prints the list
// when the check's result reaches the level, frees it.
template <class Check>
void section(FILE* out, int level, const char16_t* title, Check check) {
    // The title is added before the check runs, so that it stands above the check's own messages.
    if (level == khReportInformation && title) khMessageAdd(u"%s", title);
    // The check's result and the report level are compared as numbers, so the two scales must keep
    // the same order.
    if (check() >= level) khMessagesPrint(out);
    // Runs whether or not the list was printed. Otherwise messages held back here would come out
    // with the next section.
    khMessagesFree();
}

constexpr const char16_t* kRegistryKeys[] = {
    u"Software\\Korrind Systems",
    u"SYSTEM\\CurrentControlSet\\Services\\KRSvc",
    u"SYSTEM\\CurrentControlSet\\Services\\NobleNet Portmapper",
    u"SYSTEM\\CurrentControlSet\\Services\\kr-filtr",
    u"SYSTEM\\CurrentControlSet\\Services\\kr-jnl",
    u"SYSTEM\\CurrentControlSet\\Services\\kr-rec",
    u"Software\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards",
    u"SYSTEM\\CurrentControlSet\\Services\\Tcpip",
    u"SYSTEM\\CurrentControlSet\\Services\\SNMP",
    u"SYSTEM\\CurrentControlSet\\Services\\WinSock",
    u"SYSTEM\\CurrentControlSet\\Services\\LanmanServer",
    u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management",
};

constexpr uint32_t kReportFlags = 0x8000001B;

// The installed roles: Type under the root key, else every service role
// while the service runs on this root.
uint32_t installedRoles() {
    uint32_t roles = 0;
    // A Type that can be read is final, even when it is 0. The service's state is asked only when
    // the value is missing or is no number.
    if (khRegDwordGet(std::u16string(khRegRootKey) + u"\\Type", roles) == 0) return roles;
    uint32_t status = 0;
    if (khServiceStatusGet(u"KRSvc", status) == 0 && status == khServiceRunning) return khCheckFlagServiceRoles;
    return 0;
}

}  // namespace

void khUsagePrint(FILE* out) {
    static constexpr const char16_t* lines[] = {
        u"\n",
        u"krhealth [-warnings | -errors] [-eventlogs [X]] [-out filename] [-?]\n",
        u"\t-?\t\tdisplays this help\n",
        u"\t-Information\tReport system configuration information\n",
        u"\t-warnings\tOnly report warning or error conditions (default)\n",
        u"\t-errors\t\tOnly report error conditions\n",
        u"\t-notape\t\tdo not run quick tape test (tape required for HX server)\n",
        u"\t-eventlogs [X]\tdump Event Log entries.\n",
        u"\t\t\tOptional value X says only dump first X events.\n",
        u"\t-out filename\tredirect output to named file\n",
        u"\n",
    };
    for (const char16_t* line : lines) put(out, line);
    std::fflush(out);
}

// Fills the options from the second argument on; when a level is given twice the later one holds.
// An unknown switch or a missing file name prints the usage and returns -1. A request for help is
// only noted, and khHealthReport acts on it.
int khReportArgsParse(int argc, const char16_t* const* argv, khReportOptions& o, FILE* out) {
    for (int i = 1; i < argc; ++i) {
        std::u16string_view a = argv[i] ? argv[i] : u"";
        if (kr::u16iequal(a, u"-information")) o.level = khReportInformation;
        else if (kr::u16iequal(a, u"-warnings")) o.level = khReportWarnings;
        else if (kr::u16iequal(a, u"-errors")) o.level = khReportErrors;
        else if (kr::u16iequal(a, u"-notape")) o.tape = false;
        else if (kr::u16iequal(a, u"-eventlogs")) {
            o.eventLogs = true;
            if (i + 1 >= argc) break;
            std::u16string_view next = argv[i + 1] ? argv[i + 1] : u"";
            // The count is optional, so the next argument is taken as one unless it begins with a
            // dash. "-eventlogs 20 -errors" sets the limit to 20, while "-eventlogs -errors"
            // leaves it alone and reads -errors as a switch.
            if (!next.starts_with(u"-")) {
                o.eventLimit = kr::u16toul(next, 10);
                ++i;
            }
        } else if (kr::u16iequal(a, u"-out")) {
            // A null or empty name is refused as well, which is how a null file given to
            // krHealthLog ends.
            if (i + 1 >= argc || !argv[i + 1] || !*argv[i + 1]) {
                khUsagePrint(out);
                return -1;
            }
            o.outFile = argv[++i];
        } else if (a == u"-?" || a == u"/?") {
            o.help = true;
        } else {
            print(out, u"Argument \"%s\" not known...\n", a);
            khUsagePrint(out);
            return -1;
        }
    }
    return 0;
}

// Words the two counts as one sentence and returns the graver of them. Counts of 0 and 3 print "no
// serious problems and 3 potential problems detected" and give khResultWarning; counts of 2 and 0
// print "2 serious problems" and give khResultError.
int khSummaryPrint(FILE* out, int32_t serious, int32_t potential) {
    if (serious == 0 && potential == 0) {
        put(out, u"\nThere were no problem issues detected.\n");
        std::fflush(out);
        return khResultOk;
    }
    int result = khResultOk;
    put(out, u"\nThere were ");
    if (serious) {
        print(out, u"%d serious problems", serious);
        result = khResultError;
    } else {
        put(out, u"no serious problems");
    }
    if (potential) {
        print(out, u" and %d potential problems detected", potential);
        result = std::max(result, static_cast<int>(khResultWarning));
    }
    put(out, u".\n");
    std::fflush(out);
    return result;
}

int khTapeConfigCheck(khCheckFlags flags, int level) {
    // This build's only device is the simulated one: the evaluation set-up,
    // in which the configuration check looks at nothing.
    if (!(flags & khCheckFlagTapeLibrary) || khEvalGet()) return khResultOk;
    uint8_t found = 0;
    // A non-zero result ends the check here. The verification runs only when the start succeeded
    // and also reported a library through found.
    if (int result = khlibInit(flags, level, &found)) return result;
    return found ? khlibTestVerify(flags, level) : khResultOk;
}

// Prints the header, then the sections one after another, each with a message list of its own. The
// return value comes from the problem counters and not from the sections' results, so it also
// covers sections whose messages were held back.
int khReportRun(const khReportOptions& o, FILE* out) {
    const int level = o.level;
    put(out, u"Korrind Systems environment check.\n");
    print(out, u"%s - ", khVersionText);
    static constexpr const char16_t* days[] = {u"Sun", u"Mon", u"Tue", u"Wed", u"Thu", u"Fri", u"Sat"};
    static constexpr const char16_t* months[] = {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
                                                 u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};
    time_t now = time(nullptr);
    tm t{};
    localtime_r(&now, &t);
    // tm counts weekdays from Sunday and months from January, both starting at 0, and years from
    // 1900: a tm_year of 100 prints as 2000. The remainders keep the indexes inside the tables.
    print(out, u"Current Time %s %s %d %d:%d %d\n\n", days[t.tm_wday % 7], months[t.tm_mon % 12], t.tm_mday,
          t.tm_hour, t.tm_min, t.tm_year + 1900);
    // Shows the header before the checks start, some of which wait for the network for seconds.
    std::fflush(out);

    section(out, level, u"\nSYSTEM INFORMATION:\n\n", [&] { return khOsVersionCheck(kReportFlags, level); });
    section(out, level, nullptr, [&] { return khSystemCheck(kReportFlags, level); });
    section(out, level, u"\nDRIVE INFORMATION:\n\n", [&] { return khDriveCheck(kReportFlags, level); });
    // This check is not given the level, so section alone decides whether its messages are shown.
    section(out, level, u"\n**** IMPORTANT PRODUCT COMPATIBILITY INFORMATION: ****\n\n",
            [&] { return khConflictCheck(kReportFlags); });
    section(out, level, nullptr, [&] { return khCacheCheck(kReportFlags, level); });
    section(out, level, nullptr, [&] { return khPathsCheck(level); });
    section(out, level, u"\nEXAMINING NETWORK CONNECTIVITY:\n\n", [&] { return khNetworkCheck(kReportFlags, level); });
    // Takes the installed roles instead of the report flags, because khPortCheck uses them to
    // decide whether to look at the portmapper or at the default ports.
    section(out, level, u"\nTCP/IP PORT ASSIGNMENTS:\n\n", [&] { return khPortCheck(installedRoles(), level); });

    // khEvalGet returns 1, so this notice is printed at whichever level was asked for, without
    // passing through section.
    if (khEvalGet()) {
        khMessageAdd(u"\nCHECKING TAPE LIBRARY CONFIGURATION:\n\n\nThere are no checks for libraries in the eval "
                     u"version\n\n");
        khMessagesPrint(out);
        khMessagesFree();
    } else if (o.tape) {
        khMessageAdd(u"\nCHECKING TAPE LIBRARY CONFIGURATION:\n\n\tNote: If you are not interested in Quillbank's "
                     u"tape backup\n\tcapability, you should ignore any tape library errors.\n\n");
        if (khTapeConfigCheck(kReportFlags, level) >= level) khMessagesPrint(out);
        khMessagesFree();
    }

    if (level == khReportInformation) {
        khFileVersionsList(out);
        khMessageAdd(u"\nSELECTED CONFIGURATION REGISTRY INFORMATION:\n\n");
        khMessagesPrint(out);
        khMessagesFree();
        for (const char16_t* key : kRegistryKeys) khRegistryDump(key, out);
    }
    // The event log depends on its own switch and not on the level.
    if (o.eventLogs) khEventLogDump(o.eventLimit, out);
    return khSummaryPrint(out, khSeriousCount.load(), khPotentialCount.load());
}

// Returns -1 for bad arguments or an output file that cannot be opened, 0 after help, and
// otherwise the report's result. Complaints about arguments go to stdout, since the output file is
// not open yet.
extern "C" int khHealthReport(int argc, const char16_t* const* argv) {
    khReportOptions o;
    if (khReportArgsParse(argc, argv, o, stdout) != 0) return -1;
    if (o.help) {
        khUsagePrint(stdout);
        return 0;
    }
    if (o.outFile.empty()) return khReportRun(o, stdout);
    File file = openOut(o.outFile, "w");
    if (!file) return -1;
    return khReportRun(o, file.get());
}

extern "C" int krHealthLog(const char16_t* file) {
    // A null file becomes an empty name, which the argument parser refuses with the usage text and
    // -1. The count passed below must match the entries here.
    const char16_t* argv[] = {u"krhealth", u"-information", u"-out", file ? file : u""};
    return khHealthReport(4, argv);
}

// Collects the messages of five checks in one list and prints it once at the end, whatever the
// level. The result is the worst of the five, not the counters' verdict that khReportRun returns.
extern "C" int ValidateEnvironment(uint32_t flags, int level, const char16_t* file) {
    // Stays empty when the output goes to stdout, so stdout is not closed on return. For a named
    // file it must live as long as out is used.
    File owned;
    FILE* out = stdout;
    if (file && *file) {
        owned = openOut(file, "w");
        if (!owned) return -1;
        out = owned.get();
    }
    // Clears what earlier calls may have left in the shared list, so that it does not appear in
    // this output.
    khMessagesFree();
    int result = khOsVersionCheck(flags, level);
    // Each check is a statement of its own, which fixes the order of their messages, and none is
    // skipped after an earlier failure.
    result = std::max(result, khTapeConfigCheck(flags, level));
    result = std::max(result, khNetworkCheck(flags, level));
    result = std::max(result, khCacheCheck(flags, level));
    result = std::max(result, khConflictCheck(flags));
    khMessagesPrint(out);
    khMessagesFree();
    return result;
}
