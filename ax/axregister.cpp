// Self-registration: the entries the platform's control registration
// would write, in the user's hive of the registry store under
// "Software\Classes", so that `krreg --user` shows what is registered.
// The objects have no factory and get no class entry.
#include <dlfcn.h>

#include <string>

#include "axtypelib.h"
#include "platform/registry/krregistry.h"

namespace {

namespace reg = kr::reg;
using ax::axLib;

// Both entry points return these; as int32_t they are negative, so a caller that tests the sign
// sees a failure.
constexpr int32_t kTypeLibFailed = int32_t(0x80040200);
constexpr int32_t kClassFailed = int32_t(0x80040201);
// Writer puts this prefix before each key it touches, so the key names passed to it are relative
// to it.
const std::u16string kClasses = u"Software\\Classes\\";

std::u16string u16(const char* s) { return QString::fromLatin1(s).toStdU16String(); }
std::u16string u16(const QString& s) { return s.toStdU16String(); }

// Looks up the address of one of this library's own functions, which yields the shared object
// holding the code and not the program that loaded it. Empty when the lookup fails.
std::u16string libraryPath() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&DllRegisterServer), &info) == 0 || !info.dli_fname)
        return {};
    return QString::fromLocal8Bit(info.dli_fname).toStdU16String();
}

// Major 1 and minor 0 give "1.0". The text serves both as a key name under TypeLib and as a
// Version value, so both must come from here to agree.
std::u16string versionText() { return u16(QStringLiteral("%1.%2").arg(axLib().major).arg(axLib().minor)); }

// Writes the values of one key: every one must be stored.
struct Writer {
    reg::Hive hive{reg::Root::CurrentUser};
    // Once a store fails, set and key do nothing more, so callers test this a single time at the
    // end.
    bool ok = true;
    void set(const std::u16string& key, const std::u16string& name, const std::u16string& text) {
        if (ok)
            ok = hive.setValue(kClasses + key, name, reg::Value::sz(text), true) == reg::Status::Ok;
    }
    void key(const std::u16string& key) {
        if (ok)
            ok = hive.createKey(kClasses + key) == reg::Status::Ok;
    }
    // A key that is not there counts as removed. Unlike set, this goes on after a failure, so one
    // stuck key does not keep the later ones in place.
    void remove(const std::u16string& key) {
        const reg::Status s = hive.deleteKey(kClasses + key, true);
        if (s != reg::Status::Ok && s != reg::Status::KeyNotFound)
            ok = false;
    }
};

void interfaceEntries(Writer& w, const char* iid, const char* name) {
    const std::u16string key = u"Interface\\" + u16(iid);
    w.set(key, u"", u16(name));
    w.set(key + u"\\TypeLib", u"", u16(axLib().libid));
    w.set(key + u"\\TypeLib", u"Version", versionText());
}

bool registerTypeLib() {
    Writer w;
    const std::u16string key = u"TypeLib\\" + u16(axLib().libid) + u"\\" + versionText();
    w.set(key, u"", u16(axLib().helpString));
    w.set(key + u"\\0\\linux", u"", libraryPath());
    w.set(key + u"\\FLAGS", u"", u"0");
    w.set(key + u"\\HELPDIR", u"", u"");
    for (const ax::AxControlCoclass& c : ax::axControlCoclasses()) {
        interfaceEntries(w, c.dispatchIid, c.dispatch);
        interfaceEntries(w, c.eventsIid, c.events);
    }
    for (const ax::AxObjectCoclass& o : ax::axObjectCoclasses())
        interfaceEntries(w, o.iid, o.dispatch);
    return w.ok;
}

// Removes the key of the library id, one level above the version key that registerTypeLib writes,
// so the version number plays no part here.
bool unregisterTypeLib() {
    Writer w;
    w.remove(u"TypeLib\\" + u16(axLib().libid));
    for (const ax::AxControlCoclass& c : ax::axControlCoclasses()) {
        w.remove(u"Interface\\" + u16(c.dispatchIid));
        w.remove(u"Interface\\" + u16(c.eventsIid));
    }
    for (const ax::AxObjectCoclass& o : ax::axObjectCoclasses())
        w.remove(u"Interface\\" + u16(o.iid));
    return w.ok;
}

bool registerControls() {
    Writer w;
    const std::u16string path = libraryPath();
    for (const ax::AxControlCoclass& c : ax::axControlCoclasses()) {
        const std::u16string key = u"CLSID\\" + u16(c.clsid);
        w.set(key, u"", u16(c.userType));
        w.set(key + u"\\InprocServer32", u"", path);
        w.set(key + u"\\InprocServer32", u"ThreadingModel", u"Apartment");
        w.set(key + u"\\ProgID", u"", u16(c.progId));
        // This key gets no value: its presence alone marks the class as a control.
        w.key(key + u"\\Control");
        // Library path and picture number share one text: "/lib/a.so" and 3 give "/lib/a.so, 3".
        w.set(key + u"\\ToolboxBitmap32", u"", path + u", " + u16(QString::number(c.userTypeId)));
        w.set(key + u"\\MiscStatus", u"", u"0");
        w.set(key + u"\\MiscStatus\\1", u"", u16(QString::number(ax::kAxMiscStatus)));
        w.set(key + u"\\TypeLib", u"", u16(axLib().libid));
        w.set(key + u"\\Version", u"", versionText());
        // The way back from program id to class id; the ProgID key above leads the other way, and
        // both must name the same pair.
        w.set(u16(c.progId), u"", u16(c.userType));
        w.set(u16(c.progId) + u"\\CLSID", u"", u16(c.clsid));
    }
    return w.ok;
}

bool unregisterControls() {
    Writer w;
    for (const ax::AxControlCoclass& c : ax::axControlCoclasses()) {
        w.remove(u"CLSID\\" + u16(c.clsid));
        w.remove(u16(c.progId));
    }
    return w.ok;
}

} // namespace

// The type library goes first, and if it fails no control entry is tried. A failure in the second
// step leaves the first step's entries in the store.
int32_t DllRegisterServer() {
    if (!registerTypeLib())
        return kTypeLibFailed;
    if (!registerControls())
        return kClassFailed;
    return 0;
}

// Keys already gone count as success, so a second run returns 0 again.
int32_t DllUnregisterServer() {
    if (!unregisterTypeLib())
        return kTypeLibFailed;
    if (!unregisterControls())
        return kClassFailed;
    return 0;
}
