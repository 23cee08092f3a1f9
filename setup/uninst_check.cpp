// The operating-system check: platform, version, service pack, and the
// system images against the service pack's tables.
#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>

#include "platform/text/krtext.h"
#include "setup/kruninst.h"
#include "setup/uninst_probe.h"

namespace {

// Guards gWindowsDirectory, which khOsVersionCheck writes and khWindowsDirectory copies out under
// the same lock.
std::mutex gDirMutex;
std::u16string gWindowsDirectory;

// Designed limit of the Windows directory read.
constexpr std::size_t kWindowsDirectoryMax = 520;

using Version = std::array<uint16_t, 4>;

// "4,0,1381,4": four decimal parts, each a 16-bit number.
bool parseVersion(std::u16string_view text, Version& v) {
    std::string narrow = kr::toOs(text);
    std::string_view s(narrow);
    for (std::size_t i = 0; i < v.size(); ++i) {
        // The target is a 16-bit number, so from_chars itself refuses a part above 65535, as well
        // as a sign or a leading blank.
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v[i]);
        if (ec != std::errc() || end == s.data()) return false;
        s.remove_prefix(static_cast<std::size_t>(end - s.data()));
        // A comma must follow each of the first three parts. After the fourth nothing may remain,
        // so "4,0,1381" and "4,0,1381,4,1" are both refused.
        if (i + 1 < v.size()) {
            if (s.empty() || s.front() != ',') return false;
            s.remove_prefix(1);
        }
    }
    return s.empty();
}

// The service-pack number: the leading digits after the text's last blank
// when it names a service pack ("Service Pack 6a" is 6), else 0.
uint32_t servicePackNumber(std::u16string_view csd) {
    if (csd.find(u"Service Pack") == std::u16string_view::npos) return 0;
    auto blank = csd.rfind(u' ');
    std::u16string_view digits = blank == std::u16string_view::npos ? csd : csd.substr(blank + 1);
    uint32_t n = 0;
    for (char16_t c : digits) {
        // The limit is tested before the multiplication, so n ends at 1000009 at most and cannot
        // overflow. A letter ends the number, and a text ending in a blank gives 0.
        if (c < u'0' || c > u'9' || n > 100000) break;
        n = n * 10 + static_cast<uint32_t>(c - u'0');
    }
    return n;
}

// Counts one error and returns the matching result, so that the counter and the result cannot
// drift apart. The caller adds the message itself.
int serious() {
    ++khSeriousCount;
    return khResultError;
}

// The wording of one group of image checks. The header takes the service pack's name for its %s;
// the recommendation is added only when an image was found to be old.
struct BlockTexts {
    const char16_t* verifying;  // level 0
    const char16_t* header;     // levels 1 and 2, with the service-pack name
    const char16_t* recommendation;
};

constexpr BlockTexts kCritical{
    u"\tVerifying that Service Pack versions for critical images are properly installed...\n\n",
    u"Error: The locally installed versions of the following\nfiles are older than the versions "
    u"contained in\n%s\n\n",
    u"\nRecommendation: You need to reapply the Service Pack.\n\n"};

// Shared by the non-critical block and the NT 3.51 critical block.
constexpr const char16_t* kWarningHeader =
    u"Warning: The locally installed versions of the following\nfiles are older than the versions "
    u"contained in\n%s\n\n";
constexpr const char16_t* kWarningRecommendation =
    u"\nRecommendation: You should consider reapplying the Service Pack.\nIf this problem persists "
    u"after reinstalling the Service Pack,\nyou can safely ignore it.\n\n";

constexpr BlockTexts kNonCritical{
    u"\tVerifying that Service Pack versions for non-critical images are properly installed...\n\n",
    kWarningHeader, kWarningRecommendation};

constexpr BlockTexts kNt351Critical{
    u"\tVerifying Service Pack versions are properly installed...\n\n", kWarningHeader,
    kWarningRecommendation};

// Runs one group of tables between its heading and its recommendation, and returns the largest
// result. At levels 1 and 2 the heading is added before anything is known and taken back when all
// is well. That works because khImageVersionsCheck adds no message at those levels when it returns
// khResultOk, so the last message is still the heading. A new message there would be dropped in
// its place.
int block(const BlockTexts& texts, std::u16string_view name,
          std::initializer_list<khImageTable> tables, std::u16string_view directory, int level,
          bool critical) {
    if (level == khReportInformation) khMessageAdd(texts.verifying);
    else khMessageAdd(texts.header, name);
    int result = khResultOk;
    for (khImageTable t : tables) {
        // A null table is skipped, which lets the caller leave out the extended images in place.
        if (t) result = std::max(result, khImageVersionsCheck(t, directory, level, critical));
    }
    if (result != khResultOk) khMessageAdd(texts.recommendation);
    else if (level != khReportInformation) khMessageDropLast();
    if (level == khReportInformation) khMessageAdd(u"\n");
    return result;
}

constexpr const char16_t* kNt40Sp3 = u"Windows NT 4.0 Service Pack 3";
constexpr const char16_t* kNt40Sp4 = u"Windows NT 4.0 Service Pack 4";
constexpr const char16_t* kNt351Sp5 = u"Windows NT 3.51 Service Pack 5";

