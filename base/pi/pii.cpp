// The settings file and other INI files, over the platform profile layer.
#include "base/pi/pii.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>

#include "base/gs/gsea.h"
#include "base/pi/pie.h"
#include "platform/fs/krfs.h"
#include "platform/profile/krprofile.h"
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"

namespace {

struct LibString {
    uint32_t id;
    const char16_t* text;
};

// The library's own texts.
constexpr LibString libStrings[] = {
    {40000, u"QBSVC.INI"},  // the settings file
};

constexpr uint32_t kLibStringMax = 256;

// The settings file's name: loaded on first use, again while it is empty.
std::mutex settingsNameMutex;
char16_t settingsName[32];

std::u16string settingsFileName() {
    std::lock_guard lock(settingsNameMutex);
    if (settingsName[0] == 0) __libStringLoad(40000, settingsName, 32);
    return settingsName;
}

bool isSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// An INI file's name -> Linux path. A bare name lives in the settings
// folder. Until the file layer's volume table is used here, a volume
// ("C:\...") stands for "/" and backslashes separate like slashes. A
// name that would smuggle a "/" or a zero byte through its private-use
// escapes names no file (empty path: every call fails with ENOENT). A
// reader outside an installation (no root folder) makes no folder.
std::string _piiPathToOs(std::u16string_view name, bool forWriting = false) {
    if (name.empty()) return {};
    bool bare = true;
    for (char16_t c : name) bare = bare && !isSeparator(c);
    // A bare name lives in the settings folder, like the settings file.
    if (bare && !kr::fs::hasVolume(name)) {
        if (name.find_first_of(u"\uF02F\uF000") != std::u16string_view::npos) return {};
        return (forWriting ? kr::rootSub("etc") : kr::rootSubToRead("etc")) + "/" + kr::toOs(name);
    }
    return kr::fs::toOs(name);
}

std::u16string_view viewOf(const char16_t* text) {
    return text ? std::u16string_view(text) : std::u16string_view();
}

}  // namespace

uint32_t __libStringLoad(uint32_t id, char16_t* buffer, uint32_t size) {
    if (!buffer || size == 0) return 0;
    for (const auto& s : libStrings)
        if (s.id == id) return static_cast<uint32_t>(kr::u16copy(buffer, std::min(size, kLibStringMax + 1), s.text));
    buffer[0] = 0;
    return 0;
}

uint32_t piiPrivateProfileStringGet(const char16_t* section, const char16_t* key, const char16_t* defaultText,
                                    char16_t* buffer, uint32_t size, const char16_t* fileName) {
    return kr::profile::getString(section, key, defaultText, buffer, size, _piiPathToOs(viewOf(fileName)));
}

int32_t piiPrivateProfileIntGet(const char16_t* section, const char16_t* key, int32_t defaultValue,
                                const char16_t* fileName) {
    return kr::profile::getInt(section, key, defaultValue, _piiPathToOs(viewOf(fileName)));
}

int32_t piiPrivateProfileStringWrite(const char16_t* section, const char16_t* key, const char16_t* value,
                                     const char16_t* fileName) {
    std::string path = _piiPathToOs(viewOf(fileName), true);
    if (kr::profile::writeString(section, key, value, path)) return 1;
    int error = errno;
    gseaAttachText(KRgseaFileName, path.empty() ? std::u16string(viewOf(fileName)) : kr::fromOs(path));
    gseaAttachNumber(KRgseaNTError, static_cast<uint32_t>(error));
    THROW(0x90000805);
}

uint32_t piiProfileStringGet(const char16_t* section, const char16_t* key, const char16_t* defaultText,
                             char16_t* buffer, uint32_t size) {
    std::u16string name = settingsFileName();
    return piiPrivateProfileStringGet(section, key, defaultText, buffer, size, name.c_str());
}

int32_t piiProfileIntGet(const char16_t* section, const char16_t* key, int32_t defaultValue) {
    std::u16string name = settingsFileName();
    return piiPrivateProfileIntGet(section, key, defaultValue, name.c_str());
}

int32_t piiProfileStringWrite(const char16_t* section, const char16_t* key, const char16_t* value) {
    std::u16string name = settingsFileName();
    return piiPrivateProfileStringWrite(section, key, value, name.c_str());
}
