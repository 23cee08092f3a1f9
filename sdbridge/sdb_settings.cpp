// The settings file DUREDER.INI, error injection, messages and delays.
//
// Every read and write of the settings goes through the profile layer and
// nothing is cached but what is designed to be read once: the service and
// the health check may share the file, and injection writes its counts
// back at every call.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include <filesystem>

#include "platform/fs/krfs.h"
#include "platform/profile/krprofile.h"
#include "platform/root/krroot.h"
#include "platform/text/krtext.h"
#include "sdbridge/sdb_internal.h"
#include "sdbridge/sdbridge.h"

namespace sdb {

namespace {

std::atomic<sdbSleepHook> sleepHook{nullptr};

std::u16string z(std::u16string_view s) { return std::u16string(s); }

// With the lock held: the settings file and what is read with it.
void chooseSettingsLocked(Library& l) {
    if (l.settingsChosen) return;
    l.settingsPath = kr::rootSub("etc") + "/DUREDER.INI";
    l.settingsChosen = true;  // the reads below use the path without the lock
    const std::u16string dir = iniString(u"INIT", u"TapeDir", u"", 4096);
    if (dir.empty()) {
        l.tapeDir = kr::rootSub("tapes");
    } else {
        std::string os = kr::fs::toOs(dir);
        if (!os.empty() && os.front() != '/') os = kr::rootPath() + "/" + os;
        // A configured folder is made as the default one is: the images of
        // a new library are created in it.
        std::error_code ec;
        if (!os.empty() && std::filesystem::create_directories(os, ec))
            std::filesystem::permissions(os, std::filesystem::perms::owner_all, ec);
        l.tapeDir = os;
    }
    l.bitBucket = iniInt(u"INIT", u"BitBucket", 0) == 1;
}

// The settings file; callers that hold the lock have chosen it already.
const std::string& settingsPath() {
    Library& l = lib();
    if (!l.settingsChosen) {
        std::lock_guard guard(l.lock);
        chooseSettingsLocked(l);
    }
    return l.settingsPath;
}

void readFlagsLocked(Library& l) {
    if (l.flagsRead) return;
    chooseSettingsLocked(l);
    l.checkErrors = iniInt(u"INIT", u"CheckErrors", 0) == 1;
    l.printErrors = iniInt(u"INIT", u"PrintErrors", 0) != 0;
    l.flagsRead = true;
}

}  // namespace

Library& lib() {
    static Library library;
    return library;
}

std::u16string text(uint32_t number) { return kr::u16(std::to_string(number)); }

int32_t iniInt(std::u16string_view section, std::u16string_view key, int32_t defaultValue) {
    return kr::profile::getInt(z(section).c_str(), z(key).c_str(), defaultValue, settingsPath());
}

std::u16string iniString(std::u16string_view section, std::u16string_view key,
                         std::u16string_view defaultValue, uint32_t units) {
    std::u16string buffer(units, u'\0');
    const uint32_t n = kr::profile::getString(z(section).c_str(), z(key).c_str(), z(defaultValue).c_str(),
                                              buffer.data(), units, settingsPath());
    buffer.resize(n);
    return buffer;
}

bool iniWrite(std::u16string_view section, std::u16string_view key, std::u16string_view value) {
    return kr::profile::writeString(z(section).c_str(), z(key).c_str(), z(value).c_str(), settingsPath());
}

uint32_t iniCount(std::u16string_view section, std::u16string_view key) {
    // More children than identifiers cannot name tapes of their own; the
    // bound keeps a wrong count from walking the file a billion times.
    constexpr int32_t kMaxChildren = 1024;
    const int32_t n = iniInt(section, key, 0);
    return static_cast<uint32_t>(n < 0 ? 0 : n > kMaxChildren ? kMaxChildren : n);
}

std::string tapeDir() {
    Library& l = lib();
    std::lock_guard guard(l.lock);
    chooseSettingsLocked(l);
    return l.tapeDir;
}

bool bitBucket() {
    Library& l = lib();
    std::lock_guard guard(l.lock);
    chooseSettingsLocked(l);
    return l.bitBucket;
}

bool isLastId(std::u16string_view name) { return kr::u16iequal(name, u"LAST ID"); }

std::optional<std::u16string> sectionOf(uint32_t id) {
    if (id >= kObjects) return std::nullopt;
    std::u16string name = iniString(u"IDS", u"ID" + text(id));
    if (name.empty() || isLastId(name) || kr::u16iequal(name, u"NONE")) return std::nullopt;
    return name;
}

uint32_t inject(const char16_t* name) {
    Library& l = lib();
    std::lock_guard guard(l.lock);
    readFlagsLocked(l);
    if (!l.checkErrors) return 0;
    int32_t count = iniInt(u"ERRORCOUNT", name, -1);
    if (count == -1) return 0;
    uint32_t code = 0;
    if (count == 1) {
        const uint32_t low = static_cast<uint32_t>(iniInt(u"ERRORCODES", name, 0)) & 0xFFFF;
        if (low) code = smsResultBase | low;
        count = -1;
    } else if (count > INT32_MIN) {
        --count;
    }
    iniWrite(u"ERRORCOUNT", name, kr::u16(std::to_string(count)));
    return code;
}

uint32_t enter(const char16_t* name, uint32_t connection) {
    if (uint32_t code = inject(name)) return code;
    Library& l = lib();
    std::lock_guard guard(l.lock);
    return connection == smsConnectionWord && !l.released ? 0 : smsResultBadConnection;
}

void report(const char* format, uint32_t value) {
    Library& l = lib();
    {
        std::lock_guard guard(l.lock);
        readFlagsLocked(l);
        if (!l.printErrors) return;
    }
    char message[256];
    std::snprintf(message, sizeof message, format, value);
    std::fputs(message, stdout);
    std::fflush(stdout);

    const std::string path = kr::rootSub("log") + "/SDBRIDGE.LOG";
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::time_t now = std::time(nullptr);
    char date[64] = "";
    ctime_r(&now, date);
    const std::string entry = std::string("\n") + date + message;
    const ssize_t ignored = ::write(fd, entry.data(), entry.size());
    (void)ignored;  // a log that cannot be written is no error of the device
    ::close(fd);
}

void sleepSeconds(uint32_t seconds) {
    if (sdbSleepHook hook = sleepHook.load())
        hook(seconds);
    else
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

void delay(const char16_t* key, int32_t defaultSeconds) {
    if (iniInt(u"INIT", u"UseDelays", 0) == 0) return;
    const int32_t seconds = iniInt(u"INIT", key, defaultSeconds);
    if (seconds > 0) sleepSeconds(static_cast<uint32_t>(seconds));
}

}  // namespace sdb

extern "C" void sdbSleepHookSet(sdbSleepHook hook) { sdb::sleepHook.store(hook); }

extern "C" void sdbLibraryReset() {
    sdb::Library& l = sdb::lib();
    std::vector<std::shared_ptr<sdb::Medium>> media;
    {
        std::lock_guard guard(l.lock);
        media.swap(l.media);
        for (sdb::Slot& slot : l.table) slot = {};
        l.reservations.clear();
        l.released = false;
        l.settingsChosen = false;
        l.settingsPath.clear();
        l.tapeDir.clear();
        l.bitBucket = false;
        l.flagsRead = false;
        l.checkErrors = false;
        l.printErrors = false;
    }
}