int linuxCheck(const khOsVersion& v, int level) {
    // The version line is made of two messages, and the second one ends it, with or without the
    // distribution's name.
    if (level == khReportInformation) {
        khMessageAdd(u"\tLinux kernel version %d.%d.%d (%s)", v.Major, v.Minor, v.Build,
                     v.KernelRelease);
        if (!v.Distribution.empty()) khMessageAdd(u" - %s\n", v.Distribution);
        else khMessageAdd(u"\n");
    }
    // The minor number counts only when the major numbers are equal: 5.5 is too old, while 5.6 and
    // 6.0 pass.
    bool older = v.Major < static_cast<uint32_t>(khLinuxKernelMajor) ||
                 (v.Major == static_cast<uint32_t>(khLinuxKernelMajor) &&
                  v.Minor < static_cast<uint32_t>(khLinuxKernelMinor));
    if (!older) return khResultOk;
    khMessageAdd(u"Error: This product requires Linux kernel %d.%d or greater\noperating system.\n\n",
                 khLinuxKernelMajor, khLinuxKernelMinor);
    khMessageAdd(u"Recommendation: Upgrade your system to Linux kernel %d.%d or greater.\n\n",
                 khLinuxKernelMajor, khLinuxKernelMinor);
    return serious();
}

}  // namespace

// The outputs are written only after the probe succeeds, so on failure the caller's variables keep
// their values. Any output pointer may be null.
int khFileVersionGet(std::u16string_view path, std::u16string* versionText, uint16_t* major,
                     uint16_t* minor, uint16_t* build, uint16_t* revision) {
    std::u16string text;
    uint16_t v[4] = {};
    int rc = khProbeGet().fileVersion(path, text, v);
    if (rc != 0) return rc;
    if (versionText) *versionText = text;
    if (major) *major = v[0];
    if (minor) *minor = v[1];
    if (build) *build = v[2];
    if (revision) *revision = v[3];
    return 0;
}

// Compares each listed image under system32 with the version its row requires. Every older image
// adds a message and raises one counter, the serious one if critical is set, else the potential
// one; the return value is the largest result, not a count.
int khImageVersionsCheck(khImageTable table, std::u16string_view windowsDirectory, int level,
                         bool critical) {
    int result = khResultOk;
    // Stepping over the row's text and its NUL leads to the next row; an empty row ends the table.
    for (const char16_t* row = table; row && *row; row += kr::u16len(row) + 1) {
        std::u16string_view r(row);
        auto comma = r.find(u',');
        std::u16string_view file = r.substr(0, comma);
        // A row without a comma gets an empty requirement, which parseVersion refuses, so the row
        // is skipped.
        std::u16string_view required = comma == r.npos ? std::u16string_view() : r.substr(comma + 1);
        Version want{};
        if (!parseVersion(required, want)) continue;  // our own tables are well formed

        std::u16string path(windowsDirectory);
        path += u"\\system32\\";
        path += file;
        Version have{};
        // An image that is missing or has no readable version is passed over without a message or
        // a count.
        if (khFileVersionGet(path, nullptr, &have[0], &have[1], &have[2], &have[3]) != 0) continue;

        std::u16string installed = kr::format(u"%d,%d,%d,%d", have[0], have[1], have[2], have[3]);
        // Arrays compare part by part as numbers, the first difference deciding: 4,0,1381,4 is
        // older than 4,0,1381,133, although as text it would sort after it.
        if (have < want) {
            khMessageAdd(u"\tOlder version of %s\n\tInstalled version is %s\n\tShould be Service "
                         u"Pack version %s\n",
                         path, installed, required);
            if (critical) result = std::max(result, serious());
            else {
                ++khPotentialCount;
                result = std::max(result, static_cast<int>(khResultWarning));
            }
        } else if (have > want && level == khReportInformation) {
            khMessageAdd(u"\t\tInformation only: Newer version of %s\n\t\tInstalled version is "
                         u"%s\n\t\tService Pack version is %s\n",
                         path, installed, required);
        }
    }
    return result;
}

