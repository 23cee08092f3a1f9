// Registry reads of the install-side libraries, the product facts and the
// programs' folder.
#include <dlfcn.h>

#include "health/krhlth.h"
#include "platform/fs/krfs.h"
#include "platform/registry/krregistry.h"
#include "platform/text/krtext.h"

namespace {

// Cuts at the last backslash: "Software\Vendor\Type" gives the key "Software\Vendor" and the value
// "Type". Both results are views into the argument and last no longer than its text.
bool split(std::u16string_view keyAndValue, std::u16string_view& key, std::u16string_view& value) {
    auto slash = keyAndValue.rfind(u'\\');
    if (slash == std::u16string_view::npos) return false;
    key = keyAndValue.substr(0, slash);
    value = keyAndValue.substr(slash + 1);
    return true;
}

}  // namespace

// Accepts only the two string types and leaves out untouched on failure. An empty string is a
// success, so callers that need text test for it themselves.
bool khRegStringGet(std::u16string_view keyAndValue, std::u16string& out) {
    std::u16string_view key, name;
    if (!split(keyAndValue, key, name)) return false;
    kr::reg::Value v;
    if (kr::reg::Hive(kr::reg::Root::LocalMachine).getValue(key, name, v) != kr::reg::Status::Ok) return false;
    if (v.type != kr::reg::Type::Sz && v.type != kr::reg::Type::ExpandSz) return false;
    out = v.text;
    return true;
}

// Returns 0 on success, 2 when the value cannot be read and -1 when it is there with another type.
int khRegDwordGet(std::u16string_view keyAndValue, uint32_t& out) {
    std::u16string_view key, name;
    if (!split(keyAndValue, key, name)) return 2;
    kr::reg::Value v;
    if (kr::reg::Hive(kr::reg::Root::LocalMachine).getValue(key, name, v) != kr::reg::Status::Ok) return 2;
    if (v.type != kr::reg::Type::Dword) return -1;
    out = static_cast<uint32_t>(v.number);
    return 0;
}

// Tries the configured folder first, then the folder of the loaded module, and falls back to the
// current directory.
std::string khProgramsFolder() {
    std::u16string dir;
    if (khRegStringGet(std::u16string(khRegRootKey) + u"\\InstallationDirectory", dir) && !dir.empty())
        return kr::fs::toOs(kr::fs::canonical(dir));
    // dladdr names the module that contains this very function, so when it is linked into a shared
    // library the answer is that library's folder.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&khProgramsFolder), &info) && info.dli_fname) {
        std::string path = info.dli_fname;
        auto slash = path.rfind('/');
        // A path such as "/prog" has its only slash at position 0, where the substring would be
        // empty, so the root is returned instead.
        if (slash != std::string::npos) return slash == 0 ? "/" : path.substr(0, slash);
    }
    return ".";
}

extern "C" {
const char16_t* khProductNameGet(void) { return khProductName; }
const char16_t* khRegRootKeyNameGet(void) { return khRegRootKey; }
// The simulated device is this build's only device: always the
// evaluation set-up.
uint8_t khEvalGet(void) { return 1; }
}
