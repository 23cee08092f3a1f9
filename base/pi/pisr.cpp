// Service restart: after a fault of a library thread, or when the host
// asks, start our restart program at most once per process and not more
// often than "SecondsBetweenRestarts" across processes ("LastRestart" in
// the registry under the host's key).
#include "base/pi/pisr.h"

#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "base/pi/pici.h"
#include "base/pi/pidt.h"
#include "base/pi/pii.h"
#include "platform/registry/krregistry.h"
#include "platform/text/krtext.h"

// Keeps the registry key, a service flag and a suppression count, and weighs them when a restart
// is requested. pisrRegistryLocationSet must first have run with notAService false, or a request
// returns early. A request that passes the profile switch, the state of this process and the
// interval check spawns srvrestart from the folder of the running executable. Only a successful
// spawn sets the process flag and records the new time.
extern char** environ;

namespace {

std::mutex stateMutex;
std::u16string keyPath;
std::atomic<bool> runsAsService{false};
std::atomic<int> suppressCount{0};
std::atomic<bool> restartStarted{false};

// readlink writes no terminator, so its return value sets the string's length. /opt/app/host gives
// /opt/app; a failed call gives an empty string, and the restart is given up.
std::string programFolder() {
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    std::string p(path, static_cast<size_t>(n));
    return p.substr(0, p.rfind('/'));
}

}  // namespace

void pisrRegistryLocationSet(const char16_t* path, BOOLEAN notAService) {
    std::lock_guard lock(stateMutex);
    keyPath = path ? path : u"";
    runsAsService = !notAService;
}

// Calls nest: every TRUE needs its own FALSE, because requests are ignored while the count is not
// zero.
void pisrDisableRestart(BOOLEAN disable) {
    if (disable) suppressCount.fetch_add(1);
    else suppressCount.fetch_sub(1);
}

void pisrServiceRestart() {
    if (piiProfileIntGet(u"Service Restart", u"DisableRestart", 0) != 0) return;
    if (suppressCount.load() != 0 || !runsAsService.load() || restartStarted.load()) return;
    int32_t seconds = piiProfileIntGet(u"Service Restart", u"SecondsBetweenRestarts", 3600);
    std::u16string key;
    {
        std::lock_guard lock(stateMutex);
        key = keyPath;
    }
    kr::reg::Hive hive(kr::reg::Root::LocalMachine);
    kr::reg::Value last;
    int64_t lastRestart = 0;
    if (hive.getValue(key, u"LastRestart", last) == kr::reg::Status::Ok) lastRestart = static_cast<int32_t>(last.number);
    pidtTime now = pidtTimeGet(nullptr);
    // With 3600 seconds and a last start at 10000, a request at 13599 returns and one at 13600
    // goes on. A missing value counts as 0.
    if (static_cast<int64_t>(now) - lastRestart < seconds) return;

    std::string folder = programFolder();
    if (folder.empty()) return;
    std::string program = folder + "/srvrestart";
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 puts the child in a new process group of its own, so a signal sent to the service's
    // group does not reach it.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The restart program inherits no descriptor of the service.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    char* argv[] = {program.data(), nullptr};
    pid_t child = 0;
    int rc = posix_spawn(&child, program.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        if (piciVolumeLevelGet() >= 1)
            piciPrintf(nullptr, u"pisrServiceRestart: Unable to spawn process %s due to error %lu\n", program,
                       static_cast<uint32_t>(rc));
        return;
    }
    restartStarted = true;
    hive.createKey(key);
    hive.setValue(key, u"LastRestart", kr::reg::Value::dword(static_cast<uint32_t>(now)));
}