// Goes from the general to the particular: platform, version, service pack, Windows directory,
// then the images. Each failed step before the images returns at once, so a system that is refused
// outright gets no image findings. Those messages are added at every report level; the level
// governs the information lines and the image blocks.
int khOsVersionCheck(khCheckFlags flags, int level) {
    khProbe& probe = khProbeGet();
    khOsVersion v;
    if (!probe.osVersion(v)) {
        khMessageAdd(u"Could not get version of Operating system.\n");
        return serious();
    }
    if (v.Platform == khPlatform::Linux) return linuxCheck(v, level);

    // Windows NT before 3.51 is as unsupported as another platform.
    if (v.Platform != khPlatform::WindowsNT || v.Major < 3 || (v.Major == 3 && v.Minor != 51)) {
        khMessageAdd(u"Error: This product requires Windows NT 3.51 or greater\noperating system.\n\n");
        khMessageAdd(u"Recommendation: Upgrade your system to Window NT 3.51 SP5 or greater,\nor to "
                     u"Windows NT 4.0 SP3 or greater.\n\n");
        return serious();
    }

    if (level == khReportInformation) {
        std::u16string type = v.ProductType;
        // Lower case makes the search independent of how the product type is spelt. A type with
        // neither word is shown as a workstation.
        std::transform(type.begin(), type.end(), type.begin(), kr::u16lower);
        const char16_t* word = type.find(u"server") != type.npos || type.find(u"lanmannt") != type.npos
                                   ? u"Server"
                                   : u"Workstation";
        khMessageAdd(u"\tWindows NT %s version %d.%d (%d)", word, v.Major, v.Minor, v.Build);
        if (!v.CSDVersion.empty()) khMessageAdd(u" - CSD version %s\n", v.CSDVersion);
        else khMessageAdd(u"\n");
    }

    if (v.Major > 4) {
        khMessageAdd(u"Error: This product is not supported on Windows NT 5 systems.\n\n");
        khMessageAdd(u"Recommendation: Install this product on\na Windows NT 4.0 or 3.51 system. Note "
                     u"that the Korrind Systems\nManagement Console has not been tested on a Windows "
                     u"NT 5 system.\n\n");
        return serious();
    }

    // A system without a service pack gives 0 and so fails the minimum for its version below.
    uint32_t sp = servicePackNumber(v.CSDVersion);
    if (v.Major == 4 && sp < 3) {
        khMessageAdd(u"Error: This product requires Service Pack 3\nor greater to be installed on "
                     u"Windows NT 4.0 systems.\n\n");
        khMessageAdd(u"Recommendation: Install Service Pack 3.\n\n");
        return serious();
    }
    // Checked before the Windows directory is read: a missing directory must
    // not turn this error into a warning.
    if (v.Major == 3 && sp < 5) {
        khMessageAdd(u"Error: This product requires Service Pack 5\nor greater to be installed on "
                     u"Windows NT 3.51 systems.\n\n");
        khMessageAdd(u"Recommendation: Install Service Pack 5, or upgrade to\nWindows NT 4.0 SP 3 or "
                     u"greater.\n\n");
        return serious();
    }

    std::u16string dir;
    // Without a usable directory no image can be compared, so the check ends with a warning, and
    // the directory saved by an earlier check stays as it was.
    if (!probe.windowsDirectory(dir) || dir.empty() || dir.size() > kWindowsDirectoryMax) {
        khMessageAdd(u"\tUnable to get Windows Directory.\n");
        ++khPotentialCount;
        return khResultWarning;
    }
    {
        // The lock covers just the copy; the image checks below use the local string and run
        // without it.
        std::lock_guard lock(gDirMutex);
        gWindowsDirectory = dir;
    }

    const bool extended = (flags & khCheckFlagExtendedImages) != 0;
    int result = khResultOk;
    // The tables are chosen by exact service pack. NT 4.0 with pack 5 or later matches no branch,
    // so no image is compared and the result stays khResultOk.
    if (v.Major == 4 && sp == 3) {
        result = std::max(result, block(kCritical, kNt40Sp3,
                                        {khImageTableNt40Sp3Critical,
                                         extended ? khImageTableNt40Sp3Extended : nullptr},
                                        dir, level, true));
        // Non-critical images yield warnings at most, so the errors-only level skips their block.
        if (level < khReportErrors)
            result = std::max(result, block(kNonCritical, kNt40Sp3, {khImageTableNt40Sp3NonCritical},
                                            dir, level, false));
    } else if (v.Major == 4 && sp == 4) {
        // For pack 4 the critical tables are read only when at least one of the service role bits
        // is set; the pack 3 branch does not look at the roles.
        if (flags & khCheckFlagServiceRoles)
            result = std::max(result, block(kCritical, kNt40Sp4,
                                            {khImageTableNt40Sp4Critical,
                                             extended ? khImageTableNt40Sp4Extended : nullptr},
                                            dir, level, true));
        if (level < khReportErrors)
            result = std::max(result, block(kNonCritical, kNt40Sp4, {khImageTableNt40Sp4NonCritical},
                                            dir, level, false));
    } else if (v.Major == 3 && sp == 5) {
        // Its critical rows count as errors although the block warns.
        result = std::max(result, block(kNt351Critical, kNt351Sp5, {khImageTableNt351Sp5Critical},
                                        dir, level, true));
        if (level < khReportErrors)
            result = std::max(result, block(kNonCritical, kNt351Sp5,
                                            {khImageTableNt351Sp5NonCritical}, dir, level, false));
    }
    return result;
}

std::u16string khWindowsDirectory() {
    std::lock_guard lock(gDirMutex);
    return gWindowsDirectory;
}

// The role flags do not include bit 31, so the extended tables are left out. A warning is still
// possible at this level, from an unreadable Windows directory. Freeing the messages does not
// lower the problem counters, which keep what this check added.
extern "C" int __imValidateServicePack(void) {
    int result = khOsVersionCheck(khCheckFlagServiceRoles, khReportErrors);
    khMessagesFree();
    return result;
}
