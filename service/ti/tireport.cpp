// The tape operator report's configuration and where its file may lie.
// (Kept apart from the entries: this part needs nothing of the module's
// sessions.)
#include "service/ti/tireport.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/pi/pie.h"
#include "base/pi/pim.h"
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"
#include "service/ws/wsconfig.h"

namespace {

constexpr uint32_t kRunMinuteDefault = 360;
constexpr size_t kPathChars = std::size(KRtiReportParametersStruct{}.ReportPath);

uint32_t numberGet(const char16_t* name, uint32_t fallback) {
    uint32_t value = 0, size = sizeof value;
    wsConfigValueGet(name, &value, &size, &fallback, sizeof fallback);
    return value;
}

// Refuses a configured file that is, or lies under, a link, or is a
// folder: the write opens it beneath the folder without following links.
void linksRefuse(const std::string& relative) {
    std::string at = tiReportLogFolder();
    size_t from = 0;
    while (from <= relative.size()) {
        const size_t slash = relative.find('/', from);
        const size_t end = slash == std::string::npos ? relative.size() : slash;
        at += "/" + relative.substr(from, end - from);
        struct stat st {};
        if (lstat(at.c_str(), &st) != 0) return;  // not there yet: made by the write
        if (S_ISLNK(st.st_mode)) THROW(tiErrorReportConfig);
        if (slash == std::string::npos && S_ISDIR(st.st_mode)) THROW(tiErrorReportConfig);
        if (slash == std::string::npos) return;
        from = slash + 1;
    }
}

}  // namespace

void tiReportPathCheck(std::u16string_view configured) {
    if (!configured.empty()) linksRefuse(tiReportFileRelative(configured));
}

std::u16string_view tiReportPathText(const KRtiReportParametersStruct& config) {
    const char16_t* p = config.ReportPath;
    return {p, size_t(std::find(p, p + kPathChars, u'\0') - p)};
}

std::string tiReportLogFolder() {
    return std::filesystem::absolute(std::filesystem::path(kr::rootSub("log"))).lexically_normal().string();
}

std::string tiReportFileRelative(std::u16string_view configured) {
    std::string text = kr::toOs(configured);
    for (char& c : text)
        if (c == '\\') c = '/';
    if (text.empty()) return "TapeReport.txt";
    if (text.back() == '/') THROW(tiErrorReportConfig);  // a folder
    if (text.front() == '/') {
        const std::string inside = tiReportLogFolder() + "/";
        if (text.compare(0, inside.size(), inside) != 0) THROW(tiErrorReportConfig);
        text.erase(0, inside.size());
    }
    std::string out;
    size_t from = 0;
    while (from <= text.size()) {
        const size_t slash = text.find('/', from);
        const std::string part = text.substr(from, (slash == std::string::npos ? text.size() : slash) - from);
        if (part == "..") THROW(tiErrorReportConfig);
        if (!part.empty() && part != ".") out += (out.empty() ? "" : "/") + part;
        if (slash == std::string::npos) break;
        from = slash + 1;
    }
    if (out.empty()) THROW(tiErrorReportConfig);
    return out;
}

tiReportConfig __tiReportConfigGet() {
    tiReportConfig c;
    c.Params.Flags = numberGet(tiReportValueFlags, 0);
    c.Params.MaxKBSave = numberGet(tiReportValueMaxKB, 0);
    c.Params.RunMinute = numberGet(tiReportValueRunMinute, kRunMinuteDefault);
    char16_t path[kPathChars + 1] = {};
    uint32_t size = kPathChars * sizeof(char16_t);
    const char16_t none[] = u"";
    wsConfigValueGet(tiReportValueLogPath, path, &size, none, sizeof none);
    std::u16string text(path, std::find(path, path + kPathChars, u'\0'));
    // Without a setting the report goes to a file of the log folder (a
    // folder alone could never be written).
    if (text.empty()) text = kr::fromOs(tiReportLogFolder() + "/TapeReport.txt");
    kr::u16copy(c.Params.ReportPath, kPathChars, text);
    void* list = nullptr;
    uint32_t bytes = 0;
    wsConfigValueGetAlloc(tiReportValueEmailList, &list, &bytes);
    if (list) {
        std::u16string names(static_cast<const char16_t*>(list), bytes / sizeof(char16_t));
        pimFree(list);
        // The list ends with its empty name, whatever the store added.
        size_t at = 0;
        while (at < names.size() && names[at] != 0) {
            const size_t end = names.find(u'\0', at);
            at = end == std::u16string::npos ? names.size() : end + 1;
        }
        names.resize(std::min(at, names.size()));
        names.push_back(u'\0');
        // An empty list counts as none.
        if (names.find_first_not_of(u'\0') != std::u16string::npos) c.Recipients = names;
    }
    return c;
}

